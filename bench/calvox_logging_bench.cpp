// Cost of one log record: the console line alone, and console plus the
// file line (directory check, open, append, close per line).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/logging/logging.hpp"

namespace {

int devNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

void BM_ConsoleLine(benchmark::State& state) {
  calvox::logging::Options o;
  o.consoleFd = devNull();
  o.color = calvox::logging::ConsoleColor::Always;  // the coloured layout, as on a terminal
  auto lg = calvox::logging::NewLogger("", nullptr, "", o);
  auto log = lg->WithTags({"alice", "YWxpY2U"});
  for (auto _ : state) log.Info("Call status changed", "callID", "a84b4c76e66710", "state", "Active", "port", 16384);
}
BENCHMARK(BM_ConsoleLine);

void BM_ConsoleAndFileLine(benchmark::State& state) {
  char tmpl[] = "/tmp/calvox-logging-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  calvox::logging::Options o;
  o.consoleFd = devNull();
  o.color = calvox::logging::ConsoleColor::Always;  // the coloured layout, as on a terminal
  auto lg = calvox::logging::NewLogger(dir + "/CalVox.log", nullptr, "", o);
  auto log = lg->WithTags({"alice", "YWxpY2U"});
  for (auto _ : state) log.Info("Call status changed", "callID", "a84b4c76e66710", "state", "Active", "port", 16384);
  std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_ConsoleAndFileLine);

void BM_DroppedBelowLevel(benchmark::State& state) {
  calvox::logging::Options o;
  o.consoleFd = devNull();
  o.color = calvox::logging::ConsoleColor::Always;  // the coloured layout, as on a terminal
  auto lg = calvox::logging::NewLogger("", nullptr, "", o);
  auto log = lg->WithTags({});
  for (auto _ : state) log.Debug("not shown", "callID", "a84b4c76e66710");
}
BENCHMARK(BM_DroppedBelowLevel);

}  // namespace

BENCHMARK_MAIN();
