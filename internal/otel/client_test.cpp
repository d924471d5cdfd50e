// The telemetry client against an in-process OTLP collector on loopback.
#include "internal/otel/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "internal/logging/logging.hpp"
#include "internal/otel/testing_collector.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/base/timer.hpp"

// gRPC, gpr and abseil come uninstrumented from the distribution and hand
// memory between their threads with synchronisation ThreadSanitizer cannot
// see; their reports are about their internals, not about this code.
#if defined(__SANITIZE_THREAD__)
#define CALVOX_OTEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse it in the same condition as the defined() check.
#define CALVOX_OTEL_TSAN 1
#endif
#endif
#ifdef CALVOX_OTEL_TSAN
// The ThreadSanitizer runtime looks this function up by its exact name, hence the C linkage and
// its place outside the namespaces. Each line of the string is one suppression, a report kind and
// a pattern, so the newlines matter.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "race:grpc_core::\n"
         "race:grpc_event_engine::\n"
         "race:grpc::\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "thread:libgpr.so\n"
         "thread:grpc_core::\n";
}
#endif

namespace calvox::otel {
namespace {

using namespace std::chrono_literals;
using testing::TestCollector;
namespace pbcommon = opentelemetry::proto::common::v1;

// Searches in order, so the first of several equal keys wins, and a missing key gives null. The
// result points into kvs and is good only as long as that message lives.
template <class KVs>
const pbcommon::AnyValue* attr(const KVs& kvs, const std::string& key) {
  for (const auto& kv : kvs) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

// A template because it relies on nothing but the protobuf accessors. The fatal check on the count
// guards the index 0 below, but it leaves only this helper; the calling test runs on.
template <class Resource>
void expectCalvoxResource(const Resource& r) {
  ASSERT_EQ(r.attributes_size(), 1);
  EXPECT_EQ(r.attributes(0).key(), "service.name");
  EXPECT_EQ(r.attributes(0).value().string_value(), "calvox");
}

// Protobuf carries trace and span ids as raw bytes while SpanContext gives them as hex text, so
// tests convert before comparing. The loop variable is unsigned to keep a byte such as 0xAB from
// turning negative: it splits into 10 and 11 and gives "ab".
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 0xf];
  }
  return s;
}

// Real time-outs with a shortened interval unit. A test that needs an export to fail quickly, or
// to outlast a deadline, changes exportTimeout on its own copy.
ClientOptions fastOptions() {
  ClientOptions o;
  o.intervalUnit = 100ms;  // an interval of 5 means 500 ms here
  // Generous: the first export also makes the connection, which is slow
  // under sanitizers on a loaded machine. Tests of failing exports set their own.
  o.exportTimeout = 10s;
  o.pauseAfterFailure = 5s;
  return o;
}

// Counts records and not requests, as one request can carry several: the batching test expects 3
// records in 1 request. The sum therefore goes through every resource and scope group.
size_t logRecords(const TestCollector::Received& r) {
  size_t n = 0;
  for (const auto& req : r.logs)
    for (const auto& rl : req.resource_logs())
      for (const auto& sl : rl.scope_logs()) n += sl.log_records_size();
  return n;
}

// The same count for spans, again independent of how they were spread over requests.
size_t spans(const TestCollector::Received& r) {
  size_t n = 0;
  for (const auto& req : r.traces)
    for (const auto& rs : req.resource_spans())
      for (const auto& ss : rs.scope_spans()) n += ss.spans_size();
  return n;
}

