/*
 * Converts IP addresses, prefixes and host:port pairs between text, raw bytes and the system's
 * socket address structures. Valid addresses are built through FromBytes, which sets bytes and
 * length together; that length (4, 16, or 0 for an absent address) then selects the branch
 * elsewhere. IPv4-mapped IPv6 addresses print and classify as IPv4, yet keep their 16-byte form
 * for prefix matching and socket conversion. SplitHostPort works on text alone and leaves both
 * halves unparsed.
 */
#include "pkg/base/netaddr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"

namespace base {

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes, 4);
}

IpAddr IpAddr::V6Any() {
  uint8_t bytes[16] = {};
  return FromBytes(bytes, 16);
}

// Any other length yields the invalid address instead of an error. For 4 bytes the remaining 12
// stay zero, which equality relies on because it compares the whole array.
IpAddr IpAddr::FromBytes(const uint8_t* bytes, size_t len) {
  IpAddr ip;
  if (len != 4 && len != 16) return ip;
  std::memcpy(ip.bytes_.data(), bytes, len);
  ip.len_ = static_cast<uint8_t>(len);
  return ip;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view s) {
  // The limit keeps the copy and its terminator inside buf; inet_pton needs a terminated string,
  // which a string_view does not promise.
  if (s.empty() || s.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  uint8_t out[16];
  if (s.find(':') == std::string_view::npos) {
    // inet_pton accepts no leading zeros in IPv4 on glibc; check anyway
    // (without splitting: every send parses its destination).
    for (size_t start = 0; start <= s.size();) {
      size_t dot = s.find('.', start);
      // Treating the end as a dot moves start to size + 1 after the last part, which ends the
      // loop.
      if (dot == std::string_view::npos) dot = s.size();
      if (dot - start > 1 && s[start] == '0') return std::nullopt;
      start = dot + 1;
    }
    if (inet_pton(AF_INET, buf, out) != 1) return std::nullopt;
    return FromBytes(out, 4);
  }
  if (inet_pton(AF_INET6, buf, out) != 1) return std::nullopt;
  return FromBytes(out, 16);
}

bool IpAddr::Is4In6() const {
  if (len_ != 16) return false;
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes_.data(), prefix, 12) == 0;
}

IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return FromBytes(bytes_.data() + 12, 4);
}

bool IpAddr::IsUnspecified() const {
  if (!IsValid()) return false;
  IpAddr u = Unmap();
  for (size_t i = 0; i < u.len_; ++i) {
    if (u.bytes_[i]) return false;
  }
  return true;
}

bool IpAddr::IsLoopback() const {
  IpAddr u = Unmap();
  if (u.len_ == 4) return u.bytes_[0] == 127;
  if (u.len_ != 16) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (u.bytes_[i]) return false;
  }
  return u.bytes_[15] == 1;
}

std::string IpAddr::String() const {
  if (!IsValid()) return "";
  char buf[INET6_ADDRSTRLEN];
  IpAddr u = Unmap();
  if (u.len_ == 4) {
    inet_ntop(AF_INET, u.bytes_.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, u.bytes_.data(), buf, sizeof buf);
  }
  return buf;
}

Result<IpPrefix> IpPrefix::Parse(std::string_view s) {
  size_t slash = s.rfind('/');
  auto fail = [&](std::string_view why) { return New("netip.ParsePrefix(" + Quote(s) + "): " + std::string(why)); };
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = IpAddr::Parse(s.substr(0, slash));
  if (!ip) return fail("ParseAddr(" + Quote(s.substr(0, slash)) + "): unable to parse IP");
  std::string_view bits = s.substr(slash + 1);
  // Leaves one spelling per length: "0" and "8" pass, "08" and "+8" do not.
  if (bits.empty() || (bits.size() > 1 && bits[0] == '0') || bits[0] == '+' || bits[0] == '-') {
    return fail("bad bits after slash: " + Quote(bits));
  }
  auto n = ParseInt(bits);
  // A mapped address is not Is4, so its prefix length may go up to 128.
  int max = ip->Is4() ? 32 : 128;
  if (!n.ok() || *n < 0 || *n > max) return fail("bad bits after slash: " + Quote(bits));
  IpPrefix p;
  p.addr_ = *ip;
  p.bits_ = static_cast<int>(*n);
  return p;
}

