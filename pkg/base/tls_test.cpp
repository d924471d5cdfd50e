#include "pkg/base/tls.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pkg/base/net.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/base/testing_cert.hpp"
#include "pkg/base/testing_net.hpp"
#include "pkg/base/timer.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

struct Pki {
  testcert::Pem ca = testcert::MakeCA("calvox test CA");
  testcert::Pem server = testcert::MakeLeaf(ca, "localhost", "DNS:localhost,IP:127.0.0.1");
  testcert::Pem otherCa = testcert::MakeCA("some other CA");
  testcert::Pem foreign = testcert::MakeLeaf(otherCa, "localhost", "DNS:localhost,IP:127.0.0.1");
};

const Pki& pki() {
  static const Pki* p = new Pki();
  return *p;
}

TlsServerOptions serverOpts(std::string cert, std::string key) {
  TlsServerOptions o;
  o.cert_pem = std::move(cert);
  o.key_pem = std::move(key);
  return o;
}

std::shared_ptr<const TlsConfig> serverConfig(const testcert::Pem& cert) {
  auto cfg = NewTlsServerConfig(serverOpts(cert.cert, cert.key));
  if (!cfg.ok()) ADD_FAILURE() << cfg.error().Message();
  return cfg.ok() ? *cfg : nullptr;
}

std::shared_ptr<const TlsConfig> clientConfig(const std::string& caPem, const std::string& serverName = "") {
  TlsClientOptions o;
  o.server_name = serverName;
  o.ca_pem = caPem;
  auto cfg = NewTlsClientConfig(o);
  if (!cfg.ok()) ADD_FAILURE() << cfg.error().Message();
  return cfg.ok() ? *cfg : nullptr;
}

struct Handshake {
  Result<std::shared_ptr<TlsConn>> client = New("not run");
  Result<std::shared_ptr<TlsConn>> server = New("not run");
};

// Runs both handshakes at once over a fresh loopback pair.
Handshake handshake(std::shared_ptr<const TlsConfig> ccfg, std::string_view host,
                    std::shared_ptr<const TlsConfig> scfg) {
  Handshake h;
  TcpPair p = LoopbackTcpPair();
  if (!p.client) return h;
  std::thread srv([&] {
    h.server = TlsServer(TimeoutContext(10s), p.server, scfg);
    if (!h.server.ok()) (void)p.server->Close();
  });
  h.client = TlsClient(TimeoutContext(10s), p.client, ccfg, host);
  if (!h.client.ok()) (void)p.client->Close();
  srv.join();
  return h;
}

std::string readN(Stream& s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto r = s.Read(buf, std::min(sizeof buf, n - out.size()));
    if (!r.ok()) {
      ADD_FAILURE() << "read: " << r.error().Message();
      break;
    }
    out.append(buf, *r);
  }
  return out;
}

