#include "pkg/braxo/server.hpp"

#include "pkg/braxo/server_internal.hpp"

#include <atomic>
#include <chrono>

#include "pkg/base/log_limit.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/netaddr.hpp"
#include "pkg/base/scope.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/timer.hpp"
#include "pkg/braxo/sip/resolver.hpp"
#include "pkg/braxo/sip/transaction_layer.hpp"

namespace braxo {

namespace {

struct listenReady {
  ListenReadyCtxValue ch;
  ListenReadyFuncCtxValue fn;
};

// "text<cause>", keeping the cause (the "%w" at the end of a format without ": ").
base::Error wrapf(const std::string& text, const base::Error& cause) {
  return base::WithCause(text + cause.Message(), cause);
}

const void* readyKey() { return &ListenReadyCtxKey; }

// The socket a listening operation opened, closed once its context ends.
struct closer {
  base::Mutex mu;
  std::shared_ptr<base::Socket> sock GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;

  // Records s; false (and s closed) when the context has ended already.
  bool record(const std::shared_ptr<base::Socket>& s) {
    base::MutexLock lk(mu);
    if (ended) {
      (void)s->Close();
      return false;
    }
    sock = s;
    return true;
  }
};

// Closes what cl records once ctx ends (also when listening failed).
std::shared_ptr<closer> closeOnEnd(const base::Context& ctx, const base::Logger& log) {
  auto cl = std::make_shared<closer>();
  ctx.Done().Subscribe([cl, log] {
    std::shared_ptr<base::Socket> s;
    {
      base::MutexLock lk(cl->mu);
      cl->ended = true;
      s = cl->sock;
    }
    if (s) {
      auto r = s->Close();
      if (!r.ok()) log.Error("Failed to close listener", "error", r.error());
    }
  });
  return cl;
}

base::Result<base::HostAddr> resolveAddr(const std::string& network, const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok()) return wrapf("fail to resolve address. err=", hp.error());
  auto port = base::ParseInt(hp->port);
  if (!port.ok()) return wrapf("fail to resolve address. err=", port.error());
  base::HostAddr out;
  out.port = static_cast<int>(*port);
  if (hp->host.empty()) return out;
  if (auto ip = base::IpAddr::Parse(hp->host)) {
    out.ip = *ip;
    return out;
  }
  auto ips = sip::DefaultResolver()->LookupIPAddr(base::Context::Background(), hp->host);
  if (!ips.ok()) return wrapf("fail to resolve address. err=", ips.error());
  bool want6 = network.size() > 3 && network.back() == '6';
  bool want4 = network.size() > 3 && network.back() == '4';
  for (const auto& ip : *ips) {
    if ((want6 && !ip.Is6()) || (want4 && !ip.Is4())) continue;
    out.ip = ip;
    return out;
  }
  return base::New("fail to resolve address. err=no suitable address found");
}

}  // namespace

base::Context WithListenReady(const base::Context& parent, ListenReadyCtxValue ready) {
  auto v = std::make_shared<listenReady>();
  v->ch = std::move(ready);
  return base::WithValue(parent, readyKey(), v);
}

base::Context WithListenReadyFunc(const base::Context& parent, ListenReadyFuncCtxValue ready) {
  auto v = std::make_shared<listenReady>();
  v->fn = std::move(ready);
  return base::WithValue(parent, readyKey(), v);
}

void listenReadyCtx(const base::Context& ctx, const std::string& network, const std::string& addr) {
  auto v = ctx.ValueAs<listenReady>(readyKey());
  if (!v) return;
  if (v->fn) v->fn(network, addr);
  if (v->ch) (void)v->ch->Send(ctx, ListenReadyToken{});
}

Server::Server(UserAgentPtr ua) : ua_(std::move(ua)), log_(base::Default().With("caller", "Server")) {}

