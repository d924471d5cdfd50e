#pragma once
// The TLS transport: the TCP transport over TLS streams, and the listener
// that serves TLS. Dialled connections verify the peer (the chain against
// the configured or the system's roots, and the peer's host name or IP);
// accepted connections run the server handshake on their own task.
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/tls.hpp"
#include "pkg/braxo/sip/transport_tcp.hpp"

namespace braxo::sip {

// A listener whose connections are TLS streams: the TCP listener and the
// server settings the accepted connections are handshaken with.
class TLSListener {
 public:
  TLSListener(std::shared_ptr<base::TcpListener> l, std::shared_ptr<const base::TlsConfig> conf)
      : l_(std::move(l)), conf_(std::move(conf)) {}
  // Listens on laddr ("tcp", "tcp4" or "tcp6"); conf must be a server configuration.
  static base::Result<std::shared_ptr<TLSListener>> Listen(std::string_view network, const base::HostAddr& laddr,
                                                           std::shared_ptr<const base::TlsConfig> conf);

  const std::shared_ptr<base::TcpListener>& Listener() const { return l_; }
  const std::shared_ptr<const base::TlsConfig>& Config() const { return conf_; }
  base::HostAddr LocalAddr() const { return l_->LocalAddr(); }
  base::Result<void> Close() { return l_->Close(); }

 private:
  std::shared_ptr<base::TcpListener> l_;
  std::shared_ptr<const base::TlsConfig> conf_;
};

// The client settings used when the user agent gives none: the peer is
// verified against the system's roots and its name. Made on first use.
base::Result<std::shared_ptr<const base::TlsConfig>> tlsEmptyConf();

// The TLS transport: the TCP transport over TLS streams. Close,
// GetConnection, Network ("TLS") and Serve are those of its inner transport;
// dialled connections run the client handshake, which verifies the peer.
class transportTLS final : public Transport {
 public:
  // tlsConf: the client settings for dialling; null means tlsEmptyConf.
  transportTLS(std::shared_ptr<Parser> parser, base::Logger log, std::shared_ptr<const base::TlsConfig> tlsConf);

  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<ConnectionPtr> CreateConnection(const base::Context& ctx, const Addr& laddr, const Addr& raddr,
                                               MessageHandler handler) override;
  ConnectionPtr GetConnection(const std::string& addr) override { return inner_->GetConnection(addr); }
  std::string Network() const override { return inner_->Network(); }
  std::string String() const override { return "Transport<TLS>"; }

  base::Result<void> Serve(const std::shared_ptr<TLSListener>& l, MessageHandler handler) {
    return inner_->Serve(l->Listener(), std::move(handler), l->Config());
  }

  // A TLS client stream over conn for host (the peer's name when the
  // settings name no server). On failure conn is left open.
  base::Result<std::shared_ptr<base::TlsConn>> tlsClient(const base::Context& ctx, std::shared_ptr<base::TcpConn> conn,
                                                         std::string_view host) const;

  ConnectionPool& Pool() { return inner_->Pool(); }

 private:
  std::shared_ptr<transportTCP> inner_;
  std::shared_ptr<const base::TlsConfig> tlsConf_;
};

}  // namespace braxo::sip
