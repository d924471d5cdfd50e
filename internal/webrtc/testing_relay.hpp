#pragma once
// Test helper: a UDP relay on loopback that stands between two ICE agents
// and can drop every datagram for a while, as a network that loses
// connectivity does. Each side is given the relay's port in place of the
// other's candidate. Include only from tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

namespace calvox::webrtc::internal::testing {

class UdpRelay {
 public:
  // towardA: the real port of side A (what B sends to reaches it);
  // towardB: likewise for side B.
  UdpRelay(uint16_t portOfA, uint16_t portOfB) {
    a_ = Bind(&faceA_);  // A talks to this one (it stands for B)
    b_ = Bind(&faceB_);  // B talks to this one (it stands for A)
    toA_ = Loopback(portOfA);
    toB_ = Loopback(portOfB);
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    close(a_);
    close(b_);
  }
  // The port side A must use for B, and the one side B must use for A.
  uint16_t PortForA() const { return faceA_; }
  uint16_t PortForB() const { return faceB_; }
  void Drop(bool drop) { drop_ = drop; }

  // The candidate text (or SDP) with "127.0.0.1 <from>" turned into
  // "127.0.0.1 <to>".
  static std::string Repoint(const std::string& text, uint16_t from, uint16_t to) {
    return std::regex_replace(text, std::regex("127\\.0\\.0\\.1 " + std::to_string(from) + " "),
                              "127.0.0.1 " + std::to_string(to) + " ");
  }
  // The port of a "candidate:... 127.0.0.1 <port> typ host" text.
  static uint16_t PortOf(const std::string& candidate) {
    std::smatch m;
    if (!std::regex_search(candidate, m, std::regex("127\\.0\\.0\\.1 ([0-9]+) typ"))) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
  }

 private:
  static int Bind(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t n = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    *port = ntohs(sa.sin_port);
    return fd;
  }
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    return sa;
  }
  void Run() {
    pollfd fds[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
    uint8_t buf[2048];
    while (!stop_) {
      if (poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
        if (n <= 0 || drop_) continue;
        // From A (on its face) out of B's face to B, and the other way.
        int out = i == 0 ? b_ : a_;
        const sockaddr_in& to = i == 0 ? toB_ : toA_;
        sendto(out, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      }
    }
  }

  int a_ = -1, b_ = -1;
  uint16_t faceA_ = 0, faceB_ = 0;
  sockaddr_in toA_{}, toB_{};
  std::atomic<bool> drop_{false}, stop_{false};
  std::thread thread_;
};

}  // namespace calvox::webrtc::internal::testing
