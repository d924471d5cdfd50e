#pragma once
// IP addresses, prefixes and host:port texts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

struct sockaddr;
struct sockaddr_storage;

namespace base {

class IpAddr {
 public:
  IpAddr() = default;  // the invalid (absent) address
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr FromBytes(const uint8_t* bytes, size_t len);  // len 4 or 16
  static IpAddr V4Any() { return V4(0, 0, 0, 0); }
  static IpAddr V6Any();
  static IpAddr V4Loopback() { return V4(127, 0, 0, 1); }

  // Parses an IPv4 dotted quad (no leading zeros) or an IPv6 text (no zone).
  static std::optional<IpAddr> Parse(std::string_view s);

  bool IsValid() const { return len_ != 0; }
  // A 4-byte address (not an IPv4-mapped IPv6 one).
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  bool Is4In6() const;
  // IPv4-mapped IPv6 addresses become 4-byte ones; others are unchanged.
  IpAddr Unmap() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;
  size_t Len() const { return len_; }
  const uint8_t* Bytes() const { return bytes_.data(); }

  // Dotted IPv4, compressed IPv6; an IPv4-mapped address prints as IPv4; an
  // invalid address prints as "".
  std::string String() const;

  bool operator==(const IpAddr& o) const { return len_ == o.len_ && bytes_ == o.bytes_; }
  bool operator!=(const IpAddr& o) const { return !(*this == o); }
  bool operator<(const IpAddr& o) const { return len_ != o.len_ ? len_ < o.len_ : bytes_ < o.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// An IP prefix such as 10.0.0.0/8. As with Go's netip, an IPv4 prefix never
// contains an IPv6 address (not even an IPv4-mapped one) and vice versa.
class IpPrefix {
 public:
  IpPrefix() = default;
  static Result<IpPrefix> Parse(std::string_view s);
  bool Contains(const IpAddr& ip) const;
  int Bits() const { return bits_; }
  const IpAddr& Addr() const { return addr_; }
  // The prefix with the host bits cleared.
  IpPrefix Masked() const;
  std::string String() const;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

// A transport address: IP and port.
struct HostAddr {
  IpAddr ip;
  int port = 0;
  std::string String() const;  // host:port, IPv6 in brackets
  bool operator==(const HostAddr& o) const { return ip == o.ip && port == o.port; }
};

// Splits "host:port", "[v6]:port"; errors read "address <text>: <reason>".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", with the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

// Socket address conversion. ToSockaddr returns the length written.
unsigned ToSockaddr(const HostAddr& a, sockaddr_storage& out);
HostAddr FromSockaddr(const sockaddr* sa);

}  // namespace base
