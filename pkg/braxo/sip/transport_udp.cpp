#include "pkg/braxo/sip/transport_udp.hpp"

#include <unordered_set>
#include <vector>

#include "fmt/format.h"
#include "pkg/base/log_limit.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/task.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/sip.hpp"
#include "pkg/braxo/sip/transport_common.hpp"

namespace braxo::sip {

// ---- UDPConnection ----

namespace {
// Ref writes no line; a count reaching 0 closes through Close.
constexpr CountedConnection::LogTexts kUDPLog{nullptr, "UDP reference decrement", "UDP ref went negative", nullptr,
                                              "UDP listener doing hard close"};
}  // namespace

UDPConnection::UDPConnection(std::shared_ptr<base::UdpSocket> conn, std::string addr, bool listener, int64_t refcount)
    : CountedConnection(kUDPLog, refcount),
      PacketConn(std::move(conn)),
      PacketAddr(std::move(addr)),
      Listener(listener) {}

std::vector<base::Attr> UDPConnection::logAttrs(int64_t n, bool hard) const {
  if (hard) return base::Attrs("ip", PacketAddr, "ref", n);
  return base::Attrs("src", PacketAddr, "dst", RemoteAddr().String(), "ref", n);
}

NetAddr UDPConnection::LocalAddr() const { return NetAddr{"udp", PacketConn->LocalAddr()}; }

base::Result<base::UdpSocket::Packet> UDPConnection::ReadFrom(char* buf, size_t len) {
  auto r = PacketConn->ReadFrom(buf, len);
  if (r.ok() && SIPDebug.load(std::memory_order_relaxed)) {
    logSIPRead("UDP", PacketAddr, r->from.String(), std::string_view(buf, r->n));
  }
  return r;
}

base::Result<size_t> UDPConnection::ReadMany(char* buf, size_t each, size_t count, base::UdpSocket::Packet* out) {
  auto r = PacketConn->ReadMany(buf, each, count, out);
  if (r.ok() && SIPDebug.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < *r; ++i) {
      logSIPRead("UDP", PacketAddr, out[i].from.String(), std::string_view(buf + i * each, out[i].n));
    }
  }
  return r;
}

base::Result<size_t> UDPConnection::WriteTo(const char* buf, size_t len, const base::HostAddr& to) {
  auto r = PacketConn->WriteTo(buf, len, to);
  if (r.ok() && SIPDebug.load(std::memory_order_relaxed)) {
    logSIPWrite("UDP", PacketAddr, to.String(), std::string_view(buf, len));
  }
  return r;
}

namespace {
// Where a message goes: only IP literals are sent to (a zero address would
// reach the local host).
base::Result<base::HostAddr> destinationOf(const Message& msg, const std::string& laddr) {
  auto hp = ParseAddr(msg.Destination());
  if (!hp.ok()) return hp.error();
  auto ip = base::IpAddr::Parse(hp->host);
  if (!ip) {
    return base::New(
        fmt::format("udp conn {} err. destination host {} is not an IP address", laddr, base::Quote(hp->host)));
  }
  return base::HostAddr{*ip, hp->port == 0 ? DefaultUdpPort : hp->port};
}
}  // namespace

base::Result<void> UDPConnection::writeDatagram(const char* data, size_t len, const base::HostAddr& to) {
  auto n = WriteTo(data, len, to);
  if (!n.ok()) return base::WithCause(fmt::format("udp conn {} err. {}", PacketAddr, n.error().Message()), n.error());
  if (*n == 0) return base::New("wrote 0 bytes");
  if (*n != len) return base::New("fail to write full message");
  return {};
}

base::Result<void> UDPConnection::WriteMsg(const Message& msg) {
  PooledBuffer buf;
  msg.StringWrite(*buf);
  if (buf->size() > static_cast<size_t>(UDPMTUSize - 200)) return ErrUDPMTUCongestion();
  auto to = destinationOf(msg, PacketAddr);
  if (!to.ok()) return to.error();
  return writeDatagram(buf->data(), buf->size(), *to);
}

base::Result<UDPConnection::Datagram> UDPConnection::Encode(const Message& msg) {
  PooledBuffer buf;
  msg.StringWrite(*buf);
  if (buf->size() > static_cast<size_t>(UDPMTUSize - 200)) return ErrUDPMTUCongestion();
  auto to = destinationOf(msg, PacketAddr);
  if (!to.ok()) return to.error();
  return Datagram{std::string(buf->data(), buf->size()), *to};  // kept: exactly its size
}

base::Result<void> UDPConnection::WriteDatagram(const Datagram& d) {
  return writeDatagram(d.data.data(), d.data.size(), d.to);
}

// ---- transportUDP ----

base::Result<base::HostAddr> transportUDP::ResolveAddr(const std::string& addr) { return resolveIPAddr(addr); }

base::Result<void> transportUDP::Serve(const std::shared_ptr<base::UdpSocket>& sock, MessageHandler handler,
                                       const std::function<void()>& onReady) {
  std::string laddr = sock->LocalAddr().String();
  log_.Debug("Server adding to pool", "key", laddr);
  log_.Debug("begin listening", "network", "UDP", "addr", laddr);

  // A served socket takes every peer's requests: room for a burst that
  // arrives while the read task is busy (taken from memory only when used).
  if (base::Error e = sock->SetReadBuffer(UDPServeReadBuffer).error(); !e.ok())
    log_.Debug("UDP read buffer not set", "addr", laddr, "error", e);
  auto conn = std::make_shared<UDPConnection>(sock, laddr, true, 0);
  pool_.Add(laddr, conn);
  if (auto hp = base::SplitHostPort(laddr); hp.ok()) {
    std::string normalised = base::JoinHostPort(hp->host, hp->port);
    if (normalised != laddr) pool_.Add(normalised, conn);
    pool_.Add(hp->host + ":" + hp->port, conn);
  }
  if (onReady) onReady();
  base::Error err = readListenerConnection(conn, laddr, handler).error();
  if (base::Is(err, base::ErrNetClosed())) return {};
  return err;
}

