#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

// The group's steering, run by the kernel on each datagram (loads at 0 read
// the UDP payload, at SKF_NET_OFF the IP header): the index of the socket
// that takes it, libnice's (0, the group's first) or the reader's (1). Only
// RTP and RTCP (first byte 128–191) from the selected pair's remote address
// go to the reader. Everything else stays libnice's, media included: the
// browser may send on another pair that has passed its checks (a controlling
// browser that moves to a pair it nominated later, while the pair libnice
// selected stays the higher-priority one), and libnice hands on data from
// such a validated remote and drops the rest, a stranger's. A datagram the
// program cannot place (IPv6 extension headers, an empty one, a group the
// reader has left) goes to libnice as well.
std::vector<sock_filter> steering(const sockaddr* remote) {
  constexpr uint32_t kNet = static_cast<uint32_t>(SKF_NET_OFF);
  std::vector<sock_filter> p;
  // Each test jumps to the program's last instruction (libnice) when it
  // fails; the offsets are set once the length is known.
  std::vector<size_t> toNice;
  const auto require = [&](uint16_t size, uint32_t at, uint32_t value, bool indexed = false) {
    p.push_back(BPF_STMT(BPF_LD | size | (indexed ? BPF_IND : BPF_ABS), at));
    toNice.push_back(p.size());
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  };
  p.push_back(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0));  // A = payload[0]
  p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xc0));
  toNice.push_back(p.size());
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x80, 0, 0));  // 128..191
  if (remote->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(remote);
    require(BPF_W, kNet + 12, ntohl(in->sin_addr.s_addr));        // source address
    p.push_back(BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, kNet));       // X = header length
    require(BPF_H, kNet, ntohs(in->sin_port), /*indexed=*/true);  // UDP source port
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(remote);
    require(BPF_B, kNet + 6, IPPROTO_UDP);  // next header: UDP, no extensions
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t word;
      std::memcpy(&word, in6->sin6_addr.s6_addr + 4 * i, sizeof word);
      require(BPF_W, kNet + 8 + 4 * i, ntohl(word));
    }
    require(BPF_H, kNet + 40, ntohs(in6->sin6_port));
  }
  p.push_back(BPF_STMT(BPF_RET | BPF_K, 1));  // the reader
  p.push_back(BPF_STMT(BPF_RET | BPF_K, 0));  // libnice
  for (size_t at : toNice) p[at].jf = static_cast<uint8_t>(p.size() - 2 - at);
  return p;
}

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
  std::vector<sock_filter> steer = steering(remote);
  sock_fprog prog{static_cast<unsigned short>(steer.size()), steer.data()};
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
  // Only what came in the instant before the steering was in place.
  if (!sameAddress(d.from, remote_)) {
    ++dropped_;
    return true;
  }
  sink_(d.data, static_cast<size_t>(d.n), kReadBufferSize);
  return true;
}

}  // namespace calvox::webrtc::internal
