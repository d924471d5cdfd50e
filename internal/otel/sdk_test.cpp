// The SDK's processors, log bridge and meter provider with in-memory exporters.
#include "internal/otel/sdk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/base/test_support.hpp"
#include "pkg/base/timer.hpp"

namespace calvox::otel {
namespace {

using namespace std::chrono_literals;

// Keeps each Export call as a batch of its own under mu, so a test can read while a processor's
// thread is still adding. Shutdown only counts, and shutdowns is atomic because it changes without
// the lock.
class memLogExporter final : public LogExporter {
 public:
  base::Result<void> Export(const base::Context&, const std::vector<LogRecordData>& records) override {
    std::lock_guard<std::mutex> lock(mu);
    batches.push_back(records);
    return base::Ok();
  }
  base::Result<void> Shutdown(const base::Context&) override {
    shutdowns++;
    return base::Ok();
  }
  std::vector<LogRecordData> all() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<LogRecordData> out;
    for (auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  std::mutex mu;
  std::vector<std::vector<LogRecordData>> batches;
  std::atomic<int> shutdowns{0};
};

class memSpanExporter final : public SpanExporter {
 public:
  base::Result<void> Export(const base::Context&, const std::vector<SpanData>& spans) override {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& s : spans) names.push_back(s.name);
    ++calls;
    return base::Ok();
  }
  base::Result<void> Shutdown(const base::Context&) override { return base::Ok(); }
  std::mutex mu;
  std::vector<std::string> names;
  int calls = 0;
};

std::shared_ptr<const Resource> resource() { return *NewResource({base::A("service.name", "calvox")}); }

// Gives the first match on this level only; it does not look inside groups. The pointer leads into
// kvs and is good only as long as that vector lives unchanged. Null means the key is absent.
const LogKeyValue* find(const std::vector<LogKeyValue>& kvs, const std::string& key) {
  for (const auto& kv : kvs) {
    if (kv.key == key) return &kv;
  }
  return nullptr;
}

// An exporter whose first call waits until released.
class heldSpanExporter final : public SpanExporter {
 public:
  base::Result<void> Export(const base::Context&, const std::vector<SpanData>& spans) override {
    std::unique_lock<std::mutex> lock(mu);
    // Only the first call is held. The wait gives mu back, so the test can see entered and set
    // released while the export hangs, and later calls pass straight through.
    if (!first) {
      first = true;
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    for (const auto& s : spans) names.push_back(s.name);
    return base::Ok();
  }
  base::Result<void> Shutdown(const base::Context&) override { return base::Ok(); }
  std::mutex mu;
  std::condition_variable cv;
  bool first = false, entered = false, released = false;
  std::vector<std::string> names;
};

TEST(BatchProcessor, FullQueueDropsTheOldestAndCountsThem) {
  auto exp = std::make_shared<heldSpanExporter>();
  BatchOptions o;
  // A minute keeps the timer out of the test, so only a full batch or a flush starts an export.
  o.interval = 60s;
  o.maxQueueSize = 4;
  o.maxExportBatchSize = 2;
  auto proc = NewBatchSpanProcessor(exp, o);
  auto tp = std::make_shared<SdkTracerProvider>(resource(), proc);
  auto tracer = tp->GetTracer("t");
  auto emit = [&](int i) {
    auto [ctx, s] = tracer->Start(base::Context::Background(), "s" + std::to_string(i));
    s->End();
  };
  emit(0);
  emit(1);  // a full batch: the worker takes it and is held in the export
  {
    // Without this wait s0 and s1 might still be in the queue when the next spans arrive, and the
    // number of drops would depend on timing.
    std::unique_lock<std::mutex> lock(exp->mu);
    ASSERT_TRUE(exp->cv.wait_for(lock, 5s, [&] { return exp->entered; }));
  }
  for (int i = 2; i < 10; ++i) emit(i);  // s2..s5 fall out of the queue
  // Eight spans, s2 to s9, meet a queue of four while the worker is held: 8 - 4 = 4 are dropped.
  // The batch being exported takes no room in the queue.
  EXPECT_EQ(proc->Dropped(), 4u);
  {
    std::lock_guard<std::mutex> lock(exp->mu);
    // Set under mu, so the change cannot fall between the exporter's test of released and its
    // going to sleep, where the notification would be lost.
    exp->released = true;
  }
  exp->cv.notify_all();
  ASSERT_TRUE(tp->ForceFlush(base::TimeoutContext(5s)).ok());
  {
    std::lock_guard<std::mutex> lock(exp->mu);
    EXPECT_EQ(exp->names, (std::vector<std::string>{"s0", "s1", "s6", "s7", "s8", "s9"}));
  }
  EXPECT_TRUE(tp->Shutdown(base::TimeoutContext(5s)).ok());
}

TEST(BatchProcessor, ExportsEveryIntervalAndOnFlush) {
  base::ManualClock clock;  // the interval's timer runs on it
  auto exp = std::make_shared<memLogExporter>();
  BatchOptions o;
  o.interval = 200ms;
  auto lp = std::make_shared<LoggerProvider>(resource(), NewBatchLogProcessor(exp, o));
  base::Logger log(lp);
  log.Info("a");
  log.Info("b");
  // Two records are far from a full batch of 512 and the manual clock has not moved, so nothing is
  // due for export yet.
  EXPECT_TRUE(exp->all().empty());
  clock.Advance(200ms);
  // The export does not run inside Advance but on the processor's side, so its result has to be
  // polled for.
  EXPECT_TRUE(base::Eventually([&] { return exp->all().size() >= 2; }, 2s));
  EXPECT_EQ(exp->all().size(), 2u);
  log.Info("c");
  ASSERT_TRUE(lp->ForceFlush(base::TimeoutContext(5s)).ok());
  EXPECT_EQ(exp->all().size(), 3u);
  ASSERT_TRUE(lp->Shutdown(base::TimeoutContext(5s)).ok());
  EXPECT_EQ(exp->shutdowns.load(), 1);
  EXPECT_TRUE(lp->Shutdown(base::TimeoutContext(5s)).ok());  // once only
  EXPECT_EQ(exp->shutdowns.load(), 1);
  log.Info("after");
  EXPECT_EQ(exp->all().size(), 3u);
}

TEST(LogBridge, AttributesGroupsAndSpanIds) {
  auto exp = std::make_shared<memLogExporter>();
  // The synchronous processor exports on the calling thread, so each record is in exp once its log
  // call returns and no flush is needed below.
  auto lp = std::make_shared<LoggerProvider>(resource(), NewSimpleLogProcessor(exp));
  auto tp =
      std::make_shared<SdkTracerProvider>(resource(), NewSimpleSpanProcessor(std::make_shared<memSpanExporter>()));

  // Handler attributes first, then the record's; a repeated key keeps its last value.
  auto h = lp->WithAttrs(base::Attrs("caller", "Client", "k", 1));
  auto [ctx, span] = tp->GetTracer("t")->Start(base::Context::Background(), "op");
  base::Logger(h).InfoContext(ctx, "msg", "k", 2, "d", std::chrono::milliseconds(1500));
  // A group nests the attributes added after it.
  base::Logger(h->WithGroup("sip")->WithAttrs(base::Attrs("port", 5060))).Warn("grouped", "x", true);
  // A span that has ended is not recording: no ids as attributes.
  span->End();
  base::Logger(lp).InfoContext(ctx, "after end");
  // The no-op tracer's spans carry no ids at all.
  auto [noopCtx, noopSpan] = NewNoopTracerProvider()->GetTracer("n")->Start(base::Context::Background(), "n");
  base::Logger(lp).InfoContext(noopCtx, "noop");

  auto recs = exp->all();
  ASSERT_EQ(recs.size(), 4u);
  const auto& r0 = recs[0];
  EXPECT_EQ(r0.scope.name, "calvox");
  EXPECT_EQ(r0.body, "msg");
  // Handler and record give caller, k, k and d; the second k replaces the value in the first one's
  // place, which leaves three, and the two ids of the recording span make five.
  ASSERT_EQ(r0.attributes.size(), 5u);
  EXPECT_EQ(r0.attributes[0].key, "caller");
  EXPECT_EQ(r0.attributes[1].key, "k");
  EXPECT_EQ(r0.attributes[1].value.value.Int64(), 2);
  EXPECT_EQ(r0.attributes[2].key, "d");
  EXPECT_EQ(r0.attributes[3].key, "trace_id");
  EXPECT_EQ(r0.attributes[3].value.value.Str(), span->GetSpanContext().TraceIDHex());
  EXPECT_EQ(r0.attributes[4].key, "span_id");
  EXPECT_EQ(r0.attributes[4].value.value.Str(), span->GetSpanContext().SpanIDHex());
  EXPECT_EQ(r0.span, span->GetSpanContext());

  const auto& r1 = recs[1];
  EXPECT_EQ(r1.level, base::Level::Warn);
  ASSERT_TRUE(find(r1.attributes, "caller"));
  const LogKeyValue* sip = find(r1.attributes, "sip");
  ASSERT_TRUE(sip);
  ASSERT_TRUE(sip->value.isGroup);
  ASSERT_EQ(sip->value.group.size(), 2u);
  EXPECT_EQ(sip->value.group[0].key, "port");
  EXPECT_EQ(sip->value.group[1].key, "x");
  // Warn is called without a context, so there is no span to take ids from, though the span is
  // still recording at that moment.
  EXPECT_FALSE(find(r1.attributes, "trace_id"));

  EXPECT_FALSE(find(recs[2].attributes, "trace_id"));
  EXPECT_TRUE(recs[2].span.IsValid());  // the record still names its span
  EXPECT_FALSE(find(recs[3].attributes, "trace_id"));
  EXPECT_FALSE(recs[3].span.IsValid());
}

TEST(Spans, StatusRulesAndLimits) {
  auto exp = std::make_shared<memSpanExporter>();
  // Stores whole spans, so that the status, the kept attributes and events and the drop counts can
  // be checked.
  struct Capture final : SpanProcessor {
    void OnEnd(SpanData s) override { spans.push_back(std::move(s)); }
    base::Result<void> ForceFlush(const base::Context&) override { return base::Ok(); }
    base::Result<void> Shutdown(const base::Context&) override { return base::Ok(); }
    uint64_t Dropped() const override { return 0; }
    std::vector<SpanData> spans;
  };
  auto cap = std::make_shared<Capture>();
  SdkTracerProvider tp(resource(), cap);
  auto tracer = tp.GetTracer("t");

  struct Case {
    std::vector<std::pair<StatusCode, const char*>> sets;
    StatusCode want;
    const char* desc;
  };
  // Ok is final and carries no description: it clears an earlier boom and refuses a later Error.
  // Error keeps its description, and Unset does not undo it.
  const Case cases[] = {
      {{{StatusCode::Error, "boom"}}, StatusCode::Error, "boom"},
      {{{StatusCode::Ok, "ignored"}}, StatusCode::Ok, ""},
      {{{StatusCode::Error, "boom"}, {StatusCode::Ok, ""}}, StatusCode::Ok, ""},
      {{{StatusCode::Ok, ""}, {StatusCode::Error, "late"}}, StatusCode::Ok, ""},
      {{{StatusCode::Error, "boom"}, {StatusCode::Unset, ""}}, StatusCode::Error, "boom"},
  };
  for (const auto& c : cases) {
    auto [ctx, s] = tracer->Start(base::Context::Background(), "s");
    for (const auto& [code, d] : c.sets) s->SetStatus(code, d);
    s->End();
    s->SetStatus(StatusCode::Error, "after end");  // ignored
    s->End();                                      // once only
  }
  // Each span was ended twice, so equal sizes show that the second End hands nothing to the
  // processor, and that span i belongs to case i.
  ASSERT_EQ(cap->spans.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cap->spans[i].status, cases[i].want) << i;
    EXPECT_EQ(cap->spans[i].statusDescription, cases[i].desc) << i;
  }

