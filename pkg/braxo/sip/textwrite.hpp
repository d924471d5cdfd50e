#pragma once
// Small writers shared by the message serialisers.
#include <charconv>
#include <cstdint>
#include <string>

namespace braxo::sip {

template <class Int>
inline void appendInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace braxo::sip

#include <string_view>

#include "pkg/base/strings.hpp"

namespace braxo::sip {

// base::TrimSpace with an ASCII fast path: every non-ASCII white-space
// character starts with a byte of 0x80 or more, so only then is the Unicode
// trim needed.
inline std::string_view trimSpace(std::string_view s) {
  auto ascii = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && ascii(s[b])) b++;
  while (e > b && ascii(s[e - 1])) e--;
  if (b < e && (static_cast<unsigned char>(s[b]) >= 0x80 || static_cast<unsigned char>(s[e - 1]) >= 0x80)) {
    return base::TrimSpace(s.substr(b, e - b));
  }
  return s.substr(b, e - b);
}

}  // namespace braxo::sip
