#pragma once
// For tests: a user agent with a client and a UDP server on 127.0.0.1, and
// a sipp process on a free loopback port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/net.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/base/testing_spawn.hpp"
#include "pkg/braxo/client.hpp"
#include "pkg/braxo/dialog.hpp"
#include "pkg/braxo/dialog_client.hpp"
#include "pkg/braxo/server.hpp"
#include "pkg/braxo/sip/timing.hpp"

namespace braxo {

struct TestPeer {
  UserAgentPtr ua;
  ClientPtr client;
  ServerPtr server;
  std::shared_ptr<sip::ContactHeader> contact;
  base::Context ctx;
  base::CancelFunc cancel;
  base::WaitGroup wg;
  int port = 0;

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port); }
  // sip:127.0.0.1:port, the address requests to this peer go to.
  sip::Uri Target() const {
    sip::Uri u;
    u.Scheme = "sip";
    u.Host = "127.0.0.1";
    u.Port = port;
    return u;
  }

  // Builds the peer, lets setup register handlers, then serves UDP.
  static std::unique_ptr<TestPeer> Start(const std::function<void(TestPeer&)>& setup = {}) {
    auto p = std::make_unique<TestPeer>();
    auto ua = NewUA({WithUserAgentHostname("127.0.0.1")});
    if (!ua.ok()) return nullptr;
    p->ua = *ua;
    auto srv = NewServer(p->ua);
    if (!srv.ok()) return nullptr;
    p->server = *srv;
    if (setup) setup(*p);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    p->ctx = ctx;
    p->cancel = cancel;
    auto ready = std::make_shared<base::Chan<ListenReadyToken>>(1);
    base::Context lctx = WithListenReady(ctx, ready);
    p->wg.Add(1);
    TestPeer* raw = p.get();
    base::Go([raw, lctx] {
      (void)raw->server->ListenAndServe(lctx, "udp", "127.0.0.1:0");
      raw->wg.Done();
    });
    if (!ready->ReceiveFor(std::chrono::seconds(5)).ok()) return nullptr;
    p->port = p->ua->TransportLayer()->GetListenPort("udp");
    auto c = NewClient(p->ua, {WithClientConnectionAddr(p->HostPort())});
    if (!c.ok()) return nullptr;
    p->client = *c;
    p->contact = std::make_shared<sip::ContactHeader>();
    p->contact->Address.Scheme = "sip";
    p->contact->Address.Host = "127.0.0.1";
    p->contact->Address.Port = p->port;
    return p;
  }

  DialogUA DUA() const { return DialogUA{client, contact, false}; }

  ~TestPeer() {
    if (cancel) cancel();
    wg.Wait();
    if (ua) (void)ua->Close();
  }
};

// The two forms of the wait for an INVITE's answer: the tests of the wait
// run their cases over both.
enum class AnswerWait { Blocking, Async };

inline std::string AnswerWaitName(const ::testing::TestParamInfo<AnswerWait>& info) {
  return info.param == AnswerWait::Blocking ? "WaitAnswer" : "WaitAnswerAsync";
}

// Waits for s's answer in the given form. The asynchronous form's end must
// come exactly once, and not on the caller's thread.
inline base::Result<void> WaitAnswerIn(AnswerWait form, DialogClientSession& s, const base::Context& ctx,
                                       const AnswerOptions& opts) {
  if (form == AnswerWait::Blocking) return s.WaitAnswer(ctx, opts);
  struct end {
    std::mutex mu;
    base::Result<void> out;
    int calls = 0;
    bool here = false;
    base::Signal done;
  };
  auto e = std::make_shared<end>();
  const std::thread::id caller = std::this_thread::get_id();
  s.WaitAnswerAsync(ctx, opts, [e, caller](base::Result<void> r) {
    {
      std::lock_guard<std::mutex> lk(e->mu);
      e->out = std::move(r);
      e->calls++;
      e->here = std::this_thread::get_id() == caller;
    }
    e->done.Set();
  });
  e->done.Wait();
  std::lock_guard<std::mutex> lk(e->mu);
  EXPECT_EQ(e->calls, 1);
  EXPECT_FALSE(e->here);
  return e->out;
}

// True once the process holds fewer than limit threads; now gets the last
// count. Threads a burst started retire once idle (tests set a short idle
// retire first); a thread held by each of many waiting calls would stay.
inline bool ThreadsSettleBelow(int limit, int& now) {
  return base::Eventually([&] {
    now = base::ProcessThreads();
    return now < limit;
  });
}

// A UDP port on 127.0.0.1 that was free a moment ago.
inline int FreeUdpPort() {
  base::HostAddr a;
  a.ip = base::IpAddr::V4Loopback();
  auto s = base::UdpSocket::Listen("udp4", a);
  if (!s.ok()) return 0;
  int port = (*s)->LocalAddr().port;
  (void)(*s)->Close();
  return port;
}

inline bool HaveSipp() { return access("/usr/bin/sipp", X_OK) == 0; }

// A sipp process; Wait returns its exit status.
class Sipp {
 public:
  // args after "sipp"; the local side is 127.0.0.<host>:port (another
  // loopback address than 127.0.0.1 is another machine to its peers).
  Sipp(const std::vector<std::string>& args, int port, const std::string& dir, int host = 1)
      : port_(port), host_(host) {
    std::vector<std::string> all = {"sipp",
                                    "-i",
                                    "127.0.0." + std::to_string(host),
                                    "-p",
                                    std::to_string(port),
                                    "-nostdin",
                                    "-m",
                                    "1",
                                    "-timeout",
                                    "20s",
                                    "-timeout_error",
                                    "-trace_msg",
                                    "-message_file",
                                    dir + "/messages.log",
                                    "-trace_err",
                                    "-error_file",
                                    dir + "/errors.log"};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = base::SpawnLogged("/usr/bin/sipp", std::move(all), dir + "/stdout.log");
    messages_ = dir + "/messages.log";
    // Ready once its socket is bound (it may start slowly on a loaded machine).
    for (int i = 0; i < 1000 && pid_ > 0 && !udpBound(port, host) && !exited(); i++) usleep(10000);
    // sipp ends with 254 when it cannot start (a port taken, a scenario it
    // refuses): say why here rather than as a missing message later.
    if (waited_ && status_ == 254) {
      ADD_FAILURE() << "sipp did not start: " << slurp(dir + "/errors.log") << slurp(dir + "/stdout.log");
    }
  }
  // Whether a UDP socket is bound to 127.0.0.<host>:port (from /proc/net/udp).
  static bool udpBound(int port, int host = 1) { return base::UdpBoundOnLoopback(port, host); }
  ~Sipp() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  int Wait() {
    if (pid_ <= 0) return -1;
    if (waited_) return status_;
    int st = 0;
    waitpid(pid_, &st, 0);
    return reaped(st);
  }
  // How many lines of the message log are exactly line.
  int CountLines(const std::string& line) const {
    std::ifstream f(messages_);
    std::string l;
    int n = 0;
    while (std::getline(f, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l == line) n++;
    }
    return n;
  }
  std::string Target() const { return "127.0.0." + std::to_string(host_) + ":" + std::to_string(port_); }

 private:
  // Whether the process has ended (reaping it if so).
  bool exited() {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    reaped(st);
    return true;
  }
  int reaped(int st) {
    waited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  pid_t pid_ = -1;
  bool waited_ = false;
  int status_ = -1;
  int port_;
  int host_;
  std::string messages_;
};

}  // namespace braxo
