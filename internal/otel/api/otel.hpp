#pragma once
// Telemetry API: tracers and spans, meters with observable int64 gauges, and
// the process-wide providers. Components use only this header; it carries no
// gRPC or protobuf types, and the library behind it does not link them.
//
// Until a real provider is installed (the telemetry client does so when an
// endpoint is configured), the process-wide providers are no-op: spans are
// created but not recorded and carry no ids of their own, gauges report
// nowhere.
//
//   auto tracer = otel::GetTracer("manager");
//   auto [ctx2, span] = tracer->Start(ctx, "manager.handle_dial");
//   span->SetAttributes(base::Attrs("user", user));
//   if (err) { span->RecordError(err); span->SetStatus(otel::StatusCode::Error, err.Message()); }
//   span->End();
//
//   auto meter = otel::GetMeter("media");
//   auto gauge = meter->NewInt64ObservableGauge("rtp.packets_received", {"packets received", "{packet}"});
//   if (!gauge) return gauge.error();
//   auto reg = meter->RegisterCallback(
//       [weak = weak_from_this(), g = *gauge](const base::Context&, otel::Observer& o) {
//         if (auto self = weak.lock()) o.ObserveInt64(*g, self->received(), base::Attrs("leg", "sip"));
//         return base::Ok();
//       },
//       {*gauge});
//   ...
//   (void)(*reg)->Unregister();  // when the owner closes
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"

namespace calvox::otel {

// ---------------------------------------------------------------- traces

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

// The identity of a span: trace id, span id and the sampled flag.
class SpanContext {
 public:
  SpanContext() = default;
  SpanContext(const TraceID& trace, const SpanID& span, bool sampled = true)
      : trace_(trace), span_(span), sampled_(sampled) {}

  const TraceID& TraceId() const { return trace_; }
  const SpanID& SpanId() const { return span_; }
  bool IsSampled() const { return sampled_; }
  bool HasTraceID() const;
  bool HasSpanID() const;
  // Both ids are set (not all zero).
  bool IsValid() const { return HasTraceID() && HasSpanID(); }
  // 32 and 16 lower-case hexadecimal digits.
  std::string TraceIDHex() const;
  std::string SpanIDHex() const;

  bool operator==(const SpanContext&) const = default;

 private:
  TraceID trace_{};
  SpanID span_{};
  bool sampled_ = false;
};

enum class SpanKind { Unspecified = 0, Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };

// A span's status. Ok is final; Error may still become Ok; Unset never
// replaces a status that was set. The description is kept for Error only.
enum class StatusCode { Unset = 0, Error = 1, Ok = 2 };

// One operation of a trace. Safe for concurrent use. Every method of a span
// that has ended, or that is not recording, does nothing.
class Span {
 public:
  virtual ~Span() = default;
  virtual SpanContext GetSpanContext() const = 0;
  // True until End for a span of a real provider; always false for no-op spans.
  virtual bool IsRecording() const = 0;
  virtual void SetName(std::string_view name) = 0;
  // Adds or replaces attributes (a key given again keeps its last value).
  virtual void SetAttributes(const std::vector<base::Attr>& attrs) = 0;
  virtual void AddEvent(std::string_view name, const std::vector<base::Attr>& attrs = {}) = 0;
  // An "exception" event with "exception.message" = the error's text (and the
  // given attributes). Does not change the status.
  virtual void RecordError(const base::Error& err, const std::vector<base::Attr>& attrs = {}) = 0;
  virtual void SetStatus(StatusCode code, std::string_view description = {}) = 0;
  // Ends the span: it is handed to export. Later calls do nothing.
  virtual void End() = 0;

  // Shorthand for SetAttributes(base::Attrs(key, value, ...)).
  template <class... Args>
  void SetAttr(Args&&... args) {
    SetAttributes(base::Attrs(std::forward<Args>(args)...));
  }
};

struct SpanStartOptions {
  SpanKind kind = SpanKind::Internal;
  std::vector<base::Attr> attributes;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span named name as a child of the span that parent carries (or
  // as the root of a new trace) and gives the context derived from parent
  // that carries the new span, together with the span. The span is never null.
  virtual std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& parent, std::string_view name,
                                                                const SpanStartOptions& opts = {}) = 0;
  // False for a tracer none of whose spans records (the no-op provider's):
  // a caller may start its spans without building their attributes.
  virtual bool Enabled() const { return true; }
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // A tracer for the named instrumentation scope (the component's name).
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = {}) = 0;
};

// ---------------------------------------------------------------- span helpers
// What every component does with its spans' statuses, written once.

// Records err on span and sets the Error status with status (err's text when
// status is empty). The span stays open.
void SetError(Span& span, const base::Error& err, std::string_view status = {});
// Sets the Ok status with text and ends span.
void EndWithOk(const std::shared_ptr<Span>& span, std::string_view text);
// Records err, sets the Error status with its text, ends span and gives err
// back (`return otel::EndWithError(span, err);`).
base::Error EndWithError(const std::shared_ptr<Span>& span, const base::Error& err);

// An open span and the context that carries it; the span ends on every way
// out of the scope that holds the guard (a move hands the end on).
struct ScopedSpan {
  base::Context ctx;
  std::shared_ptr<Span> span;

