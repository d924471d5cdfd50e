#include "pkg/base/poller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/net.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/base/testing_net.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

void send(const std::shared_ptr<UdpSocket>& from, const std::shared_ptr<UdpSocket>& to, std::string_view text = "x") {
  ASSERT_TRUE(from->WriteTo(text.data(), text.size(), to->LocalAddr()).ok());
}

// Reads what is queued on s; the number read.
size_t drain(UdpSocket& s) {
  char buf[64 * UdpSocket::kReadManyMax];
  UdpSocket::Packet pkts[UdpSocket::kReadManyMax];
  auto n = s.TryReadMany(buf, 64, UdpSocket::kReadManyMax, pkts);
  return n.ok() ? *n : 0;
}

// A socket watched with a callback that reads one datagram per call and
// counts the calls; the thread the callback last ran on is kept.
struct Watched {
  std::shared_ptr<UdpSocket> sock = LoopbackUdp();
  std::atomic<int> calls{0};
  std::atomic<int> ends{0};
  std::atomic<std::thread::id> ranOn{};
  std::unique_ptr<PollWatch> watch;

  ~Watched() { watch.reset(); }  // before the fields its callback reads

  // Runs fn in the callback (after the read) from now on.
  void setExtra(std::function<void()> fn) {
    MutexLock lk(mu);
    extra = std::move(fn);
  }

  void start() {
    watch = Poller::Watch(
        sock->Fd(),
        [this] {
          char buf[64];
          UdpSocket::Packet p[1];
          (void)sock->TryReadMany(buf, sizeof buf, 1, p);
          ranOn = std::this_thread::get_id();
          std::function<void()> fn;
          {
            MutexLock lk(mu);
            fn = extra;
          }
          if (fn) fn();
          ++calls;
          return true;
        },
        [this] { ++ends; });
    ASSERT_NE(watch, nullptr);
  }

 private:
  Mutex mu;
  std::function<void()> extra GUARDED_BY(mu);
};

TEST(Poller, ManyDescriptorsAreServedByTheFixedThreadsLevelTriggered) {
  const size_t pollers = Poller::Threads();
  ASSERT_GE(pollers, 1u);
  ASSERT_LE(pollers, Poller::kMaxThreads);
  const int before = ProcessThreads();
  auto sender = LoopbackUdp();
  std::vector<std::unique_ptr<Watched>> socks;
  for (int i = 0; i < 200; ++i) {
    socks.push_back(std::make_unique<Watched>());
    socks.back()->start();
  }
  // Two datagrams each, one read per call: the second call comes because
  // the descriptor is still readable.
  for (auto& w : socks) {
    send(sender, w->sock);
    send(sender, w->sock);
  }
  ASSERT_TRUE(Eventually([&] {
    for (auto& w : socks)
      if (w->calls.load() < 2) return false;
    return true;
  }));
  EXPECT_LE(ProcessThreads(), before);  // the pollers started with Threads()
  for (auto& w : socks) {
    w->watch->Stop();
    EXPECT_EQ(w->ends.load(), 1);
    w->watch.reset();  // a second stop (the destructor's) does nothing
    EXPECT_EQ(w->ends.load(), 1);
  }
}

TEST(Poller, StopFromAnotherThreadWaitsForTheRunningCallback) {
  auto sender = LoopbackUdp();
  auto sock = LoopbackUdp();
  Signal entered, release;
  std::atomic<bool> running{false}, returnedBeforeStop{false};
  std::atomic<int> ends{0}, callsAfterStop{0};
  std::atomic<bool> stopped{false};
  auto w = Poller::Watch(
      sock->Fd(),
      [&] {
        if (stopped) ++callsAfterStop;
        running = true;
        (void)drain(*sock);
        entered.Set();
        release.Wait();  // the rule is broken on purpose: Stop must wait
        running = false;
        return true;
      },
      [&] {
        // onEnd runs after the callback has returned.
        returnedBeforeStop = !running;
        ++ends;
      });
  ASSERT_NE(w, nullptr);
  send(sender, sock);
  ASSERT_TRUE(entered.WaitFor(10s));
  std::thread stopper([&] {
    w->Stop();
    stopped = true;
    EXPECT_FALSE(running.load());
  });
  release.Set();
  stopper.join();
  EXPECT_TRUE(returnedBeforeStop.load());
  EXPECT_EQ(ends.load(), 1);
  // Nothing runs once Stop has returned, whatever arrives.
  send(sender, sock);
  w.reset();
  EXPECT_EQ(callsAfterStop.load(), 0);
}

