// GetRunLocation over routing tables of growing size: every call copies both
// mirrors and parses every routing entry, so this is the cost per softphone
// in each reconciliation cycle.
#include <benchmark/benchmark.h>

#include "internal/router/router.hpp"
#include "internal/types/testing_bucket.hpp"

namespace {

using namespace calvox;

using types::FakeBucket;

void BM_GetRunLocation(benchmark::State& state) {
  types::TextMap routes = {{"0.0.0.0/0", "[main]"}};
  for (int64_t i = 0; i < state.range(0); ++i) {
    routes["10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"] =
        "[loc" + std::to_string(i) + ", backup]";
  }
  types::TextMap alive = {{"main", ""}, {"backup", ""}};
  auto r = router::NewRouter(base::Logger(base::NewDiscardHandler()), std::make_shared<FakeBucket>(routes),
                             std::make_shared<FakeBucket>(types::TextMap{}), std::make_shared<FakeBucket>(alive));
  for (auto _ : state) {
    benchmark::DoNotOptimize(r->GetRunLocation("10.0.3.7"));
  }
}
BENCHMARK(BM_GetRunLocation)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
