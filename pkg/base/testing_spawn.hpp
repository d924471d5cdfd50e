#pragma once
// Starting the real peers of the tests and benchmarks (sipp, kamailio,
// baresip) as child processes with their output in a log file.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace base {

// Starts program with args (args[0] is its name): stdin from /dev/null,
// stdout and stderr into logPath, and in a process group of its own when
// ownGroup is set (its children then stop with it). -1 when it could not start.
inline pid_t SpawnLogged(const std::string& program, std::vector<std::string> args, const std::string& logPath,
                         bool ownGroup = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Whether a UDP socket is bound to 127.0.0.<host>:port (from /proc/net/udp):
// a peer started with SpawnLogged is ready once its socket is.
inline bool UdpBoundOnLoopback(int port, int host = 1) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "%02X00007F:%04X", host & 0xff, port);
  while (std::getline(f, line)) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

}  // namespace base
