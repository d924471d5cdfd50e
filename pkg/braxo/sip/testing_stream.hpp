#pragma once
// Helpers for the stream transport tests: a test CA with its certificates,
// a transport layer (optionally with a transaction layer) serving one
// loopback listener of a given kind, and a raw TCP peer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <openssl/crypto.h>

#include "pkg/base/testing_cert.hpp"
#include "pkg/base/tls.hpp"
#include "pkg/braxo/sip/testing_transaction.hpp"
#include "pkg/braxo/sip/transport_tcp.hpp"
#include "pkg/braxo/sip/transport_tls.hpp"
#include "pkg/braxo/sip/transport_ws.hpp"
#include "pkg/braxo/sip/transport_wss.hpp"

namespace braxo::sip::testing {

// Certificates made once per process: a CA, a leaf for 127.0.0.1 and
// localhost signed by it, a leaf signed by another CA, and a leaf for
// another name only.
struct TestPKI {
  base::testcert::Pem ca, otherCa;
  std::shared_ptr<const base::TlsConfig> server;     // signed by ca: DNS:localhost, IP:127.0.0.1
  std::shared_ptr<const base::TlsConfig> foreign;    // signed by otherCa, same names
  std::shared_ptr<const base::TlsConfig> otherName;  // signed by ca: DNS:other.example only
  std::shared_ptr<const base::TlsConfig> ipOnly;     // signed by ca: IP:127.0.0.1 only
  std::shared_ptr<const base::TlsConfig> client;     // trusts ca only

  static std::shared_ptr<const base::TlsConfig> serverConf(const base::testcert::Pem& leaf) {
    base::TlsServerOptions o;
    o.cert_pem = leaf.cert;
    o.key_pem = leaf.key;
    auto c = base::NewTlsServerConfig(o);
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    return *c;
  }
  TestPKI() {
    ca = base::testcert::MakeCA("calvox test CA");
    otherCa = base::testcert::MakeCA("some other CA");
    server = serverConf(base::testcert::MakeLeaf(ca, "localhost", "DNS:localhost,IP:127.0.0.1"));
    foreign = serverConf(base::testcert::MakeLeaf(otherCa, "localhost", "DNS:localhost,IP:127.0.0.1"));
    otherName = serverConf(base::testcert::MakeLeaf(ca, "other.example", "DNS:other.example"));
    ipOnly = serverConf(base::testcert::MakeLeaf(ca, "127.0.0.1", "IP:127.0.0.1"));
    base::TlsClientOptions co;
    co.ca_pem = ca.cert;
    auto c = base::NewTlsClientConfig(co);
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    client = *c;
  }
};

inline const TestPKI& PKI() {
  static const TestPKI* p = [] {
    // Read tasks may still be dropping their last TLS stream when the test
    // process exits: OpenSSL must not free its global state under them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return new TestPKI();
  }();
  return *p;
}

// At the end of the test program, waits until the stream transports' tasks
// have ended, so none of them outlives the program's static objects.
class WaitStreamTasks final : public ::testing::Environment {
 public:
  void TearDown() override {
    auto end = base::Clock::now() + 10s;
    while (StreamTasks() > 0 && base::Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(StreamTasks(), 0u) << "stream tasks still running at the end";
  }
};
inline ::testing::Environment* const waitStreamTasks = ::testing::AddGlobalTestEnvironment(new WaitStreamTasks);

// A transport layer (and, when asked, a transaction layer) that serves one
// loopback listener of kind "tcp", "tls", "ws" or "wss" (or none), with
// every record of the layer's loggers captured and, without a transaction
// layer, every parsed message queued.
class StreamStack {
 public:
  struct Options {
    bool serve = true;
    bool transactions = false;
    std::shared_ptr<const base::TlsConfig> serverTLS = nullptr;  // default: PKI().server
    std::shared_ptr<const base::TlsConfig> clientTLS = nullptr;  // default: PKI().client
  };

