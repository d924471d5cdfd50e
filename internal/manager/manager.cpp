/*
 * Joins the alive writer, candidate buffer, reconciler and request router into one object that
 * mostly forwards calls to them. Instances come from NewManager, because wiring needs an object a
 * shared_ptr already owns. Start subscribes to requests, binds the bucket handlers and then stays
 * in the keep-alive loop on the calling thread. From there a bucket change leads to a reconciler
 * cycle, and a NATS request goes to the request router. Stop has to come from another thread: it
 * closes the parts in a fixed order and then releases Start. Callbacks handed out here hold the
 * manager weakly, so none of them keeps it alive.
 */
#include "internal/manager/manager.hpp"

#include <algorithm>
#include <iterator>

#include "internal/logging/logging.hpp"
#include "internal/manager/alive_writer.hpp"
#include "internal/manager/candidate_buffer.hpp"
#include "internal/manager/manager_internal.hpp"
#include "internal/manager/reconciler.hpp"
#include "internal/manager/request_router.hpp"
#include "internal/utils/string.hpp"

namespace calvox::manager {

std::string successResponse(const std::string& text) {
  // Empty text gives an empty list, not a list holding an empty string. For example "ok" gives [1,
  // ["ok"]].
  if (text.empty()) return "[1, []]";
  return "[1, [\"" + utils::JsonStringBody(text) + "\"]]";
}

// The text is a bare string here, not wrapped in a list as on success: "no" gives [0, "no"].
std::string failureResponse(const std::string& text) { return "[0, \"" + utils::JsonStringBody(text) + "\"]"; }

Manager::Span internal::StartSpan(const std::shared_ptr<otel::Tracer>& tracer, const base::Context& ctx,
                                  std::string_view name, std::vector<base::Attr> attrs) {
  // A null tracer falls back to the global one, so callers needn't check theirs.
  auto t = tracer ? tracer : otel::GetTracer("manager");
  // With tracing off, the span starts without attributes, which saves building the options; the
  // context still comes from Start.
  if (!t->Enabled()) return Manager::Span(t->Start(ctx, name));
  otel::SpanStartOptions opts;
  opts.attributes.push_back(base::A("component", "manager"));
  for (auto& a : attrs) opts.attributes.push_back(std::move(a));
  auto [c, s] = t->Start(ctx, name, opts);
  return Manager::Span(std::move(c), std::move(s));
}

// Members are initialised in the order the class declares them, not in the order of this list, so
// options_ must stay declared after log_, which reads options.log before options is moved from. A
// null config becomes a default one, which lets the getters below dereference it unchecked.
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
  // The registration is null when there was no meter or registering failed. A destructor has
  // nobody to hand an error to, so the result is dropped.
  if (metricsRegistration_) (void)metricsRegistration_->Unregister();
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<types::NATSClient> natsClient,
                                    std::shared_ptr<types::Router> router,
                                    std::shared_ptr<types::NetworkProvider> networkProvider,
                                    std::shared_ptr<const config::Config> config, Factories factories,
                                    Options options) {
  auto m = std::make_shared<Manager>(std::move(natsClient), std::move(router), std::move(networkProvider),
                                     std::move(config), std::move(factories), std::move(options));
  // wire can't run in the constructor, where weak_from_this would still be empty. It must also
  // come before registerMetrics, whose callback uses reconciler_ without a null check.
  m->wire();
  m->registerMetrics();
  return m;
}

void Manager::wire() {
  std::weak_ptr<Manager> weak = weak_from_this();
  candidates_ = std::make_shared<CandidateBuffer>(options_.pendingCandidateTTL);

  // The writer lists the reconciler's running set, made below.
  AliveWriter::Deps ad;
  ad.log = log_;
  ad.router = router_;
  ad.location = GetLocation();
  // The manager owns the writer, so a strong pointer here would form a cycle and neither would be
  // freed. The check of reconciler_ covers the time before wire has made it; the list is then
  // empty.
  ad.runningNames = [weak] {
    auto self = weak.lock();
    return self && self->reconciler_ ? self->reconciler_->getRunningCalVoxsList() : std::vector<std::string>{};
  };
  ad.tracer = tracer_;
  alive_ = AliveWriter::New(std::move(ad));

  std::weak_ptr<AliveWriter> alive = alive_;
  std::weak_ptr<CandidateBuffer> candidates = candidates_;
  Reconciler::Deps rd;
  rd.log = log_;
  rd.config = config_;
  rd.router = router_;
  rd.network = networkProvider_;
  rd.factories = factories_;
  rd.options = options_;
  rd.tracer = tracer_;
  rd.owner = [weak]() -> std::shared_ptr<types::Manager> { return weak.lock(); };
  // This one waits until the write is done or refused, whereas signalKeepAlive below only leaves a
  // token for the loop and returns.
  rd.sendKeepAlive = [alive](const base::Context& ctx) {
    if (auto a = alive.lock()) a->SendKeepAlive(ctx);
  };
  rd.signalKeepAlive = [alive] {
    if (auto a = alive.lock()) a->signalKeepAlive();
  };
  rd.stopped = [candidates] {
    if (auto c = candidates.lock()) c->purgeExpiredCandidates();
  };
  reconciler_ = Reconciler::New(std::move(rd));

  // The values follow the field order of Deps, so a field added or moved there must be matched
  // here. The nullptr holds the place of find, which is set just below.
  RequestRouter::Deps qd{
      log_, config_, natsClient_, nullptr, factories_.NewWebRtc, candidates_, options_.maxRequestsAtOnce, tracer_};
  qd.find = [reconciler = std::weak_ptr<Reconciler>(reconciler_)](const std::string& userHash) {
    auto r = reconciler.lock();
    // A reconciler already gone looks the same to the request router as a user without a
    // softphone: both give null.
    return r ? r->getCalVox(userHash) : nullptr;
  };
  requests_ = RequestRouter::New(std::move(qd));
}

