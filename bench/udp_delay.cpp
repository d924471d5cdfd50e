// A PBX some way off for bench/users_per_location.sh: a UDP relay on loopback
// that holds every datagram for a fixed time on its way to the PBX and again
// on its way back (the kernel here has no netem to delay one port's traffic).
//
//   udp_delay <target-port> <ms-each-way>
//     Binds 127.0.0.1 on a port the system picks (the address the clients are
//     given in place of the target's) and prints "listening <port>". A datagram
//     from a client goes to 127.0.0.1:<target-port> after <ms-each-way>, sent
//     from a socket of that client's own, so that the target's answers (sent
//     where the request came from: the target is to reply to the source
//     address, as with rport) are told apart by the socket they reach; what
//     the target sends to that socket goes back to its client from the
//     listening socket after the same time. The delay is the same for every
//     datagram, so each way keeps its order. SIGTERM or SIGINT ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "loopback_udp.hpp"

namespace {

using bench::addIn;
using bench::die;
using bench::loopback;
using bench::nowNs;

// A non-blocking socket on 127.0.0.1 with a port the system picks and room
// for a burst of thousands of datagrams.
int udpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  return fd;
}

uint64_t key(const sockaddr_in& a) { return (uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port; }

struct Held {
  int64_t due;
  int fd;  // the socket it leaves on
  sockaddr_in to;
  std::string data;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: udp_delay <target-port> <ms-each-way>\n");
    return 2;
  }
  const sockaddr_in target = loopback(std::atoi(argv[1]));
  const int64_t delay = int64_t(std::atof(argv[2]) * 1e6);

  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  if (sigprocmask(SIG_BLOCK, &s, nullptr) != 0) die("sigprocmask");
  const int sig = signalfd(-1, &s, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sig < 0) die("signalfd");

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  const int listener = udpSocket();
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) die("getsockname");
  constexpr uint64_t kListener = 0, kSignal = 1;  // then 2 + the client's index
  addIn(ep, listener, kListener);
  addIn(ep, sig, kSignal);

  std::unordered_map<uint64_t, size_t> clientOf;  // client address -> index
  std::vector<int> clientFd;
  std::vector<sockaddr_in> clientAddr;
  std::deque<Held> held;

  std::printf("listening %d\n", ntohs(bound.sin_port));
  std::fflush(stdout);

  char buf[65536];
  epoll_event events[64];
  for (;;) {
    int timeout = -1;
    if (!held.empty()) {
      const int64_t wait = held.front().due - nowNs();
      timeout = wait <= 0 ? 0 : int((wait + 999'999) / 1'000'000);
    }
    const int n = epoll_wait(ep, events, 64, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int e = 0; e < n; e++) {
      const uint64_t tag = events[e].data.u64;
      if (tag == kSignal) return 0;
      const int fd = tag == kListener ? listener : clientFd[tag - 2];
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t len = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (len < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          die("recvfrom");
        }
        const int64_t due = nowNs() + delay;
        if (tag == kListener) {
          auto [it, added] = clientOf.try_emplace(key(from), clientFd.size());
          if (added) {
            clientFd.push_back(udpSocket());
            clientAddr.push_back(from);
            addIn(ep, clientFd.back(), 2 + it->second);
          }
          held.push_back({due, clientFd[it->second], target, std::string(buf, size_t(len))});
        } else {
          held.push_back({due, listener, clientAddr[tag - 2], std::string(buf, size_t(len))});
        }
      }
    }
    const int64_t now = nowNs();
    while (!held.empty() && held.front().due <= now) {
      const Held& h = held.front();
      // A full send buffer on loopback drops the datagram, as a network would.
      sendto(h.fd, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
      held.pop_front();
    }
  }
}
