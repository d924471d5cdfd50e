#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/chan.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/sequence.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/timer.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, ThousandTasksEachWaitingOnAnotherAllComplete) {
  // Every waiter task blocks until the task it depends on has run; a pool with
  // a fixed number of threads would deadlock here.
  constexpr int kN = 1000;
  std::vector<std::unique_ptr<Signal>> started(kN);
  for (auto& s : started) s = std::make_unique<Signal>();
  WaitGroup wg;
  wg.Add(2 * kN);
  std::atomic<int> done{0};
  for (int i = 0; i < kN; ++i) {
    Go([&, i] {
      started[i]->Wait();
      ++done;
      wg.Done();
    });
  }
  for (int i = 0; i < kN; ++i) {
    Go([&, i] {
      started[i]->Set();
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitFor(30s));
  EXPECT_EQ(done.load(), kN);
}

TEST(Tasks, BurstOfExpiringTimersRunsOnTheThreadsThereAre) {
  // 4,000 timers that expire together are short work: the pool drains them
  // without a thread per expiry (it grows only when its tasks block).
  constexpr int kN = 4000;
  WaitGroup wg;
  wg.Add(kN);
  std::atomic<size_t> peak{0};
  std::vector<std::shared_ptr<Timer>> timers;
  timers.reserve(kN);
  for (int i = 0; i < kN; ++i) {
    timers.push_back(AfterFunc(50ms, [&] {
      size_t now = TaskThreads();
      size_t seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      wg.Done();
    }));
  }
  ASSERT_TRUE(wg.WaitFor(30s));
  // The pool does add threads when its busy ones look held (250 us): on a
  // loaded machine, and under a sanitizer, a preempted expiry does. What it
  // must not do is start anything like a thread per expiry.
  EXPECT_LT(peak.load(), static_cast<size_t>(kN / 10));
}

TEST(Tasks, RunAfterBatchRunsOnTheReadingThreadOnceTheBatchIsHandedOn) {
  const std::thread::id here = std::this_thread::get_id();
  // Outside a batch the caller keeps the function.
  int calls = 0;
  std::function<void()> fn = [&] { ++calls; };
  EXPECT_FALSE(RunAfterBatch(fn));
  ASSERT_TRUE(fn);
  fn();
  EXPECT_EQ(calls, 1);

  std::vector<std::string> steps;
  Signal taskRan;
  std::thread::id ranOn, nestedOn;
  {
    GoBatch outer;
    Go([&] { taskRan.Set(); });
    std::function<void()> after = [&] {
      ranOn = std::this_thread::get_id();
      steps.push_back("after");
      // Outside the batch now: nothing more is held for this thread...
      std::function<void()> late = [&] { steps.push_back("late"); };
      EXPECT_FALSE(RunAfterBatch(late));
      // ...except what a batch opened here leaves, which runs next, here.
      GoBatch inner;
      std::function<void()> nested = [&] {
        nestedOn = std::this_thread::get_id();
        steps.push_back("nested");
      };
      EXPECT_TRUE(RunAfterBatch(nested));
    };
    {
      GoBatch inner;  // only the outermost batch's end runs it
      EXPECT_TRUE(RunAfterBatch(after));
    }
    EXPECT_TRUE(steps.empty());
    steps.push_back("batch");
  }
  // The batch's task was queued before the functions ran (they must not wait
  // for it, but it is on its way).
  EXPECT_TRUE(taskRan.WaitFor(10s));
  EXPECT_EQ(steps, (std::vector<std::string>{"batch", "after", "nested"}));
  EXPECT_EQ(ranOn, here);
  EXPECT_EQ(nestedOn, here);
}

TEST(Timers, StopRacingTheFiringReportsTruthfully) {
  // Whatever the interleaving: Stop() == true means the function never runs,
  // false means it ran (or runs) exactly once.
  constexpr int kN = 2000;
  std::vector<std::shared_ptr<std::atomic<int>>> fired(kN);
  std::vector<bool> stopped(kN);
  WaitGroup pending;
  for (int i = 0; i < kN; ++i) {
    fired[i] = std::make_shared<std::atomic<int>>(0);
    auto f = fired[i];
    pending.Add();
    auto t = AfterFunc(std::chrono::microseconds(i % 50), [f, &pending] {
      f->fetch_add(1);
      pending.Done();
    });
    if (i % 7 == 0) std::this_thread::yield();
    stopped[i] = t->Stop();
    if (stopped[i]) pending.Done();
  }
  ASSERT_TRUE(pending.WaitFor(20s));
  Sleep(20ms);
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(fired[i]->load(), stopped[i] ? 0 : 1) << i;
  }
}

