// The manager's reconciliation cycles over many softphones entries (fake
// softphones; the cycle reads every entry, routes it and checks it against
// the running set and the alive entries), and request round trips through a
// local nats-server for a request type that does nothing but answer.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include "internal/manager/manager.hpp"
#include "internal/manager/testing_calvox.hpp"
#include "internal/manager/testing_location.hpp"
#include "internal/nats/testing_server.hpp"
#include "internal/router/router.hpp"
#include "internal/types/testing_bucket.hpp"
#include "internal/utils/entries.hpp"
#include "internal/utils/network.hpp"
#include "internal/utils/string.hpp"

namespace {

using namespace calvox;

std::string entry(int64_t i) {
  return R"({"host":"pbx","port":5060,"password":"pw","location":"10.)" + std::to_string((i / 256) % 256) + "." +
         std::to_string(i % 256) + R"(.1","type":""})";
}

// A manager over the softphones entries phones and the alive entries alive,
// with fake softphones (kept here: the factories hold them weakly).
struct cycleBench {
  std::shared_ptr<manager::FakeSoftphones> fakes = std::make_shared<manager::FakeSoftphones>(1);
  std::shared_ptr<manager::Manager> m;

  cycleBench(const types::TextMap& phones, const types::TextMap& alive) {
    base::Logger quiet(base::NewDiscardHandler());
    auto r = router::NewRouter(
        quiet,
        std::make_shared<types::FakeBucket>(types::TextMap{{"0.0.0.0/0", "[main]"}, {"10.0.0.0/8", "[main, backup]"}}),
        std::make_shared<types::FakeBucket>(phones), std::make_shared<types::FakeBucket>(alive));
    auto cfg = std::make_shared<config::Config>();
    cfg->CalVox.Location = "main";
    cfg->CalVox.KeepAliveInterval = 10;
    manager::Options opts;
    opts.log = quiet;
    m = manager::NewManager(nullptr, r, nullptr, cfg, fakes->Make(), opts);
  }
};

// A cycle that finds everything as it should be: every entry is running.
void BM_ReconcileSteadyCycle(benchmark::State& state) {
  types::TextMap phones;
  for (int64_t i = 0; i < state.range(0); ++i) phones[utils::MakeUserHash("user" + std::to_string(i))] = entry(i);
  cycleBench b(phones, {{"main", "{}"}});
  b.m->ManageCalVoxs(base::Context::Background());  // starts them all
  if (static_cast<int64_t>(b.m->GetRunningCalVoxs().size()) != state.range(0)) state.SkipWithError("not all started");
  for (auto _ : state) b.m->ManageCalVoxs(base::Context::Background());
  state.counters["entries"] = static_cast<double>(state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReconcileSteadyCycle)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

// A cycle over entries that are all routed here while another location's
// alive entry lists every one of them (say, before that location gives its
// users up): each entry is looked up among the users running elsewhere and
// none starts.
void BM_ReconcileCycleRunningElsewhere(benchmark::State& state) {
  types::TextMap phones;
  utils::KeepAlivePayload elsewhere;
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string name = "user" + std::to_string(i);
    phones[utils::MakeUserHash(name)] = entry(i);
    elsewhere.RunningCalVoxs.push_back(name);
  }
  cycleBench b(phones, {{"main", "{}"}, {"backup", utils::MarshalKeepAlivePayload(elsewhere)}});
  for (auto _ : state) b.m->ManageCalVoxs(base::Context::Background());
  if (!b.m->GetRunningCalVoxs().empty()) state.SkipWithError("a softphone started");
  state.counters["entries"] = static_cast<double>(state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReconcileCycleRunningElsewhere)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

// One SIP port reservation for a start while n softphones run (fake ones,
// their ports in a loopback range of n + 1000), given back as a start does
// when it ends.
void BM_ReserveSipPort(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int64_t lo = 40000;
  auto m =
      manager::NewRunningFakeManager(n, std::make_shared<utils::NetworkProvider>("lo", 30000, 30999, lo, lo + n + 999));
  if (static_cast<int64_t>(m->GetRunningCalVoxs().size()) != n) state.SkipWithError("not all started");
  std::vector<int64_t> excluded;
  for (auto _ : state) {
    int64_t port = manager::ManagerTestAccess::ReserveSipPort(*m, excluded);
    benchmark::DoNotOptimize(port);
    manager::ManagerTestAccess::UnreserveSipPort(*m, port);
  }
  state.counters["running"] = static_cast<double>(n);
  state.SetComplexityN(n);
}
BENCHMARK(BM_ReserveSipPort)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Complexity();

// Round trips of "hangup" on a fake call (it only answers) through nats-server.
void BM_RequestRoundTrip(benchmark::State& state) {
  nats::TestServer srv;
  if (!srv.Running()) {
    state.SkipWithError("no nats-server");
    return;
  }
  manager::Options opts;
  opts.log = base::Logger(base::NewDiscardHandler());
  manager::Location loc(srv.Url(), "main", 10, "", 5060, opts);
  if (!loc.ok) {
    state.SkipWithError("location not built");
    return;
  }
  loc.Start();
  std::string hash = utils::MakeUserHash("alice");
  (void)loc.softphones->Put(hash, R"({"host":"pbx","port":5060,"location":"10.0.0.1"})");
  for (int i = 0; i < 500 && loc.Running().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto built = loc.phones->Built("alice");
  if (built.empty()) {
    state.SkipWithError("softphone not started");
    return;
  }
  auto call = std::make_shared<manager::FakeSipCall>("c1");
  built[0]->AddCall("c1", call);
  built[0]->SetActiveCall(call);
  std::string subject = "rpc.CalVox." + hash + ".hangup";
  natsConnection* nc = loc.client->Conn();
  for (auto _ : state) {
    natsMsg* reply = nullptr;
    if (natsConnection_RequestString(&reply, nc, subject.c_str(), "", 5000) != NATS_OK) {
      state.SkipWithError("request failed");
      break;
    }
    natsMsg_Destroy(reply);
  }
  state.SetItemsProcessed(state.iterations());
  loc.Stop();
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
