#pragma once
// The telemetry SDK behind the API of internal/otel/api: recording tracer,
// meter and logger providers, their span and log processors (synchronous or
// batching), the periodic metric reader, and the exporter interfaces that
// the OTLP exporters implement. No gRPC type appears here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/otel/api/otel.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/time.hpp"

namespace calvox::otel {

// The entity that produces the telemetry; shared by all three providers.
struct Resource {
  std::vector<base::Attr> attributes;
};
// A resource with the given attributes; an empty key is an error.
base::Result<std::shared_ptr<const Resource>> NewResource(std::vector<base::Attr> attributes);

struct Scope {
  std::string name;
  std::string version;
  bool operator==(const Scope&) const = default;
};

// The error of every call on an exporter that has been shut down.
const base::Error& ErrExporterShutdown();  // "gRPC exporter is shutdown"
// Wrapped into export errors that mean the collector is not reachable (the
// connection failed or the call timed out).
const base::Error& ErrCollectorUnreachable();  // "collector unreachable"

// ---------------------------------------------------------------- attribute values of logs

// A log attribute value: a plain value, or a list of key/values (a group).
struct LogKeyValue;
struct LogValue {
  base::Value value;
  std::vector<LogKeyValue> group;  // set for a group
  bool isGroup = false;
};
struct LogKeyValue {
  std::string key;
  LogValue value;
};

// ---------------------------------------------------------------- data handed to exporters

struct SpanEvent {
  std::string name;
  base::WallTime time;
  std::vector<base::Attr> attributes;
};

struct SpanData {
  std::shared_ptr<const Resource> resource;
  Scope scope;
  SpanContext context;
  SpanID parentSpanId{};  // zero for a root span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  base::WallTime start;
  base::WallTime end;
  std::vector<base::Attr> attributes;
  uint32_t droppedAttributes = 0;
  std::vector<SpanEvent> events;
  uint32_t droppedEvents = 0;
  StatusCode status = StatusCode::Unset;
  std::string statusDescription;
};

struct LogRecordData {
  std::shared_ptr<const Resource> resource;
  Scope scope;
  base::WallTime time;
  base::WallTime observedTime;
  base::Level level = base::Level::Info;
  std::string body;
  std::vector<LogKeyValue> attributes;
  SpanContext span;  // of the record's context; empty when there is none
};

struct MetricPoint {
  std::vector<base::Attr> attributes;
  base::WallTime start;
  base::WallTime time;
  int64_t value = 0;
};

struct MetricData {
  Scope scope;
  std::string name;
  std::string description;
  std::string unit;
  std::vector<MetricPoint> points;  // gauge points
};

struct ResourceMetrics {
  std::shared_ptr<const Resource> resource;
  std::vector<MetricData> metrics;
};

// ---------------------------------------------------------------- exporters

// Exporters are safe for concurrent use. Export gives up at the context's
// deadline. Shutdown releases the connection; every later Export gives
// ErrExporterShutdown.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual base::Result<void> Export(const base::Context& ctx, const std::vector<SpanData>& spans) = 0;
  virtual base::Result<void> Shutdown(const base::Context& ctx) = 0;
};

class LogExporter {
 public:
  virtual ~LogExporter() = default;
  virtual base::Result<void> Export(const base::Context& ctx, const std::vector<LogRecordData>& records) = 0;
  virtual base::Result<void> Shutdown(const base::Context& ctx) = 0;
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual base::Result<void> Export(const base::Context& ctx, const ResourceMetrics& metrics) = 0;
  virtual base::Result<void> Shutdown(const base::Context& ctx) = 0;
};

// ---------------------------------------------------------------- processors

// Settings of the batching processors.
struct BatchOptions {
  base::Duration interval = std::chrono::seconds(5);       // export at least this often
  size_t maxQueueSize = 2048;                              // the oldest record is dropped beyond it
  size_t maxExportBatchSize = 512;                         // a full batch is exported at once
  base::Duration exportTimeout = std::chrono::seconds(2);  // per export call
};

