#include "pkg/base/task.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "pkg/base/mutex.hpp"

namespace base {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A task taken within this time tells a new task that the pool is moving
// (a task finished within it tells the monitor); when none was, every busy
// thread has held its task at least this long and a queued task would wait
// behind blocked ones.
constexpr auto kTick = std::chrono::microseconds(250);
// Threads started and not yet running, at most: a machine short of CPU
// starts threads slowly, and more of them would not run sooner.
constexpr size_t kMaxStarting = 2;

class Pool {
 public:
  // The monitor starts with the pool: a fixed thread, so that the count of
  // threads after a peak is the count before it.
  Pool() : core_(std::max<size_t>(2, std::thread::hardware_concurrency())) {
    MutexLock lk(mu_);
    (void)ensureMonitorLocked();
  }

  void Submit(std::function<void()> fn) EXCLUDES(mu_) {
    Placement p;
    {
      MutexLock lk(mu_);
      queue_.push_back(std::move(fn));
      p = placeLocked();
    }
    finish(p);
  }

  void SubmitAll(std::vector<std::function<void()>>& fns) EXCLUDES(mu_) {
    if (fns.empty()) return;
    Placement p;
    {
      MutexLock lk(mu_);
      for (auto& fn : fns) queue_.push_back(std::move(fn));
      p = placeLocked();
    }
    fns.clear();
    finish(p);
  }

  size_t Threads() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return threads_;
  }

