/*
 * Runs one softphone's SIP endpoint from start to stop and keeps its registry of calls. A start
 * builds the user agent, server, request handlers, bound UDP port, client and dialog cache in that
 * order, as each needs the ones before it, then registers and begins the refresh. A stop goes the
 * other way: hang-ups, unregistration, release. Both run as chains of callbacks (StartThen,
 * StopThen), and Start and Stop merely wait for them. The steps share their state through fields
 * under mu_, which they copy or swap out before calling into a call, a callback or the library.
 */
#include "internal/sip/stack/stack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/sip/stack/stack_internal.hpp"
#include "pkg/base/chan.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/poller.hpp"
#include "pkg/base/task.hpp"
#include "pkg/braxo/sip/headers.hpp"
#include "pkg/braxo/sip/transport_layer.hpp"

namespace calvox::sip::stack {

namespace {

// How long the server start waits for the socket: the bind either fails at
// once or the ready notice follows within the library's own bound.
constexpr auto kServerStartLimit = std::chrono::seconds(10);

// What the server task reports of its bind: nothing (ready) or the error.
struct bindOutcome {
  base::Error err;
};

// Span attribute text for a port list: ports 5060 and 5062 give "[5060 5062]", an empty list gives
// "[]".
std::string portsText(const std::vector<int64_t>& ports) { return fmt::format("[{}]", fmt::join(ports, " ")); }

}  // namespace

const base::Error& ErrInvalidPhoneNumber() {
  return base::Sentinel([] { return "invalid phone number"; });
}

const base::Error& ErrRegistrationExpired() {
  return base::Sentinel([] { return "registration expired"; });
}

// A missing SipConfig becomes a default one, so config_ is never null and the methods read it
// unchecked. Network and SipFactory get no such substitute, yet are dereferenced without a check:
// the caller must set both.
Stack::Stack(const types::SipStackConfig& cfg)
    : config_(cfg.SipConfig ? cfg.SipConfig : std::make_shared<const types::SipConfig>()),
      log_(cfg.Log),
      network_(cfg.Network),
      factory_(cfg.SipFactory),
      tracer_(otel::GetTracer("sip_stack")),
      reservedPort_(cfg.SipPort) {}

// A stack dropped without Stop still ends its server task.
Stack::~Stack() {
  // Read without mu_, since no other owner is left by now. After a clean-up releaseAll has already
  // nulled it, so the server is not cancelled twice.
  if (serverCancel_) serverCancel_();
}

// The stack has to be owned by a shared_ptr from the beginning: starting, stopping and cleaning up
// call shared_from_this to stay alive across their callbacks.
base::Result<std::shared_ptr<types::SipStack>> NewSipStack(const types::SipStackConfig& cfg) {
  return std::shared_ptr<types::SipStack>(std::make_shared<Stack>(cfg));
}

// ---------------------------------------------------------------- spans

std::pair<base::Context, std::shared_ptr<otel::Span>> Stack::startSpan(const base::Context* ctx, std::string_view name,
                                                                       std::vector<base::Attr> attrs) {
  // With tracing off the attributes are not built at all, which also spares the lookup of the
  // active call.
  if (!tracer_->Enabled()) return tracer_->Start(ctx ? *ctx : base::Context::Background(), name);
  std::vector<base::Attr> all =
      base::Attrs("component", "sip_stack", "enduser.id", config_->UserName, "enduser.hash", config_->UserHash);
  all.insert(all.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  // Takes mu_ shared (GetActiveCallId, then GetCall), so startSpan must not be called by code that
  // holds mu_.
  if (auto call = GetActiveCall()) {
    all.push_back(base::A("call.id", call->GetID()));
    all.push_back(base::A("call.status", call->GetStatusString()));
  }
  otel::SpanStartOptions opts;
  opts.attributes = std::move(all);
  return tracer_->Start(ctx ? *ctx : base::Context::Background(), name, opts);
}

// ---------------------------------------------------------------- fields

int64_t Stack::GetExpires() {
  base::ReaderLock lk(mu_);
  return expires_;
}

void Stack::SetExpires(int64_t expires) {
  base::WriterLock lk(mu_);
  expires_ = expires;
}

// The pointer is handed out as a copy: a caller goes on using its user agent even when releaseAll
// clears the field meanwhile. The getters below work the same way, and a caller must expect null
// before the start and after the release.
braxo::UserAgentPtr Stack::GetUserAgent() {
  base::ReaderLock lk(mu_);
  return userAgent_;
}
void Stack::SetUserAgent(braxo::UserAgentPtr ua) {
  base::WriterLock lk(mu_);
  userAgent_ = std::move(ua);
}
braxo::ClientPtr Stack::GetClient() {
  base::ReaderLock lk(mu_);
  return client_;
}
void Stack::SetClient(braxo::ClientPtr client) {
  base::WriterLock lk(mu_);
  client_ = std::move(client);
}
braxo::ServerPtr Stack::GetServer() {
  base::ReaderLock lk(mu_);
  return server_;
}
void Stack::SetServer(braxo::ServerPtr server) {
  base::WriterLock lk(mu_);
  server_ = std::move(server);
}
std::shared_ptr<braxo::DialogServerCache> Stack::GetServerDialog() {
  base::ReaderLock lk(mu_);
  return serverDialog_;
}
void Stack::SetServerDialog(std::shared_ptr<braxo::DialogServerCache> d) {
  base::WriterLock lk(mu_);
  serverDialog_ = std::move(d);
}
std::shared_ptr<types::UDPConnection> Stack::GetConnection() {
  base::ReaderLock lk(mu_);
  return connection_;
}
void Stack::SetConnection(std::shared_ptr<types::UDPConnection> c) {
  base::WriterLock lk(mu_);
  connection_ = std::move(c);
}
bool Stack::IsStopping() {
  base::ReaderLock lk(mu_);
  return stopping_;
}
void Stack::SetStopping() {
  base::WriterLock lk(mu_);
  stopping_ = true;
}

std::string Stack::GetActiveCallId() {
  base::ReaderLock lk(mu_);
  return activeCallID_;
}

// The id is not checked against the registry. While no call is recorded under it, GetActiveCall
// answers null although an active id is set.
void Stack::SetActiveCallId(const std::string& callId) {
  base::WriterLock lk(mu_);
  activeCallID_ = callId;
}

// An empty callback is refused here because reportError calls each stored one unchecked, and
// calling an empty std::function throws.
void Stack::OnError(types::ErrorCallback cb) {
  if (!cb) return;
  base::WriterLock lk(mu_);
  errorCallbacks_.push_back(std::move(cb));
}

void Stack::OnIncomingCall(types::CallCallback cb) { (void)cb; }

void Stack::OnStateChange(types::CallCallback cb) {
  if (!cb) return;
  base::WriterLock lk(mu_);
  stateChangeCallbacks_.push_back(std::move(cb));
}

// The list is copied under the lock and run without it, one callback after another in the order
// they were added. A callback added after the copy does not hear this error.
void Stack::reportError(const base::Error& err) {
  std::vector<types::ErrorCallback> cbs;
  {
    base::ReaderLock lk(mu_);
    cbs = errorCallbacks_;
  }
  if (cbs.empty()) return;
  // On a task of its own: a callback may stop this stack, which waits for
  // nothing the caller holds.
  base::Go([cbs = std::move(cbs), err] {
    for (const auto& cb : cbs) cb(err);
  });
}

// ---------------------------------------------------------------- addresses

int64_t Stack::GetPort() {
  // Asks the network provider for the port of the bound socket. 0 stands both for no socket and
  // for a failed lookup; only the latter is logged.
  auto conn = GetConnection();
  if (!conn) return 0;
  auto port = network_->GetConnectionPort(conn);
  if (!port.ok()) {
    log_.Error("Failed to resolve UDP port", "error", port.error());
    return 0;
  }
  return *port;
}

braxo::sip::Uri Stack::GetLocalAddress() {
  braxo::sip::Uri u;
  // Host and port are read at the time of the call, so an address taken before the port is bound
  // carries port 0.
  u.User = config_->UserName;
  u.Host = network_->GetLocalIP().IP;
  u.Port = static_cast<int>(GetPort());
  return u;
}

std::shared_ptr<braxo::sip::ContactHeader> Stack::GetContactHeader() {
  auto c = std::make_shared<braxo::sip::ContactHeader>();
  c->Address = GetLocalAddress();
  return c;
}

// ---------------------------------------------------------------- registry

void Stack::AddCall(const std::string& key, const std::shared_ptr<types::SipCall>& call) {
  {
    // A call already recorded under the same key is replaced. The block ends before the callbacks
    // are attached, because registerCallCallbacks takes mu_ itself.
    base::WriterLock lk(mu_);
    calls_[key] = call;
  }
  registerCallCallbacks(call);
}

void Stack::registerCallCallbacks(const std::shared_ptr<types::SipCall>& call) {
  // Weak, since the registry owns the call and the call keeps these callbacks: a strong pointer
  // would form a cycle and neither would be freed.
  std::weak_ptr<Stack> weak = weak_from_this();
  auto remove = [weak](const std::shared_ptr<types::SipCall>& c) {
    auto self = weak.lock();
    // Removal goes by the call's own id, so AddCall's key must equal GetID(); under another key
    // the call would stay in the registry after it ended.
    if (self && c) self->RemoveCall(c->GetID());
  };
  call->On(types::SipCallStatusEnded, remove);
  call->On(types::SipCallStatusFailed, remove);
  call->On(types::SipCallStatusCanceled, remove);
  std::vector<types::CallCallback> cbs;
  {
    base::ReaderLock lk(mu_);
    cbs = stateChangeCallbacks_;
  }
  if (cbs.empty()) return;
  // A dialled call is recorded before its INVITE is sent, while Connecting:
  // the owner hears of it from its first answer on, as of an incoming call
  // from Ringing. Connecting is set once, before the INVITE leaves, so no
  // later change can read it.
  call->OnStateChange([cbs = std::move(cbs)](const std::shared_ptr<types::SipCall>& c) {
    if (c && c->GetStatus() == types::SipCallStatusConnecting) return;
    for (const auto& cb : cbs) cb(c);
  });
}

// The id and the call are read under two separate locks. A call removed in between gives null, as
// does an empty id, so callers must check the result.
std::shared_ptr<types::SipCall> Stack::GetActiveCall() {
  std::string id = GetActiveCallId();
  if (id.empty()) return nullptr;
  return GetCall(id);
}

// A hit by key returns under the lock. Otherwise the calls are copied and their sessions asked one
// by one, so an unknown id costs a pass over the whole registry.
std::shared_ptr<types::SipCall> Stack::GetCall(const std::string& callId) {
  std::vector<std::shared_ptr<types::SipCall>> calls;
  {
    base::ReaderLock lk(mu_);
    auto it = calls_.find(callId);
    if (it != calls_.end()) return it->second;
    calls.reserve(calls_.size());
    for (const auto& [key, call] : calls_) calls.push_back(call);
  }
  // The sessions are asked with the stack's lock let go: a session's lock
  // is never taken under it.
  return findCallBySessionId(calls, callId);
}

std::shared_ptr<types::SipCall> Stack::findCallBySessionId(const std::vector<std::shared_ptr<types::SipCall>>& calls,
                                                           const std::string& id) {
  for (const auto& call : calls) {
    auto s = call->GetSession();
    // A call may have no session, so it is tested first. The first match wins, in the order of the
    // registry's keys.
    if (s && s->GetId() == id) return call;
  }
  return nullptr;
}

// Returns a copy, so a caller can walk it while calls end and leave the registry; hangupAll
// depends on this.
std::map<std::string, std::shared_ptr<types::SipCall>> Stack::GetCalls() {
  base::ReaderLock lk(mu_);
  return calls_;
}

// Harmless for an id that is not recorded, so it may run more than once for a call. The active id
// is cleared only when it is this one: the end of an older call must not free the line of a newer
// one.
void Stack::RemoveCall(const std::string& callId) {
  base::WriterLock lk(mu_);
  calls_.erase(callId);
  if (activeCallID_ == callId) activeCallID_.clear();
}

// ---------------------------------------------------------------- start

base::Result<void> Stack::Start(const base::Context& ctx, const std::vector<int64_t>& excludedPorts) {
  // Waits until done has run. The lambda may therefore capture the arguments by reference: they
  // outlive the wait.
  return base::AwaitCallback<base::Result<void>>(
      [&](std::function<void(base::Result<void>)> done) { StartThen(ctx, excludedPorts, std::move(done)); });
}

void Stack::StartThen(const base::Context& ctx, const std::vector<int64_t>& excludedPorts,
                      std::function<void(base::Result<void>)> done) {
  // A PBX known by name is looked up before its REGISTER leaves: that may
  // wait, which the caller's task (base::GoCompute's, for the manager's
  // starts) must not.
  if (!pbxIsIpLiteral()) {
    // The task holds copies of the context and the ports, since the caller's references may be
    // gone when it runs, and a shared pointer that keeps the stack alive.
    return base::Go([self = shared_from_this(), ctx, excludedPorts, done = std::move(done)]() mutable {
      self->startHere(ctx, excludedPorts, std::move(done));
    });
  }
  startHere(ctx, excludedPorts, std::move(done));
}

void Stack::startHere(const base::Context& ctx, const std::vector<int64_t>& excludedPorts,
                      std::function<void(base::Result<void>)> done) {
  auto [sctx, span] = startSpan(&ctx, "stack.start", base::Attrs("excluded.ports", portsText(excludedPorts)));
  // prepare has already released what it set up when it fails, so there is only the span to end
  // and the error to pass on.
  if (auto r = prepare(sctx, span, excludedPorts); !r.ok()) {
    span->End();
    return done(r);
  }
  registerStackThen(
      sctx, config_->Expires,
      [self = shared_from_this(), sctx = sctx, span = span, done = std::move(done)](base::Result<void> r) {
        if (!r.ok()) {
          self->log_.Error("Failed to register sip stack", "error", r.error());
          otel::SetError(*span, r.error(), "failed to register");
          // Waits for the release before done is called: a caller that hears of the failure finds
          // the stack's socket closed and its port given back.
          self->cleanup(sctx);
          span->End();
          return done(r);
        }
        // Only after a successful registration: the refresh renews a binding that must exist
        // first.
        self->keepAlive(sctx);
        span->SetStatus(otel::StatusCode::Ok, "stack started");
        span->End();
        done({});
      });
}

base::Result<void> Stack::prepare(const base::Context& sctx, const std::shared_ptr<otel::Span>& span,
                                  const std::vector<int64_t>& excludedPorts) {
  // The only step whose failure needs no cleanup: nothing has been set up before it.
  if (auto r = setupUserAgent(sctx); !r.ok()) {
    otel::SetError(*span, r.error(), "failed to setup user agent");
    return r;
  }
  if (auto r = setupServer(sctx); !r.ok()) {
    otel::SetError(*span, r.error(), "failed to setup server");
    cleanup(sctx);
    return r;
  }
  // The handlers go in before startServer opens the socket, so that no request reaches the server
  // while it has none.
  if (auto r = setupRequestsHandlers(sctx); !r.ok()) {
    log_.Error("Failed to setup request handlers", "error", r.error());
    otel::SetError(*span, r.error(), "failed to setup request handlers");
    cleanup(sctx);
    return r;
  }
  if (auto r = startServer(sctx, excludedPorts); !r.ok()) {
    otel::SetError(*span, r.error(), "failed to start server");
    cleanup(sctx);
    return r;
  }
  std::string address;
  if (auto conn = GetConnection()) address = conn->LocalAddr().String();
  span->SetAttr("sip.address", address);
  log_.Debug("SIP server listening", "address", address);

  // Needs the server's listening port for its connection address, hence after startServer.
  if (auto r = setupClient(sctx); !r.ok()) {
    otel::SetError(*span, r.error(), "failed to setup client");
    cleanup(sctx);
    return r;
  }
  // Last, because it takes the client and the bound port as they are now: the contact is built
  // once here and handed to the dialog cache.
  setupDialog();
  log_.Debug("SIP stack ready", "address", address);
  return {};
}

base::Result<void> Stack::setupUserAgent(const base::Context& ctx) {
  auto [c, span] = startSpan(&ctx, "stack.setup_user_agent", base::Attrs("sip.host", config_->Host));
  otel::ScopedSpan end{span};
  auto ua = factory_->CreateUserAgent(config_->Host);
  if (!ua.ok()) {
    log_.Error("Failed to create user agent", "error", ua.error());
    otel::SetError(*span, ua.error());
    return ua.error();
  }
  SetUserAgent(*ua);
  span->SetStatus(otel::StatusCode::Ok, "user agent created");
  return {};
}

base::Result<void> Stack::setupServer(const base::Context& ctx) {
  auto [c, span] = startSpan(&ctx, "stack.setup_server");
  otel::ScopedSpan end{span};
  auto srv = factory_->CreateServer(GetUserAgent());
  if (!srv.ok()) {
    if (auto ua = GetUserAgent()) (void)ua->Close();
    otel::SetError(*span, srv.error());
    return srv.error();
  }
  SetServer(*srv);
  span->SetStatus(otel::StatusCode::Ok, "server created");
  return {};
}

// The bind itself is the test for a free port, which leaves no gap between looking and taking. On
// success the socket stays open in connection_; a failed address and a failed bind both just mean
// false, and the caller tries the next port.
bool Stack::tryBindPort(int64_t port) {
  auto addr = network_->GetLocalAddress(port);
  if (!addr.ok()) return false;
  auto conn = network_->ListenUDP("udp", *addr);
  if (!conn.ok()) return false;
  SetConnection(*conn);
  return true;
}

base::Result<int64_t> Stack::allocateServerPort(const base::Context& ctx, const std::vector<int64_t>& excludedPorts) {
  auto [c, span] =
      startSpan(&ctx, "stack.allocate_server_port", base::Attrs("excluded.ports", portsText(excludedPorts)));
  otel::ScopedSpan end{span};
  // The range is cut to valid ports: a minimum of 0 becomes 1 and a maximum of 70000 becomes
  // 65535. When the minimum then lies above the maximum, no port is tried and the start fails with
  // the error below.
  const int64_t lo = std::max<int64_t>(network_->GetSipMinPort(), 1);
  const int64_t hi = std::min<int64_t>(network_->GetSipMaxPort(), 65535);
  span->SetAttr("sip.port.min", network_->GetSipMinPort(), "sip.port.max", network_->GetSipMaxPort());
  auto allocated = [sp = span](int64_t port) -> base::Result<int64_t> {
    sp->SetAttr("sip.port.allocated", port);
    sp->SetStatus(otel::StatusCode::Ok, "port allocated");
    return port;
  };
  // The port set aside for this stack: one look at the list and one bind.
  const bool reservedUsable =
      reservedPort_ >= lo && reservedPort_ <= hi &&
      std::find(excludedPorts.begin(), excludedPorts.end(), reservedPort_) == excludedPorts.end();
  // Example with range 5060-5080, reserved port 5070 and 5060 excluded: 5070 is tried first; if it
  // is taken, the search goes 5061, 5062 and so on, passing over 5070.
  if (reservedUsable && tryBindPort(reservedPort_)) return allocated(reservedPort_);
  // Otherwise the lowest free one, each port looked up in the sorted list.
  std::vector<int64_t> excluded(excludedPorts);
  // binary_search below needs sorted input, and the caller's list comes in no promised order. The
  // sort works on a copy because the parameter is const.
  std::sort(excluded.begin(), excluded.end());
  for (int64_t port = lo; port <= hi; ++port) {
    if (std::binary_search(excluded.begin(), excluded.end(), port)) continue;
    if (reservedUsable && port == reservedPort_) continue;  // tried above
    if (!tryBindPort(port)) continue;
    return allocated(port);
  }
  base::Error err = base::New(
      fmt::format("no available port in SIP range {}-{}", network_->GetSipMinPort(), network_->GetSipMaxPort()));
  otel::SetError(*span, err);
  return err;
}

base::Result<void> Stack::startServer(const base::Context& ctx, const std::vector<int64_t>& excludedPorts) {
  auto [sctx, span] = startSpan(&ctx, "stack.start_server");
  otel::ScopedSpan end{span};
  // connection_ doubles as the mark of a bound stack. Binding again would overwrite it and lose
  // the socket in use.
  if (GetConnection()) {
    base::Error err = base::New("server already running");
    otel::SetError(*span, err);
    return err;
  }
  auto port = allocateServerPort(sctx, excludedPorts);
  if (!port.ok()) {
    otel::SetError(*span, port.error());
    return port.error();
  }
  auto conn = GetConnection();
  // The socket bound while allocating is the one served: the port is bound
  // once. A provider whose sockets are not the runtime's leaves the server
  // to bind the port itself.
  std::shared_ptr<base::UdpSocket> sock = conn ? conn->NativeSocket() : nullptr;
  // Closed before ListenAndServe binds the same address, which would otherwise find the port taken
  // by this very stack.
  if (!sock && conn) (void)conn->Close();

  const std::string ip = network_->GetLocalIP().IP;
  const std::string address = fmt::format("{}:{}", ip, *port);
  span->SetAttr("sip.port", *port, "sip.host", ip, "sip.address", address);

  auto server = GetServer();
  // The serving side keeps failedToServe for as long as it runs. A strong pointer in it would hold
  // the stack alive, and the destructor that ends the server would never come.
  std::weak_ptr<Stack> weak = weak_from_this();
  base::Logger log = log_;
  // The line ties to the start's span by its identity alone: the span's
  // data is not kept for the life of the softphone.
  base::Context spanOnly =
      otel::ContextWithSpan(base::Context::Background(), otel::NonRecordingSpan(span->GetSpanContext()));
  auto failedToServe = [weak, log, spanOnly](const base::Error& err) {
    if (err.ok()) return;
    auto self = weak.lock();
    // Ending the server during a stop can surface as an error here. StopThen sets stopping_ before
    // it releases anything, so that an expected end is not logged as a failure.
    if (self && !self->IsStopping()) log.ErrorContext(spanOnly, "Failed to serve", "error", err);
  };

  if (sock) {
    // Read on the poller: the socket is in the pool, and served, once this
    // returns; no thread waits on it.
    auto served = server->TransportLayer()->ServeUDPOnPoller(sock, failedToServe);
    if (!served.ok()) {
      failedToServe(served.error());
      otel::SetError(*span, served.error());
      return served.error();
    }
    std::shared_ptr<base::PollWatch> watch = std::move(*served);
    {
      // The watch and its cancel are published under one lock: a release at the same moment sees
      // both or neither.
      base::WriterLock lk(mu_);
      reader_ = watch;
      // The watch ends before the socket closes: no read of it runs after.
      serverCancel_ = [watch, sock] {
        watch->Stop();
        (void)sock->Close();
      };
    }
    span->SetStatus(otel::StatusCode::Ok, "server started");
    log_.Debug("SIP server started", "port", *port);
    return {};
  }

  // The outcome of the server's bind: the ready notice or the bind's error,
  // whichever comes first.
  auto outcome = std::make_shared<base::Chan<bindOutcome>>(1);
  // Built on the background context, not on the start's: the server must go on after the start's
  // context has ended, and only serverCancel_ ends it.
  auto [lctx, cancel] = base::WithCancel(base::Context::Background());
  lctx = braxo::WithListenReadyFunc(
      lctx, [outcome](const std::string&, const std::string&) { (void)outcome->TrySend(bindOutcome{}); });
  {
    // Stored before the task is launched, so that a clean-up can end the server from its first
    // moment on, even when the wait below runs out.
    base::WriterLock lk(mu_);
    serverCancel_ = cancel;
  }
  // Holds the server and the outcome but not the stack. The channel is shared because the task may
  // report long after startServer has returned.
  base::Go([server, lctx = lctx, address, outcome, failedToServe] {
    base::Error err = server->ListenAndServe(lctx, "udp", address).error();
    if (err.ok()) return;
    failedToServe(err);
    // A bind failure comes before any ready notice: it is the start's outcome.
    (void)outcome->TrySend(bindOutcome{err});
  });

  // Three ways out: the ready notice brings an empty error, a failed bind brings its own, and
  // silence up to the limit becomes a timeout error. On failure prepare's cleanup cancels the
  // task.
  auto got = outcome->ReceiveFor(kServerStartLimit);
  base::Error err = got.ok() ? got->err : base::New("server did not start listening in time");
  if (!err.ok()) {
    otel::SetError(*span, err);
    return err;
  }
  span->SetStatus(otel::StatusCode::Ok, "server started");
  log_.Debug("SIP server started", "port", *port);
  return {};
}

// Asks the user agent's transport layer, while GetPort asks the socket in connection_. When the
// server binds the port itself, that socket is already closed and only the transport layer knows
// the listener.
int64_t Stack::getServerPort() {
  auto ua = GetUserAgent();
  if (!ua) return 0;
  return ua->TransportLayer()->GetListenPort("udp");
}

base::Result<void> Stack::setupClient(const base::Context& ctx) {
  auto [c, span] = startSpan(&ctx, "stack.setup_client");
  otel::ScopedSpan end{span};
  auto local = network_->GetLocalIP();
  if (!local.Err.ok()) {
    otel::SetError(*span, local.Err);
    return local.Err;
  }
  int64_t port = getServerPort();
  std::string address = fmt::format("{}:{}", local.IP, port);
  span->SetAttr("sip.address", address, "sip.port", port);
  // The connection address is the server's own IP and port, so requests leave from the port on
  // which the PBX reaches this stack.
  std::vector<types::ClientOption> options = {braxo::WithClientNAT(), braxo::WithClientConnectionAddr(address),
                                              braxo::WithClientLogger(log_)};
  auto client = factory_->CreateClient(GetUserAgent(), options);
  if (!client.ok()) {
    otel::SetError(*span, client.error());
    return client.error();
  }
  SetClient(*client);
  span->SetStatus(otel::StatusCode::Ok, "client configured");
  log_.Debug("SIP client configured to reuse server port", "port", port);
  return {};
}

void Stack::setupDialog() {
  auto contact = std::make_shared<braxo::sip::ContactHeader>();
  contact->Address = GetLocalAddress();
  SetServerDialog(braxo::NewDialogServerCache(GetClient(), contact));
}

// ---------------------------------------------------------------- stop

void Stack::Stop(const base::Context& ctx) {
  // Blocks until the stack has stopped, whether this call began the stop or joined one under way.
  base::AwaitCallback([&](std::function<void()> done) { StopThen(ctx, std::move(done)); });
}

void Stack::StopThen(const base::Context& ctx, std::function<void()> done) {
  StopState was;
  {
    base::WriterLock lk(mu_);
    was = stopState_;
    // done is moved away only when the stop has yet to finish; in the Stopped case it stays here
    // for the direct call below. Reading the state and queueing happen under one lock, so a waiter
    // cannot slip in after the list was emptied.
    if (was != StopState::Stopped) stopWaiters_.push_back(std::move(done));
    if (was == StopState::Running) stopState_ = StopState::Stopping;
  }
  if (was == StopState::Stopped) return done();
  // Another caller is already stopping the stack; done is queued and runs with that one's.
  if (was == StopState::Stopping) return;
  auto [sctx, span] = startSpan(&ctx, "stack.stop");
  log_.Info("Stopping SIP stack");
  SetStopping();
  // Set before the clean-up begins, so the refresh is told to end ahead of the unregistration and
  // does not compete with it.
  stopKeepAlive_->Set();
  auto stop = [self = shared_from_this(), sctx = sctx, span = span] {
    self->cleanupThen(sctx, [self, span] {
      span->SetStatus(otel::StatusCode::Ok, "stack stopped");
      span->End();
      self->log_.Info("SIP stack stopped");
      std::vector<std::function<void()>> waiters;
      {
        // The state changes and the list is taken in one step: a StopThen before it is in the
        // list, one after it sees Stopped and runs its done at once. The waiters then run without
        // the lock, as they may call back into the stack.
        base::WriterLock lk(self->mu_);
        self->stopState_ = StopState::Stopped;
        waiters.swap(self->stopWaiters_);
      }
      for (auto& w : waiters) w();
    });
  };
  // The unregistration to a PBX known by name may wait for its lookup: such
  // a stack stops on a task of its own, not on the caller's (the manager's
  // stop waves run on a lane of brief steps, base::GoBrief). The hang-ups
  // hold no thread while their BYEs are answered.
  if (!pbxIsIpLiteral()) return base::Go(std::move(stop));
  stop();
}

void Stack::hangupAll(const base::Context& ctx, std::function<void()> done) {
  // Works on a copy, because a call that ends removes itself from the registry while the loop
  // below is still running.
  auto calls = GetCalls();
  auto [hctx, span] = startSpan(&ctx, "stack.hangup_all", base::Attrs("calls.count", calls.size()));
  // The hang-ups still under way, counting this pass until it has started
  // them all; the first failure is the one recorded.
  struct pass {
    base::Mutex mu;
    size_t left GUARDED_BY(mu) = 0;
    base::Error first GUARDED_BY(mu);
  };
  auto p = std::make_shared<pass>();
  {
    base::MutexLock lk(p->mu);
    // One more than the calls. With two calls the count starts at 3 and reaches 0 after both
    // hang-ups and the closing step of this pass. With none it starts at 1, so done still runs, at
    // once and on the calling task.
    p->left = calls.size() + 1;
  }
  auto ended = [self = shared_from_this(), p, span = span, done = std::move(done)](const std::string& id,
                                                                                   base::Result<void> r) {
    if (!r.ok()) self->log_.Error("Failed to hangup", "error", r.error(), "callid", id);
    bool last;
    base::Error first;
    {
      // Recorded before the count goes down: the last one ends the span.
      base::MutexLock lk(p->mu);
      // Every failure is logged above, but only the first goes on the span.
      if (!r.ok() && p->first.ok()) {
        p->first = r.error();
        span->RecordError(p->first);
      }
      last = --p->left == 0;
      first = p->first;
    }
    if (!last) return;
    // A failed hang-up withholds the Ok status but not done: the clean-up goes on regardless.
    if (first.ok()) span->SetStatus(otel::StatusCode::Ok, "all calls hung up");
    span->End();
    done();
  };
  for (const auto& [id, call] : calls) {
    call->HangupThen(hctx, [ended, id = id](base::Result<void> r) { ended(id, std::move(r)); });
  }
  // Gives back the extra count. Until here done cannot run, even if every hang-up finished within
  // its own call.
  ended("", base::Result<void>());
}

void Stack::cleanup(const base::Context& ctx) {
  base::AwaitCallback([&](std::function<void()> done) { cleanupThen(ctx, std::move(done)); });
}

void Stack::cleanupThen(const base::Context& ctx, std::function<void()> done) {
  auto [cctx, span] = startSpan(&ctx, "stack.cleanup");
  // The hang-ups come first since their BYEs still need the client and the open socket, which the
  // next step releases.
  hangupAll(cctx, [self = shared_from_this(), cctx = cctx, span = span, done = std::move(done)]() mutable {
    self->unregisterAndRelease(cctx, span, std::move(done));
  });
}

void Stack::unregisterAndRelease(const base::Context& ctx, const std::shared_ptr<otel::Span>& span,
                                 std::function<void()> done) {
  // Copied out so that the lock is not held during the unregistration.
  bool registered;
  {
    base::ReaderLock lk(mu_);
    registered = registered_;
  }
  auto release = [self = shared_from_this(), span, done = std::move(done)] {
    self->releaseAll(*span);
    span->SetStatus(otel::StatusCode::Ok, "cleanup complete");
    span->End();
    done();
  };
  // Without a client nothing can be sent, and without a successful registration there is no
  // binding to remove.
  if (!GetClient() || !registered) return release();
  // The socket stays open until the PBX has answered (or the exchange has
  // timed out): the answer comes to it.
  unregisterThen(ctx, [self = shared_from_this(), span, release](base::Result<void> r) {
    // A refused or timed-out unregistration is recorded, and the release follows all the same: a
    // silent PBX must not keep the port occupied.
    if (!r.ok()) {
      span->RecordError(r.error());
      self->log_.Error("Failed to unregister sip stack", "error", r.error());
    }
    release();
  });
}

void Stack::releaseAll(otel::Span& span) {
  base::CancelFunc cancel;
  {
    base::WriterLock lk(mu_);
    // Taken out and nulled under the lock, then run after it. A second release or the destructor
    // finds null, so the server is cancelled once.
    cancel = std::move(serverCancel_);
    serverCancel_ = nullptr;
    reader_ = nullptr;
  }
  if (cancel) cancel();
  if (GetClient()) SetClient(nullptr);
  // Closed only after the server has been cancelled. A failure is recorded and the field cleared
  // anyway, so the remaining steps still run.
  if (auto ua = GetUserAgent()) {
    if (base::Error e = ua->Close().error(); !e.ok()) {
      span.RecordError(e);
      log_.Error("Failed to close user agent", "error", e);
    }
    SetUserAgent(nullptr);
  }
  if (auto conn = GetConnection()) {
    // The socket may be closed already, by the cancel above or by startServer when the server
    // bound the port itself; an error is therefore expected and logged at debug level only.
    if (auto r = conn->Close(); !r.ok()) log_.Debug("Failed to close SIP server UDP connection", "error", r.error());
    // From here on GetPort answers 0.
    SetConnection(nullptr);
  }
  SetServer(nullptr);
}

// ---------------------------------------------------------------- dial

std::shared_ptr<types::SipSession> Stack::createOutgoingSession(const std::string& number) {
  // The target is the dialled number at the PBX's host and port. Client and contact are read now,
  // so the stack must have been started; earlier the client is null and the contact's port 0.
  braxo::sip::Uri target;
  target.User = number;
  target.Host = config_->Host;
  target.Port = static_cast<int>(config_->Port);
  braxo::DialogUA dua{GetClient(), GetContactHeader(), false};
  return factory_->CreateOutgoingSession(log_, dua, target, config_);
}

}  // namespace calvox::sip::stack
