#pragma once
// The TCP transport: SIP over byte streams. Every connection, accepted from
// a served listener or dialled for a request, has a read task of its own
// that cuts the stream into messages with a stream parser and answers the
// CR LF CR LF keep-alive ping with CR LF.
//
// Pool keys: a dialled connection is registered under its local and its
// remote address text; an accepted one under its remote address only (every
// accepted connection shares the listener's local address, so that key
// would name whichever peer connected last).
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/mutex.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/stream.hpp"
#include "pkg/base/tls.hpp"
#include "pkg/braxo/sip/timing.hpp"
#include "pkg/braxo/sip/transport.hpp"

namespace braxo::sip {

class Parser;
class ParserStream;

// Time limit of the server-side TLS handshake and of the WebSocket upgrade
// of an accepted connection; both run on the connection's own task.
inline TimerValue StreamHandshakeTimeout{std::chrono::seconds(10)};

// Tasks of the stream transports running now (handshakes, upgrades and read
// tasks of every TCP, TLS, WS and WSS connection), for tests and shutdown
// that wait until none is left.
size_t StreamTasks();
// Runs fn on a task counted by StreamTasks; the objects fn holds are gone
// before the count drops.
void goStreamTask(std::function<void()> fn);

// What the TCP and WebSocket transports share: the parser, the logger, the
// transport's name, the pool and how a new connection joins the pool.
class streamTransport : public Transport {
 public:
  base::Result<void> Close() override { return pool_.Clear(); }
  ConnectionPtr GetConnection(const std::string& addr) override { return pool_.Get(addr); }
  std::string Network() const override { return transport_; }

  ConnectionPool& Pool() { return pool_; }
  const base::Logger& Log() const { return log_; }

 protected:
  streamTransport(std::shared_ptr<Parser> parser, base::Logger log, std::string transport)
      : parser_(std::move(parser)), log_(std::move(log)), transport_(std::move(transport)) {}

  // Registers conn (dialled: under laddr and raddr; accepted: under raddr
  // only, as every accepted connection shares the listener's local address)
  // and runs read on a stream task.
  void addConnection(const ConnectionPtr& conn, const std::string& laddr, const std::string& raddr, bool dialled,
                     std::function<void()> read);

  std::shared_ptr<Parser> parser_;
  base::Logger log_;
  const std::string transport_;
  ConnectionPool pool_;
};

class TCPConnection final : public CountedConnection {
 public:
  // network: "tcp" or "tls" (the network of LocalAddr).
  TCPConnection(std::shared_ptr<base::Stream> conn, std::string network, int64_t refcount);

  // The stream: a TCP connection, or a TLS stream over one.
  const std::shared_ptr<base::Stream> Conn;

  NetAddr LocalAddr() const override;
  // One whole serialised message per write; writers never interleave.
  base::Result<void> WriteMsg(const Message& msg) override;

  base::Result<size_t> Read(char* buf, size_t len);
  base::Result<size_t> Write(const char* buf, size_t len);
  base::HostAddr RemoteAddr() const { return Conn->RemoteAddr(); }
  void SetDeadline(base::TimePoint t) { Conn->SetDeadline(t); }
  void SetReadDeadline(base::TimePoint t) { Conn->SetReadDeadline(t); }
  void SetWriteDeadline(base::TimePoint t) { Conn->SetWriteDeadline(t); }

 private:
  std::vector<base::Attr> logAttrs(int64_t n, bool hard) const override;
  base::Result<void> closeSocket() override { return Conn->Close().error(); }

  const std::string network_;
  const std::string laddr_, raddr_;
  base::Mutex write_mu_;  // one message at a time on the stream
};

class transportTCP : public streamTransport, public std::enable_shared_from_this<transportTCP> {
 public:
  // transport: "TCP", or "TLS" for the inner transport of the TLS transport.
  transportTCP(std::shared_ptr<Parser> parser, base::Logger log, std::string transport = "TCP")
      : streamTransport(std::move(parser), std::move(log), std::move(transport)) {}

  base::Result<ConnectionPtr> CreateConnection(const base::Context& ctx, const Addr& laddr, const Addr& raddr,
                                               MessageHandler handler) override;
  std::string String() const override { return "Transport<TCP>"; }

  // Accepts on l until accepting fails and returns that error; connections
  // already accepted keep running. With serverTLS each accepted connection
  // first runs the server handshake, on its own task, within
  // StreamHandshakeTimeout.
  base::Result<void> Serve(const std::shared_ptr<base::TcpListener>& l, MessageHandler handler,
                           std::shared_ptr<const base::TlsConfig> serverTLS = nullptr);

  // Registers a connection on stream (dialled: under its local and remote
  // address; accepted: under raddr only) with count 2 and starts its read
  // task.
  std::shared_ptr<TCPConnection> initConnection(std::shared_ptr<base::Stream> stream, const std::string& raddr,
                                                bool dialled, MessageHandler handler);

  // Local and remote dial addresses of laddr/raddr (laddr only when it has an IP).
  static std::optional<base::HostAddr> dialLocal(const Addr& laddr);
  static base::HostAddr dialRemote(const Addr& raddr);

 private:
  void readConnection(const std::shared_ptr<TCPConnection>& conn, const std::string& laddr, const std::string& raddr,
                      bool dialled, const MessageHandler& handler);
  void parseStream(ParserStream& par, std::string_view data, const std::string& src, const MessageHandler& handler);
  void acceptTLS(std::shared_ptr<base::TcpConn> tcp, std::shared_ptr<const base::TlsConfig> cfg,
                 MessageHandler handler);
};

}  // namespace braxo::sip
