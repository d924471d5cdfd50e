#pragma once
// The secure WebSocket transport: the WebSocket transport over TLS. Close,
// GetConnection, Network ("WSS") and Serve are those of its inner
// transport; a dial runs TCP, the verified TLS client handshake and the
// upgrade to wss://, and closes the stream when a step fails.
#include <memory>
#include <string>

#include "pkg/base/tls.hpp"
#include "pkg/braxo/sip/transport_tls.hpp"
#include "pkg/braxo/sip/transport_ws.hpp"

namespace braxo::sip {

class transportWSS final : public Transport {
 public:
  transportWSS(std::shared_ptr<Parser> parser, base::Logger log, std::shared_ptr<const base::TlsConfig> tlsConf);

  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<ConnectionPtr> CreateConnection(const base::Context& ctx, const Addr& laddr, const Addr& raddr,
                                               MessageHandler handler) override;
  ConnectionPtr GetConnection(const std::string& addr) override { return inner_->GetConnection(addr); }
  std::string Network() const override { return inner_->Network(); }
  std::string String() const override { return "transport<WSS>"; }

  base::Result<void> Serve(const std::shared_ptr<TLSListener>& l, MessageHandler handler) {
    return inner_->Serve(l->Listener(), std::move(handler), l->Config());
  }

  ConnectionPool& Pool() { return inner_->Pool(); }

 private:
  // (par, dialTLSConf): sets up the inner transport.
  void init(std::shared_ptr<Parser> par, base::Logger log, std::shared_ptr<const base::TlsConfig> dialTLSConf);

  std::shared_ptr<transportWS> inner_;
  // The client settings of dials; null means tlsEmptyConf.
  std::shared_ptr<const base::TlsConfig> tlsConf_;
};

}  // namespace braxo::sip
