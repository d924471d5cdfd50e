#pragma once
// Test support shared by every package's tests: waiting for a condition that
// another thread makes true, driving a ManualClock until one holds, a logger
// that keeps its records, and a temporary folder.
//
// Prefer waiting on a Signal that the code under test raises; Eventually is
// for state that is only observable by looking again (counts, pool sizes).
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/timer.hpp"

namespace base {

// Threads of this process, every one the kernel counts (/proc/self/status);
// -1 when it cannot be read.
inline int ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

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

// A logger that keeps every record it is given, for assertions; copies share
// the records. Tests wait on it for a line the code under test logs from
// another thread (WaitFor, WaitCount): each record wakes the waiters, so a
// wait ends as soon as its line is in.
//
// Lock: one mutex guards the records; nothing is called with it held except
// a WaitFor predicate, which must not log or call back into the capture.
class LogCapture {
 public:
  struct Entry {
    base::Level level;
    std::string message;
    // The logger's fixed attributes (With), then the record's own.
    std::vector<base::Attr> attrs;
    // The record as the handler received it: its own attributes only.
    base::Record record;
    // The attributes the logger had added with With.
    std::vector<base::Attr> fixed;
    // The name of the last WithGroup of the logger, "" when none.
    std::string group;
    // The context the record was logged with (null for none); only for
    // comparing, it may be gone.
    const base::Context* context = nullptr;

    // The text of the first attribute key, or "" when absent.
    std::string Attr(const std::string& key) const {
      for (const auto& a : attrs)
        if (a.key == key) return a.value.String();
      return "";
    }
  };

  // Keeps records of every level.
  LogCapture() : LogCapture(static_cast<base::Level>(std::numeric_limits<int>::min())) {}
  // Reports the levels below min as disabled (a record handed in anyway is
  // kept, so a test sees code that logs past the check).
  explicit LogCapture(base::Level min) : sink_(std::make_shared<Sink>(min)) {}

  base::Logger Logger() const { return base::Logger(Handler()); }
  // The handler itself, for code that takes one (a telemetry sink).
  std::shared_ptr<base::Handler> Handler() const {
    return std::make_shared<handler>(sink_, std::vector<base::Attr>{}, "");
  }

  std::vector<Entry> Entries() const {
    base::MutexLock lock(sink_->mu);
    return sink_->entries;
  }
  // The entries whose message is message.
  std::vector<Entry> Find(const std::string& message) const {
    std::vector<Entry> out;
    for (auto& e : Entries())
      if (e.message == message) out.push_back(std::move(e));
    return out;
  }
  size_t Count(const std::string& message) const { return Find(message).size(); }
  size_t Count(base::Level level) const {
    auto all = Entries();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Entry& e) { return e.level == level; }));
  }
  // The text of attribute key in the first entry with message ("" when none).
  std::string Attr(const std::string& message, const std::string& key) const {
    for (const auto& e : Entries())
      if (e.message == message) return e.Attr(key);
    return "";
  }
  void Clear() {
    base::MutexLock lock(sink_->mu);
    sink_->entries.clear();
  }

  // Waits until pred(entries so far) holds; false when it still does not
  // after timeout. pred runs with the capture's lock held, at once and after
  // each new record.
  bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& pred,
               Duration timeout = std::chrono::seconds(15)) const {
    const TimePoint end = Clock::now() + timeout;
    base::UniqueLock lock(sink_->mu);
    while (!pred(sink_->entries)) {
      if (lock.WaitUntil(sink_->cv, end) == std::cv_status::timeout) return pred(sink_->entries);
    }
    return true;
  }
  // Waits until an entry with message is in.
  bool WaitFor(const std::string& message, Duration timeout = std::chrono::seconds(15)) const {
    return WaitCount(message, 1, timeout);
  }
  // Waits until at least n entries with message are in.
  bool WaitCount(const std::string& message, size_t n, Duration timeout = std::chrono::seconds(15)) const {
    return WaitFor(
        [&](const std::vector<Entry>& entries) {
          size_t seen = 0;
          for (const auto& e : entries) seen += e.message == message;
          return seen >= n;
        },
        timeout);
  }

 private:
  struct Sink {
    explicit Sink(base::Level m) : min(m) {}
    const base::Level min;
    base::Mutex mu;
    std::condition_variable cv;
    std::vector<Entry> entries GUARDED_BY(mu);
  };
  class handler final : public base::Handler {
   public:
    handler(std::shared_ptr<Sink> s, std::vector<base::Attr> fixed, std::string group)
        : sink_(std::move(s)), fixed_(std::move(fixed)), group_(std::move(group)) {}
    bool Enabled(base::Level l) const override { return l >= sink_->min; }
    void Handle(const base::Context* ctx, const base::Record& r) override {
      Entry e{r.level, r.message, fixed_, r, fixed_, group_, ctx};
      e.attrs.insert(e.attrs.end(), r.attrs.begin(), r.attrs.end());
      {
        base::MutexLock lock(sink_->mu);
        sink_->entries.push_back(std::move(e));
      }
      sink_->cv.notify_all();
    }
    std::shared_ptr<base::Handler> WithAttrs(const std::vector<base::Attr>& attrs) const override {
      auto all = fixed_;
      all.insert(all.end(), attrs.begin(), attrs.end());
      return std::make_shared<handler>(sink_, std::move(all), group_);
    }
    std::shared_ptr<base::Handler> WithGroup(const std::string& name) const override {
      return std::make_shared<handler>(sink_, fixed_, name);
    }

   private:
    std::shared_ptr<Sink> sink_;
    std::vector<base::Attr> fixed_;
    std::string group_;
  };
  std::shared_ptr<Sink> sink_;
};

// Whether the running test has failed so far. The test main sets it; where it
// is not set (a benchmark using these helpers) no test ever fails.
inline bool (*CurrentTestFailed)() = nullptr;

// A fresh folder under the system's temporary directory (TMPDIR or /tmp),
// named <prefix>-XXXXXX, removed with the object. When the running test has
// failed it is kept instead, and its path printed, so the files the test's
// peers wrote there (logs, configurations) can be read.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "calvox-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    if (keep_ || (CurrentTestFailed != nullptr && CurrentTestFailed())) {
      std::fprintf(stderr, "kept %s\n", path_.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, std::string())), keep_(o.keep_) {}
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the folder (nothing is created).
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes text to the file name inside the folder; its path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = File(name);
    std::ofstream(p) << text;
    return p;
  }
  // Leaves the folder on disk when the object goes.
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace base
