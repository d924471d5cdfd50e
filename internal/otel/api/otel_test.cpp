// The telemetry API without a real provider: spans in contexts, the no-op
// defaults and the process-wide providers' delegation.
#include "internal/otel/api/otel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace calvox::otel {
namespace {

// A tracer provider that hands out recording-looking spans with fixed ids.
class fakeSpan final : public Span {
 public:
  explicit fakeSpan(SpanContext sc) : sc_(sc) {}
  SpanContext GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return !ended_; }
  void SetName(std::string_view) override {}
  void SetAttributes(const std::vector<base::Attr>&) override {}
  void AddEvent(std::string_view, const std::vector<base::Attr>&) override {}
  void RecordError(const base::Error&, const std::vector<base::Attr>&) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void End() override { ended_ = true; }

 private:
  SpanContext sc_;
  std::atomic<bool> ended_{false};
};

class fakeTracerProvider final : public TracerProvider, public Tracer {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view) override {
    std::lock_guard<std::mutex> lock(mu);
    names.insert(std::string(name));
    return std::shared_ptr<Tracer>(std::shared_ptr<void>(), this);
  }
  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& parent, std::string_view,
                                                        const SpanStartOptions&) override {
    ++started;
    auto s = std::make_shared<fakeSpan>(SpanContext(NewTraceID(), NewSpanID()));
    return {ContextWithSpan(parent, s), s};
  }
  std::mutex mu;
  std::set<std::string> names;
  std::atomic<int> started{0};
};

class fakeMeterProvider final : public MeterProvider, public Meter {
 public:
  std::shared_ptr<Meter> GetMeter(std::string_view, std::string_view) override {
    return std::shared_ptr<Meter>(std::shared_ptr<void>(), this);
  }
  base::Result<std::shared_ptr<const Int64ObservableGauge>> NewInt64ObservableGauge(std::string_view name,
                                                                                    InstrumentOptions o) override {
    return std::make_shared<const Int64ObservableGauge>(std::string(name), o);
  }
  struct reg final : Registration {
    explicit reg(fakeMeterProvider* p) : p(p) {}
    base::Result<void> Unregister() override {
      --p->live;
      return base::Ok();
    }
    fakeMeterProvider* p;
  };
  base::Result<std::shared_ptr<Registration>> RegisterCallback(
      Callback, std::vector<std::shared_ptr<const Int64ObservableGauge>>) override {
    ++live;
    return std::shared_ptr<Registration>(std::make_shared<reg>(this));
  }
  std::atomic<int> live{0};
};

TEST(SpanContext, HexFormsAndValidity) {
  TraceID t{};
  SpanID s{};
  EXPECT_FALSE(SpanContext(t, s).IsValid());
  t[0] = 0xab;
  t[15] = 0x01;
  s[7] = 0xff;
  SpanContext sc(t, s);
  EXPECT_TRUE(sc.IsValid());
  EXPECT_EQ(sc.TraceIDHex(), "ab000000000000000000000000000001");
  EXPECT_EQ(sc.SpanIDHex(), "00000000000000ff");
  EXPECT_NE(NewTraceID(), NewTraceID());
}

TEST(Context, CarriesTheCurrentSpan) {
  base::Context bg;
  // Without a span: a non-recording span with no ids, also for a null context.
  EXPECT_FALSE(SpanFromContext(bg)->IsRecording());
  EXPECT_FALSE(SpanFromContext(bg)->GetSpanContext().IsValid());
  EXPECT_FALSE(SpanFromContext(nullptr)->GetSpanContext().IsValid());

  auto s = std::make_shared<fakeSpan>(SpanContext(NewTraceID(), NewSpanID()));
  base::Context withSpan = ContextWithSpan(bg, s);
  EXPECT_EQ(SpanFromContext(withSpan), s);
  EXPECT_EQ(SpanContextFromContext(&withSpan), s->GetSpanContext());
  // Derived contexts see it; the parent does not.
  auto [child, cancel] = base::WithCancel(withSpan);
  EXPECT_EQ(SpanFromContext(child), s);
  cancel();
  EXPECT_FALSE(SpanContextFromContext(&bg).IsValid());
}

TEST(Noop, SpansAreNotRecordedAndGaugesReportNowhere) {
  auto tracer = NewNoopTracerProvider()->GetTracer("x");
  auto [ctx, span] = tracer->Start(base::Context::Background(), "op");
  ASSERT_TRUE(span);
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->GetSpanContext().IsValid());
  EXPECT_EQ(SpanFromContext(ctx), span);
  span->SetAttr("k", 1);
  span->RecordError(base::New("e"));
  span->End();

  // A non-recording parent with ids is carried on.
  SpanContext remote(NewTraceID(), NewSpanID());
  auto parentCtx = ContextWithSpan(base::Context::Background(), NonRecordingSpan(remote));
  auto [ctx2, span2] = tracer->Start(parentCtx, "child");
  EXPECT_EQ(span2->GetSpanContext(), remote);
  EXPECT_EQ(SpanContextFromContext(&ctx2), remote);
  // A recording parent (another provider's) is not: the child's context
  // carries a span without ids.
  auto recordingParent =
      ContextWithSpan(base::Context::Background(), std::make_shared<fakeSpan>(SpanContext(NewTraceID(), NewSpanID())));
  auto [ctx3, span3] = tracer->Start(recordingParent, "child");
  EXPECT_FALSE(span3->IsRecording());
  EXPECT_FALSE(SpanContextFromContext(&ctx3).IsValid());
  EXPECT_FALSE(tracer->Enabled());

  auto meter = NewNoopMeterProvider()->GetMeter("m");
  auto g = meter->NewInt64ObservableGauge("ok.name");
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(meter->NewInt64ObservableGauge("1bad").ok());
  auto reg = meter->RegisterCallback([](const base::Context&, Observer&) { return base::Ok(); }, {*g});
  ASSERT_TRUE(reg.ok());
  EXPECT_TRUE((*reg)->Unregister().ok());
}