// Settings of the synchronous processors: each record is exported on the
// calling thread, once, without retry. After an export that found the
// collector unreachable, records are dropped for pauseAfterFailure, so an
// unreachable collector costs a calling thread at most one export time-out.
struct SyncOptions {
  base::Duration exportTimeout = std::chrono::seconds(2);
  base::Duration pauseAfterFailure = std::chrono::seconds(5);
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  virtual base::Result<void> ForceFlush(const base::Context& ctx) = 0;
  // Flushes, then shuts the exporter down. A second call does nothing.
  virtual base::Result<void> Shutdown(const base::Context& ctx) = 0;
  // Records dropped so far (queue full, exporter paused or failed).
  virtual uint64_t Dropped() const = 0;
};

class LogProcessor {
 public:
  virtual ~LogProcessor() = default;
  virtual void OnEmit(LogRecordData record) = 0;
  virtual base::Result<void> ForceFlush(const base::Context& ctx) = 0;
  virtual base::Result<void> Shutdown(const base::Context& ctx) = 0;
  virtual uint64_t Dropped() const = 0;
};

std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter, SyncOptions opts = {});
std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts = {});
std::shared_ptr<LogProcessor> NewSimpleLogProcessor(std::shared_ptr<LogExporter> exporter, SyncOptions opts = {});
std::shared_ptr<LogProcessor> NewBatchLogProcessor(std::shared_ptr<LogExporter> exporter, BatchOptions opts = {});

// ---------------------------------------------------------------- providers

// A tracer provider that records spans and hands every ended span to its
// processor. Spans keep at most 128 attributes and 128 events.
class SdkTracerProvider final : public TracerProvider, public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  SdkTracerProvider(std::shared_ptr<const Resource> resource, std::shared_ptr<SpanProcessor> processor);
  ~SdkTracerProvider() override;

  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = {}) override;
  base::Result<void> ForceFlush(const base::Context& ctx);
  // Shuts the processor (and through it the exporter) down; spans started
  // later are not recorded. A second call does nothing.
  base::Result<void> Shutdown(const base::Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The reader that collects the meter provider's callbacks every interval
// on a thread of its own and hands the result to its exporter.
class PeriodicReader {
 public:
  PeriodicReader(std::shared_ptr<MetricExporter> exporter, base::Duration interval,
                 base::Duration exportTimeout = std::chrono::seconds(2));
  ~PeriodicReader();
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;

  // Collects and exports now.
  base::Result<void> ForceFlush(const base::Context& ctx);
  // Stops the thread, collects and exports a last time, then shuts the
  // exporter down. A second call gives an error.
  base::Result<void> Shutdown(const base::Context& ctx);

  struct State;

 private:
  friend class SdkMeterProvider;
  std::shared_ptr<State> st_;
};

class SdkMeterProvider final : public MeterProvider {
 public:
  // Starts the reader's thread.
  SdkMeterProvider(std::shared_ptr<const Resource> resource, std::shared_ptr<PeriodicReader> reader);
  ~SdkMeterProvider() override;

  std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version = {}) override;
  base::Result<void> ForceFlush(const base::Context& ctx);
  // Shuts the reader (and through it the exporter) down; callbacks are
  // not run any more. A second call gives an error.
  base::Result<void> Shutdown(const base::Context& ctx);

  // Runs every callback once and gives what they observed (tests).
  ResourceMetrics Collect(const base::Context& ctx);

  struct Pipeline;

 private:
  std::shared_ptr<Pipeline> pipeline_;
  std::shared_ptr<PeriodicReader> reader_;
};

// The log provider: the telemetry sink of the service's logger. As a
// handler it emits every record it is given under the instrumentation scope
// "calvox", adding "trace_id" and "span_id" of the recording span that the
// record's context carries. Its level test accepts everything (the logger
// in front decides).
class LoggerProvider final : public base::Handler, public std::enable_shared_from_this<LoggerProvider> {
 public:
  LoggerProvider(std::shared_ptr<const Resource> resource, std::shared_ptr<LogProcessor> processor);
  ~LoggerProvider() override;

  bool Enabled(base::Level level) const override;
  void Handle(const base::Context* ctx, const base::Record& r) override;
  std::shared_ptr<base::Handler> WithAttrs(const std::vector<base::Attr>& attrs) const override;
  // A handler whose later attributes are nested under name.
  std::shared_ptr<base::Handler> WithGroup(const std::string& name) const override;

  base::Result<void> ForceFlush(const base::Context& ctx);
  // Shuts the processor (and through it the exporter) down; later records
  // are dropped. A second call does nothing.
  base::Result<void> Shutdown(const base::Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::shared_ptr<base::Handler> root_;
};

}  // namespace calvox::otel
