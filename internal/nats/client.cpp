#include "internal/nats/client.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "internal/nats/bucket.hpp"
#include "pkg/base/timer.hpp"

namespace calvox::nats {

// Closure of one subscription's message handler, freed when the library
// reports the subscription complete. One of the two callbacks is set.
struct SubClosure {
  types::NatsOnMessageCallback cb;
  base::Logger log;
  types::NatsOnRequestCallback request;
  std::weak_ptr<natsConnection> conn;  // where a later reply is published
};

namespace {

int64_t toMillis(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : ms;
}

// Closure of the connection-event handlers: one heap holder per connection,
// freed by the closed handler (the connection's last event) or by a failed
// connect (which never runs a handler).
using EventsHolder = std::shared_ptr<Client::Events>;

void onDisconnected(natsConnection* nc, void* closure) {
  auto& ev = **static_cast<EventsHolder*>(closure);
  // The library passes no error. A loss of the server leaves the connection
  // reconnecting; our own close or drain leaves it closed, which is not an
  // error and writes nothing.
  if (natsConnection_Status(nc) == NATS_CONN_STATUS_CLOSED) return;
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  std::string err = text && *text ? std::string(text) : std::string("EOF");
  ev.log.Warn("NATS disconnected", "error", base::New(RedactURL(err)));
}

void onReconnected(natsConnection* nc, void* closure) {
  auto& ev = **static_cast<EventsHolder*>(closure);
  char buf[1024] = {0};
  if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK) buf[0] = 0;
  ev.log.Info("NATS reconnected", "server", RedactURL(buf));
}

void onClosed(natsConnection*, void* closure) {
  auto* holder = static_cast<EventsHolder*>(closure);
  {
    EventsHolder ev = *holder;
    ev->log.Info("NATS connection closed");
    ev->Offer();
  }
  delete holder;
}

// A request subscription's message: the handler gets a reply function that
// publishes at most once, from any thread, while the connection lives.
void onRequest(SubClosure* c, natsMsg* msg) {
  const char* subject = natsMsg_GetSubject(msg);
  const char* data = natsMsg_GetData(msg);
  int len = natsMsg_GetDataLength(msg);
  std::string payload = data && len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
  const char* replyTo = natsMsg_GetReply(msg);
  types::NatsReplyFunc reply = [conn = c->conn, log = c->log, to = std::string(replyTo ? replyTo : ""),
                                sent = std::make_shared<std::atomic<bool>>(false)](const std::string& text) {
    if (to.empty() || sent->exchange(true)) return;
    auto nc = conn.lock();
    natsStatus s = nc ? natsConnection_Publish(nc.get(), to.c_str(), text.data(), static_cast<int>(text.size()))
                      : NATS_CONNECTION_CLOSED;
    if (s != NATS_OK) log.Error("Failed to publish reply", "error", NatsError(s));
  };
  std::string subj = subject ? subject : "";
  natsMsg_Destroy(msg);
  try {
    c->request(subj, payload, std::move(reply));
  } catch (const std::exception& e) {
    c->log.Error("Message handler failed", "subject", subj, "error", base::New(e.what()));
  } catch (...) {
    c->log.Error("Message handler failed", "subject", subj);
  }
}

void onMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* c = static_cast<SubClosure*>(closure);
  if (c->request) return onRequest(c, msg);
  const char* subject = natsMsg_GetSubject(msg);
  const char* data = natsMsg_GetData(msg);
  int len = natsMsg_GetDataLength(msg);
  std::string payload = data && len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
  std::optional<std::string> reply;
  try {
    reply = c->cb(subject ? subject : "", payload);
  } catch (const std::exception& e) {
    c->log.Error("Message handler failed", "subject", subject ? subject : "", "error", base::New(e.what()));
  } catch (...) {
    c->log.Error("Message handler failed", "subject", subject ? subject : "");
  }
  const char* replyTo = natsMsg_GetReply(msg);
  if (replyTo && *replyTo && reply) {
    natsStatus s = natsConnection_Publish(nc, replyTo, reply->data(), static_cast<int>(reply->size()));
    if (s != NATS_OK) c->log.Error("Failed to publish reply", "error", NatsError(s));
  }
  natsMsg_Destroy(msg);
}

void onSubscriptionComplete(void* closure) { delete static_cast<SubClosure*>(closure); }

}  // namespace

void Client::Events::Offer() {
  {
    base::MutexLock lk(mu);
    if (notice) return;  // the queue holds one already: drop this one
    notice = true;
  }
  cv.notify_all();
}

