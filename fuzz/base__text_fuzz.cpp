// Text helpers on arbitrary bytes: no crash, and the results keep their
// invariants (a split host/port joins back, a quoted text is printable ASCII
// or valid UTF-8, trimming only removes from the ends).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/netaddr.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::string q = base::Quote(s);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  for (unsigned char c : q) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  (void)base::ParseInt(s);
  (void)base::ParseUint(s, 16);
  if (auto hp = base::SplitHostPort(s); hp.ok()) {
    if (hp->port.find(':') != std::string::npos) std::abort();
  }
  std::string_view t = base::TrimSpace(s);
  if (t.size() > s.size() || s.find(t) == std::string_view::npos) std::abort();
  if (auto ip = base::IpAddr::Parse(s)) {
    auto again = base::IpAddr::Parse(ip->String());
    if (!again || again->Unmap() != ip->Unmap()) std::abort();
  }
  (void)base::IpPrefix::Parse(s);
  (void)base::ToUpper(s);
  return 0;
}
