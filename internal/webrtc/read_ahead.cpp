#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/media/epoll_poll.hpp"
#include "internal/webrtc/read_ahead_internal.hpp"

#ifndef SO_ATTACH_REUSEPORT_CBPF
#define SO_ATTACH_REUSEPORT_CBPF 51
#endif

namespace calvox::webrtc::internal {
namespace {

// Large enough for any datagram the connection takes (libnice's own buffer
// is the same size); a larger one is cut and fails SRTP authentication.
constexpr size_t kReadBufferSize = 65536;

base::Error sysError(const char* what) { return base::New(std::string(what) + ": " + base::ErrnoText(errno)); }

bool sameAddress(const sockaddr* a, const sockaddr_storage& b) {
  if (a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// The group's steering, run by the kernel on each datagram's UDP payload:
// the index of the socket that takes it, libnice's (0, the group's first)
// or the reader's (1). An empty datagram, or a group the reader has left,
// falls back to the kernel's choice among those left, which is libnice's.
sock_filter kSteer[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),           // A = payload[0]
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 192, 2, 0),  // 192..255: libnice
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 128, 0, 1),  // 0..127: libnice
    BPF_STMT(BPF_RET | BPF_K, 1),                    // RTP, RTCP: the reader
    BPF_STMT(BPF_RET | BPF_K, 0),
};

}  // namespace

base::Result<std::unique_ptr<RtpReadAhead>> RtpReadAhead::Start(media::Loop& loop, int niceFd, const sockaddr* remote,
                                                                socklen_t remoteLen, Sink sink) {
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(niceFd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return sysError("getsockname");
  if (remoteLen > sizeof(sockaddr_storage) || remote->sa_family != local.ss_family) {
    return base::New("selected pair's remote address is not of the local socket's family");
  }
  const int one = 1;
  // libnice's socket was bound without SO_REUSEPORT; set now, it lets the
  // reader's bind join it, and the group is made with libnice's socket first.
  if (::setsockopt(niceFd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return sysError("SO_REUSEPORT");
  const int fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  sock_fprog prog{static_cast<unsigned short>(sizeof kSteer / sizeof kSteer[0]), kSteer};
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local), localLen) != 0 ||
      // From here until the program is in place the kernel spreads datagrams
      // over both sockets: the sink sees what comes to the reader then.
      ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) {
    base::Error err = sysError("reuseport steering");
    ::close(fd);
    return err;
  }
  std::unique_ptr<RtpReadAhead> r(new RtpReadAhead(fd, remote, remoteLen, std::move(sink)));
  RtpReadAhead* raw = r.get();
  r->watch_ = media::FdWatch::StartDatagrams(loop, fd, kReadBufferSize,
                                             [raw](const media::Datagram& d) { return raw->onDatagram(d); });
  return r;
}

RtpReadAhead::RtpReadAhead(int fd, const sockaddr* remote, socklen_t remoteLen, Sink sink)
    : fd_(fd), remoteLen_(remoteLen), sink_(std::move(sink)) {
  std::memcpy(&remote_, remote, remoteLen);
}

bool RtpReadAhead::Send(const uint8_t* data, size_t len) const {
  return ::sendto(fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&remote_),
                  remoteLen_) == static_cast<ssize_t>(len);
}

RtpReadAhead::~RtpReadAhead() {
  watch_.reset();  // no onReadable runs past this
  ::close(fd_);
}

bool RtpReadAhead::onDatagram(const media::Datagram& d) {
  // Would block, or an ICMP error of an earlier send: nothing to take.
  if (d.n < 0) return true;
  if (!sameAddress(d.from, remote_)) {
    ++dropped_;
    return true;
  }
  sink_(d.data, static_cast<size_t>(d.n));
  return true;
}

}  // namespace calvox::webrtc::internal
