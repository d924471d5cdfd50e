// The SDK meter provider, its callbacks and the periodic reader.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "internal/otel/batch.hpp"
#include "internal/otel/sdk.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::otel {

namespace {

const base::Error& errReaderShutdown() {
  return base::Sentinel([] { return "reader is shutdown"; });
}

// A stable text key of an attribute set (keys sorted, last value of a key kept).
std::vector<base::Attr> normalize(const std::vector<base::Attr>& attrs) {
  std::vector<base::Attr> out;
  for (const auto& a : attrs) {
    if (a.key.empty()) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const base::Attr& x) { return x.key == a.key; });
    if (it != out.end()) {
      it->value = a.value;
    } else {
      out.push_back(a);
    }
  }
  std::sort(out.begin(), out.end(), [](const base::Attr& x, const base::Attr& y) { return x.key < y.key; });
  return out;
}

std::string setKey(const std::vector<base::Attr>& sorted) {
  std::string k;
  for (const auto& a : sorted) {
    k += a.key;
    k += '\x1f';
    k += std::to_string(static_cast<int>(a.value.kind()));
    k += ':';
    k += a.value.String();
    k += '\x1e';
  }
  return k;
}

class sdkRegistration;

}  // namespace

struct SdkMeterProvider::Pipeline {
  std::shared_ptr<const Resource> resource;
  base::WallTime start = base::WallClock::now();
  base::Mutex mu;
  std::vector<std::shared_ptr<sdkRegistration>> regs GUARDED_BY(mu);  // in registration order
  std::atomic<bool> shutdown{false};

  ResourceMetrics collect(const base::Context& ctx);
};

namespace {

// Collects the observations of one collection.
class collector final : public Observer {
 public:
  collector(base::WallTime start, base::WallTime now) : start_(start), now_(now) {}

  void setScope(const Scope& s) { scope_ = &s; }

  void ObserveInt64(const Int64ObservableGauge& gauge, int64_t value, const std::vector<base::Attr>& attrs) override {
    auto key = std::make_pair(scope_->name + '\x1f' + scope_->version, gauge.Name());
    auto it = index_.find(key);
    size_t idx;
    if (it == index_.end()) {
      idx = metrics_.size();
      index_.emplace(key, idx);
      metrics_.push_back(MetricData{*scope_, gauge.Name(), gauge.Description(), gauge.Unit(), {}});
      points_.emplace_back();
    } else {
      idx = it->second;
    }
    auto sorted = normalize(attrs);
    std::string k = setKey(sorted);
    auto& pts = points_[idx];
    auto pit = pts.find(k);
    if (pit != pts.end()) {
      metrics_[idx].points[pit->second].value = value;
      return;
    }
    pts.emplace(std::move(k), metrics_[idx].points.size());
    metrics_[idx].points.push_back(MetricPoint{std::move(sorted), start_, now_, value});
  }

  std::vector<MetricData> take() { return std::move(metrics_); }

 private:
  const base::WallTime start_;
  const base::WallTime now_;
  const Scope* scope_ = nullptr;
  std::map<std::pair<std::string, std::string>, size_t> index_;
  std::vector<MetricData> metrics_;
  std::vector<std::map<std::string, size_t>> points_;
};

class sdkRegistration final : public Registration {
 public:
  sdkRegistration(std::weak_ptr<SdkMeterProvider::Pipeline> p, Scope scope, Callback cb)
      : pipeline_(std::move(p)), scope_(std::move(scope)), cb_(std::move(cb)) {}

  // Runs the callback unless unregistered.
  void run(const base::Context& ctx, collector& c) {
    base::RecursiveMutexLock lock(runMu_);
    if (!active_) return;
    c.setScope(scope_);
    (void)cb_(ctx, c);  // an error of the callback is dropped; its observations count
  }

  base::Result<void> Unregister() override {
    {
      base::RecursiveMutexLock lock(runMu_);
      if (!active_) return base::Ok();
      active_ = false;
    }
    if (auto p = pipeline_.lock()) {
      base::MutexLock lock(p->mu);
      std::erase_if(p->regs, [this](const std::shared_ptr<sdkRegistration>& r) { return r.get() == this; });
    }
    return base::Ok();
  }

 private:
  const std::weak_ptr<SdkMeterProvider::Pipeline> pipeline_;
  const Scope scope_;
  const Callback cb_;
  base::RecursiveMutex runMu_;  // held while the callback runs; Unregister may run inside it
  bool active_ GUARDED_BY(runMu_) = true;
};

class sdkMeter final : public Meter {
 public:
  sdkMeter(std::shared_ptr<SdkMeterProvider::Pipeline> p, Scope scope) : p_(std::move(p)), scope_(std::move(scope)) {}

  base::Result<std::shared_ptr<const Int64ObservableGauge>> NewInt64ObservableGauge(std::string_view name,
                                                                                    InstrumentOptions opts) override {
    if (auto st = ValidateInstrumentName(name); !st.ok()) return st.error();
    return std::make_shared<const Int64ObservableGauge>(std::string(name), std::move(opts));
  }

  base::Result<std::shared_ptr<Registration>> RegisterCallback(
      Callback cb, std::vector<std::shared_ptr<const Int64ObservableGauge>>) override {
    if (!cb) return base::New("metric callback is empty");
    auto reg = std::make_shared<sdkRegistration>(p_, scope_, std::move(cb));
    base::MutexLock lock(p_->mu);
    p_->regs.push_back(reg);
    return std::shared_ptr<Registration>(reg);
  }

 private:
  const std::shared_ptr<SdkMeterProvider::Pipeline> p_;
  const Scope scope_;
};

}  // namespace

