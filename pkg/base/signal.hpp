#pragma once
// Signal: a one-shot event. Set once (later sets do nothing); subscribers run
// once, on the thread that set it (or at once, on the subscribing thread, when
// it is already set), and waiters wake once they have run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <thread>

#include "pkg/base/mutex.hpp"

namespace base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal; returns true for the call that raised it.
  bool Set();
  // Takes no lock (a packet path asks it per packet).
  bool IsSet() const { return raised_.load(std::memory_order_acquire); }

  void Wait() const;
  // True when set within the time.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  // Runs fn once when the signal is set. Returns an id for Unsubscribe, or 0
  // when the signal was already set (fn has then already run).
  uint64_t Subscribe(std::function<void()> fn) const;
  // Removes a subscription; true when it was removed before it ran. When the
  // subscribers are running on another thread it waits for them to finish, so
  // a callback never runs after Unsubscribe returns. Don't call it holding a
  // lock that the callback takes.
  bool Unsubscribe(uint64_t id) const;

 private:
  // Set, and its subscribers have finished (unless running on this thread).
  bool doneLocked() const REQUIRES(mu_);
  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ GUARDED_BY(mu_) = false;
  std::atomic<bool> raised_{false};  // set_, for IsSet
  bool firing_ GUARDED_BY(mu_) = false;
  std::thread::id firing_thread_ GUARDED_BY(mu_);
  mutable uint64_t next_id_ GUARDED_BY(mu_) = 1;
  mutable std::map<uint64_t, std::function<void()>> subs_ GUARDED_BY(mu_);
};

// Waits until one of the signals is set or the deadline passes. Returns the
// index of a set signal, or -1 on time-out. A null entry is never set.
int WaitAny(std::initializer_list<const Signal*> signals, TimePoint deadline = TimePoint::max());

// WaitGroup: waits for a counted set of tasks.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  bool WaitFor(Duration d);

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

// Runs start(done) and waits until what start began hands its outcome to done
// (once, from any thread): the blocking form of an operation that reports on a
// callback.
template <class R>
R AwaitCallback(const std::function<void(std::function<void(R)>)>& start) {
  Signal ended;
  std::optional<R> out;
  start([&](R r) {
    out.emplace(std::move(r));
    ended.Set();
  });
  ended.Wait();
  return std::move(*out);
}

// The same for an operation whose callback carries no outcome.
inline void AwaitCallback(const std::function<void(std::function<void()>)>& start) {
  Signal ended;
  start([&ended] { ended.Set(); });
  ended.Wait();
}

}  // namespace base