  explicit StreamStack(std::string kind) : StreamStack(std::move(kind), Options{}) {}
  StreamStack(std::string kind, Options o) : kind_(std::move(kind)) {
    base::Logger log = cap.Logger();
    auto clientTLS = o.clientTLS ? o.clientTLS : PKI().client;
    tpl =
        NewTransportLayer(DefaultResolver(), NewParser(), clientTLS, {[log](TransportLayer& l) { l.SetLogger(log); }});
    if (o.transactions) {
      txl = NewTransactionLayer(tpl);
    } else {
      tpl->OnMessage([this](MessagePtr m) { (void)got.TrySend(std::move(m)); });
    }
    if (!o.serve) return;
    auto serverTLS = o.serverTLS ? o.serverTLS : PKI().server;
    auto l = base::TcpListener::Listen("tcp4", Loopback());
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener = *l;
    if (kind_ == "tls" || kind_ == "wss") tlsListener = std::make_shared<TLSListener>(listener, serverTLS);
    server_ = std::thread([this] {
      if (kind_ == "tcp") serveErr = tpl->ServeTCP(listener).error();
      if (kind_ == "tls") serveErr = tpl->ServeTLS(tlsListener).error();
      if (kind_ == "ws") serveErr = tpl->ServeWS(listener).error();
      if (kind_ == "wss") serveErr = tpl->ServeWSS(tlsListener).error();
    });
  }
  ~StreamStack() { Stop(); }
  void StopServing() {
    if (!server_.joinable()) return;
    (void)listener->Close();
    server_.join();
  }
  void Stop() {
    if (txl) txl->Close();
    StopServing();
    (void)tpl->Close();
  }

  const std::string& Kind() const { return kind_; }
  std::string Upper() const { return ASCIIToUpper(kind_); }
  int Port() const { return listener->LocalAddr().port; }
  std::string Addr() const { return listener->LocalAddr().String(); }
  ConnectionPool& Pool() {
    if (kind_ == "tcp") return static_cast<transportTCP&>(*tpl->GetTransport("tcp")).Pool();
    if (kind_ == "tls") return static_cast<transportTLS&>(*tpl->GetTransport("tls")).Pool();
    if (kind_ == "ws") return static_cast<transportWS&>(*tpl->GetTransport("ws")).Pool();
    return static_cast<transportWSS&>(*tpl->GetTransport("wss")).Pool();
  }
  TransportPtr Transport() { return tpl->GetTransport(kind_); }

  MessagePtr Next(base::Duration d = 5s) {
    auto r = got.ReceiveFor(d);
    return r.ok() ? *r : nullptr;
  }

  // A request over this stack's kind to 127.0.0.1:port, Via without sent-by port.
  RequestPtr Outgoing(int port, ReqText t = {}) const {
    t.ruri = fmt::format("sip:bob@127.0.0.1:{};transport={}", port, kind_);
    std::string text = t.String();
    text.replace(text.find("SIP/2.0/UDP"), 11, "SIP/2.0/" + ASCIIToUpper(kind_));
    return ParseRequest(text);
  }

  base::LogCapture cap;
  TransportLayerPtr tpl;
  TransactionLayerPtr txl;
  std::shared_ptr<base::TcpListener> listener;
  std::shared_ptr<TLSListener> tlsListener;
  base::Chan<MessagePtr> got{64};
  base::Error serveErr;

 private:
  std::string kind_;
  std::thread server_;
};

// A raw TCP connection to a loopback port.
inline std::shared_ptr<base::TcpConn> RawDial(int port) {
  auto c = base::TcpConn::Dial(base::Context::Background(), "tcp", Loopback(port));
  if (!c.ok()) throw std::runtime_error(c.error().Message());
  return *c;
}

// Reads from s until the text holds needle or time runs out; what was read.
inline std::string ReadUntil(base::Stream& s, const std::string& needle, base::Duration timeout = 5s) {
  std::string got;
  char buf[4096];
  s.SetReadDeadline(base::Clock::now() + timeout);
  while (got.find(needle) == std::string::npos) {
    auto r = s.Read(buf, sizeof buf);
    if (!r.ok()) break;
    got.append(buf, *r);
  }
  s.SetReadDeadline(base::TimePoint{});
  return got;
}

// Whether the peer ends the stream (EOF or reset) within timeout, reading and dropping bytes.
inline bool ReadsToEnd(base::Stream& s, base::Duration timeout = 5s) {
  char buf[4096];
  s.SetReadDeadline(base::Clock::now() + timeout);
  for (;;) {
    auto r = s.Read(buf, sizeof buf);
    if (!r.ok()) return !base::Is(r.error(), base::ErrIOTimeout());
  }
}

}  // namespace braxo::sip::testing
