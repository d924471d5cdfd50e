#pragma once
// Server: the receiving side of a user agent. Opens listening sockets, says
// when they are open, and routes every request that opens a server
// transaction to the handler of its method (405 without one).
//
// Handlers, middlewares and the no-route handler are set before a request
// for them can arrive: the read tasks look them up without a lock.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "pkg/base/chan.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/tls.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/sip/transaction_server_tx.hpp"
#include "pkg/braxo/sip/transport_tls.hpp"
#include "pkg/braxo/ua.hpp"

namespace braxo {

namespace internal {
struct ServerHooks;  // server_internal.hpp
}

class Server;
using ServerPtr = std::shared_ptr<Server>;
using RequestHandler = std::function<void(const sip::RequestPtr& req, const ServerTxPtr& tx)>;
using ServerOption = std::function<base::Result<void>(Server&)>;

// The key of the listen-ready value in a context.
inline const std::string ListenReadyCtxKey = "ListenReadyCtxKey";
struct ListenReadyToken {};
// A queue that gets one token once the socket is open.
using ListenReadyCtxValue = std::shared_ptr<base::Chan<ListenReadyToken>>;
// Called with the network and the address once the socket is open.
using ListenReadyFuncCtxValue = std::function<void(const std::string& network, const std::string& addr)>;
// Contexts that carry one of the two listen-ready values.
base::Context WithListenReady(const base::Context& parent, ListenReadyCtxValue ready);
base::Context WithListenReadyFunc(const base::Context& parent, ListenReadyFuncCtxValue ready);

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a UDP socket (udp, udp4, udp6) or TCP listener (tcp*, ws*) on addr
  // and serves it until ctx ends.
  base::Result<void> ListenAndServe(const base::Context& ctx, const std::string& network, const std::string& addr);

  base::Result<void> ServeUDP(const std::shared_ptr<base::UdpSocket>& l);
  // Serves l on the poller without a thread (sip::TransportLayer::ServeUDPOnPoller);
  // stopping the handle ends the serving.
  base::Result<std::unique_ptr<base::PollWatch>> ServeUDPOnPoller(
      const std::shared_ptr<base::UdpSocket>& l, std::function<void(const base::Error&)> onEnd = nullptr);
  base::Result<void> ServeTCP(const std::shared_ptr<base::TcpListener>& l);
  base::Result<void> ServeWS(const std::shared_ptr<base::TcpListener>& l);
  // Opens a TLS listener with conf (server settings) on addr and serves it as
  // TLS ("tcp", "tls", "tcp4", "tcp6") or secure WebSocket ("ws", "wss", "ws4",
  // "ws6") until ctx ends or serving stops.
  base::Result<void> ListenAndServeTLS(const base::Context& ctx, const std::string& network, const std::string& addr,
                                       std::shared_ptr<const base::TlsConfig> conf);
  base::Result<void> ServeTLS(const std::shared_ptr<sip::TLSListener>& l);
  base::Result<void> ServeWSS(const std::shared_ptr<sip::TLSListener>& l);
  // Writes r outside any transaction.
  base::Result<void> WriteResponse(sip::Response& r);
  // Does nothing; listeners end with their contexts.
  base::Result<void> Close() { return {}; }

  void OnRequest(const sip::RequestMethod& method, RequestHandler handler);
  // Like OnRequest, for a handler that never blocks (it answers, or hands
  // what may block to a task of its own, and returns): it runs on the
  // transport's read task, which spares a hand-over to a task per request.
  // Register handlers before serving.
  void OnRequestNonBlocking(const sip::RequestMethod& method, RequestHandler handler);
  void OnInvite(RequestHandler h) { OnRequest(sip::INVITE, std::move(h)); }
  void OnAck(RequestHandler h) { OnRequest(sip::ACK, std::move(h)); }
  void OnCancel(RequestHandler h) { OnRequest(sip::CANCEL, std::move(h)); }
  void OnBye(RequestHandler h) { OnRequest(sip::BYE, std::move(h)); }
  void OnRegister(RequestHandler h) { OnRequest(sip::REGISTER, std::move(h)); }
  void OnOptions(RequestHandler h) { OnRequest(sip::OPTIONS, std::move(h)); }
  void OnSubscribe(RequestHandler h) { OnRequest(sip::SUBSCRIBE, std::move(h)); }
  void OnNotify(RequestHandler h) { OnRequest(sip::NOTIFY, std::move(h)); }
  void OnRefer(RequestHandler h) { OnRequest(sip::REFER, std::move(h)); }
  void OnInfo(RequestHandler h) { OnRequest(sip::INFO, std::move(h)); }
  void OnMessage(RequestHandler h) { OnRequest(sip::MESSAGE, std::move(h)); }
  void OnPrack(RequestHandler h) { OnRequest(sip::PRACK, std::move(h)); }
  void OnUpdate(RequestHandler h) { OnRequest(sip::UPDATE, std::move(h)); }
  void OnPublish(RequestHandler h) { OnRequest(sip::PUBLISH, std::move(h)); }
  void OnNoRoute(RequestHandler h);
  std::vector<std::string> RegisteredMethods() const;
  // Runs f on every routed request before its handler.
  void ServeRequest(std::function<void(const sip::RequestPtr&)> f);
  // Called by a handler for the transaction it was given: when the handler
  // returns, the server leaves tx alone; tx ends by its own final response
  // and timers (a ringing INVITE keeps its transaction so, and no thread
  // waits for it).
  void KeepTransaction(const ServerTxPtr& tx);

  const std::string& Name() const { return ua_->Name(); }
  const std::string& Hostname() const { return ua_->Hostname(); }
  const sip::TransportLayerPtr& TransportLayer() const { return ua_->TransportLayer(); }
  const std::shared_ptr<sip::TransactionLayer>& TransactionLayer() const { return ua_->TransactionLayer(); }

 private:
  friend base::Result<ServerPtr> NewServer(UserAgentPtr ua, const std::vector<ServerOption>& options);
  friend struct internal::ServerHooks;
  explicit Server(UserAgentPtr ua);

  UserAgentPtr ua_;
  // Handlers may be set while the server serves: the routing takes a
  // handler under the shared lock and calls it after (a handler replaced
  // meanwhile lives until that call returns). Middlewares run under the
  // shared lock: they must not set handlers.
  mutable base::SharedMutex routesMu_;
  std::map<std::string, std::shared_ptr<const RequestHandler>, std::less<>> requestHandlers_ GUARDED_BY(routesMu_);
  // Methods whose handlers run on the read task.
  std::set<std::string, std::less<>> nonBlocking_ GUARDED_BY(routesMu_);
  std::shared_ptr<const RequestHandler> noRouteHandler_ GUARDED_BY(routesMu_);
  base::Logger log_;
  std::vector<std::function<void(const sip::RequestPtr&)>> requestMiddlewares_ GUARDED_BY(routesMu_);
  // The transactions whose handlers keep them, until those handlers return.
  base::Mutex keptMu_;
  std::unordered_set<const sip::ServerTransaction*> kept_ GUARDED_BY(keptMu_);
};

// Builds the server and makes it the request handler of ua's transaction layer.
base::Result<ServerPtr> NewServer(UserAgentPtr ua, const std::vector<ServerOption>& options = {});

// Gives the listen-ready signal carried by ctx (if any).
void listenReadyCtx(const base::Context& ctx, const std::string& network, const std::string& addr);

}  // namespace braxo
