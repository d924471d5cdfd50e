#pragma once
// Pieces the SIP transports (TCP, WS, UDP) share.
#include <memory>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "pkg/base/error.hpp"
#include "pkg/base/net.hpp"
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
// A read that only keeps a connection alive: at most four bytes of CR and LF.
inline bool isKeepAlive(std::string_view d) { return d.size() <= 4 && allBytes(d, isCRLF); }
// The errors that end a read loop because the connection closed.
inline bool endedByClose(const base::Error& err) {
  return base::Is(err, base::ErrNetClosed()) || base::Is(err, base::ErrEOF());
}

// The loop of a stream connection's read task: reads into one buffer of
// TransportBufferReadSize until read fails, handing each read to onData,
// which returns false to end the loop. Returns the read's error, or none
// when onData ended the loop. The buffer is left uninitialised: a read
// touches only the pages it fills.
template <class Read, class OnData>
base::Error readLoop(Read&& read, OnData&& onData) {
  std::unique_ptr<char[]> buf(new char[TransportBufferReadSize]);
  for (;;) {
    auto r = read(buf.get(), TransportBufferReadSize);
    if (!r.ok()) return r.error();
    if (!onData(std::string_view(buf.get(), *r))) return {};
  }
}

// The end of a stream connection's read task: conn leaves the pool under
// raddr (and under laddr when it was dialled) and is closed.
void dropStreamConnection(ConnectionPool& pool, const base::Logger& log, const ConnectionPtr& conn,
                          const std::string& laddr, const std::string& raddr, bool dialled);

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
