#pragma once
// Test support: a real `nats-server -js` on a free loopback port with its own
// temporary store, started by the test and stopped (killed by its pid) when
// the object goes away. Header-only so that the tests of any package can use it:
//
//   calvox::nats::TestServer srv;          // starts, waits until it listens
//   ASSERT_TRUE(srv.Running()) << srv.Error();
//   client->Start(...) against srv.Url();
//   srv.Stop(); srv.Restart();             // same port, same store
//
// The server is bound to 127.0.0.1 only. It is started with PR_SET_PDEATHSIG,
// so it also goes when the test process dies; start it from a thread that
// outlives it (the test's own thread).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/nats/client.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::nats {

// Short limits so that the tests do not sit out the service's pauses.
inline ClientTimings FastTestTimings() {
  using namespace std::chrono_literals;
  ClientTimings t;
  t.retryPauseUnit = 20ms;
  t.reconnectWait = 100ms;
  t.flushTimeout = 2s;
  t.closeWait = 2s;
  return t;
}

class TestServer {
 public:
  struct Options {
    bool jetstream = true;
    std::vector<std::string> extraArgs;  // e.g. {"--user", "u", "--pass", "p"}
  };

  // Starts the server at once; check Running() / Error().
  TestServer() : TestServer(Options{}) {}
  explicit TestServer(Options opts) : opts_(std::move(opts)) { Start(0); }
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool Running() const { return pid_ > 0; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // Kills the server (SIGKILL: no goodbye to the clients, as on a crash) and
  // reaps it. The store stays, so Restart() brings the buckets back.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = 0;
  }

  // Starts the server again on the same port with the same store.
  bool Restart() {
    Stop();
    return Start(port_);
  }

 private:
  bool Start(int port) {
    error_.clear();
    std::string store = dir_.File("store");
    std::string portsDir = dir_.File("ports");
    std::error_code ec;
    std::filesystem::create_directories(portsDir, ec);
    for (auto& e : std::filesystem::directory_iterator(portsDir, ec)) std::filesystem::remove(e.path(), ec);
    std::vector<std::string> args = {
        "nats-server", "-a", "127.0.0.1", "-p", std::to_string(port > 0 ? port : -1), "--ports_file_dir", portsDir};
    if (opts_.jetstream) args.insert(args.end(), {"-js", "-sd", store});
    args.insert(args.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string logPath = dir_.File("server.log");
    const char* exe = "/usr/sbin/nats-server";
    if (::access(exe, X_OK) != 0) exe = "/usr/bin/nats-server";
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      error_ = "fork failed";
      return false;
    }
    if (pid == 0) {
      // Child: only async-signal-safe calls from here on.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // Sockets of the test process (client connections) must not live on in the server.
      ::close_range(3, ~0U, 0);
      ::execv(exe, argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    // The ports file appears once the client listener is up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string portsFile = portsDir + "/nats-server_" + std::to_string(pid) + ".ports";
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        error_ = "nats-server exited early; log: " + readFile(logPath);
        return false;
      }
      std::string text = readFile(portsFile);
      auto at = text.find("nats://127.0.0.1:");
      if (at != std::string::npos) {
        int p = std::atoi(text.c_str() + at + std::strlen("nats://127.0.0.1:"));
        if (p > 0 && canConnect(p)) {
          port_ = p;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "nats-server did not come up; log: " + readFile(logPath);
    Stop();
    return false;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  Options opts_;
  base::TempDir dir_{"calvox-nats"};  // the store, the ports file and the log
  std::string error_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace calvox::nats
