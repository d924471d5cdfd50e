// The escaping of log texts on arbitrary bytes: the result is valid UTF-8,
// holds no control character but tab, LF and CR (none of those two in an
// attribute value), and leaves clean text unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/logging/logging_internal.hpp"
#include "pkg/base/strings.hpp"

namespace {
void checkClean(const std::string& s, bool allowLineBreaks) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    char32_t r = base::DecodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) std::abort();  // invalid UTF-8 left in
    if (r < 0x20 && r != '\t' && !(allowLineBreaks && (r == '\n' || r == '\r'))) std::abort();
    if (r >= 0x7F && r <= 0x9F) std::abort();
    i += len;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using calvox::logging::internal::MessageFormatter;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string msg = MessageFormatter::sanitizeString(in);
  checkClean(msg, true);
  if (MessageFormatter::sanitizeString(msg) != msg) std::abort();  // escaping twice changes nothing more
  std::string value = MessageFormatter::sanitizeValue(base::Value(std::string(in)));
  checkClean(value, false);
  std::string err = MessageFormatter::sanitizeValue(base::Value(base::New(std::string(in))));
  if (err.find_first_of("\r\n") != std::string::npos) std::abort();
  return 0;
}