TEST(Client, SpanLogAndGaugeArriveWithTheResource) {
  TestCollector col;
  ASSERT_TRUE(col.Started());
  config::OTel cfg;
  cfg.TracesEndpoint = col.Endpoint();
  cfg.LogsEndpoint = col.Endpoint();
  cfg.MetricsEndpoint = col.Endpoint();
  // One unit, so the reader collects every 100 ms. It has to be set here because this test fills
  // the structure directly, without the configuration step that replaces an interval below 1.
  cfg.MetricsInterval = 1;
  base::LogCapture capture;  // the lines NewClient writes
  auto client = NewClient(capture.Logger(), cfg, fastOptions());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_TRUE((*client)->GetLoggerProvider());

  // The three lines go to the logger given, with endpoint and interval.
  auto lines = capture.Entries();
  // Fatal, since the lines are indexed next. Their order is the order in which NewClient builds
  // the signals.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "OTel log exporter initialized");
  EXPECT_EQ(lines[1].message, "OTel trace exporter initialized");
  EXPECT_EQ(lines[2].message, "OTel metric exporter initialized");
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, base::Level::Info);
    ASSERT_EQ(l.attrs.size(), 2u);
    EXPECT_EQ(l.attrs[0].key, "endpoint");
    EXPECT_EQ(l.attrs[0].value.String(), col.Endpoint());
    EXPECT_EQ(l.attrs[1].key, "interval");
  }
  // The line shows the setting as configured, 1, and not the 100 ms it was scaled to.
  EXPECT_EQ(lines[2].attrs[1].value.Int64(), 1);

  // A trace of two spans, through the process-wide provider.
  auto tracer = GetTracer("manager");
  // The returned context carries the new span. Passing it to the next Start makes that span a
  // child, while Background makes this one a root.
  auto [ctx, parent] = tracer->Start(base::Context::Background(), "manager.handle_dial",
                                     SpanStartOptions{SpanKind::Server, base::Attrs("user", "alice")});
  ASSERT_TRUE(parent->IsRecording());
  // Started without options, so the kind falls back to Internal, which is checked on the exported
  // span further down.
  auto [childCtx, child] = tracer->Start(ctx, "sip.invite");
  child->SetAttr("code", 486, "ok", false);
  child->RecordError(base::New("busy here"));
  child->SetStatus(StatusCode::Error, "busy");

  // A log record in the child's context, through the log provider.
  base::Logger log((*client)->GetLoggerProvider());
  log.WarnContext(childCtx, "call refused", "callID", "abc");
  // Kept for later, to compare the ids the API reports with those that arrive at the collector.
  const SpanContext childSc = child->GetSpanContext();
  child->End();
  parent->End();

  // A gauge.
  auto meter = GetMeter("media");
  auto gauge = meter->NewInt64ObservableGauge("calvox.streams", {"open streams", "{stream}"});
  ASSERT_TRUE(gauge.ok());
  // The callback runs when the reader collects, not here. It captures its own copy of the gauge
  // handle, and the list after it names the instruments it observes.
  auto reg = meter->RegisterCallback(
      [g = *gauge](const base::Context&, Observer& o) {
        o.ObserveInt64(*g, 42, base::Attrs("leg", "sip"));
        return base::Ok();
      },
      {*gauge});
  ASSERT_TRUE(reg.ok());

  // The gauge comes with a tick of the reader, at a moment the test does not control, so the
  // snapshot is taken only once all three signals have arrived.
  ASSERT_TRUE(col.WaitFor([](const auto& r) { return spans(r) >= 2 && logRecords(r) >= 1 && !r.metrics.empty(); }));
  auto got = col.Snapshot();

  // Spans (exported one by one as they end).
  const opentelemetry::proto::trace::v1::Span* sChild = nullptr;
  // Both pointers refer into got, which therefore has to stay alive and unchanged until the last
  // check on them.
  const opentelemetry::proto::trace::v1::Span* sParent = nullptr;
  for (const auto& req : got.traces) {
    for (const auto& rs : req.resource_spans()) {
      expectCalvoxResource(rs.resource());
      for (const auto& ss : rs.scope_spans()) {
        EXPECT_EQ(ss.scope().name(), "manager");
        // The conditional picks which pointer to assign: the span named sip.invite goes to sChild
        // and a span of another name to sParent. The name check after the loop catches a wrong
        // one.
        for (const auto& s : ss.spans()) (s.name() == "sip.invite" ? sChild : sParent) = &s;
      }
    }
  }
  ASSERT_TRUE(sChild && sParent);
  EXPECT_EQ(sParent->name(), "manager.handle_dial");
  EXPECT_EQ(sParent->kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  // A root span has no parent, which on the wire is an empty byte string and not a row of zeros.
  EXPECT_EQ(sParent->parent_span_id(), "");
  EXPECT_EQ(attr(sParent->attributes(), "user")->string_value(), "alice");
  EXPECT_EQ(sChild->trace_id(), sParent->trace_id());
  EXPECT_EQ(sChild->parent_span_id(), sParent->span_id());
  EXPECT_EQ(hex(sChild->trace_id()), childSc.TraceIDHex());
  EXPECT_EQ(hex(sChild->span_id()), childSc.SpanIDHex());
  EXPECT_EQ(sChild->kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(attr(sChild->attributes(), "code")->int_value(), 486);
  EXPECT_FALSE(attr(sChild->attributes(), "ok")->bool_value());
  EXPECT_EQ(sChild->status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(sChild->status().message(), "busy");
  ASSERT_EQ(sChild->events_size(), 1);
  // RecordError shows up as an event on the span and is separate from the status, which SetStatus
  // set to "busy".
  EXPECT_EQ(sChild->events(0).name(), "exception");
  EXPECT_EQ(attr(sChild->events(0).attributes(), "exception.message")->string_value(), "busy here");
  EXPECT_GE(sChild->end_time_unix_nano(), sChild->start_time_unix_nano());

  // The log record carries the child span's ids.
  ASSERT_EQ(got.logs.size(), 1u);
  const auto& rl = got.logs[0].resource_logs(0);
  expectCalvoxResource(rl.resource());
  EXPECT_EQ(rl.scope_logs(0).scope().name(), "calvox");
  const auto& lr = rl.scope_logs(0).log_records(0);
  EXPECT_EQ(lr.body().string_value(), "call refused");
  EXPECT_EQ(lr.severity_number(), opentelemetry::proto::logs::v1::SEVERITY_NUMBER_WARN);
  EXPECT_EQ(lr.severity_text(), "WARN");
  EXPECT_EQ(attr(lr.attributes(), "callID")->string_value(), "abc");
  // The ids travel twice: as hex text in the attributes, and as raw bytes in the record's own
  // fields, checked after them.
  ASSERT_TRUE(attr(lr.attributes(), "trace_id"));
  EXPECT_EQ(attr(lr.attributes(), "trace_id")->string_value(), childSc.TraceIDHex());
  EXPECT_EQ(attr(lr.attributes(), "span_id")->string_value(), childSc.SpanIDHex());
  EXPECT_EQ(lr.trace_id(), sChild->trace_id());
  EXPECT_EQ(lr.span_id(), sChild->span_id());

  // The gauge.
  const auto& rm = got.metrics[0].resource_metrics(0);
  // This is the first metrics request to arrive, so a tick that fell before the gauge was
  // registered must not have sent an empty one.
  expectCalvoxResource(rm.resource());
  const auto& sm = rm.scope_metrics(0);
  EXPECT_EQ(sm.scope().name(), "media");
  const auto& m = sm.metrics(0);
  EXPECT_EQ(m.name(), "calvox.streams");
  EXPECT_EQ(m.description(), "open streams");
  EXPECT_EQ(m.unit(), "{stream}");
  ASSERT_TRUE(m.has_gauge());
  ASSERT_EQ(m.gauge().data_points_size(), 1);
  EXPECT_EQ(m.gauge().data_points(0).as_int(), 42);
  EXPECT_EQ(attr(m.gauge().data_points(0).attributes(), "leg")->string_value(), "sip");

  // Step 6 finds the metric exporter shut down by step 5 already.
  base::Result<void> st = Shutdown(client->get(), base::TimeoutContext(30s));
  ASSERT_FALSE(st.ok());
  // Shutdown stops at its first failure, so getting this error from the last step also shows that
  // the log and trace steps went through.
  EXPECT_TRUE(base::Is(st.error(), ErrExporterShutdown())) << st.error().Message();
}

// The service's logger with the client's log provider as its telemetry sink.
TEST(Client, ServiceLoggerExportsEnrichedRecordsWithSpanIds) {
  TestCollector col;
  config::OTel cfg;
  cfg.LogsEndpoint = col.Endpoint();
  cfg.TracesEndpoint = col.Endpoint();
  // The lines NewClient writes are of no interest here, so they go to a handler that drops them.
  auto client = NewClient(base::Logger(base::NewDiscardHandler()), cfg, fastOptions());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // Takes the logger's console output, leaving the collector as the one place where the test looks
  // at records.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  logging::Options lo;
  lo.consoleFd = devnull;
  // The name "praha" comes back as the location attribute of the exported record.
  auto logger = logging::NewLogger("", (*client)->GetLoggerProvider(), "praha", lo);
  auto log = logger->WithTags({});

  // Asks the client's own provider and not the process-wide one, so the test does not depend on
  // which provider is installed.
  auto [ctx, span] = (*client)->traceProvider->GetTracer("manager")->Start(base::Context::Background(), "op");
  log.WarnContext(ctx, "call status", "callID", "abc", "state", "active", "ports", std::vector<int64_t>{5060, 5062});
  // Logged while the span is still open but without its context, so the record must come out with
  // no ids: the span is found through the context alone.
  log.Info("no context");
  span->End();

  ASSERT_TRUE(col.WaitFor([](const auto& r) { return logRecords(r) >= 2; }));
  auto got = col.Snapshot();
  const auto& r0 = got.logs[0].resource_logs(0).scope_logs(0).log_records(0);
  // The logger puts state and callID into the text, in its own order and not that of the call. The
  // ports stay out of the text and are exported as an array attribute.
  EXPECT_EQ(r0.body().string_value(), "call status state=active callID=abc");
  ASSERT_TRUE(attr(r0.attributes(), "ports"));
  const auto& ports = attr(r0.attributes(), "ports")->array_value();
  ASSERT_EQ(ports.values_size(), 2);
  EXPECT_EQ(ports.values(0).int_value(), 5060);
  EXPECT_EQ(ports.values(1).int_value(), 5062);
  ASSERT_TRUE(attr(r0.attributes(), "file"));
  // Looks for the path up to the colon only, so that moving the log call to another line does not
  // break the test.
  EXPECT_NE(attr(r0.attributes(), "file")->string_value().find("otel/client_test.cpp:"), std::string::npos);
  EXPECT_EQ(attr(r0.attributes(), "location")->string_value(), "praha");
  EXPECT_EQ(attr(r0.attributes(), "callID")->string_value(), "abc");
  ASSERT_TRUE(attr(r0.attributes(), "trace_id"));
  EXPECT_EQ(attr(r0.attributes(), "trace_id")->string_value(), span->GetSpanContext().TraceIDHex());
  EXPECT_EQ(attr(r0.attributes(), "span_id")->string_value(), span->GetSpanContext().SpanIDHex());
  const auto& r1 = got.logs[1].resource_logs(0).scope_logs(0).log_records(0);
  EXPECT_EQ(r1.body().string_value(), "no context");
  // Without a span the attribute is missing altogether, and the record's own id field is empty.
  EXPECT_FALSE(attr(r1.attributes(), "trace_id"));
  EXPECT_EQ(r1.trace_id(), "");

  // No metrics endpoint is set, so the step that reports an already closed exporter is skipped and
  // the shutdown succeeds.
  EXPECT_TRUE(Shutdown(client->get(), base::TimeoutContext(30s)).ok());
  ::close(devnull);
}

// Synchronous export (interval below 1) has the record at the collector
// when the call returns; batching holds it until the interval has passed.
TEST(Client, SynchronousAndBatchingModesFollowTheIntervals) {
  struct Case {
    const char* name;
    int64_t interval;
    bool sync;
  };
  // Interval 0 is below 1 and selects the synchronous processors; 5 selects the batching ones with
  // 5 times 100 ms, thus 500 ms.
  for (const Case& c : {Case{"sync", 0, true}, Case{"batch", 5, false}}) {
    SCOPED_TRACE(c.name);
    // Nothing hands this clock to NewClient, so it has to exist before the client starts its
    // timers. Being declared first, it is also destroyed after the client.
    base::ManualClock clock;  // the batching interval's timer runs on it
    TestCollector col;
    config::OTel cfg;
    cfg.TracesEndpoint = col.Endpoint();
    cfg.TracesInterval = c.interval;
    cfg.LogsEndpoint = col.Endpoint();
    cfg.LogsInterval = c.interval;
    auto client = NewClient(base::Logger(base::NewDiscardHandler()), cfg, fastOptions());
    ASSERT_TRUE(client.ok()) << client.error().Message();

    base::Logger log((*client)->GetLoggerProvider());
    const auto start = clock.Now();
    for (int i = 0; i < 3; ++i) {
      log.Info("record", "i", i);
      auto [ctx, span] = (*client)->traceProvider->GetTracer("t")->Start(base::Context::Background(), "span");
      span->End();
    }
    // Taken without waiting on purpose: in synchronous mode all three records and spans must have
    // arrived by the time the loop ends.
    auto now = col.Snapshot();
    if (c.sync) {
      EXPECT_EQ(logRecords(now), 3u);
      EXPECT_EQ(now.logs.size(), 3u);  // one request per record
      EXPECT_EQ(spans(now), 3u);
      EXPECT_EQ(now.traces.size(), 3u);
    } else {
      // Nothing yet: the clock has not moved.
      EXPECT_EQ(logRecords(now), 0u);
      EXPECT_EQ(spans(now), 0u);
      // Exactly one interval, enough to make the batch timers due.
      clock.Advance(500ms);
      // Moving the clock only triggers the export; the requests still take real time to reach the
      // collector.
      ASSERT_TRUE(col.WaitFor([](const auto& r) { return logRecords(r) == 3 && spans(r) == 3; }));
      auto got = col.Snapshot();
      EXPECT_EQ(got.logs.size(), 1u);  // one batch
      EXPECT_EQ(got.traces.size(), 1u);
      EXPECT_GE(clock.Now() - start, 400ms);
    }
    EXPECT_TRUE(Shutdown(client->get(), base::TimeoutContext(30s)).ok());
  }
}

// Shutdown flushes logs, then traces, then metrics, and the metric
// exporter's second shutdown is its error.
TEST(Client, ShutdownFlushesInOrder) {
  TestCollector col;
  config::OTel cfg;
  cfg.TracesEndpoint = col.Endpoint();
  // 600 units of 100 ms are 60 s. No timer fires during the test, so whatever the collector gets
  // was sent by the shutdown.
  cfg.TracesInterval = 600;  // far beyond the test
  cfg.LogsEndpoint = col.Endpoint();
  cfg.LogsInterval = 600;
  cfg.MetricsEndpoint = col.Endpoint();
  cfg.MetricsInterval = 600;
  auto client = NewClient(base::Logger(base::NewDiscardHandler()), cfg, fastOptions());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  Client& c = **client;

  base::Logger(c.GetLoggerProvider()).Error("last words");
  auto [ctx, span] = c.traceProvider->GetTracer("t")->Start(base::Context::Background(), "s");
  span->End();
  auto meter = c.meterProvider->GetMeter("m");
  auto gauge = meter->NewInt64ObservableGauge("g");
  ASSERT_TRUE(gauge.ok());
  auto reg = meter->RegisterCallback(
      [g = *gauge](const base::Context&, Observer& o) {
        o.ObserveInt64(*g, 7);
        return base::Ok();
      },
      {*gauge});
  ASSERT_TRUE(reg.ok());
  std::this_thread::sleep_for(100ms);
  // The field order lists the signals as their requests came in. It must be empty before the
  // shutdown, or the sequence checked below would prove nothing.
  EXPECT_TRUE(col.Snapshot().order.empty());

  base::Result<void> st = c.Shutdown(base::TimeoutContext(30s));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrExporterShutdown())) << st.error().Message();
  auto got = col.Snapshot();
  // One entry per signal, so each provider sent what it held in a single request before the next
  // one was shut down.
  EXPECT_EQ(got.order, (std::vector<std::string>{"logs", "traces", "metrics"}));
  EXPECT_EQ(logRecords(got), 1u);
  EXPECT_EQ(spans(got), 1u);
  ASSERT_EQ(got.metrics.size(), 1u);
  // No collection ran before, so this value comes from a last one made while the meter provider
  // shuts down, which calls the callback once more.
  EXPECT_EQ(got.metrics[0].resource_metrics(0).scope_metrics(0).metrics(0).gauge().data_points(0).as_int(), 7);

  // Afterwards nothing is recorded or exported; the log and span exporters
  // take a second shutdown silently.
  auto [ctx2, late] = c.traceProvider->GetTracer("t")->Start(base::Context::Background(), "late");
  // A provider that was shut down still hands out spans, but ones that do not record, so late
  // callers need no check of their own.
  EXPECT_FALSE(late->IsRecording());
  late->End();
  base::Logger(c.GetLoggerProvider()).Error("too late");
  EXPECT_TRUE(c.logExporter->Shutdown(base::TimeoutContext(1s)).ok());
  EXPECT_TRUE(c.traceExporter->Shutdown(base::TimeoutContext(1s)).ok());
  std::this_thread::sleep_for(100ms);
  // Still the three requests from before: neither the late span nor the late log line caused
  // another.
  EXPECT_EQ(col.Snapshot().order.size(), 3u);
}

