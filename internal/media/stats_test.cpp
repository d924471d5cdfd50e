// Stream statistics: counters, the five gauges through a recording meter
// provider, and the once-only unregistration.
#include "internal/media/stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/media/testing_meter.hpp"

namespace calvox::media {
namespace {

using testing::TestMeter;

const char* const kGauges[] = {"calvox.stream.packets.read", "calvox.stream.packets.written",
                               "calvox.stream.packets.dropped", "calvox.stream.bytes.read",
                               "calvox.stream.bytes.written"};

TEST(StreamStats, AFreshObjectReportsFiveZeroGaugesWithItsAttributes) {
  TestMeter meter;
  auto stats = NewStreamStatsWithMetrics("alice", "YWxpY2U", "webrtc", std::nullopt);
  auto series = meter.Collect();
  ASSERT_EQ(series.size(), 1u);
  const auto& s = series["webrtc"];
  for (const char* g : kGauges) {
    ASSERT_TRUE(s.values.count(g)) << g;
    EXPECT_EQ(s.values.at(g), 0) << g;
  }
  EXPECT_EQ(s.values.size(), 5u);
  EXPECT_EQ(s.attrs,
            (std::map<std::string, std::string>{
                {"stream.id", "webrtc"}, {"enduser.id", "alice"}, {"enduser.hash", "YWxpY2U"}, {"call.id", ""}}));
}

TEST(StreamStats, GaugesFollowTheCountersAndTheCallID) {
  TestMeter meter;
  auto stats = NewStreamStatsWithMetrics("alice", "h", "call-1@pbx", std::string("call-1@pbx"));
  stats->AddReceived();
  stats->AddReceived();
  stats->AddReceivedBytes(172);
  stats->AddSent();
  stats->AddSentBytes(100);
  stats->AddSentBytes(72);
  stats->AddDropped();
  EXPECT_EQ(stats->PacketsReceived(), 2u);
  EXPECT_EQ(stats->PacketsSent(), 1u);
  EXPECT_EQ(stats->PacketsDropped(), 1u);
  EXPECT_EQ(stats->BytesTransferred(), 172u);  // the bytes written

  auto s = meter.Collect()["call-1@pbx"];
  EXPECT_EQ(s.values["calvox.stream.packets.read"], 2);
  EXPECT_EQ(s.values["calvox.stream.packets.written"], 1);
  EXPECT_EQ(s.values["calvox.stream.packets.dropped"], 1);
  EXPECT_EQ(s.values["calvox.stream.bytes.read"], 172);
  EXPECT_EQ(s.values["calvox.stream.bytes.written"], 172);
  EXPECT_EQ(s.attrs["call.id"], "call-1@pbx");

  stats->UpdateCallID("call-2@pbx");
  EXPECT_EQ(meter.Collect()["call-1@pbx"].attrs["call.id"], "call-2@pbx");
}

TEST(StreamStats, NothingIsReportedAfterCloseWhileCountingGoesOnUntilRegisteredAgain) {
  TestMeter meter;
  auto stats = NewStreamStatsWithMetrics("u", "h", "sip", std::nullopt);
  stats->Close();
  EXPECT_TRUE(meter.Collect().empty());
  stats->AddReceived();
  stats->AddSent();
  EXPECT_EQ(stats->PacketsReceived(), 1u);
  EXPECT_EQ(stats->PacketsSent(), 1u);
  stats->Close();  // a second Close does nothing
  EXPECT_FALSE(stats->IsReporting());

  // A leg that joins a bridge again is reported again, with its counts so far.
  stats->Register();
  stats->Register();  // once only
  auto series = meter.Collect();
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series["sip"].values["calvox.stream.packets.read"], 1);
}

TEST(StreamStats, ConcurrentClosesUnregisterOnceAndLeaveNoSeries) {
  TestMeter meter;
  for (int round = 0; round < 20; ++round) {
    auto stats = NewStreamStatsWithMetrics("u", "h", "sip", std::nullopt);
    std::atomic<bool> go{false};
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i) {
      closers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        stats->Close();
        EXPECT_FALSE(stats->IsReporting());
      });
    }
    std::thread collector([&] {
      while (!go.load()) std::this_thread::yield();
      (void)meter.Collect();
    });
    go = true;
    for (auto& t : closers) t.join();
    collector.join();
    EXPECT_TRUE(meter.Collect().empty());
  }
}

// Close must not hold the lock the callback takes while it unregisters: the
// meter's Unregister waits for a running callback. Collections run without
// pause while the Call-ID changes and the gauges are closed and registered.
TEST(StreamStats, CloseDuringCollectionsDoesNotDeadlock) {
  TestMeter meter;
  auto stats = NewStreamStatsWithMetrics("u", "h", "sip", std::nullopt);
  std::atomic<bool> stop{false};
  std::thread collector([&] {
    while (!stop.load()) (void)meter.Collect();
  });
  for (int i = 0; i < 200; ++i) {
    stats->UpdateCallID("c" + std::to_string(i));
    stats->Close();
    stats->Register();
  }
  stats->Close();
  stop = true;
  collector.join();
  EXPECT_TRUE(meter.Collect().empty());
}

// A meter that cannot create one of the gauges.
class failingMeterProvider final : public otel::MeterProvider, public otel::Meter {
 public:
  std::shared_ptr<otel::Meter> GetMeter(std::string_view, std::string_view) override {
    return std::shared_ptr<otel::Meter>(std::shared_ptr<void>(), this);
  }
  base::Result<std::shared_ptr<const otel::Int64ObservableGauge>> NewInt64ObservableGauge(
      std::string_view name, otel::InstrumentOptions o) override {
    if (name == "calvox.stream.packets.dropped") return base::New("no more instruments");
    return std::make_shared<const otel::Int64ObservableGauge>(std::string(name), o);
  }
  base::Result<std::shared_ptr<otel::Registration>> RegisterCallback(
      otel::Callback, std::vector<std::shared_ptr<const otel::Int64ObservableGauge>>) override {
    ++registered;
    return base::New("unexpected registration");
  }
  std::atomic<int> registered{0};
};

TEST(StreamStats, AMeterThatFailsLeavesAnObjectThatCountsSilently) {
  auto provider = std::make_shared<failingMeterProvider>();
  otel::SetMeterProvider(provider);
  auto stats = NewStreamStatsWithMetrics("u", "h", "sip", std::nullopt);
  stats->AddSent();
  stats->AddSent();
  EXPECT_EQ(stats->PacketsSent(), 2u);
  EXPECT_FALSE(stats->IsReporting());
  stats->Register();
  stats->Close();
  EXPECT_EQ(provider->registered.load(), 0);
  otel::SetMeterProvider(otel::NewNoopMeterProvider());
}

}  // namespace
}  // namespace calvox::media
