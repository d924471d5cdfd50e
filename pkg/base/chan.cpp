#include "pkg/base/chan.hpp"

namespace base {

const Error& ErrChanClosed() {
  return Sentinel([] { return "channel closed"; });
}

const Error& ErrWaitTimeout() {
  return Sentinel([] { return "wait timeout"; });
}

const Error& ErrWaitStopped() {
  return Sentinel([] { return "wait stopped"; });
}

Error contextError(const Error& waitErr, const Context& ctx) {
  if (Is(waitErr, ErrChanClosed())) return waitErr;
  if (Error e = ctx.Err(); !e.ok()) return e;
  // The deadline passed a moment before the context's own timer marked it.
  if (Is(waitErr, ErrWaitTimeout())) return ErrDeadlineExceeded();
  return ErrCanceled();
}

}  // namespace base
