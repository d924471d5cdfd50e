#pragma once
// Timers on one process-wide timer thread (a heap of deadlines); timers that
// fire hand their functions to the task pool in one batch, so a slow function
// never delays other timers and a burst of expiries is run by the pool's
// threads without starting a thread per expiry. Timer functions should be
// short; one that blocks holds a pool thread while it does. Protocol timers
// (ProtocolAfterFunc) fire into the protocol executor instead, so blocked
// handlers in the pool never delay them.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "pkg/base/chan.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"

namespace base {

class Timer : public std::enable_shared_from_this<Timer> {
  struct Made {};  // only AfterFunc and ProtocolAfterFunc make timers

 public:
  // One allocation with its handle's count (made by AfterFunc and
  // ProtocolAfterFunc only).
  Timer(Made, bool protocol, std::function<void()> fn) : protocol_(protocol), fn_(std::move(fn)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Prevents the firing. True when the call stopped a pending timer, false
  // when it had already fired (or was handed to the pool) or was stopped.
  bool Stop();
  // Re-arms the timer to fire after d; true when it was pending before.
  bool Reset(Duration d);

 private:
  friend std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);
  friend std::shared_ptr<Timer> ProtocolAfterFunc(Duration d, std::function<void()> fn);
  friend class TimerService;
  // Set once when the timer is made, read-only afterwards: no lock (a firing
  // calls fn_ while the timer may be re-armed).
  const bool protocol_;
  const std::function<void()> fn_;
  // The timer service's record of the timer, under the service's lock: its
  // place in the heap (kNotPending when not armed) and when it is due. The
  // timer is its own heap entry, so arming and stopping it allocate nothing.
  static constexpr size_t kNotPending = ~size_t{0};
  size_t slot_ = kNotPending;
  TimePoint when_{};
};

// Calls fn on a pool task once d has passed (d <= 0: as soon as possible),
// at most a 64th of d (and never more than 10 ms) later, so that timers due
// close together fire in one wake-up of the timer thread.
// Keep the returned handle to stop or reset it; dropping it does not stop it.
std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);

// The same for a function that never blocks (base::GoProtocol's rule): it
// runs on the protocol executor (or, with few others due at once, on the
// timer thread itself), on time however busy the pool is: a timer of up to
// 8 s (a retransmission) at most 2 ms after its time, a longer one (a
// transaction's end) with AfterFunc's slack.
std::shared_ptr<Timer> ProtocolAfterFunc(Duration d, std::function<void()> fn);

// For a timer function that hands its work on (to a poller thread, a
// sequence): the returned function, run there in fn's place, counts as the
// timer's own until it has run (or is dropped), so that ManualClock::Settle
// waits for it too. Without a ManualClock it is fn itself.
std::function<void()> AsTimerWork(std::function<void()> fn);

// Sleeps the calling thread.
void Sleep(Duration d);

// The time the timers read: the steady clock, or the ManualClock's time while
// one lives. Code that keeps deadlines beside its timers (when a binding runs
// out, when a retry is allowed) reads this clock, so a test that moves the
// timers moves those deadlines alike.
TimePoint Now();

// For tests: while a ManualClock lives, timers, tickers and Now() read their
// time from it instead of the steady clock, so they fire only when Advance
// moves it past their deadlines and a test of a 30 s refresh runs in no time.
// Sleep and Clock::now() are unaffected (so are waits on a Signal or a Chan
// with a time-out). One at a time; make it before the timers it drives.
// Timer functions still run on pool tasks: wait for their effect on a Signal,
// or with Settle, not by sleeping.
class ManualClock {
 public:
  ManualClock();   // starts at the steady clock's now
  ~ManualClock();  // timers go back to the steady clock
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint Now() const;
  // Moves the clock forward by d and fires every timer that became due; on
  // return each of them has fired (its Stop reports false) and its function
  // is on its way to the pool.
  void Advance(Duration d);
  // Waits until the functions of the timers this clock fired have returned
  // and no timer is due, so that a test may look at their effect before it
  // moves the clock again. False when that took longer than limit (a timer
  // function that waits for a later time never returns without Advance).
  bool Settle(Duration limit = std::chrono::seconds(10));
};

// Ticker: delivers the tick time on C() every period; a tick that finds the
// channel full is dropped (a slow reader skips ticks, it never piles them up).
class Ticker {
 public:
  // An error for a period <= 0: no ticker is ever built from one.
  static Result<std::shared_ptr<Ticker>> New(Duration period);
  ~Ticker();
  Chan<TimePoint>& C() { return *c_; }
  void Stop();
  Result<void> Reset(Duration period);

  struct State;

 private:
  explicit Ticker(std::shared_ptr<State> st, std::shared_ptr<Chan<TimePoint>> c)
      : st_(std::move(st)), c_(std::move(c)) {}
  std::shared_ptr<State> st_;
  std::shared_ptr<Chan<TimePoint>> c_;
};

}  // namespace base