base::Result<ServerPtr> NewServer(UserAgentPtr ua, const std::vector<ServerOption>& options) {
  ServerPtr s(new Server(std::move(ua)));
  for (const auto& o : options) {
    if (auto e = o(*s); !e.ok()) return e.error();
  }
  std::weak_ptr<Server> w = s;
  {
    base::WriterLock lk(s->routesMu_);
    s->noRouteHandler_ = std::make_shared<const RequestHandler>([w](const sip::RequestPtr& req, const ServerTxPtr& tx) {
      if (auto self = w.lock()) internal::ServerHooks::defaultUnhandledHandler(*self, req, tx);
    });
  }
  s->ua_->TransactionLayer()->OnRequest([w](const sip::RequestPtr& req, const sip::ServerTxPtr& tx) {
    if (auto self = w.lock()) internal::ServerHooks::handleRequest(*self, req, tx);
  });
  s->ua_->TransactionLayer()->OnRequestInline([w](const sip::Request& req) {
    auto self = w.lock();
    if (!self) return false;
    base::ReaderLock lk(self->routesMu_);
    return self->nonBlocking_.count(req.Method) > 0;
  });
  return s;
}

void Server::OnRequest(const sip::RequestMethod& method, RequestHandler handler) {
  base::WriterLock lk(routesMu_);
  nonBlocking_.erase(method);
  requestHandlers_[method] = std::make_shared<const RequestHandler>(std::move(handler));
}

void Server::OnRequestNonBlocking(const sip::RequestMethod& method, RequestHandler handler) {
  base::WriterLock lk(routesMu_);
  requestHandlers_[method] = std::make_shared<const RequestHandler>(std::move(handler));
  nonBlocking_.insert(method);
}

void Server::OnNoRoute(RequestHandler h) {
  base::WriterLock lk(routesMu_);
  noRouteHandler_ = std::make_shared<const RequestHandler>(std::move(h));
}

std::vector<std::string> Server::RegisteredMethods() const {
  std::vector<std::string> out;
  base::ReaderLock lk(routesMu_);
  for (const auto& [m, h] : requestHandlers_) out.push_back(m);
  return out;
}

void Server::ServeRequest(std::function<void(const sip::RequestPtr&)> f) {
  base::WriterLock lk(routesMu_);
  requestMiddlewares_.push_back(std::move(f));
}

void Server::KeepTransaction(const ServerTxPtr& tx) {
  if (!tx) return;
  base::MutexLock lk(keptMu_);
  kept_.insert(tx.get());
}

void internal::ServerHooks::handleRequest(Server& s, const sip::RequestPtr& req, const sip::ServerTxPtr& tx) {
  std::shared_ptr<const RequestHandler> h;
  {
    base::ReaderLock lk(s.routesMu_);
    for (const auto& m : s.requestMiddlewares_) m(req);
    auto it = s.requestHandlers_.find(req->Method);
    h = it == s.requestHandlers_.end() ? s.noRouteHandler_ : it->second;
  }
  if (h && *h) (*h)(req, tx);
  if (tx) {
    base::MutexLock lk(s.keptMu_);
    if (s.kept_.erase(tx.get()) > 0) return;  // the handler keeps it
  }
  // The request's task ends here; a transaction lingering for its timers
  // (over UDP after a final response) ends on its own, and whoever waits on
  // its Done sees that end. No thread is held for the linger.
  if (tx) tx->TerminateGracefullyThen(nullptr);
}

void internal::ServerHooks::defaultUnhandledHandler(Server& s, const sip::RequestPtr& req, const ServerTxPtr& tx) {
  static base::LogLimit unrouted;
  unrouted.Warn(s.log_, "SIP request handler not found", "method", req->Method);
  auto res = sip::NewResponseFromRequest(*req, sip::StatusMethodNotAllowed, "Method Not Allowed", std::nullopt);
  if (base::Error e = tx->Respond(res).error(); !e.ok())
    s.log_.Error("respond '405 Method Not Allowed' failed", "error", e);
}

base::Result<void> Server::ServeUDP(const std::shared_ptr<base::UdpSocket>& l) { return TransportLayer()->ServeUDP(l); }
base::Result<std::unique_ptr<base::PollWatch>> Server::ServeUDPOnPoller(const std::shared_ptr<base::UdpSocket>& l,
                                                                        std::function<void(const base::Error&)> onEnd) {
  return TransportLayer()->ServeUDPOnPoller(l, std::move(onEnd));
}
base::Result<void> Server::ServeTCP(const std::shared_ptr<base::TcpListener>& l) {
  return TransportLayer()->ServeTCP(l);
}
base::Result<void> Server::ServeWS(const std::shared_ptr<base::TcpListener>& l) { return TransportLayer()->ServeWS(l); }

