#include "pkg/base/log.hpp"

#include <gtest/gtest.h>

#include "pkg/base/log_limit.hpp"
#include "pkg/base/timer.hpp"

namespace base {
namespace {

class Capture : public Handler {
 public:
  struct Shared {
    std::vector<Record> records;
    std::vector<std::vector<Attr>> fixed;
  };
  explicit Capture(std::shared_ptr<Shared> s, std::vector<Attr> fixed = {})
      : s_(std::move(s)), fixed_(std::move(fixed)) {}
  bool Enabled(Level l) const override { return l >= Level::Info; }
  void Handle(const Context*, const Record& r) override {
    s_->records.push_back(r);
    s_->fixed.push_back(fixed_);
  }
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const override {
    auto all = fixed_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<Capture>(s_, all);
  }

 private:
  std::shared_ptr<Shared> s_;
  std::vector<Attr> fixed_;
};

TEST(Logger, RecordsCarryAttributesLevelsAndCaller) {
  auto shared = std::make_shared<Capture::Shared>();
  Logger base(std::make_shared<Capture>(shared));
  Logger derived = base.With("caller", "Client", A("port", 5060));
  const int line = __LINE__ + 1;  // the line of the call below
  derived.Info("registered", "expires", 3600, "ok", true, "wait", std::chrono::milliseconds(1500), "err", New("boom"));
  derived.Debug("dropped below the level");
  base.Warn("odd", "lonely");

  ASSERT_EQ(shared->records.size(), 2u);
  const Record& r = shared->records[0];
  EXPECT_EQ(r.message, "registered");
  EXPECT_EQ(r.level, Level::Info);
  EXPECT_EQ(r.source.line, line);
  EXPECT_NE(std::string(r.source.file).find("log_test.cpp"), std::string::npos);
  ASSERT_EQ(r.attrs.size(), 4u);
  EXPECT_EQ(r.attrs[0].key, "expires");
  EXPECT_EQ(r.attrs[0].value.String(), "3600");
  EXPECT_EQ(r.attrs[1].value.String(), "true");
  EXPECT_EQ(r.attrs[2].value.String(), "1.5s");
  EXPECT_EQ(r.attrs[3].value.String(), "boom");
  ASSERT_EQ(shared->fixed[0].size(), 2u);
  EXPECT_EQ(shared->fixed[0][0].value.String(), "Client");
  EXPECT_EQ(shared->fixed[0][1].value.Int64(), 5060);
  EXPECT_TRUE(shared->fixed[1].empty());  // the base logger is unchanged
  EXPECT_EQ(shared->records[1].attrs[0].key, "!BADKEY");
}

TEST(Logger, DefaultCanBeReplacedAndQueried) {
  auto shared = std::make_shared<Capture::Shared>();
  Logger before = Default();
  SetDefault(Logger(std::make_shared<Capture>(shared)));
  EXPECT_TRUE(DefaultEnabled(Level::Info));
  EXPECT_FALSE(DefaultEnabled(Level::Debug));
  Logger().Info("via default");
  EXPECT_EQ(shared->records.size(), 1u);
  SetDefault(before);
  EXPECT_EQ(LevelString(Level::Warn), "WARN");
  EXPECT_EQ(LevelString(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelString(static_cast<Level>(-8)), "DEBUG-4");
}

// A flood of one kind of line writes the burst, then nothing until the
// window turns, and the first line after says how many were left out; a
// line below the level costs no budget.
TEST(LogLimit, WritesABurstPerPeriodAndCountsWhatItLeftOut) {
  ManualClock clock;
  auto shared = std::make_shared<Capture::Shared>();
  Logger log(std::make_shared<Capture>(shared));
  LogLimit limit(3, std::chrono::seconds(1));
  for (int i = 0; i < 1000; ++i) limit.Error(log, "Failed to unmarshal RTP packet", "n", i);
  for (int i = 0; i < 10; ++i) limit.Debug(log, "below the level");
  ASSERT_EQ(shared->records.size(), 3u);
  for (const auto& r : shared->records) {
    EXPECT_EQ(r.message, "Failed to unmarshal RTP packet");
    ASSERT_EQ(r.attrs.size(), 1u);  // no count: nothing was left out before them
  }
  EXPECT_EQ(limit.TotalLeftOut(), 997u);

  clock.Advance(std::chrono::milliseconds(999));
  limit.Warn(log, "still in the window");
  EXPECT_EQ(shared->records.size(), 3u);
  clock.Advance(std::chrono::milliseconds(1));
  limit.Warn(log, "next window", "n", 7);
  limit.Warn(log, "next window", "n", 8);
  ASSERT_EQ(shared->records.size(), 5u);
  const Record& r = shared->records[3];
  EXPECT_EQ(r.level, Level::Warn);
  ASSERT_EQ(r.attrs.size(), 2u);
  EXPECT_EQ(r.attrs[1].key, "suppressed");
  EXPECT_EQ(r.attrs[1].value.Uint64(), 998u);
  EXPECT_EQ(shared->records[4].attrs.size(), 1u);  // the count was said once
}

}  // namespace
}  // namespace base