bool Client::Events::WaitFor(base::Duration d) {
  base::UniqueLock lk(mu);
  if (!lk.WaitFor(cv, d, [this]() REQUIRES(mu) { return notice; })) return false;
  notice = false;
  return true;
}

Client::Client(base::Logger log, std::string serverURL, ClientTimings timings)
    : log_(std::move(log)), serverURL_(std::move(serverURL)), timings_(timings), events_(std::make_shared<Events>()) {
  events_->log = log_;
}

Client::~Client() {
  ConnPtr c;
  {
    base::MutexLock lk(connMu_);
    c = std::move(conn_);
  }
  // Dropping the last reference closes and destroys the connection.
}

std::shared_ptr<Client> NewClient(base::Logger log, std::string serverURL, ClientTimings timings) {
  return std::make_shared<Client>(std::move(log), std::move(serverURL), timings);
}

ConnPtr Client::SharedConn() const {
  base::MutexLock lk(connMu_);
  return conn_;
}

natsConnection* Client::Conn() { return SharedConn().get(); }

natsStatus Client::connectOnce(natsOptions* opts, natsConnection** nc) {
  auto* holder = new EventsHolder(events_);
  natsOptions_SetDisconnectedCB(opts, onDisconnected, holder);
  natsOptions_SetReconnectedCB(opts, onReconnected, holder);
  natsOptions_SetClosedCB(opts, onClosed, holder);
  natsStatus s = natsConnection_Connect(nc, opts);
  if (s != NATS_OK) {
    // A failed connect runs no handler: the holder is ours to free.
    delete holder;
    *nc = nullptr;
  }
  return s;
}

base::Result<void> Client::Start(int64_t maxAttempts) {
  // Connection options: reconnect wait, unlimited reconnects, then the
  // disconnect, reconnect and closed handlers (set per attempt, see
  // connectOnce); everything else keeps the library's defaults.
  // The configured URL may list several servers of a cluster; the library
  // tries each of them, on the first connection and on every reconnection
  // (with the servers the cluster announces besides).
  std::vector<std::string> servers = SplitServerURLs(serverURL_);
  std::vector<const char*> serverPtrs;
  for (const auto& u : servers) serverPtrs.push_back(u.c_str());
  natsOptions* opts = nullptr;
  natsStatus s = serverPtrs.empty() ? NATS_INVALID_ARG : natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetServers(opts, serverPtrs.data(), static_cast<int>(serverPtrs.size()));
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, toMillis(timings_.reconnectWait));
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s != NATS_OK) {
    base::Error err = serverPtrs.empty() ? base::New("no NATS server URL") : NatsError(s);
    if (opts) natsOptions_Destroy(opts);
    log_.Error("Failed to connect to NATS after all attempts", "attempts", maxAttempts, "error", err);
    return err;
  }
  for (int64_t attempt = 1; attempt <= maxAttempts; ++attempt) {
    natsConnection* nc = nullptr;
    if (connectOnce(opts, &nc) == NATS_OK) {
      {
        base::MutexLock lk(connMu_);
        conn_ = AdoptConnection(nc);
      }
      natsOptions_Destroy(opts);
      log_.Info("NATS connected successfully", "attempt", attempt);
      return {};
    }
    log_.Warn("NATS connection failed, retrying...", "attempt", attempt, "maxAttempts", maxAttempts);
    base::Sleep(timings_.retryPauseUnit * attempt);
  }
  natsOptions_Destroy(opts);
  base::Error err = base::New("failed to connect to NATS after " + std::to_string(maxAttempts) + " attempts");
  log_.Error("Failed to connect to NATS after all attempts", "attempts", maxAttempts, "error", err);
  return err;
}

base::Result<void> Client::Subscribe(const std::string& subject, types::NatsOnMessageCallback cb) {
  return subscribe(subject, new SubClosure{std::move(cb), log_, nullptr, {}});
}

base::Result<void> Client::SubscribeRequests(const std::string& subject, types::NatsOnRequestCallback cb) {
  return subscribe(subject, new SubClosure{nullptr, log_, std::move(cb), SharedConn()});
}

