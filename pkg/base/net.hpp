#pragma once
// UDP and TCP sockets with deadlines. Close wakes a reader (or acceptor)
// blocked on the socket at once; the descriptor is released when the last
// operation in flight has returned.
//
// A UDP read without a read deadline is one blocking recvfrom per datagram
// (no poll before it): Close wakes it by shutting the socket down, and a
// deadline set while it waits wakes it with an empty datagram the socket
// sends to itself (empty datagrams from the socket's own port are taken as
// such wake-ups and never returned). Reads with a deadline, and every other
// wait, poll the descriptor together with the socket's eventfd, which the
// first such wait makes (a socket that only ever blocks in recvfrom holds
// one descriptor).
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/netaddr.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/stream.hpp"

namespace base {

// "use of closed network connection"
const Error& ErrNetClosed();
// "i/o timeout": a read or write deadline passed.
const Error& ErrIOTimeout();
// "write would block": a send that may not wait found no room in the send buffer.
const Error& ErrWouldBlock();

// The shared part of both socket kinds: descriptor, wake-up, deadlines.
class Socket {
 public:
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  virtual ~Socket();

  // A zero time point (TimePoint{}) clears the deadline. Changing a deadline
  // also applies to an operation already waiting.
  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  // Closes the socket; later and blocked operations fail with ErrNetClosed.
  // A second Close returns ErrNetClosed.
  Result<void> Close();
  bool IsClosed() const;

  HostAddr LocalAddr() const { return local_; }
  // The raw descriptor, for libraries that drive the socket themselves (TLS).
  // Valid until Close.
  int Fd() const { return fd_; }

  // For code that drives Fd() itself (TLS). HoldFd keeps the descriptor open,
  // as an operation in flight does, until ReleaseFd; it returns false (and
  // holds nothing) once the socket is closed. WaitFd, called while holding,
  // waits until the descriptor is ready for events (POLLIN/POLLOUT) or the
  // read (forRead) or write deadline passes (ErrIOTimeout) or the socket is
  // closed (ErrNetClosed); empty on ready.
  bool HoldFd() { return beginOpFor(); }
  void ReleaseFd() { endOpFor(); }
  Result<void> WaitFd(short events, bool forRead) { return waitReady(events, forRead); }

 protected:
  Socket(int fd, HostAddr local);
  // Waits until fd is ready for events (POLLIN/POLLOUT) or the deadline of
  // that direction passes. Empty on ready.
  Result<void> waitReady(short events, bool forRead);
  friend class OpGuard;
  bool beginOpFor();
  void endOpFor();
  // Wakes the waits on the eventfd (virtual: a UDP socket also wakes its
  // blocking readers).
  virtual void wake();
  void wakeFd();

  int fd_;
  std::atomic<int> wake_fd_{-1};  // made by the first waitReady, under mu_
  HostAddr local_;
  mutable base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;
  TimePoint read_deadline_ GUARDED_BY(mu_){};
  TimePoint write_deadline_ GUARDED_BY(mu_){};
};

class UdpSocket : public Socket {
 public:
  // network: "udp", "udp4" or "udp6". Port 0 lets the system pick a port.
  // An absent IP binds to any address.
  static Result<std::shared_ptr<UdpSocket>> Listen(std::string_view network, const HostAddr& laddr);