TEST(Timers, ResetAndOrdering) {
  auto a = std::make_shared<Chan<int>>(4);
  auto b = std::make_shared<Signal>();
  auto ta = AfterFunc(10s, [a] { a->TrySend(1); });
  auto tb = AfterFunc(20ms, [b] { b->Set(); });
  EXPECT_TRUE(ta->Reset(5ms));  // was pending
  EXPECT_TRUE(a->ReceiveFor(5s).ok());
  EXPECT_TRUE(b->WaitFor(5s));
  EXPECT_FALSE(ta->Stop());      // already fired
  EXPECT_FALSE(ta->Reset(1ms));  // re-arms a fired timer: it fires again
  EXPECT_TRUE(a->ReceiveFor(5s).ok());
}

TEST(Timers, TickerTicksAndRefusesNonPositivePeriods) {
  auto t = Ticker::New(5ms);
  ASSERT_TRUE(t.ok());
  for (int i = 0; i < 3; ++i) {
    auto tick = (*t)->C().ReceiveFor(5s);
    ASSERT_TRUE(tick.ok()) << i;
  }
  (*t)->Stop();
  EXPECT_FALSE(Ticker::New(Duration(0)).ok());
  EXPECT_FALSE(Ticker::New(-1s).ok());
}

TEST(Timers, ManualClockFiresTimersOnlyOnceAdvancedPastTheirDeadlines) {
  ManualClock clock;
  Signal halfMinute, hour;
  const TimePoint start = clock.Now();
  auto a = AfterFunc(30s, [&] { halfMinute.Set(); });
  auto b = AfterFunc(1h, [&] { hour.Set(); });
  clock.Advance(29s);
  clock.Advance(1s);
  EXPECT_TRUE(halfMinute.WaitFor(10s));
  // The timer thread has seen the clock at 30 s: the hour is not due.
  EXPECT_FALSE(hour.IsSet());
  EXPECT_EQ(clock.Now() - start, 30s);
  clock.Advance(1h);
  EXPECT_TRUE(hour.WaitFor(10s));
}

TEST(Timers, ManualClockSettlesOnceTheFiredFunctionsAndWhatTheyArmedAtOnceHaveRun) {
  ManualClock clock;
  const TimePoint start = Now();
  std::atomic<int> steps{0};
  std::shared_ptr<Timer> next;
  auto first = AfterFunc(5s, [&] {
    Sleep(20ms);  // a function that takes its time
    next = AfterFunc(Duration(0), [&] { ++steps; });
    ++steps;
  });
  clock.Advance(4s);
  EXPECT_TRUE(clock.Settle());
  EXPECT_EQ(steps.load(), 0);
  clock.Advance(1s);
  EXPECT_FALSE(first->Stop());  // Advance has fired it
  EXPECT_TRUE(clock.Settle());
  EXPECT_EQ(steps.load(), 2);
  EXPECT_EQ(Now() - start, 5s);
}

