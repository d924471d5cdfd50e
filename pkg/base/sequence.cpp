#include "pkg/base/sequence.hpp"

#include "pkg/base/task.hpp"

namespace base {

namespace {
thread_local const Sequence* tCurrent = nullptr;
}  // namespace

std::shared_ptr<Sequence> Sequence::New(Executor run) {
  return std::shared_ptr<Sequence>(new Sequence(run ? run : [](std::function<void()> fn) { Go(std::move(fn)); }));
}

void Sequence::Post(std::function<void()> fn) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(fn));
    if (!running_) start = running_ = true;
  }
  if (start) run_([self = shared_from_this()] { self->drain(); });
}

bool Sequence::RunsHere() const { return tCurrent == this; }

size_t Sequence::Pending() const {
  std::lock_guard lock(mu_);
  return items_.size() + (inFn_ ? 1 : 0);
}

void Sequence::drain() {
  const Sequence* outer = tCurrent;
  tCurrent = this;
  for (size_t done = 0;; ++done) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) {
        running_ = false;
        break;
      }
      if (done == kBatch) {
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
    std::lock_guard lock(mu_);
    inFn_ = false;
  }
  tCurrent = outer;
}

}  // namespace base
