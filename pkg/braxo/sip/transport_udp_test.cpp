// The UDP transport and the transport layer over real loopback sockets.
#include "pkg/braxo/sip/transport_udp.hpp"

#include <gtest/gtest.h>

#include "pkg/base/scope.hpp"
#include "pkg/braxo/sip/testing_transaction.hpp"
#include "pkg/braxo/sip/transport_layer_internal.hpp"

namespace braxo::sip {
namespace {

using namespace braxo::sip::testing;

// A transport layer serving one socket, with every parsed message queued:
// on a task of its own (Serve), or on the poller (ServeOnPoller).
struct Served {
  enum Mode { OnTask, OnPoller };
  explicit Served(DNSResolverPtr resolver = DefaultResolver(), Mode mode = OnTask) {
    auto log = cap.Logger();
    tpl =
        NewTransportLayer(std::move(resolver), NewParser(), nullptr, {[log](TransportLayer& l) { l.SetLogger(log); }});
    tpl->OnMessage([this](MessagePtr m) {
      if (base::Poller::OnPollerThread()) ++handledOnPoller;
      (void)got.TrySend(std::move(m));
    });
    sock = *base::UdpSocket::Listen("udp4", Loopback());
    if (mode == OnPoller) {
      auto w = tpl->ServeUDPOnPoller(sock);
      EXPECT_TRUE(w.ok()) << w.error().Message();
      if (w.ok()) serving = std::move(*w);
      return;  // served, and in the pool, from here on
    }
    server = std::thread([this] { serveErr = tpl->ServeUDP(sock).error(); });
    while (!tpl->GetListenPort("udp")) std::this_thread::sleep_for(1ms);
    // The listener's key is there once Serve has registered it.
    while (!pool().Get(addr())) std::this_thread::sleep_for(1ms);
    pool().Get(addr())->TryClose();
    pool().Get(addr())->TryClose();
  }
  ~Served() { stop(); }
  void stop() {
    if (serving) {
      serving->Stop();
      serving.reset();
      (void)sock->Close();
    }
    if (!server.joinable()) return;
    (void)sock->Close();
    server.join();
  }
  std::string addr() const { return sock->LocalAddr().String(); }
  ConnectionPool& pool() { return internal::UDPPool(*tpl); }
  MessagePtr next(base::Duration d = 2s) {
    auto r = got.ReceiveFor(d);
    return r.ok() ? *r : nullptr;
  }

  base::LogCapture cap;
  TransportLayerPtr tpl;
  std::shared_ptr<base::UdpSocket> sock;
  base::Chan<MessagePtr> got{64};
  std::thread server;
  base::Error serveErr;
  UDPServing serving;
  std::atomic<int> handledOnPoller{0};
};

TEST(UDPTransport, DatagramKindsAndSourceBookkeeping) {
  Served s;
  RawPeer a, b;
  auto to = s.sock->LocalAddr();

  // NUL bytes: ignored, source not recorded.
  a.SendTo(to, std::string(4, '\0'));
  // A keep-alive: not parsed, not answered, source recorded.
  a.SendTo(to, "\r\n\r\n");
  ASSERT_TRUE(s.cap.WaitCount("Keep alive CRLF received", 1));
  EXPECT_EQ(s.cap.Count("failed to parse"), 0u);
  EXPECT_NE(s.pool().Get(a.Addr().String()), nullptr);
  // Five CR/LF bytes go to the parser (and fail there).
  a.SendTo(to, "\r\n\r\n\r");
  ASSERT_TRUE(s.cap.WaitCount("failed to parse", 1));

  // A request is handed on with transport and source set.
  ReqText t;
  a.SendTo(to, t.String());
  MessagePtr m = s.next();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->IsRequest());
  EXPECT_EQ(m->Transport(), "UDP");
  EXPECT_EQ(m->Source(), a.Addr().String());

