#include "pkg/base/task.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace base {

namespace {

class Pool {
 public:
  void Submit(std::function<void()> fn) {
    bool spawn = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(fn));
      if (idle_ >= queue_.size()) {
        cv_.notify_one();
      } else {
        ++threads_;
        spawn = true;
      }
    }
    if (spawn) std::thread([this] { Work(); }).detach();
  }

  size_t Threads() {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_;
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lk, std::chrono::seconds(30), [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // release captures outside the lock
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

Pool& pool() {
  // Never destroyed: detached workers may still touch it while the process exits.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void Go(std::function<void()> fn) { pool().Submit(std::move(fn)); }

size_t TaskThreads() { return pool().Threads(); }

}  // namespace base
