#pragma once
// Stream: a connected, reliable byte stream (a TCP connection, a TLS stream
// over one). Read gives some bytes or an error; Write writes all of a buffer.
// Errors are those of TcpConn: ErrEOF when the peer ended the stream,
// ErrNetClosed after a local Close, ErrIOTimeout when a deadline passed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/netaddr.hpp"
#include "pkg/base/signal.hpp"

namespace base {

class Stream {
 public:
  virtual ~Stream() = default;

  // Some bytes (at least one), or an error.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  // Writes all of buf; a failure leaves the number written unknown.
  virtual Result<size_t> Write(const char* buf, size_t len) = 0;
  Result<size_t> Write(std::string_view s) { return Write(s.data(), s.size()); }
  // Closes the stream and wakes blocked readers and writers; a second Close
  // returns ErrNetClosed.
  virtual Result<void> Close() = 0;

  // A zero time point (TimePoint{}) clears the deadline; a changed deadline
  // also applies to an operation already waiting.
  virtual void SetDeadline(TimePoint t) = 0;
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;

  virtual HostAddr LocalAddr() const = 0;
  virtual HostAddr RemoteAddr() const = 0;
};

// Bounds the operations on a stream by a context while the scope lives: the
// stream's deadlines are set to the context's deadline, and the end of the
// context cuts a waiting operation short. The deadlines are cleared when the
// scope ends. The stream must outlive the scope.
class StreamContextScope {
 public:
  StreamContextScope(const Context& ctx, Stream& s);
  ~StreamContextScope();
  StreamContextScope(const StreamContextScope&) = delete;
  StreamContextScope& operator=(const StreamContextScope&) = delete;

  // The error to report for err, an operation's error inside the scope: the
  // context's error once the context has ended (also for the i/o time-out
  // that its deadline caused), otherwise err.
  Error Map(const Error& err) const;

 private:
  const Context& ctx_;
  Stream& s_;
  uint64_t sub_ = 0;
};

}  // namespace base
