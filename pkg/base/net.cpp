#include "pkg/base/net.hpp"
#include "pkg/base/mutex.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace base {

const Error& ErrNetClosed() {
  return Sentinel([] { return "use of closed network connection"; });
}

const Error& ErrIOTimeout() {
  return Sentinel([] { return "i/o timeout"; });
}

const Error& ErrWouldBlock() {
  return Sentinel([] { return "write would block"; });
}

namespace {

Error sysError(std::string_view op, int err) { return New(std::string(op) + ": " + std::strerror(err)); }

int familyFor(std::string_view network, const IpAddr& ip, Error& err) {
  bool v4only = network == "udp4" || network == "tcp4";
  bool v6only = network == "udp6" || network == "tcp6";
  if (!(network == "udp" || network == "tcp" || v4only || v6only)) {
    err = New("unknown network " + std::string(network));
    return -1;
  }
  if (v4only) {
    if (ip.IsValid() && !ip.Unmap().Is4()) {
      err = New("address " + ip.String() + ": non-IPv4 address");
      return -1;
    }
    return AF_INET;
  }
  if (v6only) return AF_INET6;
  if (!ip.IsValid() || ip.Is4()) return AF_INET;
  return AF_INET6;
}

HostAddr normalize(HostAddr a, int family) {
  if (!a.ip.IsValid()) a.ip = family == AF_INET ? IpAddr::V4Any() : IpAddr::V6Any();
  if (family == AF_INET) a.ip = a.ip.Unmap();
  if (family == AF_INET6 && a.ip.Is4()) {
    uint8_t b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(b + 12, a.ip.Bytes(), 4);
    a.ip = IpAddr::FromBytes(b, 16);
  }
  return a;
}

HostAddr localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// Stream sockets are non-blocking (every wait polls); UDP sockets block, so
// a read without a deadline is one recvfrom, and the calls that must not
// block pass MSG_DONTWAIT.
Result<int> openSocket(int family, int type) {
  int fd = ::socket(family, type | (type == SOCK_DGRAM ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket", errno);
  return fd;
}

}  // namespace

// Holds an operation in flight; the descriptor stays open until it ends.
class OpGuard {
 public:
  explicit OpGuard(Socket* s) : s_(s), ok_(s->beginOpFor()) {}
  ~OpGuard() {
    if (ok_) s_->endOpFor();
  }
  bool ok() const { return ok_; }

 private:
  Socket* s_;
  bool ok_;
};

Socket::Socket(int fd, HostAddr local) : fd_(fd), local_(std::move(local)) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
  if (int w = wake_fd_.load(std::memory_order_relaxed); w >= 0) ::close(w);
}

void Socket::wake() { wakeFd(); }

void Socket::wakeFd() {
  uint64_t one = 1;
  // No eventfd yet: nobody has waited, and a first wait looks at the state
  // this wake-up follows (set under mu_) before it polls.
  if (int w = wake_fd_.load(std::memory_order_acquire); w >= 0) {
    [[maybe_unused]] ssize_t r = ::write(w, &one, sizeof one);
  }
}

void Socket::SetDeadline(TimePoint t) {
  {
    base::MutexLock lk(mu_);
    read_deadline_ = t;
    write_deadline_ = t;
  }
  wake();
}

void Socket::SetReadDeadline(TimePoint t) {
  {
    base::MutexLock lk(mu_);
    read_deadline_ = t;
  }
  wake();
}

void Socket::SetWriteDeadline(TimePoint t) {
  {
    base::MutexLock lk(mu_);
    write_deadline_ = t;
  }
  wake();
}

bool Socket::IsClosed() const {
  base::MutexLock lk(mu_);
  return closed_;
}

Result<void> Socket::Close() {
  int fd = -1;
  {
    base::MutexLock lk(mu_);
    if (closed_) return ErrNetClosed();
    closed_ = true;
    if (active_ == 0) {
      fd = fd_;
      fd_ = -1;
    } else {
      ::shutdown(fd_, SHUT_RDWR);
    }
  }
  wake();
  if (fd >= 0) ::close(fd);
  return {};
}

bool Socket::beginOpFor() {
  base::MutexLock lk(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void Socket::endOpFor() {
  int fd = -1;
  {
    base::MutexLock lk(mu_);
    if (--active_ == 0 && closed_ && fd_ >= 0) {
      fd = fd_;
      fd_ = -1;
    }
  }
  if (fd >= 0) ::close(fd);
}

Result<void> Socket::waitReady(short events, bool forRead) {
  for (;;) {
    TimePoint deadline;
    int wake;
    {
      base::MutexLock lk(mu_);
      if (closed_) return ErrNetClosed();
      deadline = forRead ? read_deadline_ : write_deadline_;
      // The eventfd is made by the first wait, under mu_: a wake-up whose
      // state change this wait did not see comes after it and finds it.
      wake = wake_fd_.load(std::memory_order_relaxed);
      if (wake < 0) {
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // none left: poll skips it, deadlines still hold
        wake_fd_.store(wake, std::memory_order_release);
      }
    }
    int timeout = -1;
    if (deadline != TimePoint{}) {
      auto now = Clock::now();
      if (deadline <= now) return ErrIOTimeout();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      timeout = ms > 1000000 ? 1000000 : static_cast<int>(ms);
    }
    pollfd p[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (p[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake, &v, sizeof v);
      continue;  // re-check closed and deadlines
    }
    if (p[0].revents) return Error();
  }
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(std::string_view network, const HostAddr& laddr) {
  Error err;
  int family = familyFor(network, laddr.ip, err);
  if (!err.ok()) return Wrap("listen " + std::string(network), err);
  auto fd = openSocket(family, SOCK_DGRAM);
  if (!fd.ok()) return fd.error();
  HostAddr bindAddr = normalize(laddr, family);
  if (family == AF_INET6 && network == "udp6") {
    int on = 1;
    ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(bindAddr, ss);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(*fd);
    return sysError("listen " + std::string(network) + " " + laddr.String() + ": bind", e);
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(*fd, localOf(*fd)));
}

Result<bool> UdpSocket::beginRead() {
  base::MutexLock lk(mu_);
  if (closed_) return ErrNetClosed();
  const bool block = read_deadline_ == TimePoint{};
  if (block) ++blocking_readers_;
  return block;
}

void UdpSocket::endRead(bool block) {
  if (!block) return;
  base::MutexLock lk(mu_);
  --blocking_readers_;
}

Result<UdpSocket::Packet> UdpSocket::ReadFrom(char* buf, size_t len) {
  OpGuard op(this);
  if (!op.ok()) return ErrNetClosed();
  for (;;) {
    auto begun = beginRead();
    if (!begun.ok()) return begun.error();
    const bool block = *begun;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf, len, block ? 0 : MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
    const int err = errno;
    endRead(block);
    if (n > 0) return Packet{static_cast<size_t>(n), FromSockaddr(reinterpret_cast<sockaddr*>(&ss))};
    if (n == 0) {
      // A shut-down socket (Close) reads as empty.
      if (IsClosed()) return ErrNetClosed();
      HostAddr from = FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
      if (from.port == local_.port) continue;  // a wake-up: look at the deadline again
      return Packet{0, std::move(from)};
    }
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return IsClosed() ? ErrNetClosed() : sysError("read udp", err);
    if (auto e = waitReady(POLLIN, true); !e.ok()) return e.error();
  }
}

UdpSocket::ManyRead UdpSocket::recvMany(char* buf, size_t each, size_t count, Packet* out, int flags) {
  constexpr size_t kMax = kReadManyMax;
  count = std::min(count, kMax);
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  sockaddr_storage from[kMax];
  for (size_t i = 0; i < count; ++i) {
    iov[i] = iovec{buf + i * each, each};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  int r = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), flags, nullptr);
  ManyRead got{r, 0, errno};
  for (int i = 0; i < r; ++i) {
    HostAddr src = FromSockaddr(reinterpret_cast<sockaddr*>(&from[i]));
    const size_t len = msgs[i].msg_len;
    if (len == 0 && (IsClosed() || src.port == local_.port)) continue;  // a wake-up, or a shut-down socket
    if (got.kept != static_cast<size_t>(i)) std::memmove(buf + got.kept * each, buf + i * each, len);
    out[got.kept++] = Packet{len, std::move(src)};
  }
  return got;
}

Result<size_t> UdpSocket::ReadMany(char* buf, size_t each, size_t count, Packet* out) {
  if (count == 0) return size_t{0};
  OpGuard op(this);
  if (!op.ok()) return ErrNetClosed();
  for (;;) {
    auto begun = beginRead();
    if (!begun.ok()) return begun.error();
    const bool block = *begun;
    // Blocking: waits for one datagram, then takes what is queued.
    ManyRead got = recvMany(buf, each, count, out, block ? MSG_WAITFORONE : MSG_DONTWAIT);
    endRead(block);
    if (got.r > 0) {
      if (got.kept > 0) return got.kept;
      if (IsClosed()) return ErrNetClosed();
      continue;  // only wake-ups: look at the deadline again
    }
    if (got.r == 0) {
      if (IsClosed()) return ErrNetClosed();
      continue;
    }
    if (got.err == EINTR) continue;
    if (got.err != EAGAIN && got.err != EWOULDBLOCK) return IsClosed() ? ErrNetClosed() : sysError("read udp", got.err);
    if (auto e = waitReady(POLLIN, true); !e.ok()) return e.error();
  }
}

Result<size_t> UdpSocket::TryReadMany(char* buf, size_t each, size_t count, Packet* out) {
  if (count == 0) return size_t{0};
  OpGuard op(this);
  if (!op.ok()) return ErrNetClosed();
  for (;;) {
    ManyRead got = recvMany(buf, each, count, out, MSG_DONTWAIT);
    if (got.r > 0) {
      if (got.kept > 0) return got.kept;
      continue;  // only wake-ups: take what is behind them
    }
    if (got.r < 0 && got.err == EINTR) continue;
    // A shut-down socket reads as empty (or as nothing queued).
    if (IsClosed()) return ErrNetClosed();
    if (got.r == 0 || got.err == EAGAIN || got.err == EWOULDBLOCK) return size_t{0};
    return sysError("read udp", got.err);
  }
}

Result<void> UdpSocket::SetReadBuffer(int bytes) {
  OpGuard op(this);
  if (!op.ok()) return ErrNetClosed();
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return sysError("setsockopt", errno);
  return {};
}

void UdpSocket::wake() {
  wakeFd();
  int readers;
  {
    base::MutexLock lk(mu_);
    readers = closed_ ? 0 : blocking_readers_;
  }
  for (int i = 0; i < readers; ++i) wakeSelf();  // one datagram wakes one reader
}

void UdpSocket::wakeSelf() {
  HostAddr to = local_;
  if (!to.ip.IsValid() || to.ip.IsUnspecified()) {
    uint8_t v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    to.ip = to.ip.IsValid() && to.ip.Is6() ? IpAddr::FromBytes(v6loop, 16) : IpAddr::V4Loopback();
  }
  sockaddr_storage ss;
  int family = local_.ip.IsValid() && local_.ip.Is6() ? AF_INET6 : AF_INET;
  socklen_t sl = ToSockaddr(normalize(to, family), ss);
  OpGuard op(this);
  if (!op.ok()) return;
  [[maybe_unused]] ssize_t n = ::sendto(fd_, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl);
}

Result<size_t> UdpSocket::WriteTo(const char* buf, size_t len, const HostAddr& to) {
  return writeTo(buf, len, to, true);
}

Result<size_t> UdpSocket::TryWriteTo(const char* buf, size_t len, const HostAddr& to) {
  return writeTo(buf, len, to, false);
}

Result<size_t> UdpSocket::TryWriteToHeld(const char* buf, size_t len, const HostAddr& to) {
  return sendTo(buf, len, to, false);
}

Result<size_t> UdpSocket::writeTo(const char* buf, size_t len, const HostAddr& to, bool wait) {
  OpGuard op(this);
  if (!op.ok()) return ErrNetClosed();
  return sendTo(buf, len, to, wait);
}

Result<size_t> UdpSocket::sendTo(const char* buf, size_t len, const HostAddr& to, bool wait) {
  sockaddr_storage ss;
  int family = local_.ip.IsValid() && local_.ip.Is6() ? AF_INET6 : AF_INET;
  socklen_t sl = ToSockaddr(normalize(to, family), ss);
  for (;;) {
    ssize_t n = ::sendto(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return IsClosed() ? ErrNetClosed() : sysError("write udp " + to.String(), errno);
    }
    if (!wait) return ErrWouldBlock();
    if (auto e = waitReady(POLLOUT, false); !e.ok()) return e.error();
  }
}

Result<std::shared_ptr<TcpConn>> TcpConn::Dial(const Context& ctx, std::string_view network, const HostAddr& raddr,
                                               const std::optional<HostAddr>& laddr) {
  Error err;
  int family = familyFor(network, raddr.ip, err);
  if (!err.ok()) return Wrap("dial " + std::string(network), err);
  std::string what = "dial " + std::string(network) + " " + raddr.String();
  if (Error e = ctx.Err(); !e.ok()) return Wrap(what, e);
  auto fd = openSocket(family, SOCK_STREAM);
  if (!fd.ok()) return fd.error();
  if (laddr) {
    int on = 1;
    ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage ls;
    socklen_t ll = ToSockaddr(normalize(*laddr, family), ls);
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&ls), ll) != 0) {
      int e = errno;
      ::close(*fd);
      return sysError(what + ": bind", e);
    }
  }
  sockaddr_storage rs;
  socklen_t rl = ToSockaddr(normalize(raddr, family), rs);
  std::shared_ptr<TcpConn> c(new TcpConn(*fd, {}, raddr));
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&rs), rl) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      (void)c->Close();
      return sysError(what + ": connect", e);
    }
    // Wait for the connection, the context's end or its deadline.
    uint64_t sub = ctx.Done().Subscribe([w = std::weak_ptr<TcpConn>(c)] {
      if (auto s = w.lock()) s->wake();
    });
    auto dl = ctx.Deadline();
    if (dl) c->SetWriteDeadline(*dl);
    Error we;
    {
      OpGuard op(c.get());
      we = op.ok() ? c->waitReady(POLLOUT, false).error() : ErrNetClosed();
    }
    ctx.Done().Unsubscribe(sub);
    c->SetWriteDeadline(TimePoint{});
    if (Error ce = ctx.Err(); !ce.ok()) {
      (void)c->Close();
      return Wrap(what, ce);
    }
    if (!we.ok()) {
      (void)c->Close();
      return Wrap(what, Is(we, ErrIOTimeout()) ? ErrDeadlineExceeded() : we);
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      (void)c->Close();
      return sysError(what + ": connect", soerr);
    }
  }
  int on = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  c->local_ = localOf(*fd);
  return c;
}

