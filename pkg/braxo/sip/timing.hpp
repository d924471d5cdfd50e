#pragma once
// Process-wide SIP timer values. They are set once at start-up (SetTimers)
// and read by every transaction when it arms a timer; tests scale them down
// before they build a user agent. Each value is an atomic duration, so a
// late reader (a lingering transaction of an earlier test) never races with
// the setter.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "pkg/base/signal.hpp"

namespace braxo::sip {

class TimerValue {
 public:
  constexpr explicit TimerValue(base::Duration d) : ns_(d.count()) {}
  TimerValue(const TimerValue&) = delete;
  TimerValue& operator=(const TimerValue&) = delete;

  operator base::Duration() const { return Get(); }  // NOLINT: reads like the plain value
  base::Duration Get() const { return base::Duration(ns_.load(std::memory_order_relaxed)); }
  TimerValue& operator=(base::Duration d) {
    ns_.store(d.count(), std::memory_order_relaxed);
    return *this;
  }

 private:
  std::atomic<int64_t> ns_;
};

using namespace std::chrono_literals;

inline TimerValue T1{500ms};
inline TimerValue T2{4s};
inline TimerValue T4{5s};
inline TimerValue Timer_A{500ms};
inline TimerValue Timer_B{32s};
inline TimerValue Timer_D{32s};
inline TimerValue Timer_E{500ms};
inline TimerValue Timer_F{32s};
inline TimerValue Timer_G{500ms};
inline TimerValue Timer_H{32s};
inline TimerValue Timer_I{5s};
inline TimerValue Timer_J{32s};
inline TimerValue Timer_K{5s};
inline TimerValue Timer_L{32s};
inline TimerValue Timer_M{32s};
inline TimerValue Timer_1xx{200ms};

// The start-up step: assigns T1, T2, T4, Timer_A, Timer_B and Timer_D and
// computes Timer_E to Timer_M from T1 and T4. Timer_1xx is left alone.
void SetTimers(base::Duration t1, base::Duration t2, base::Duration t4, base::Duration timerA, base::Duration timerB,
               base::Duration timerD);

// The values the system runs with (T1 500 ms, T2 4 s, T4 5 s, A 500 ms,
// B and D 32 s, 1xx 200 ms).
void SetDefaultTimers();

// For tests: every timer scaled by num/den (the default values times the
// factor, Timer_1xx included), so that the relations between them hold.
void ScaleTimersForTest(int64_t num, int64_t den);

}  // namespace braxo::sip
