#pragma once
// Test support: an in-memory types::Bucket for the tests, benchmarks and fuzz
// targets of the packages that read buckets. The test sets the contents (and,
// for age checks, each entry's time) directly; Put and Del change them and run
// the registered callbacks on the caller's thread, after the lock is released,
// as the real bucket's watcher would. Safe for concurrent use.
#include <string>
#include <utility>
#include <vector>

#include "internal/types/bus.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::types {

class FakeBucket : public Bucket, public std::enable_shared_from_this<FakeBucket> {
 public:
  explicit FakeBucket(TextMap data = {}, std::string name = "fake") : name_(std::move(name)) {
    auto now = base::WallClock::now();
    for (auto& [k, v] : data) entries_[k] = BucketEntry{std::move(v), now};
  }

  void ClearCallbacks() override {
    base::MutexLock lk(mu_);
    callbacks_.clear();
  }
  base::Result<void> Del(const std::string& key) override {
    {
      base::MutexLock lk(mu_);
      if (!failure_.ok()) return failure_;
      entries_.erase(key);
    }
    notify(BucketChange{key, "", std::string(BucketOperationDelete)});
    return {};
  }
  TextMap Get() override {
    base::MutexLock lk(mu_);
    TextMap out;
    for (const auto& [k, e] : entries_) out.emplace(k, e.Value);
    return out;
  }
  std::map<std::string, BucketEntry> GetEntries() override {
    base::MutexLock lk(mu_);
    return entries_;
  }
  std::map<std::string, base::WallTime> GetKeyTimes() override {
    base::MutexLock lk(mu_);
    std::map<std::string, base::WallTime> out;
    for (const auto& [k, e] : entries_) out.emplace_hint(out.end(), k, e.Updated);
    return out;
  }
  std::string GetName() override { return name_; }
  void OnChange(BucketChangeCallback cb) override {
    base::MutexLock lk(mu_);
    callbacks_.push_back(std::move(cb));
  }
  base::Result<void> Put(const std::string& key, const std::string& value) override {
    {
      base::MutexLock lk(mu_);
      if (!failure_.ok()) return failure_;
      entries_[key] = BucketEntry{value, base::WallClock::now()};
    }
    notify(BucketChange{key, value, std::string(BucketOperationPut)});
    return {};
  }

  // Sets an entry with the time it was stored, running no callback.
  void Set(const std::string& key, const std::string& value, base::WallTime updated = base::WallClock::now()) {
    base::MutexLock lk(mu_);
    entries_[key] = BucketEntry{value, updated};
  }
  // Makes every later Put and Del fail with err (an empty error: succeed
  // again).
  void FailWrites(base::Error err) {
    base::MutexLock lk(mu_);
    failure_ = std::move(err);
  }

 private:
  void notify(const BucketChange& change) {
    std::vector<BucketChangeCallback> callbacks;
    TextMap snapshot;
    {
      base::MutexLock lk(mu_);
      callbacks = callbacks_;
    }
    if (callbacks.empty()) return;
    snapshot = Get();
    for (auto& cb : callbacks) cb(shared_from_this(), change, snapshot);
  }

  base::Mutex mu_;
  std::string name_;
  std::map<std::string, BucketEntry> entries_ GUARDED_BY(mu_);
  std::vector<BucketChangeCallback> callbacks_ GUARDED_BY(mu_);
  base::Error failure_ GUARDED_BY(mu_);
};

}  // namespace calvox::types
