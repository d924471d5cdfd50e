// Recording spans, the SDK tracer provider and the span processors.
#include <atomic>

#include "internal/otel/batch.hpp"
#include "internal/otel/sdk.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::otel {

namespace {

constexpr size_t kMaxAttributes = 128;
constexpr size_t kMaxEvents = 128;

// Sets or replaces attributes in list, keeping at most kMaxAttributes keys.
void mergeAttrs(std::vector<base::Attr>& list, const std::vector<base::Attr>& attrs, uint32_t& dropped) {
  for (const auto& a : attrs) {
    if (a.key.empty()) continue;
    auto it = std::find_if(list.begin(), list.end(), [&](const base::Attr& x) { return x.key == a.key; });
    if (it != list.end()) {
      it->value = a.value;
    } else if (list.size() < kMaxAttributes) {
      list.push_back(a);
    } else {
      ++dropped;
    }
  }
}

}  // namespace

struct SdkTracerProvider::State {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<SpanProcessor> processor;
  std::atomic<bool> shutdown{false};
  base::Mutex shutdownMu;  // orders Shutdown calls
};

namespace {

class recordingSpan final : public Span {
 public:
  recordingSpan(std::shared_ptr<SdkTracerProvider::State> st, SpanData data)
      : st_(std::move(st)), sc_(data.context), data_(std::move(data)) {}

  ~recordingSpan() override = default;

  SpanContext GetSpanContext() const override { return sc_; }

  bool IsRecording() const override {
    base::MutexLock lock(mu_);
    return !ended_;
  }

  void SetName(std::string_view name) override {
    base::MutexLock lock(mu_);
    if (!ended_) data_.name = std::string(name);
  }

  void SetAttributes(const std::vector<base::Attr>& attrs) override {
    base::MutexLock lock(mu_);
    if (!ended_) mergeAttrs(data_.attributes, attrs, data_.droppedAttributes);
  }

  void AddEvent(std::string_view name, const std::vector<base::Attr>& attrs) override {
    base::MutexLock lock(mu_);
    addEventLocked(name, attrs);
  }

  void RecordError(const base::Error& err, const std::vector<base::Attr>& attrs) override {
    if (err.ok()) return;
    std::vector<base::Attr> all;
    all.reserve(attrs.size() + 1);
    all.push_back(base::A("exception.message", err.Message()));
    all.insert(all.end(), attrs.begin(), attrs.end());
    base::MutexLock lock(mu_);
    addEventLocked("exception", all);
  }

  void SetStatus(StatusCode code, std::string_view description) override {
    base::MutexLock lock(mu_);
    if (ended_) return;
    if (static_cast<int>(data_.status) > static_cast<int>(code)) return;
    data_.status = code;
    data_.statusDescription = code == StatusCode::Error ? std::string(description) : std::string();
  }

  void End() override {
    SpanData done;
    {
      base::MutexLock lock(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end = base::WallClock::now();
      done = std::move(data_);
    }
    if (st_->shutdown.load()) return;
    st_->processor->OnEnd(std::move(done));
  }

 private:
  void addEventLocked(std::string_view name, const std::vector<base::Attr>& attrs) REQUIRES(mu_) {
    if (ended_) return;
    if (data_.events.size() >= kMaxEvents) {
      ++data_.droppedEvents;
      return;
    }
    SpanEvent ev{std::string(name), base::WallClock::now(), {}};
    uint32_t dropped = 0;
    mergeAttrs(ev.attributes, attrs, dropped);
    data_.events.push_back(std::move(ev));
  }

  const std::shared_ptr<SdkTracerProvider::State> st_;
  const SpanContext sc_;
  mutable base::Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  SpanData data_ GUARDED_BY(mu_);
};

class sdkTracer final : public Tracer {
 public:
  sdkTracer(std::shared_ptr<SdkTracerProvider::State> st, Scope scope) : st_(std::move(st)), scope_(std::move(scope)) {}

  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& parent, std::string_view name,
                                                        const SpanStartOptions& opts) override {
    const SpanContext parentSc = SpanFromContext(parent)->GetSpanContext();
    if (st_->shutdown.load()) {
      // After shutdown spans are not recorded; the parent's identity is kept.
      auto span = NonRecordingSpan(parentSc);
      return {ContextWithSpan(parent, span), span};
    }
    SpanData d;
    d.resource = st_->resource;
    d.scope = scope_;
    d.context = SpanContext(parentSc.IsValid() ? parentSc.TraceId() : NewTraceID(), NewSpanID(), true);
    if (parentSc.IsValid()) d.parentSpanId = parentSc.SpanId();
    d.name = std::string(name);
    d.kind = opts.kind;
    d.start = base::WallClock::now();
    mergeAttrs(d.attributes, opts.attributes, d.droppedAttributes);
    auto span = std::make_shared<recordingSpan>(st_, std::move(d));
    return {ContextWithSpan(parent, span), span};
  }

 private:
  const std::shared_ptr<SdkTracerProvider::State> st_;
  const Scope scope_;
};

// ---- processors

class simpleSpanProcessor final : public detail::SyncProcessor<SpanProcessor, SpanData, SpanExporter> {
 public:
  using SyncProcessor::SyncProcessor;
  void OnEnd(SpanData span) override { Process(std::move(span)); }
};

class batchSpanProcessor final : public detail::BatchProcessor<SpanProcessor, SpanData, SpanExporter> {
 public:
  using BatchProcessor::BatchProcessor;
  void OnEnd(SpanData span) override { Process(std::move(span)); }
};

}  // namespace

SdkTracerProvider::SdkTracerProvider(std::shared_ptr<const Resource> resource, std::shared_ptr<SpanProcessor> processor)
    : st_(std::make_shared<State>()) {
  st_->resource = std::move(resource);
  st_->processor = std::move(processor);
}

SdkTracerProvider::~SdkTracerProvider() = default;

std::shared_ptr<Tracer> SdkTracerProvider::GetTracer(std::string_view name, std::string_view version) {
  return std::make_shared<sdkTracer>(st_, Scope{std::string(name), std::string(version)});
}

base::Result<void> SdkTracerProvider::ForceFlush(const base::Context& ctx) {
  if (st_->shutdown.load()) return base::Ok();
  return st_->processor->ForceFlush(ctx);
}

base::Result<void> SdkTracerProvider::Shutdown(const base::Context& ctx) {
  base::MutexLock lock(st_->shutdownMu);
  if (st_->shutdown.exchange(true)) return base::Ok();
  if (!ctx.Err().ok()) return ctx.Err();
  return st_->processor->Shutdown(ctx);
}

std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter, SyncOptions opts) {
  return std::make_shared<simpleSpanProcessor>(std::move(exporter), opts);
}

std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts) {
  return std::make_shared<batchSpanProcessor>(std::move(exporter), opts);
}

}  // namespace calvox::otel
