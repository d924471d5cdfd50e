#include "pkg/braxo/sip/transport_layer.hpp"

#include "fmt/format.h"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/transport_layer_internal.hpp"
#include "pkg/braxo/sip/transport_tcp.hpp"
#include "pkg/braxo/sip/transport_tls.hpp"
#include "pkg/braxo/sip/transport_udp.hpp"
#include "pkg/braxo/sip/transport_ws.hpp"
#include "pkg/braxo/sip/transport_wss.hpp"

namespace braxo::sip {

std::string NetworkToLower(std::string_view network) {
  if (network == "UDP") return "udp";
  if (network == "TCP") return "tcp";
  if (network == "TLS") return "tls";
  if (network == "WS") return "ws";
  if (network == "WSS") return "wss";
  return ASCIIToLower(network);
}

TransportLayer::TransportLayer(DNSResolverPtr dnsResolver, std::shared_ptr<Parser> sipparser,
                               std::shared_ptr<const TLSConfig> tlsConfig)
    : dnsResolver_(std::move(dnsResolver)),
      parser_(std::move(sipparser)),
      tlsConfig_(std::move(tlsConfig)),
      log_(base::Default().With("caller", "TransportLayer")) {}

void TransportLayer::SetLogger(const base::Logger& l) { log_ = l.With("caller", "TransportLayer"); }

std::shared_ptr<TransportLayer> NewTransportLayer(DNSResolverPtr dnsResolver, std::shared_ptr<Parser> sipparser,
                                                  std::shared_ptr<const TLSConfig> tlsConfig,
                                                  const std::vector<TransportLayerOption>& options) {
  auto l = std::make_shared<TransportLayer>(std::move(dnsResolver), std::move(sipparser), std::move(tlsConfig));
  for (const auto& o : options) {
    if (o) o(*l);
  }
  l->build();
  return l;
}

void TransportLayer::build() {
  udp_ = newTransport("udp");
  base::MutexLock lk(transportsMu_);
  transports_["udp"] = udp_;
  for (const char* n : {"tcp", "tls", "ws", "wss"}) transports_[n] = nullptr;
}

TransportPtr TransportLayer::newTransport(std::string_view network) {
  if (network == "udp") return std::make_shared<transportUDP>(parser_, log_.With("caller", "Transport<UDP>"));
  if (network == "tcp") return std::make_shared<transportTCP>(parser_, log_.With("caller", "Transport<TCP>"), "TCP");
  if (network == "tls")
    return std::make_shared<transportTLS>(parser_, log_.With("caller", "Transport<TLS>"), tlsConfig_);
  if (network == "ws") return std::make_shared<transportWS>(parser_, log_.With("caller", "Transport<WS>"), "WS");
  if (network == "wss")
    return std::make_shared<transportWSS>(parser_, log_.With("caller", "Transport<WSS>"), tlsConfig_);
  return nullptr;
}

TransportPtr TransportLayer::transport(std::string_view network, bool make) {
  if (network == "udp") return udp_;
  base::MutexLock lk(transportsMu_);
  auto it = transports_.find(network);
  if (it == transports_.end()) return nullptr;
  if (!it->second && make) it->second = newTransport(network);
  return it->second;
}

ConnectionPool& internal::UDPPool(TransportLayer& l) {
  return static_cast<transportUDP&>(*l.GetTransport("udp")).Pool();
}

TransportPtr TransportLayer::GetTransport(std::string_view network) { return transport(NetworkToLower(network), true); }

void TransportLayer::OnMessage(MessageHandler h) { handlers_.push_back(std::move(h)); }

void TransportLayer::handleMessage(const MessagePtr& msg) {
  for (const auto& h : handlers_) h(msg);
}

MessageHandler TransportLayer::handler() {
  std::weak_ptr<TransportLayer> w = weak_from_this();
  return [w](MessagePtr msg) {
    if (auto l = w.lock()) l->handleMessage(msg);
  };
}

template <class T, class L, class... Extra>
base::Result<void> TransportLayer::serveListener(const std::string& network, const std::shared_ptr<L>& l,
                                                 const Extra&... extra) {
  auto hp = ParseAddr(l->LocalAddr().String());
  if (!hp.ok()) return hp.error();
  addListenPort(network, hp->port);
  // build() made the transport of this network a T.
  return static_cast<T&>(*transport(network, true)).Serve(l, handler(), extra...);
}

base::Result<void> TransportLayer::ServeUDP(const std::shared_ptr<base::UdpSocket>& c,
                                            const std::function<void()>& onReady) {
  return serveListener<transportUDP>("udp", c, onReady);
}
base::Result<std::unique_ptr<base::PollWatch>> TransportLayer::ServeUDPOnPoller(
    const std::shared_ptr<base::UdpSocket>& c, std::function<void(const base::Error&)> onEnd) {
  auto hp = ParseAddr(c->LocalAddr().String());
  if (!hp.ok()) return hp.error();
  addListenPort("udp", hp->port);
  return static_cast<transportUDP&>(*udp_).ServeOnPoller(c, handler(), std::move(onEnd));
}
base::Result<void> TransportLayer::ServeTCP(const std::shared_ptr<base::TcpListener>& c) {
  return serveListener<transportTCP>("tcp", c);
}
base::Result<void> TransportLayer::ServeTLS(const std::shared_ptr<TLSListener>& c) {
  return serveListener<transportTLS>("tls", c);
}
base::Result<void> TransportLayer::ServeWS(const std::shared_ptr<base::TcpListener>& c) {
  return serveListener<transportWS>("ws", c);
}
base::Result<void> TransportLayer::ServeWSS(const std::shared_ptr<TLSListener>& c) {
  return serveListener<transportWSS>("wss", c);
}

void TransportLayer::addListenPort(const std::string& network, int port) {
  base::MutexLock lk(listenPortsMu_);
  auto it = listenPorts_.find(network);
  if (it == listenPorts_.end()) listenPorts_.emplace(network, std::vector<int>{port});
}

int TransportLayer::GetListenPort(std::string_view network) {
  base::MutexLock lk(listenPortsMu_);
  auto it = listenPorts_.find(ASCIIToLower(network));
  if (it == listenPorts_.end() || it->second.empty()) return 0;
  return it->second.front();
}

std::vector<int> TransportLayer::ListenPorts(std::string_view network) {
  base::MutexLock lk(listenPortsMu_);
  auto it = listenPorts_.find(ASCIIToLower(network));
  if (it == listenPorts_.end()) return {};
  return it->second;
}

base::Result<void> TransportLayer::WriteMsg(Message& msg) {
  return WriteMsgTo(msg, msg.Destination(), msg.Transport());
}

base::Result<void> TransportLayer::WriteMsgTo(Message& msg, const std::string& addr, const std::string& network) {
  ConnectionPtr conn;
  if (Request* req = msg.AsRequest()) {
    auto c = ClientRequestConnection(base::Context::Background(), *req);
    if (!c.ok()) return c.error();
    conn = *c;
  } else {
    auto c = GetConnection(network, addr);
    if (!c.ok()) return c.error();
    conn = *c;
  }
  base::Error err = conn->WriteMsg(msg).error();
  conn->TryClose();
  return err;
}

base::Result<ConnectionPtr> TransportLayer::ClientRequestConnection(const base::Context& ctx, Request& req) {
  std::string network = NetworkToLower(req.Transport());
  const TransportPtr transport = this->transport(network, true);
  if (!transport) return base::New(fmt::format("transport {} is not supported", network));

  std::string dest = req.Destination();
  auto hp = ParseAddr(dest);
  if (!hp.ok()) return base::Wrap(fmt::format("build address target for {}", dest), hp.error());
  Addr raddr;
  if (auto ip = base::IpAddr::Parse(hp->host)) raddr.IP = *ip;
  raddr.Port = hp->port;
  raddr.Hostname = hp->host;
  if (raddr.Port == 0) raddr.Port = DefaultPort(network);

  if (!raddr.IP) {
    if (auto e = resolveAddr(ctx, network, hp->host, raddr); !e.ok()) return e.error();
    req.SetDestination(raddr.String());
  }

  auto via = req.Via();
  if (!via) return base::New("missing Via Header");

  ConnectionPtr c;
  const Addr& laddr = req.Laddr;
  if (laddr.IP && laddr.IP->IsValid() && laddr.Port > 0) {
    c = transport->GetConnection(laddr.String());
  } else if (ConnectionReuse) {
    c = transport->GetConnection(raddr.String());
  }
  if (!c) {
    if (log_.Enabled(base::Level::Debug)) {
      log_.Debug("Creating connection", "laddr", laddr.String(), "raddr", raddr.String(), "network", network);
    }
    auto nc = transport->CreateConnection(ctx, laddr, raddr, handler());
    if (!nc.ok()) return nc.error();
    c = *nc;
  }
  if (base::Error e = overrideSentBy(c, *via).error(); !e.ok()) {
    c->TryClose();  // the caller gets no connection to give back
    return e;
  }
  return c;
}

base::Result<void> TransportLayer::overrideSentBy(const ConnectionPtr& c, ViaHeader& via) {
  if (!via.Host.empty() && via.Port > 0) return {};
  NetAddr la = c->LocalAddr();
  auto hp = ParseAddr(la.String());
  if (!hp.ok()) {
    return base::Wrap(fmt::format("fail to parse local connection address network={} addr={}", la.network, la.String()),
                      hp.error());
  }
  if (via.Host.empty()) via.Host = hp->host;
  if (via.Port == 0) via.Port = hp->port;
  return {};
}

base::Result<ConnectionPtr> TransportLayer::GetConnection(std::string_view network, const std::string& addr) {
  return getConnection(NetworkToLower(network), addr);
}

base::Result<ConnectionPtr> TransportLayer::getConnection(const std::string& network, const std::string& addr) {
  bool known = true;
  TransportPtr t = transport(network, false);
  if (!t) {
    base::MutexLock lk(transportsMu_);
    known = transports_.count(network) > 0;
  }
  if (!known) return base::New(fmt::format("transport {} is not supported", network));
  log_.Debug("getting connection", "network", network, "addr", addr);
  auto c = t ? t->GetConnection(addr) : nullptr;  // a transport not made yet has none
  if (!c) return base::New(fmt::format("connection {} does not exist", base::Quote(addr)));
  return c;
}

base::Result<void> TransportLayer::resolveAddr(const base::Context& ctx, const std::string& network,
                                               const std::string& host, Addr& raddr) {
  auto start = base::Clock::now();
  base::Error err;
  if (DNSPreferSRV) {
    err = resolveAddrSRV(ctx, network, host, raddr).error();
    if (!err.ok()) {
      log_.Warn("Doing SRV lookup failed.", "host", host, "error", err);
      err = resolveAddrIP(ctx, host, raddr).error();
    }
  } else {
    err = resolveAddrIP(ctx, host, raddr).error();
    if (!err.ok()) {
      log_.Info("IP addr resolving failed, doing via dns SRV resolver...", "error", err);
      err = resolveAddrSRV(ctx, network, host, raddr).error();
    }
  }
  auto dur = base::Clock::now() - start;
  if (dur > std::chrono::milliseconds(50)) log_.Warn("DNS resolution is slow", "dur", dur);
  return err;
}

namespace {
const base::IpAddr* pickIPv4First(const std::vector<base::IpAddr>& ips) {
  for (const auto& ip : ips) {
    if (ip.Is4() || ip.Is4In6()) return &ip;
  }
  return ips.empty() ? nullptr : &ips.front();
}
}  // namespace

base::Result<void> TransportLayer::resolveAddrIP(const base::Context& ctx, const std::string& host, Addr& raddr) {
  log_.Debug("DNS Resolving", "host", host);
  auto ips = dnsResolver_->LookupIPAddr(ctx, host);
  if (!ips.ok()) return ips.error();
  const base::IpAddr* ip = pickIPv4First(*ips);
  if (!ip) return base::New("lookup ip addr did not return any ip addr");
  raddr.IP = *ip;
  return {};
}

base::Result<void> TransportLayer::resolveAddrSRV(const base::Context& ctx, const std::string& network,
                                                  const std::string& host, Addr& raddr) {
  std::string proto = "tcp";
  if (network == "tls") {
    proto = "tls";
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    proto = "udp";
  }
  log_.Debug("Doing SRV lookup", "proto", proto, "host", host);
  auto addrs = dnsResolver_->LookupSRV(ctx, "sip", proto, host);
  if (!addrs.ok()) return base::Wrap(fmt::format("fail to lookup SRV for {}", base::Quote(host)), addrs.error());
  if (log_.Enabled(base::Level::Debug)) {
    std::vector<std::string> texts;
    for (const auto& r : *addrs) texts.push_back(r.String());
    log_.Debug("SRV resolved", "addrs", base::Join(texts, " "));
  }
  if (addrs->empty()) return base::New(fmt::format("SRV lookup for {} returned no records", base::Quote(host)));
  const SRVRecord& rec = addrs->front();
  auto ips = dnsResolver_->LookupIPAddr(ctx, rec.Target);
  if (!ips.ok()) return ips.error();
  if (log_.Enabled(base::Level::Debug)) {
    std::vector<std::string> texts;
    for (const auto& ip : *ips) texts.push_back(ip.String());
    log_.Debug("SRV resolved IPS", "ips", base::Join(texts, " "), "target", rec.Target);
  }
  if (ips->empty()) return base::New(fmt::format("SRV resolving failed for {}", base::Quote(rec.Target)));
  raddr.IP = ips->front();
  raddr.Port = rec.Port;
  return {};
}

base::Result<void> TransportLayer::Close() {
  log_.Debug("Layer is closing");
  base::Error err;
  std::vector<TransportPtr> made;
  {
    base::MutexLock lk(transportsMu_);
    for (auto& [name, t] : transports_)
      if (t) made.push_back(t);
  }
  for (auto& t : made) err = base::Join(err, t->Close().error());
  if (!err.ok()) log_.Debug("Layer closed with error", "error", err);
  return err;
}

}  // namespace braxo::sip
