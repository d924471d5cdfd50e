#pragma once
// Decimal conversions with syntax and range errors. The whole text must be a
// number: no spaces, no empty text. Signed values take one leading '+' or '-',
// unsigned ones take no sign.
//   strconv.ParseInt: parsing "abc": invalid syntax
//   strconv.ParseUint: parsing "70000": value out of range
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace base {

const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

// bits: 8, 16, 32 or 64.
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// ParseInt for the platform int (64 bits), reporting as "strconv.Atoi".
Result<int64_t> Atoi(std::string_view s);

std::string Itoa(int64_t v);

}  // namespace base
