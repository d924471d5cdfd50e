#include "pkg/base/task.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace base {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the monitor looks for a queue that made no progress, and how
// long a thread idles before it retires.
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr auto kIdleRetire = std::chrono::seconds(2);

class Pool {
 public:
  Pool() : core_(std::max<size_t>(2, std::thread::hardware_concurrency())) {}

  void Submit(std::function<void()> fn) {
    size_t spawn = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(fn));
      spawn = placeLocked(1);
    }
    startThreads(spawn);
  }

  void SubmitAll(std::vector<std::function<void()>>& fns) {
    if (fns.empty()) return;
    size_t spawn = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& fn : fns) queue_.push_back(std::move(fn));
      spawn = placeLocked(fns.size());
    }
    fns.clear();
    startThreads(spawn);
  }

  size_t Threads() {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_;
  }

 private:
  // After queueing: wakes idle threads, starts threads up to the core count,
  // and leaves the rest to the monitor. Returns how many threads to start.
  size_t placeLocked(size_t added) {
    const size_t queued = queue_.size();
    if (idle_ > 0) {
      if (added == 1) {
        cv_.notify_one();
      } else {
        cv_.notify_all();
      }
    }
    if (idle_ >= queued) return 0;
    const size_t lacking = queued - idle_;
    size_t spawn = 0;
    if (threads_ < core_) spawn = std::min(lacking, core_ - threads_);
    threads_ += spawn;
    if (spawn < lacking) {
      if (!monitor_) {
        monitor_ = true;
        std::thread([this] { Monitor(); }).detach();
      } else if (monitorAsleep_) {
        monitorCv_.notify_one();
      }
    }
    return spawn;
  }

  void startThreads(size_t n) {
    for (size_t i = 0; i < n; ++i) std::thread([this] { Work(); }).detach();
  }

  void Work() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lk, kIdleRetire, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      ++taken_;
      lk.unlock();
      fn();
      fn = nullptr;  // release captures outside the lock
      lk.lock();
    }
  }

  // Adds threads only while tasks wait and none was taken for a whole tick:
  // every thread is then blocked (or busy for long). Each further stuck tick
  // adds one more than the last, so a pile of waiting tasks that wait for
  // each other is served within a few dozen ticks.
  void Monitor() {
    std::unique_lock<std::mutex> lk(mu_);
    size_t stuck = 0;
    uint64_t seen = taken_;
    for (;;) {
      if (queue_.size() <= idle_) {
        stuck = 0;
        monitorAsleep_ = true;
        monitorCv_.wait(lk, [this] { return queue_.size() > idle_; });
        monitorAsleep_ = false;
        seen = taken_;
      }
      const auto until = SteadyClock::now() + kTick;
      while (SteadyClock::now() < until) monitorCv_.wait_until(lk, until);
      if (queue_.size() <= idle_) continue;
      if (taken_ != seen) {
        stuck = 0;
        seen = taken_;
        continue;
      }
      ++stuck;
      const size_t spawn = std::min(queue_.size() - idle_, stuck);
      threads_ += spawn;
      lk.unlock();
      startThreads(spawn);
      lk.lock();
      seen = taken_;
    }
  }

  const size_t core_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable monitorCv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  uint64_t taken_ = 0;  // tasks taken from the queue, for the monitor
  bool monitor_ = false;
  bool monitorAsleep_ = false;
};

Pool& pool() {
  // Never destroyed: detached workers may still touch it while the process exits.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void Go(std::function<void()> fn) { pool().Submit(std::move(fn)); }

void GoAll(std::vector<std::function<void()>>& fns) { pool().SubmitAll(fns); }

size_t TaskThreads() { return pool().Threads(); }

}  // namespace base
