// The floor of the media load run (bench/softphones_load.mjs): the least a
// process can do to relay the calls' packets, measured beside the service in
// the same session so that the ratio between them holds on a noisy machine.
//
//   media_floor relay <calls> <base-port>
//     One thread, one epoll set: 2 sockets per call on 127.0.0.1, leg a at
//     base + 2i and leg b at base + 2i + 1. A datagram read on one leg goes out
//     on the other to the address last heard from there (as a symmetric RTP
//     relay does). One read per readiness event, level-triggered, so a wake-up
//     costs epoll_wait plus a recvfrom and a sendto per datagram. Prints
//     "ready" once bound; SIGUSR1 prints "packets <received> <sent>"; SIGTERM
//     or SIGINT ends it.
//   media_floor drive <calls> <base-port> <seconds>
//     The peers of the relay: per call a "browser" socket sending 172-byte
//     RTP-sized datagrams (PCMA, 20 ms) at 50 per second to leg a, the calls'
//     sends spread over the 20 ms, and a "far end" socket on leg b that
//     echoes every datagram back, so each leg carries 50 per second each way.
//     The send time travels in the payload; after <seconds> it prints one
//     JSON line: per call sent, received, interarrival jitter (RFC 3550, ms)
//     of the echoed stream at the browser socket, and the round trip's
//     percentiles (us).
//   media_floor capture <seconds> <file>
//     Writes "<ns> <src port> <dst port> <byte 0> <byte 1> <seq> <length> <ts> <ssrc>"
//     every UDP datagram sent on the loopback device (the kernel's send time
//     stamp, one line per datagram as it leaves its sender) for <seconds>.
//     The run matches a datagram into a relay with the one it sent on, to
//     give the latency the relay adds. Needs CAP_NET_RAW (root, or a network
//     namespace of one's own).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_udp.hpp"

namespace {

using bench::addIn;
using bench::die;
using bench::loopback;
using bench::nowNs;

constexpr size_t kPacketSize = 172;              // 12 bytes of RTP header, 160 of PCMA (20 ms)
constexpr int64_t kPacketInterval = 20'000'000;  // ns

int udpSocket(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "media_floor: bind 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// SIGUSR1 and the stop signals as a descriptor of the loop.
int signalFd(bool withUsr1) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  if (withUsr1) sigaddset(&s, SIGUSR1);
  if (sigprocmask(SIG_BLOCK, &s, nullptr) != 0) die("sigprocmask");
  int fd = signalfd(-1, &s, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) die("signalfd");
  return fd;
}

int relay(int calls, int base) {
  const int legs = 2 * calls;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  std::vector<int> fds(legs);
  std::vector<sockaddr_in> peers(legs);
  std::vector<bool> known(legs, false);
  for (int k = 0; k < legs; k++) {
    fds[k] = udpSocket(base + k);
    addIn(ep, fds[k], uint64_t(k));
  }
  const int sig = signalFd(true);
  addIn(ep, sig, uint64_t(legs));
  std::printf("ready\n");
  std::fflush(stdout);

  uint64_t received = 0, sent = 0;
  unsigned char buf[2048];
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int e = 0; e < n; e++) {
      const auto k = int(events[e].data.u64);
      if (k == legs) {
        signalfd_siginfo si;
        while (read(sig, &si, sizeof si) == ssize_t(sizeof si)) {
          if (si.ssi_signo != SIGUSR1) return 0;
          std::printf("packets %llu %llu\n", static_cast<unsigned long long>(received),
                      static_cast<unsigned long long>(sent));
          std::fflush(stdout);
        }
        continue;
      }
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = recvfrom(fds[k], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) continue;
      received++;
      peers[k] = from;
      known[k] = true;
      const int other = k ^ 1;
      if (!known[other]) continue;
      if (sendto(fds[other], buf, size_t(got), 0, reinterpret_cast<const sockaddr*>(&peers[other]),
                 sizeof peers[other]) == got)
        sent++;
    }
  }
}

