#pragma once
// The network: the configured interface, port ranges and UDP sockets.
//
// Part of the service's contracts (internal/types/types.hpp gathers them all).
#include "internal/types/common.hpp"

namespace base {
class UdpSocket;
}

namespace calvox::types {

// The record of the packet-capture hook; nothing in the service creates one.
struct CapturedPacket {
  std::string Data;
  NetAddr Addr;
  std::string Direction;
  base::WallTime Timestamp{};
};

// What ReadFrom / ReadFromUDP of a UDPConnection give.
struct UDPReadResult {
  size_t N = 0;  // bytes placed in the buffer
  UDPAddr Addr;  // the sender
};

// GetLocalIP gives an address text even on failure (the "127.0.0.1"
// fallback), so it carries both.
struct LocalIPResult {
  std::string IP;
  base::Error Err;  // empty on success
};

// A bound UDP socket.
class UDPConnection {
 public:
  virtual ~UDPConnection() = default;
  // Closes the socket; a blocked read returns with an error; a second Close
  // reports an error.
  virtual base::Result<void> Close() = 0;
  // The bound address (readable after Close too).
  virtual NetAddr LocalAddr() = 0;
  // One datagram into buf (a longer one is cut to len).
  virtual base::Result<UDPReadResult> ReadFrom(char* buf, size_t len) = 0;
  virtual base::Result<UDPReadResult> ReadFromUDP(char* buf, size_t len) = 0;
  // A zero time point clears the deadline. A passed read deadline fails reads
  // with base::ErrIOTimeout().
  virtual base::Result<void> SetDeadline(base::TimePoint t) = 0;
  virtual base::Result<void> SetReadDeadline(base::TimePoint t) = 0;
  virtual base::Result<void> SetWriteDeadline(base::TimePoint t) = 0;
  // Sends one datagram; gives the number of bytes sent.
  virtual base::Result<size_t> WriteTo(const char* data, size_t len, const NetAddr& addr) = 0;
  virtual base::Result<size_t> WriteToUDP(const char* data, size_t len, const UDPAddr& addr) = 0;
  // The socket underneath when it is the runtime's, for a reader that waits
  // on its descriptor in an event loop; null otherwise.
  virtual std::shared_ptr<base::UdpSocket> NativeSocket() { return nullptr; }
};

// The configured network interface, the port ranges and UDP listening.
class NetworkProvider {
 public:
  virtual ~NetworkProvider() = default;
  // The local port of a bound socket.
  virtual base::Result<int64_t> GetConnectionPort(const std::shared_ptr<UDPConnection>& conn) = 0;
  // The interface's IPv4 address with that port.
  virtual base::Result<UDPAddr> GetLocalAddress(int64_t port) = 0;
  // The interface's IPv4 address as text; on failure "127.0.0.1" and the error.
  virtual LocalIPResult GetLocalIP() = 0;
  virtual int64_t GetMediaMaxPort() = 0;
  virtual int64_t GetMediaMinPort() = 0;
  virtual int64_t GetSipMaxPort() = 0;
  virtual int64_t GetSipMinPort() = 0;
  // Binds a UDP socket of the named network ("udp", "udp4", "udp6").
  virtual base::Result<std::shared_ptr<UDPConnection>> ListenUDP(const std::string& network, const UDPAddr& laddr) = 0;
  // Accepts a capture hook and does nothing with it.
  virtual void SetPacketCapture(std::shared_ptr<PacketCapture> capture) = 0;
};

// A capture hook that nothing implements.
class PacketCapture {
 public:
  virtual ~PacketCapture() = default;
  virtual void CaptureIncoming(const std::string& data, const NetAddr& addr) = 0;
  virtual void CaptureOutgoing(const std::string& data, const NetAddr& addr) = 0;
  virtual void Clear() = 0;
  virtual std::vector<CapturedPacket> GetCapturedPackets() = 0;
};

}  // namespace calvox::types