// A step cut by the deadline ends the shutdown with its error; the later
// steps do not run.
TEST(Client, ShutdownStopsAtTheDeadline) {
  TestCollector col;
  config::OTel cfg;
  cfg.LogsEndpoint = col.Endpoint();
  cfg.LogsInterval = 600;
  cfg.TracesEndpoint = col.Endpoint();
  cfg.TracesInterval = 600;
  ClientOptions opts = fastOptions();
  // Far longer than the 300 ms deadline below, so that the deadline is what ends the blocked
  // export.
  opts.exportTimeout = 20s;
  auto client = NewClient(base::Logger(base::NewDiscardHandler()), cfg, opts);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  Client& c = **client;

  base::Logger(c.GetLoggerProvider()).Info("held");
  auto [ctx, span] = c.traceProvider->GetTracer("t")->Start(base::Context::Background(), "s");
  span->End();
  // Blocked only after the record and the span are queued, so the first flush of the shutdown,
  // that of the logs, is the one that gets stuck.
  col.Block();

  const auto start = std::chrono::steady_clock::now();
  base::Result<void> st = c.Shutdown(base::TimeoutContext(300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  // The error of the context and not one of the exporter, which tells the caller that its own
  // deadline ran out.
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded())) << st.error().Message();
  EXPECT_LT(took, 10s);  // bounded by the deadline, not by the 20 s export time-out
  // Released before the check, so that a trace export started by mistake could get through and be
  // seen.
  col.Release();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(col.Snapshot().traces.empty());  // step 3 never ran
  // The trace provider was not shut down: it still records.
  auto [ctx2, next] = c.traceProvider->GetTracer("t")->Start(base::Context::Background(), "s2");
  // Because the shutdown returned at the log step, a caller who sees this error still has a
  // working trace provider.
  EXPECT_TRUE(next->IsRecording());
  next->End();
}

