// The INI reader and the number forms on arbitrary input: no crash, and what
// the reader returns obeys its own rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/config/ini.hpp"

namespace {
bool hasOuterBlank(const std::string& s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  // The emptiness test comes first because front() and back() are undefined on an empty string; an
  // empty name therefore passes.
  return !s.empty() && (blank(s.front()) || blank(s.back()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ini = calvox::config::ParseIni(text);
  if (ini.ok()) {
    for (const auto& [name, keys] : ini->Sections()) {
      if (name.find('\n') != std::string::npos || hasOuterBlank(name)) std::abort();
      for (const auto& [k, v] : keys) {
        if (k.empty() || k.find('\n') != std::string::npos || k.find('=') != std::string::npos || hasOuterBlank(k)) {
          std::abort();
        }
        // Values are held to less than keys: outer blanks and '=' may remain in them, but a line
        // break may not.
        if (v.find('\n') != std::string::npos) std::abort();
      }
    }
  } else if (ini.error().Message().rfind("line ", 0) != 0) {
    std::abort();
  }

  std::string_view head = text.substr(0, 40);
  int64_t n = 0;
  if (calvox::config::ParseNumber(head, n)) {
    int64_t back = 0;
    // Whatever form the input had, the decimal text of the number must be accepted and give the
    // same value, the extremes of int64_t included.
    if (!calvox::config::ParseNumber(std::to_string(n), back) || back != n) std::abort();
  }
  uint16_t u = 0;
  (void)calvox::config::ParseNumberU16(head, u);
  return 0;
}