Manager::Span Manager::startSpan(const base::Context& ctx, std::string_view name, std::vector<base::Attr> attrs) {
  return internal::StartSpan(tracer_, ctx, name, std::move(attrs));
}

// ---------------------------------------------------------------- metrics

void Manager::registerMetrics() {
  if (!meter_) return;
  auto count = meter_->NewInt64ObservableGauge("running_calvox_count");
  auto list = meter_->NewInt64ObservableGauge("running_calvox_list");
  // The gauges are independent: one that couldn't be made stays null and is skipped in the
  // callback, while the other still reports.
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
        if (self->runningCalVoxCount_) {
          obs.ObserveInt64(*self->runningCalVoxCount_, static_cast<int64_t>(self->reconciler_->Count()),
                           base::Attrs("location", location));
        }
        if (self->runningCalVoxsList_) {
          for (const auto& name : self->reconciler_->getRunningCalVoxsList()) {
            // The value is a constant 1 and the name travels as an attribute. Two running
            // softphones, a and b, thus give two points of 1, told apart by username.
            obs.ObserveInt64(*self->runningCalVoxsList_, 1, base::Attrs("username", name, "location", location));
          }
        }
        return {};
      },
      gauges);
  // Losing the metrics is not fatal: the manager goes on without them.
  if (!reg.ok()) {
    log_.Error("Failed to register metrics callback", "error", reg.error());
    return;
  }
  metricsRegistration_ = *reg;
}

// ---------------------------------------------------------------- the parts' faces

std::map<std::string, std::shared_ptr<types::CalVox>> Manager::GetRunningCalVoxs() { return reconciler_->Running(); }

std::vector<int64_t> Manager::GetUsedSipPorts() { return reconciler_->UsedSipPorts(); }

void Manager::ManageCalVoxs(const base::Context& ctx) { reconciler_->ManageCalVoxs(ctx); }

base::Result<void> Manager::RestartCalVox(const base::Context& ctx, const std::string& userHash) {
  return reconciler_->Restart(ctx, userHash);
}

void Manager::SendKeepAlive(const base::Context& ctx) { alive_->SendKeepAlive(ctx); }

std::vector<std::string> Manager::getRunningCalVoxsInAllLocations(const base::Context& ctx) {
  auto names = reconciler_->runningInAllLocations(ctx);
  std::vector<std::string> out(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  // Sorting makes the result independent of the order in which the reconciler's collection yields
  // the names.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> Manager::onNatsMessage(const std::string& subject, const std::string& data) {
  return requests_->onNatsMessage(subject, data);
}

void Manager::onNatsRequest(const std::string& subject, const std::string& data, types::NatsReplyFunc reply) {
  requests_->onNatsRequest(subject, data, std::move(reply));
}

size_t Manager::pendingCandidateUsers() { return candidates_->pendingCandidateUsers(); }

// ---------------------------------------------------------------- settings

std::shared_ptr<const config::Config> Manager::GetConfig() { return config_; }

std::string Manager::GetLocation() { return GetConfig()->CalVox.Location; }

std::vector<std::string> Manager::GetBlacklist() { return GetConfig()->CalVox.BlacklistNames(); }

int64_t Manager::getKeepAliveInterval() { return GetConfig()->CalVox.KeepAliveInterval; }

std::string Manager::getNatsSubject() { return GetConfig()->Nats.Subject; }

bool Manager::getStopping() { return reconciler_->getStopping(); }

// ---------------------------------------------------------------- bucket handlers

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
        // This check runs on the watcher's thread, before anything is posted, so a burst of
        // changes doesn't pile up steps.
        if (!self || self->reconciler_->CycleQueued()) return;
        // The step may run after this call has returned, so the bucket and the change are captured
        // by value. The manager is locked again inside, as it may be gone by then.
        self->reconciler_->PostChange([weak, fn, b, c] {
          if (auto m = weak.lock()) ((*m).*fn)(b, c, types::TextMap());
        });
      };
    };
    // A bucket the router doesn't have is passed over, and the others are still bound.
    if (auto b = router_->GetSoftphonesBucket()) b->OnChange(bind(&Manager::OnSoftPhonesBucketChange));
    if (auto b = router_->GetRoutingBucket()) b->OnChange(bind(&Manager::OnRoutingBucketChange));
    if (auto b = router_->GetAliveBucket()) b->OnChange(bind(&Manager::OnAliveBucketChange));
  }
  span.Ok("router setup complete");
}

