// SDP arrives from browsers and PBXs: any text must give a description or an
// error, never a crash, and a description that was read must write back into
// a text that reads as the same description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/utils/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace calvox::utils;

  auto sd = ParseSdp(in);
  if (sd.ok()) {
    std::string written = sd->String();
    auto again = ParseSdp(written);
    if (!again.ok() || !(*again == *sd) || again->String() != written) std::abort();
    for (const auto& m : sd->Media) {
      for (const auto& a : m.Attributes) {
        if (a.Name == "rtpmap") (void)ParseRtpMap(a.Value);
        if (a.Name == "fmtp") (void)ParseFmtp(a.Value);
      }
      for (int pt = 0; pt < 128; pt += 37) {
        (void)FindRtpMap(m, static_cast<uint8_t>(pt));
        (void)FindFmtp(m, static_cast<uint8_t>(pt));
      }
    }
  }
  (void)ParseRtpMap(in);
  (void)ParseFmtp(in);
  return 0;
}