  ScopedSpan(base::Context c, std::shared_ptr<Span> s) : ctx(std::move(c)), span(std::move(s)) {}
  // Takes what Tracer::Start gives.
  explicit ScopedSpan(std::pair<base::Context, std::shared_ptr<Span>> started)
      : ctx(std::move(started.first)), span(std::move(started.second)) {}
  // Guards a span whose context the caller keeps.
  explicit ScopedSpan(std::shared_ptr<Span> s) : span(std::move(s)) {}
  ScopedSpan(ScopedSpan&&) = default;
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;
  ~ScopedSpan() {
    if (span) span->End();
  }

  Span* operator->() const { return span.get(); }
  template <class... Args>
  void Attr(Args&&... args) {
    span->SetAttributes(base::Attrs(std::forward<Args>(args)...));
  }
  void Ok(std::string_view text) { span->SetStatus(StatusCode::Ok, text); }
  // SetError: records err and sets the Error status with status (err's text when empty).
  void Fail(const base::Error& err, std::string_view status = {}) { SetError(*span, err, status); }
  // The Error status with a text, recording no error.
  void Error(std::string_view text) { span->SetStatus(StatusCode::Error, text); }
};

// The context derived from parent that carries span as its current span.
base::Context ContextWithSpan(const base::Context& parent, std::shared_ptr<Span> span);
// The current span of ctx; a non-recording span with no ids when ctx carries
// none or ctx is null. Never null.
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);
std::shared_ptr<Span> SpanFromContext(const base::Context* ctx);
// The current span's identity; empty when there is none.
SpanContext SpanContextFromContext(const base::Context* ctx);
// A span that records nothing and carries sc (used by no-op tracers).
std::shared_ptr<Span> NonRecordingSpan(const SpanContext& sc);

// ---------------------------------------------------------------- metrics

struct InstrumentOptions {
  std::string description;
  std::string unit;
};

// An asynchronous gauge of int64 values: its values come from callbacks
// registered with RegisterCallback and are read at every collection.
class Int64ObservableGauge {
 public:
  Int64ObservableGauge(std::string name, InstrumentOptions opts)
      : name_(std::move(name)), description_(std::move(opts.description)), unit_(std::move(opts.unit)) {}
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  const std::string& Unit() const { return unit_; }

 private:
  std::string name_;
  std::string description_;
  std::string unit_;
};

// Takes the observations of one callback run.
class Observer {
 public:
  virtual ~Observer() = default;
  // One value of gauge for the given attribute set; a set observed twice in
  // one collection keeps its last value.
  virtual void ObserveInt64(const Int64ObservableGauge& gauge, int64_t value,
                            const std::vector<base::Attr>& attrs = {}) = 0;
};

// Runs on the metric reader's task at every collection. Hold the owner by
// weak_ptr in it. An error is dropped; the callback's observations are kept.
// A callback must not install providers or register callbacks on the
// process-wide meters (it may Unregister its own registration).
using Callback = std::function<base::Result<void>(const base::Context& ctx, Observer& observer)>;

// A registered callback. Unregister removes it: once Unregister has returned
// the callback is not running and never runs again (it may be called from
// inside the callback). Dropping the handle without Unregister leaves the
// callback registered.
class Registration {
 public:
  virtual ~Registration() = default;
  virtual base::Result<void> Unregister() = 0;
};

class Meter {
 public:
  virtual ~Meter() = default;
  // An instrument name: 1 to 255 characters, a letter first, then letters,
  // digits, '_', '.', '-' and '/'. Other names give an error.
  virtual base::Result<std::shared_ptr<const Int64ObservableGauge>> NewInt64ObservableGauge(
      std::string_view name, InstrumentOptions opts = {}) = 0;
  // Registers one callback that observes the given instruments (an owner
  // registers one callback for all its gauges).
  virtual base::Result<std::shared_ptr<Registration>> RegisterCallback(
      Callback callback, std::vector<std::shared_ptr<const Int64ObservableGauge>> instruments) = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version = {}) = 0;
};

// Checks an instrument name (see Meter).
base::Result<void> ValidateInstrumentName(std::string_view name);

// ---------------------------------------------------------------- providers

std::shared_ptr<TracerProvider> NewNoopTracerProvider();
std::shared_ptr<MeterProvider> NewNoopMeterProvider();

// Installs the process-wide providers. Tracers and meters taken from the
// process-wide providers before any installation follow every installation:
// such tracers start their next spans on the provider installed then, and
// callbacks registered on such meters move to it. A null provider is ignored.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
void SetMeterProvider(std::shared_ptr<MeterProvider> provider);
// The installed provider, or (before any installation) the process-wide
// default that delegates to the one installed later. Never null.
std::shared_ptr<TracerProvider> GetTracerProvider();
std::shared_ptr<MeterProvider> GetMeterProvider();
// Shorthands for GetTracerProvider()->GetTracer(name), GetMeterProvider()->GetMeter(name).
std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = {});
std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version = {});

// ---------------------------------------------------------------- ids

// Random ids from a process-wide generator (never all zero).
TraceID NewTraceID();
SpanID NewSpanID();

}  // namespace calvox::otel