  void SetRetire(std::chrono::nanoseconds d) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    retire_.store(d.count(), std::memory_order_relaxed);
    for (Worker* w : idle_) futexWake(w->state);  // they wait again with the new time
  }

 private:
  // A thread's record. An idle thread waits on its own word, outside the
  // pool's lock: a condition variable would take that lock again on waking
  // and make its next release a system call. Records are kept for the
  // process (a retiring thread leaves its record to the next one), so a
  // wake-up sent after the lock is let go always reaches a live word; one
  // that comes late is a spurious wake-up for the record's next thread.
  struct Worker {
    // kAwake: idle, not yet asleep in the kernel; kAsleep: waiting there;
    // kWoken: given work (only a queueing sets it, under the pool's lock;
    // the thread sets kAwake under the lock before it goes idle).
    std::atomic<uint32_t> state{kAwake};
  };
  static constexpr uint32_t kAwake = 0, kWoken = 1, kAsleep = 2;
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

  static void futexWake(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // Waits while word holds expect, at most rel (null: no limit).
  static void futexWait(std::atomic<uint32_t>& word, uint32_t expect, const timespec* rel) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expect, rel, nullptr, 0);
  }

  // What a queueing leaves to do once the lock is let go: the threads to
  // wake (in wakeList() of the calling thread), to start, and the monitor.
  struct Placement {
    size_t spawn = 0;
    bool monitor = false;
  };

  // The workers a queueing on this thread wakes, kept for the next one (no
  // allocation per task).
  static std::vector<Worker*>& wakeList() {
    thread_local std::vector<Worker*> list;
    return list;
  }

  // Tasks queued that no woken or starting thread is going to take.
  size_t unassignedLocked() const REQUIRES(mu_) {
    const size_t taking = waking_ + starting_;
    return queue_.size() > taking ? queue_.size() - taking : 0;
  }

  // After queueing: picks idle threads to wake (the most recently idle
  // first), then decides how many threads to start for what is left. The
  // wake-ups go out after the lock (finish): a woken thread that ran at once
  // would otherwise only wait for the lock its waker still holds.
  Placement placeLocked() REQUIRES(mu_) {
    Placement p;
    size_t lacking = unassignedLocked();
    auto& wake = wakeList();
    while (lacking > 0 && !idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      ++waking_;
      // Only a thread asleep in the kernel needs the system call; one still
      // on its way there sees the word and does not sleep. The word is set
      // under the lock, so a thread that timed out finds it there.
      if (w->state.exchange(kWoken, std::memory_order_acq_rel) == kAsleep) wake.push_back(w);
      --lacking;
    }
    if (lacking == 0) return p;
    size_t spawn = 0;
    if (threads_ < core_) spawn = std::min(lacking, core_ - threads_);
    if (spawn == 0 && starting_ < kMaxStarting && SteadyClock::now() - lastTaken_ >= kTick) {
      // Every busy thread has held its task for a while: do not let this
      // one wait behind them.
      spawn = std::min(lacking, kMaxStarting - starting_);
    }
    if (spawn < lacking) p.monitor = ensureMonitorLocked();
    threads_ += spawn;
    starting_ += spawn;
    p.spawn = spawn;
    return p;
  }

  void finish(const Placement& p) EXCLUDES(mu_) {
    auto& wake = wakeList();
    for (Worker* w : wake) futexWake(w->state);
    wake.clear();
    if (p.monitor) monitorCv_.notify_one();
    startThreads(p.spawn);
  }

  // Starts the monitor when it is not running; true when it sleeps and
  // must be woken (after the lock).
  bool ensureMonitorLocked() REQUIRES(mu_) {
    if (!monitor_) {
      monitor_ = true;
      try {
        std::thread([this] { Monitor(); }).detach();
      } catch (const std::system_error&) {
        monitor_ = false;
      }
      return false;
    }
    return monitorAsleep_;
  }

  // Starts n threads as a tree: each new thread starts a part of the rest
  // before it works, so that many threads start in parallel.
  void startThreads(size_t n) EXCLUDES(mu_) {
    while (n > 0) {
      const size_t sub = (n - 1) / 2;  // started by the new thread
      n -= 1 + sub;
      try {
        std::thread([this, sub] {
          startThreads(sub);
          Work();
        }).detach();
      } catch (const std::system_error&) {
        // Out of threads for now: the running ones take the queue.
        MutexLock lk(mu_);
        threads_ -= 1 + sub;
        starting_ -= 1 + sub;
      }
    }
  }

  Worker* takeRecordLocked() REQUIRES(mu_) {
    if (spare_.empty()) return new Worker();  // kept for the process
    Worker* w = spare_.back();
    spare_.pop_back();
    return w;
  }

  void Work() EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    Worker* self = takeRecordLocked();
    --starting_;
    for (;;) {
      if (queue_.empty()) {
        self->state.store(kAwake, std::memory_order_relaxed);
        idle_.push_back(self);
        lk.Unlock();
        const bool woken = idle(*self);
        lk.Lock();
        if (!woken && self->state.load(std::memory_order_relaxed) != kWoken) {
          idle_.erase(std::find(idle_.begin(), idle_.end(), self));
          --threads_;
          spare_.push_back(self);
          return;
        }
        --waking_;
        continue;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lastTaken_ = SteadyClock::now();
      lk.Unlock();
      fn();
      fn = nullptr;  // release captures outside the lock
      const auto done = SteadyClock::now();
      lk.Lock();
      lastDone_ = done;
    }
  }

  // Waits outside the lock until a queueing wakes self (true) or the retire
  // time has passed (false: the caller looks again under the lock, since a
  // queueing may have picked it meanwhile).
  bool idle(Worker& self) EXCLUDES(mu_) {
    const auto since = SteadyClock::now();
    for (;;) {
      // Read again after each wake-up: SetRetire wakes idle threads.
      const auto deadline = since + std::chrono::nanoseconds(retire_.load(std::memory_order_relaxed));
      const auto left = deadline - SteadyClock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      uint32_t expect = kAwake;
      if (!self.state.compare_exchange_strong(expect, kAsleep, std::memory_order_acq_rel) && expect == kWoken) {
        return true;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec rel{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      futexWait(self.state, kAsleep, &rel);
      if (self.state.load(std::memory_order_acquire) == kWoken) return true;
    }
  }

  // While tasks wait with no thread to take them: each tick in which no task
  // finished starts threads for them (the busy ones are blocked or busy for
  // long), twice as many at once as the tick before while it stays stuck, so
  // a pile of tasks that wait for each other is served within a few dozen
  // ticks and a passing stall adds a few. A tick woken far too late says the
  // machine is short of CPU: it counts as stuck only when no task finished
  // during the whole of its wait (adding nothing then would leave tasks that
  // wait for each other stuck for as long as the machine stays loaded).
  void Monitor() EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    size_t stuck = 0;
    for (;;) {
      if (unassignedLocked() == 0 || !idle_.empty()) {
        stuck = 0;
        monitorAsleep_ = true;
        while (unassignedLocked() == 0 || !idle_.empty()) lk.Wait(monitorCv_);
        monitorAsleep_ = false;
      }
      const auto began = SteadyClock::now();
      const auto until = began + kTick;
      while (SteadyClock::now() < until) lk.WaitUntil(monitorCv_, until);
      const size_t lacking = unassignedLocked();
      if (lacking == 0 || !idle_.empty()) continue;
      const auto now = SteadyClock::now();
      const bool starved = now - until > 20 * kTick;
      if (now - lastDone_ < kTick || (starved && lastDone_ >= began)) {
        stuck = 0;
        continue;
      }
      const size_t allowed = kMaxStarting << std::min<size_t>(stuck++, 12);
      if (starting_ >= allowed) continue;
      const size_t spawn = std::min(lacking, allowed - starting_);
      threads_ += spawn;
      starting_ += spawn;
      lk.Unlock();
      startThreads(spawn);
      lk.Lock();
    }
  }

  const size_t core_;
  Mutex mu_;
  std::condition_variable monitorCv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);   // a stack: the most recently idle is woken first
  std::vector<Worker*> spare_ GUARDED_BY(mu_);  // records of retired threads
  size_t waking_ GUARDED_BY(mu_) = 0;           // woken, not yet back at the queue
  size_t starting_ GUARDED_BY(mu_) = 0;         // started, not yet at the queue
  size_t threads_ GUARDED_BY(mu_) = 0;
  // Written under mu_, read by idle threads outside it (nanoseconds).
  std::atomic<int64_t> retire_{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};
  SteadyClock::time_point lastTaken_ GUARDED_BY(mu_){};  // when a task was last taken from the queue
  SteadyClock::time_point lastDone_ GUARDED_BY(mu_){};   // when a task last finished
  bool monitor_ GUARDED_BY(mu_) = false;
  bool monitorAsleep_ GUARDED_BY(mu_) = false;
};

