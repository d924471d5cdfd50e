// Remote ICE candidates come from the browser: any text must give a candidate
// or an error, never a crash, and a candidate we write must read back as the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/webrtc/candidate_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvox::webrtc::internal;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = ParseCandidate(in);
  if (c.ok()) {
    std::string text = FormatCandidate(*c);
    auto again = ParseCandidate(text);
    if (!again.ok() || FormatCandidate(*again) != text) std::abort();
    (void)IsMdnsAddress(c->Address);
  }
  return 0;
}
