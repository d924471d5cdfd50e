#include "pkg/base/signal.hpp"

#include <memory>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"

namespace base {

bool Signal::Set() {
  std::map<uint64_t, std::function<void()>> subs;
  {
    base::MutexLock lk(mu_);
    if (set_) return false;
    set_ = true;
    raised_.store(true, std::memory_order_release);
    subs.swap(subs_);
    firing_ = !subs.empty();
    firing_thread_ = std::this_thread::get_id();
    // Notified under the lock: a woken waiter may destroy the signal as soon
    // as it can take the lock, and nothing here touches it after that.
    if (!firing_) {
      cv_.notify_all();
      return true;
    }
  }
  for (auto& [id, fn] : subs) fn();
  subs.clear();
  base::MutexLock lk(mu_);
  firing_ = false;
  cv_.notify_all();
  return true;
}

bool Signal::doneLocked() const { return set_ && (!firing_ || firing_thread_ == std::this_thread::get_id()); }

void Signal::Wait() const {
  base::UniqueLock lk(mu_);
  lk.Wait(cv_, [this]() REQUIRES(mu_) { return doneLocked(); });
}

bool Signal::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Signal::WaitUntil(TimePoint t) const {
  base::UniqueLock lk(mu_);
  if (t == TimePoint::max()) {
    lk.Wait(cv_, [this]() REQUIRES(mu_) { return doneLocked(); });
    return true;
  }
  return lk.WaitUntil(cv_, t, [this]() REQUIRES(mu_) { return doneLocked(); });
}

uint64_t Signal::Subscribe(std::function<void()> fn) const {
  {
    base::MutexLock lk(mu_);
    if (!set_) {
      uint64_t id = next_id_++;
      subs_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Signal::Unsubscribe(uint64_t id) const {
  if (id == 0) return false;
  base::UniqueLock lk(mu_);
  if (subs_.erase(id) > 0) return true;
  if (firing_ && firing_thread_ != std::this_thread::get_id()) {
    lk.Wait(cv_, [this]() REQUIRES(mu_) { return !firing_; });
  }
  return false;
}

namespace {
struct Waiter {
  base::Mutex mu;
  std::condition_variable cv;
  int fired GUARDED_BY(mu) = -1;
};
}  // namespace

int WaitAny(std::initializer_list<const Signal*> signals, TimePoint deadline) {
  int i = 0;
  for (const Signal* s : signals) {
    if (s && s->IsSet()) return i;
    ++i;
  }
  auto w = std::make_shared<Waiter>();
  std::vector<std::pair<const Signal*, uint64_t>> subs;
  i = 0;
  for (const Signal* s : signals) {
    if (s) {
      int idx = i;
      uint64_t id = s->Subscribe([w, idx] {
        {
          base::MutexLock lk(w->mu);
          if (w->fired < 0) w->fired = idx;
        }
        w->cv.notify_all();
      });
      subs.emplace_back(s, id);
    }
    ++i;
  }
  int result;
  {
    base::UniqueLock lk(w->mu);
    if (deadline == TimePoint::max()) {
      lk.Wait(w->cv, [&]() REQUIRES(w->mu) { return w->fired >= 0; });
    } else {
      lk.WaitUntil(w->cv, deadline, [&]() REQUIRES(w->mu) { return w->fired >= 0; });
    }
    result = w->fired;
  }
  for (auto& [s, id] : subs) s->Unsubscribe(id);
  return result;
}

void WaitGroup::Add(int n) {
  base::MutexLock lk(mu_);
  count_ += n;
  if (count_ < 0) Fatal("negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  base::UniqueLock lk(mu_);
  lk.Wait(cv_, [this]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration d) {
  base::UniqueLock lk(mu_);
  return lk.WaitFor(cv_, d, [this]() REQUIRES(mu_) { return count_ == 0; });
}

}  // namespace base
