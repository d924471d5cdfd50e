#pragma once
// Small readers and writers shared by the message parsers and serialisers.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"

namespace braxo::sip {

template <class Int>
inline void appendInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// The byte lower-cased when it is A-Z, else as it is.
inline char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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

// base::TrimLeftSpace, answering at once when the first byte is above the
// space and below 0x80 (it can start no white space), the usual case.
inline std::string_view trimLeftSpace(std::string_view s) {
  if (!s.empty() && s[0] > ' ' && static_cast<unsigned char>(s[0]) < 0x80) return s;
  return base::TrimLeftSpace(s);
}

// base::ParseInt(text, 32) into out, answering up to nine plain digits (which
// cannot overflow) without the general conversion; anything else goes through
// it for its result or error. out is unchanged on an error.
inline base::Result<void> parseInt32(std::string_view text, int& out) {
  if (!text.empty() && text.size() <= 9) {
    int v = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) v = v * 10 + (text[i] - '0');
    if (i == text.size()) {
      out = v;
      return {};
    }
  }
  auto parsed = base::ParseInt(text, 32);
  if (!parsed.ok()) return parsed.error();
  out = static_cast<int>(*parsed);
  return {};
}

// The first position at or after i, below n, holding a, b or c (n when
// none). Eight bytes are tested at a time: a byte equal to the one sought
// becomes zero, and the lowest zero byte of a word is found exactly.
inline size_t FindAny3(const char* p, size_t i, size_t n, char a, char b, char c) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const uint64_t wa = ones * static_cast<unsigned char>(a);
  const uint64_t wb = ones * static_cast<unsigned char>(b);
  const uint64_t wc = ones * static_cast<unsigned char>(c);
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    uint64_t x = w ^ wa, y = w ^ wb, z = w ^ wc;
    uint64_t zero = (((x - ones) & ~x) | ((y - ones) & ~y) | ((z - ones) & ~z)) & highs;
    if (zero != 0) return i + (static_cast<size_t>(__builtin_ctzll(zero)) >> 3);
  }
  while (i < n && p[i] != a && p[i] != b && p[i] != c) i++;
  return i;
}

// base::ParseUint(text, bits), answering up to nine plain digits within
// range without the general conversion; anything else goes through it for
// its result or error.
inline base::Result<uint64_t> parseUint(std::string_view text, int bits) {
  if (!text.empty() && text.size() <= 9) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (i == text.size() && (bits >= 32 || v < (uint64_t(1) << bits))) return v;
  }
  return base::ParseUint(text, bits);
}

// A set of bytes for the scanners: one table load per byte instead of a
// chain of comparisons.
class ByteSet {
 public:
  constexpr ByteSet(std::initializer_list<char> bytes) : in_{} {
    for (char c : bytes) in_[static_cast<unsigned char>(c)] = true;
  }
  // The position of the first byte of s at or after from that is in the set, or s.size().
  size_t Find(std::string_view s, size_t from = 0) const {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    // Four bytes per test while they last (one branch: the lookups are
    // or'ed as integers, not short-circuited).
    auto at = [&](size_t i) { return static_cast<unsigned>(in_[p[i]]); };
    while (from + 4 <= n && !(at(from) | at(from + 1) | at(from + 2) | at(from + 3))) from += 4;
    while (from < n && !in_[p[from]]) from++;
    return from;
  }

 private:
  std::array<bool, 256> in_;
};

}  // namespace braxo::sip
