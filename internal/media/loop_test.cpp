// The media loop: its tick's participants and descriptor watches, added and
// taken off from other threads while the loop runs them.
#include "internal/media/loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/signal.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::media {
namespace {

using namespace std::chrono_literals;

struct countingTicker final : Loop::Ticker {
  bool OnTick(base::TimePoint) override {
    EXPECT_FALSE(removed.load());  // never after RemoveTicker returned
    return ++ticks < stopAfter;
  }
  std::atomic<int> ticks{0};
  std::atomic<bool> removed{false};
  int stopAfter = 1 << 30;
};

// One loop per core this process may use, each its own thread; a user's key
// always names the same loop, and users spread over all of them.
TEST(MediaLoop, ALoopPerCoreEachOnItsOwnThreadWithUsersSpreadOverThem) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const size_t n = Loop::Count();
  EXPECT_EQ(n, std::min<size_t>(static_cast<size_t>(CPU_COUNT(&set)), Loop::kMaxLoops));
  EXPECT_EQ(Loop::Current(), nullptr);
  std::vector<std::thread::id> threads;
  for (size_t i = 0; i < n; ++i) {
    Loop& loop = Loop::At(i);
    loop.Run([&] {
      EXPECT_EQ(Loop::Current(), &loop);
      for (size_t j = 0; j < n; ++j) EXPECT_EQ(Loop::At(j).OnLoop(), i == j) << i << " " << j;
      threads.push_back(std::this_thread::get_id());
    });
  }
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end());
  EXPECT_EQ(&Loop::Get(), &Loop::At(0));

  constexpr size_t kUsers = 400;
  std::vector<size_t> perLoop(n);
  for (size_t u = 0; u < kUsers; ++u) {
    const std::string user = "user" + std::to_string(u);
    Loop& loop = Loop::For(user);
    EXPECT_EQ(&Loop::For(std::string(user)), &loop);
    for (size_t i = 0; i < n; ++i) perLoop[i] += &Loop::At(i) == &loop;
  }
  const double mean = static_cast<double>(kUsers) / static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_GT(static_cast<double>(perLoop[i]), mean * 0.4) << "loop " << i;
    EXPECT_LT(static_cast<double>(perLoop[i]), mean * 1.6) << "loop " << i;
  }
}

TEST(MediaLoop, TickersRunTogetherAndNeverAfterTheyAreTakenOff) {
  auto& loop = Loop::Get();
  std::vector<std::shared_ptr<countingTicker>> tickers;
  for (int i = 0; i < 50; ++i) tickers.push_back(std::make_shared<countingTicker>());
  tickers[0]->stopAfter = 3;  // takes itself off
  for (auto& t : tickers) loop.AddTicker(t);
  ASSERT_TRUE(base::Eventually(
      [&] {
        for (auto& t : tickers) {
          if (t->ticks.load() < 3) return false;
        }
        return true;
      },
      30s));
  // Half from this thread, half from another, while the tick runs.
  std::thread other([&] {
    for (size_t i = 1; i < tickers.size(); i += 2) {
      loop.RemoveTicker(tickers[i].get());
      tickers[i]->removed = true;
    }
  });
  for (size_t i = 2; i < tickers.size(); i += 2) {
    loop.RemoveTicker(tickers[i].get());
    tickers[i]->removed = true;
  }
  other.join();
  EXPECT_EQ(tickers[0]->ticks.load(), 3);
  // A tick after the removals runs none of them (a fresh ticker shows it ran).
  auto probe = std::make_shared<countingTicker>();
  probe->stopAfter = 2;
  loop.AddTicker(probe);
  ASSERT_TRUE(base::Eventually([&] { return probe->ticks.load() == 2; }, 30s));
}

TEST(MediaLoop, AWatchCallsBackWhileReadableAndNotAfterStop) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
  std::atomic<int> reads{0};
  std::atomic<bool> stopped{false};
  auto watch = FdWatch::Start(Loop::Get(), fds[0], [&] {
    EXPECT_FALSE(stopped.load());
    char c = 0;
    if (::recv(fds[0], &c, 1, 0) == 1) ++reads;
    return c != 'x';  // 'x' ends the watch from inside
  });
  for (int i = 0; i < 10; ++i) ASSERT_EQ(::send(fds[1], "a", 1, 0), 1);
  ASSERT_TRUE(base::Eventually([&] { return reads.load() == 10; }, 30s));
  watch->Stop();
  stopped = true;
  ASSERT_EQ(::send(fds[1], "a", 1, 0), 1);  // no callback any more

  // Ended from inside: Stop afterwards has nothing left to do.
  reads = 0;
  char drain;
  while (::recv(fds[0], &drain, 1, 0) == 1) {
  }
  stopped = false;
  auto inner = FdWatch::Start(Loop::Get(), fds[0], [&] {
    char c = 0;
    if (::recv(fds[0], &c, 1, 0) == 1) ++reads;
    return c != 'x';
  });
  ASSERT_EQ(::send(fds[1], "x", 1, 0), 1);
  ASSERT_TRUE(base::Eventually([&] { return reads.load() == 1; }, 30s));
  inner->Stop();
  ::close(fds[0]);
  ::close(fds[1]);
}

// A descriptor that epoll cannot watch (a regular file, always readable as
// poll(2) reports it) is watched through a GLib source instead, and is
// called back all the same.
TEST(MediaLoop, ADescriptorEpollCannotTakeIsWatchedAllTheSame) {
  char name[] = "/tmp/calvox-loop-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  std::atomic<int> calls{0};
  auto watch = FdWatch::Start(Loop::Get(), fd, [&] { return ++calls < 3; });
  EXPECT_TRUE(base::Eventually([&] { return calls.load() == 3; }, 30s));
  watch->Stop();
  EXPECT_EQ(calls.load(), 3) << "not called again once it returned false";
  ::close(fd);
}

// A watch's callback runs inside the loop's poll; a timer it adds to the
// context runs at once, not when GLib's wait that was under way ends (with
// no timer of the loop's own, that wait has no end).
TEST(MediaLoop, ATimerAddedByAWatchRunsWithoutAnotherWakeUp) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
  std::atomic<bool> fired{false};
  auto watch = FdWatch::Start(Loop::Get(), fds[0], [&] {
    char c = 0;
    (void)::recv(fds[0], &c, 1, 0);
    GSource* t = g_timeout_source_new(0);
    g_source_set_callback(
        t,
        [](gpointer flag) {
          static_cast<std::atomic<bool>*>(flag)->store(true);
          return G_SOURCE_REMOVE;
        },
        &fired, nullptr);
    g_source_attach(t, Loop::Get().Context());
    g_source_unref(t);
    return true;
  });
  ASSERT_EQ(::send(fds[1], "a", 1, 0), 1);
  EXPECT_TRUE(base::Eventually([&] { return fired.load(); }, 30s));
  watch->Stop();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace calvox::media