void Manager::onBucketChange(const char* spanName, const char* debugLine) {
  // A change posted before the stop can still arrive here during it, and must not begin another
  // cycle.
  if (getStopping()) return;
  auto span = startSpan(base::Context::Background(), spanName);
  // A null debugLine means no log line; the alive bucket's handler passes one.
  if (debugLine) log_.Debug(debugLine);
  ManageCalVoxs(span.ctx);
  span.Ok("handled");
}

void Manager::OnSoftPhonesBucketChange(const std::shared_ptr<types::Bucket>&, const types::BucketChange&,
                                       const types::TextMap&) {
  onBucketChange("manager.on_softphones_bucket_change", "OnSoftPhonesBucketChange called");
}

void Manager::OnRoutingBucketChange(const std::shared_ptr<types::Bucket>&, const types::BucketChange&,
                                    const types::TextMap&) {
  onBucketChange("manager.on_routing_bucket_change", "OnRoutingBucketChange called");
}

void Manager::OnAliveBucketChange(const std::shared_ptr<types::Bucket>&, const types::BucketChange&,
                                  const types::TextMap&) {
  onBucketChange("manager.on_alive_bucket_change", nullptr);
}

// ---------------------------------------------------------------- life cycle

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
  // Without a subscription nothing else is set up: no bucket handlers and no keep-alive loop, and
  // Start returns at once.
  if (!st.ok()) {
    span.Fail(st.error());
    log_.Error("Failed to subscribe to rpc.calvox.", "error", st.error());
    return;
  }
  setupRouter();
  // Blocks here for the whole running time. False means an interval of zero or less, and Start
  // then returns without waiting for stopCh_.
  if (!alive_->mainLoop(span.ctx, getKeepAliveInterval())) return;
  // Stop sets this after cleanup, so a normal return from Start means that the softphones have
  // been told to stop and the alive entry's delete has been tried.
  stopCh_.Wait();
}

void Manager::removeBucketCallbacks(const base::Context& ctx) {
  auto rb = startSpan(ctx, "manager.remove_bucket_callbacks");
  rb.Attr("router.exists", router_ != nullptr);
  if (!router_) {
    rb.Ok("no router");
    return;
  }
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

void Manager::cleanup(const base::Context& ctx) {
  auto span = startSpan(ctx, "manager.cleanup");
  // Has to come first: the delete below is itself a change in the alive bucket, and onBucketChange
  // ignores changes once stopping is set.
  reconciler_->setStopping();
  // After a write in flight, none more: nothing writes the entry after the
  // delete.
  alive_->Close();
  // After a cycle in flight and the starts it queued: none of them starts a
  // softphone after this.
  reconciler_->Close();
  // A failed delete is recorded and logged but doesn't end the cleanup, because the callbacks and
  // softphones must still be dealt with.
  if (auto st = alive_->Delete(); !st.ok()) {
    span.span->RecordError(st.error());
    log_.Error("Failed to delete location from keepAlive bucket", "err", st.error());
  }
  removeBucketCallbacks(span.ctx);
  // Runs after the reconciler's Close, when the set of softphones to stop can no longer grow.
  reconciler_->StopAll(span.ctx);
  span.Ok("cleanup complete");
}

void Manager::Stop(const base::Context& ctx) {
  // The exchange lets one caller through. A second call returns at once, without waiting for the
  // first one's cleanup to finish.
  if (stopped_.exchange(true)) return;
  auto span = startSpan(ctx, "manager.stop");
  log_.Info("Stopping manager");
  cleanup(span.ctx);
  log_.Info("Manager stopped");
  // The loop is still running during cleanup. Its ticks do no harm there, because the closed
  // writer refuses them; only now is it told to end.
  alive_->StopLoop();
  stopCh_.Set();
  span.Ok("stopped");
}

}  // namespace calvox::manager
