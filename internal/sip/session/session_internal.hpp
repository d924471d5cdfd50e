#pragma once
// Helpers shared by the two sessions' sources.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/otel/api/otel.hpp"
#include "pkg/base/error.hpp"

namespace calvox::sip::session::internal {

// "00-<32 hex>-<16 hex>-01" of 24 bytes (the first 16, then the last 8),
// lower-case hexadecimal.
inline std::string traceParent(const uint8_t (&raw)[24]) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "00-";
  out.reserve(3 + 32 + 1 + 16 + 3);
  for (int i = 0; i < 24; i++) {
    if (i == 16) out.push_back('-');
    out.push_back(hex[raw[i] >> 4]);
    out.push_back(hex[raw[i] & 0xf]);
  }
  out += "-01";
  return out;
}

}  // namespace calvox::sip::session::internal