base::Result<void> Client::subscribe(const std::string& subject, SubClosure* closure) {
  log_.Debug("Subscribing to subject", "subject", subject);
  ConnPtr c = SharedConn();
  natsSubscription* sub = nullptr;
  natsStatus s = c ? natsConnection_Subscribe(&sub, c.get(), subject.c_str(), onMessage, closure) : NATS_INVALID_ARG;
  if (s != NATS_OK) {
    base::Error err = c ? NatsError(s) : base::New("invalid connection");
    delete closure;
    log_.Error("Failed to subscribe", "subject", subject, "error", err);
    log_.Error("Failed to subscribe to rpc.calvox.>", "error", err);
    return err;
  }
  // From now on the library frees the closure once the subscription is
  // complete. Should it already be closed, the closure is left alone (the
  // handler may be running).
  natsSubscription_SetOnCompleteCB(sub, onSubscriptionComplete, closure);
  s = natsConnection_FlushTimeout(c.get(), toMillis(timings_.flushTimeout));
  if (s != NATS_OK) log_.Warn("Failed to flush connection", "error", NatsError(s));
  auto wrapped = std::make_shared<Subscription>(sub, subject);
  auto& slot = subs_[subject];
  if (slot) replacedSubs_.push_back(std::move(slot));
  slot = std::move(wrapped);
  log_.Info("Listening for messages", "subject", subject);
  return {};
}

base::Result<void> Client::Publish(const std::string& subject, const std::string& data) {
  log_.Debug("Publishing message", "subject", subject);
  ConnPtr c = SharedConn();
  if (!c) {
    base::Error err = base::New("invalid connection");
    log_.Error("Failed to publish message", "subject", subject, "error", err);
    return err;
  }
  natsStatus s = natsConnection_Publish(c.get(), subject.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) {
    base::Error err = NatsError(s);
    log_.Error("Failed to publish message", "subject", subject, "error", err);
    return err;
  }
  s = natsConnection_FlushTimeout(c.get(), toMillis(timings_.flushTimeout));
  if (s != NATS_OK) {
    base::Error err = NatsError(s);
    log_.Warn("Failed to flush after publish", "error", err);
    return err;
  }
  return {};
}

base::Result<std::string> Client::Request(const std::string& subject, const std::string& data, base::Duration timeout) {
  log_.Debug("Sending request", "subject", subject);
  ConnPtr c = SharedConn();
  if (!c) {
    base::Error err = base::New("invalid connection");
    log_.Error("Failed to send request", "subject", subject, "error", err);
    return err;
  }
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, c.get(), subject.c_str(), data.data(), static_cast<int>(data.size()),
                                        toMillis(timeout));
  if (s != NATS_OK) {
    base::Error err = NatsError(s);
    log_.Error("Failed to send request", "subject", subject, "error", err);
    return err;
  }
  const char* d = natsMsg_GetData(reply);
  int len = natsMsg_GetDataLength(reply);
  std::string out = d && len > 0 ? std::string(d, static_cast<size_t>(len)) : std::string();
  natsMsg_Destroy(reply);
  return out;
}

void Client::Stop() {
  log_.Info("Stopping nats...");
  ConnPtr c = SharedConn();
  if (c) {
    natsStatus s = natsConnection_FlushTimeout(c.get(), toMillis(timings_.flushTimeout));
    if (s != NATS_OK) log_.Error("Error flushing nats connection", "error", NatsError(s));
    s = natsConnection_Drain(c.get());
    if (s != NATS_OK) log_.Warn("Failed to drain connection", "error", NatsError(s));
    if (events_->WaitFor(timings_.closeWait)) {
      log_.Info("NATS cleanup completed successfully");
    } else {
      log_.Warn("NATS cleanup timeout, forcing close");
      natsConnection_Close(c.get());
    }
    base::MutexLock lk(connMu_);
    if (conn_ == c) conn_.reset();
  }
  log_.Info("Nats stoped");
}

namespace {
base::Result<std::shared_ptr<types::Bucket>> asBucket(base::Result<std::shared_ptr<Bucket>> r) {
  if (!r.ok()) return r.error();
  return std::shared_ptr<types::Bucket>(std::move(*r));
}
}  // namespace

// The buckets log through the client's logger, which is the process-wide one.
base::Result<std::shared_ptr<types::Bucket>> Client::NewAliveBucket(int64_t keepAliveInterval) {
  return asBucket(nats::NewAliveBucket(SharedConn(), keepAliveInterval, log_));
}

base::Result<std::shared_ptr<types::Bucket>> Client::NewRoutingBucket() {
  return asBucket(nats::NewRoutingBucket(SharedConn(), log_));
}

base::Result<std::shared_ptr<types::Bucket>> Client::NewSoftphonesBucket() {
  return asBucket(nats::NewSoftphonesBucket(SharedConn(), log_));
}

}  // namespace calvox::nats
