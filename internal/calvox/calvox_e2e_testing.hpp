#pragma once
// For the softphone's tests with real peers: the stack's loopback helpers and
// a kamailio started from a configuration template of this package.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "internal/sip/stack/stack_test_helpers.hpp"

namespace calvox::calvox::e2e {

using braxo::FreeUdpPort;
using braxo::TestDir;
using sip::stack::testing::Eventually;
using sip::stack::testing::ReadText;
using sip::stack::testing::ReplaceAll;

// kamailio on a free loopback port running templatePath with @PORT@ and vars
// replaced, stopped with its children by its process group.
class Kamailio {
 public:
  Kamailio(const std::string& templatePath, const std::map<std::string, std::string>& vars)
      : port_(FreeUdpPort()), dir_(TestDir()) {
    std::string cfg = ReplaceAll(ReadText(templatePath), "@PORT@", std::to_string(port_));
    for (const auto& [from, to] : vars) cfg = ReplaceAll(cfg, from, to);
    std::string path = braxo::WriteFile(dir_, "kamailio.cfg", cfg);
    std::vector<std::string> args = {"kamailio", "-f", path, "-DD", "-E", "-Y", dir_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string log = dir_ + "/kamailio.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, "/usr/sbin/kamailio", &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 1000 && pid_ > 0 && !braxo::Sipp::udpBound(port_); i++) usleep(10000);
  }
  ~Kamailio() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);
        return;
      }
      usleep(10000);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  bool Running() const { return pid_ > 0 && braxo::Sipp::udpBound(port_); }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  int port_;
  std::string dir_;
};

}  // namespace calvox::calvox::e2e
