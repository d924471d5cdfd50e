#pragma once
// What the manager's source files share: the span helper and small lookups.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/manager/manager.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/task.hpp"

namespace calvox::manager {

// An open span of the manager; it ends when it goes out of scope.
struct Manager::Span : otel::ScopedSpan {
  using otel::ScopedSpan::ScopedSpan;
};

namespace internal {

inline bool contains(const NameSet& names, const std::string& s) { return names.count(s) != 0; }

// Runs every function of fns, at most limit at a time (the caller's thread
// takes a share), and returns when all have returned.
inline void runBounded(std::vector<std::function<void()>> fns, int limit) {
  if (fns.empty()) return;
  if (fns.size() == 1 || limit <= 1) {
    for (auto& fn : fns) fn();
    return;
  }
  struct State {
    explicit State(size_t n) : left(n) {}
    std::vector<std::function<void()>> fns;  // shared: a helper may start after the last one ran
    std::atomic<size_t> next{0};
    base::Mutex mu;
    std::condition_variable done;
    size_t left GUARDED_BY(mu);
  };
  auto st = std::make_shared<State>(fns.size());
  size_t helpers = std::min(fns.size(), static_cast<size_t>(limit)) - 1;
  st->fns = std::move(fns);
  auto work = [st] {
    size_t ran = 0;
    for (size_t i; (i = st->next.fetch_add(1)) < st->fns.size(); ++ran) st->fns[i]();
    base::MutexLock lk(st->mu);
    st->left -= ran;
    if (st->left == 0) st->done.notify_all();
  };
  for (size_t i = 0; i < helpers; ++i) base::Go(work);
  work();
  base::UniqueLock lk(st->mu);
  while (st->left != 0) lk.Wait(st->done);
}

}  // namespace internal
}  // namespace calvox::manager
