#pragma once
// Chan<T>: a queue between tasks. Capacity 0 is a hand-over: Send returns
// once a receiver has taken the value. Close wakes every waiter; receivers
// drain what is queued first and then see the close.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <thread>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/signal.hpp"

namespace base {

// Returned by sends on, and receives from, a closed (and drained) channel.
const Error& ErrChanClosed();
// A bounded wait ran out of time ("wait timeout").
const Error& ErrWaitTimeout();
// A wait was ended by its stop signal ("wait stopped").
const Error& ErrWaitStopped();

// Maps the outcome of a wait bounded by ctx to what the caller reports:
// ErrChanClosed stays, anything else becomes ctx.Err().
Error contextError(const Error& waitErr, const Context& ctx);

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  ~Chan() {
    // A TrySend that queued a value may still be waking its receivers.
    while (notifying_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is queued (capacity > 0) or taken (capacity 0).
  // False when the channel is (or gets) closed first.
  bool Send(T v) { return SendUntil(std::move(v), nullptr, TimePoint::max()).ok(); }

  // Like Send, giving up with ctx.Err() when the context ends.
  Result<void> Send(const Context& ctx, T v) {
    auto r = SendUntil(std::move(v), &ctx.Done(), ctx.DeadlineOr());
    if (!r.ok()) return contextError(r.error(), ctx);
    return r;
  }

  // Sends without blocking: succeeds only when there is room, or (capacity 0)
  // when a receiver is waiting. The receivers are woken after the lock is let
  // go, so a woken receiver does not at once wait for the lock the sender
  // still holds (two more sleeps and wake-ups on a busy core).
  bool TrySend(T v) {
    {
      base::MutexLock lk(mu_);
      if (closed_) return false;
      if (cap_ == 0) {
        if (waiting_receivers_ <= queue_.size()) return false;
      } else if (queue_.size() >= cap_) {
        return false;
      }
      queue_.push_back(Item{std::move(v), next_seq_++});
      // Counted under the lock: a receiver that takes the value and then
      // destroys the channel waits for this wake-up to be done.
      notifying_.fetch_add(1, std::memory_order_relaxed);
    }
    cv_.notify_all();
    notifying_.fetch_sub(1, std::memory_order_release);  // the last touch of the channel
    return true;
  }

  // A hand-over that does not wait (capacity 0): queues v for the receivers
  // without holding the caller, as a Send in flight would, and returns its
  // ticket for Withdraw; 0 (nothing queued) when the channel is closed.
  uint64_t Offer(T v) {
    base::MutexLock lk(mu_);
    if (closed_) return 0;
    uint64_t seq = next_seq_++;
    queue_.push_back(Item{std::move(v), seq});
    cv_.notify_all();
    return seq;
  }

  // Takes back an offered value nobody has received yet; nullopt once taken.
  std::optional<T> Withdraw(uint64_t ticket) {
    base::MutexLock lk(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->seq == ticket) {
        T v = std::move(it->value);
        queue_.erase(it);
        cv_.notify_all();
        return v;
      }
    }
    return std::nullopt;
  }

  // Blocks for a value; nullopt once closed and drained.
  std::optional<T> Receive() {
    auto r = ReceiveUntil(nullptr, TimePoint::max());
    if (!r.ok()) return std::nullopt;
    return std::move(*r);
  }

  // A value, ErrChanClosed, or ctx.Err().
  Result<T> Receive(const Context& ctx) {
    auto r = ReceiveUntil(&ctx.Done(), ctx.DeadlineOr());
    if (!r.ok()) return contextError(r.error(), ctx);
    return r;
  }

  // A value, ErrChanClosed, or ErrWaitTimeout when the time passes.
  Result<T> ReceiveFor(Duration d) { return ReceiveUntil(nullptr, Clock::now() + d); }

  // A value; ErrChanClosed; ErrWaitTimeout at the deadline; ErrWaitStopped
  // when stop (may be null) is set first.
  Result<T> ReceiveUntil(const Signal* stop, TimePoint deadline) {
    uint64_t sub = 0;
    if (stop) {
      sub = stop->Subscribe([this] {
        base::MutexLock lk(mu_);
        cv_.notify_all();
      });
    }
    Result<T> out = [&]() -> Result<T> {
      base::UniqueLock lk(mu_);
      ++waiting_receivers_;
      cv_.notify_all();  // a hand-over sender may be waiting for a receiver
      for (;;) {
        if (!queue_.empty()) {
          Item it = std::move(queue_.front());
          queue_.pop_front();
          taken_seq_ = it.seq;
          --waiting_receivers_;
          cv_.notify_all();
          return std::move(it.value);
        }
        if (closed_) {
          --waiting_receivers_;
          return ErrChanClosed();
        }
        if (stop && stop->IsSet()) {
          --waiting_receivers_;
          return ErrWaitStopped();
        }
        if (deadline == TimePoint::max()) {
          lk.Wait(cv_);
        } else if (lk.WaitUntil(cv_, deadline) == std::cv_status::timeout && queue_.empty() && !closed_) {
          --waiting_receivers_;
          return ErrWaitTimeout();
        }
      }
    }();
    if (stop) stop->Unsubscribe(sub);
    return out;
  }

  std::optional<T> TryReceive() {
    base::MutexLock lk(mu_);
    if (queue_.empty()) return std::nullopt;
    Item it = std::move(queue_.front());
    queue_.pop_front();
    taken_seq_ = it.seq;
    cv_.notify_all();
    return std::move(it.value);
  }

  void Close() {
    base::MutexLock lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    base::MutexLock lk(mu_);
    return closed_;
  }
  size_t Len() const {
    base::MutexLock lk(mu_);
    return queue_.size();
  }

  // Sends, giving up at the deadline (ErrWaitTimeout), when stop is set
  // (ErrWaitStopped) or when closed (ErrChanClosed). With capacity 0 a value
  // not taken by then is withdrawn.
  Result<void> SendUntil(T v, const Signal* stop, TimePoint deadline) {
    uint64_t sub = 0;
    if (stop) {
      sub = stop->Subscribe([this] {
        base::MutexLock lk(mu_);
        cv_.notify_all();
      });
    }
    Result<void> out = [&]() -> Result<void> {
      base::UniqueLock lk(mu_);
      auto wait = [&]() REQUIRES(mu_) -> Error {
        if (closed_) return ErrChanClosed();
        if (stop && stop->IsSet()) return ErrWaitStopped();
        if (deadline == TimePoint::max()) {
          lk.Wait(cv_);
        } else if (lk.WaitUntil(cv_, deadline) == std::cv_status::timeout) {
          return ErrWaitTimeout();
        }
        return Error();
      };
      if (cap_ > 0) {
        while (queue_.size() >= cap_) {
          if (Error e = wait(); !e.ok()) return e;
        }
        if (closed_) return ErrChanClosed();
        queue_.push_back(Item{std::move(v), next_seq_++});
        cv_.notify_all();
        return {};
      }
      if (closed_) return ErrChanClosed();
      uint64_t seq = next_seq_++;
      queue_.push_back(Item{std::move(v), seq});
      cv_.notify_all();
      while (taken_seq_ < seq) {
        Error e = wait();
        if (taken_seq_ >= seq) break;
        if (!e.ok()) {
          for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->seq == seq) {
              queue_.erase(it);
              break;
            }
          }
          return e;
        }
      }
      return {};
    }();
    if (stop) stop->Unsubscribe(sub);
    return out;
  }

 private:
  struct Item {
    T value;
    uint64_t seq;
  };

  const size_t cap_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  uint64_t taken_seq_ GUARDED_BY(mu_) = 0;  // hand-over: sequence numbers are taken in order
  size_t waiting_receivers_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<int> notifying_{0};  // TrySends waking receivers after the lock
};

}  // namespace base