base::Result<void> transportUDP::readListenerConnection(const std::shared_ptr<UDPConnection>& conn,
                                                        const std::string& laddr, const MessageHandler& handler) {
  // Left uninitialised: a datagram touches only the pages it fills, so an
  // idle listener keeps no more resident than the datagrams it read.
  std::unique_ptr<char[]> buf(new char[size_t{TransportBufferReadSize} * UDPReadBatch]);
  base::UdpSocket::Packet pkts[UDPReadBatch];
  // Accepted sources as a set: a peer that alternates with others is kept once.
  std::unordered_set<std::string> accepted;
  accepted.reserve(64);
  std::string last;
  const base::HostAddr local = conn->PacketConn->LocalAddr();
  base::Error err;
  for (;;) {
    // Every datagram queued is taken in one call, and handled in arrival
    // order; the pool's threads for their handlers are woken once for them.
    auto n = conn->ReadMany(buf.get(), TransportBufferReadSize, UDPReadBatch, pkts);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    base::GoBatch batch;
    for (size_t i = 0; i < *n; ++i) {
      const std::string_view data(buf.get() + i * TransportBufferReadSize, pkts[i].n);
      if (allBytes(data, isNul)) continue;
      std::string src = pkts[i].from.String();
      if (src != last) {
        pool_.Add(src, conn);
        accepted.insert(src);
      }
      parseAndHandle(data, src, local, handler);
      last = std::move(src);
    }
  }

  if (base::Is(err, base::ErrNetClosed())) {
    log_.Debug("Read connection closed", "laddr", laddr, "error", err);
  } else {
    log_.Error("Read connection error", "laddr", laddr, "error", err);
  }
  pool_.DeleteMultiple(std::vector<std::string>(accepted.begin(), accepted.end()));
  log_.Debug("Read listener connection stopped", "laddr", laddr);
  if (base::Error e = pool_.CloseAndDelete(conn, laddr).error(); !e.ok())
    log_.Warn("connection pool not clean cleanup", "error", e);
  return err;
}

void transportUDP::parseAndHandle(std::string_view data, const std::string& src, const base::HostAddr& local,
                                  const MessageHandler& handler) {
  if (isKeepAlive(data)) {
    log_.Debug("Keep alive CRLF received");
    return;
  }
  auto msg = parser_->ParseSIP(data);
  if (!msg.ok()) {
    // Anybody can send a datagram: one line now and then, with the number left out.
    static base::LogLimit unparsable;
    unparsable.Error(log_, "failed to parse", "data", data, "error", msg.error());
    return;
  }
  MessagePtr m = std::move(*msg);
  m->SetTransport("UDP");
  m->SetSource(src);
  if (Request* req = m->AsRequest()) {
    req->Laddr.IP = local.ip;
    req->Laddr.Port = local.port;
  }
  handler(std::move(m));
}

base::Result<ConnectionPtr> transportUDP::CreateConnection(const base::Context& ctx, const Addr& laddr,
                                                           const Addr& raddr, MessageHandler handler) {
  (void)ctx;  // binding a UDP socket does not block
  std::string laddrStr = laddr.String();
  std::string raddrStr = raddr.String();
  log_.Debug("Looking for connection", "laddr", laddrStr);
  if (auto c = pool_.Get(laddrStr)) {
    log_.Debug("Reusing existing connection", "laddr", laddrStr);
    pool_.Add(raddrStr, c);
    return c;
  }
  if (laddr.IP && laddr.IP->IsValid() && laddr.Port > 0) {
    std::string ipText = laddr.IP->String();
    std::string port = std::to_string(laddr.Port);
    std::string bracketed = ipText.find(':') != std::string::npos ? "[" + ipText + "]:" + port : ipText + ":" + port;
    for (const std::string& key : {laddrStr, bracketed, ipText + ":" + port}) {
      log_.Debug("Checking pool key", "key", key);
      if (auto c = pool_.Get(key)) {
        log_.Debug("Found existing listener for reuse", "key", key, "laddr", laddrStr);
        pool_.Add(laddrStr, c);
        pool_.Add(raddrStr, c);
        return c;
      }
    }
  }

  bool hasIP = laddr.IP && laddr.IP->IsValid();
  std::string network = "udp";
  if (!hasIP && raddr.IP && (raddr.IP->Is4() || raddr.IP->Is4In6())) network = "udp4";
  base::HostAddr bind{hasIP ? *laddr.IP : base::IpAddr(), laddr.Port};
  auto sock = base::UdpSocket::Listen(network, bind);
  if (!sock.ok()) return sock.error();

  auto conn = std::make_shared<UDPConnection>(*sock, (*sock)->LocalAddr().String(), false, IdleConnection + 2);
  log_.Debug("New connection", "raddr", raddrStr);
  pool_.Add(conn->PacketAddr, conn);
  pool_.Add(raddrStr, conn);

  // The read task keeps the transport alive until the socket closes.
  base::Go([self = shared_from_this(), conn, handler = std::move(handler), raddrStr] {
    (void)self->readListenerConnection(conn, conn->PacketAddr, handler);
    self->pool_.Delete(raddrStr);
  });
  return ConnectionPtr(conn);
}

}  // namespace braxo::sip
