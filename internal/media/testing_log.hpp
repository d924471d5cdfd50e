/*
 * Keeps log records in memory so that a test can look at them. Each logger handed out writes
 * through a handler that shares one mutex-guarded list with the CaptureLog, as do the handlers
 * derived from it with more attributes. Readers work on copies of the list, and waiters are woken
 * after each append. The list is held by shared pointers, so a logger may outlive its CaptureLog.
 */
#pragma once
// Test helper: a logger whose records are kept for the test to look at.
// Include only from tests.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/log.hpp"

namespace calvox::media::testing {

struct LoggedRecord {
  base::Level level;
  std::string message;
  std::map<std::string, std::string> attrs;  // values in their text form
};

class CaptureLog {
 public:
  CaptureLog() : shared_(std::make_shared<shared>()) {}

  base::Logger Logger() const { return base::Logger(std::make_shared<handler>(shared_)); }

  std::vector<LoggedRecord> Records() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->records;
  }
  // The records whose message is message.
  std::vector<LoggedRecord> With(const std::string& message) const {
    std::vector<LoggedRecord> out;
    // Records() gives a copy that lives until the loop ends, so moving out of it leaves the kept
    // records whole.
    for (auto& r : Records()) {
      if (r.message == message) out.push_back(std::move(r));
    }
    return out;
  }
  // Waits until a record with that message exists; false after the time.
  bool WaitFor(const std::string& message, base::Duration limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(shared_->mu);
    // The condition is checked before the first wait, so a record logged earlier counts at once.
    return shared_->cv.wait_for(lock, limit, [&] {
      for (const auto& r : shared_->records) {
        if (r.message == message) return true;
      }
      return false;
    });
  }

 private:
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LoggedRecord> records;
  };
  class handler final : public base::Handler {
   public:
    explicit handler(std::shared_ptr<shared> s, std::vector<base::Attr> fixed = {})
        : s_(std::move(s)), fixed_(std::move(fixed)) {}
    bool Enabled(base::Level) const override { return true; }
    void Handle(const base::Context*, const base::Record& r) override {
      LoggedRecord rec{r.level, r.message, {}};
      // Fixed attributes go in first, so the record's own value wins on a shared key: fixed id=1
      // and record id=2 leave id=2.
      for (const auto& a : fixed_) rec.attrs[a.key] = a.value.String();
      for (const auto& a : r.attrs) rec.attrs[a.key] = a.value.String();
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->records.push_back(std::move(rec));
      }
      // Wakes every waiter, since they may be looking for different messages.
      s_->cv.notify_all();
    }
    std::shared_ptr<base::Handler> WithAttrs(const std::vector<base::Attr>& attrs) const override {
      auto all = fixed_;
      all.insert(all.end(), attrs.begin(), attrs.end());
      return std::make_shared<handler>(s_, all);
    }

   private:
    std::shared_ptr<shared> s_;
    std::vector<base::Attr> fixed_;
  };
  std::shared_ptr<shared> shared_;
};

}  // namespace calvox::media::testing