TEST(Client, WithoutEndpointsNothingIsBuilt) {
  // The process-wide providers may still be those of an earlier test, so the test compares them
  // with what was there before instead of expecting none.
  auto before = GetTracerProvider();
  auto beforeMeter = GetMeterProvider();
  base::LogCapture capture;  // the lines NewClient writes
  auto client = NewClient(capture.Logger(), config::OTel{}, fastOptions());
  ASSERT_TRUE(client.ok());
  Client& c = **client;
  EXPECT_FALSE(c.GetLoggerProvider());
  EXPECT_FALSE(c.logExporter || c.traceProvider || c.traceExporter || c.meterProvider || c.metricExporter);
  EXPECT_TRUE(capture.Entries().empty());
  EXPECT_EQ(GetTracerProvider(), before);
  EXPECT_EQ(GetMeterProvider(), beforeMeter);
  // With every member null all steps are skipped, and the result is success. The free function
  // gives the same for a null client.
  EXPECT_TRUE(c.Shutdown(base::TimeoutContext(1s)).ok());
  EXPECT_TRUE(Shutdown(nullptr, base::TimeoutContext(1s)).ok());
}

// With only a metrics endpoint, logs and traces stay without telemetry.
TEST(Client, OnlyMetrics) {
  TestCollector col;
  auto beforeTracer = GetTracerProvider();
  config::OTel cfg;
  cfg.MetricsEndpoint = col.Endpoint();
  // 30 units of 100 ms, thus 3 s between collections. The value is also looked for, unscaled, in
  // the log line.
  cfg.MetricsInterval = 30;
  base::LogCapture capture;  // the lines NewClient writes
  auto client = NewClient(capture.Logger(), cfg, fastOptions());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  Client& c = **client;
  EXPECT_FALSE(c.GetLoggerProvider());
  EXPECT_FALSE(c.traceProvider || c.traceExporter || c.logExporter);
  ASSERT_TRUE(c.meterProvider && c.metricExporter);
  // The installed provider is the very object the client holds, while the tracer provider stays
  // the one found at the start.
  EXPECT_EQ(GetMeterProvider(), c.meterProvider);
  EXPECT_EQ(GetTracerProvider(), beforeTracer);
  auto lines = capture.Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "OTel metric exporter initialized");
  EXPECT_EQ(lines[0].attrs[1].value.Int64(), 30);
  base::Result<void> st = c.Shutdown(base::TimeoutContext(30s));
  ASSERT_FALSE(st.ok());
  // The meter provider closes the exporter first, so even a client with metrics alone ends its
  // shutdown with this error.
  EXPECT_TRUE(base::Is(st.error(), ErrExporterShutdown())) << st.error().Message();
}

