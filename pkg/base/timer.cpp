#include "pkg/base/timer.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <unordered_map>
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

  uint64_t NewId() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return next_id_++;
  }

  // Arms (or re-arms) id; returns true when it was pending.
  bool Arm(uint64_t id, Duration d, std::function<void()> fn, bool protocol) EXCLUDES(mu_) {
    bool was;
    bool earliest;
    {
      MutexLock lk(mu_);
      if (d.count() < 0) d = Duration(0);
      TimePoint when = nowLocked() + d;
      was = removeLocked(id);
      auto it = heap_.emplace(when + (manual_ ? Duration(0) : slackOf(d, protocol)), id);
      pending_.emplace(id, Entry{it, when, std::move(fn), protocol});
      // The timer thread sleeps until the earliest latest firing time: it
      // needs waking only when this one comes before the time it sleeps to
      // (most timers go behind others; one that replaces a stopped earlier
      // timer does not wake it either: it wakes at the old time and looks).
      earliest = it == heap_.begin() && it->first < sleepsUntil_;
    }
    if (earliest) cv_.notify_one();
    return was;
  }

  bool Disarm(uint64_t id) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return removeLocked(id);
  }

  TimePoint Now() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return nowLocked();
  }

  // The manual clock (ManualClock): set, moved and cleared under mu_.
  void SetManual(bool on) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      manual_ = on;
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

  // Keyed by the latest firing time of each timer.
  using Heap = std::multimap<TimePoint, uint64_t>;
  struct Entry {
    Heap::iterator it;
    TimePoint when;  // due from then on
    std::function<void()> fn;
    bool protocol;  // fires into the protocol executor
  };

  TimePoint nowLocked() const REQUIRES(mu_) { return manual_ ? manualNow_ : Clock::now(); }
  bool dueLocked() const REQUIRES(mu_) { return !heap_.empty() && heap_.begin()->first <= nowLocked(); }

  bool removeLocked(uint64_t id) REQUIRES(mu_) {
    auto p = pending_.find(id);
    if (p == pending_.end()) return false;
    heap_.erase(p->second.it);
    pending_.erase(p);
    return true;
  }

  // Takes every timer that is due in one pass and hands them to the pool as
  // one batch: the pool's threads drain them, and a burst of expiries never
  // starts a thread per expiry (the pool grows only when its tasks block).
  // Sleeps until the earliest latest firing time; every timer due by then
  // has its latest time within kMaxSlack of it.
  void Run() EXCLUDES(mu_) {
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
      for (auto it = heap_.begin(); it != heap_.end() && it->first <= now + kMaxSlack;) {
        auto p = pending_.find(it->second);
        if (p->second.when > now) {
          ++it;
          continue;
        }
        auto& into = p->second.protocol ? dueProtocol : due;
        if (manual_) {
          // Counted until it returns, for ManualClock::Settle.
          ++running_;
          into.push_back([this, fn = std::move(p->second.fn)] {
            fn();
            {
              MutexLock done(mu_);
              --running_;
            }
            idle_.notify_all();
          });
        } else {
          into.push_back(std::move(p->second.fn));
        }
        pending_.erase(p);
        it = heap_.erase(it);
      }
      if (manual_) idle_.notify_all();
      if (due.empty() && dueProtocol.empty()) {
        const TimePoint wakeAt = heap_.begin()->first;  // the node may go while waiting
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
      // Once removed from pending_ under the lock, Stop reports false: the
      // firing can no longer be prevented.
      lk.Unlock();
      GoAll(due);
      if (dueProtocol.size() <= kInlineProtocol) {
        // A few protocol functions (they never block) run here at once: no
        // hand-over to the protocol executor for them.
        for (auto& fn : dueProtocol) fn();
        dueProtocol.clear();
      } else {
        GoProtocolAll(dueProtocol);
      }
      lk.Lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;  // the manual clock's waiters: nothing due, nothing running
  Heap heap_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, Entry> pending_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  bool manual_ GUARDED_BY(mu_) = false;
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

bool Timer::Stop() { return service().Disarm(id_); }

bool Timer::Reset(Duration d) { return service().Arm(id_, d, fn_, protocol_); }

std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) {
  std::shared_ptr<Timer> t(new Timer());
  t->id_ = service().NewId();
  t->fn_ = std::move(fn);
  service().Arm(t->id_, d, t->fn_, false);
  return t;
}

std::shared_ptr<Timer> ProtocolAfterFunc(Duration d, std::function<void()> fn) {
  std::shared_ptr<Timer> t(new Timer());
  t->id_ = service().NewId();
  t->fn_ = std::move(fn);
  t->protocol_ = true;
  service().Arm(t->id_, d, t->fn_, true);
  return t;
}

ManualClock::ManualClock() { service().SetManual(true); }
ManualClock::~ManualClock() { service().SetManual(false); }
TimePoint ManualClock::Now() const { return service().Now(); }
void ManualClock::Advance(Duration d) { service().AdvanceManual(d); }
bool ManualClock::Settle(Duration limit) { return service().SettleManual(limit); }

TimePoint Now() { return service().Now(); }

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
