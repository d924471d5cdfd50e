#include "pkg/base/chan.hpp"

namespace base {

const Error& ErrChanClosed() {
  static const Error& e = *new Error(New("channel closed"));
  return e;
}

const Error& ErrWaitTimeout() {
  static const Error& e = *new Error(New("wait timeout"));
  return e;
}

const Error& ErrWaitStopped() {
  static const Error& e = *new Error(New("wait stopped"));
  return e;
}

Error contextError(const Error& waitErr, const Context& ctx) {
  if (Is(waitErr, ErrChanClosed())) return waitErr;
  if (Error e = ctx.Err(); !e.ok()) return e;
  // The deadline passed a moment before the context's own timer marked it.
  if (Is(waitErr, ErrWaitTimeout())) return ErrDeadlineExceeded();
  return ErrCanceled();
}

}  // namespace base
