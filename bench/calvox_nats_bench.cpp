// The softphones bucket's watcher under a burst: N entries written at once
// (a location that takes over another's users, a fleet provisioned in one
// go), timed from the first write to the N-th change callback. A callback's
// snapshot must cost the watcher nothing that grows with the bucket, or a
// burst of N costs N² copies. Runs against a local nats-server.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "internal/nats/bucket.hpp"
#include "internal/nats/client.hpp"
#include "internal/nats/testing_server.hpp"

namespace calvox {
namespace {

void BM_BucketWatcherBurst(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    nats::TestServer srv;
    if (!srv.Running()) {
      state.SkipWithError("no nats-server");
      return;
    }
    base::Logger log(base::NewDiscardHandler());
    auto c = nats::NewClient(log, srv.Url(), nats::FastTestTimings());
    if (!c->Start(3).ok()) {
      state.SkipWithError("no connection");
      return;
    }
    auto b = nats::NewSoftphonesBucket(c->SharedConn(), log);
    if (!b.ok()) {
      state.SkipWithError("no bucket");
      return;
    }
    std::atomic<int64_t> seen{0};
    (*b)->OnChange([&seen](const std::shared_ptr<types::Bucket>&, const types::BucketChange&, const types::TextMap&) {
      seen.fetch_add(1);
    });
    // The writes go out without waiting for each acknowledgement, as a
    // provisioning tool's would.
    jsCtx* js = nullptr;
    natsConnection_JetStream(&js, c->Conn(), nullptr);
    state.ResumeTiming();
    const std::string value = R"({"host":"pbx","port":5060,"location":"10.0.0.1"})";
    for (int64_t i = 0; i < n; ++i) {
      std::string subject = "$KV.calvox-softphones.user" + std::to_string(i);
      js_PublishAsync(js, subject.c_str(), value.data(), static_cast<int>(value.size()), nullptr);
    }
    js_PublishAsyncComplete(js, nullptr);
    while (seen.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    jsCtx_Destroy(js);
    (*b)->ClearCallbacks();
    c->Stop();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(n);
  state.SetComplexityN(n);
}
BENCHMARK(BM_BucketWatcherBurst)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity();

}  // namespace
}  // namespace calvox

BENCHMARK_MAIN();
