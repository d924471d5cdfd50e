#pragma once
// Loopback sockets for the tests of the stream layers (TLS, WebSocket).
#include <gtest/gtest.h>

#include <memory>

#include "pkg/base/net.hpp"

namespace base {

// A connected loopback TCP pair: the dialled end and the accepted end.
struct TcpPair {
  std::shared_ptr<TcpConn> client, server;
};

// A zero clientReadLimit leaves the dialled end's reads unbounded.
inline TcpPair LoopbackTcpPair(Duration clientReadLimit = Duration::zero()) {
  auto l = TcpListener::Listen("tcp", HostAddr{IpAddr::V4Loopback(), 0});
  if (!l.ok()) {
    ADD_FAILURE() << l.error().Message();
    return {};
  }
  auto c = TcpConn::Dial(Context::Background(), "tcp", (*l)->LocalAddr());
  auto s = (*l)->Accept();
  (void)(*l)->Close();
  if (!c.ok() || !s.ok()) {
    ADD_FAILURE() << "dial or accept failed";
    return {};
  }
  if (clientReadLimit != Duration::zero()) (void)(*c)->SetReadDeadline(Clock::now() + clientReadLimit);
  return {*c, *s};
}

}  // namespace base