TEST(Tls, HandshakeVerifiesNameOrIpAndSendsSniForNamesOnly) {
  struct Case {
    std::string host;
    std::string wantSni;
  } cases[] = {
      {"localhost", "localhost"},
      {"127.0.0.1", ""},
      {"[127.0.0.1]", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    auto h = handshake(clientConfig(pki().ca.cert), tc.host, serverConfig(pki().server));
    ASSERT_TRUE(h.client.ok()) << h.client.error().Message();
    ASSERT_TRUE(h.server.ok()) << h.server.error().Message();
    auto c = *h.client;
    auto s = *h.server;
    EXPECT_EQ(s->RequestedServerName(), tc.wantSni);
    EXPECT_EQ(c->Version(), "TLSv1.3");
    ASSERT_TRUE(c->Write("OPTIONS sip:a SIP/2.0\r\n\r\n").ok());
    EXPECT_EQ(readN(*s, 25), "OPTIONS sip:a SIP/2.0\r\n\r\n");
    ASSERT_TRUE(s->Write("SIP/2.0 200 OK\r\n\r\n").ok());
    EXPECT_EQ(readN(*c, 18), "SIP/2.0 200 OK\r\n\r\n");
    EXPECT_EQ(c->RemoteAddr(), s->LocalAddr());
    EXPECT_EQ(c->LocalAddr(), s->RemoteAddr());
    EXPECT_TRUE(c->Close().ok());
    EXPECT_TRUE(s->Close().ok());
  }
}

TEST(Tls, ConfiguredServerNameIsVerifiedInsteadOfTheHost) {
  // The dial goes to an IP, but the configuration names the server.
  auto h = handshake(clientConfig(pki().ca.cert, "localhost"), "127.0.0.1", serverConfig(pki().server));
  ASSERT_TRUE(h.client.ok()) << h.client.error().Message();
  ASSERT_TRUE(h.server.ok());
  EXPECT_EQ((*h.server)->RequestedServerName(), "localhost");

  h = handshake(clientConfig(pki().ca.cert, "sip.example.com"), "localhost", serverConfig(pki().server));
  ASSERT_FALSE(h.client.ok());
  EXPECT_EQ(h.client.error().Message(), "tls: failed to verify certificate: hostname mismatch");
}

TEST(Tls, PeersThatDoNotVerifyAreRefused) {
  struct Case {
    std::string name;
    std::shared_ptr<const TlsConfig> client;
    std::string host;
    testcert::Pem serverCert;
    std::string want;
  };
  auto systemRoots = NewTlsClientConfig({});
  ASSERT_TRUE(systemRoots.ok()) << systemRoots.error().Message();
  Case cases[] = {
      {"wrong host name", clientConfig(pki().ca.cert), "sip.example.com", pki().server,
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong IP", clientConfig(pki().ca.cert), "127.0.0.2", pki().server,
       "tls: failed to verify certificate: IP address mismatch"},
      {"unknown CA", clientConfig(pki().ca.cert), "localhost", pki().foreign,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"system roots only", *systemRoots, "localhost", pki().server,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto h = handshake(tc.client, tc.host, serverConfig(tc.serverCert));
    ASSERT_FALSE(h.client.ok());
    EXPECT_TRUE(Is(h.client.error(), ErrTlsVerify()));
    EXPECT_EQ(h.client.error().Message(), tc.want);
    // The server learns of the refusal through the client's alert.
    ASSERT_FALSE(h.server.ok());
    EXPECT_TRUE(Is(h.server.error(), ErrTlsHandshake())) << h.server.error().Message();
  }
}

TEST(Tls, ConfigurationErrors) {
  auto noKey = NewTlsServerConfig(serverOpts(pki().server.cert, ""));
  ASSERT_FALSE(noKey.ok());
  EXPECT_EQ(noKey.error().Message(), "tls: a server needs a certificate and its key");

  auto mismatch = NewTlsServerConfig(serverOpts(pki().server.cert, pki().ca.key));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Message(), "tls: load key PEM: key values mismatch") << mismatch.error().Message();

  auto garbage = NewTlsServerConfig(serverOpts("not a certificate", pki().server.key));
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(HasPrefix(garbage.error().Message(), "tls: load certificate PEM: ")) << garbage.error().Message();

  TlsClientOptions bad;
  bad.ca_pem = "nothing here";
  auto noCa = NewTlsClientConfig(bad);
  ASSERT_FALSE(noCa.ok());
  EXPECT_EQ(noCa.error().Message(), "tls: no certificate in the CA PEM text");

  bad = TlsClientOptions();
  bad.ca_file = "/nonexistent/ca.pem";
  auto missingFile = NewTlsClientConfig(bad);
  ASSERT_FALSE(missingFile.ok());
  EXPECT_TRUE(HasPrefix(missingFile.error().Message(), "tls: load CA file /nonexistent/ca.pem: "));

  TcpPair p = LoopbackTcpPair();
  ASSERT_TRUE(p.client);
  auto wrongSide = TlsClient(Context::Background(), p.client, serverConfig(pki().server), "localhost");
  ASSERT_FALSE(wrongSide.ok());
  auto noName = TlsClient(Context::Background(), p.client, clientConfig(pki().ca.cert), "");
  ASSERT_FALSE(noName.ok());
  EXPECT_EQ(noName.error().Message(), "tls: no server name to verify the peer against");
}

TEST(Tls, CertificatesAndRootsFromFiles) {
  auto dir = std::make_unique<TempDir>("calvox-tls");
  // The server file holds the leaf and then the CA (a chain).
  std::string cert = dir->Write("server.pem", pki().server.cert + pki().ca.cert);
  std::string key = dir->Write("server.key", pki().server.key);
  std::string ca = dir->Write("ca.pem", pki().ca.cert);
  TlsServerOptions so;
  so.cert_file = cert;
  so.key_file = key;
  TlsClientOptions co;
  co.ca_file = ca;
  auto scfg = NewTlsServerConfig(so);
  auto ccfg = NewTlsClientConfig(co);
  dir.reset();  // the configurations hold what they read
  ASSERT_TRUE(scfg.ok()) << scfg.error().Message();
  ASSERT_TRUE(ccfg.ok()) << ccfg.error().Message();
  auto h = handshake(*ccfg, "localhost", *scfg);
  EXPECT_TRUE(h.client.ok()) << h.client.error().Message();
  EXPECT_TRUE(h.server.ok()) << h.server.error().Message();
}

TEST(Tls, HandshakeIsBoundedByTheContext) {
  // A silent peer: the TCP connection is up but the other side never speaks.
  for (bool server : {false, true}) {
    SCOPED_TRACE(server ? "server side" : "client side");
    TcpPair p = LoopbackTcpPair();
    ASSERT_TRUE(p.client);
    auto start = Clock::now();
    auto r = server ? TlsServer(TimeoutContext(200ms), p.server, serverConfig(pki().server))
                    : TlsClient(TimeoutContext(200ms), p.client, clientConfig(pki().ca.cert), "localhost");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "tls: handshake: context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 5s);
  }

  // Cancelling the context ends a waiting handshake.
  TcpPair p = LoopbackTcpPair();
  ASSERT_TRUE(p.client);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Go([cancel = cancel] {
    Sleep(50ms);
    cancel();
  });
  auto r = TlsClient(ctx, p.client, clientConfig(pki().ca.cert), "localhost");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Message();

  // The peer closing in the middle of the handshake reads as the end of the stream.
  p = LoopbackTcpPair();
  ASSERT_TRUE(p.client);
  (void)p.server->Close();
  r = TlsClient(TimeoutContext(10s), p.client, clientConfig(pki().ca.cert), "localhost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tls: handshake: EOF");
  EXPECT_TRUE(Is(r.error(), ErrEOF()));
}

TEST(Tls, CloseWakesBlockedReaderAndDeadlinesTimeOut) {
  auto h = handshake(clientConfig(pki().ca.cert), "localhost", serverConfig(pki().server));
  ASSERT_TRUE(h.client.ok() && h.server.ok());
  auto c = *h.client;
  auto s = *h.server;

  char buf[64];
  c->SetReadDeadline(Clock::now() + 30ms);
  auto r = c->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrIOTimeout()));
  // A read time-out leaves the stream usable.
  c->SetReadDeadline(TimePoint{});
  ASSERT_TRUE(s->Write("ping").ok());
  EXPECT_EQ(readN(*c, 4), "ping");

  Signal done;
  Error got;
  std::thread reader([&] {
    auto rr = c->Read(buf, sizeof buf);
    got = rr.error();
    done.Set();
  });
  Sleep(30ms);
  EXPECT_FALSE(done.IsSet());
  ASSERT_TRUE(c->Close().ok());
  EXPECT_TRUE(done.WaitFor(5s));
  reader.join();
  EXPECT_TRUE(Is(got, ErrNetClosed())) << got.Message();
  EXPECT_TRUE(Is(c->Read(buf, 4).error(), ErrNetClosed()));
  EXPECT_TRUE(Is(c->Write("x").error(), ErrNetClosed()));
  EXPECT_TRUE(Is(c->Close().error(), ErrNetClosed()));

  // The peer saw a close_notify: the end of the stream.
  auto rs = s->Read(buf, sizeof buf);
  ASSERT_FALSE(rs.ok());
  EXPECT_TRUE(Is(rs.error(), ErrEOF())) << rs.error().Message();
}