  // A, B, A: both sources are keys; nothing was answered.
  b.SendTo(to, t.String());
  a.SendTo(to, t.String());
  ASSERT_NE(s.next(), nullptr);
  ASSERT_NE(s.next(), nullptr);
  EXPECT_NE(s.pool().Get(b.Addr().String()), nullptr);
  EXPECT_TRUE(a.Received().empty());
  EXPECT_EQ(s.next(50ms), nullptr);  // the NUL and keep-alive datagrams made no message

  // Closing the socket ends Serve without error and removes every key.
  s.stop();
  EXPECT_TRUE(s.serveErr.ok()) << s.serveErr.Message();
  EXPECT_EQ(s.pool().Size(), 0u);
  EXPECT_EQ(s.cap.Count("Read connection closed"), 1u);
  EXPECT_EQ(s.cap.Count("Read listener connection stopped"), 1u);
}

// Served on the poller, a socket behaves as one served on its own task:
// messages handed on (on the poller's thread) with their sources recorded,
// responses leaving from the socket that heard the request, a socket made
// for sending read the same way, and the pool clean once both are done.
TEST(UDPTransport, ServedOnThePollerARequestInAResponseOutAndStopCleansThePool) {
  Served s(DefaultResolver(), Served::OnPoller);
  ASSERT_NE(s.serving, nullptr);
  EXPECT_EQ(s.tpl->GetListenPort("udp"), s.sock->LocalAddr().port);
  RawPeer peer;
  ReqText t;
  peer.SendTo(s.sock->LocalAddr(), "\r\n\r\n");
  peer.SendTo(s.sock->LocalAddr(), t.String());
  MessagePtr m = s.next();
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->IsRequest());
  EXPECT_EQ(m->Source(), peer.Addr().String());
  EXPECT_EQ(m->AsRequest()->Laddr.String(), s.addr());
  EXPECT_EQ(s.cap.Count("Keep alive CRLF received"), 1u);  // read before it, in arrival order
  auto res = NewResponseFromRequest(*m->AsRequest(), StatusOK, "OK", std::nullopt);
  ASSERT_TRUE(s.tpl->WriteMsg(*res).ok());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200 OK", 1));
  EXPECT_EQ(peer.Received()[0].from.String(), s.addr());

  // A request without a local address to a peer never heard leaves on a
  // socket of its own, whose answer is read on the poller too.
  RawPeer callee;
  ReqText out;
  out.ruri = "sip:bob@" + callee.Addr().String();
  auto req = ParseRequest(out.String());
  auto c = s.tpl->ClientRequestConnection(base::Context::Background(), *req);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_NE((*c)->LocalAddr().String(), s.addr());
  ASSERT_TRUE((*c)->WriteMsg(*req).ok());
  ASSERT_TRUE(callee.WaitFor("OPTIONS", 1));
  callee.SendTo(callee.Received()[0].from, ResponseTo(callee.Received()[0].data, 200, "OK"));
  MessagePtr answer = s.next();
  ASSERT_NE(answer, nullptr);
  EXPECT_FALSE(answer->IsRequest());
  EXPECT_EQ(s.handledOnPoller.load(), 2);
  (*c)->TryClose();

  // The layer's close ends the send socket's reading; the stop the served one's.
  EXPECT_TRUE(s.tpl->Close().ok());
  ASSERT_TRUE(s.cap.WaitCount("Read listener connection stopped", 1));
  s.stop();  // returns once the served socket's end has run
  EXPECT_EQ(s.cap.Count("Read connection closed"), 2u);
  // The send socket's last key goes on the poller's thread, after its lines.
  EXPECT_TRUE(base::Eventually([&] { return s.pool().Size() == 0; })) << s.pool().Size();
  EXPECT_EQ(s.cap.Count("Read listener connection stopped"), 2u);
  EXPECT_EQ(s.cap.Count("Read connection error"), 0u);
}

