// GetRunLocation over routing tables of growing size: every call copies both
// mirrors and parses every routing entry, so this is the cost per softphone
// in each reconciliation cycle.
#include <benchmark/benchmark.h>

#include <mutex>

#include "internal/router/router.hpp"

namespace {

using namespace calvox;

class MapBucket : public types::Bucket {
 public:
  explicit MapBucket(types::TextMap d) : data_(std::move(d)) {}
  void ClearCallbacks() override {}
  base::Result<void> Del(const std::string&) override { return {}; }
  types::TextMap Get() override {
    std::lock_guard<std::mutex> lk(mu_);
    return data_;
  }
  std::string GetName() override { return "bench"; }
  void OnChange(types::BucketChangeCallback) override {}
  base::Result<void> Put(const std::string&, const std::string&) override { return {}; }

 private:
  std::mutex mu_;
  types::TextMap data_;
};

void BM_GetRunLocation(benchmark::State& state) {
  types::TextMap routes = {{"0.0.0.0/0", "[main]"}};
  for (int64_t i = 0; i < state.range(0); ++i) {
    routes["10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"] =
        "[loc" + std::to_string(i) + ", backup]";
  }
  types::TextMap alive = {{"main", ""}, {"backup", ""}};
  auto r = router::NewRouter(base::Logger(base::NewDiscardHandler()), std::make_shared<MapBucket>(routes),
                             std::make_shared<MapBucket>(types::TextMap{}), std::make_shared<MapBucket>(alive));
  for (auto _ : state) {
    benchmark::DoNotOptimize(r->GetRunLocation("10.0.3.7"));
  }
}
BENCHMARK(BM_GetRunLocation)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
