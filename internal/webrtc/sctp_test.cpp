#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/media/loop.hpp"
#include "internal/webrtc/sctp_internal.hpp"

namespace calvox::webrtc::internal {
namespace {

using namespace std::chrono_literals;

// Two associations back to back on a media loop: "service" answers DCEP,
// "browser" opens a channel and sends on it. Packets cross by a post to the
// loop, as datagrams would. On the first loop, and on the last, where the
// packets of usrsctp's timers (ticking on the first) are sent from the
// association's own loop all the same.
class SctpTest : public ::testing::TestWithParam<bool> {};

TEST_P(SctpTest, OpenIsAcknowledgedAndMessagesCarryTheChannelsLabel) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto add = [&](std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  };
  // Shared with the posted deliveries, which may run after the test body.
  struct Pair {
    std::unique_ptr<SctpAssociation> service, browser;
    bool alive = true;  // loop-confined
  };
  auto pair = std::make_shared<Pair>();
  media::Loop& loop = GetParam() ? media::Loop::At(media::Loop::Count() - 1) : media::Loop::Get();
  std::atomic<bool> offLoop{false};
  loop.Run([&] {
    auto deliver = [&loop, &offLoop, weak = std::weak_ptr<Pair>(pair)](bool toBrowser) {
      return [&loop, &offLoop, weak, toBrowser](const uint8_t* d, size_t n) {
        if (!loop.OnLoop()) offLoop = true;
        std::vector<uint8_t> copy(d, d + n);
        loop.Post([weak, toBrowser, copy] {
          auto p = weak.lock();
          if (!p || !p->alive) return;
          auto& to = toBrowser ? p->browser : p->service;
          if (to) to->Input(copy.data(), copy.size());
        });
      };
    };
    SctpAssociation::Sink sink;
    sink.OnChannel = [&](const std::string& l) { add("channel:" + l); };
    sink.OnOpen = [&](const std::string& l) { add("open:" + l); };
    sink.OnMessage = [&](const std::string& l, const std::string& m) { add("message:" + l + ":" + m); };
    pair->service = std::move(*SctpAssociation::New(deliver(true), 5000, 5000, sink));
    pair->browser = std::move(*SctpAssociation::New(deliver(false), 5000, 5000, {}));
  });
  // Once associated, the browser's channel goes through; retry until then.
  bool opened = false;
  for (int i = 0; i < 100 && !opened; i++) {
    loop.Run([&] { (void)pair->browser->OpenChannel(1, "chat"); });
    std::unique_lock lock(mu);
    opened = cv.wait_for(lock, 100ms, [&] { return !seen.empty(); });
  }
  ASSERT_TRUE(opened);
  loop.Run([&] {
    ASSERT_TRUE(pair->browser->SendText(1, "hello").ok());
    ASSERT_TRUE(pair->browser->SendText(1, "").ok());
    ASSERT_TRUE(pair->browser->SendText(3, "on a stream never opened").ok());
    ASSERT_TRUE(pair->browser->SendText(1, "bye").ok());
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen.size() >= 5; }));
  EXPECT_EQ(seen[0], "channel:chat");
  EXPECT_EQ(seen[1], "open:chat");
  EXPECT_EQ(seen[2], "message:chat:hello");
  EXPECT_EQ(seen[3], "message:chat:");
  EXPECT_EQ(seen[4], "message:chat:bye");
  lock.unlock();
  loop.Run([&] {
    pair->alive = false;
    pair->service.reset();
    pair->browser.reset();
  });
  EXPECT_FALSE(offLoop.load());
}

INSTANTIATE_TEST_SUITE_P(Loops, SctpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheLastLoop" : "OnTheFirstLoop"; });

}  // namespace
}  // namespace calvox::webrtc::internal