TEST(UDPTransport, ServeReportsAReadErrorOtherThanClose) {
  // A socket whose read deadline has passed fails with a time-out, not a close.
  Served s;
  s.sock->SetReadDeadline(base::Clock::now());
  s.server.join();
  EXPECT_TRUE(base::Is(s.serveErr, base::ErrIOTimeout())) << s.serveErr.Message();
  EXPECT_EQ(s.cap.Count("Read connection error"), 1u);
  EXPECT_EQ(s.pool().Size(), 0u);
  (void)s.sock->Close();
}

// A response of exactly n serialised bytes, to be sent to dest.
ResponsePtr responseOfSize(size_t n, const std::string& dest) {
  ReqText t;
  auto make = [&](size_t pad) {
    std::string text = ResponseTo(t.String(), 200, "OK");
    text.insert(text.find("Content-Length"), "X-Pad: " + std::string(pad, 'p') + "\r\n");
    auto r = ParseResponse(text);
    r->SetDestination(dest);
    return r;
  };
  size_t base = make(0)->String().size();
  return make(n - base);
}

TEST(UDPTransport, MessagesAbove1300BytesAreRefused) {
  Served s;
  RawPeer peer;
  auto conn = s.pool().Get(s.addr());
  ASSERT_NE(conn, nullptr);

  auto big = responseOfSize(1301, peer.Addr().String());
  ASSERT_EQ(big->String().size(), 1301u);
  base::Error err = conn->WriteMsg(*big).error();
  EXPECT_EQ(err, ErrUDPMTUCongestion());
  EXPECT_EQ(err.Message(), "size of packet larger than MTU");

  auto fits = responseOfSize(1300, peer.Addr().String());
  EXPECT_TRUE(conn->WriteMsg(*fits).ok());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200", 1));
  EXPECT_EQ(peer.Received().size(), 1u);
  EXPECT_EQ(peer.Received()[0].data.size(), 1300u);
  conn->TryClose();
}

TEST(UDPTransport, DestinationThatIsNotAnIPLiteralFails) {
  Served s;
  auto conn = s.pool().Get(s.addr());
  auto res = responseOfSize(400, "pbx.invalid:5060");
  base::Error err = conn->WriteMsg(*res).error();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("not an IP address"), std::string::npos) << err.Message();
  conn->TryClose();
}

TEST(TransportLayer, ResponsesLeaveFromTheSocketThatHeardTheRequest) {
  Served s;
  RawPeer peer;
  ReqText t;
  peer.SendTo(s.sock->LocalAddr(), t.String());
  MessagePtr m = s.next();
  ASSERT_NE(m, nullptr);
  auto req = std::static_pointer_cast<Request>(m);
  auto res = NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt);
  int64_t before = s.pool().Get(s.addr())->Ref(-1);
  EXPECT_TRUE(s.tpl->WriteMsg(*res).ok());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200 OK", 1));
  EXPECT_EQ(peer.Received()[0].from.String(), s.addr());
  EXPECT_EQ(s.pool().Get(s.addr())->Ref(-1), before);  // the send gave its reference back

  // A response to a destination with no connection is not sent.
  res->SetDestination("127.0.0.1:9");
  base::Error err = s.tpl->WriteMsg(*res).error();
  EXPECT_EQ(err.Message(), "connection \"127.0.0.1:9\" does not exist");
}

TEST(TransportLayer, NetworkNamesAndTransportKeys) {
  Served s;
  for (const char* n : {"UDP", "udp", "uDp"}) {
    auto c = s.tpl->GetConnection(n, s.addr());
    ASSERT_TRUE(c.ok()) << n << ": " << c.error().Message();
    (*c)->TryClose();
  }
  EXPECT_EQ(s.tpl->GetConnection("SCTP", s.addr()).error().Message(), "transport sctp is not supported");
  EXPECT_EQ(NetworkToLower("WSS"), "wss");
  EXPECT_EQ(NetworkToLower("Tls"), "tls");

  // The stream transports exist (their own tests cover them).
  for (const char* n : {"tcp", "tls", "ws", "wss"}) EXPECT_NE(s.tpl->GetTransport(n), nullptr) << n;
  EXPECT_EQ(s.tpl->GetTransport("udp")->String(), "transport<UDP>");
}

