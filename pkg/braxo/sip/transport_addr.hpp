#pragma once
// Network addresses of the SIP layers and the default ports of the transports.
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/netaddr.hpp"

namespace braxo::sip {

inline constexpr int DefaultUdpPort = 5060;
inline constexpr int DefaultTcpPort = 5060;
inline constexpr int DefaultTlsPort = 5061;
inline constexpr int DefaultWsPort = 80;
inline constexpr int DefaultWssPort = 443;

// "ws" 80, "wss" 443, "tls" 5061 (ASCII case ignored), anything else 5060.
int DefaultPort(std::string_view transport);

struct Addr {
  std::optional<base::IpAddr> IP;  // absent when only a name is known
  int Port = 0;
  std::string Hostname;

  // IP text (or Hostname), ":" and the port; a host holding ":" is bracketed.
  std::string String() const;
  // Copies Hostname and Port into d, and a fresh IP when this has one (an
  // absent IP leaves d's as it was).
  void Copy(Addr& d) const;
};

struct HostAndPort {
  std::string host;
  int port = 0;
};
// Splits host and port as SplitHostPort does and converts the port as a
// signed decimal.
base::Result<HostAndPort> ParseAddr(std::string_view addr);

}  // namespace braxo::sip
