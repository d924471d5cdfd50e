/*
 * Supplies UDP sockets and the addresses to bind them to. UDPConn passes reads, writes and
 * deadlines to the socket it shares ownership of, turning results into the types of the interface.
 * NetworkProvider finds the IPv4 address of its interface through a replaceable lister, keeps a
 * found one for a short time under a mutex, and builds bind addresses from it. ResolveUDPAddr
 * works without a provider and handles the port first, then the host. Failures come back as error
 * results, not exceptions.
 */
#include "internal/utils/network.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/config/config.hpp"
#include "internal/logging/logging.hpp"
#include "pkg/base/netaddr.hpp"
#include "pkg/base/strconv.hpp"

namespace calvox::utils {

// ---------------------------------------------------------------------------
// UDPConn

base::Result<void> UDPConn::Close() { return socket_->Close(); }

// Has no closed check: the address can still be read after Close.
types::NetAddr UDPConn::LocalAddr() { return socket_->LocalAddr(); }

base::Result<types::UDPReadResult> UDPConn::ReadFrom(char* buf, size_t len) { return ReadFromUDP(buf, len); }

// The count is what was stored in buf; a datagram longer than len is cut to fit.
base::Result<types::UDPReadResult> UDPConn::ReadFromUDP(char* buf, size_t len) {
  auto r = socket_->ReadFrom(buf, len);
  if (!r.ok()) return r.error();
  return types::UDPReadResult{r->n, r->from};
}

base::Result<void> UDPConn::SetDeadline(base::TimePoint t) {
  // This check makes a deadline on a closed connection an error; the call below reports nothing
  // back to the caller. The two setters after this one follow the same rule.
  if (socket_->IsClosed()) return base::ErrNetClosed();
  socket_->SetDeadline(t);
  return {};
}

base::Result<void> UDPConn::SetReadDeadline(base::TimePoint t) {
  if (socket_->IsClosed()) return base::ErrNetClosed();
  socket_->SetReadDeadline(t);
  return {};
}

base::Result<void> UDPConn::SetWriteDeadline(base::TimePoint t) {
  if (socket_->IsClosed()) return base::ErrNetClosed();
  socket_->SetWriteDeadline(t);
  return {};
}

base::Result<size_t> UDPConn::WriteTo(const char* data, size_t len, const types::NetAddr& addr) {
  return WriteToUDP(data, len, addr);
}

base::Result<size_t> UDPConn::WriteToUDP(const char* data, size_t len, const types::UDPAddr& addr) {
  return socket_->WriteTo(data, len, addr);
}

// ---------------------------------------------------------------------------
// Interface addresses

base::Result<std::vector<base::IpAddr>> InterfaceAddrs(const std::string& name) {
  // IF_NAMESIZE counts the terminating zero, so 15 characters is the longest name. Asking for the
  // index separates a missing interface, which is an error, from one that exists without
  // addresses, which gives an empty list.
  if (name.empty() || name.size() >= IF_NAMESIZE || ::if_nametoindex(name.c_str()) == 0) {
    return base::New("route ip+net: no such network interface");
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // Saved at once, because building the message may allocate and change errno.
    int e = errno;
    return base::New(std::string("route ip+net: getifaddrs: ") + std::strerror(e));
  }
  std::vector<base::IpAddr> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The system lists an interface once per address, so the walk goes on after a match. Entries
    // without an address have a null ifa_addr.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr || name != it->ifa_name) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    base::HostAddr a = base::FromSockaddr(it->ifa_addr);
    if (a.ip.IsValid()) out.push_back(a.ip);
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> FirstIPv4(const std::vector<base::IpAddr>& addrs) {
  for (const auto& ip : addrs) {
    if (ip.Is4() || ip.Is4In6()) return ip.Unmap().String();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Name resolution

base::Result<types::UDPAddr> ResolveUDPAddr(std::string_view hostport) {
  auto fail = [&](std::string_view reason) {
    return base::New("address " + std::string(hostport) + ": " + std::string(reason));
  };
  auto hp = base::SplitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  // Stays 0 when the text ends in a bare colon, as in "host:".
  int port = 0;
  if (!hp->port.empty()) {
    auto n = base::ParseInt(hp->port, 64);
    // A number out of range is refused here and not tried as a service name, so "-1" reads
    // "invalid port"; text that ParseInt refuses goes to the service table.
    if (n.ok()) {
      if (*n < 0 || *n > 65535) return fail("invalid port");
      port = static_cast<int>(*n);
    } else {
      servent se{};
      servent* found = nullptr;
      char buf[1024];
      // A name that is not found can return 0 with a null result, so both are tested. The entry's
      // strings live in buf, which must outlast the use of found.
      if (::getservbyname_r(hp->port.c_str(), "udp", &se, buf, sizeof buf, &found) != 0 || found == nullptr) {
        return fail("unknown port");
      }
      // s_port is in network byte order.
      port = ntohs(static_cast<uint16_t>(found->s_port));
    }
  }
  if (hp->host.empty()) return types::UDPAddr{base::IpAddr(), port};
  // Literals return here and never reach the resolver, so they cannot block.
  if (auto ip = base::IpAddr::Parse(hp->host)) return types::UDPAddr{*ip, port};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return fail(std::string("lookup ") + hp->host + ": " + ::gai_strerror(rc));
  std::optional<base::IpAddr> v4, any;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    if (it->ai_addr == nullptr) continue;
    base::HostAddr a = base::FromSockaddr(it->ai_addr);
    if (!a.ip.IsValid()) continue;
    if (!any) any = a.ip;
    if (!v4 && (a.ip.Is4() || a.ip.Is4In6())) v4 = a.ip.Unmap();
  }
  ::freeaddrinfo(list);
  if (v4) return types::UDPAddr{*v4, port};
  if (any) return types::UDPAddr{*any, port};
  return fail("no suitable address found");
}

// ---------------------------------------------------------------------------
// NetworkProvider

NetworkProvider::NetworkProvider(const config::Sip& sip)
    : NetworkProvider(sip.Interface, sip.MediaMinPort, sip.MediaMaxPort, sip.SipMinPort, sip.SipMaxPort) {}

NetworkProvider::NetworkProvider(std::string interfaceName, int64_t mediaMinPort, int64_t mediaMaxPort,
                                 int64_t sipMinPort, int64_t sipMaxPort, InterfaceAddrsFunc listAddrs)
    : interfaceName_(std::move(interfaceName)),
      mediaMinPort_(mediaMinPort),
      mediaMaxPort_(mediaMaxPort),
      sipMinPort_(sipMinPort),
      sipMaxPort_(sipMaxPort),
      listAddrs_(listAddrs ? std::move(listAddrs) : InterfaceAddrsFunc(InterfaceAddrs)) {}

std::shared_ptr<NetworkProvider> NewNetworkProvider(const config::Sip& sip) {
  return std::make_shared<NetworkProvider>(sip);
}

// The lock covers only the kept address, never the lookup, so a slow interface table does not hold
// up other callers. Several callers that find the address expired may therefore each look it up,
// and the last to finish sets what is kept.
types::LocalIPResult NetworkProvider::GetLocalIP() {
  constexpr auto kLocalIPValidity = std::chrono::seconds(1);
  // Taken before the lookup, so the validity second includes the time the lookup takes.
  const auto now = std::chrono::steady_clock::now();
  {
    base::MutexLock lk(localMu_);
    // localUntil_ starts at the clock's epoch, so the first call finds nothing valid and goes on
    // to the lookup.
    if (now < localUntil_) return types::LocalIPResult{localIP_, {}};
  }
  base::Error err;
  auto addrs = listAddrs_(interfaceName_);
  if (addrs.ok()) {
    if (auto ip = FirstIPv4(*addrs)) {
      base::MutexLock lk(localMu_);
      localIP_ = *ip;
      localUntil_ = now + kLocalIPValidity;
      return types::LocalIPResult{*ip, {}};
    }
    err = base::New("no IPv4 address found for interface " + interfaceName_);
  } else {
    err = addrs.error();
  }
  logging::GetLogger().Error("GetLocalIP err: ", "error", err);
  // The loopback text comes with the error set, so a caller that needs the real address must look
  // at Err first.
  return types::LocalIPResult{"127.0.0.1", err};
}

// The address is looked up before the port is judged, so when both are bad the lookup's error is
// returned. Port 0 is accepted and lets the system pick one when binding.
base::Result<types::UDPAddr> NetworkProvider::GetLocalAddress(int64_t port) {
  auto local = GetLocalIP();
  if (!local.Err.ok()) return local.Err;
  // Resolve "ip:port" as a UDP address.
  if (port < 0 || port > 65535) {
    return base::New("address " + std::to_string(port) + ": invalid port");
  }
  // Only used in the error text; the result is built from the parsed address.
  std::string text = base::JoinHostPort(local.IP, static_cast<int>(port));
  auto ip = base::IpAddr::Parse(local.IP);
  if (!ip) return base::New("address " + text + ": no suitable address found");
  return types::UDPAddr{*ip, static_cast<int>(port)};
}

base::Result<std::shared_ptr<types::UDPConnection>> NetworkProvider::ListenUDP(const std::string& network,
                                                                               const types::UDPAddr& laddr) {
  auto sock = base::UdpSocket::Listen(network, laddr);
  if (!sock.ok()) return sock.error();
  // The socket's shared pointer moves into the new UDPConn, which the caller receives as the
  // interface type.
  return std::shared_ptr<types::UDPConnection>(std::make_shared<UDPConn>(std::move(*sock)));
}

base::Result<int64_t> NetworkProvider::GetConnectionPort(const std::shared_ptr<types::UDPConnection>& conn) {
  if (!conn) return base::New("no connection");
  auto hp = base::SplitHostPort(conn->LocalAddr().String());
  if (!hp.ok()) return hp.error();
  auto port = base::Atoi(hp->port);
  if (!port.ok()) return port.error();
  return *port;
}

void NetworkProvider::SetPacketCapture(std::shared_ptr<types::PacketCapture>) {}

}  // namespace calvox::utils