TEST(TransportLayer, OnlyTheFirstServedPortIsRecorded) {
  Served s;
  auto second = *base::UdpSocket::Listen("udp4", Loopback());
  base::Signal ready;
  std::thread t([&] { (void)s.tpl->ServeUDP(second, [&ready] { ready.Set(); }); });
  int first = s.sock->LocalAddr().port;
  ready.Wait();
  EXPECT_EQ(s.tpl->GetListenPort("udp"), first);
  EXPECT_EQ(s.tpl->GetListenPort("UDP"), first);
  EXPECT_EQ(s.tpl->ListenPorts("udp"), std::vector<int>{first});
  EXPECT_TRUE(s.tpl->ListenPorts("tcp").empty());
  (void)second->Close();
  t.join();
}

TEST(TransportLayer, RequestWithServedLocalAddressLeavesFromThatSocket) {
  Served s;
  RawPeer peer;
  ReqText t;
  t.ruri = "sip:bob@" + peer.Addr().String();
  t.viaHost = "";  // host and port completed from the connection below
  std::string text = t.String();
  text.replace(text.find("SIP/2.0/UDP "), std::string("SIP/2.0/UDP ;").size(), "SIP/2.0/UDP 127.0.0.1;");
  auto req = ParseRequest(text);
  req->Via()->Host.clear();
  req->Laddr.IP = base::IpAddr::V4Loopback();
  req->Laddr.Port = s.sock->LocalAddr().port;

  auto listener = s.pool().Get(s.addr());
  int64_t before = listener->Ref(-1);
  auto c = s.tpl->ClientRequestConnection(base::Context::Background(), *req);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(*c, listener);
  EXPECT_EQ(listener->Ref(0), before + 1);
  EXPECT_EQ(req->Via()->Host, "127.0.0.1");
  EXPECT_EQ(req->Via()->Port, s.sock->LocalAddr().port);
  EXPECT_TRUE((*c)->WriteMsg(*req).ok());
  (*c)->TryClose();
  EXPECT_EQ(listener->Ref(0), before);
  ASSERT_TRUE(peer.WaitFor("OPTIONS", 1));
  EXPECT_EQ(peer.Received()[0].from.String(), s.addr());
  EXPECT_EQ(req->Destination(), peer.Addr().String());  // an IP literal is not rewritten
}

TEST(TransportLayer, RequestWithoutLocalAddressGetsASendSocketClosedByTheLayer) {
  Served s;
  RawPeer peer;
  ReqText t;
  t.ruri = "sip:bob@" + peer.Addr().String();
  auto req = ParseRequest(t.String());
  auto c = s.tpl->ClientRequestConnection(base::Context::Background(), *req);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_NE((*c)->LocalAddr().String(), s.addr());
  EXPECT_EQ((*c)->Ref(0), IdleConnection + 2);  // idle, read loop, caller
  EXPECT_TRUE((*c)->WriteMsg(*req).ok());
  ASSERT_TRUE(peer.WaitFor("OPTIONS", 1));

  // The peer's answer arrives on the send socket's own read task.
  peer.SendTo(peer.Received()[0].from, ResponseTo(peer.Received()[0].data, 200, "OK"));
  MessagePtr m = s.next();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->IsRequest());

  // Reused for the same destination.
  auto again = s.tpl->ClientRequestConnection(base::Context::Background(), *req);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *c);
  (*again)->TryClose();
  (*c)->TryClose();
  EXPECT_EQ((*c)->Ref(0), 2);  // settles at 2 and stays open until the layer closes

  EXPECT_TRUE(s.tpl->Close().ok());
  EXPECT_TRUE(s.cap.WaitCount("Read connection closed", 1));
  auto gone = s.tpl->GetConnection("udp", peer.Addr().String());
  EXPECT_FALSE(gone.ok());
}

