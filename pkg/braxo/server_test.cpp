#include "pkg/braxo/server.hpp"

#include <gtest/gtest.h>

#include "pkg/base/poller.hpp"
#include "pkg/base/scope.hpp"
#include "pkg/braxo/server_internal.hpp"
#include "pkg/braxo/sip/testing_transaction.hpp"
#include "pkg/braxo/testing_peer.hpp"

namespace braxo {
namespace {

using namespace std::chrono_literals;

TEST(Server, ListenNetworks) {
  auto ua = NewUA();
  ASSERT_TRUE(ua.ok());
  auto srv = NewServer(*ua);
  ASSERT_TRUE(srv.ok());
  // Unsupported here: no signal is given.
  for (const char* net : {"tls", "wss", "sctp"}) {
    bool signalled = false;
    base::Context ctx = WithListenReadyFunc(base::Context::Background(),
                                            [&](const std::string&, const std::string&) { signalled = true; });
    base::Error e = (*srv)->ListenAndServe(ctx, net, "127.0.0.1:0").error();
    EXPECT_EQ(e, sip::ErrTransportNotSuported()) << net;
    EXPECT_EQ(e.Message(), "protocol not supported");
    EXPECT_FALSE(signalled);
  }
  // "UDP" works as "udp"; the signal carries the port the system chose, and
  // ending the context closes the socket.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string gotNet, gotAddr;
  base::Signal ready;
  base::Context lctx = WithListenReadyFunc(ctx, [&](const std::string& n, const std::string& a) {
    gotNet = n;
    gotAddr = a;
    ready.Set();
  });
  base::Signal served;
  base::Go([&] {
    (void)(*srv)->ListenAndServe(lctx, "UDP", "127.0.0.1:0");
    served.Set();
  });
  ASSERT_TRUE(ready.WaitFor(5s));
  EXPECT_EQ(gotNet, "udp");
  int port = (*ua)->TransportLayer()->GetListenPort("udp");
  EXPECT_GT(port, 0);
  EXPECT_EQ(gotAddr, "127.0.0.1:" + std::to_string(port));
  cancel();
  EXPECT_TRUE(served.WaitFor(5s));
  (void)(*ua)->Close();
}

TEST(Server, RoutesByExactMethodAndAnswers405) {
  sip::ScaleTimersForTest(1, 10);
  std::atomic<int> infos{0};
  std::atomic<int> noRoute{0};
  auto callee = TestPeer::Start([&](TestPeer& p) {
    p.server->OnInfo([&](const sip::RequestPtr& req, const ServerTxPtr& tx) {
      infos++;
      (void)tx->Respond(sip::NewResponseFromRequest(*req, 200, "OK", std::nullopt));
    });
    // Handlers are set before serving starts: counts, then answers as the
    // default does.
    Server* srv = p.server.get();
    p.server->OnNoRoute([&noRoute, srv](const sip::RequestPtr& req, const ServerTxPtr& tx) {
      noRoute++;
      if (tx) internal::ServerHooks::defaultUnhandledHandler(*srv, req, tx);
    });
  });
  ASSERT_TRUE(callee);
  auto methods = callee->server->RegisteredMethods();
  EXPECT_EQ(methods, (std::vector<std::string>{"INFO"}));
  auto caller = TestPeer::Start();
  ASSERT_TRUE(caller);
  const sip::Uri target = callee->Target();
  struct Case {
    const char* method;
    int want;
  } cases[] = {{"INFO", 200}, {"OPTIONS", 405}};
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto res = caller->client->Do(ctx, sip::NewRequest(c.method, target));
    cancel();
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.error().Message();
    EXPECT_EQ((*res)->StatusCode, c.want) << c.method;
    if (c.want == 405) {
      EXPECT_EQ((*res)->Reason, "Method Not Allowed");
      EXPECT_TRUE((*res)->To()->Params.Has("tag"));
    }
  }
  EXPECT_EQ(infos.load(), 1);
  EXPECT_EQ(noRoute.load(), 1);

