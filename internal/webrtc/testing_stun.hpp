#pragma once
// Test helper: coturn as a STUN-only server on a free loopback port, started
// by the test and killed by its process id when the object goes. Include only
// from tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace calvox::webrtc::internal::testing {

class StunServer {
 public:
  StunServer() {
    port_ = FreeUdpPort();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string p = std::to_string(port_);
      execlp("turnserver", "turnserver", "-n", "--stun-only", "-L", "127.0.0.1", "-p", p.c_str(), "--no-cli",
             "--no-tls", "--no-dtls", "--no-tcp", "--log-file=stdout", "--simple-log", nullptr);
      _exit(127);
    }
    // Ready once it answers a Binding request.
    for (int i = 0; i < 100 && !ready_; i++) ready_ = Answers();
  }
  ~StunServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string Url() const { return "stun:127.0.0.1:" + std::to_string(port_); }

  // A UDP socket bound to a free loopback port, and that port.
  static std::pair<int, uint16_t> BoundUdp() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return {fd, ntohs(a.sin_port)};
  }
  static int FreeUdpPort() {
    auto [fd, port] = BoundUdp();
    close(fd);
    return port;
  }

 private:
  bool Answers() const {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd p{fd, POLLIN, 0};
    bool ok = false;
    if (poll(&p, 1, 100) == 1) {
      unsigned char resp[512];
      ok = recv(fd, resp, sizeof(resp), 0) >= 20 && resp[0] == 0x01 && resp[1] == 0x01;
    }
    close(fd);
    return ok;
  }

  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace calvox::webrtc::internal::testing