TEST(Tls, TcpCloseWithoutCloseNotifyIsTheEndOfTheStream) {
  auto h = handshake(clientConfig(pki().ca.cert), "localhost", serverConfig(pki().server));
  ASSERT_TRUE(h.client.ok() && h.server.ok());
  // The client reads first, so that nothing (the session tickets) is left
  // unread when its socket closes (which would reset the connection).
  ASSERT_TRUE((*h.server)->Write("x").ok());
  EXPECT_EQ(readN(**h.client, 1), "x");
  ASSERT_TRUE((*h.client)->Tcp()->Close().ok());
  char buf[16];
  auto r = (*h.server)->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrEOF())) << r.error().Message();
}

TEST(Tls, ConcurrentWritersNeverInterleaveAndLargeWritesComplete) {
  auto h = handshake(clientConfig(pki().ca.cert), "localhost", serverConfig(pki().server));
  ASSERT_TRUE(h.client.ok() && h.server.ok());
  auto c = *h.client;
  auto s = *h.server;
  constexpr size_t kBlock = 100000;  // several TLS records each
  constexpr int kWriters = 4, kBlocks = 8;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string block(kBlock, static_cast<char>('a' + w));
      for (int i = 0; i < kBlocks; ++i) {
        auto r = c->Write(block);
        if (!r.ok() || *r != kBlock) failures++;
      }
    });
  }
  // The reader is slower than the writers, so the writers wait for room.
  std::string all = readN(*s, kBlock * kWriters * kBlocks);
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(all.size(), kBlock * kWriters * kBlocks);
  int counts[kWriters] = {};
  for (size_t off = 0; off < all.size(); off += kBlock) {
    char first = all[off];
    ASSERT_GE(first, 'a');
    ASSERT_LT(first, 'a' + kWriters);
    ASSERT_EQ(std::string_view(all).substr(off, kBlock), std::string(kBlock, first))
        << "bytes of two writes interleaved in the block at " << off;
    counts[first - 'a']++;
  }
  for (int n : counts) EXPECT_EQ(n, kBlocks);
}

TEST(Tls, WriteTimeoutBreaksTheStream) {
  auto h = handshake(clientConfig(pki().ca.cert), "localhost", serverConfig(pki().server));
  ASSERT_TRUE(h.client.ok() && h.server.ok());
  auto c = *h.client;
  // Nobody reads the other end: the socket buffers fill and the write times out.
  c->SetWriteDeadline(Clock::now() + 100ms);
  std::string big(64 << 20, 'x');
  auto r = c->Write(big);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrIOTimeout()));
  c->SetWriteDeadline(TimePoint{});
  EXPECT_TRUE(Is(c->Write("more").error(), ErrIOTimeout()));
}

}  // namespace
}  // namespace base