// A request heard on a served socket names that socket as its local address,
// so a request made from it to a target that never sent anything (a Contact
// reached without a proxy) leaves from the same socket: no socket of its own,
// no key added, the count back where it was.
TEST(TransportLayer, RequestsMadeFromAHeardRequestLeaveFromTheSocketThatHeardIt) {
  Served s;
  RawPeer proxy;
  RawPeer contact;
  ReqText heard;
  heard.method = "INVITE";
  proxy.SendTo(s.sock->LocalAddr(), heard.String());
  MessagePtr m = s.next();
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->IsRequest());
  const Addr& laddr = m->AsRequest()->Laddr;
  ASSERT_TRUE(laddr.IP.has_value());
  EXPECT_EQ(laddr.String(), s.addr());

  ReqText t;
  t.method = "BYE";
  t.ruri = "sip:bob@" + contact.Addr().String();
  auto bye = ParseRequest(t.String());
  bye->Via()->Host.clear();
  laddr.Copy(bye->Laddr);
  auto listener = s.pool().Get(s.addr());
  const int64_t before = listener->Ref(-1);
  const size_t keys = s.pool().Size();
  ASSERT_TRUE(s.tpl->WriteMsg(*bye).ok());
  ASSERT_TRUE(contact.WaitFor("BYE", 1));
  EXPECT_EQ(contact.Received()[0].from.String(), s.addr());
  EXPECT_NE(contact.Received()[0].data.find("Via: SIP/2.0/UDP " + s.addr() + ";"), std::string::npos)
      << contact.Received()[0].data;
  EXPECT_EQ(listener->Ref(0), before);
  EXPECT_EQ(s.pool().Size(), keys);
}

// A socket made for sending is counted once however many keys name it: the
// layer's close closes it, and the references still held then (its read
// loop's, a transaction's) come back without a warning.
TEST(TransportLayer, ASendSocketClosedByTheLayerTakesBackItsReferencesQuietly) {
  base::LogCapture defaults;
  const base::Logger previous = base::Default();
  base::SetDefault(defaults.Logger());
  base::ScopeExit restore([&] { base::SetDefault(previous); });
  Served s;
  RawPeer peer;
  ReqText t;
  t.ruri = "sip:bob@" + peer.Addr().String();
  auto req = ParseRequest(t.String());
  auto c = s.tpl->ClientRequestConnection(base::Context::Background(), *req);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE((*c)->WriteMsg(*req).ok());
  ASSERT_TRUE(peer.WaitFor("OPTIONS", 1));

  EXPECT_TRUE(s.tpl->Close().ok());
  EXPECT_TRUE(s.cap.WaitCount("Read connection closed", 1));
  EXPECT_EQ((*c)->TryClose().first, 0);  // the caller's reference, after the close
  EXPECT_EQ(defaults.Count("UDP ref went negative"), 0u);
  EXPECT_EQ((*c)->Ref(0), 0);
}

