#pragma once
// The WebSocket transport: SIP over WebSocket with the sub-protocol "sip",
// one SIP message per text frame. Accepted connections are upgraded on
// their own task (the server always answers "Sec-WebSocket-Protocol: sip");
// dialled ones offer "sip" and mask their frames.
//
// Reading: pings are answered with pongs, pongs dropped, fragmented text
// messages reassembled, binary messages skipped; a frame or message above
// 65535 bytes closes the connection with status 1009. Pool keys as for TCP:
// dialled connections under their local and remote address, accepted ones
// under their remote address only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/net.hpp"
#include "pkg/base/tls.hpp"
#include "pkg/base/websocket.hpp"
#include "pkg/braxo/sip/transport.hpp"
#include "pkg/braxo/sip/transport_tcp.hpp"

namespace braxo::sip {

class Parser;

// The sub-protocols a client offers; the server's fixed answer.
inline const std::vector<std::string> WebSocketProtocols = {"sip"};

class WSConnection final : public CountedConnection {
 public:
  // network: "ws" or "wss" (the network of LocalAddr).
  WSConnection(std::shared_ptr<base::WebSocket> conn, bool clientSide, std::string network, int64_t refcount);

  const std::shared_ptr<base::WebSocket> Conn;
  // Set when this side dialled: its frames are masked.
  const bool clientSide;

  NetAddr LocalAddr() const override;
  base::Result<void> WriteMsg(const Message& msg) override;

  // The next text message's bytes (up to len; messages are bounded by the
  // read buffer's size). Binary messages are skipped; 0 for an empty text
  // message; ErrEOF once the peer closed.
  base::Result<size_t> Read(char* b, size_t len);
  // b as one final text frame.
  base::Result<size_t> Write(const char* b, size_t len);
  base::HostAddr RemoteAddr() const { return Conn->RemoteAddr(); }

 private:
  std::vector<base::Attr> logAttrs(int64_t n, bool hard) const override;
  base::Result<void> closeSocket() override { return Conn->Close().error(); }

  const std::string network_;
  const std::string laddr_, raddr_;
};

class transportWS : public streamTransport, public std::enable_shared_from_this<transportWS> {
 public:
  // transport: "WS", or "WSS" for the inner transport of the WSS transport.
  transportWS(std::shared_ptr<Parser> parser, base::Logger log, std::string transport = "WS");

  base::Result<ConnectionPtr> CreateConnection(const base::Context& ctx, const Addr& laddr, const Addr& raddr,
                                               MessageHandler handler) override;
  std::string String() const override { return "transport<WS>"; }

  // Accepts on l until accepting fails and returns that error. Each accepted
  // connection is upgraded on its own task within StreamHandshakeTimeout,
  // after the server TLS handshake when serverTLS is given.
  base::Result<void> Serve(const std::shared_ptr<base::TcpListener>& l, MessageHandler handler,
                           std::shared_ptr<const base::TlsConfig> serverTLS = nullptr);

  // addr ("host:port", the host an IP literal) as a TCP address.
  base::Result<base::HostAddr> ResolveAddr(const std::string& addr);

  // Registers a connection on an upgraded stream (dialled: under its local
  // and remote address; accepted: under raddr only) with count 2 and starts
  // its read task.
  std::shared_ptr<WSConnection> initConnection(std::shared_ptr<base::WebSocket> conn, const std::string& raddr,
                                               bool clientSide, MessageHandler handler);
  // The ws:// dial.
  base::Result<ConnectionPtr> createConnection(const base::Context& ctx, const std::optional<base::HostAddr>& laddr,
                                               const base::HostAddr& raddr, MessageHandler handler);

  // The client settings of dials (offering WebSocketProtocols).
  const base::WsClientOptions& Dialer() const { return dialer_; }

 private:
  void upgrade(std::shared_ptr<base::TcpConn> tcp, std::shared_ptr<const base::TlsConfig> serverTLS,
               MessageHandler handler);
  void readConnection(const std::shared_ptr<WSConnection>& conn, const std::string& laddr, const std::string& raddr,
                      bool dialled, const MessageHandler& handler);
  void parseStream(std::string_view data, const std::string& src, const MessageHandler& handler);

  base::WsClientOptions dialer_;
};

}  // namespace braxo::sip
