// The log provider (the logger's telemetry sink) and the log processors.
#include <atomic>

#include "internal/otel/batch.hpp"
#include "internal/otel/sdk.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::otel {

struct LoggerProvider::State {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<LogProcessor> processor;
  std::atomic<bool> shutdown{false};
  base::Mutex shutdownMu;
};

namespace {

// Appends kv to list; a key already present takes the new value in place.
void putKV(std::vector<LogKeyValue>& list, LogKeyValue kv) {
  for (auto& x : list) {
    if (x.key == kv.key) {
      x.value = std::move(kv.value);
      return;
    }
  }
  list.push_back(std::move(kv));
}

void putAttrs(std::vector<LogKeyValue>& list, const std::vector<base::Attr>& attrs) {
  for (const auto& a : attrs) {
    if (a.key.empty()) continue;
    putKV(list, LogKeyValue{a.key, LogValue{a.value, {}, false}});
  }
}

class bridgeHandler final : public base::Handler {
 public:
  bridgeHandler(std::shared_ptr<LoggerProvider::State> st, Scope scope)
      : st_(std::move(st)), scope_(std::move(scope)) {}

  bool Enabled(base::Level) const override { return !st_->shutdown.load(std::memory_order_relaxed); }

  void Handle(const base::Context* ctx, const base::Record& r) override {
    if (st_->shutdown.load()) return;
    LogRecordData d;
    d.resource = st_->resource;
    d.scope = scope_;
    d.observedTime = base::WallClock::now();
    d.time = r.time.time_since_epoch().count() == 0 ? d.observedTime : r.time;
    d.level = r.level;
    d.body = r.message;

    // The record's attributes join the innermost open group; groups
    // without attributes are left out.
    std::vector<LogKeyValue> level;
    putAttrs(level, groups_.empty() ? attrs_ : groups_.back().attrs);
    putAttrs(level, r.attrs);
    for (size_t i = groups_.size(); i-- > 0;) {
      std::vector<LogKeyValue> outer;
      putAttrs(outer, i == 0 ? attrs_ : groups_[i - 1].attrs);
      if (!level.empty()) putKV(outer, LogKeyValue{groups_[i].name, LogValue{base::Value(), std::move(level), true}});
      level = std::move(outer);
    }

    const std::shared_ptr<Span> span = SpanFromContext(ctx);
    const SpanContext sc = span->GetSpanContext();
    if (span->IsRecording() && sc.IsValid()) {
      putKV(level, LogKeyValue{"trace_id", LogValue{base::Value(sc.TraceIDHex()), {}, false}});
      putKV(level, LogKeyValue{"span_id", LogValue{base::Value(sc.SpanIDHex()), {}, false}});
    }
    if (sc.IsValid()) d.span = sc;
    d.attributes = std::move(level);
    st_->processor->OnEmit(std::move(d));
  }

  std::shared_ptr<base::Handler> WithAttrs(const std::vector<base::Attr>& attrs) const override {
    auto h = std::make_shared<bridgeHandler>(*this);
    auto& into = h->groups_.empty() ? h->attrs_ : h->groups_.back().attrs;
    into.insert(into.end(), attrs.begin(), attrs.end());
    return h;
  }

  std::shared_ptr<base::Handler> WithGroup(const std::string& name) const override {
    auto h = std::make_shared<bridgeHandler>(*this);
    if (!name.empty()) h->groups_.push_back(group{name, {}});
    return h;
  }

 private:
  struct group {
    std::string name;
    std::vector<base::Attr> attrs;
  };

  std::shared_ptr<LoggerProvider::State> st_;
  Scope scope_;
  std::vector<base::Attr> attrs_;  // fixed attributes outside any group
  std::vector<group> groups_;      // open groups, outermost first, with the attributes added in them
};

class simpleLogProcessor final : public detail::SyncProcessor<LogProcessor, LogRecordData, LogExporter> {
 public:
  using SyncProcessor::SyncProcessor;
  void OnEmit(LogRecordData record) override { Process(std::move(record)); }
};

class batchLogProcessor final : public detail::BatchProcessor<LogProcessor, LogRecordData, LogExporter> {
 public:
  using BatchProcessor::BatchProcessor;
  void OnEmit(LogRecordData record) override { Process(std::move(record)); }
};

}  // namespace

LoggerProvider::LoggerProvider(std::shared_ptr<const Resource> resource, std::shared_ptr<LogProcessor> processor)
    : st_(std::make_shared<State>()) {
  st_->resource = std::move(resource);
  st_->processor = std::move(processor);
  root_ = std::make_shared<bridgeHandler>(st_, Scope{"calvox", ""});
}

LoggerProvider::~LoggerProvider() = default;

bool LoggerProvider::Enabled(base::Level level) const { return root_->Enabled(level); }

void LoggerProvider::Handle(const base::Context* ctx, const base::Record& r) { root_->Handle(ctx, r); }

std::shared_ptr<base::Handler> LoggerProvider::WithAttrs(const std::vector<base::Attr>& attrs) const {
  return root_->WithAttrs(attrs);
}

std::shared_ptr<base::Handler> LoggerProvider::WithGroup(const std::string& name) const {
  return static_cast<const bridgeHandler&>(*root_).WithGroup(name);
}

base::Result<void> LoggerProvider::ForceFlush(const base::Context& ctx) {
  if (st_->shutdown.load()) return base::Ok();
  return st_->processor->ForceFlush(ctx);
}

base::Result<void> LoggerProvider::Shutdown(const base::Context& ctx) {
  base::MutexLock lock(st_->shutdownMu);
  if (st_->shutdown.exchange(true)) return base::Ok();
  if (!ctx.Err().ok()) return ctx.Err();
  return st_->processor->Shutdown(ctx);
}

std::shared_ptr<LogProcessor> NewSimpleLogProcessor(std::shared_ptr<LogExporter> exporter, SyncOptions opts) {
  return std::make_shared<simpleLogProcessor>(std::move(exporter), opts);
}

std::shared_ptr<LogProcessor> NewBatchLogProcessor(std::shared_ptr<LogExporter> exporter, BatchOptions opts) {
  return std::make_shared<batchLogProcessor>(std::move(exporter), opts);
}

}  // namespace calvox::otel
