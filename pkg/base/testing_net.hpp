#pragma once
// Loopback sockets for the tests of the stream layers (TLS, WebSocket).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

namespace base {

// The UDP sockets of this network namespace as /proc/net/udp and udp6 list
// them: the local address in the kernel's hex form ("0100007F" for 127.0.0.1,
// all zeros for a wildcard), the port, and the socket's inode.
struct UdpSocketEntry {
  std::string hexHost;
  int port = 0;
  std::string inode;
};

inline std::vector<UdpSocketEntry> UdpSockets() {
  std::vector<UdpSocketEntry> out;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      in >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      out.push_back({local.substr(0, colon), std::stoi(local.substr(colon + 1), nullptr, 16), inode});
    }
  }
  return out;
}

}  // namespace base
