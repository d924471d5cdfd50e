#pragma once
// A budget for the log lines that what arrives from the network can cause: a
// datagram that does not parse, a packet from a stranger, a request for a
// transaction that does not exist, a media write that fails once per packet.
// A LogLimit lets at most `burst` lines of its kind through per period and
// leaves the rest out, counting them; the next line it lets through carries
// "suppressed"=N, the number left out since the one before. The message and
// the other attributes stay as the caller gives them.
//
// Keep one LogLimit per kind of line, shared by every socket and thread that
// can write it (a function-level static does), so that a flood at any number
// of ports writes a few lines a second in all:
//
//   static base::LogLimit unparsable;
//   unparsable.Error(log_, "Failed to unmarshal RTP packet", "error", err);
//
// Thread-safe; the lock is held for two counters only, never across the
// write. Time is base::Now(), so a test's ManualClock moves the window.
#include <chrono>
#include <cstdint>
#include <utility>

#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/timer.hpp"

namespace base {

class LogLimit {
 public:
  explicit LogLimit(int burst = 5, Duration period = std::chrono::seconds(1)) : burst_(burst), period_(period) {}
  LogLimit(const LogLimit&) = delete;
  LogLimit& operator=(const LogLimit&) = delete;

  // Whether one more line may be written now. When it may, leftOut is the
  // number of lines left out since the last one allowed (and that count
  // starts again); when it may not, the line is counted as left out.
  bool Allow(uint64_t& leftOut) {
    const TimePoint now = Now();
    MutexLock lock(mu_);
    if (!started_ || now - windowStart_ >= period_) {
      started_ = true;
      windowStart_ = now;
      inWindow_ = 0;
    }
    if (inWindow_ >= burst_) {
      ++leftOut_;
      ++totalLeftOut_;
      return false;
    }
    ++inWindow_;
    leftOut = std::exchange(leftOut_, 0);
    return true;
  }

  // Every line left out since this limit was made.
  uint64_t TotalLeftOut() const {
    MutexLock lock(mu_);
    return totalLeftOut_;
  }

  template <class... Args>
  void Log(const Logger& log, Level level, LogMsg msg, Args&&... args) {
    if (!log.Enabled(level)) return;  // a line below the level costs no budget
    uint64_t leftOut = 0;
    if (!Allow(leftOut)) return;
    if (leftOut == 0) {
      log.Log(nullptr, level, msg, std::forward<Args>(args)...);
    } else {
      log.Log(nullptr, level, msg, std::forward<Args>(args)..., "suppressed", leftOut);
    }
  }
  template <class... Args>
  void Debug(const Logger& log, LogMsg msg, Args&&... args) {
    Log(log, Level::Debug, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(const Logger& log, LogMsg msg, Args&&... args) {
    Log(log, Level::Info, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(const Logger& log, LogMsg msg, Args&&... args) {
    Log(log, Level::Warn, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(const Logger& log, LogMsg msg, Args&&... args) {
    Log(log, Level::Error, msg, std::forward<Args>(args)...);
  }

 private:
  const int burst_;
  const Duration period_;
  mutable Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  TimePoint windowStart_ GUARDED_BY(mu_);
  int inWindow_ GUARDED_BY(mu_) = 0;
  uint64_t leftOut_ GUARDED_BY(mu_) = 0;
  uint64_t totalLeftOut_ GUARDED_BY(mu_) = 0;
};

}  // namespace base