bool IpPrefix::Contains(const IpAddr& ip) const {
  // Equal lengths also keep the byte comparisons below within both addresses. A
  // default-constructed prefix contains nothing.
  if (!addr_.IsValid() || !ip.IsValid() || ip.Len() != addr_.Len()) return false;
  int full = bits_ / 8;
  if (std::memcmp(ip.Bytes(), addr_.Bytes(), full) != 0) return false;
  int rest = bits_ % 8;
  // Besides being the answer for whole-byte prefixes, this return keeps the code below from
  // indexing past the address: a /128 has full = 16.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (ip.Bytes()[full] & mask) == (addr_.Bytes()[full] & mask);
}

IpPrefix IpPrefix::Masked() const {
  IpPrefix p = *this;
  if (!addr_.IsValid()) return p;
  uint8_t b[16];
  std::memcpy(b, addr_.Bytes(), addr_.Len());
  for (size_t i = 0; i < addr_.Len(); ++i) {
    int keep = bits_ - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    if (keep <= 0) {
      b[i] = 0;
    } else {
      b[i] &= static_cast<uint8_t>(0xFF << (8 - keep));
    }
  }
  p.addr_ = IpAddr::FromBytes(b, addr_.Len());
  return p;
}

std::string IpPrefix::String() const {
  if (!addr_.IsValid()) return "invalid Prefix";
  // An IPv4-mapped prefix keeps its IPv6 form, as netip prints it.
  if (addr_.Is4In6()) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, addr_.Bytes(), buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(bits_);
  }
  return addr_.String() + "/" + std::to_string(bits_);
}

std::string HostAddr::String() const { return JoinHostPort(ip.String(), port); }

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return New("address " + std::string(hostport) + ": " + std::string(why));
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  // Where the searches for stray brackets begin; the bracketed form moves them past its own pair.
  size_t j = 0, k = 0;
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    // In [::1]:80 the bracket ends at 4 and the last colon is at 5, so they meet. In [::1]80 the
    // last colon is inside the brackets, and in [::1]:80:90 it lies further right; the next
    // character picks the message.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An unbracketed ::1:80 is refused, since nothing shows where the address ends and the port
    // begins.
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  // Either half may be empty and the port need not be a number; ":" gives two empty strings.
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + (bracket ? 3 : 1));  // exactly: a short one stays in place
  if (bracket) {
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(port);
  return out;
}

std::string JoinHostPort(std::string_view host, int port) { return JoinHostPort(host, std::to_string(port)); }

unsigned ToSockaddr(const HostAddr& a, sockaddr_storage& out) {
  // Also zeroes the fields not set below, such as the IPv6 flow information and scope id.
  std::memset(&out, 0, sizeof out);
  IpAddr ip = a.ip.IsValid() ? a.ip : IpAddr::V4Any();
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(a.port));
    std::memcpy(&sin->sin_addr, ip.Bytes(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(a.port));
  std::memcpy(&sin6->sin6_addr, ip.Bytes(), 16);
  return sizeof(sockaddr_in6);
}

// Null or another address family gives an absent address with port 0. A mapped sender keeps its 16
// bytes, so it does not compare equal to the same address in 4-byte form.
HostAddr FromSockaddr(const sockaddr* sa) {
  HostAddr a;
  if (!sa) return a;
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    a.ip = IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4);
    a.port = ntohs(sin->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.ip = IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16);
    a.port = ntohs(sin6->sin6_port);
  }
  return a;
}

}  // namespace base
