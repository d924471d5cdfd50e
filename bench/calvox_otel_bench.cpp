// Costs on the calling thread: a span with the no-op and the recording
// provider (batching export), and a log record through the log provider.
#include <benchmark/benchmark.h>

#include "internal/otel/sdk.hpp"

namespace {

using namespace calvox::otel;

class discardSpans final : public SpanExporter {
 public:
  base::Result<void> Export(const base::Context&, const std::vector<SpanData>&) override { return base::Ok(); }
  base::Result<void> Shutdown(const base::Context&) override { return base::Ok(); }
};

class discardLogs final : public LogExporter {
 public:
  base::Result<void> Export(const base::Context&, const std::vector<LogRecordData>&) override { return base::Ok(); }
  base::Result<void> Shutdown(const base::Context&) override { return base::Ok(); }
};

std::shared_ptr<const Resource> resource() { return *NewResource({base::A("service.name", "calvox")}); }

void BM_NoopSpan(benchmark::State& state) {
  auto tracer = NewNoopTracerProvider()->GetTracer("bench");
  base::Context bg;
  for (auto _ : state) {
    auto [ctx, span] = tracer->Start(bg, "op");
    span->SetAttr("user", "alice");
    span->End();
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_NoopSpan);

void BM_RecordingSpanBatched(benchmark::State& state) {
  BatchOptions o;
  o.interval = std::chrono::milliseconds(100);
  SdkTracerProvider tp(resource(), NewBatchSpanProcessor(std::make_shared<discardSpans>(), o));
  auto tracer = tp.GetTracer("bench");
  base::Context bg;
  for (auto _ : state) {
    auto [ctx, span] = tracer->Start(bg, "op");
    span->SetAttr("user", "alice", "code", 200);
    span->End();
    benchmark::DoNotOptimize(ctx);
  }
  (void)tp.Shutdown(base::WithTimeout(bg, std::chrono::seconds(5)).first);
}
BENCHMARK(BM_RecordingSpanBatched);

void BM_LogRecordBatched(benchmark::State& state) {
  BatchOptions o;
  o.interval = std::chrono::milliseconds(100);
  auto lp = std::make_shared<LoggerProvider>(resource(), NewBatchLogProcessor(std::make_shared<discardLogs>(), o));
  base::Logger log(lp->WithAttrs(base::Attrs("caller", "Client")));
  SdkTracerProvider tp(resource(), NewBatchSpanProcessor(std::make_shared<discardSpans>(), o));
  auto [ctx, span] = tp.GetTracer("bench").get()->Start(base::Context(), "op");
  for (auto _ : state) log.InfoContext(ctx, "registered", "expires", 3600, "user", "alice");
  span->End();
  (void)lp->Shutdown(base::WithTimeout(base::Context(), std::chrono::seconds(5)).first);
  (void)tp.Shutdown(base::WithTimeout(base::Context(), std::chrono::seconds(5)).first);
}
BENCHMARK(BM_LogRecordBatched);

}  // namespace

BENCHMARK_MAIN();