TEST(Poller, ACallbackStopsItsOwnWatchAndAnotherOfItsThreadFetchedInTheSameBatch) {
  // Three watches on one thread: found by where their callbacks run.
  auto sender = LoopbackUdp();
  const size_t n = 2 * Poller::Threads() + 1;
  std::vector<std::unique_ptr<Watched>> all;
  for (size_t i = 0; i < n; ++i) {
    all.push_back(std::make_unique<Watched>());
    all.back()->start();
    send(sender, all.back()->sock);
  }
  ASSERT_TRUE(Eventually([&] {
    for (auto& w : all)
      if (w->calls.load() < 1) return false;
    return true;
  }));
  std::map<std::thread::id, std::vector<Watched*>> byThread;
  for (auto& w : all) byThread[w->ranOn.load()].push_back(w.get());
  std::vector<Watched*> same;
  for (auto& [id, ws] : byThread)
    if (ws.size() >= 3) same = ws;
  ASSERT_GE(same.size(), 3u);
  Watched& gate = *same[0];
  Watched& a = *same[1];
  Watched& b = *same[2];

  // The gate holds the thread until a and b are both readable, so their
  // events come in one batch; whichever runs first stops the other and then
  // itself, from inside its callback.
  Signal gateIn, gateOpen;
  gate.setExtra([&] {
    gateIn.Set();
    gateOpen.Wait();
  });
  std::atomic<int> firsts{0};
  auto stopBoth = [&](Watched& self, Watched& other) {
    return [&] {
      ++firsts;
      other.watch->Stop();
      EXPECT_EQ(other.ends.load(), 1);
      self.watch->Stop();
      EXPECT_EQ(self.ends.load(), 1);
    };
  };
  a.setExtra(stopBoth(a, b));
  b.setExtra(stopBoth(b, a));
  send(sender, gate.sock);
  ASSERT_TRUE(gateIn.WaitFor(10s));
  send(sender, a.sock);
  send(sender, b.sock);
  gateOpen.Set();
  ASSERT_TRUE(Eventually([&] { return a.ends.load() == 1 && b.ends.load() == 1; }));
  EXPECT_EQ(firsts.load(), 1);
  // The other's fetched event was dropped: its callback did not run again.
  EXPECT_EQ(a.calls.load() + b.calls.load(), 3);
}

TEST(Poller, AClosedSocketEndsItsWatch) {
  auto sender = LoopbackUdp();
  auto sock = LoopbackUdp();
  ASSERT_TRUE(sock->HoldFd());
  std::atomic<int> read{0};
  Signal ended;
  Error last;
  auto w = Poller::Watch(
      sock->Fd(),
      [&] {
        char buf[64 * UdpSocket::kReadManyMax];
        UdpSocket::Packet pkts[UdpSocket::kReadManyMax];
        auto n = sock->TryReadMany(buf, 64, UdpSocket::kReadManyMax, pkts);
        if (!n.ok()) {
          last = n.error();
          return false;
        }
        read += static_cast<int>(*n);
        return true;
      },
      [&] {
        sock->ReleaseFd();
        ended.Set();
      });
  ASSERT_NE(w, nullptr);
  send(sender, sock);
  ASSERT_TRUE(Eventually([&] { return read.load() == 1; }));
  ASSERT_TRUE(sock->Close().ok());  // the held descriptor is shut down: readable
  ASSERT_TRUE(ended.WaitFor(10s));
  EXPECT_TRUE(Is(last, ErrNetClosed())) << last.Message();
  w->Stop();  // already ended: nothing left to do
}

TEST(Poller, PostedFunctionsRunOnTheWatchsThreadInTheirOrderAlsoOnceItEnded) {
  Watched w;
  w.start();
  auto sender = LoopbackUdp();
  send(sender, w.sock);
  ASSERT_TRUE(Eventually([&] { return w.calls.load() == 1; }));
  const std::thread::id thread = w.ranOn.load();

  // Posts from several threads at once: each poster's functions run in its
  // order, all on the watch's thread, and what they leave for after their
  // batch (RunAfterBatch) runs there too.
  constexpr int kPosters = 4, kEach = 500;
  Mutex mu;
  std::vector<std::vector<int>> seen(kPosters);
  std::atomic<int> elsewhere{0}, after{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        w.watch->Post([&, p, i] {
          if (std::this_thread::get_id() != thread) ++elsewhere;
          {
            MutexLock lk(mu);
            seen[p].push_back(i);
          }
          std::function<void()> later = [&] {
            if (std::this_thread::get_id() != thread) ++elsewhere;
            ++after;
          };
          if (!RunAfterBatch(later)) ++elsewhere;
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(Eventually([&] { return after.load() == kPosters * kEach; }));
  EXPECT_EQ(elsewhere.load(), 0);
  for (int p = 0; p < kPosters; ++p) {
    MutexLock lk(mu);
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i);
  }

  // The watch has ended: a post still runs on its thread.
  w.watch->Stop();
  Signal ran;
  std::atomic<std::thread::id> on{};
  w.watch->Post([&] {
    on = std::this_thread::get_id();
    ran.Set();
  });
  ASSERT_TRUE(ran.WaitFor(10s));
  EXPECT_EQ(on.load(), thread);
}

}  // namespace
}  // namespace base
