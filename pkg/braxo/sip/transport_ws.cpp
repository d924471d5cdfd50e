#include "pkg/braxo/sip/transport_ws.hpp"

#include <cstring>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "pkg/base/log_limit.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/task.hpp"
#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/sip.hpp"
#include "pkg/braxo/sip/transport_common.hpp"
#include "pkg/braxo/sip/transport_tcp.hpp"

namespace braxo::sip {

// ---- WSConnection ----

namespace {
constexpr CountedConnection::LogTexts kWSLog{"WS reference increment", "WS reference decrement", "WS ref went negative",
                                             "WS closing", "WS doing hard close"};
}  // namespace

WSConnection::WSConnection(std::shared_ptr<base::WebSocket> conn, bool clientSide_, std::string network,
                           int64_t refcount)
    : CountedConnection(kWSLog, refcount),
      Conn(std::move(conn)),
      clientSide(clientSide_),
      network_(std::move(network)),
      laddr_(Conn->LocalAddr().String()),
      raddr_(Conn->RemoteAddr().String()) {}

// The remote address names a WebSocket connection; the hard-close line has no count.
std::vector<base::Attr> WSConnection::logAttrs(int64_t n, bool hard) const {
  return hard ? base::Attrs("ip", raddr_) : base::Attrs("ip", raddr_, "ref", n);
}

NetAddr WSConnection::LocalAddr() const { return NetAddr{network_, Conn->LocalAddr()}; }

base::Result<size_t> WSConnection::Read(char* b, size_t len) {
  for (;;) {
    auto m = Conn->ReadMessage();
    if (!m.ok()) return m.error();
    if (m->opcode != base::WsOpcode::Text) continue;  // binary messages carry no SIP
    if (SIPDebug.load(std::memory_order_relaxed)) logSIPRead("WS", laddr_, raddr_, m->data);
    size_t n = std::min(len, m->data.size());
    std::memcpy(b, m->data.data(), n);
    return n;
  }
}

base::Result<size_t> WSConnection::Write(const char* b, size_t len) {
  if (SIPDebug.load(std::memory_order_relaxed)) logSIPWrite("WS", laddr_, raddr_, std::string_view(b, len));
  return Conn->WriteText(std::string_view(b, len));
}

base::Result<void> WSConnection::WriteMsg(const Message& msg) { return writeWholeMessage(*this, raddr_, msg); }

// ---- transportWS ----

transportWS::transportWS(std::shared_ptr<Parser> parser, base::Logger log, std::string transport)
    : streamTransport(std::move(parser), std::move(log), std::move(transport)) {
  dialer_.protocols = WebSocketProtocols;
}

base::Result<base::HostAddr> transportWS::ResolveAddr(const std::string& addr) { return resolveIPAddr(addr); }

base::Result<void> transportWS::Serve(const std::shared_ptr<base::TcpListener>& l, MessageHandler handler,
                                      std::shared_ptr<const base::TlsConfig> serverTLS) {
  log_.Debug("begin listening on", "network", transport_, "laddr", l->LocalAddr().String());
  base::Error err;
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) {
      err = c.error();
      break;
    }
    log_.Debug("New connection accept", "addr", (*c)->RemoteAddr().String());
    // The handshakes wait for the peer: never in the accept loop.
    goStreamTask([self = shared_from_this(), tcp = *c, serverTLS, handler]() mutable {
      self->upgrade(std::move(tcp), std::move(serverTLS), std::move(handler));
    });
  }
  if (!base::Is(err, base::ErrNetClosed())) log_.Error("Failed to accept connection", "error", err);
  return err;
}

namespace {

bool isWebSocketHeader(std::string_view name) {
  std::string n = ASCIIToLower(name);
  return n == "upgrade" || n == "connection" || n == "host" || n.rfind("sec-websocket-", 0) == 0;
}

}  // namespace

