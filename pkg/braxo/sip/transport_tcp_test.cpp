// The TCP and TLS transports on loopback, against raw TCP and TLS peers.
#include "pkg/braxo/sip/transport_tcp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/sip/testing_stream.hpp"

namespace braxo::sip {
namespace {

using namespace braxo::sip::testing;

// A served stack of kind "tcp" or "tls" and a raw peer connected to it (a
// TLS client over TCP for "tls") whose accepted connection is registered.
struct Peer {
  explicit Peer(StreamStack& s) {
    tcp = RawDial(s.Port());
    stream = tcp;
    if (s.Kind() == "tls") {
      auto t = base::TlsClient(base::Context::Background(), tcp, PKI().client, "127.0.0.1");
      if (!t.ok()) throw std::runtime_error(t.error().Message());
      stream = *t;
    }
    key = tcp->LocalAddr().String();
    EXPECT_TRUE(base::Eventually([&] {
      auto c = s.Pool().Get(key);
      if (c) c->TryClose();
      return c != nullptr;
    }));
  }
  void Write(std::string_view d) {
    auto r = stream->Write(d);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  std::shared_ptr<base::TcpConn> tcp;
  std::shared_ptr<base::Stream> stream;
  std::string key;  // the peer's address: the accepted connection's key
};

class StreamTCP : public ::testing::TestWithParam<const char*> {};

TEST_P(StreamTCP, KeepAlivePingsAnsweredOnlyBetweenMessages) {
  StreamStack s(GetParam());
  Peer p(s);

  // The double-CRLF ping gets one CRLF back.
  p.Write("\r\n\r\n");
  EXPECT_EQ(ReadUntil(*p.stream, "\r\n"), "\r\n");
  EXPECT_TRUE(s.cap.WaitCount("Keep alive CRLF received", 1));

  // A single CRLF and NUL bytes get no answer and are not parsed.
  p.Write("\r\n");
  ASSERT_TRUE(s.cap.WaitCount("Keep alive CRLF received", 2));
  p.Write(std::string(4, '\0'));
  p.stream->SetReadDeadline(base::Clock::now() + 200ms);
  char b[8];
  auto r = p.stream->Read(b, sizeof b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrIOTimeout())) << r.error().Message();
  p.stream->SetReadDeadline(base::TimePoint{});

  // A header section whose last blank line arrives on its own: those bytes
  // belong to the message, not a ping.
  std::string req = ReqText{}.String();
  p.Write(req.substr(0, req.size() - 2));
  std::this_thread::sleep_for(50ms);
  p.Write("\r\n");
  MessagePtr m = s.Next();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->IsRequest());
  EXPECT_EQ(m->Transport(), s.Upper());
  EXPECT_EQ(m->Source(), p.key);
  EXPECT_EQ(s.cap.Count("Keep alive CRLF received"), 2u);

  // A ping in the same read as the start of a message goes to the parser.
  p.Write("\r\n\r\n" + req);
  m = s.Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(s.cap.Count("failed to parse"), 0u);
}

TEST_P(StreamTCP, MessagesSplitOverManyWritesAndSeveralInOneWrite) {
  StreamStack s(GetParam());
  Peer p(s);

  ReqText a, b, c;
  a.callID = "split@test";
  b.callID = "two-1@test";
  c.callID = "two-2@test";
  c.method = "MESSAGE";
  c.extra = "Content-Type: text/plain\r\n";
  std::string body = std::string(3, '\0') + "hello";  // NULs inside a body are data
  std::string ctext = c.String();
  ctext.replace(ctext.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
  ctext += body;

  std::string text = a.String();
  for (size_t i = 0; i < text.size(); i += 7) {
    p.Write(text.substr(i, 7));
    if (i % 70 == 0) std::this_thread::sleep_for(1ms);
  }
  MessagePtr m = s.Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->CallID()->Text(), "split@test");
  EXPECT_EQ(s.Next(50ms), nullptr);  // handed over once

  // Two messages in one write, the second one's body written NUL part
  // first in a write of its own.
  std::string both = b.String() + ctext.substr(0, ctext.size() - 5);
  p.Write(both);
  std::this_thread::sleep_for(30ms);
  p.Write(ctext.substr(ctext.size() - 5));
  m = s.Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->CallID()->Text(), "two-1@test");
  m = s.Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->CallID()->Text(), "two-2@test");
  ASSERT_TRUE(m->Body().has_value());
  EXPECT_EQ(*m->Body(), body);
  EXPECT_EQ(s.cap.Count("failed to parse"), 0u);

  // Damaged data is logged and the connection goes on.
  p.Write("garbage line\r\n\r\n");
  EXPECT_TRUE(s.cap.WaitCount("failed to parse", 1));
  p.Write(a.String());
  EXPECT_NE(s.Next(), nullptr);
}

