// A braxo::Server on UDP that answers OPTIONS, INVITE and BYE with 200 (an
// ACK needs no answer): the system under test of bench/sip_load.sh. The
// handlers never block, so they run on the read task; with "tasks" they run
// on tasks of their own (the default for handlers). With "service" it serves
// as the service's stack does: every handler on the thread that read the
// request (none of them blocks), INVITE, ACK and BYE through the dialog
// server (the INVITE's handler keeps its transaction and answers with SDP in
// RespondSDPThen: no thread waits for the ACK), its socket read on the poller.
//   sip_responder [port] [inline|tasks|service]   (default 5060 inline; serves 127.0.0.1 until SIGINT/SIGTERM)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/base/log.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/poller.hpp"
#include "pkg/base/task.hpp"
#include "pkg/braxo/client.hpp"
#include "pkg/braxo/dialog_server.hpp"
#include "pkg/braxo/server.hpp"
#include "pkg/braxo/sip/response.hpp"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 5060;
  const std::string mode = argc > 2 ? argv[2] : "inline";
  const bool service = mode == "service";
  const bool tasks = mode == "tasks" || service;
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
  auto contact = std::make_shared<braxo::sip::ContactHeader>();
  contact->Address.Scheme = "sip";
  contact->Address.Host = "127.0.0.1";
  contact->Address.Port = port;
  if (service) {
    s.OnRequestNonBlocking(braxo::sip::OPTIONS, answer);
    auto client = braxo::NewClient(*ua);
    if (!client.ok()) return 1;
    auto dialogs = braxo::NewDialogServerCache(*client, contact);
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
    s.OnRequestNonBlocking(braxo::sip::INVITE,
                           [dialogs, sdp, &s](const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
                             auto session = dialogs->ReadInvite(req, tx);
                             if (!session.ok()) return;
                             // The transaction outlives the handler and ends by its own timers;
                             // no thread waits for the answer's ACK.
                             s.KeepTransaction(tx);
                             (*session)->RespondSDPThen(sdp, [](base::Result<void>) {});
                           });
    s.OnRequestNonBlocking(braxo::sip::ACK, [dialogs](const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
      (void)dialogs->ReadAck(req, tx);
    });
    s.OnRequestNonBlocking(braxo::sip::BYE, [dialogs](const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
      (void)dialogs->ReadBye(req, tx);
    });
  } else {
    on(braxo::sip::OPTIONS, answer);
    on(braxo::sip::BYE, answer);
    on(braxo::sip::ACK, [](const braxo::sip::RequestPtr&, const braxo::ServerTxPtr&) {});
    on(braxo::sip::INVITE, [contact](const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
      auto res = braxo::sip::NewResponseFromRequest(*req, braxo::sip::StatusOK, "OK", std::nullopt);
      res->AppendHeader(contact);
      (void)tx->Respond(res);
    });
  }

  const std::string addr = "127.0.0.1:" + std::to_string(port);
  if (service) {
    // As a softphone's stack serves: the socket read on the poller.
    auto sock = base::UdpSocket::Listen("udp", base::HostAddr{base::IpAddr::V4Loopback(), port});
    if (!sock.ok()) {
      std::fprintf(stderr, "sip_responder: %s\n", sock.error().Message().c_str());
      return 1;
    }
    auto serving = s.ServeUDPOnPoller(*sock);
    if (!serving.ok()) {
      std::fprintf(stderr, "sip_responder: %s\n", serving.error().Message().c_str());
      return 1;
    }
    std::fprintf(stderr, "sip_responder: serving udp %s on the poller\n", addr.c_str());
    int sig = 0;
    sigwait(&stop, &sig);
    (*serving)->Stop();
    (void)(*sock)->Close();
    (void)(*ua)->Close();
    return 0;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Signal served;
  // A structured binding is captured by name (clang 14 cannot capture it implicitly).
  base::Go([&, ctx = ctx] {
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
