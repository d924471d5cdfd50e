#include "pkg/base/task.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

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
    std::lock_guard<std::mutex> lk(mu_);
    ensureMonitorLocked();
  }

  void Submit(std::function<void()> fn) {
    size_t spawn = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(fn));
      spawn = placeLocked();
    }
    startThreads(spawn);
  }

  void SubmitAll(std::vector<std::function<void()>>& fns) {
    if (fns.empty()) return;
    size_t spawn = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& fn : fns) queue_.push_back(std::move(fn));
      spawn = placeLocked();
    }
    fns.clear();
    startThreads(spawn);
  }

  size_t Threads() {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_;
  }

  void SetRetire(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lk(mu_);
    retire_ = d;
    for (Worker* w : idle_) w->cv.notify_one();  // they wait again with the new time
  }

 private:
  struct Worker {
    std::condition_variable cv;
    bool woken = false;
  };

  // Tasks queued that no woken or starting thread is going to take.
  size_t unassignedLocked() const {
    const size_t taking = waking_ + starting_;
    return queue_.size() > taking ? queue_.size() - taking : 0;
  }

  // After queueing: wakes idle threads (the most recently idle first), then
  // decides how many threads to start for what is left. Returns that number.
  size_t placeLocked() {
    size_t lacking = unassignedLocked();
    while (lacking > 0 && !idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->woken = true;
      ++waking_;
      w->cv.notify_one();
      --lacking;
    }
    if (lacking == 0) return 0;
    size_t spawn = 0;
    if (threads_ < core_) spawn = std::min(lacking, core_ - threads_);
    if (spawn == 0 && starting_ < kMaxStarting && SteadyClock::now() - lastTaken_ >= kTick) {
      // Every busy thread has held its task for a while: do not let this
      // one wait behind them.
      spawn = std::min(lacking, kMaxStarting - starting_);
    }
    if (spawn < lacking) ensureMonitorLocked();
    threads_ += spawn;
    starting_ += spawn;
    return spawn;
  }

  void ensureMonitorLocked() {
    if (!monitor_) {
      monitor_ = true;
      try {
        std::thread([this] { Monitor(); }).detach();
      } catch (const std::system_error&) {
        monitor_ = false;
      }
    } else if (monitorAsleep_) {
      monitorCv_.notify_one();
    }
  }

  // Starts n threads as a tree: each new thread starts a part of the rest
  // before it works, so that many threads start in parallel.
  void startThreads(size_t n) {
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
        std::lock_guard<std::mutex> lk(mu_);
        threads_ -= 1 + sub;
        starting_ -= 1 + sub;
      }
    }
  }

  void Work() {
    Worker self;
    std::unique_lock<std::mutex> lk(mu_);
    --starting_;
    for (;;) {
      if (queue_.empty()) {
        idle_.push_back(&self);
        const auto since = SteadyClock::now();
        while (!self.woken) {
          const auto deadline = since + retire_;  // read again: SetRetire wakes idle threads
          if (SteadyClock::now() >= deadline) break;
          self.cv.wait_until(lk, deadline);
        }
        if (!self.woken) {
          idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
          --threads_;
          return;
        }
        self.woken = false;
        --waking_;
        continue;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lastTaken_ = SteadyClock::now();
      lk.unlock();
      fn();
      fn = nullptr;  // release captures outside the lock
      const auto done = SteadyClock::now();
      lk.lock();
      lastDone_ = done;
    }
  }

  // While tasks wait with no thread to take them: each tick in which no task
  // finished starts threads for them (the busy ones are blocked or busy for
  // long), twice as many at once as the tick before while it stays stuck, so
  // a pile of tasks that wait for each other is served within a few dozen
  // ticks and a passing stall adds a few. A tick woken far too late says the
  // machine is short of CPU, not that the threads are blocked: it adds
  // nothing.
  void Monitor() {
    std::unique_lock<std::mutex> lk(mu_);
    size_t stuck = 0;
    for (;;) {
      if (unassignedLocked() == 0 || !idle_.empty()) {
        stuck = 0;
        monitorAsleep_ = true;
        monitorCv_.wait(lk, [this] { return unassignedLocked() > 0 && idle_.empty(); });
        monitorAsleep_ = false;
      }
      const auto until = SteadyClock::now() + kTick;
      while (SteadyClock::now() < until) monitorCv_.wait_until(lk, until);
      const size_t lacking = unassignedLocked();
      if (lacking == 0 || !idle_.empty()) continue;
      const auto now = SteadyClock::now();
      const bool starved = now - until > 20 * kTick;
      if (starved || now - lastDone_ < kTick) {
        stuck = 0;
        continue;
      }
      const size_t allowed = kMaxStarting << std::min<size_t>(stuck++, 12);
      if (starting_ >= allowed) continue;
      const size_t spawn = std::min(lacking, allowed - starting_);
      threads_ += spawn;
      starting_ += spawn;
      lk.unlock();
      startThreads(spawn);
      lk.lock();
    }
  }

  const size_t core_;
  std::mutex mu_;
  std::condition_variable monitorCv_;
  std::deque<std::function<void()>> queue_;
  std::vector<Worker*> idle_;  // a stack: the most recently idle is woken first
  size_t waking_ = 0;          // woken, not yet back at the queue
  size_t starting_ = 0;        // started, not yet at the queue
  size_t threads_ = 0;
  std::chrono::nanoseconds retire_ = std::chrono::seconds(2);
  SteadyClock::time_point lastTaken_{};  // when a task was last taken from the queue
  SteadyClock::time_point lastDone_{};   // when a task last finished
  bool monitor_ = false;
  bool monitorAsleep_ = false;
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

  void Submit(std::function<void()> fn) {
    bool wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(fn));
      wake = idle_ > 0;
    }
    if (wake) cv_.notify_one();
  }

  void SubmitAll(std::vector<std::function<void()>>& fns) {
    if (fns.empty()) return;
    size_t idle;
    const size_t n = fns.size();
    {
      std::lock_guard<std::mutex> lk(mu_);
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
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        cv_.wait(lk, [this] { return !queue_.empty(); });
        --idle_;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }

  const size_t n_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
};

ProtocolExecutor& protocol() {
  static ProtocolExecutor* p =
      new ProtocolExecutor(std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 2, 4));  // lives for the process
  return *p;
}

}  // namespace

void Go(std::function<void()> fn) { pool().Submit(std::move(fn)); }

void GoAll(std::vector<std::function<void()>>& fns) { pool().SubmitAll(fns); }

size_t TaskThreads() { return pool().Threads(); }

void SetTaskIdleRetire(std::chrono::nanoseconds d) { pool().SetRetire(d); }

void GoProtocol(std::function<void()> fn) { protocol().Submit(std::move(fn)); }

void GoProtocolAll(std::vector<std::function<void()>>& fns) { protocol().SubmitAll(fns); }

bool OnProtocolThread() { return tProtocol; }

void MarkProtocolThread() { tProtocol = true; }

size_t ProtocolThreads() { return protocol().Threads(); }

}  // namespace base