TEST(Timers, ManualClockSettlesOnceTheWorkATimerHandedOnHasRun) {
  ManualClock clock;
  std::atomic<int> done{0};
  Signal release;
  // The work goes on elsewhere (a thread of its own here, a poller thread
  // in the stacks) and takes its time: Settle waits for it.
  auto t = ProtocolAfterFunc(1s, [&] {
    auto work = AsTimerWork([&] {
      (void)release.WaitFor(10s);
      ++done;
    });
    std::thread(std::move(work)).detach();
  });
  clock.Advance(1s);
  EXPECT_FALSE(clock.Settle(50ms));  // the work still waits
  release.Set();
  EXPECT_TRUE(clock.Settle());
  EXPECT_EQ(done.load(), 1);

  // Work handed on and then dropped unrun does not hold Settle either.
  auto dropped = ProtocolAfterFunc(1s, [&] { auto work = AsTimerWork([&] { ++done; }); });
  clock.Advance(1s);
  EXPECT_TRUE(clock.Settle());
  EXPECT_EQ(done.load(), 1);
}

TEST(Timers, ManyTimersArmedResetAndStoppedAtRandomFireOnceEachAtTheirTimeInOrder) {
  // Protocol timers that come due in one step of the clock run one after the
  // other on the timer thread, earliest first and, for the same time, in the
  // order they were armed (a re-armed one counts from its Reset). Pool timers
  // fire once each, in the step that reaches their time. Stopped timers
  // never fire.
  ManualClock clock;
  uint64_t seed = 12345;
  auto random = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int64_t>((seed >> 33) % n);
  };
  Mutex mu;
  std::vector<int> ran;  // protocol timers, as they ran
  constexpr int kProtocol = 40, kPool = 600;
  std::vector<int64_t> protocolDue(kProtocol), rank(kProtocol);
  std::vector<std::shared_ptr<Timer>> protocol;
  for (int i = 0; i < kProtocol; ++i) {
    protocolDue[i] = 1 + random(8);  // seconds: many at the same time
    rank[i] = i;
    protocol.push_back(ProtocolAfterFunc(std::chrono::seconds(protocolDue[i]), [&, i] {
      MutexLock lk(mu);
      ran.push_back(i);
    }));
  }
  std::vector<bool> protocolStopped(kProtocol, false);
  for (int i = 0; i < kProtocol; i += 7) protocolStopped[i] = protocol[i]->Stop();
  for (int i = 3, n = 0; i < kProtocol; i += 9, ++n) {
    if (protocolStopped[i]) continue;
    protocolDue[i] = 1 + random(8);
    rank[i] = kProtocol + n;
    EXPECT_TRUE(protocol[i]->Reset(std::chrono::seconds(protocolDue[i])));
  }

  std::atomic<int64_t> second{0};           // the clock's second after the current step
  std::vector<int64_t> firedAt(kPool, -1);  // pool timers: the second they fired at
  std::vector<int64_t> poolDueMs(kPool);    // -1: stopped
  std::vector<std::shared_ptr<Timer>> pool;
  for (int i = 0; i < kPool; ++i) {
    poolDueMs[i] = 500 + random(60000);
    pool.push_back(AfterFunc(std::chrono::milliseconds(poolDueMs[i]), [&, i] {
      MutexLock lk(mu);
      EXPECT_EQ(firedAt[i], -1) << "pool timer " << i << " fired twice";
      firedAt[i] = second.load();
    }));
  }
  for (int i = 0; i < kPool; ++i) {
    switch (random(4)) {
      case 0:
        EXPECT_TRUE(pool[i]->Stop());
        poolDueMs[i] = -1;
        break;
      case 1:
        poolDueMs[i] = 500 + random(60000);
        EXPECT_TRUE(pool[i]->Reset(std::chrono::milliseconds(poolDueMs[i])));
        break;
      default:
        break;
    }
  }

  second.store(10);
  clock.Advance(10s);
  ASSERT_TRUE(clock.Settle());
  {
    MutexLock lk(mu);
    std::vector<int> want;
    for (int i = 0; i < kProtocol; ++i) {
      if (!protocolStopped[i]) want.push_back(i);
    }
    std::sort(want.begin(), want.end(), [&](int a, int b) {
      return protocolDue[a] != protocolDue[b] ? protocolDue[a] < protocolDue[b] : rank[a] < rank[b];
    });
    EXPECT_EQ(ran, want);
  }
  for (int64_t s = 11; s <= 61; ++s) {
    second.store(s);
    clock.Advance(1s);
    ASSERT_TRUE(clock.Settle());
  }
  MutexLock lk(mu);
  for (int i = 0; i < kPool; ++i) {
    if (poolDueMs[i] < 0) {
      EXPECT_EQ(firedAt[i], -1) << "stopped pool timer " << i << " fired";
      continue;
    }
    const int64_t at = std::max<int64_t>(10, (poolDueMs[i] + 999) / 1000);
    EXPECT_EQ(firedAt[i], at) << "pool timer " << i << " due at " << poolDueMs[i] << " ms";
  }
}