TEST(TransportLayer, MissingViaFailsAfterResolution) {
  Served s;
  auto req = ParseRequest("OPTIONS sip:bob@127.0.0.1:5099 SIP/2.0\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  auto c = s.tpl->ClientRequestConnection(base::Context::Background(), *req);
  EXPECT_EQ(c.error().Message(), "missing Via Header");
}

// A resolver with fixed answers.
class fakeResolver final : public DNSResolver {
 public:
  std::map<std::string, std::vector<base::IpAddr>> hosts;
  std::map<std::string, std::vector<SRVRecord>> srv;
  std::atomic<int> srvLookups{0};
  base::Result<std::vector<base::IpAddr>> LookupIPAddr(const base::Context&, const std::string& host) override {
    auto it = hosts.find(host);
    if (it == hosts.end()) return base::New("lookup " + host + ": no such host");
    return it->second;
  }
  base::Result<std::vector<SRVRecord>> LookupSRV(const base::Context&, const std::string& service,
                                                 const std::string& proto, const std::string& name) override {
    ++srvLookups;
    auto it = srv.find("_" + service + "._" + proto + "." + name);
    if (it == srv.end()) return base::New("lookup _" + service + "._" + proto + "." + name + ": no such host");
    return it->second;
  }
};

TEST(TransportLayer, NameResolution) {
  auto r = std::make_shared<fakeResolver>();
  base::IpAddr v6 = *base::IpAddr::Parse("::1");
  r->hosts["dual.test"] = {v6, base::IpAddr::V4Loopback()};
  r->hosts["v6only.test"] = {v6};
  r->hosts["target.test"] = {base::IpAddr::V4Loopback()};
  r->hosts["noaddr.test"] = {};
  r->srv["_sip._udp.srv.test"] = {{"target.test", 5088, 10, 5}};
  r->srv["_sip._udp.empty.test"] = {};
  r->srv["_sip._udp.deadend.test"] = {{"noaddr.test", 5088, 10, 5}};
  Served s(r);

  struct Case {
    std::string host;
    std::string dest;   // the rewritten destination, "" for an error
    std::string error;  // part of the error text
  } cases[] = {
      {"dual.test", "127.0.0.1:5060", ""},           // IPv4 preferred
      {"v6only.test", "[::1]:5060", ""},             // else the first address
      {"srv.test", "127.0.0.1:5088", ""},            // no address records: SRV, its port
      {"empty.test", "", "returned no records"},     // SRV without records
      {"deadend.test", "", "SRV resolving failed"},  // SRV target without addresses
      {"nothing.test", "", "fail to lookup SRV for \"nothing.test\": lookup _sip._udp.nothing.test"},
  };
  for (const auto& c : cases) {
    ReqText t;
    t.ruri = "sip:bob@" + c.host;
    auto req = ParseRequest(t.String());
    auto conn = s.tpl->ClientRequestConnection(base::Context::Background(), *req);
    if (c.dest.empty()) {
      ASSERT_FALSE(conn.ok()) << c.host;
      EXPECT_NE(conn.error().Message().find(c.error), std::string::npos) << conn.error().Message();
      continue;
    }
    ASSERT_TRUE(conn.ok()) << c.host << ": " << conn.error().Message();
    EXPECT_EQ(req->Destination(), c.dest) << c.host;
    (*conn)->TryClose();
  }
  EXPECT_GE(s.cap.Count("IP addr resolving failed, doing via dns SRV resolver..."), 1u);

  // With DNSPreferSRV the SRV lookup comes first.
  s.tpl->DNSPreferSRV = true;
  int before = r->srvLookups;
  ReqText t;
  t.ruri = "sip:bob@dual.test";
  auto req = ParseRequest(t.String());
  auto conn = s.tpl->ClientRequestConnection(base::Context::Background(), *req);
  ASSERT_TRUE(conn.ok());
  (*conn)->TryClose();
  EXPECT_EQ(r->srvLookups, before + 1);
  EXPECT_EQ(s.cap.Count("Doing SRV lookup failed."), 1u);
}

TEST(Resolver, SortsSRVByPriorityThenWeightAndLooksUpLocalhost) {
  std::vector<SRVRecord> recs = {{"c", 1, 20, 5}, {"a", 1, 10, 1}, {"b", 1, 10, 9}, {"d", 1, 5, 0}};
  SortSRV(recs);
  std::string order;
  for (auto& r : recs) order += r.Target;
  EXPECT_EQ(order, "dbac");

  auto ips = DefaultResolver()->LookupIPAddr(base::Context::Background(), "127.0.0.1");
  ASSERT_TRUE(ips.ok());
  EXPECT_EQ((*ips)[0], base::IpAddr::V4Loopback());
  auto bad = DefaultResolver()->LookupIPAddr(base::Context::Background(), "no-such-host.invalid");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace braxo::sip