  struct Packet {
    size_t n;
    HostAddr from;
  };
  // Reads one datagram into buf (a longer one is truncated).
  Result<Packet> ReadFrom(char* buf, size_t len);
  // Reads up to count (at most kReadManyMax) datagrams in one call: waits for
  // the first as ReadFrom does, then takes those already queued behind it,
  // without waiting.
  // Datagram i goes to buf + i * each (a longer one is truncated) and is
  // described by out[i]; returns how many were read (at least 1). Empty
  // datagrams are kept (n 0), except the wake-ups Close sends itself.
  Result<size_t> ReadMany(char* buf, size_t each, size_t count, Packet* out);
  // ReadMany without waiting, for an event loop: the datagrams queued now
  // (up to count), 0 when none is, ErrNetClosed once the socket is closed.
  Result<size_t> TryReadMany(char* buf, size_t each, size_t count, Packet* out);
  // A blocked reader's stack holds the headers of this many datagrams: kept
  // small, as a thread parked in ReadMany keeps what it touched resident.
  static constexpr size_t kReadManyMax = 16;
  // Sends one whole datagram, waiting while the send buffer is full (until
  // the write deadline).
  Result<size_t> WriteTo(const char* buf, size_t len, const HostAddr& to);
  // The same without ever waiting, for an event loop: a datagram the send
  // buffer has no room for is not sent, and the call fails with ErrWouldBlock.
  Result<size_t> TryWriteTo(const char* buf, size_t len, const HostAddr& to);
  // TryWriteTo for a caller that holds the descriptor (HoldFd): the hold
  // keeps it open, so the send itself counts no operation in flight.
  Result<size_t> TryWriteToHeld(const char* buf, size_t len, const HostAddr& to);
  // Asks for a receive buffer of bytes (SO_RCVBUF; the system caps it at
  // net.core.rmem_max): datagrams that arrive while the reader is busy wait
  // there instead of being dropped.
  Result<void> SetReadBuffer(int bytes);

 private:
  using Socket::Socket;
  void wake() override;
  // Sends the empty wake-up datagram to the socket's own address.
  void wakeSelf();
  Result<size_t> writeTo(const char* buf, size_t len, const HostAddr& to, bool wait);
  // One recvmmsg with flags: r is its result (err its errno when negative),
  // kept the datagrams left in buf and out once wake-ups are dropped.
  struct ManyRead {
    int r;
    size_t kept;
    int err;
  };
  ManyRead recvMany(char* buf, size_t each, size_t count, Packet* out, int flags);
  // writeTo's sends, with the descriptor held open.
  Result<size_t> sendTo(const char* buf, size_t len, const HostAddr& to, bool wait);
  // Before a read: ErrNetClosed once closed, else whether the read blocks
  // (no read deadline); a blocking one counts among the blocking readers
  // until endRead.
  Result<bool> beginRead() EXCLUDES(mu_);
  void endRead(bool block) EXCLUDES(mu_);
  int blocking_readers_ GUARDED_BY(mu_) = 0;  // readers in a blocking recvfrom
};

class TcpConn : public Socket, public Stream {
 public:
  // Dials raddr, from laddr when given, until ctx ends.
  static Result<std::shared_ptr<TcpConn>> Dial(const Context& ctx, std::string_view network, const HostAddr& raddr,
                                               const std::optional<HostAddr>& laddr = std::nullopt);
  // Some bytes, or ErrEOF when the peer closed.
  Result<size_t> Read(char* buf, size_t len) override;
  // Writes all of buf.
  Result<size_t> Write(const char* buf, size_t len) override;
  Result<size_t> Write(std::string_view s) { return Write(s.data(), s.size()); }
  Result<void> Close() override { return Socket::Close(); }
  void SetDeadline(TimePoint t) override { Socket::SetDeadline(t); }
  void SetReadDeadline(TimePoint t) override { Socket::SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { Socket::SetWriteDeadline(t); }
  HostAddr LocalAddr() const override { return local_; }
  HostAddr RemoteAddr() const override { return remote_; }

 private:
  friend class TcpListener;
  TcpConn(int fd, HostAddr local, HostAddr remote) : Socket(fd, std::move(local)), remote_(std::move(remote)) {}
  HostAddr remote_;
};

class TcpListener : public Socket {
 public:
  static Result<std::shared_ptr<TcpListener>> Listen(std::string_view network, const HostAddr& laddr);
  Result<std::shared_ptr<TcpConn>> Accept();

 private:
  using Socket::Socket;
};

}  // namespace base
