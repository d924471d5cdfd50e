#include "pkg/braxo/sip/transport_udp.hpp"

#include <cerrno>
#include <cstring>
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

void UDPConnection::logReads(const char* buf, size_t each, size_t n, const base::UdpSocket::Packet* out) const {
  if (!SIPDebug.load(std::memory_order_relaxed)) return;
  for (size_t i = 0; i < n; ++i) {
    logSIPRead("UDP", PacketAddr, out[i].from.String(), std::string_view(buf + i * each, out[i].n));
  }
}

base::Result<size_t> UDPConnection::ReadMany(char* buf, size_t each, size_t count, base::UdpSocket::Packet* out) {
  auto r = PacketConn->ReadMany(buf, each, count, out);
  if (r.ok()) logReads(buf, each, *r, out);
  return r;
}

base::Result<size_t> UDPConnection::TryReadMany(char* buf, size_t each, size_t count, base::UdpSocket::Packet* out) {
  auto r = PacketConn->TryReadMany(buf, each, count, out);
  if (r.ok()) logReads(buf, each, *r, out);
  return r;
}

namespace {
std::atomic<uint64_t> droppedSends{0};
}  // namespace

uint64_t UDPConnection::DroppedSends() { return droppedSends.load(std::memory_order_relaxed); }

base::Result<size_t> UDPConnection::WriteTo(const char* buf, size_t len, const base::HostAddr& to) {
  const bool mayWait = !base::Poller::OnPollerThread();
  auto r = mayWait ? PacketConn->WriteTo(buf, len, to) : PacketConn->TryWriteTo(buf, len, to);
  if (!r.ok() && !mayWait && base::Is(r.error(), base::ErrWouldBlock())) {
    // Lost as the network loses datagrams: a retransmission sends it again.
    uint64_t n = droppedSends.fetch_add(1, std::memory_order_relaxed) + 1;
    static base::LogLimit full;
    full.Warn(base::Default(), "UDP send buffer full, datagram dropped", "src", PacketAddr, "dst", to.String(),
              "dropped", n);
    return len;
  }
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

std::shared_ptr<UDPConnection> transportUDP::listen(const std::shared_ptr<base::UdpSocket>& sock,
                                                    const std::string& laddr) {
  log_.Debug("Server adding to pool", "key", laddr);
  log_.Debug("begin listening", "network", "UDP", "addr", laddr);

  // A served socket takes every peer's requests: room for a burst that
  // arrives while its reader is busy (taken from memory only when used).
  if (base::Error e = sock->SetReadBuffer(UDPServeReadBuffer).error(); !e.ok())
    log_.Debug("UDP read buffer not set", "addr", laddr, "error", e);
  auto conn = std::make_shared<UDPConnection>(sock, laddr, true, 0);
  pool_.Add(laddr, conn);
  if (auto hp = base::SplitHostPort(laddr); hp.ok()) {
    std::string normalised = base::JoinHostPort(hp->host, hp->port);
    if (normalised != laddr) pool_.Add(normalised, conn);
    pool_.Add(hp->host + ":" + hp->port, conn);
  }
  return conn;
}

base::Result<void> transportUDP::Serve(const std::shared_ptr<base::UdpSocket>& sock, MessageHandler handler,
                                       const std::function<void()>& onReady) {
  std::string laddr = sock->LocalAddr().String();
  auto conn = listen(sock, laddr);
  if (onReady) onReady();
  base::Error err = readListenerConnection(conn, laddr, handler).error();
  if (base::Is(err, base::ErrNetClosed())) return {};
  return err;
}

base::Result<UDPServing> transportUDP::ServeOnPoller(const std::shared_ptr<base::UdpSocket>& sock,
                                                     MessageHandler handler,
                                                     std::function<void(const base::Error&)> onEnd) {
  polled_.store(true, std::memory_order_relaxed);
  std::string laddr = sock->LocalAddr().String();
  auto conn = listen(sock, laddr);
  return watch(std::make_shared<readState>(conn, laddr, std::move(handler)), std::move(onEnd));
}

transportUDP::readState::readState(std::shared_ptr<UDPConnection> c, std::string l, MessageHandler h)
    : conn(std::move(c)), laddr(std::move(l)), handler(std::move(h)), local(conn->PacketConn->LocalAddr()) {}

base::Result<void> transportUDP::readListenerConnection(const std::shared_ptr<UDPConnection>& conn,
                                                        const std::string& laddr, const MessageHandler& handler) {
  // Left uninitialised: a datagram touches only the pages it fills, so an
  // idle listener keeps no more resident than the datagrams it read.
  std::unique_ptr<char[]> buf(new char[size_t{TransportBufferReadSize} * UDPReadBatch]);
  base::UdpSocket::Packet pkts[UDPReadBatch];
  readState st(conn, laddr, handler);
  st.accepted.reserve(64);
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
    handleRead(st, buf.get(), TransportBufferReadSize, pkts, *n);
  }
  endRead(st, err);
  return err;
}

