// SIP message parsing and writing: ns and heap allocations per message.
//   braxo_sip_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/sip.hpp"
#include "sip_messages.hpp"

// Every heap allocation of the process is counted. The count is a plain
// load and store (no locked increment, which would cost more than the
// allocation it counts); the counted benchmarks run on one thread.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
static std::atomic<uint64_t> g_allocs{0};
static inline void countAlloc() {
  g_allocs.store(g_allocs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void* operator new(std::size_t n) {
  countAlloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  countAlloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  countAlloc();
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace braxo::sip;
using namespace benchmsg;

const std::string* message(int i) {
  static const std::string* all[] = {&kInvite, &kOK, &kRegister, &k401};
  return all[i];
}
const char* names[] = {"INVITE+SDP", "200OK+SDP", "REGISTER+Auth", "401"};

void perMessage(benchmark::State& state, uint64_t allocs, size_t bytes) {
  state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ParseSIP of msg once per iteration.
void parseEach(benchmark::State& state, const std::string& msg) {
  auto parser = NewParser();
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto m = parser->ParseSIP(msg);
    benchmark::DoNotOptimize(m);
  }
  perMessage(state, g_allocs.load() - before, msg.size());
}

void BM_ParseSIP(benchmark::State& state) {
  const std::string& msg = *message(static_cast<int>(state.range(0)));
  state.SetLabel(names[state.range(0)] + std::string(" ") + std::to_string(msg.size()) + "B");
  parseEach(state, msg);
}
BENCHMARK(BM_ParseSIP)->DenseRange(0, 3);

// Writing a parsed message into a buffer reused between messages.
void BM_StringWrite(benchmark::State& state) {
  const std::string& msg = *message(static_cast<int>(state.range(0)));
  state.SetLabel(names[state.range(0)]);
  auto m = *NewParser()->ParseSIP(msg);
  std::string buf;
  buf.reserve(4096);
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    buf.clear();
    m->StringWrite(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  perMessage(state, g_allocs.load() - before, msg.size());
}
BENCHMARK(BM_StringWrite)->DenseRange(0, 3);

// The stream parser on the four messages back to back, fed in chunks.
void BM_Stream(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::string all = kInvite + kOK + kRegister + k401;
  auto parser = NewParser();
  size_t n = 0;
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto s = parser->NewSIPStream();
    for (size_t i = 0; i < all.size(); i += chunk) {
      auto st = s->ParseSIPStreamEach(std::string_view(all).substr(i, chunk), [&](MessagePtr m) {
        n++;
        benchmark::DoNotOptimize(m);
      });
      benchmark::DoNotOptimize(st);
    }
  }
  if (n != static_cast<size_t>(state.iterations()) * 4) state.SkipWithError("messages lost");
  state.counters["ns/msg"] = benchmark::Counter(static_cast<double>(state.iterations()) * 4,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / 4, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_Stream)->Arg(1)->Arg(16)->Arg(512)->Arg(65536);

// Cost against the number of headers: should be linear.
void BM_ParseHeaders(benchmark::State& state) {
  std::string msg = "OPTIONS sip:h SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK.x\r\n";
  for (int i = 0; i < state.range(0); i++)
    msg += "X-Header-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
  msg += "\r\n";
  parseEach(state, msg);
}
BENCHMARK(BM_ParseHeaders)->Arg(10)->Arg(50)->Arg(250);

void BM_ResponseFromRequest(benchmark::State& state) {
  auto m = *NewParser()->ParseSIP(kInvite);
  const Request& req = *m->AsRequest();
  std::string buf;
  buf.reserve(4096);
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto res = NewResponseFromRequest(req, 180, "Ringing", std::nullopt);
    buf.clear();
    res->StringWrite(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  perMessage(state, g_allocs.load() - before, 0);
}
BENCHMARK(BM_ResponseFromRequest);

void BM_GetHeader(benchmark::State& state) {
  auto m = *NewParser()->ParseSIP(kOK);
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto h = m->GetHeader("content-type");
    benchmark::DoNotOptimize(h);
  }
  perMessage(state, g_allocs.load() - before, 0);
}
BENCHMARK(BM_GetHeader);

void BM_GenerateBranch(benchmark::State& state) {
  for (auto _ : state) {
    auto b = GenerateBranchN(16);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_GenerateBranch)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