ResourceMetrics SdkMeterProvider::Pipeline::collect(const base::Context& ctx) {
  std::vector<std::shared_ptr<sdkRegistration>> regs;
  {
    base::MutexLock lock(mu);
    regs = this->regs;
  }
  collector c(start, base::WallClock::now());
  for (auto& r : regs) r->run(ctx, c);
  return ResourceMetrics{resource, c.take()};
}

// ---- the periodic reader

struct PeriodicReader::State {
  std::shared_ptr<MetricExporter> exporter;
  base::Duration interval;
  base::Duration exportTimeout;
  std::shared_ptr<SdkMeterProvider::Pipeline> pipeline GUARDED_BY(mu);  // set by the provider
  base::Mutex mu;
  std::condition_variable cv;
  bool stop GUARDED_BY(mu) = false;
  bool shutdown GUARDED_BY(mu) = false;
  base::CancelFunc cancelInFlight GUARDED_BY(mu);
  std::thread worker;
  base::Mutex exportMu;  // one collection and export at a time

  base::Result<void> collectAndExport(const base::Context& caller) {
    std::shared_ptr<SdkMeterProvider::Pipeline> p;
    {
      base::MutexLock lock(mu);
      p = pipeline;
    }
    if (!p) return base::Ok();
    base::MutexLock one(exportMu);
    const base::TimePoint deadline = detail::exportDeadline(exportTimeout, caller.DeadlineOr());
    auto [ctx, cancel] = base::WithDeadline(caller, deadline);
    {
      base::MutexLock lock(mu);
      cancelInFlight = cancel;
    }
    ResourceMetrics m = p->collect(ctx);
    base::Result<void> st = m.metrics.empty() ? base::Ok() : exporter->Export(ctx, m);
    {
      base::MutexLock lock(mu);
      cancelInFlight = nullptr;
    }
    cancel();
    if (!st.ok()) return detail::callerDeadlineError(st.error(), deadline == caller.DeadlineOr());
    return st;
  }

  void run() {
    base::UniqueLock lock(mu);
    base::TimePoint next = base::Clock::now() + interval;
    while (!stop) {
      lock.WaitUntil(cv, next, [&]() REQUIRES(mu) { return stop; });
      if (stop) break;
      if (base::Clock::now() < next) continue;
      lock.Unlock();
      (void)collectAndExport(base::Context::Background());
      lock.Lock();
      next = base::Clock::now() + interval;
    }
  }

  void stopWorker() {
    base::CancelFunc cancel;
    {
      base::MutexLock lock(mu);
      stop = true;
      cancel = cancelInFlight;
    }
    cv.notify_all();
    if (cancel) cancel();
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
};

PeriodicReader::PeriodicReader(std::shared_ptr<MetricExporter> exporter, base::Duration interval,
                               base::Duration exportTimeout)
    : st_(std::make_shared<State>()) {
  st_->exporter = std::move(exporter);
  st_->interval = interval > base::Duration::zero() ? interval : std::chrono::seconds(30);
  st_->exportTimeout = exportTimeout > base::Duration::zero() ? exportTimeout : std::chrono::seconds(2);
}

PeriodicReader::~PeriodicReader() { st_->stopWorker(); }

base::Result<void> PeriodicReader::ForceFlush(const base::Context& ctx) {
  {
    base::MutexLock lock(st_->mu);
    if (st_->shutdown) return errReaderShutdown();
  }
  return st_->collectAndExport(ctx);
}

base::Result<void> PeriodicReader::Shutdown(const base::Context& ctx) {
  {
    base::MutexLock lock(st_->mu);
    if (st_->shutdown) return errReaderShutdown();
    st_->shutdown = true;
  }
  st_->stopWorker();
  base::Result<void> err = !ctx.Err().ok() ? base::Result<void>(ctx.Err()) : st_->collectAndExport(ctx);
  {
    base::MutexLock lock(st_->mu);
    if (st_->pipeline) st_->pipeline->shutdown = true;
  }
  base::Result<void> closed = st_->exporter->Shutdown(ctx);
  return err.ok() ? closed : err;
}

// ---- the provider

SdkMeterProvider::SdkMeterProvider(std::shared_ptr<const Resource> resource, std::shared_ptr<PeriodicReader> reader)
    : pipeline_(std::make_shared<Pipeline>()), reader_(std::move(reader)) {
  pipeline_->resource = std::move(resource);
  if (reader_) {
    auto& st = *reader_->st_;
    base::MutexLock lock(st.mu);
    st.pipeline = pipeline_;
    st.worker = std::thread([s = reader_->st_] { s->run(); });
  }
}

SdkMeterProvider::~SdkMeterProvider() {
  if (reader_) reader_->st_->stopWorker();
}

std::shared_ptr<Meter> SdkMeterProvider::GetMeter(std::string_view name, std::string_view version) {
  return std::make_shared<sdkMeter>(pipeline_, Scope{std::string(name), std::string(version)});
}

base::Result<void> SdkMeterProvider::ForceFlush(const base::Context& ctx) {
  if (pipeline_->shutdown.load()) return errReaderShutdown();
  if (!reader_) return base::Ok();
  return reader_->ForceFlush(ctx);
}

base::Result<void> SdkMeterProvider::Shutdown(const base::Context& ctx) {
  if (!reader_) {
    if (pipeline_->shutdown.exchange(true)) return errReaderShutdown();
    return base::Ok();
  }
  return reader_->Shutdown(ctx);
}

ResourceMetrics SdkMeterProvider::Collect(const base::Context& ctx) { return pipeline_->collect(ctx); }

}  // namespace calvox::otel