TEST(Context, DeadlineWakesWaiterPromptly) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = Clock::now();
  ctx.Done().Wait();
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 25ms);
  EXPECT_LT(waited, 2s);  // generous: only proves the wake happens
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));  // first cause stays
}

TEST(Context, DeadlineEndsAContextThatNobodyWaitsOn) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Err().ok());
  Sleep(30ms);
  // Neither a waiter nor a timer: Err() and a later Done() see the deadline.
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx.Done().IsSet());
  auto [late, cancelLate] = WithTimeout(Context::Background(), 20ms);
  Sleep(30ms);
  EXPECT_TRUE(late.Done().IsSet());
  EXPECT_TRUE(Is(late.Err(), ErrDeadlineExceeded()));
  // A child made after its parent's deadline ends at once.
  auto [child, cancelChild] = WithCancel(late);
  EXPECT_TRUE(child.Done().IsSet());
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  cancel();
  cancelLate();
  cancelChild();
}

TEST(Context, DeadlineLoopGivesAFreshDeadlineEachTimeAndEndsWhatItGaveBefore) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  DeadlineLoop loop(parent);
  const TimePoint before = Clock::now();
  const Context& first = loop.Next(10s);
  ASSERT_TRUE(first.Deadline());
  EXPECT_GE(*first.Deadline(), before + 10s);
  EXPECT_TRUE(first.Err().ok());
  // Renewed: nobody kept the first one.
  EXPECT_GE(*loop.Next(20s).Deadline(), before + 20s);
  // A copy that outlives its call ends once the loop moves on, as after
  // WithTimeout's cancel function.
  Context kept = loop.Next(10s);
  const Context& next = loop.Next(10s);
  EXPECT_TRUE(Is(kept.Err(), ErrCanceled()));
  EXPECT_TRUE(next.Err().ok());
  // One whose Done() was taken ends by its deadline alone.
  const Signal& done = loop.Next(20ms).Done();
  EXPECT_TRUE(done.WaitFor(10s));
  EXPECT_TRUE(loop.Next(10s).Err().ok());
  // The parent still ends what the loop gives.
  Context last = loop.Next(10s);
  cancelParent();
  EXPECT_TRUE(last.Done().WaitFor(10s));
  EXPECT_TRUE(Is(last.Err(), ErrCanceled()));
}

TEST(Context, CancelPropagatesToChildrenAndKeepsValues) {
  static const int kKey = 0;
  auto [parent, cancelParent] = WithCancel(Context::Background());
  Context valued = WithValue(parent, &kKey, std::make_shared<const std::string>("span"));
  auto [child, cancelChild] = WithTimeout(valued, 10s);
  ASSERT_TRUE(child.ValueAs<std::string>(&kKey));
  EXPECT_EQ(*child.ValueAs<std::string>(&kKey), "span");
  EXPECT_TRUE(child.Err().ok());
  cancelParent();
  EXPECT_TRUE(child.Done().WaitFor(2s));
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_TRUE(valued.Done().IsSet());
  cancelChild();
  EXPECT_TRUE(Context::Background().Err().ok());
  EXPECT_FALSE(Context::Background().Deadline());
}

TEST(Chan, HandOverWaitsForTheReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(42));
    sent = true;
  });
  Sleep(30ms);
  EXPECT_FALSE(sent.load());  // still waiting for a receiver
  auto v = ch.Receive();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, OfferedValueWaitsWithoutItsSenderUntilTakenOrWithdrawn) {
  Chan<int> c;
  uint64_t first = c.Offer(1);
  uint64_t second = c.Offer(2);
  ASSERT_NE(first, 0u);
  EXPECT_FALSE(c.TrySend(3));  // no receiver waits for a third
  auto got = c.ReceiveFor(1s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(c.Withdraw(first), std::nullopt);  // taken already
  EXPECT_EQ(c.Withdraw(second), std::optional<int>(2));
  EXPECT_EQ(c.Len(), 0u);
  c.Close();
  EXPECT_EQ(c.Offer(4), 0u);
}

TEST(Chan, BufferedCloseDrainsThenReportsClosed) {
  Chan<std::string> ch(2);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.Send("b"));
  EXPECT_FALSE(ch.TrySend("c"));  // full
  ch.Close();
  EXPECT_FALSE(ch.Send("d"));
  EXPECT_EQ(*ch.Receive(), "a");
  EXPECT_EQ(*ch.Receive(), "b");
  EXPECT_FALSE(ch.Receive());
  auto r = ch.ReceiveFor(1ms);
  EXPECT_TRUE(Is(r.error(), ErrChanClosed()));
}

TEST(Chan, ReceiveWithContextEndsWithTheContext) {
  Chan<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = ch.Receive(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  Go([c = cancel2] {
    Sleep(10ms);
    c();
  });
  auto r2 = ch.Receive(ctx2);
  EXPECT_TRUE(Is(r2.error(), ErrCanceled()));
  // A hand-over send that gives up withdraws its value.
  auto [ctx3, cancel3] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(ch.Send(ctx3, 5).ok());
  EXPECT_FALSE(ch.TryReceive());
  cancel();
  cancel3();
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> ch(0);
  std::thread rx([&] { EXPECT_FALSE(ch.Receive()); });
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  std::thread tx([&] { EXPECT_FALSE(full.Send(2)); });
  Sleep(20ms);
  ch.Close();
  full.Close();
  rx.join();
  tx.join();
}

TEST(Signal, WaitAnyAndSubscribers) {
  Signal a, b;
  std::atomic<int> calls{0};
  uint64_t id = a.Subscribe([&] { ++calls; });
  EXPECT_NE(id, 0u);
  Go([&] {
    Sleep(10ms);
    b.Set();
  });
  EXPECT_EQ(WaitAny({&a, &b, nullptr}), 1);
  EXPECT_EQ(WaitAny({&a}, Clock::now() + 5ms), -1);
  EXPECT_TRUE(a.Set());
  EXPECT_FALSE(a.Set());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(a.Subscribe([&] { ++calls; }), 0u);  // already set: runs at once
  EXPECT_EQ(calls.load(), 2);
}

TEST(Sequence, RunsOneAtATimeInPostingOrderAndOwnersNeverWaitForEachOther) {
  auto seq = Sequence::New();
  auto other = Sequence::New();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Signal release;
  Signal otherRan;
  // The first function blocks; the rest of its sequence waits behind it, the
  // other sequence does not.
  seq->Post([&] { release.Wait(); });
  constexpr int kN = 3 * static_cast<int>(Sequence::kBatch);
  for (int i = 0; i < kN; ++i) {
    seq->Post([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      EXPECT_TRUE(seq->RunsHere());
      EXPECT_FALSE(other->RunsHere());
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      inside.fetch_sub(1);
    });
  }
  other->Post([&] { otherRan.Set(); });
  ASSERT_TRUE(otherRan.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(seq->Pending(), static_cast<size_t>(kN) + 1);
  EXPECT_FALSE(seq->RunsHere());
  release.Set();
  Signal done;
  seq->Post([&] { done.Set(); });
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(overlapped);
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(order[i], i);
}

// Owners' sequences on one limiter (a batch of one function) take turns: at
// most the limit run at once, an owner that waits for a slot holds no thread,
// and each owner's functions still run one at a time in order.
TEST(Sequence, OnALimiterAtMostTheLimitRunAndOwnersTakeTurnsInOrder) {
  auto limiter = Limiter::New(2);
  std::vector<std::shared_ptr<Sequence>> seqs;
  for (int i = 0; i < 3; ++i) seqs.push_back(Sequence::New(limiter->AsExecutor(), 1));
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto enter = [&] {
    int n = inside.fetch_add(1) + 1;
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
  };
  Signal releaseA, releaseB, aBlocked, bBlocked, cRan, aSecond;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard lock(mu);
    order.push_back(what);
  };
  seqs[0]->Post([&] {
    enter();
    aBlocked.Set();
    releaseA.Wait();
    note("a1");
    inside.fetch_sub(1);
  });
  seqs[0]->Post([&] {
    enter();
    note("a2");
    inside.fetch_sub(1);
    aSecond.Set();
  });
  ASSERT_TRUE(aBlocked.WaitFor(10s));
  seqs[1]->Post([&] {
    enter();
    bBlocked.Set();
    releaseB.Wait();
    note("b1");
    inside.fetch_sub(1);
  });
  ASSERT_TRUE(bBlocked.WaitFor(10s));
  seqs[2]->Post([&] {
    enter();
    note("c1");
    inside.fetch_sub(1);
    cRan.Set();
  });
  // Both slots are taken: c waits without a thread of its own.
  EXPECT_EQ(limiter->Running(), 2u);
  EXPECT_EQ(limiter->Waiting(), 1u);
  EXPECT_FALSE(cRan.IsSet());
  releaseB.Set();
  ASSERT_TRUE(cRan.WaitFor(10s));
  EXPECT_FALSE(aSecond.IsSet());  // a's second waits behind its first
  releaseA.Set();
  ASSERT_TRUE(aSecond.WaitFor(10s));
  EXPECT_LE(most.load(), 2);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "c1", "a1", "a2"}));
}

