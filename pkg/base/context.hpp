#pragma once
// Context: cancellation, deadline and values handed down a call chain.
// A Context is a cheap handle; copies share one state. A child ends when its
// parent ends, when its cancel function runs or when its deadline passes.
// A deadline costs a timer only once someone takes Done(): a context that
// merely bounds a call (read through Deadline() and Err(), as the media
// pumps do for every packet) is ended by Err() reading the clock, and never
// touches the process-wide timer thread.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"

namespace base {

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never ends, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // Set once the context has ended (arms the deadline's timer, once).
  const Signal& Done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once ended
  // (also when the deadline has passed and nobody has taken Done() yet).
  Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // The deadline, or TimePoint::max() when there is none.
  TimePoint DeadlineOr() const;
  // The value stored under key by this context or an ancestor, or null.
  std::shared_ptr<const void> Value(const void* key) const;
  template <class T>
  std::shared_ptr<const T> ValueAs(const void* key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : st_(std::move(s)) {}
  friend class DeadlineLoop;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  friend Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
  std::shared_ptr<State> st_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// The contexts of a loop that bounds each of its calls by a fresh timeout,
// as WithTimeout(parent, d) followed by its cancel function after the call
// would: Next(d) ends the context it gave before and gives one that ends d
// from now or with parent. When nobody kept a copy of the previous context
// and nobody took its Done(), its state is renewed in place, so a loop of
// bounded calls (an RTP pump, per packet) neither allocates nor touches the
// timer thread. Owned by one thread; the context given is valid until the
// next Next() or the loop's destruction (which ends it).
class DeadlineLoop {
 public:
  explicit DeadlineLoop(Context parent) : parent_(std::move(parent)) {}
  ~DeadlineLoop();
  DeadlineLoop(const DeadlineLoop&) = delete;
  DeadlineLoop& operator=(const DeadlineLoop&) = delete;

  const Context& Next(Duration timeout);

 private:
  Context parent_;
  std::optional<Context> current_;
};

}  // namespace base
