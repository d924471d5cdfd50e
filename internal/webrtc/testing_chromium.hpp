#pragma once
// Test helper: Debian's chromium as the browser side of one WebRTC session,
// driven by tests/e2e/webrtc_browser.mjs (playwright-core with the system
// binary). Lines of JSON go both ways over the driver's stdin and stdout; the
// driver is killed by its process id when the object goes. Include only from
// tests and benchmarks.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace calvox::webrtc::internal::testing {

class Chromium {
 public:
  // script: the driver's path; its folder holds node_modules.
  explicit Chromium(const std::string& script) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setpgid(0, 0);  // the driver and its browser form one group, killed together
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string dir = script.substr(0, script.rfind('/'));
      if (chdir(dir.c_str()) != 0) _exit(126);
      execlp("node", "node", script.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toDriver_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      FILE* f = fdopen(fd, "r");
      char* line = nullptr;
      size_t cap = 0;
      while (getline(&line, &cap, f) > 0) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(j));
        cv_.notify_all();
      }
      free(line);
      fclose(f);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Chromium() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (toDriver_ >= 0) close(toDriver_);
    if (reader_.joinable()) reader_.join();
  }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  void Send(const nlohmann::json& j) {
    std::string s = j.dump() + "\n";
    if (write(toDriver_, s.data(), s.size()) < 0) return;
  }
  // The next line that has the key, waiting up to the limit; lines of other
  // keys are kept for their own readers.
  std::optional<nlohmann::json> Next(const std::string& key, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<nlohmann::json> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->contains(key)) {
          found = std::move(*it);
          lines_.erase(it);
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

 private:
  pid_t pid_ = -1;
  int toDriver_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> lines_;
  bool ended_ = false;
};

}  // namespace calvox::webrtc::internal::testing
