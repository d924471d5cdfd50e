#pragma once
// The network provider: the configured interface's IPv4 address, the SIP and
// media port ranges, and UDP listening. Built once from the "sip" section of
// the configuration; never changed afterwards, so it may be used from any
// task at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/types/network.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/net.hpp"

namespace calvox::config {
struct Sip;
}

namespace calvox::utils {

// A bound UDP socket on the runtime's socket wrapper.
class UDPConn : public types::UDPConnection {
 public:
  explicit UDPConn(std::shared_ptr<base::UdpSocket> socket) : socket_(std::move(socket)) {}

  base::Result<void> Close() override;
  types::NetAddr LocalAddr() override;
  base::Result<types::UDPReadResult> ReadFrom(char* buf, size_t len) override;
  base::Result<types::UDPReadResult> ReadFromUDP(char* buf, size_t len) override;
  base::Result<void> SetDeadline(base::TimePoint t) override;
  base::Result<void> SetReadDeadline(base::TimePoint t) override;
  base::Result<void> SetWriteDeadline(base::TimePoint t) override;
  base::Result<size_t> WriteTo(const char* data, size_t len, const types::NetAddr& addr) override;
  base::Result<size_t> WriteToUDP(const char* data, size_t len, const types::UDPAddr& addr) override;

  std::shared_ptr<base::UdpSocket> NativeSocket() override { return socket_; }

  // The socket underneath, for code that drives it directly.
  const std::shared_ptr<base::UdpSocket>& Socket() const { return socket_; }

 private:
  std::shared_ptr<base::UdpSocket> socket_;
};

// Lists an interface's addresses (InterfaceAddrs below, or a stand-in in tests).
using InterfaceAddrsFunc = std::function<base::Result<std::vector<base::IpAddr>>(const std::string& name)>;

class NetworkProvider : public types::NetworkProvider {
 public:
  // Copies the interface name and the four port bounds of the "sip" section;
  // validates nothing.
  explicit NetworkProvider(const config::Sip& sip);
  // listAddrs defaults to the system's interface table.
  NetworkProvider(std::string interfaceName, int64_t mediaMinPort, int64_t mediaMaxPort, int64_t sipMinPort,
                  int64_t sipMaxPort, InterfaceAddrsFunc listAddrs = nullptr);

  base::Result<int64_t> GetConnectionPort(const std::shared_ptr<types::UDPConnection>& conn) override;
  base::Result<types::UDPAddr> GetLocalAddress(int64_t port) override;
  types::LocalIPResult GetLocalIP() override;
  int64_t GetMediaMaxPort() override { return mediaMaxPort_; }
  int64_t GetMediaMinPort() override { return mediaMinPort_; }
  int64_t GetSipMaxPort() override { return sipMaxPort_; }
  int64_t GetSipMinPort() override { return sipMinPort_; }
  base::Result<std::shared_ptr<types::UDPConnection>> ListenUDP(const std::string& network,
                                                                const types::UDPAddr& laddr) override;
  void SetPacketCapture(std::shared_ptr<types::PacketCapture> capture) override;

 private:
  const std::string interfaceName_;
  const int64_t mediaMinPort_;
  const int64_t mediaMaxPort_;
  const int64_t sipMinPort_;
  const int64_t sipMaxPort_;
  const InterfaceAddrsFunc listAddrs_;
  // The last address found, reused for a second: every softphone start asks
  // several times, and a burst of starts would read the interface table
  // thousands of times a second. A failed lookup is not kept.
  base::Mutex localMu_;
  std::string localIP_ GUARDED_BY(localMu_);
  std::chrono::steady_clock::time_point localUntil_ GUARDED_BY(localMu_){};
};

std::shared_ptr<NetworkProvider> NewNetworkProvider(const config::Sip& sip);

// The addresses of the named interface in the order the system lists them,
// or the lookup's error.
base::Result<std::vector<base::IpAddr>> InterfaceAddrs(const std::string& name);
// The text of the first IPv4 address (4-byte or IPv4-mapped) among addrs.
std::optional<std::string> FirstIPv4(const std::vector<base::IpAddr>& addrs);

// Resolves a "host:port" text to a UDP address. An IP literal is taken as
// it is; a name is looked up with the system's resolver and its first IPv4
// address is preferred; an empty host gives the unspecified address. An IPv6
// literal must be in square brackets. The port is a decimal number or a
// service name. Errors read "address <text>: <reason>". May block on DNS.
base::Result<types::UDPAddr> ResolveUDPAddr(std::string_view hostport);

}  // namespace calvox::utils