base::Result<void> Server::ServeTLS(const std::shared_ptr<sip::TLSListener>& l) {
  return TransportLayer()->ServeTLS(l);
}
base::Result<void> Server::ServeWSS(const std::shared_ptr<sip::TLSListener>& l) {
  return TransportLayer()->ServeWSS(l);
}

base::Result<void> Server::WriteResponse(sip::Response& r) { return TransportLayer()->WriteMsg(r); }

base::Result<void> Server::ListenAndServe(const base::Context& ctx, const std::string& networkIn,
                                          const std::string& addr) {
  std::string network = sip::ASCIIToLower(networkIn);
  auto cl = closeOnEnd(ctx, log_);

  if (network == "udp" || network == "udp4" || network == "udp6") {
    auto la = resolveAddr(network, addr);
    if (!la.ok()) return la.error();
    auto sock = base::UdpSocket::Listen(network, *la);
    if (!sock.ok()) return wrapf("listen udp error. err=", sock.error());
    if (!cl->record(*sock)) return ctx.Err();
    TransportLayer()->addListenPort("udp", (*sock)->LocalAddr().port);
    // The serve loop puts the socket into the connection pool as it starts;
    // requests that name this socket as their local address find it there
    // only from then on. So the ready signal starts at the transport's ready
    // notice (on a task of its own: a waiting reader of it must not hold up
    // the serve loop), or when serving ended without one.
    std::string local = (*sock)->LocalAddr().String();
    auto signalled = std::make_shared<std::atomic<bool>>(false);
    auto ready = [ctx, network, local, signalled] {
      if (signalled->exchange(true)) return;
      base::Go([ctx, network, local] { listenReadyCtx(ctx, network, local); });
    };
    auto served = TransportLayer()->ServeUDP(*sock, ready);
    ready();
    return served;
  }
  bool ws = network == "ws" || network == "ws4" || network == "ws6";
  if (ws || network == "tcp" || network == "tcp4" || network == "tcp6") {
    std::string tcpNet = ws ? "tcp" + network.substr(2) : network;
    auto la = resolveAddr(tcpNet, addr);
    if (!la.ok()) return la.error();
    auto l = base::TcpListener::Listen(tcpNet, *la);
    if (!l.ok()) return wrapf("listen tcp error. err=", l.error());
    if (!cl->record(*l)) return ctx.Err();
    TransportLayer()->addListenPort(ws ? "ws" : "tcp", (*l)->LocalAddr().port);
    listenReadyCtx(ctx, tcpNet, (*l)->LocalAddr().String());
    return ws ? ServeWS(*l) : ServeTCP(*l);
  }
  return sip::ErrTransportNotSuported();
}

base::Result<void> Server::ListenAndServeTLS(const base::Context& ctx, const std::string& networkIn,
                                             const std::string& addr, std::shared_ptr<const base::TlsConfig> conf) {
  std::string network = sip::ASCIIToLower(networkIn);
  // The listener closes when ctx ends and also when serving stops.
  auto [child, cancel] = base::WithCancel(ctx);
  base::ScopeExit endChild(cancel);
  auto cl = closeOnEnd(child, log_);

  std::string transport, tcpNet;
  if (network == "tcp" || network == "tls") {
    transport = "tls";
    tcpNet = "tcp";
  } else if (network == "tcp4" || network == "tcp6") {
    transport = "tls";
    tcpNet = network;
  } else if (network == "ws" || network == "wss") {
    transport = "wss";
    tcpNet = "tcp";
  } else if (network == "ws4" || network == "ws6") {
    transport = "wss";
    tcpNet = "tcp" + network.substr(2);
  } else {
    return sip::ErrTransportNotSuported();
  }
  auto la = resolveAddr(tcpNet, addr);
  if (!la.ok()) return la.error();
  auto l = sip::TLSListener::Listen(tcpNet, *la, std::move(conf));
  if (!l.ok()) return wrapf("listen tls error. err=", l.error());
  if (!cl->record((*l)->Listener())) return child.Err();
  TransportLayer()->addListenPort(transport, (*l)->LocalAddr().port);
  listenReadyCtx(child, transport, (*l)->LocalAddr().String());
  return transport == "wss" ? ServeWSS(*l) : ServeTLS(*l);
}

}  // namespace braxo