void transportUDP::handleRead(readState& st, const char* buf, size_t each, const base::UdpSocket::Packet* pkts,
                              size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const std::string_view data(buf + i * each, pkts[i].n);
    if (allBytes(data, isNul)) continue;
    std::string src = pkts[i].from.String();
    if (src != st.last) {
      pool_.Add(src, st.conn);
      st.accepted.insert(src);
    }
    parseAndHandle(data, src, st.local, st.handler);
    st.last = std::move(src);
  }
}

void transportUDP::endRead(readState& st, const base::Error& err) {
  if (base::Is(err, base::ErrNetClosed())) {
    log_.Debug("Read connection closed", "laddr", st.laddr, "error", err);
  } else {
    log_.Error("Read connection error", "laddr", st.laddr, "error", err);
  }
  pool_.DeleteMultiple(std::vector<std::string>(st.accepted.begin(), st.accepted.end()));
  log_.Debug("Read listener connection stopped", "laddr", st.laddr);
  if (base::Error e = pool_.CloseAndDelete(st.conn, st.laddr).error(); !e.ok())
    log_.Warn("connection pool not clean cleanup", "error", e);
}

namespace {
// The poller thread's read buffer, shared by every socket it serves (an
// idle socket holds none). Left uninitialised, as a read task's is.
char* pollerReadBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[size_t{TransportBufferReadSize} * UDPReadBatch]);
  return buf.get();
}
}  // namespace

bool transportUDP::readQueued(readState& st, base::Error& err) {
  char* buf = pollerReadBuffer();
  base::UdpSocket::Packet pkts[UDPReadBatch];
  auto n = st.conn->TryReadMany(buf, TransportBufferReadSize, UDPReadBatch, pkts);
  if (!n.ok()) {
    err = n.error();
    return false;
  }
  base::GoBatch batch;
  handleRead(st, buf, TransportBufferReadSize, pkts, *n);
  return true;
}

base::Result<UDPServing> transportUDP::watch(std::shared_ptr<readState> st,
                                             std::function<void(const base::Error&)> onEnd) {
  const std::shared_ptr<base::UdpSocket>& sock = st->conn->PacketConn;
  // The descriptor stays open while it is in the poller's set: a Close
  // meanwhile shuts it down, which the poller sees as readable.
  if (!sock->HoldFd()) {
    endRead(*st, base::ErrNetClosed());
    if (onEnd) onEnd({});
    return base::ErrNetClosed();
  }
  // Written by the callback and read by the end, both on the poller thread
  // or one after the other (the poller's lock orders them).
  auto err = std::make_shared<base::Error>();
  // A transport dropped while serving ends the watch at its next event.
  std::weak_ptr<transportUDP> weak = weak_from_this();
  auto w = base::Poller::Watch(
      sock->Fd(),
      [weak, st, err] {
        auto self = weak.lock();
        return self && self->readQueued(*st, *err);
      },
      [weak, st, err, onEnd = std::move(onEnd)] {
        base::Error e = err->ok() ? base::ErrNetClosed() : *err;  // a Stop ends it as a close does
        if (auto self = weak.lock()) self->endRead(*st, e);
        st->conn->PacketConn->ReleaseFd();
        if (onEnd) onEnd(base::Is(e, base::ErrNetClosed()) ? base::Error() : e);
      });
  if (!w) {
    base::Error e = base::New(fmt::format("udp conn {} err. poller watch: {}", st->laddr, std::strerror(errno)));
    sock->ReleaseFd();
    endRead(*st, e);
    return e;
  }
  return UDPServing(std::move(w));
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

  if (polled_.load(std::memory_order_relaxed)) {
    // Read on the poller as the served sockets are, until the socket
    // closes (its last reference gone, or the transport's Close).
    std::weak_ptr<transportUDP> weak = weak_from_this();
    const UDPConnection* key = conn.get();
    // Whether the watch ended before it was kept (under sendersMu_).
    auto endedEarly = std::make_shared<bool>(false);
    auto w = watch(std::make_shared<readState>(conn, conn->PacketAddr, std::move(handler)),
                   [weak, key, raddrStr, endedEarly](const base::Error&) {
                     auto self = weak.lock();
                     if (!self) return;
                     self->pool_.Delete(raddrStr);
                     UDPServing done;  // dropped outside the lock (its Stop returns at once: the watch ended)
                     base::MutexLock lk(self->sendersMu_);
                     auto it = self->senders_.find(key);
                     if (it == self->senders_.end()) {
                       *endedEarly = true;
                       return;
                     }
                     done = std::move(it->second);
                     self->senders_.erase(it);
                   });
    if (!w.ok()) return w.error();
    UDPServing done;
    base::MutexLock lk(sendersMu_);
    if (*endedEarly) {
      done = std::move(*w);
    } else {
      senders_.emplace(key, std::move(*w));
    }
    return ConnectionPtr(conn);
  }
  // The read task keeps the transport alive until the socket closes.
  base::Go([self = shared_from_this(), conn, handler = std::move(handler), raddrStr] {
    (void)self->readListenerConnection(conn, conn->PacketAddr, handler);
    self->pool_.Delete(raddrStr);
  });
  return ConnectionPtr(conn);
}

}  // namespace braxo::sip
