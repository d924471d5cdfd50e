#include "pkg/base/timer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "pkg/base/mutex.hpp"
#include "pkg/base/task.hpp"

namespace base {

class TimerService {
 public:
  TimerService() {
    std::thread([this] {
      MarkProtocolThread();
      Run();
    }).detach();
  }

  // Arms (or re-arms) t; returns true when it was pending.
  bool Arm(const std::shared_ptr<Timer>& t, Duration d) EXCLUDES(mu_) {
    bool was;
    bool earliest;
    {
      MutexLock lk(mu_);
      if (d.count() < 0) d = Duration(0);
      const TimePoint when = nowLocked() + d;
      const TimePoint latest = when + (manual_ ? Duration(0) : slackOf(d, t->protocol_));
      t->when_ = when;
      was = t->slot_ != Timer::kNotPending;
      if (was) {
        Slot& s = heap_[t->slot_];
        s.latest = latest;
        s.order = order_++;
        fixLocked(t->slot_);
      } else {
        heap_.push_back(Slot{latest, order_++, t});
        siftUpLocked(heap_.size() - 1);
      }
      // The timer thread sleeps until the earliest latest firing time: it
      // needs waking only when this one comes before the time it sleeps to
      // (most timers go behind others; one that replaces a stopped earlier
      // timer does not wake it either: it wakes at the old time and looks).
      earliest = t->slot_ == 0 && latest < sleepsUntil_;
    }
    if (earliest) cv_.notify_one();
    return was;
  }

  bool Disarm(Timer& t) EXCLUDES(mu_) {
    std::shared_ptr<Timer> gone;  // the heap's reference, let go outside the lock
    MutexLock lk(mu_);
    if (t.slot_ == Timer::kNotPending) return false;
    gone = removeLocked(t.slot_).timer;
    return true;
  }

  TimePoint Now() EXCLUDES(mu_) {
    // The steady clock needs no lock: only a manual clock is read under it.
    if (!manualOn_.load(std::memory_order_acquire)) return Clock::now();
    MutexLock lk(mu_);
    return nowLocked();
  }