Result<size_t> TcpConn::Read(char* buf, size_t len) {
  OpGuard op(this);
  if (!op.ok()) return ErrNetClosed();
  for (;;) {
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return IsClosed() ? ErrNetClosed() : ErrEOF();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return IsClosed() ? ErrNetClosed() : sysError("read tcp " + remote_.String(), errno);
    }
    if (auto e = waitReady(POLLIN, true); !e.ok()) return e.error();
  }
}

Result<size_t> TcpConn::Write(const char* buf, size_t len) {
  OpGuard op(this);
  if (!op.ok()) return ErrNetClosed();
  size_t done = 0;
  Error err;
  while (done < len) {
    ssize_t n = ::send(fd_, buf + done, len - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (err = waitReady(POLLOUT, false).error(); !err.ok()) break;
      continue;
    }
    err = IsClosed() ? ErrNetClosed() : sysError("write tcp " + remote_.String(), n < 0 ? errno : EPIPE);
    break;
  }
  if (!err.ok()) return err;
  return done;
}

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(std::string_view network, const HostAddr& laddr) {
  Error err;
  int family = familyFor(network, laddr.ip, err);
  if (!err.ok()) return Wrap("listen " + std::string(network), err);
  auto fd = openSocket(family, SOCK_STREAM);
  if (!fd.ok()) return fd.error();
  int on = 1;
  ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(normalize(laddr, family), ss);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(*fd, 128) != 0) {
    int e = errno;
    ::close(*fd);
    return sysError("listen " + std::string(network) + " " + laddr.String(), e);
  }
  return std::shared_ptr<TcpListener>(new TcpListener(*fd, localOf(*fd)));
}

Result<std::shared_ptr<TcpConn>> TcpListener::Accept() {
  OpGuard op(this);
  if (!op.ok()) return ErrNetClosed();
  for (;;) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return std::shared_ptr<TcpConn>(new TcpConn(fd, localOf(fd), FromSockaddr(reinterpret_cast<sockaddr*>(&ss))));
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IsClosed() ? ErrNetClosed() : sysError("accept", errno);
    if (auto e = waitReady(POLLIN, true); !e.ok()) return e.error();
  }
}

}  // namespace base
