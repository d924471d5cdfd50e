// A real peer: sipp places calls (INVITE, ACK, BYE) to a small server built
// on the transport and transaction layers and checks every response.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "pkg/braxo/sip/testing_transaction.hpp"

extern char** environ;

namespace braxo::sip {
namespace {

using namespace braxo::sip::testing;

// A free loopback UDP port (bound once and released).
int freeUdpPort() {
  auto s = base::UdpSocket::Listen("udp4", Loopback());
  int port = (*s)->LocalAddr().port;
  (void)(*s)->Close();
  return port;
}

// Runs a program with its output in logPath; returns its exit status, or -1
// when it had to be killed after the time limit.
int runBounded(const std::vector<std::string>& args, const std::string& logPath, base::Duration limit) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -2;
  auto end = base::Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (base::Clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

TEST(Sipp, CallsToAServerOnTheseLayers) {
  Stack stack;
  std::mutex mu;
  std::map<std::string, int> seen;
  stack.txl->OnRequest([&](const RequestPtr& req, const ServerTxPtr& tx) {
    {
      std::lock_guard<std::mutex> lk(mu);
      ++seen[req->Method];
    }
    if (req->Method == INVITE || req->Method == BYE) {
      auto res = NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt);
      res->AppendHeader(NewHeader("Contact", "<sip:server@" + stack.Addr().String() + ">"));
      EXPECT_TRUE(tx->Respond(res).ok());
    }
    if (req->Method != INVITE) tx->Terminate();  // the 2xx ACK and the BYE need no lingering here
  });

  int sippPort = freeUdpPort();
  std::string log = ::testing::TempDir() + "sipp_" + std::to_string(getpid()) + ".log";
  int rc = runBounded({"sipp", "-sn", "uac", stack.Addr().String(), "-i", "127.0.0.1", "-p", std::to_string(sippPort),
                       "-m", "5", "-r", "10", "-d", "50", "-timeout", "20s", "-timeout_error", "-nostdin"},
                      log, 30s);
  std::ifstream in(log);
  std::stringstream out;
  out << in.rdbuf();
  std::remove(log.c_str());
  ASSERT_NE(rc, -2) << "sipp could not be started";
  EXPECT_EQ(rc, 0) << out.str();
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(seen["INVITE"], 5);
  EXPECT_EQ(seen["ACK"], 5);
  EXPECT_EQ(seen["BYE"], 5);
}

}  // namespace
}  // namespace braxo::sip
