#include "pkg/base/sequence.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "pkg/base/task.hpp"

namespace base {

namespace {
thread_local const Sequence* tCurrent = nullptr;
}  // namespace

std::shared_ptr<Sequence> Sequence::New(Executor run, size_t batch) {
  if (!run) run = [](std::function<void()> fn) { Go(std::move(fn)); };
  return std::shared_ptr<Sequence>(new Sequence(std::move(run), batch));
}

void Sequence::Post(std::function<void()> fn) {
  bool start = false;
  {
    MutexLock lock(mu_);
    items_.push_back(std::move(fn));
    if (!running_) start = running_ = true;
  }
  if (start) run_([self = shared_from_this()] { self->drain(); });
}

bool Sequence::RunsHere() const { return tCurrent == this; }

size_t Sequence::Pending() const {
  MutexLock lock(mu_);
  return items_.size() + (inFn_ ? 1 : 0);
}

void Sequence::PostOrRun(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (running_) {
      items_.push_back(std::move(fn));
      return;
    }
    running_ = true;
    items_.push_back(std::move(fn));
  }
  runItems();
}

std::function<void()> Sequence::Hold() {
  {
    MutexLock lock(mu_);
    held_ = true;
  }
  return [self = shared_from_this()] {
    bool resume = false;
    {
      MutexLock lock(self->mu_);
      self->held_ = false;
      if (self->parked_) {
        self->parked_ = false;
        resume = true;
      }
    }
    if (resume) self->run_([self] { self->drain(); });
  };
}

void Sequence::drain() { runItems(); }

void Sequence::runItems() {
  const Sequence* outer = tCurrent;
  tCurrent = this;
  for (size_t done = 0;; ++done) {
    std::function<void()> fn;
    {
      MutexLock lock(mu_);
      if (held_) {
        // The function before holds the queue; its release goes on.
        parked_ = true;
        break;
      }
      if (items_.empty()) {
        running_ = false;
        break;
      }
      if (done == batch_) {
        // Give the thread back; the rest runs from a new task, still in order.
        tCurrent = outer;
        run_([self = shared_from_this()] { self->drain(); });
        return;
      }
      fn = std::move(items_.front());
      items_.pop_front();
      inFn_ = true;
    }
    fn();
    fn = nullptr;  // captures are released before the next function runs
    MutexLock lock(mu_);
    inFn_ = false;
  }
  tCurrent = outer;
}

// ---------------------------------------------------------------- Limiter

std::shared_ptr<Limiter> Limiter::New(size_t limit, Sequence::Executor run) {
  return std::shared_ptr<Limiter>(new Limiter(limit, std::move(run)));
}

void Limiter::Run(std::function<void()> fn) {
  Work w{std::move(fn), nullptr};
  if (admit(w)) start(std::move(w));
}

void Limiter::RunHeld(std::function<void(Release)> fn) {
  Work w{nullptr, std::move(fn)};
  if (admit(w)) start(std::move(w));
}

void Limiter::RunHeldHere(std::function<void(Release)> fn) {
  Work w{nullptr, std::move(fn)};
  if (admit(w)) runHeld(std::move(w.held));
}

bool Limiter::admit(Work& w) {
  MutexLock lock(mu_);
  if (running_ >= limit_) {
    waiting_.push_back(std::move(w));
    return false;
  }
  ++running_;
  return true;
}

void Limiter::runHeld(std::function<void(Release)> fn) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  fn([self = shared_from_this(), once] {
    if (!once->exchange(true)) self->released();
  });
}

void Limiter::start(Work w) {
  auto task = [self = shared_from_this(), w = std::move(w)]() mutable {
    for (;;) {
      if (w.held) return self->runHeld(std::move(w.held));
      w.plain();
      w = Work{};
      MutexLock lock(self->mu_);
      if (self->waiting_.empty()) {
        --self->running_;
        return;
      }
      // The slot passes to the oldest waiter, on this thread.
      w = std::move(self->waiting_.front());
      self->waiting_.pop_front();
    }
  };
  if (run_) {
    run_(std::move(task));
  } else {
    Go(std::move(task));
  }
}

void Limiter::released() {
  Work next;
  {
    MutexLock lock(mu_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  start(std::move(next));
}

Sequence::Executor Limiter::AsExecutor() {
  return [self = shared_from_this()](std::function<void()> fn) { self->Run(std::move(fn)); };
}

size_t Limiter::Running() const {
  MutexLock lock(mu_);
  return running_;
}

size_t Limiter::Waiting() const {
  MutexLock lock(mu_);
  return waiting_.size();
}

namespace {
std::shared_ptr<Limiter> coreWideLane() {
  return Limiter::New(std::max<size_t>(2, std::thread::hardware_concurrency()));
}
}  // namespace

void GoCompute(std::function<void()> fn) {
  static const std::shared_ptr<Limiter> compute = coreWideLane();
  compute->Run(std::move(fn));
}

void GoBrief(std::function<void()> fn) {
  static const std::shared_ptr<Limiter> brief = coreWideLane();
  brief->Run(std::move(fn));
}

}  // namespace base