  // The manual clock (ManualClock): set, moved and cleared under mu_.
  void SetManual(bool on) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      manual_ = on;
      manualOn_.store(on, std::memory_order_release);
      manualNow_ = Clock::now();
    }
    cv_.notify_one();
  }
  // Returns once the timer thread has taken every timer due at the new time.
  void AdvanceManual(Duration d) EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    manualNow_ += d;
    cv_.notify_one();
    while (dueLocked()) lk.Wait(idle_);
  }
  // Work a timer function handed on, counted as the manual clock's until it
  // has run.
  std::function<void()> KeepManual(std::function<void()> fn) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      if (!manual_) return fn;
      ++running_;
    }
    // The count ends with the last copy of the function, run or not.
    std::shared_ptr<void> held(nullptr, [this](void*) { manualReturned(); });
    return [held = std::move(held), fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      held.reset();
    };
  }

  bool SettleManual(Duration limit) EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    const TimePoint end = Clock::now() + limit;
    while (running_ != 0 || dueLocked()) {
      if (lk.WaitUntil(idle_, end) == std::cv_status::timeout) return running_ == 0 && !dueLocked();
    }
    return true;
  }

 private:
  // Timers may fire up to this much after their time (a 64th of their
  // duration, at most kMaxSlack): the timer thread then wakes once for the
  // timers that come due close together (a burst of lingering transactions
  // arming the same 32 s timer) instead of once for each.
  // Protocol timers that fire together up to this many run on the timer
  // thread itself (they never block and are short: a step, a send); more go
  // to the protocol executor. A wake-up that fires a few dozen lingering
  // transactions' ends thus costs no hand-over.
  static constexpr size_t kInlineProtocol = 64;
  // Protocol timers up to kLongProtocol (retransmissions: T2 at most) keep
  // to their time more closely; longer ones (a transaction's end) take the
  // common slack, so a steady stream of ends wakes the timer thread seldom.
  static constexpr Duration kMaxSlack = std::chrono::milliseconds(10);
  static constexpr Duration kMaxProtocolSlack = std::chrono::milliseconds(2);
  static constexpr Duration kLongProtocol = std::chrono::seconds(8);
  static Duration slackOf(Duration d, bool protocol) {
    return std::min<Duration>(d / 64, protocol && d < kLongProtocol ? kMaxProtocolSlack : kMaxSlack);
  }

  // One armed timer in the heap: keyed by its latest firing time, then by
  // the order of arming (timers with the same time fire in that order). The
  // heap holds the timer: a pending timer lives on when its handle is
  // dropped.
  struct Slot {
    TimePoint latest;
    uint64_t order;
    std::shared_ptr<Timer> timer;
  };
  static bool before(const Slot& a, const Slot& b) {
    return a.latest < b.latest || (a.latest == b.latest && a.order < b.order);
  }

  void manualReturned() EXCLUDES(mu_) {
    {
      MutexLock done(mu_);
      --running_;
    }
    idle_.notify_all();
  }

  TimePoint nowLocked() const REQUIRES(mu_) { return manual_ ? manualNow_ : Clock::now(); }
  bool dueLocked() const REQUIRES(mu_) { return !heap_.empty() && heap_.front().latest <= nowLocked(); }

  // A binary heap whose entries tell their timers where they are.
  void placeLocked(size_t i, Slot&& s) REQUIRES(mu_) {
    s.timer->slot_ = i;
    heap_[i] = std::move(s);
  }
  void siftUpLocked(size_t i) REQUIRES(mu_) {
    Slot s = std::move(heap_[i]);
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!before(s, heap_[parent])) break;
      placeLocked(i, std::move(heap_[parent]));
      i = parent;
    }
    placeLocked(i, std::move(s));
  }
  void siftDownLocked(size_t i) REQUIRES(mu_) {
    const size_t n = heap_.size();
    Slot s = std::move(heap_[i]);
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], s)) break;
      placeLocked(i, std::move(heap_[child]));
      i = child;
    }
    placeLocked(i, std::move(s));
  }
  void fixLocked(size_t i) REQUIRES(mu_) {
    if (i > 0 && before(heap_[i], heap_[(i - 1) / 2])) {
      siftUpLocked(i);
    } else {
      siftDownLocked(i);
    }
  }
  Slot removeLocked(size_t i) REQUIRES(mu_) {
    Slot out = std::move(heap_[i]);
    out.timer->slot_ = Timer::kNotPending;
    const size_t last = heap_.size() - 1;
    if (i != last) {
      placeLocked(i, std::move(heap_[last]));
      heap_.pop_back();
      fixLocked(i);
    } else {
      heap_.pop_back();
    }
    return out;
  }

  // Takes every timer that is due in one pass and hands them to the pool as
  // one batch: the pool's threads drain them, and a burst of expiries never
  // starts a thread per expiry (the pool grows only when its tasks block).
  // Sleeps until the earliest latest firing time; every timer due by then
  // has its latest time within kMaxSlack of it.
  void Run() EXCLUDES(mu_) {
    std::vector<Slot> early;  // within the slack but not yet due: back into the heap
    std::vector<std::shared_ptr<Timer>> fired;
    std::vector<std::shared_ptr<Timer>> firedProtocol;
    std::vector<std::function<void()>> due;
    std::vector<std::function<void()>> dueProtocol;
    UniqueLock lk(mu_);
    for (;;) {
      if (heap_.empty()) {
        sleepsUntil_ = TimePoint::max();
        lk.Wait(cv_);
        sleepsUntil_ = TimePoint::min();
        continue;
      }
      const TimePoint now = nowLocked();
      while (!heap_.empty() && heap_.front().latest <= now + kMaxSlack) {
        Slot s = removeLocked(0);
        if (s.timer->when_ > now) {
          early.push_back(std::move(s));
        } else {
          (s.timer->protocol_ ? firedProtocol : fired).push_back(std::move(s.timer));
        }
      }
      for (Slot& s : early) {
        heap_.push_back(std::move(s));
        siftUpLocked(heap_.size() - 1);
      }
      early.clear();
      if (manual_) {
        // Counted until they return, for ManualClock::Settle.
        for (auto [from, into] : {std::pair{&fired, &due}, std::pair{&firedProtocol, &dueProtocol}}) {
          for (auto& t : *from) {
            ++running_;
            into->push_back([this, t = std::move(t)] {
              t->fn_();
              manualReturned();
            });
          }
          from->clear();
        }
        idle_.notify_all();
      }
      if (due.empty() && dueProtocol.empty() && fired.empty() && firedProtocol.empty()) {
        const TimePoint wakeAt = heap_.front().latest;
        // A manual clock moves only by Advance, which wakes this thread.
        if (manual_) {
          sleepsUntil_ = TimePoint::max();
          lk.Wait(cv_);
          sleepsUntil_ = TimePoint::min();
        } else {
          sleepsUntil_ = wakeAt;
          lk.WaitUntil(cv_, wakeAt);
          sleepsUntil_ = TimePoint::min();
        }
        continue;
      }
      // Once out of the heap under the lock, Stop reports false: the firing
      // can no longer be prevented.
      lk.Unlock();
      for (auto& t : fired) due.push_back([t = std::move(t)] { t->fn_(); });
      fired.clear();
      GoAll(due);
      if (firedProtocol.size() + dueProtocol.size() <= kInlineProtocol) {
        // A few protocol functions (they never block) run here at once: no
        // hand-over to the protocol executor for them.
        for (auto& t : firedProtocol) t->fn_();
        for (auto& fn : dueProtocol) fn();
        dueProtocol.clear();
      } else {
        for (auto& t : firedProtocol) dueProtocol.push_back([t = std::move(t)] { t->fn_(); });
        GoProtocolAll(dueProtocol);
      }
      firedProtocol.clear();  // the timers a handle no longer holds end here
      lk.Lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;  // the manual clock's waiters: nothing due, nothing running
  std::vector<Slot> heap_ GUARDED_BY(mu_);
  uint64_t order_ GUARDED_BY(mu_) = 0;
  bool manual_ GUARDED_BY(mu_) = false;
  std::atomic<bool> manualOn_{false};  // manual_, for Now without the lock
  TimePoint manualNow_ GUARDED_BY(mu_){};
  int running_ GUARDED_BY(mu_) = 0;  // functions of timers fired by the manual clock, not yet returned
  // While the timer thread waits: the time it wakes at (max: until told);
  // min while it runs (it looks at the heap before it sleeps again).
  TimePoint sleepsUntil_ GUARDED_BY(mu_) = TimePoint::min();
};

namespace {
TimerService& service() {
  static TimerService* s = new TimerService();  // lives for the whole process
  return *s;
}
}  // namespace

Timer::~Timer() = default;

bool Timer::Stop() { return service().Disarm(*this); }

bool Timer::Reset(Duration d) { return service().Arm(shared_from_this(), d); }

std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<Timer>(Timer::Made{}, false, std::move(fn));
  service().Arm(t, d);
  return t;
}

