#include "pkg/base/stream.hpp"

#include "pkg/base/net.hpp"

namespace base {

StreamContextScope::StreamContextScope(const Context& ctx, Stream& s) : ctx_(ctx), s_(s) {
  auto dl = ctx.Deadline();
  s.SetDeadline(dl ? *dl : TimePoint{});
  // A deadline in the past makes a waiting operation give up at once.
  sub_ = ctx.Done().Subscribe([&s] { s.SetDeadline(Clock::now()); });
}

StreamContextScope::~StreamContextScope() {
  if (sub_ != 0) ctx_.Done().Unsubscribe(sub_);
  s_.SetDeadline(TimePoint{});
}

Error StreamContextScope::Map(const Error& err) const {
  if (err.ok()) return err;
  if (Error e = ctx_.Err(); !e.ok()) return e;
  if (Is(err, ErrIOTimeout())) {
    auto dl = ctx_.Deadline();
    if (dl && *dl <= Clock::now()) return ErrDeadlineExceeded();
  }
  return err;
}

}  // namespace base
