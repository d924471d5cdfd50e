#pragma once
// Sequences: what must happen one at a time for one owner (a softphone's
// reactions, one user's requests, one transaction's responses) is posted to
// that owner's Sequence. Posted functions run one at a time, in posting
// order, on an executor (the task pool unless told otherwise). A sequence
// holds no thread while it is empty; a function that blocks holds up only its
// own sequence, never another owner's. Different sequences run in parallel.
//
// A sequence that keeps being fed gives its thread back after a batch of
// functions (kBatch) and goes on from a new task, so one busy owner cannot
// keep an executor's thread for ever.
//
// Lock: one mutex per sequence, held only to queue and take functions, never
// while a function runs.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace base {

class Sequence : public std::enable_shared_from_this<Sequence> {
 public:
  // Where a sequence runs its batches: base::Go by default.
  using Executor = void (*)(std::function<void()>);

  static std::shared_ptr<Sequence> New(Executor run = nullptr);

  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // Queues fn behind everything posted before it. Safe from any thread, the
  // sequence's own functions included (fn then runs after the current one).
  void Post(std::function<void()> fn);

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
  explicit Sequence(Executor run) : run_(run) {}
  void drain();
  // Runs the queue from the calling thread; returns when it is empty, held
  // or a batch is done (the rest then goes on from a new task).
  void runItems();

  const Executor run_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool running_ = false;  // a drain is queued or running
  bool inFn_ = false;     // a posted function is running
  bool held_ = false;     // Hold was called and its release has not come yet
  bool parked_ = false;   // the queue stopped at a hold; the release goes on
};

}  // namespace base