std::shared_ptr<Timer> ProtocolAfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<Timer>(Timer::Made{}, true, std::move(fn));
  service().Arm(t, d);
  return t;
}

ManualClock::ManualClock() { service().SetManual(true); }
ManualClock::~ManualClock() { service().SetManual(false); }
TimePoint ManualClock::Now() const { return service().Now(); }
void ManualClock::Advance(Duration d) { service().AdvanceManual(d); }
bool ManualClock::Settle(Duration limit) { return service().SettleManual(limit); }

TimePoint Now() { return service().Now(); }

std::function<void()> AsTimerWork(std::function<void()> fn) { return service().KeepManual(std::move(fn)); }

void Sleep(Duration d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

struct Ticker::State {
  Mutex mu;
  Duration period GUARDED_BY(mu){};
  bool stopped GUARDED_BY(mu) = false;
  std::shared_ptr<Timer> timer GUARDED_BY(mu);
};

namespace {
void scheduleTick(const std::shared_ptr<Ticker::State>& st, const std::weak_ptr<Chan<TimePoint>>& wc) REQUIRES(st->mu);
}

Result<std::shared_ptr<Ticker>> Ticker::New(Duration period) {
  if (period.count() <= 0) return base::New("non-positive interval for Ticker");
  auto st = std::make_shared<State>();
  auto c = std::make_shared<Chan<TimePoint>>(1);
  std::shared_ptr<Ticker> t(new Ticker(st, c));
  MutexLock lk(st->mu);
  st->period = period;
  scheduleTick(st, c);
  return t;
}

namespace {
void scheduleTick(const std::shared_ptr<Ticker::State>& st, const std::weak_ptr<Chan<TimePoint>>& wc) REQUIRES(st->mu) {
  std::weak_ptr<Ticker::State> ws = st;
  st->timer = AfterFunc(st->period, [ws, wc] {
    auto s = ws.lock();
    auto c = wc.lock();
    if (!s || !c) return;
    MutexLock lk(s->mu);
    if (s->stopped) return;
    c->TrySend(service().Now());
    scheduleTick(s, wc);
  });
}
}  // namespace

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  MutexLock lk(st_->mu);
  st_->stopped = true;
  if (st_->timer) st_->timer->Stop();
}

Result<void> Ticker::Reset(Duration period) {
  if (period.count() <= 0) return base::New("non-positive interval for Ticker.Reset");
  MutexLock lk(st_->mu);
  if (st_->timer) st_->timer->Stop();
  st_->period = period;
  st_->stopped = false;
  scheduleTick(st_, c_);
  return {};
}

}  // namespace base