TEST(Client, AnEndpointThatCannotBeParsedFailsTheClient) {
  TestCollector col;
  // In turn: no port, a port that is not a number, a port above 65535, a URL with a scheme, and a
  // host with a space.
  for (const char* bad : {"localhost", "127.0.0.1:port", "127.0.0.1:70000", "http://127.0.0.1:4317", "a b:1"}) {
    SCOPED_TRACE(bad);
    config::OTel cfg;
    // Traces get a good endpoint and are built before metrics, so the failure comes when part of
    // the client already exists.
    cfg.TracesEndpoint = col.Endpoint();
    cfg.MetricsEndpoint = bad;
    auto client = NewClient(base::Logger(base::NewDiscardHandler()), cfg, fastOptions());
    ASSERT_FALSE(client.ok());
    // NewClient passes the exporter's error on unchanged, so the text about the endpoint reaches
    // the caller.
    EXPECT_NE(client.error().Message().find("invalid endpoint"), std::string::npos) << client.error().Message();
    // The trace provider of step 3 stays installed.
    EXPECT_TRUE(std::dynamic_pointer_cast<SdkTracerProvider>(GetTracerProvider()));
  }
  // An IPv6 host needs brackets to set its colons apart from the port. The name on the next line
  // does not resolve, so passing shows that only the form is checked.
  EXPECT_TRUE(ValidateEndpoint("[::1]:4317").ok());
  EXPECT_TRUE(ValidateEndpoint("collector.example:4317").ok());
}

