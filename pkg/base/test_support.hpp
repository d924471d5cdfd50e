#pragma once
// Test support shared by every package's tests: waiting for a condition that
// another thread makes true, driving a ManualClock until one holds, and a
// logger that keeps its records.
//
// Prefer waiting on a Signal that the code under test raises; Eventually is
// for state that is only observable by looking again (counts, pool sizes).
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/timer.hpp"

namespace base {

// A context that ends at its deadline, d from now (nobody cancels it early).
inline Context TimeoutContext(Duration d) { return WithTimeout(Context::Background(), d).first; }

// Polls pred every 2 ms until it holds or timeout has passed; the last look
// is taken after the deadline, so a condition met at the end still counts.
template <class Pred>
bool Eventually(Pred pred, Duration timeout = std::chrono::seconds(15)) {
  const TimePoint end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Moves clock forward by step at a time until done holds, each step a poll of
// Eventually, so the timers a step fires get a moment to act; for timers whose
// functions wait for later ones (an exchange with a peer that never answers).
// False when done did not hold within limit of real time.
inline bool AdvanceUntil(ManualClock& clock, const std::function<bool()>& done, Duration step,
                         Duration limit = std::chrono::seconds(15)) {
  return Eventually(
      [&] {
        if (done()) return true;
        clock.Advance(step);
        return done();
      },
      limit);
}

// Runs fn on a thread of its own while the clock moves (see AdvanceUntil);
// false when fn had not returned within limit (it is still joined).
inline bool RunWhileAdvancing(ManualClock& clock, const std::function<void()>& fn, Duration step,
                              Duration limit = std::chrono::seconds(15)) {
  Signal returned;
  std::thread t([&] {
    fn();
    returned.Set();
  });
  bool ok = AdvanceUntil(
      clock, [&] { return returned.IsSet(); }, step, limit);
  t.join();
  return ok;
}

// A logger that keeps every record (all levels) for assertions.
class LogCapture {
 public:
  struct Entry {
    base::Level level;
    std::string message;
    std::vector<base::Attr> attrs;
    // The text of the attribute key, or "" when absent.
    std::string Attr(const std::string& key) const {
      for (const auto& a : attrs)
        if (a.key == key) return a.value.String();
      return "";
    }
  };

  LogCapture() : sink_(std::make_shared<Sink>()) {}

  base::Logger Logger() const { return base::Logger(std::make_shared<Handler>(sink_, std::vector<base::Attr>{})); }

  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> lk(sink_->mu);
    return sink_->entries;
  }
  std::vector<Entry> Find(const std::string& message) const {
    std::vector<Entry> out;
    for (auto& e : Entries())
      if (e.message == message) out.push_back(e);
    return out;
  }
  size_t Count(const std::string& message) const { return Find(message).size(); }
  size_t Count(base::Level level) const {
    auto all = Entries();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Entry& e) { return e.level == level; }));
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(sink_->mu);
    sink_->entries.clear();
  }

 private:
  struct Sink {
    std::mutex mu;
    std::vector<Entry> entries;
  };
  class Handler : public base::Handler {
   public:
    Handler(std::shared_ptr<Sink> s, std::vector<base::Attr> fixed) : sink_(std::move(s)), fixed_(std::move(fixed)) {}
    bool Enabled(base::Level) const override { return true; }
    void Handle(const base::Context*, const base::Record& r) override {
      Entry e{r.level, r.message, fixed_};
      e.attrs.insert(e.attrs.end(), r.attrs.begin(), r.attrs.end());
      std::lock_guard<std::mutex> lk(sink_->mu);
      sink_->entries.push_back(std::move(e));
    }
    std::shared_ptr<base::Handler> WithAttrs(const std::vector<base::Attr>& attrs) const override {
      auto all = fixed_;
      all.insert(all.end(), attrs.begin(), attrs.end());
      return std::make_shared<Handler>(sink_, std::move(all));
    }

   private:
    std::shared_ptr<Sink> sink_;
    std::vector<base::Attr> fixed_;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace base
