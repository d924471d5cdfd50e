// A braxo::Server on UDP that answers OPTIONS, INVITE and BYE with 200 (an
// ACK needs no answer): the system under test of bench/sip_load.sh. The
// handlers never block, so they run on the read task; with "tasks" they run
// on tasks of their own (the default for handlers).
//   sip_responder [port] [tasks]   (default 5060; serves 127.0.0.1 until SIGINT/SIGTERM)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/base/log.hpp"
#include "pkg/base/task.hpp"
#include "pkg/braxo/server.hpp"
#include "pkg/braxo/sip/response.hpp"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 5060;
  const bool tasks = argc > 2 && std::string(argv[2]) == "tasks";
  base::SetDefault(base::Logger(base::NewDiscardHandler()));

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  auto ua = braxo::NewUA({braxo::WithUserAgentHostname("127.0.0.1")});
  if (!ua.ok()) return 1;
  auto srv = braxo::NewServer(*ua);
  if (!srv.ok()) return 1;
  braxo::Server& s = **srv;
  auto answer = [](const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
    (void)tx->Respond(braxo::sip::NewResponseFromRequest(*req, braxo::sip::StatusOK, "OK", std::nullopt));
  };
  auto on = [&](const braxo::sip::RequestMethod& m, braxo::RequestHandler h) {
    if (tasks) {
      s.OnRequest(m, std::move(h));
    } else {
      s.OnRequestNonBlocking(m, std::move(h));
    }
  };
  on(braxo::sip::OPTIONS, answer);
  on(braxo::sip::BYE, answer);
  on(braxo::sip::ACK, [](const braxo::sip::RequestPtr&, const braxo::ServerTxPtr&) {});
  auto contact = std::make_shared<braxo::sip::ContactHeader>();
  contact->Address.Scheme = "sip";
  contact->Address.Host = "127.0.0.1";
  contact->Address.Port = port;
  on(braxo::sip::INVITE, [contact](const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
    auto res = braxo::sip::NewResponseFromRequest(*req, braxo::sip::StatusOK, "OK", std::nullopt);
    res->AppendHeader(contact);
    (void)tx->Respond(res);
  });

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Signal served;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  base::Go([&] {
    base::Error e = s.ListenAndServe(ctx, "udp", addr).error();
    if (!e.ok() && !ctx.Done().IsSet()) std::fprintf(stderr, "sip_responder: %s\n", e.Message().c_str());
    served.Set();
  });
  std::fprintf(stderr, "sip_responder: serving udp %s\n", addr.c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  cancel();
  served.WaitFor(std::chrono::seconds(5));
  (void)(*ua)->Close();
  return 0;
}
