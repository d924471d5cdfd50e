#pragma once
// Pieces the SIP transports (TCP, WS, UDP) share.
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "pkg/base/error.hpp"
#include "pkg/base/netaddr.hpp"
#include "pkg/braxo/sip/message.hpp"
#include "pkg/braxo/sip/transport.hpp"

namespace braxo::sip {

// Whether pred holds for every byte of d (true for an empty d).
inline bool allBytes(std::string_view d, bool (*pred)(char)) {
  for (char c : d) {
    if (!pred(c)) return false;
  }
  return true;
}
inline bool isNul(char c) { return c == '\0'; }
inline bool isCRLF(char c) { return c == '\r' || c == '\n'; }

// Writes msg in one Write on conn; raddr names the peer in the error.
template <class Conn>
base::Result<void> writeWholeMessage(Conn& conn, const std::string& raddr, const Message& msg) {
  PooledBuffer buf;
  buf->clear();
  msg.StringWrite(*buf);
  auto n = conn.Write(buf->data(), buf->size());
  if (!n.ok()) return base::WithCause(fmt::format("conn {} write err={}", raddr, n.error().Message()), n.error());
  if (*n == 0) return base::New("wrote 0 bytes");
  if (*n != buf->size()) return base::New("fail to write full message");
  return {};
}

// addr ("host:port", the host an IP literal or empty) as a host address.
base::Result<base::HostAddr> resolveIPAddr(const std::string& addr);

}  // namespace braxo::sip
