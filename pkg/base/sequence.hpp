#pragma once
// Sequences: what must happen one at a time for one owner (a softphone's
// reactions, one user's requests, one transaction's responses) is posted to
// that owner's Sequence. Posted functions run one at a time, in posting
// order, on an executor (the task pool unless told otherwise). A sequence
// holds no thread while it is empty; a function that blocks holds up only its
// own sequence, never another owner's. Different sequences run in parallel.
//
// A sequence that keeps being fed gives its thread back after a batch of
// functions (kBatch unless told otherwise) and goes on from a new task, so
// one busy owner cannot keep an executor's thread for ever.
//
// A Limiter is an executor that bounds how many functions run at once: the
// sequences of many owners on one limiter with a batch of 1 take turns, each
// owner still one function at a time and in order.
//
// Lock: one mutex per sequence (and per limiter), held only to queue and take
// functions, never while a function runs.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "pkg/base/mutex.hpp"
#include "pkg/base/signal.hpp"

namespace base {

class Sequence : public std::enable_shared_from_this<Sequence> {
 public:
  // Where a sequence runs its batches: base::Go by default.
  using Executor = std::function<void(std::function<void()>)>;

  // batch: functions run before the thread is given back (at least 1).
  static std::shared_ptr<Sequence> New(Executor run = nullptr, size_t batch = kBatch);

  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // Queues fn behind everything posted before it. Safe from any thread, the
  // sequence's own functions included (fn then runs after the current one).
  void Post(std::function<void()> fn);

  // Posts fn and waits until it has run; gives its result. From the
  // sequence's own functions fn runs at once instead (waiting for itself
  // would never end).
  template <class F>
  auto PostAndWait(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (RunsHere()) return fn();
    Signal done;
    if constexpr (std::is_void_v<R>) {
      Post([&] {
        fn();
        done.Set();
      });
      done.Wait();
    } else {
      std::optional<R> out;
      Post([&] {
        out.emplace(fn());
        done.Set();
      });
      done.Wait();
      return std::move(*out);
    }
  }

  // Runs fn on the calling thread at once when the sequence is idle (nothing
  // queued, nothing running), otherwise queues it as Post does; what gets
  // posted meanwhile runs after it on the executor. For callers that never
  // block and want to spare a hand-over to another thread.
  void PostOrRun(std::function<void()> fn);

  // Called from a function of this sequence: once that function returns, the
  // sequence runs nothing more until the returned function is called (once,
  // from any thread, also before the function returns). A function that must
  // finish its work elsewhere (on a thread that may block) keeps its place in
  // the order so.
  std::function<void()> Hold();

  // True while the calling thread runs a function of this sequence.
  bool RunsHere() const;

  // Functions posted and not yet finished (the one running included).
  size_t Pending() const;

  static constexpr size_t kBatch = 64;

 private:
  Sequence(Executor run, size_t batch) : run_(std::move(run)), batch_(batch ? batch : 1) {}
  void drain();
  // Runs the queue from the calling thread; returns when it is empty, held
  // or a batch is done (the rest then goes on from a new task).
  void runItems() EXCLUDES(mu_);

  const Executor run_;
  const size_t batch_;
  mutable Mutex mu_;
  std::deque<std::function<void()>> items_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // a drain is queued or running
  bool inFn_ GUARDED_BY(mu_) = false;     // a posted function is running
  bool held_ GUARDED_BY(mu_) = false;     // Hold was called and its release has not come yet
  bool parked_ GUARDED_BY(mu_) = false;   // the queue stopped at a hold; the release goes on
};

// Runs functions on the task pool, at most limit at once; the others wait in
// posting order, holding no thread, and start as running ones finish.
class Limiter : public std::enable_shared_from_this<Limiter> {
 public:
  // run: where the admitted functions go (base::Go when null).
  static std::shared_ptr<Limiter> New(size_t limit, Sequence::Executor run = nullptr);

  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  void Run(std::function<void()> fn);
  // For work that finishes later without holding a thread: fn is called with
  // a release function and keeps its slot until release is called (once, from
  // any thread, also before fn returns), not merely until fn returns.
  using Release = std::function<void()>;
  void RunHeld(std::function<void(Release)> fn);
  // RunHeld that calls fn on the calling thread, before returning, when a
  // slot is free: for callers that never block (a timer's function that only
  // starts an exchange), sparing a hand-over to another thread.
  void RunHeldHere(std::function<void(Release)> fn);
  // As an executor of sequences.
  Sequence::Executor AsExecutor();

  size_t Running() const;
  size_t Waiting() const;
  size_t Limit() const { return limit_; }

 private:
  Limiter(size_t limit, Sequence::Executor run) : limit_(limit ? limit : 1), run_(std::move(run)) {}
  // One waiting function: plain (its slot ends with it) or held.
  struct Work {
    std::function<void()> plain;
    std::function<void(Release)> held;
  };
  // True when w got a slot (the caller runs it), false when it waits.
  bool admit(Work& w);
  void start(Work w);
  // Runs a held function that has its slot.
  void runHeld(std::function<void(Release)> fn);
  // A slot was given back: the oldest waiter gets it, else it is free.
  void released();

  const size_t limit_;
  const Sequence::Executor run_;
  mutable Mutex mu_;
  std::deque<Work> waiting_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
};

// Runs fn on the task pool, at most as many at once as the machine has
// cores; the others wait their turn holding no thread. For the steps of a
// burst of work that only computes and sends (thousands of registrations at
// once): a queue of such steps that the busy cores do not drain within a
// tick would otherwise make the pool start threads for them, which run no
// sooner. fn must never wait for another function run this way.
void GoCompute(std::function<void()> fn);

// GoCompute's counterpart for short steps that may wait a moment for another
// thread (a poller letting go of a socket, a sequence draining): a lane of its
// own, as wide, so that a burst of thousands of them (the stops of every
// softphone at once) runs on a few threads instead of making the pool grow.
// fn must never wait for another function run this way.
void GoBrief(std::function<void()> fn);

}  // namespace base