// Percentile q (0..1) of sorted v.
double percentile(const std::vector<double>& v, double q) {
  if (v.empty()) return NAN;
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

struct Call {
  int browser = -1, far = -1;
  uint16_t seq = 0;
  int64_t next = 0;
  uint64_t sent = 0, received = 0;
  double jitterNs = 0;
  int64_t lastTransit = 0;
  bool haveTransit = false;
};

int drive(int calls, int base, double seconds) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  std::vector<Call> c(calls);
  std::vector<sockaddr_in> legA(calls), legB(calls);
  unsigned char hello[12] = {0x80, 8};
  for (int i = 0; i < calls; i++) {
    c[i].browser = udpSocket(0);
    c[i].far = udpSocket(0);
    legA[i] = loopback(base + 2 * i);
    legB[i] = loopback(base + 2 * i + 1);
    addIn(ep, c[i].browser, uint64_t(2 * i));
    addIn(ep, c[i].far, uint64_t(2 * i + 1));
    // Leg b learns the far end's address before the first packet reaches it.
    sendto(c[i].far, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&legB[i]), sizeof legB[i]);
  }
  const int stop = signalFd(false);
  addIn(ep, stop, uint64_t(2 * calls));
  usleep(100'000);

  const int tick = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (tick < 0) die("timerfd_create");
  itimerspec every{{0, 1'000'000}, {0, 1'000'000}};
  timerfd_settime(tick, 0, &every, nullptr);
  addIn(ep, tick, uint64_t(2 * calls + 1));

  const int64_t start = nowNs();
  const int64_t end = start + int64_t(seconds * 1e9);
  for (int i = 0; i < calls; i++) c[i].next = start + kPacketInterval * i / calls;
  std::vector<double> rtt;
  rtt.reserve(size_t(seconds * 50 * calls) + 16);
  unsigned char pkt[kPacketSize];
  std::memset(pkt, 0xd5, sizeof pkt);  // A-law silence
  pkt[0] = 0x80;
  pkt[1] = 8;
  unsigned char buf[2048];
  epoll_event events[64];
  bool sending = true;
  int64_t drainUntil = 0;
  for (;;) {
    const int64_t now = nowNs();
    if (sending && now >= end) {
      sending = false;
      drainUntil = now + 1'000'000'000;  // echoes still on their way (a busy machine stalls)
    }
    if (!sending && now >= drainUntil) break;
    int n = epoll_wait(ep, events, 64, 50);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int e = 0; e < n; e++) {
      const auto tag = int(events[e].data.u64);
      if (tag == 2 * calls) return 1;  // stopped before the end: no figures
      if (tag == 2 * calls + 1) {
        uint64_t expirations;
        if (read(tick, &expirations, sizeof expirations) < 0) continue;
        const int64_t t = nowNs();
        for (int i = 0; sending && i < calls; i++) {
          while (c[i].next <= t) {
            Call& k = c[i];
            pkt[2] = uint8_t(k.seq >> 8);
            pkt[3] = uint8_t(k.seq);
            const uint32_t ts = uint32_t(k.seq) * 160, ssrc = uint32_t(i + 1);
            for (int b = 0; b < 4; b++) {
              pkt[4 + b] = uint8_t(ts >> (24 - 8 * b));
              pkt[8 + b] = uint8_t(ssrc >> (24 - 8 * b));
            }
            const int64_t stamp = nowNs();
            std::memcpy(pkt + 12, &stamp, sizeof stamp);
            if (sendto(k.browser, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&legA[i]), sizeof legA[i]) ==
                ssize_t(sizeof pkt))
              k.sent++;
            k.seq++;
            k.next += kPacketInterval;
          }
        }
        continue;
      }
      const int i = tag / 2;
      Call& k = c[i];
      ssize_t got = recv(tag % 2 ? k.far : k.browser, buf, sizeof buf, 0);
      if (got < 0) continue;
      if (tag % 2) {  // the far end: straight back
        sendto(k.far, buf, size_t(got), 0, reinterpret_cast<sockaddr*>(&legB[i]), sizeof legB[i]);
        continue;
      }
      if (got != ssize_t(kPacketSize)) continue;
      int64_t stamp;
      std::memcpy(&stamp, buf + 12, sizeof stamp);
      const int64_t transit = nowNs() - stamp;
      k.received++;
      rtt.push_back(double(transit) / 1e3);
      if (k.haveTransit) k.jitterNs += (std::fabs(double(transit - k.lastTransit)) - k.jitterNs) / 16;
      k.lastTransit = transit;
      k.haveTransit = true;
    }
  }
  std::sort(rtt.begin(), rtt.end());
  std::string out = "{\"sent\":[";
  for (int i = 0; i < calls; i++) out += (i ? "," : "") + std::to_string(c[i].sent);
  out += "],\"received\":[";
  for (int i = 0; i < calls; i++) out += (i ? "," : "") + std::to_string(c[i].received);
  out += "],\"jitter_ms\":[";
  for (int i = 0; i < calls; i++) {
    char v[32];
    std::snprintf(v, sizeof v, "%s%.4f", i ? "," : "", c[i].jitterNs / 1e6);
    out += v;
  }
  char tail[96];
  std::snprintf(tail, sizeof tail, "],\"rtt_us_p50\":%.1f,\"rtt_us_p99\":%.1f}", percentile(rtt, 0.5),
                percentile(rtt, 0.99));
  std::printf("%s%s\n", out.c_str(), tail);
  return 0;
}