// A held run keeps its slot after its function returned, until its release
// (once, however often it is called): work that finishes on a callback is
// bounded as work that blocks would be.
TEST(Sequence, AHeldRunOnALimiterKeepsItsSlotUntilReleasedOnce) {
  auto limiter = Limiter::New(1);
  std::mutex mu;
  Limiter::Release release;
  Signal heldRan, nextRan, lastRan;
  limiter->RunHeld([&](Limiter::Release r) {
    std::lock_guard lock(mu);
    release = std::move(r);
    heldRan.Set();
  });
  ASSERT_TRUE(heldRan.WaitFor(10s));
  limiter->Run([&] { nextRan.Set(); });
  limiter->Run([&] { lastRan.Set(); });
  // The held function has returned; its slot is still taken.
  EXPECT_EQ(limiter->Running(), 1u);
  EXPECT_EQ(limiter->Waiting(), 2u);
  EXPECT_FALSE(nextRan.IsSet());
  Limiter::Release r;
  {
    std::lock_guard lock(mu);
    r = release;
  }
  r();
  r();  // a second call gives back nothing more
  ASSERT_TRUE(nextRan.WaitFor(10s));
  ASSERT_TRUE(lastRan.WaitFor(10s));
  for (int i = 0; i < 10000 && limiter->Running() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(limiter->Running(), 0u);
  // A release called before the function returns frees the slot as well.
  Signal again;
  limiter->RunHeld([&](Limiter::Release done) { done(); });
  limiter->Run([&] { again.Set(); });
  ASSERT_TRUE(again.WaitFor(10s));
  // RunHeldHere runs on the caller's thread while a slot is free, else it
  // waits for one like the others.
  for (int i = 0; i < 10000 && limiter->Running() != 0; ++i) std::this_thread::sleep_for(1ms);
  Limiter::Release first;
  bool here = false;
  limiter->RunHeldHere([&](Limiter::Release done) {
    here = true;
    first = std::move(done);
  });
  EXPECT_TRUE(here);
  Signal queuedRan;
  limiter->RunHeldHere([&](Limiter::Release done) {
    queuedRan.Set();
    done();
  });
  EXPECT_FALSE(queuedRan.IsSet());
  EXPECT_EQ(limiter->Waiting(), 1u);
  first();
  ASSERT_TRUE(queuedRan.WaitFor(10s));
}

// The process's two lanes each run at most as many functions at once as the
// machine has cores, however many are posted; the others wait their turn,
// and a function waiting on one lane never holds up the other.
TEST(Sequence, TheComputeAndBriefLanesRunAtMostOnePerCoreEach) {
  const size_t cores = std::max<size_t>(2, std::thread::hardware_concurrency());
  struct Lane {
    const char* name;
    void (*go)(std::function<void()>);
    void (*other)(std::function<void()>);
  };
  for (const Lane& lane : {Lane{"compute", GoCompute, GoBrief}, Lane{"brief", GoBrief, GoCompute}}) {
    SCOPED_TRACE(lane.name);
    // Held by the functions too: the last one may still be returning when
    // the test goes on.
    struct State {
      std::mutex mu;
      size_t running = 0, most = 0, ran = 0;
      Signal go, allRan, otherRan;
    };
    auto st = std::make_shared<State>();
    const size_t n = cores * 4;
    for (size_t i = 0; i < n; ++i) {
      lane.go([st, n] {
        {
          std::lock_guard lock(st->mu);
          st->most = std::max(st->most, ++st->running);
        }
        st->go.Wait();
        bool last;
        {
          std::lock_guard lock(st->mu);
          --st->running;
          last = ++st->ran == n;
        }
        if (last) st->allRan.Set();
      });
    }
    // Every slot of this lane waits: the other lane still runs.
    lane.other([st] { st->otherRan.Set(); });
    EXPECT_TRUE(st->otherRan.WaitFor(10s));
    st->go.Set();
    ASSERT_TRUE(st->allRan.WaitFor(30s));
    std::lock_guard lock(st->mu);
    EXPECT_LE(st->most, cores);
  }
}

TEST(Sequence, PostAndWaitGivesTheResultAndRunsAtOnceFromTheSequenceItself) {
  auto seq = Sequence::New();
  EXPECT_EQ(seq->PostAndWait([&] { return seq->RunsHere() ? 7 : 0; }), 7);
  // Nested: the inner call cannot wait for the function that makes it.
  EXPECT_EQ(seq->PostAndWait([&] { return seq->PostAndWait([] { return std::string("inner"); }); }), "inner");
  int ran = 0;
  seq->PostAndWait([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(Sequence, PostOrRunRunsAtOnceWhenIdleAndAHoldKeepsTheOrderUntilReleased) {
  auto seq = Sequence::New();
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int i) {
    std::lock_guard lock(mu);
    order.push_back(i);
  };
  // Idle: runs on the calling thread before PostOrRun returns.
  const auto caller = std::this_thread::get_id();
  bool here = false;
  seq->PostOrRun([&] { here = std::this_thread::get_id() == caller; });
  EXPECT_TRUE(here);
  // A function that holds the sequence finishes its work on another task;
  // what was posted behind it waits for the release.
  Signal finish;
  seq->Post([&] {
    auto release = seq->Hold();
    Go([&, release] {
      finish.Wait();
      record(1);
      release();
    });
  });
  seq->Post([&] { record(2); });
  seq->PostOrRun([&] { record(3); });  // not idle: queued
  Signal done;
  seq->Post([&] { done.Set(); });
  EXPECT_FALSE(done.WaitFor(50ms));
  finish.Set();
  ASSERT_TRUE(done.WaitFor(10s));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace base
