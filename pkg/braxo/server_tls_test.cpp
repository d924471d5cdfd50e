// The server's TLS entry points: ListenAndServeTLS as TLS and as secure
// WebSocket, answering a real TLS client that verifies the server against a
// test CA.
#include <gtest/gtest.h>

#include "pkg/base/strconv.hpp"
#include "pkg/base/testing_cert.hpp"
#include "pkg/base/tls.hpp"
#include "pkg/base/websocket.hpp"
#include "pkg/braxo/server.hpp"
#include "pkg/braxo/testing_peer.hpp"

namespace braxo {
namespace {

using namespace std::chrono_literals;

const char kOptions[] =
    "OPTIONS sip:server@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bK.tlstest1\r\n"
    "From: <sip:alice@127.0.0.1>;tag=abc\r\n"
    "To: <sip:server@127.0.0.1>\r\n"
    "Call-ID: tls-entry-1\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

struct TlsServerFixture {
  base::testcert::Pem ca = base::testcert::MakeCA("calvox test CA");
  base::testcert::Pem leaf = base::testcert::MakeLeaf(ca, "127.0.0.1", "IP:127.0.0.1");
  UserAgentPtr ua;
  ServerPtr srv;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Signal ready, served;
  std::string net, addr;
  base::Error serveErr;

  // Serves network ("tls" or "wss") until Stop.
  void Start(const std::string& network) {
    auto u = NewUA();
    ASSERT_TRUE(u.ok());
    ua = *u;
    auto s = NewServer(ua);
    ASSERT_TRUE(s.ok());
    srv = *s;
    base::TlsServerOptions so;
    so.cert_pem = leaf.cert;
    so.key_pem = leaf.key;
    auto conf = base::NewTlsServerConfig(so);
    ASSERT_TRUE(conf.ok()) << conf.error().Message();
    auto [c, cf] = base::WithCancel(base::Context::Background());
    cancel = cf;
    ctx = WithListenReadyFunc(c, [this](const std::string& n, const std::string& a) {
      net = n;
      addr = a;
      ready.Set();
    });
    base::Go([this, network, conf = *conf] {
      serveErr = srv->ListenAndServeTLS(ctx, network, "127.0.0.1:0", conf).error();
      served.Set();
    });
    ASSERT_TRUE(ready.WaitFor(5s));
  }

  // A client TLS stream to the server, verifying it against the test CA.
  std::shared_ptr<base::TlsConn> Dial() {
    auto hp = base::SplitHostPort(addr);
    EXPECT_TRUE(hp.ok());
    base::HostAddr to{base::IpAddr::V4Loopback(), static_cast<int>(*base::ParseInt(hp->port))};
    auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto tcp = base::TcpConn::Dial(dctx, "tcp", to);
    EXPECT_TRUE(tcp.ok()) << tcp.error().Message();
    base::TlsClientOptions co;
    co.ca_pem = ca.cert;
    auto conf = base::NewTlsClientConfig(co);
    EXPECT_TRUE(conf.ok());
    auto tls = base::TlsClient(dctx, *tcp, *conf, "127.0.0.1");
    dcancel();
    EXPECT_TRUE(tls.ok()) << tls.error().Message();
    return tls.ok() ? *tls : nullptr;
  }

  void Stop() {
    cancel();
    EXPECT_TRUE(served.WaitFor(5s));
    (void)ua->Close();
  }
};

// Reads from s until a whole SIP response head has arrived.
std::string readHead(base::Stream& s) {
  std::string got;
  char buf[2048];
  s.SetReadDeadline(base::Clock::now() + 5s);
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  return got;
}

TEST(ServerTLS, ServesTlsAndAnswersUnhandledMethods) {
  TlsServerFixture f;
  f.Start("TLS");
  EXPECT_EQ(f.net, "tls");
  EXPECT_GT(f.ua->TransportLayer()->GetListenPort("tls"), 0);
  auto conn = f.Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(kOptions, sizeof kOptions - 1).ok());
  std::string got = readHead(*conn);
  EXPECT_EQ(got.rfind("SIP/2.0 405 Method Not Allowed\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Call-ID: tls-entry-1"), std::string::npos);
  (void)conn->Close();
  f.Stop();
}

TEST(ServerTLS, ServesSecureWebSocket) {
  TlsServerFixture f;
  f.Start("wss");
  EXPECT_EQ(f.net, "wss");
  EXPECT_GT(f.ua->TransportLayer()->GetListenPort("wss"), 0);
  auto conn = f.Dial();
  ASSERT_TRUE(conn);
  base::WsClientOptions wo;
  wo.protocols = {"sip"};
  auto [uctx, ucancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto ws = base::WsClientUpgrade(uctx, conn, "wss://" + f.addr + "/", wo);
  ucancel();
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  ASSERT_TRUE((*ws)->WriteText(kOptions).ok());
  auto msg = (*ws)->ReadMessage();
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  EXPECT_EQ(msg->data.rfind("SIP/2.0 405 Method Not Allowed\r\n", 0), 0u) << msg->data;
  (void)conn->Close();
  f.Stop();
}

TEST(ServerTLS, RefusesOtherNetworksWithoutSignal) {
  auto ua = NewUA();
  ASSERT_TRUE(ua.ok());
  auto srv = NewServer(*ua);
  ASSERT_TRUE(srv.ok());
  for (const char* net : {"udp", "sctp", ""}) {
    bool signalled = false;
    base::Context ctx = WithListenReadyFunc(base::Context::Background(),
                                            [&](const std::string&, const std::string&) { signalled = true; });
    base::Error e = (*srv)->ListenAndServeTLS(ctx, net, "127.0.0.1:0", nullptr).error();
    EXPECT_EQ(e, sip::ErrTransportNotSuported()) << net;
    EXPECT_FALSE(signalled);
  }
  (void)(*ua)->Close();
}

}  // namespace
}  // namespace braxo
