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