  cap->spans.clear();
  auto [ctx, s] = tracer->Start(base::Context::Background(), "many");
  // With a limit of 128, k0 to k127 are kept and the other 200 - 128 = 72 are counted as dropped.
  for (int i = 0; i < 200; ++i) s->SetAttributes(base::Attrs("k" + std::to_string(i), i));
  s->SetAttributes(base::Attrs("k0", -1));  // replacing a kept key is not a drop
  for (int i = 0; i < 130; ++i) s->AddEvent("e");
  s->End();
  ASSERT_EQ(cap->spans.size(), 1u);
  EXPECT_EQ(cap->spans[0].attributes.size(), 128u);
  EXPECT_EQ(cap->spans[0].attributes[0].value.Int64(), -1);
  EXPECT_EQ(cap->spans[0].droppedAttributes, 72u);
  EXPECT_EQ(cap->spans[0].events.size(), 128u);
  EXPECT_EQ(cap->spans[0].droppedEvents, 2u);
}

TEST(Metrics, CallbacksObserveUntilUnregistered) {
  // Without a reader, callbacks run only when the test calls Collect, which makes the counts below
  // exact.
  SdkMeterProvider mp(resource(), nullptr);
  auto meter = mp.GetMeter("media");
  auto g = *meter->NewInt64ObservableGauge("rtp.packets");
  std::atomic<int> runs{0};
  auto r1 = meter->RegisterCallback(
      [&](const base::Context&, Observer& o) {
        ++runs;
        o.ObserveInt64(*g, 1, base::Attrs("leg", "sip"));
        o.ObserveInt64(*g, 2, base::Attrs("leg", "sip"));  // the last value of a set counts
        return base::Ok();
      },
      {g});
  // Captured by reference because the registration exists only after RegisterCallback returns. It
  // has to be set before the first Collect, or the callback would call through a null pointer.
  std::shared_ptr<Registration> self;
  auto r2 = meter->RegisterCallback(
      [&](const base::Context&, Observer& o) {
        o.ObserveInt64(*g, 5, base::Attrs("leg", "webrtc"));
        (void)self->Unregister();             // unregistering from inside the callback
        return base::New("callback failed");  // dropped; the observation counts
      },
      {g});
  ASSERT_TRUE(r1.ok() && r2.ok());
  self = *r2;

  auto m = mp.Collect(base::Context::Background());
  ASSERT_EQ(m.metrics.size(), 1u);
  // One point for each attribute set: the first callback's 2 has replaced its 1 for leg=sip, and
  // the second gives 5 for leg=webrtc despite its error.
  ASSERT_EQ(m.metrics[0].points.size(), 2u);
  EXPECT_EQ(m.metrics[0].points[0].value, 2);
  EXPECT_EQ(m.metrics[0].points[1].value, 5);

  m = mp.Collect(base::Context::Background());
  ASSERT_EQ(m.metrics[0].points.size(), 1u);
  ASSERT_TRUE((*r1)->Unregister().ok());
  m = mp.Collect(base::Context::Background());
  // An instrument that no callback observed gives no metric at all, not one with an empty list of
  // points.
  EXPECT_TRUE(m.metrics.empty());
  EXPECT_EQ(runs.load(), 2);

  // A name must begin with a letter and hold no spaces; dots, slashes, underscores and hyphens may
  // follow.
  EXPECT_FALSE(meter->NewInt64ObservableGauge("9lives").ok());
  EXPECT_FALSE(meter->NewInt64ObservableGauge("").ok());
  EXPECT_FALSE(meter->NewInt64ObservableGauge("a b").ok());
  EXPECT_TRUE(meter->NewInt64ObservableGauge("calvox.rtp/bytes_in-total").ok());
}

// Unregister waits for a callback that is running, so the owner can go
// away right after it.
TEST(Metrics, UnregisterWaitsForARunningCallback) {
  SdkMeterProvider mp(resource(), nullptr);
  auto meter = mp.GetMeter("m");
  auto g = *meter->NewInt64ObservableGauge("g");
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, finished = false;
  auto reg = *meter->RegisterCallback(
      [&](const base::Context&, Observer& o) {
        {
          // The inner block gives mu back before the sleep; otherwise the main thread could not
          // wake and call Unregister while the callback is still running.
          std::lock_guard<std::mutex> l(mu);
          inside = true;
        }
        cv.notify_all();
        // Holds the callback open long enough that an Unregister that did not wait would return
        // with finished still false.
        std::this_thread::sleep_for(100ms);
        o.ObserveInt64(*g, 1);
        std::lock_guard<std::mutex> l(mu);
        finished = true;
        return base::Ok();
      },
      {g});
  std::thread t([&] { (void)mp.Collect(base::Context::Background()); });
  {
    std::unique_lock<std::mutex> l(mu);
    // Unregister must not come before the callback has begun, or the callback might never run and
    // finished would stay false.
    cv.wait(l, [&] { return inside; });
  }
  ASSERT_TRUE(reg->Unregister().ok());
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(finished);
  }
  t.join();
}

}  // namespace
}  // namespace calvox::otel
