// Routing lookups over arbitrary routing tables and addresses. Input: the
// first line is the address, every further line "key<TAB>value" is a routing
// entry, and a line "+name" makes a location alive. The answer must be empty
// or an alive location.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/router/router.hpp"
#include "internal/types/testing_bucket.hpp"
#include "pkg/base/strings.hpp"

namespace {

using namespace calvox;

using types::FakeBucket;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto lines = base::Split(in, "\n");
  std::string ip(lines[0]);
  types::TextMap routes, alive;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    if (!line.empty() && line[0] == '+') {
      alive[std::string(line.substr(1))] = "";
      continue;
    }
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    routes[std::string(line.substr(0, tab))] = std::string(line.substr(tab + 1));
  }
  static const base::Logger quiet(base::NewDiscardHandler());
  router::Router r(quiet, std::make_shared<FakeBucket>(routes), std::make_shared<FakeBucket>(types::TextMap{}),
                   std::make_shared<FakeBucket>(alive));
  std::string loc = r.GetRunLocation(ip);
  if (!loc.empty() && !alive.count(loc)) std::abort();
  (void)router::Router::parseLocations(ip);
  return 0;
}