void transportWS::upgrade(std::shared_ptr<base::TcpConn> tcp, std::shared_ptr<const base::TlsConfig> serverTLS,
                          MessageHandler handler) {
  std::string raddr = tcp->RemoteAddr().String();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), StreamHandshakeTimeout.Get());
  std::shared_ptr<base::Stream> stream = tcp;
  base::Error err;
  if (serverTLS) {
    auto tls = base::TlsServer(ctx, tcp, std::move(serverTLS));
    if (tls.ok()) {
      stream = *tls;
    } else {
      err = base::Wrap("TLS handshake error", tls.error());
    }
  }
  std::shared_ptr<base::WebSocket> ws;
  if (err.ok()) {
    base::WsServerOptions opts;
    opts.protocol = WebSocketProtocols.front();
    auto up = base::WsServerUpgrade(ctx, stream, opts);
    if (up.ok()) {
      ws = *up;
    } else {
      err = up.error();
    }
  }
  cancel();
  if (!err.ok()) {
    static base::LogLimit upgrades;
    upgrades.Error(log_, "Fail to upgrade", "error", err);
    if (auto r = stream->Close(); !r.ok()) log_.Error("Closing connection failed", "error", r.error());
    return;
  }
  if (SIPDebug.load(std::memory_order_relaxed)) {
    for (const auto& h : ws->HandshakeHeaders()) {
      if (!isWebSocketHeader(h.name)) log_.Debug("non-websocket header:", h.name, h.value);
    }
  }
  initConnection(ws, raddr, false, std::move(handler));
}

std::shared_ptr<WSConnection> transportWS::initConnection(std::shared_ptr<base::WebSocket> conn,
                                                          const std::string& raddr, bool clientSide,
                                                          MessageHandler handler) {
  std::string laddr = conn->LocalAddr().String();
  log_.Debug("New WS connection", "raddr", raddr);
  auto c = std::make_shared<WSConnection>(std::move(conn), clientSide, transport_ == "WSS" ? "wss" : "ws",
                                          IdleConnection + 1);
  addConnection(c, laddr, raddr, clientSide,
                [self = shared_from_this(), c, laddr, raddr, clientSide, handler = std::move(handler)] {
                  self->readConnection(c, laddr, raddr, clientSide, handler);
                });
  return c;
}

void transportWS::readConnection(const std::shared_ptr<WSConnection>& conn, const std::string& laddr,
                                 const std::string& raddr, bool dialled, const MessageHandler& handler) {
  auto read = [&conn](char* b, size_t n) { return conn->Read(b, n); };
  base::Error err = readLoop(read, [&](std::string_view data) {
    if (data.empty()) {
      log_.Debug("Got no bytes, sleeping");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return true;
    }
    if (allBytes(data, isNul)) return true;
    if (isKeepAlive(data)) {
      log_.Debug("Keep alive CRLF received");
      return true;
    }
    parseStream(data, raddr, handler);
    return true;
  });

  if (endedByClose(err)) {
    log_.Debug("Read connection closed", "error", err);
  } else {
    log_.Error("Got TCP error", "error", err);
  }
  log_.Debug("Websocket read connection stopped", "raddr", raddr);
  dropStreamConnection(pool_, log_, conn, laddr, raddr, dialled);
}

void transportWS::parseStream(std::string_view data, const std::string& src, const MessageHandler& handler) {
  auto msg = parser_->ParseSIP(data);
  if (!msg.ok()) {
    static base::LogLimit unparsable;
    unparsable.Error(log_, "failed to parse", "error", msg.error(), "data", data);
    return;
  }
  MessagePtr m = std::move(*msg);
  m->SetTransport(transport_);
  m->SetSource(src);
  handler(std::move(m));
}

base::Result<ConnectionPtr> transportWS::CreateConnection(const base::Context& ctx, const Addr& laddr,
                                                          const Addr& raddr, MessageHandler handler) {
  if (!raddr.IP) return base::New("remote address IP not resolved");
  return createConnection(ctx, transportTCP::dialLocal(laddr), transportTCP::dialRemote(raddr), std::move(handler));
}

base::Result<ConnectionPtr> transportWS::createConnection(const base::Context& ctx,
                                                          const std::optional<base::HostAddr>& laddr,
                                                          const base::HostAddr& raddr, MessageHandler handler) {
  std::string addr = raddr.String();
  log_.Debug("Dialing new connection", "raddr", addr);
  if (laddr) log_.Debug("Dialing with local IP is not supported on ws", "laddr", laddr->String());
  auto fail = [&](const base::Error& e) {
    return base::WithCause(fmt::format("{} dial err={}", String(), e.Message()), e);
  };
  auto c = base::TcpConn::Dial(ctx, "tcp", raddr, laddr);
  if (!c.ok()) return fail(c.error());
  base::WsClientOptions opts;
  opts.protocols = WebSocketProtocols;
  auto ws = base::WsClientUpgrade(ctx, *c, "ws://" + addr, opts);
  if (!ws.ok()) {
    (void)(*c)->Close();
    return fail(ws.error());
  }
  auto conn = initConnection(*ws, addr, true, std::move(handler));
  conn->Ref(1);
  return ConnectionPtr(conn);
}

}  // namespace braxo::sip