int capture(double seconds, const char* file) {
  // ETH_P_ALL: only the taps of every protocol see what a device sends.
  const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) die("packet socket (needs CAP_NET_RAW)");
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = int(if_nametoindex("lo"));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) die("bind lo");
  const int on = 1, buffer = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  FILE* out = std::fopen(file, "w");
  if (!out) die(file);
  std::printf("capturing\n");
  std::fflush(stdout);
  const int64_t end = nowNs() + int64_t(seconds * 1e9);
  unsigned char buf[256];
  char control[256];
  for (;;) {
    const int64_t left = end - nowNs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left / 1'000'000) + 1) <= 0) continue;
    sockaddr_ll from{};
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd, &m, MSG_TRUNC);
    // Each datagram passes lo twice: sent (outgoing) and received; the first is the sender's time.
    if (got < 28 || from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP)) continue;
    const size_t have = std::min(size_t(got), sizeof buf);
    const auto* ip = reinterpret_cast<const iphdr*>(buf);
    const size_t ihl = size_t(ip->ihl) * 4;
    if (ip->protocol != IPPROTO_UDP || have < ihl + 8 + 4) continue;
    const auto* udp = reinterpret_cast<const udphdr*>(buf + ihl);
    const unsigned char* payload = buf + ihl + 8;
    int64_t stamp = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
        stamp = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    }
    const size_t len = ntohs(udp->len) - 8u;
    const auto word = [&](size_t at) {
      return have >= ihl + 8 + at + 4 && len >= at + 4 ? unsigned(payload[at]) << 24 | unsigned(payload[at + 1]) << 16 |
                                                             unsigned(payload[at + 2]) << 8 | payload[at + 3]
                                                       : 0u;
    };
    std::fprintf(out, "%lld %u %u %u %u %u %zu %u %u\n", static_cast<long long>(stamp), ntohs(udp->source),
                 ntohs(udp->dest), payload[0], payload[1], unsigned(payload[2]) << 8 | payload[3], len, word(4),
                 word(8));
  }
  std::fclose(out);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: media_floor relay <calls> <base-port>\n"
               "       media_floor drive <calls> <base-port> <seconds>\n"
               "       media_floor capture <seconds> <file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if ((mode == "relay" || mode == "drive") && (argc < 4 || std::atoi(argv[2]) < 1 || std::atoi(argv[3]) < 1))
    return usage();
  if (mode == "relay" && argc == 4) return relay(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "drive" && argc == 5) return drive(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  if (mode == "capture" && argc == 4) return capture(std::atof(argv[2]), argv[3]);
  return usage();
}