TEST_P(StreamTCP, ResponseLeavesOnTheConnectionOfTheRequest) {
  StreamStack s(GetParam());
  Peer p(s), other(s);

  p.Write(ReqText{}.String());
  MessagePtr m = s.Next();
  ASSERT_NE(m, nullptr);
  auto res = NewResponseFromRequest(static_cast<Request&>(*m), 200, "OK", std::nullopt);
  EXPECT_EQ(res->Destination(), p.key);
  base::Error err = s.tpl->WriteMsg(*res).error();
  ASSERT_TRUE(err.ok()) << err.Message();
  std::string got = ReadUntil(*p.stream, "\r\n\r\n");
  EXPECT_EQ(got.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << got;

  // Nothing reached the other peer; the accepted connection rests at 2.
  other.stream->SetReadDeadline(base::Clock::now() + 100ms);
  char b[8];
  EXPECT_FALSE(other.stream->Read(b, sizeof b).ok());
  auto c = s.Pool().Get(p.key);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->TryClose().first, 2);
}

TEST_P(StreamTCP, PeerCloseUnregistersAndClosingTheListenerKeepsConnections) {
  StreamStack s(GetParam());
  Peer gone(s), stays(s);

  (void)gone.stream->Close();
  EXPECT_TRUE(s.cap.WaitCount("connection was closed", 1));
  EXPECT_TRUE(base::Eventually([&] { return s.Pool().Size() == 1; }));
  EXPECT_EQ(s.Pool().Get(gone.key), nullptr);

  s.StopServing();
  EXPECT_FALSE(s.serveErr.ok());
  EXPECT_EQ(s.cap.Count("Fail to accept conenction"), 1u);
  // The connection accepted before still answers pings.
  stays.Write("\r\n\r\n");
  EXPECT_EQ(ReadUntil(*stays.stream, "\r\n"), "\r\n");

  // Closing the layer hard-closes it; its read task unregisters it.
  (void)s.tpl->Close();
  EXPECT_TRUE(ReadsToEnd(*stays.stream));
  EXPECT_EQ(s.Pool().Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamTCP, ::testing::Values("tcp", "tls"),
                         [](const auto& info) { return std::string(info.param); });

TEST(TCPTransport, DialCountsAndFailures) {
  StreamStack server("tcp");
  StreamStack client("tcp", {.serve = false});
  auto& tcp = static_cast<transportTCP&>(*client.Transport());
  EXPECT_EQ(tcp.String(), "Transport<TCP>");
  EXPECT_EQ(tcp.Network(), "TCP");

  Addr raddr{base::IpAddr::V4Loopback(), server.Port(), ""};
  auto c = tcp.CreateConnection(base::Context::Background(), Addr{}, raddr, [](MessagePtr) {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Ref(0), 3);  // base, read task, caller
  EXPECT_EQ((*c)->TryClose().first, 2);
  std::string local = (*c)->LocalAddr().String();
  EXPECT_EQ(client.Pool().Get(local), *c);
  (*c)->TryClose();
  EXPECT_EQ(client.Pool().Size(), 2u);

  // Messages written by several tasks at once never interleave.
  ASSERT_TRUE(base::Eventually([&] { return server.Pool().Size() == 1; }));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {  // 60 in all: the queue holds 64
        ReqText t;
        t.callID = fmt::format("w{}-{}@test", w, i);
        t.extra = "Subject: " + std::string(2000, 'a' + w) + "\r\n";
        EXPECT_TRUE((*c)->WriteMsg(*ParseRequest(t.String())).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int i = 0; i < 60; ++i) {
    MessagePtr m = server.Next();
    ASSERT_NE(m, nullptr) << i;
  }
  EXPECT_EQ(server.cap.Count("failed to parse"), 0u);

  // A dial to a port nobody listens on.
  auto l = *base::TcpListener::Listen("tcp4", Loopback());
  int dead = l->LocalAddr().port;
  (void)l->Close();
  auto bad = tcp.CreateConnection(base::Context::Background(), Addr{}, Addr{base::IpAddr::V4Loopback(), dead, ""},
                                  [](MessagePtr) {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("Transport<TCP> dial err=", 0), 0u) << bad.error().Message();
}

TEST(TLSTransport, PeersThatDoNotVerifyAreRefused) {
  struct Case {
    const char* name;
    std::shared_ptr<const base::TlsConfig> serverConf;
    std::string hostname;  // the dial's host name ("" : by IP)
    bool ok;
  };
  const Case cases[] = {
      {"signed by the CA, by IP", PKI().server, "", true},
      {"signed by the CA, by name", PKI().server, "localhost", true},
      {"signed by another CA", PKI().foreign, "", false},
      {"certificate for another name", PKI().otherName, "localhost", false},
      {"certificate for the IP only, dialled by name", PKI().ipOnly, "localhost", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StreamStack server("tls", {.serverTLS = tc.serverConf});
    StreamStack client("tls", {.serve = false});
    auto& tls = static_cast<transportTLS&>(*client.Transport());
    EXPECT_EQ(tls.String(), "Transport<TLS>");
    Addr raddr{base::IpAddr::V4Loopback(), server.Port(), tc.hostname};
    auto c = tls.CreateConnection(base::Context::Background(), Addr{}, raddr, [](MessagePtr) {});
    if (tc.ok) {
      ASSERT_TRUE(c.ok()) << c.error().Message();
      EXPECT_EQ((*c)->Ref(0), 3);
      (*c)->TryClose();
      continue;
    }
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message().rfind("TLS handshake error: ", 0), 0u) << c.error().Message();
    EXPECT_TRUE(base::Is(c.error(), base::ErrTlsVerify())) << c.error().Message();
    EXPECT_EQ(client.Pool().Size(), 0u);
    // The server side saw the handshake fail and registered nothing.
    EXPECT_TRUE(server.cap.WaitCount("Read error", 1));
    EXPECT_EQ(server.Pool().Size(), 0u);
  }
}

TEST(TLSTransport, SilentClientDoesNotHoldUpAcceptsAndIsDroppedAtTheHandshakeLimit) {
  StreamHandshakeTimeout = 300ms;
  StreamStack server("tls");
  auto silent = RawDial(server.Port());

  // Another client gets through while the first one says nothing.
  StreamStack client("tls", {.serve = false});
  Addr raddr{base::IpAddr::V4Loopback(), server.Port(), ""};
  auto c = client.Transport()->CreateConnection(base::Context::Background(), Addr{}, raddr, [](MessagePtr) {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->TryClose();

  EXPECT_TRUE(ReadsToEnd(*silent, 5s));
  EXPECT_TRUE(server.cap.WaitCount("Read error", 1));
  StreamHandshakeTimeout = std::chrono::seconds(10);
}

// Everything a shell command writes to its standard output.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(TLSTransport, OpensslClientAndServerPeers) {
  base::TempDir files;  // the PEM files and the request openssl reads
  const std::string ca = files.Write("ca.pem", PKI().ca.cert);

  // openssl s_client, verifying our certificate by IP, sends a request and
  // gets the response.
  {
    StreamStack server("tls", {.transactions = true});
    server.txl->OnRequest([](const RequestPtr& req, const ServerTxPtr& tx) {
      (void)tx->Respond(NewResponseFromRequest(*req, 200, "OK", std::nullopt));
    });
    const std::string req = files.Write("request.txt", ReqText{}.String());
    std::string out =
        RunCommand(fmt::format("(cat {}; sleep 1) | timeout 10 openssl s_client -quiet -no_ign_eof "
                               "-connect 127.0.0.1:{} -CAfile {} -verify_return_error -verify_ip 127.0.0.1 2>/dev/null",
                               req, server.Port(), ca));
    EXPECT_EQ(out.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << out;
  }

  // Our dial verifies openssl s_server's certificate by host name and the
  // request arrives there.
  base::testcert::Pem leaf = base::testcert::MakeLeaf(PKI().ca, "localhost", "DNS:localhost");
  const std::string cert = files.Write("leaf.pem", leaf.cert), key = files.Write("leaf.key", leaf.key);
  int port;
  {
    auto l = *base::TcpListener::Listen("tcp4", Loopback());
    port = l->LocalAddr().port;
    (void)l->Close();
  }
  std::string out;
  std::thread srv([&] {
    out =
        RunCommand(fmt::format("sleep 2 | timeout 10 openssl s_server -quiet -naccept 1 -accept 127.0.0.1:{} "
                               "-cert {} -key {} 2>/dev/null",
                               port, cert, key));
  });
  StreamStack client("tls", {.serve = false});
  base::Result<ConnectionPtr> c = base::New("not dialled");
  for (int i = 0; i < 250 && !c.ok(); ++i) {
    std::this_thread::sleep_for(20ms);
    c = client.Transport()->CreateConnection(base::Context::Background(), Addr{},
                                             Addr{base::IpAddr::V4Loopback(), port, "localhost"}, [](MessagePtr) {});
  }
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (c.ok()) {
    EXPECT_TRUE((*c)->WriteMsg(*ParseRequest(ReqText{}.String())).ok());
    std::this_thread::sleep_for(200ms);
    (void)(*c)->Close();
  }
  srv.join();
  EXPECT_NE(out.find("OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace braxo::sip