// A loopback port that accepts connections but never answers: the first
// synchronous export costs the export time-out, the records after it are
// dropped at once for the pause.
TEST(Client, UnreachableCollectorDoesNotHoldLogging) {
  // The address below leaves the port at zero, so the system picks a free one and getsockname
  // reads it back for the endpoint.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // There is no accept call. The kernel completes connections up to the backlog by itself, so the
  // client connects and then waits for an answer that never comes.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  config::OTel cfg;
  cfg.LogsEndpoint = endpoint;
  cfg.TracesEndpoint = endpoint;
  ClientOptions opts = fastOptions();
  // Short, as the first record has to sit through it in full.
  opts.exportTimeout = 300ms;
  auto client = NewClient(base::Logger(base::NewDiscardHandler()), cfg, opts);
  ASSERT_TRUE(client.ok());
  base::Logger log((*client)->GetLoggerProvider());

  auto t0 = std::chrono::steady_clock::now();
  log.Info("first");
  auto first = std::chrono::steady_clock::now() - t0;
  // Slightly below the 300 ms time-out to leave room for timer inaccuracy. A much faster return
  // would mean that no export was attempted.
  EXPECT_GE(first, 250ms);  // it did try
  EXPECT_LT(first, 5s);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) log.Info("more", "i", i);
  // If each of the 50 records waited for its own time-out, the loop would take 15 s. The pause of
  // 5 s after the first failure is what keeps it under this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // dropped, not exported

  // Threads logging at once each wait at most the time-out.
  auto [c2, span] = (*client)->traceProvider->GetTracer("t")->Start(base::Context::Background(), "s");
  std::vector<std::thread> ts;
  std::atomic<int64_t> worstMs{0};
  for (int i = 0; i < 4; ++i) {
    // The captures are references, which holds because the threads are joined before any of the
    // captured variables goes away.
    ts.emplace_back([&] {
      auto s = std::chrono::steady_clock::now();
      auto [c3, sp] = (*client)->traceProvider->GetTracer("t")->Start(base::Context::Background(), "x");
      sp->End();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s).count();
      int64_t cur = worstMs.load();
      // Keeps the maximum without a lock. A failed exchange loads the current value into cur, so
      // the loop ends when this thread has stored its time or another has stored one at least as
      // long.
      while (ms > cur && !worstMs.compare_exchange_weak(cur, ms)) {
      }
    });
  }
  // The worst time is final only after all threads are done, so the join comes before the check.
  for (auto& t : ts) t.join();
  span->End();
  EXPECT_LT(worstMs.load(), 5000);

  // Exports that failed or were dropped earlier do not turn into shutdown errors: with nothing
  // left to send, the steps succeed although the collector never answered.
  EXPECT_TRUE(Shutdown(client->get(), base::TimeoutContext(10s)).ok());
  ::close(fd);
}

}  // namespace
}  // namespace calvox::otel