Pool& pool() {
  // Never destroyed: detached workers may still touch it while the process exits.
  static Pool* p = new Pool();
  return *p;
}

thread_local bool tProtocol = false;

// A fixed set of threads for functions that never block.
class ProtocolExecutor {
 public:
  explicit ProtocolExecutor(size_t n) : n_(n) {
    for (size_t i = 0; i < n_; ++i) {
      std::thread([this] {
        tProtocol = true;
        Run();
      }).detach();
    }
  }

  void Submit(std::function<void()> fn) EXCLUDES(mu_) {
    bool wake;
    {
      MutexLock lk(mu_);
      queue_.push_back(std::move(fn));
      wake = idle_ > 0;
    }
    if (wake) cv_.notify_one();
  }

  void SubmitAll(std::vector<std::function<void()>>& fns) EXCLUDES(mu_) {
    if (fns.empty()) return;
    size_t idle;
    const size_t n = fns.size();
    {
      MutexLock lk(mu_);
      for (auto& fn : fns) queue_.push_back(std::move(fn));
      idle = idle_;
    }
    fns.clear();
    if (idle == 0) return;
    if (n == 1) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }

  size_t Threads() const { return n_; }

 private:
  void Run() EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        while (queue_.empty()) lk.Wait(cv_);
        --idle_;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.Unlock();
      fn();
      fn = nullptr;
      lk.Lock();
    }
  }

  const size_t n_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
};

ProtocolExecutor& protocol() {
  static ProtocolExecutor* p =
      new ProtocolExecutor(std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 2, 4));  // lives for the process
  return *p;
}

// The batch of the calling thread (GoBatch).
struct Batch {
  int depth = 0;
  std::vector<std::function<void()>> held;
  std::vector<std::function<void()>> after;  // RunAfterBatch's, for this thread
  std::vector<std::function<void()>> running;
  bool draining = false;  // after's functions are running (a batch they open leaves them to this loop)
};
thread_local Batch tBatch;

}  // namespace

GoBatch::GoBatch() { ++tBatch.depth; }

GoBatch::~GoBatch() {
  if (--tBatch.depth != 0) return;
  if (!tBatch.held.empty()) pool().SubmitAll(tBatch.held);
  if (tBatch.draining) return;
  // Outside the batch now: what these start goes to the pool at once.
  tBatch.draining = true;
  while (!tBatch.after.empty()) {
    std::swap(tBatch.running, tBatch.after);
    for (auto& fn : tBatch.running) {
      fn();
      fn = nullptr;
    }
    tBatch.running.clear();
  }
  tBatch.draining = false;
}

bool RunAfterBatch(std::function<void()>& fn) {
  if (tBatch.depth == 0) return false;
  tBatch.after.push_back(std::move(fn));
  return true;
}

void Go(std::function<void()> fn) {
  if (tBatch.depth > 0) {
    tBatch.held.push_back(std::move(fn));
    return;
  }
  pool().Submit(std::move(fn));
}

void GoAll(std::vector<std::function<void()>>& fns) { pool().SubmitAll(fns); }

size_t TaskThreads() { return pool().Threads(); }

void SetTaskIdleRetire(std::chrono::nanoseconds d) { pool().SetRetire(d); }

void GoProtocol(std::function<void()> fn) { protocol().Submit(std::move(fn)); }

void GoProtocolAll(std::vector<std::function<void()>>& fns) { protocol().SubmitAll(fns); }

bool OnProtocolThread() { return tProtocol; }

void MarkProtocolThread() { tProtocol = true; }

size_t ProtocolThreads() { return protocol().Threads(); }

}  // namespace base
