// Many idle registered SIP stacks in one process: the resident memory and the
// threads each costs once registered, and the time to register them all,
// against a kamailio registrar on loopback (started here, stopped by pid).
//
//   build/bench/calvox_sip_stack_bench --benchmark_filter=Stacks/1000
//
// Counters: rss_kB_per_stack and threads_per_stack right after the last
// registration ("busy") and once the task pool's idle threads have retired
// ("idle"); register_s for all of them (8 starting at a time).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/sip/stack/stack.hpp"
#include "internal/utils/network.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/testing_spawn.hpp"
#include "pkg/base/timer.hpp"

namespace {

using namespace calvox;

int64_t StatusField(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0) return std::stoll(line.substr(n));
  }
  return -1;
}
int64_t RssKB() { return StatusField("VmRSS:"); }
int64_t Threads() { return StatusField("Threads:"); }

int FreePort() {
  base::HostAddr a;
  a.ip = base::IpAddr::V4Loopback();
  auto s = base::UdpSocket::Listen("udp4", a);
  if (!s.ok()) return 0;
  int p = (*s)->LocalAddr().port;
  (void)(*s)->Close();
  return p;
}

// kamailio letting every user register with the password "secret".
struct Registrar {
  pid_t pid = -1;
  int port = FreePort();
  Registrar() {
    std::ifstream in(CALVOX_STACK_TESTDATA "/kamailio.cfg.in");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string cfg = ss.str();
    auto replace = [&](const std::string& from, const std::string& to) {
      for (size_t at = cfg.find(from); at != std::string::npos; at = cfg.find(from, at + to.size()))
        cfg.replace(at, from.size(), to);
    };
    replace("@PORT@", std::to_string(port));
    replace("@USERS_ANY@", "1");
    replace("children=2", "children=4");
    char dir[] = "/tmp/stack_bench_XXXXXX";
    if (!mkdtemp(dir)) return;
    std::string path = std::string(dir) + "/kamailio.cfg";
    std::ofstream(path) << cfg;
    pid = base::SpawnLogged("/usr/sbin/kamailio", {"kamailio", "-f", path, "-DD", "-E", "-Y", dir}, "/dev/null");
    for (int i = 0; i < 500 && pid > 0 && !base::UdpBoundOnLoopback(port); i++) usleep(10000);
  }
  ~Registrar() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st = 0;
      waitpid(pid, &st, 0);
    }
  }
};

std::shared_ptr<sip::stack::Stack> MakeStack(int i, int pbxPort, int64_t sipMin, int64_t sipMax) {
  base::Logger log(base::NewDiscardHandler());
  auto cfg = std::make_shared<types::SipConfig>();
  cfg->UserName = "u" + std::to_string(i);
  cfg->UserHash = utils::MakeUserHash(cfg->UserName);
  cfg->Host = "127.0.0.1";
  cfg->Port = pbxPort;
  cfg->Password = "secret";
  cfg->Expires = 3600;
  types::SipStackConfig sc{log, cfg, std::make_shared<utils::NetworkProvider>("lo", 30000, 30999, sipMin, sipMax),
                           sip::stack::NewFactory(log)};
  return std::make_shared<sip::stack::Stack>(sc);
}

void BM_IdleRegisteredStacks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int workers = 8;
  base::SetDefault(base::Logger(base::NewDiscardHandler()));
  Registrar pbx;
  if (pbx.pid <= 0 || !base::UdpBoundOnLoopback(pbx.port)) {
    state.SkipWithError("kamailio did not start");
    return;
  }
  for (auto _ : state) {
    // One stack first, so that what every process loads once is not counted.
    auto warm = MakeStack(-1, pbx.port, 19990, 19999);
    if (!warm->Start(base::Context::Background(), {}).ok()) {
      state.SkipWithError("the first stack did not register");
      return;
    }
    base::Sleep(std::chrono::seconds(1));
    const int64_t rss0 = RssKB(), threads0 = Threads();

    std::vector<std::shared_ptr<sip::stack::Stack>> stacks(n);
    std::atomic<int> failed{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    const int per = (n + workers - 1) / workers;
    for (int w = 0; w < workers; ++w) {
      ts.emplace_back([&, w] {
        // Each worker has its own port range: no two probe the same port.
        int64_t lo = 20000 + w * (per + 50);
        for (int i = w * per; i < std::min(n, (w + 1) * per); ++i) {
          stacks[i] = MakeStack(i, pbx.port, lo, lo + per + 49);
          if (!stacks[i]->Start(base::Context::Background(), {}).ok()) ++failed;
        }
      });
    }
    for (auto& t : ts) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    const int64_t rssBusy = RssKB(), threadsBusy = Threads();
    // Idle task-pool threads retire after 30 s without work.
    base::Sleep(std::chrono::seconds(35));
    const int64_t rssIdle = RssKB(), threadsIdle = Threads();

    state.counters["stacks"] = n;
    state.counters["failed"] = failed.load();
    state.counters["register_s"] = seconds;
    state.counters["rss_kB_per_stack_busy"] = static_cast<double>(rssBusy - rss0) / n;
    state.counters["threads_per_stack_busy"] = static_cast<double>(threadsBusy - threads0) / n;
    state.counters["rss_kB_per_stack_idle"] = static_cast<double>(rssIdle - rss0) / n;
    state.counters["threads_per_stack_idle"] = static_cast<double>(threadsIdle - threads0) / n;

    for (auto& s : stacks) {
      if (s) s->Stop(base::Context::Background());
    }
    warm->Stop(base::Context::Background());
  }
}
BENCHMARK(BM_IdleRegisteredStacks)
    ->Name("Stacks")
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