  // The method is looked up exactly (the parser upper-cases what it reads,
  // so this shows only on a request made here).
  internal::ServerHooks::handleRequest(*callee->server, sip::NewRequest("info", target), nullptr);
  EXPECT_EQ(noRoute.load(), 2);
  EXPECT_EQ(infos.load(), 1);
}

TEST(Server, NonBlockingHandlerRunsOnTheReadTaskBeforeTheNextRequestIsRead) {
  // The handler here waits, which a non-blocking handler must not do: it
  // shows that the next request is read only once the handler returns.
  std::atomic<int> entered{0};
  base::Signal firstIn, secondIn, release;
  auto callee = TestPeer::Start([&](TestPeer& p) {
    p.server->OnRequestNonBlocking(sip::OPTIONS, [&](const sip::RequestPtr& req, const ServerTxPtr& tx) {
      if (++entered == 1) {
        firstIn.Set();
        release.WaitFor(10s);
      } else {
        secondIn.Set();
      }
      (void)tx->Respond(sip::NewResponseFromRequest(*req, 200, "OK", std::nullopt));
    });
    // Registered the ordinary way after all: its handler runs on a task.
    p.server->OnRequestNonBlocking(sip::INFO, [](const sip::RequestPtr&, const ServerTxPtr&) {});
    p.server->OnInfo([](const sip::RequestPtr& req, const ServerTxPtr& tx) {
      (void)tx->Respond(sip::NewResponseFromRequest(*req, 200, "OK", std::nullopt));
    });
  });
  ASSERT_TRUE(callee);
  auto caller = TestPeer::Start();
  ASSERT_TRUE(caller);
  const sip::Uri target = callee->Target();
  auto ask = [&](const char* method, std::atomic<int>& status, base::Signal& done) {
    base::Go([&, method] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      auto res = caller->client->Do(ctx, sip::NewRequest(method, target));
      cancel();
      status = res.ok() ? (*res)->StatusCode : -1;
      done.Set();
    });
  };
  std::atomic<int> s1{0}, s2{0}, s3{0};
  base::Signal d1, d2, d3;
  ask("OPTIONS", s1, d1);
  ASSERT_TRUE(firstIn.WaitFor(5s));
  ask("OPTIONS", s2, d2);
  EXPECT_FALSE(secondIn.WaitFor(200ms));  // not read while the first handler runs
  release.Set();
  ASSERT_TRUE(d1.WaitFor(10s) && d2.WaitFor(10s));
  EXPECT_TRUE(secondIn.IsSet());
  EXPECT_EQ(s1.load(), 200);
  EXPECT_EQ(s2.load(), 200);
  ask("INFO", s3, d3);
  ASSERT_TRUE(d3.WaitFor(10s));
  EXPECT_EQ(s3.load(), 200);
}

// Served on the poller, a non-blocking handler answers on the poller thread
// that read the request; the retransmission of the request is answered again
// with the same bytes from the layer's lingering table, without the handler.
// A request for an ordinary handler goes on to a task.
TEST(Server, NonBlockingHandlerOnThePollerAnswersAndTheRetransmissionIsAnsweredAgain) {
  auto ua = NewUA({WithUserAgentHostname("127.0.0.1")});
  ASSERT_TRUE(ua.ok());
  auto srv = NewServer(*ua);
  ASSERT_TRUE(srv.ok());
  std::atomic<int> options{0}, optionsOnPoller{0}, infosOnPoller{0};
  (*srv)->OnRequestNonBlocking(sip::OPTIONS, [&](const sip::RequestPtr& req, const ServerTxPtr& tx) {
    ++options;
    if (base::Poller::OnPollerThread()) ++optionsOnPoller;
    (void)tx->Respond(sip::NewResponseFromRequest(*req, 200, "OK", std::nullopt));
  });
  (*srv)->OnInfo([&](const sip::RequestPtr& req, const ServerTxPtr& tx) {
    if (base::Poller::OnPollerThread()) ++infosOnPoller;
    (void)tx->Respond(sip::NewResponseFromRequest(*req, 200, "OK", std::nullopt));
  });
  auto sock = base::UdpSocket::Listen("udp4", sip::testing::Loopback());
  ASSERT_TRUE(sock.ok());
  auto serving = (*srv)->ServeUDPOnPoller(*sock);
  ASSERT_TRUE(serving.ok()) << serving.error().Message();
  base::ScopeExit stop([&] {
    (*serving)->Stop();
    (void)(*sock)->Close();
    (void)(*ua)->Close();
  });

  sip::testing::RawPeer peer;
  const auto to = (*sock)->LocalAddr();
  sip::testing::ReqText options1;
  peer.SendTo(to, options1.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200 OK", 1));
  peer.SendTo(to, options1.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200 OK", 2));
  EXPECT_EQ(options.load(), 1);
  EXPECT_EQ(optionsOnPoller.load(), 1);
  auto got = peer.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, got[1].data);

  sip::testing::ReqText info;
  info.method = "INFO";
  info.branch = "z9hG4bKinfo1";
  peer.SendTo(to, info.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200 OK", 3));
  EXPECT_EQ(infosOnPoller.load(), 0);
  EXPECT_EQ(options.load(), 1);
}

}  // namespace
}  // namespace braxo
