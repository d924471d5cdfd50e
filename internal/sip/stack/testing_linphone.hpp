#pragma once
// For tests with linphone (Debian's linphonec) as a far end on another SIP
// and media stack than sipp and baresip: a phone registered at a registrar
// on loopback, driven through its console (commands on its standard input,
// what it prints in a file), with its full log holding every SIP message it
// sent and received.
//
// linphone takes a network without a default route as down and stops
// registering: its tests run in a namespace of their own with a route over
// loopback (scripts/netns-run.sh --default-route), where nothing leaves the
// machine. HaveLinphone() says whether it is installed, InOwnNetwork()
// whether the test runs in such a namespace.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/test_support.hpp"
#include "pkg/braxo/testing_peer.hpp"

extern char** environ;

namespace calvox::sip::stack::testing {

inline bool HaveLinphone() { return access("/usr/bin/linphonec", X_OK) == 0; }
inline bool InOwnNetwork() { return getenv("CALVOX_NETNS") != nullptr; }

class Linphone {
 public:
  struct Options {
    std::string user = "bob";
    std::string password = "secret";
    int registrarPort = 0;
    bool autoAnswer = false;
  };

  explicit Linphone(const Options& o) : user_(o.user), port_(braxo::FreeUdpPort()), rtpPort_(freeRtpPort()) {
    // linphone waits for ever at start-up without its data folder.
    signal(SIGPIPE, SIG_IGN);  // a phone that ended must not end the test with its console
    std::filesystem::create_directories(dir_.File("home/.local/share/linphone"));
    // PCMA only, so that telephone events take the first dynamic type (96).
    std::string rc = "[sip]\nsip_port=" + std::to_string(port_) +
                     "\nsip_tcp_port=0\nsip_tls_port=0\ndefault_proxy=0\n"
                     "[rtp]\naudio_rtp_port=" +
                     std::to_string(rtpPort_) +
                     "\n"
                     "[sound]\nplayback_dev_id=\ncapture_dev_id=\n"
                     "[proxy_0]\nreg_proxy=<sip:127.0.0.1:" +
                     std::to_string(o.registrarPort) +
                     ";transport=udp>\n"
                     "reg_identity=sip:" +
                     o.user + "@127.0.0.1\nreg_expires=600\nreg_sendregister=1\n" +
                     "[auth_info_0]\nusername=" + o.user + "\npasswd=" + o.password + "\ndomain=127.0.0.1\n";
    const char* codecs[][3] = {{"PCMA", "8000", "1"},   {"PCMU", "8000", "0"},  {"opus", "48000", "0"},
                               {"speex", "16000", "0"}, {"speex", "8000", "0"}, {"G729", "8000", "0"}};
    int n = 0;
    for (const auto& c : codecs) {
      rc += "[audio_codec_" + std::to_string(n++) + "]\nmime=" + c[0] + "\nrate=" + c[1] +
            "\nchannels=" + (std::string(c[0]) == "opus" ? "2" : "1") + "\nenabled=" + c[2] + "\n";
    }
    dir_.Write("rc", rc);
    start();
    Command("soundcard use files");
    if (o.autoAnswer) Command("autoanswer enable");
  }
  ~Linphone() {
    if (pid_ <= 0) return;
    Command("terminate all");
    Command("quit");
    if (stdin_ >= 0) close(stdin_);
    int st = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  Linphone(const Linphone&) = delete;
  Linphone& operator=(const Linphone&) = delete;

  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  int RtpPort() const { return rtpPort_; }
  const std::string& Dir() const { return dir_.path(); }
  std::string Uri() const { return "sip:" + user_ + "@127.0.0.1"; }

  // One console command, as typed ("call sip:alice@127.0.0.1", "pause 1").
  void Command(const std::string& line) {
    std::string l = line + "\n";
    if (stdin_ >= 0) (void)!write(stdin_, l.data(), l.size());
  }
  // What its console printed so far.
  std::string Console() const { return ReadText(dir_.File("console.log")); }
  // Waits until the console printed pattern (a regular expression) after
  // offset from; false after timeout.
  bool WaitConsole(const std::string& pattern, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                   size_t from = 0) const {
    std::regex re(pattern);
    return base::Eventually(
        [&] {
          std::string text = Console();
          return text.size() > from && std::regex_search(text.substr(from), re);
        },
        timeout);
  }
  // Asks for the registration state until it is registered.
  bool WaitRegistered(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return base::Eventually(
        [&] {
          size_t from = Console().size();
          Command("status register");
          return WaitConsole("registered, identity=", std::chrono::seconds(2), from);
        },
        timeout);
  }

  // The SIP messages of its log, in order: sent by it (sent) or received.
  std::vector<std::string> Messages(bool sent) const {
    std::vector<std::string> out;
    std::istringstream in(ReadText(dir_.File("linphone.log")));
    static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} ");
    std::string line;
    std::string* cur = nullptr;
    while (std::getline(in, line)) {
      if (std::regex_search(line, stamp)) {
        cur = nullptr;
        bool isSent = line.find("]: message sent to [") != std::string::npos;
        bool isReceived =
            line.find("]: received [") != std::string::npos && line.find("new bytes from") != std::string::npos;
        if ((sent && isSent) || (!sent && isReceived)) {
          out.emplace_back();
          cur = &out.back();
        }
        continue;
      }
      if (cur) *cur += line + "\n";
    }
    return out;
  }
  // Of those, the ones whose start line begins with start ("INVITE ",
  // "SIP/2.0 200") and whose CSeq names method.
  std::vector<std::string> Messages(bool sent, const std::string& start, const std::string& method) const {
    std::vector<std::string> out;
    for (auto& m : Messages(sent)) {
      if (m.rfind(start, 0) != 0) continue;
      std::smatch cseq;
      if (!std::regex_search(m, cseq, std::regex("\\nCSeq: *\\d+ +(\\w+)")) || cseq[1] != method) continue;
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  static std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // An even port whose successor is free too.
  static int freeRtpPort() {
    for (;;) {
      int p = braxo::FreeUdpPort();
      if (p % 2 == 0 && p < 65000 && !base::UdpBoundOnLoopback(p + 1)) return p;
    }
  }
  void start() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string home = "HOME=" + dir_.File("home");
    std::vector<std::string> env = {home, "PATH=/usr/bin:/bin", "LANG=C"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"linphonec", "-c", dir_.File("rc"), "-d", "6", "-l", dir_.File("linphone.log")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 1, dir_.File("console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, "/usr/bin/linphonec", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    stdin_ = fds[1];
    if (pid_ <= 0) {
      close(stdin_);
      stdin_ = -1;
    }
  }

  base::TempDir dir_;  // its configuration, home, console output and log
  std::string user_;
  int port_;
  int rtpPort_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace calvox::sip::stack::testing
