#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/webrtc/io_internal.hpp"
#include "internal/webrtc/sctp_internal.hpp"

namespace calvox::webrtc::internal {
namespace {

using namespace std::chrono_literals;

// Two associations back to back on the I/O thread: "service" answers DCEP,
// "browser" opens a channel and sends on it. Packets cross by a post to the
// loop, as datagrams would.
TEST(SctpTest, OpenIsAcknowledgedAndMessagesCarryTheChannelsLabel) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto add = [&](std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  };
  std::unique_ptr<SctpAssociation> service, browser;
  bool alive = true;  // loop-confined
  IoLoop& loop = IoLoop::Get();
  loop.Run([&] {
    auto deliver = [&](std::unique_ptr<SctpAssociation>* to) {
      return [&, to](const uint8_t* d, size_t n) {
        std::vector<uint8_t> copy(d, d + n);
        loop.Post([&, to, copy] {
          if (alive && *to) (*to)->Input(copy.data(), copy.size());
        });
      };
    };
    SctpAssociation::Sink sink;
    sink.OnChannel = [&](const std::string& l) { add("channel:" + l); };
    sink.OnOpen = [&](const std::string& l) { add("open:" + l); };
    sink.OnMessage = [&](const std::string& l, const std::string& m) { add("message:" + l + ":" + m); };
    service = std::move(*SctpAssociation::New(deliver(&browser), 5000, 5000, sink));
    browser = std::move(*SctpAssociation::New(deliver(&service), 5000, 5000, {}));
  });
  // Once associated, the browser's channel goes through; retry until then.
  bool opened = false;
  for (int i = 0; i < 100 && !opened; i++) {
    loop.Run([&] { (void)browser->OpenChannel(1, "chat"); });
    std::unique_lock lock(mu);
    opened = cv.wait_for(lock, 100ms, [&] { return !seen.empty(); });
  }
  ASSERT_TRUE(opened);
  loop.Run([&] {
    ASSERT_TRUE(browser->SendText(1, "hello").ok());
    ASSERT_TRUE(browser->SendText(1, "").ok());
    ASSERT_TRUE(browser->SendText(3, "on a stream never opened").ok());
    ASSERT_TRUE(browser->SendText(1, "bye").ok());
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
    alive = false;
    service.reset();
    browser.reset();
  });
}

}  // namespace
}  // namespace calvox::webrtc::internal
