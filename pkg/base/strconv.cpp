#include "pkg/base/strconv.hpp"

#include <charconv>

#include "pkg/base/strings.hpp"

namespace base {

const Error& ErrSyntax() {
  return Sentinel([] { return "invalid syntax"; });
}

const Error& ErrRange() {
  return Sentinel([] { return "value out of range"; });
}

namespace {

Error numError(std::string_view fn, std::string_view s, const Error& cause) {
  std::string msg;
  msg.reserve(fn.size() + s.size() + 32);
  msg.append(fn).append(": parsing ").append(Quote(s)).append(": ").append(cause.Message());
  return WithCause(std::move(msg), cause);
}

// Digits only; returns false on syntax error, sets overflow on range error.
bool parseDigits(std::string_view s, uint64_t limit, uint64_t& out, bool& overflow) {
  if (s.empty()) return false;
  uint64_t v = 0;
  overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (!overflow) {
      if (v > (limit - d) / 10) {
        overflow = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  out = v;
  return true;
}

Result<int64_t> parseInt(std::string_view fn, std::string_view s, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t cutoff = uint64_t(1) << (bits - 1);  // |min|
  uint64_t limit = neg ? cutoff : cutoff - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!parseDigits(digits, limit, v, overflow)) return numError(fn, s, ErrSyntax());
  if (overflow) return numError(fn, s, ErrRange());
  if (neg) return v == cutoff ? static_cast<int64_t>(-static_cast<int64_t>(cutoff - 1) - 1) : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int bits) { return parseInt("strconv.ParseInt", s, bits); }

Result<int64_t> Atoi(std::string_view s) { return parseInt("strconv.Atoi", s, 64); }

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  uint64_t limit = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!parseDigits(s, limit, v, overflow)) return numError("strconv.ParseUint", s, ErrSyntax());
  if (overflow) return numError("strconv.ParseUint", s, ErrRange());
  return v;
}

std::string Itoa(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace base
