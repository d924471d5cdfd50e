// Stream parser fed in random chunk sizes (taken from the first bytes):
// never a crash, never a hang, and never more than the allowed bytes held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/braxo/sip/parser.hpp"

using namespace braxo::sip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto parser = NewParser();
  if (size < 2) return 0;
  uint32_t seed = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto stream = parser->NewSIPStream();
  size_t delivered = 0;
  auto cb = [&](MessagePtr m) {
    delivered++;
    std::string out;
    m->StringWrite(out);
    (void)m->Transport();
    (void)m->Destination();
  };
  size_t pos = 0;
  while (pos < in.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t chunk = 1 + (seed >> 16) % 96;
    auto st = stream->ParseSIPStreamEach(in.substr(pos, chunk), cb);
    (void)st;
    if (stream->Buffered() > ParseMaxMessageLength) std::abort();
    pos += chunk;
  }
  return 0;
}
