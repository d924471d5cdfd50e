#include "internal/types/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "internal/types/testing_bucket.hpp"

namespace calvox::types {
namespace {

TEST(SipCallStatusTest, Texts) {
  struct Case {
    int64_t value;
    const char* text;
    bool final;
  };
  const Case cases[] = {
      {0, "Idle", false},        {1, "Ringing", false}, {2, "Failed", true},    {3, "Connecting", false},
      {4, "Early Media", false}, {5, "Active", false},  {6, "On Hold", false},  {7, "Transferring", false},
      {8, "Canceled", true},     {9, "Ended", true},    {10, "Unknown", false}, {-1, "Unknown", false},
      {1000, "Unknown", false},
  };
  for (const auto& c : cases) {
    auto s = static_cast<SipCallStatus>(c.value);
    EXPECT_EQ(StatusString(s), c.text) << c.value;
    EXPECT_EQ(IsFinalStatus(s), c.final) << c.value;
  }
}

TEST(CodecTablesTest, PayloadTypesAndOrder) {
  EXPECT_EQ(PayloadTypeToCodec.at(0), "PCMU");
  EXPECT_EQ(PayloadTypeToCodec.at(8), "PCMA");
  EXPECT_EQ(PayloadTypeToCodec.at(9), "G722");
  EXPECT_EQ(PayloadTypeToCodec.at(96), "opus");
  EXPECT_EQ(PayloadTypeToCodec.at(111), "opus");
  EXPECT_EQ(PayloadTypeToCodec.size(), 5u);
  EXPECT_EQ(PayloadTypeToCodec.count(18), 0u);
  EXPECT_EQ(PayloadTypeToCodec.count(101), 0u);

  EXPECT_EQ(SupportedCodecs, (std::vector<Codec>{"PCMA", "PCMU", "G722", "opus"}));
  // A search for a codec both sides know finds A-law first.
  std::vector<Codec> offered = {"PCMU", "PCMA"};
  auto it = std::find_first_of(SupportedCodecs.begin(), SupportedCodecs.end(), offered.begin(), offered.end());
  ASSERT_NE(it, SupportedCodecs.end());
  EXPECT_EQ(*it, "PCMA");
}

TEST(WebRtcStateTest, Texts) {
  const char* peer[] = {"unknown", "new", "connecting", "connected", "disconnected", "failed", "closed"};
  for (int i = 0; i < 7; i++) EXPECT_EQ(ToString(static_cast<WebRtcPeerState>(i)), peer[i]);
  EXPECT_EQ(ToString(static_cast<WebRtcPeerState>(7)), "unknown");
  const char* ice[] = {"unknown", "new", "checking", "connected", "completed", "disconnected", "failed", "closed"};
  for (int i = 0; i < 8; i++) EXPECT_EQ(ToString(static_cast<WebRtcIceState>(i)), ice[i]);
  EXPECT_EQ(ToString(static_cast<WebRtcIceState>(-1)), "unknown");
}

// The shared in-memory bucket of the tests: the callback gets the bucket
// itself, the change and a snapshot, and entries carry their time.
TEST(ContractsTest, FakeBucketRunsCallbacksInOrder) {
  auto b = std::make_shared<FakeBucket>(TextMap{}, "calvox-test");
  std::vector<std::string> seen;
  b->OnChange([&](const std::shared_ptr<Bucket>& bucket, const BucketChange& ch, const TextMap& snap) {
    seen.push_back("1:" + bucket->GetName() + ":" + ch.Operation + ":" + ch.Key + "=" + ch.Value + ":" +
                   std::to_string(snap.size()));
  });
  b->OnChange(
      [&](const std::shared_ptr<Bucket>&, const BucketChange& ch, const TextMap&) { seen.push_back("2:" + ch.Key); });
  ASSERT_TRUE(b->Put("a", "x").ok());
  ASSERT_TRUE(b->Del("a").ok());
  b->ClearCallbacks();
  ASSERT_TRUE(b->Put("b", "y").ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"1:calvox-test:put:a=x:1", "2:a", "1:calvox-test:delete:a=:0", "2:a"}));
  auto old = base::WallClock::now() - std::chrono::hours(1);
  b->Set("b", "z", old);
  EXPECT_EQ(b->GetEntries().at("b"), (BucketEntry{"z", old}));
  EXPECT_FALSE(IsFreshEntry(b->GetEntries().at("b"), std::chrono::minutes(1), base::WallClock::now()));
  EXPECT_TRUE(IsFreshEntry(b->GetEntries().at("b"), base::Duration::zero(), base::WallClock::now()));
  b->FailWrites(base::New("down"));
  EXPECT_EQ(b->Put("c", "1").error().Message(), "down");
}

}  // namespace
}  // namespace calvox::types
