#include "pkg/braxo/sip/transport_tcp.hpp"

#include <atomic>
#include <vector>

#include "fmt/format.h"
#include "pkg/base/log_limit.hpp"
#include "pkg/base/task.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/parser_stream.hpp"
#include "pkg/braxo/sip/sip.hpp"
#include "pkg/braxo/sip/transport_common.hpp"

namespace braxo::sip {

namespace {
std::atomic<size_t> liveStreamTasks{0};
}  // namespace

size_t StreamTasks() { return liveStreamTasks.load(); }

void goStreamTask(std::function<void()> fn) {
  liveStreamTasks.fetch_add(1);
  base::Go([fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    liveStreamTasks.fetch_sub(1);
  });
}

void streamTransport::addConnection(const ConnectionPtr& conn, const std::string& laddr, const std::string& raddr,
                                    bool dialled, std::function<void()> read) {
  if (dialled) pool_.Add(laddr, conn);
  pool_.Add(raddr, conn);
  goStreamTask(std::move(read));
}

// ---- TCPConnection ----

namespace {
constexpr CountedConnection::LogTexts kTCPLog{"TCP reference increment", "TCP reference decrement",
                                              "TCP ref went negative", "TCP closing", "TCP doing hard close"};
}  // namespace

TCPConnection::TCPConnection(std::shared_ptr<base::Stream> conn, std::string network, int64_t refcount)
    : CountedConnection(kTCPLog, refcount),
      Conn(std::move(conn)),
      network_(std::move(network)),
      laddr_(Conn->LocalAddr().String()),
      raddr_(Conn->RemoteAddr().String()) {}

std::vector<base::Attr> TCPConnection::logAttrs(int64_t n, bool) const {
  return base::Attrs("ip", laddr_, "dst", raddr_, "ref", n);
}

NetAddr TCPConnection::LocalAddr() const { return NetAddr{network_, Conn->LocalAddr()}; }

base::Result<size_t> TCPConnection::Read(char* buf, size_t len) {
  auto r = Conn->Read(buf, len);
  if (SIPDebug.load(std::memory_order_relaxed)) {
    logSIPRead("TCP", laddr_, raddr_, std::string_view(buf, r.ok() ? *r : 0));
  }
  return r;
}

base::Result<size_t> TCPConnection::Write(const char* buf, size_t len) {
  base::Result<size_t> r = [&] {
    base::MutexLock lk(write_mu_);
    return Conn->Write(buf, len);
  }();
  if (SIPDebug.load(std::memory_order_relaxed)) logSIPWrite("TCP", laddr_, raddr_, std::string_view(buf, len));
  return r;
}

base::Result<void> TCPConnection::WriteMsg(const Message& msg) { return writeWholeMessage(*this, raddr_, msg); }

// ---- transportTCP ----

std::optional<base::HostAddr> transportTCP::dialLocal(const Addr& laddr) {
  if (laddr.IP && laddr.IP->IsValid()) return base::HostAddr{*laddr.IP, laddr.Port};
  return std::nullopt;
}

base::HostAddr transportTCP::dialRemote(const Addr& raddr) {
  return base::HostAddr{raddr.IP ? *raddr.IP : base::IpAddr(), raddr.Port};
}

base::Result<void> transportTCP::Serve(const std::shared_ptr<base::TcpListener>& l, MessageHandler handler,
                                       std::shared_ptr<const base::TlsConfig> serverTLS) {
  log_.Debug("begin listening on", "network", transport_, "laddr", l->LocalAddr().String());
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) {
      log_.Debug("Fail to accept conenction", "error", c.error());
      return c.error();
    }
    if (serverTLS) {
      // The handshake waits for the peer: never in the accept loop.
      goStreamTask([self = shared_from_this(), tcp = *c, serverTLS, handler]() mutable {
        self->acceptTLS(std::move(tcp), std::move(serverTLS), std::move(handler));
      });
      continue;
    }
    std::string raddr = (*c)->RemoteAddr().String();
    initConnection(*c, raddr, false, handler);
  }
}

