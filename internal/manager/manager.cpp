#include "internal/manager/manager.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "internal/logging/logging.hpp"
#include "internal/manager/manager_internal.hpp"
#include "internal/utils/entries.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/timer.hpp"

namespace calvox::manager {

namespace {

// Local time "YYYY-MM-DD HH:MM:SS", no fraction, no zone.
std::string lastSeenText(base::WallTime t) {
  std::time_t tt = base::WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string successResponse(const std::string& text) {
  if (text.empty()) return "[1, []]";
  return "[1, [\"" + utils::JsonStringBody(text) + "\"]]";
}

std::string failureResponse(const std::string& text) { return "[0, \"" + utils::JsonStringBody(text) + "\"]"; }

Manager::Manager(std::shared_ptr<types::NATSClient> natsClient, std::shared_ptr<types::Router> router,
                 std::shared_ptr<types::NetworkProvider> networkProvider, std::shared_ptr<const config::Config> config,
                 Factories factories, Options options)
    : log_(options.log ? *options.log : logging::GetLogger()),
      config_(config ? std::move(config) : std::make_shared<const config::Config>()),
      router_(std::move(router)),
      natsClient_(std::move(natsClient)),
      networkProvider_(std::move(networkProvider)),
      tracer_(otel::GetTracer("manager")),
      meter_(otel::GetMeter("manager")),
      factories_(std::move(factories)),
      options_(std::move(options)) {}

Manager::~Manager() {
  if (metricsRegistration_) (void)metricsRegistration_->Unregister();
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<types::NATSClient> natsClient,
                                    std::shared_ptr<types::Router> router,
                                    std::shared_ptr<types::NetworkProvider> networkProvider,
                                    std::shared_ptr<const config::Config> config, Factories factories,
                                    Options options) {
  auto m = std::make_shared<Manager>(std::move(natsClient), std::move(router), std::move(networkProvider),
                                     std::move(config), std::move(factories), std::move(options));
  m->registerMetrics();
  return m;
}

Manager::Span Manager::startSpan(const base::Context& ctx, std::string_view name, std::vector<base::Attr> attrs) {
  auto tracer = tracer_ ? tracer_ : otel::GetTracer("manager");
  otel::SpanStartOptions opts;
  opts.attributes.push_back(base::A("component", "manager"));
  for (auto& a : attrs) opts.attributes.push_back(std::move(a));
  auto [c, s] = tracer->Start(ctx, name, opts);
  return Span(std::move(c), std::move(s));
}

// ---------------------------------------------------------------- metrics

void Manager::registerMetrics() {
  if (!meter_) return;
  auto count = meter_->NewInt64ObservableGauge("running_calvox_count");
  auto list = meter_->NewInt64ObservableGauge("running_calvox_list");
  if (count.ok()) runningCalVoxCount_ = *count;
  if (list.ok()) runningCalVoxsList_ = *list;
  std::vector<std::shared_ptr<const otel::Int64ObservableGauge>> gauges;
  if (runningCalVoxCount_) gauges.push_back(runningCalVoxCount_);
  if (runningCalVoxsList_) gauges.push_back(runningCalVoxsList_);
  auto reg = meter_->RegisterCallback(
      [weak = weak_from_this()](const base::Context&, otel::Observer& obs) -> base::Result<void> {
        auto self = weak.lock();
        if (!self) return {};
        std::string location = self->GetLocation();
        size_t n;
        {
          base::ReaderLock lk(self->calVoxsMu_);
          n = self->calVoxs_.size();
        }
        if (self->runningCalVoxCount_) {
          obs.ObserveInt64(*self->runningCalVoxCount_, static_cast<int64_t>(n), base::Attrs("location", location));
        }
        if (self->runningCalVoxsList_) {
          for (const auto& name : self->getRunningCalVoxsList()) {
            obs.ObserveInt64(*self->runningCalVoxsList_, 1, base::Attrs("username", name, "location", location));
          }
        }
        return {};
      },
      gauges);
  if (!reg.ok()) {
    log_.Error("Failed to register metrics callback", "error", reg.error());
    return;
  }
  metricsRegistration_ = *reg;
}

// ---------------------------------------------------------------- the map

std::map<std::string, std::shared_ptr<types::CalVox>> Manager::GetRunningCalVoxs() {
  base::ReaderLock lk(calVoxsMu_);
  return calVoxs_;
}

std::shared_ptr<types::CalVox> Manager::getCalVox(const std::string& userHash) {
  base::ReaderLock lk(calVoxsMu_);
  auto it = calVoxs_.find(userHash);
  return it == calVoxs_.end() ? nullptr : it->second;
}

bool Manager::tryAddCalVox(const std::string& userHash, std::shared_ptr<types::CalVox> calVox) {
  base::WriterLock lk(calVoxsMu_);
  return calVoxs_.emplace(userHash, std::move(calVox)).second;
}

bool Manager::takeCalVox(const std::string& userHash, const std::shared_ptr<types::CalVox>& calVox) {
  base::WriterLock lk(calVoxsMu_);
  auto it = calVoxs_.find(userHash);
  if (it == calVoxs_.end() || it->second != calVox) return false;
  calVoxs_.erase(it);
  return true;
}

std::vector<int64_t> Manager::GetUsedSipPorts() {
  std::vector<int64_t> ports;
  for (const auto& [hash, cv] : GetRunningCalVoxs()) {
    if (auto stack = cv->GetSipStack()) ports.push_back(stack->GetPort());
  }
  return ports;
}

std::vector<std::shared_ptr<types::CalVox>> Manager::runningSoftphones() {
  std::vector<std::shared_ptr<types::CalVox>> out;
  base::ReaderLock lk(calVoxsMu_);
  out.reserve(calVoxs_.size());
  for (const auto& [hash, cv] : calVoxs_) out.push_back(cv);
  return out;
}

NameSet Manager::getActiveCallUsers() {
  NameSet users;
  for (const auto& cv : runningSoftphones()) {
    if (!cv->GetActiveCall()) continue;
    if (auto cfg = cv->GetConfig()) users.insert(cfg->UserName);
  }
  return users;
}

std::vector<std::string> Manager::getRunningCalVoxsList() {
  auto running = runningSoftphones();
  std::vector<std::string> names;
  names.reserve(running.size());
  for (const auto& cv : running) {
    if (auto cfg = cv->GetConfig()) names.push_back(cfg->UserName);
  }
  return names;
}

// ---------------------------------------------------------------- settings

std::shared_ptr<const config::Config> Manager::GetConfig() { return config_; }

std::string Manager::GetLocation() { return GetConfig()->CalVox.Location; }

std::vector<std::string> Manager::GetBlacklist() { return GetConfig()->CalVox.BlacklistNames(); }

int64_t Manager::getKeepAliveInterval() { return GetConfig()->CalVox.KeepAliveInterval; }

std::string Manager::getNatsSubject() { return GetConfig()->Nats.Subject; }

base::Duration Manager::aliveMaxAge() {
  int64_t interval = getKeepAliveInterval();
  if (interval <= 0) return base::Duration::zero();
  return std::chrono::seconds(interval) * 2;
}

bool Manager::getStopping() {
  base::MutexLock lk(mu_);
  return stopping_;
}

void Manager::postBucketChange(std::function<void()> handler) {
  if (cycleQueued_.exchange(true)) return;
  std::weak_ptr<Manager> weak = weak_from_this();
  cycleLane_->Post([weak, handler = std::move(handler)] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the cycle reads anything: a change from now on queues
    // the next one.
    self->cycleQueued_.store(false);
    handler();
  });
}

// ---------------------------------------------------------------- keep-alive

void Manager::signalKeepAlive(const std::shared_ptr<types::SipCall>&) {
  {
    base::MutexLock lk(loopMu_);
    keepAliveToken_ = true;  // a token already pending stands for this one too
  }
  loopWake_.notify_all();
}

std::string Manager::buildKeepAliveMessage(const base::Context& ctx) {
  auto span = startSpan(ctx, "manager.build_keep_alive_message");
  utils::KeepAlivePayload p;
  p.LastSeen = lastSeenText(base::WallClock::now());
  p.Version = std::string(utils::version);
  p.RunningCalVoxs = getRunningCalVoxsList();
  span.Attr("version", p.Version, "running.count", static_cast<int64_t>(p.RunningCalVoxs.size()));
  std::string text = utils::MarshalKeepAlivePayload(p);
  span.Attr("payload.size", static_cast<int64_t>(text.size()));
  span.Ok("message built");
  return text;
}

void Manager::SendKeepAlive(const base::Context& ctx) {
  auto span = startSpan(ctx, "manager.send_keep_alive");
  {
    auto admit = startSpan(span.ctx, "manager.can_send_keep_alive");
    base::UniqueLock lk(mu_);
    if (sendingKeepAlive_) {
      admit.Attr("already.sending", true);
      admit.Ok("already sending");
      span.Ok("cannot send keepalive");
      return;
    }
    if (stopping_) {
      lk.Unlock();
      admit.Attr("stopping", true);
      admit.Ok("stopping");
      log_.Warn("Calvox is stopping aborting send keep alive");
      span.Ok("cannot send keepalive");
      return;
    }
    if (!router_ || !router_->GetAliveBucket()) {
      lk.Unlock();
      admit.Attr("router.ready", false);
      admit.Ok("router not ready");
      log_.Warn("Router or aliveBucket not initialized, skipping keep alive");
      span.Ok("cannot send keepalive");
      return;
    }
    sendingKeepAlive_ = true;
    admit.Ok("can send");
  }
  struct Done {
    Manager* m;
    ~Done() {
      {
        base::MutexLock lk(m->mu_);
        m->sendingKeepAlive_ = false;
      }
      m->keepAliveIdle_.notify_all();
    }
  } done{this};

  auto bucket = router_ ? router_->GetAliveBucket() : nullptr;
  if (!bucket) {
    span.Attr("router.ready", false);
    span.Error("router not ready");
    log_.Warn("Router or aliveBucket not initialized, skipping keep alive");
    return;
  }
  span.Attr("router.ready", true);
  std::string msg = buildKeepAliveMessage(span.ctx);
  base::Result<void> st;
  {
    auto put = startSpan(span.ctx, "manager.send_keep_alive_message",
                         base::Attrs("location", GetLocation(), "message.size", static_cast<int64_t>(msg.size())));
    st = bucket->Put(GetLocation(), msg);
    if (st.ok()) {
      put.Ok("message sent");
    } else {
      put.Fail(st.error());
    }
  }
  if (!st.ok()) {
    span.Fail(st.error());
    log_.Error("Failed to send keep alive", "error", st.error());
    return;
  }
  span.Ok("keepalive sent");
}

std::vector<std::string> Manager::getRunningCalVoxsInAllLocations(const base::Context& ctx) {
  auto names = runningInAllLocations(ctx);
  std::vector<std::string> out(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  std::sort(out.begin(), out.end());
  return out;
}

NameSet Manager::runningInAllLocations(const base::Context& ctx) {
  auto span = startSpan(ctx, "manager.get_running_calvoxs_all_locations");
  std::shared_ptr<types::Bucket> alive;
  {
    auto avail = startSpan(span.ctx, "manager.is_alive_data_available");
    alive = router_ ? router_->GetAliveBucket() : nullptr;
    avail.Attr("available", alive != nullptr);
    avail.Ok(alive ? "available" : "not available");
  }
  if (!alive) {
    log_.Warn("Router or aliveBucket not initialized");
    span.Attr("total.count", int64_t{0});
    span.Ok("no alive data");
    return {};
  }
  NameSet names;
  {
    auto collect = startSpan(span.ctx, "manager.collect_running_calvoxs");
    auto entries = alive->GetEntries();
    collect.Attr("locations.count", static_cast<int64_t>(entries.size()));
    auto maxAge = aliveMaxAge();
    auto now = base::WallClock::now();
    for (const auto& [location, entry] : entries) {
      auto add = startSpan(collect.ctx, "manager.add_calvoxs_from_location", base::Attrs("location", location));
      // A location that stopped writing (it crashed: the server does not
      // report the expiry to watchers) no longer holds its users.
      if (!types::IsFreshEntry(entry, maxAge, now)) {
        log_.Debug("Ignoring stale alive entry", "location", location, "age", now - entry.Updated);
        add.Ok("stale");
        continue;
      }
      auto payload = utils::ParseKeepAlivePayload(entry.Value);
      if (!payload.ok()) {
        add.Fail(payload.error());
        log_.Warn("Failed to unmarshal alive data", "location", location, "error", payload.error());
        continue;
      }
      for (const auto& n : payload->RunningCalVoxs) names.insert(n);
      add.Attr("calvoxs.count", static_cast<int64_t>(payload->RunningCalVoxs.size()));
      add.Ok("added");
    }
    collect.Attr("total.count", static_cast<int64_t>(names.size()));
    collect.Ok("collection complete");
  }
  span.Attr("total.count", static_cast<int64_t>(names.size()));
  span.Ok("collection complete");
  return names;
}

// ---------------------------------------------------------------- life cycle

void Manager::setupRouter() {
  auto span = startSpan(base::Context::Background(), "manager.setup_router");
  if (router_) {
    std::weak_ptr<Manager> weak = weak_from_this();
    // The watcher hands the change on and goes back to its updates at once.
    // A change that finds a cycle queued costs nothing more: that cycle reads
    // the buckets after it. The handlers read the buckets themselves, so the
    // snapshot (every entry of the bucket) is not copied along.
    auto bind = [weak](void (Manager::*fn)(const std::shared_ptr<types::Bucket>&, const types::BucketChange&,
                                           const types::TextMap&)) {
      return [weak, fn](const std::shared_ptr<types::Bucket>& b, const types::BucketChange& c, const types::TextMap&) {
        auto self = weak.lock();
        if (!self || self->cycleQueued_.load()) return;
        self->postBucketChange([weak, fn, b, c] {
          if (auto m = weak.lock()) ((*m).*fn)(b, c, types::TextMap());
        });
      };
    };
    if (auto b = router_->GetSoftphonesBucket()) b->OnChange(bind(&Manager::OnSoftPhonesBucketChange));
    if (auto b = router_->GetRoutingBucket()) b->OnChange(bind(&Manager::OnRoutingBucketChange));
    if (auto b = router_->GetAliveBucket()) b->OnChange(bind(&Manager::OnAliveBucketChange));
  }
  span.Ok("router setup complete");
}

bool Manager::mainLoop(const base::Context& ctx) {
  auto span = startSpan(ctx, "manager.main_loop");
  int64_t interval = getKeepAliveInterval();
  if (interval <= 0) {
    // A ticker cannot have a non-positive period: the loop fails as a whole.
    auto err = base::New("non-positive interval for NewTicker");
    auto rec = startSpan(ctx, "manager.panic_recovery");
    rec.Fail(err);
    rec.Error("panic recovered");
    log_.Error("Manager task panicked", "error", err);
    return false;
  }
  const base::Duration period = std::chrono::seconds(interval);
  span.span->AddEvent("sending initial keepalive");
  SendKeepAlive(span.ctx);
  // The ticks come from a timer of the runtime, re-armed after each one.
  std::weak_ptr<Manager> weak = weak_from_this();
  auto next = base::Now() + period;
  auto ticks = base::AfterFunc(period, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      base::MutexLock lk(self->loopMu_);
      self->tickDue_ = true;
    }
    self->loopWake_.notify_all();
  });
  // The timer's function runs on a pool task, which a pool crowded with
  // softphone starts and SIP work may serve late; the loop's own wait on the
  // steady clock is the backstop, so the alive entry never outlives its
  // time-to-live for want of a tick while the service runs.
  auto due = base::Clock::now() + period;
  for (;;) {
    bool tick = false;
    {
      base::UniqueLock lk(loopMu_);
      bool woken =
          lk.WaitUntil(loopWake_, due, [this]() REQUIRES(loopMu_) { return loopStop_ || keepAliveToken_ || tickDue_; });
      if (loopStop_) break;
      if (woken && keepAliveToken_) {
        keepAliveToken_ = false;
      } else {
        // The tick's write stands for a token pending beside it too.
        tickDue_ = false;
        keepAliveToken_ = false;
        tick = true;
      }
    }
    if (tick) {
      // At most one pending tick: ticks that fell due meanwhile are dropped.
      auto now = base::Now();
      while (next <= now) next += period;
      ticks->Reset(next - now);
      auto steadyNow = base::Clock::now();
      while (due <= steadyNow) due += period;
      span.span->AddEvent("ticker fired");
    } else {
      span.span->AddEvent("keepalive signal received");
    }
    SendKeepAlive(span.ctx);
  }
  ticks->Stop();
  span.Ok("stop signal received");
  return true;
}

void Manager::Start(const base::Context& ctx) {
  auto span = startSpan(ctx, "manager.start");
  std::weak_ptr<Manager> weak = weak_from_this();
  base::Result<void> st =
      natsClient_ ? natsClient_->SubscribeRequests(
                        getNatsSubject(),
                        [weak](const std::string& subject, const std::string& data, types::NatsReplyFunc reply) {
                          if (auto self = weak.lock()) self->onNatsRequest(subject, data, std::move(reply));
                        })
                  : base::Result<void>(base::New("no NATS client"));
  if (!st.ok()) {
    span.Fail(st.error());
    log_.Error("Failed to subscribe to rpc.calvox.", "error", st.error());
    return;
  }
  setupRouter();
  if (!mainLoop(span.ctx)) return;
  stopCh_.Wait();
}

void Manager::stopSoftphone(const base::Context& ctx, const std::string& userHash,
                            const std::shared_ptr<types::CalVox>& cv) {
  (void)userHash;
  cv->Stop(ctx);
  releaseSipPort(cv);  // only now is its socket closed
  purgeExpiredCandidates();
}

void Manager::cleanup(const base::Context& ctx) {
  auto span = startSpan(ctx, "manager.cleanup");
  {
    // Set stopping for good, then wait for an alive write in flight and take
    // the writer's place, so that nothing writes the entry after the delete.
    base::UniqueLock lk(mu_);
    stopping_ = true;
    while (sendingKeepAlive_) lk.Wait(keepAliveIdle_);
    sendingKeepAlive_ = true;
  }
  // Wait for a running cycle, then for the starts it queued: none of them can
  // start a softphone after this.
  base::MutexLock cycle(manageMu_);
  closeStarts();

  if (router_) {
    if (auto alive = router_->GetAliveBucket()) {
      auto st = alive->Del(GetLocation());
      if (!st.ok()) {
        span.span->RecordError(st.error());
        log_.Error("Failed to delete location from keepAlive bucket", "err", st.error());
      }
    }
  }
  {
    auto rb = startSpan(span.ctx, "manager.remove_bucket_callbacks");
    rb.Attr("router.exists", router_ != nullptr);
    if (!router_) {
      rb.Ok("no router");
    } else {
      if (auto b = router_->GetSoftphonesBucket()) {
        b->ClearCallbacks();
        log_.Debug("Cleared softphones bucket callbacks");
      }
      if (auto b = router_->GetRoutingBucket()) {
        b->ClearCallbacks();
        log_.Debug("Cleared routing bucket callbacks");
      }
      if (auto b = router_->GetAliveBucket()) {
        b->ClearCallbacks();
        log_.Debug("Cleared alive bucket callbacks");
      }
      rb.Ok("callbacks cleared");
    }
  }
  stopCalVoxs(span.ctx, nullptr, {});
  {
    base::MutexLock lk(mu_);
    sendingKeepAlive_ = false;
  }
  keepAliveIdle_.notify_all();
  span.Ok("cleanup complete");
}

void Manager::Stop(const base::Context& ctx) {
  {
    base::MutexLock lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  auto span = startSpan(ctx, "manager.stop");
  log_.Info("Stopping manager");
  cleanup(span.ctx);
  log_.Info("Manager stopped");
  {
    base::MutexLock lk(loopMu_);
    loopStop_ = true;
  }
  loopWake_.notify_all();
  stopCh_.Set();
  span.Ok("stopped");
}

}  // namespace calvox::manager
