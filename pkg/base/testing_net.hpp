#pragma once
// Loopback sockets for the tests of the stream layers (TLS, WebSocket) and
// the media legs, and a UDP socket whose sends find the send buffer full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/net.hpp"
#include "pkg/base/random.hpp"

namespace base {

// n consecutive ports within [lo, hi] that no other test process holds: the
// span is cut into blocks of kPortBlock ports, and a range takes whole blocks,
// each held by an flock on a file of its own under /tmp until this process
// ends (ctest runs every test in a process of its own, so concurrent tests
// never share a port of their ranges). A process that has taken every block
// it can get gives back its oldest ones (an earlier test's, in a binary run
// whole). Falls back to a random range when no block can be had.
inline constexpr int kPortBlock = 50;
inline std::pair<int, int> ReservePortRange(int n, int lo, int hi) {
  static std::mutex mu;
  static std::deque<int> held;  // descriptors of this process's locks, oldest first
  std::lock_guard<std::mutex> lk(mu);
  const int blocks = (hi - lo + 1) / kPortBlock;
  const int need = std::max(1, (n + kPortBlock - 1) / kPortBlock);
  const std::string dir = "/tmp/calvox-test-ports";
  (void)::mkdir(dir.c_str(), 0777);
  auto lockBlock = [&](int b) {
    const std::string f = dir + "/" + std::to_string(lo + b * kPortBlock);
    int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  for (int round = 0; round < 2 && blocks >= need; ++round) {
    const int first = static_cast<int>(Int63n(blocks - need + 1));
    for (int k = 0; k <= blocks - need; ++k) {
      const int start = (first + k) % (blocks - need + 1);
      std::vector<int> fds;
      for (int b = start; b < start + need; ++b) {
        int fd = lockBlock(b);
        if (fd < 0) break;
        fds.push_back(fd);
      }
      if (static_cast<int>(fds.size()) == need) {
        held.insert(held.end(), fds.begin(), fds.end());
        const int from = lo + start * kPortBlock;
        return {from, from + n - 1};
      }
      for (int fd : fds) ::close(fd);
    }
    // All taken: give back this process's older ranges and look once more.
    while (!held.empty()) {
      ::close(held.front());
      held.pop_front();
    }
  }
  const int from = lo + static_cast<int>(Int63n(std::max(1, hi - lo + 2 - n)));
  return {from, from + n - 1};
}

// A UDP socket on 127.0.0.1, on a port the system chooses.
inline std::shared_ptr<UdpSocket> LoopbackUdp() {
  auto s = UdpSocket::Listen("udp", HostAddr{IpAddr::V4Loopback(), 0});
  if (!s.ok()) {
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  return *s;
}

// A connected loopback TCP pair: the dialled end and the accepted end.
struct TcpPair {
  std::shared_ptr<TcpConn> client, server;
};

// A zero clientReadLimit leaves the dialled end's reads unbounded.
inline TcpPair LoopbackTcpPair(Duration clientReadLimit = Duration::zero()) {
  auto l = TcpListener::Listen("tcp", HostAddr{IpAddr::V4Loopback(), 0});
  if (!l.ok()) {
    ADD_FAILURE() << l.error().Message();
    return {};
  }
  auto c = TcpConn::Dial(Context::Background(), "tcp", (*l)->LocalAddr());
  auto s = (*l)->Accept();
  (void)(*l)->Close();
  if (!c.ok() || !s.ok()) {
    ADD_FAILURE() << "dial or accept failed";
    return {};
  }
  if (clientReadLimit != Duration::zero()) (void)(*c)->SetReadDeadline(Clock::now() + clientReadLimit);
  return {*c, *s};
}

// Leaves socket s with a send buffer that fills and stays full, as a UDP
// socket's does when the host cannot send as fast as it is written to. A UDP
// send on loopback never finds it so (the datagram leaves the sender's
// buffer at once), so the socket's descriptor is made one end of a loopback
// TCP connection whose other end reads nothing, with small buffers; sendto
// on it ignores the address. The buffer is filled as far as it goes at once,
// and a little more room may come free while the connection's window
// closes. Keep the object for as long as s is used.
class StalledSends {
 public:
  explicit StalledSends(UdpSocket& s) {
    const int small = 4096;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The accepted end takes its receive buffer from the listener.
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const bool up = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listener, 1) == 0 &&
                    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                    ::connect(client, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                    (peer_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0 &&
                    ::dup3(client, s.Fd(), O_CLOEXEC) >= 0;
    if (!up) ADD_FAILURE() << "stalled sends: " << std::strerror(errno);
    ::close(listener);
    ::close(client);
    const std::vector<char> chunk(1024);
    while (up && ::send(s.Fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  ~StalledSends() {
    if (peer_ >= 0) ::close(peer_);
  }
  StalledSends(const StalledSends&) = delete;
  StalledSends& operator=(const StalledSends&) = delete;

 private:
  int peer_ = -1;
};

}  // namespace base

namespace base {

// The UDP sockets of this network namespace as /proc/net/udp and udp6 list
// them: the local address in the kernel's hex form ("0100007F" for 127.0.0.1,
// all zeros for a wildcard), the port, and the socket's inode.
struct UdpSocketEntry {
  std::string hexHost;
  int port = 0;
  std::string inode;
};

inline std::vector<UdpSocketEntry> UdpSockets() {
  std::vector<UdpSocketEntry> out;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      in >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      out.push_back({local.substr(0, colon), std::stoi(local.substr(colon + 1), nullptr, 16), inode});
    }
  }
  return out;
}

}  // namespace base