void transportTCP::acceptTLS(std::shared_ptr<base::TcpConn> tcp, std::shared_ptr<const base::TlsConfig> cfg,
                             MessageHandler handler) {
  std::string raddr = tcp->RemoteAddr().String();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), StreamHandshakeTimeout.Get());
  auto tls = base::TlsServer(ctx, tcp, std::move(cfg));
  cancel();
  if (!tls.ok()) {
    static base::LogLimit handshakes;
    handshakes.Error(log_, "Read error", "raddr", raddr, "error", base::Wrap("TLS handshake error", tls.error()));
    (void)tcp->Close();
    return;
  }
  initConnection(*tls, raddr, false, std::move(handler));
}

std::shared_ptr<TCPConnection> transportTCP::initConnection(std::shared_ptr<base::Stream> stream,
                                                            const std::string& raddr, bool dialled,
                                                            MessageHandler handler) {
  std::string laddr = stream->LocalAddr().String();
  log_.Debug("New connection", "raddr", raddr);
  auto conn =
      std::make_shared<TCPConnection>(std::move(stream), transport_ == "TLS" ? "tls" : "tcp", IdleConnection + 1);
  addConnection(conn, laddr, raddr, dialled,
                [self = shared_from_this(), conn, laddr, raddr, dialled, handler = std::move(handler)] {
                  self->readConnection(conn, laddr, raddr, dialled, handler);
                });
  return conn;
}

void transportTCP::readConnection(const std::shared_ptr<TCPConnection>& conn, const std::string& laddr,
                                  const std::string& raddr, bool dialled, const MessageHandler& handler) {
  std::unique_ptr<ParserStream> par = parser_->NewSIPStream();
  auto read = [&conn](char* b, size_t n) { return conn->Read(b, n); };
  base::Error err = readLoop(read, [&](std::string_view data) {
    // Pings come between messages: inside an unfinished message these bytes
    // (the last blank line of a header section, NULs in a body) belong to it.
    bool between = par->Buffered() == 0 && par->State() == stateStartLine;
    if (between && allBytes(data, isNul)) return true;
    if (between && isKeepAlive(data)) {
      log_.Debug("Keep alive CRLF received");
      if (data.size() == 4) {
        auto w = conn->Write(data.data(), 2);
        if (!w.ok()) {
          log_.Error("Failed to pong keep alive", "error", w.error());
          return false;
        }
      }
      return true;
    }
    parseStream(*par, data, raddr, handler);
    return true;
  });

  if (!err.ok()) {
    if (endedByClose(err)) {
      log_.Debug("connection was closed", "error", err);
    } else {
      log_.Error("Read error", "error", err);
    }
  }
  dropStreamConnection(pool_, log_, conn, laddr, raddr, dialled);
}

void transportTCP::parseStream(ParserStream& par, std::string_view data, const std::string& src,
                               const MessageHandler& handler) {
  auto st = par.ParseSIPStreamEach(data, [&](MessagePtr m) {
    m->SetTransport(transport_);
    m->SetSource(src);
    handler(std::move(m));
  });
  if (!st.ok() && !base::Is(st.error(), ErrParseSipPartial())) {
    static base::LogLimit unparsable;
    unparsable.Error(log_, "failed to parse", "error", st.error(), "data", data);
  }
}

base::Result<ConnectionPtr> transportTCP::CreateConnection(const base::Context& ctx, const Addr& laddr,
                                                           const Addr& raddr, MessageHandler handler) {
  if (!raddr.IP) return base::New("remote address IP not resolved");
  base::HostAddr remote = dialRemote(raddr);
  std::string addr = remote.String();
  log_.Debug("Dialing new connection", "raddr", addr);
  auto c = base::TcpConn::Dial(ctx, "tcp", remote, dialLocal(laddr));
  if (!c.ok()) return base::WithCause(fmt::format("{} dial err={}", String(), c.error().Message()), c.error());
  auto conn = initConnection(*c, addr, true, std::move(handler));
  conn->Ref(1);
  return ConnectionPtr(conn);
}

}  // namespace braxo::sip
