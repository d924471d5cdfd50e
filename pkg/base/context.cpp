#include "pkg/base/context.hpp"

#include <atomic>

#include "pkg/base/mutex.hpp"
#include "pkg/base/timer.hpp"

namespace base {

const Error& ErrCanceled() {
  return Sentinel([] { return "context canceled"; });
}

const Error& ErrDeadlineExceeded() {
  return Sentinel([] { return "context deadline exceeded"; });
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;  // for values and the deadline
  Signal done;
  mutable base::Mutex mu;
  Error err GUARDED_BY(mu);
  std::optional<TimePoint> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  bool cancellable = false;
  // Removal of the subscription on the parent's done signal.
  const Signal* parent_done = nullptr;
  uint64_t parent_sub = 0;
  // The deadline's timer is armed by the first Done() (watched set): a
  // context that only bounds a call by its deadline, read by Deadline() and
  // Err(), never touches the timer thread.
  bool watched GUARDED_BY(mu) = false;
  std::shared_ptr<Timer> timer GUARDED_BY(mu);

  ~State() {
    if (timer) timer->Stop();
    if (parent_done && parent_sub) parent_done->Unsubscribe(parent_sub);
  }

  void finish(const Error& e) {
    {
      base::MutexLock lk(mu);
      if (!err.ok()) return;
      err = e;
    }
    done.Set();
    std::shared_ptr<Timer> t;
    const Signal* pd;
    uint64_t sub;
    {
      base::MutexLock lk(mu);
      t = std::move(timer);
      pd = parent_done;
      sub = parent_sub;
      parent_sub = 0;
    }
    if (t) t->Stop();
    if (pd && sub) pd->Unsubscribe(sub);
  }

  // Its error, ending it first when it is unwatched and its deadline has
  // passed. Nobody can have subscribed to its signal yet (that takes Done(),
  // which watches), so finishing here runs no callback on the caller's
  // thread. A context already ended is read under one hold of its lock.
  Error errNow() {
    const bool due = deadline && Clock::now() >= *deadline;
    {
      base::MutexLock lk(mu);
      if (!err.ok() || watched || !due) return err;
    }
    finish(ErrDeadlineExceeded());
    base::MutexLock lk(mu);
    return err;
  }

  // Someone takes the done signal: from now on the deadline must raise it
  // by itself, so its timer is armed (once).
  void watch() {
    if (!deadline) return;
    {
      base::MutexLock lk(mu);
      if (watched || !err.ok()) return;
      watched = true;
    }
    const Duration left = *deadline - Clock::now();
    if (left <= Duration::zero()) {
      finish(ErrDeadlineExceeded());
      return;
    }
    std::weak_ptr<State> w = weak_from_this();
    auto t = AfterFunc(left, [w] {
      if (auto s = w.lock()) s->finish(ErrDeadlineExceeded());
    });
    base::MutexLock lk(mu);
    if (err.ok())
      timer = std::move(t);
    else
      t->Stop();
  }
};

namespace {
std::shared_ptr<Context::State> backgroundState() {
  static auto* s = new std::shared_ptr<Context::State>(std::make_shared<Context::State>());
  return *s;
}

// The nearest ancestor (or self) that can end, whose signal and error a child follows.
Context::State* cancelSource(Context::State* s) {
  while (s && !s->cancellable) s = s->parent.get();
  return s;
}
}  // namespace

Context::Context() : st_(backgroundState()) {}

const Signal& Context::Done() const {
  State* s = cancelSource(st_.get());
  if (!s) return backgroundState()->done;
  s->watch();
  return s->done;
}

Error Context::Err() const {
  State* s = cancelSource(st_.get());
  if (!s) return Error();
  return s->errNow();
}

std::optional<TimePoint> Context::Deadline() const {
  for (const State* s = st_.get(); s; s = s->parent.get()) {
    if (s->deadline) return s->deadline;
  }
  return std::nullopt;
}

TimePoint Context::DeadlineOr() const {
  auto d = Deadline();
  return d ? *d : TimePoint::max();
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const State* s = st_.get(); s; s = s->parent.get()) {
    if (s->key == key && s->value) return s->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent.st_;
  st->cancellable = true;
  auto pd = parent.Deadline();
  if (deadline != TimePoint::max() && (!pd || deadline < *pd)) st->deadline = deadline;

  std::weak_ptr<Context::State> w = st;
  const Signal& pdone = parent.Done();
  if (&pdone != &backgroundState()->done) {
    uint64_t sub = pdone.Subscribe([w] {
      auto s = w.lock();
      if (!s) return;
      Error e;
      if (const Context::State* src = cancelSource(s->parent.get())) {
        base::MutexLock lk(src->mu);
        e = src->err;
      }
      s->finish(!e.ok() ? e : ErrCanceled());
    });
    base::MutexLock lk(st->mu);
    if (sub) {
      st->parent_done = &pdone;
      st->parent_sub = sub;
    }
  }
  CancelFunc cancel = [st] { st->finish(ErrCanceled()); };
  return {Context(st), std::move(cancel)};
}

DeadlineLoop::~DeadlineLoop() {
  if (current_) current_->st_->finish(ErrCanceled());
}

const Context& DeadlineLoop::Next(Duration timeout) {
  const TimePoint deadline = Clock::now() + timeout;
  if (current_) {
    const std::shared_ptr<Context::State>& st = current_->st_;
    // Only this loop holds the state (a copy elsewhere, or a timer or a
    // waiter on its signal, would see it change): it is renewed. The count
    // is read before the state is, and every copy dropped elsewhere released
    // it before: the fence orders that thread's last reads before the writes
    // below.
    bool renew = st.use_count() == 1;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (renew) {
      base::MutexLock lk(st->mu);
      renew = !st->watched && st->err.ok();
    }
    if (renew) {
      auto pd = parent_.Deadline();
      if (!pd || deadline < *pd) {
        st->deadline = deadline;
      } else {
        st->deadline.reset();
      }
      return *current_;
    }
    st->finish(ErrCanceled());
  }
  auto made = WithDeadline(parent_, deadline);
  current_ = std::move(made.first);
  return *current_;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return WithDeadline(parent, TimePoint::max()); }

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent.st_;
  st->key = key;
  st->value = std::move(value);
  return Context(st);
}

}  // namespace base