TEST(InstrumentNames, Validation) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"a", true},          {"calvox.rtp.packets", true},
      {"A_b-c/d.e9", true}, {std::string(255, 'x'), true},
      {"", false},          {std::string(256, 'x'), false},
      {"9a", false},        {"_a", false},
      {"a b", false},       {"a:b", false},
      {"é", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateInstrumentName(c.name).ok(), c.ok) << c.name;
}

// Tracers and meters taken before a provider is installed follow it. (One
// test: the process-wide providers are installed once per process.)
TEST(Global, EarlyTracersAndCallbacksFollowTheInstalledProviders) {
  auto early = GetTracer("early");
  auto earlyMeter = GetMeter("early");
  auto [c0, s0] = early->Start(base::Context::Background(), "before");
  EXPECT_FALSE(s0->IsRecording());
  EXPECT_FALSE(early->Enabled());
  auto g = *earlyMeter->NewInt64ObservableGauge("g");
  auto reg = earlyMeter->RegisterCallback([](const base::Context&, Observer&) { return base::Ok(); }, {g});
  ASSERT_TRUE(reg.ok());

  auto tp = std::make_shared<fakeTracerProvider>();
  auto mp = std::make_shared<fakeMeterProvider>();
  SetTracerProvider(tp);
  SetMeterProvider(mp);
  EXPECT_EQ(GetTracerProvider(), tp);
  EXPECT_EQ(GetMeterProvider(), mp);
  EXPECT_EQ(mp->live.load(), 1);  // the early callback moved over

  auto [c1, s1] = early->Start(base::Context::Background(), "after");
  EXPECT_TRUE(s1->IsRecording());
  EXPECT_TRUE(early->Enabled());
  EXPECT_EQ(tp->started.load(), 1);
  EXPECT_EQ(tp->names.count("early"), 1u);

  // A second installation takes the early callback along again.
  auto mp2 = std::make_shared<fakeMeterProvider>();
  SetMeterProvider(mp2);
  EXPECT_EQ(mp->live.load(), 0);
  EXPECT_EQ(mp2->live.load(), 1);
  ASSERT_TRUE((*reg)->Unregister().ok());
  EXPECT_EQ(mp2->live.load(), 0);
  SetMeterProvider(mp);
  EXPECT_EQ(mp->live.load(), 0);  // unregistered for good

  // Concurrent starts through an early tracer.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 100; ++j) early->Start(base::Context::Background(), "x").second->End();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(tp->started.load(), 401);
}

// What the span helpers did to a span.
class recordingSpan final : public Span {
 public:
  SpanContext GetSpanContext() const override { return {}; }
  bool IsRecording() const override { return ends == 0; }
  void SetName(std::string_view) override {}
  void SetAttributes(const std::vector<base::Attr>&) override {}
  void AddEvent(std::string_view, const std::vector<base::Attr>&) override {}
  void RecordError(const base::Error& err, const std::vector<base::Attr>&) override { errors.push_back(err.Message()); }
  void SetStatus(StatusCode c, std::string_view d) override {
    code = c;
    description = std::string(d);
  }
  void End() override { ++ends; }

  std::vector<std::string> errors;
  StatusCode code = StatusCode::Unset;
  std::string description;
  int ends = 0;
};

TEST(SpanHelpers, AGuardEndsItsSpanOnceAndTheHelpersSetTheStatus) {
  const base::Error err = base::New("boom");
  auto guarded = std::make_shared<recordingSpan>();
  {
    ScopedSpan outer(guarded);
    {
      ScopedSpan inner(std::move(outer));  // the end goes with the move
      inner.Fail(err, "refused");
      EXPECT_EQ(guarded->ends, 0);
    }
    EXPECT_EQ(guarded->ends, 1);
  }
  EXPECT_EQ(guarded->ends, 1);
  EXPECT_EQ(guarded->errors, std::vector<std::string>{"boom"});
  EXPECT_EQ(guarded->code, StatusCode::Error);
  EXPECT_EQ(guarded->description, "refused");

  auto failed = std::make_shared<recordingSpan>();
  EXPECT_TRUE(base::Is(EndWithError(failed, err), err));
  EXPECT_EQ(failed->errors, std::vector<std::string>{"boom"});
  EXPECT_EQ(failed->description, "boom");
  EXPECT_EQ(failed->ends, 1);

  auto ok = std::make_shared<recordingSpan>();
  EndWithOk(ok, "done");
  EXPECT_EQ(ok->code, StatusCode::Ok);
  EXPECT_EQ(ok->description, "done");
  EXPECT_TRUE(ok->errors.empty());
  EXPECT_EQ(ok->ends, 1);
}

}  // namespace
}  // namespace calvox::otel
