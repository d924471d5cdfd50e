#include "pkg/braxo/sip/transport_wss.hpp"

#include "fmt/format.h"

namespace braxo::sip {

transportWSS::transportWSS(std::shared_ptr<Parser> parser, base::Logger log,
                           std::shared_ptr<const base::TlsConfig> tlsConf) {
  init(std::move(parser), std::move(log), std::move(tlsConf));
}

void transportWSS::init(std::shared_ptr<Parser> par, base::Logger log,
                        std::shared_ptr<const base::TlsConfig> dialTLSConf) {
  inner_ = std::make_shared<transportWS>(std::move(par), std::move(log), "WSS");
  tlsConf_ = std::move(dialTLSConf);
}

base::Result<ConnectionPtr> transportWSS::CreateConnection(const base::Context& ctx, const Addr& laddr,
                                                          const Addr& raddr, MessageHandler handler) {
  if (!raddr.IP) return base::New("remote address IP not resolved");
  std::string hostname = !raddr.Hostname.empty() ? raddr.Hostname : raddr.IP->String();
  int port = raddr.Port == 0 ? 443 : raddr.Port;
  std::string addrText =
      (hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname) + ":" + std::to_string(port);

  std::optional<base::HostAddr> local = transportTCP::dialLocal(laddr);
  base::HostAddr remote{*raddr.IP, port};
  const base::Logger& log = inner_->Log();
  log.Debug("Dialing new connection", "raddr", remote.String());
  auto c = base::TcpConn::Dial(ctx, "tcp", remote, local);
  if (!c.ok()) return base::Wrap("dial TCP error", c.error());
  std::shared_ptr<base::TcpConn> tcp = *c;

  log.Debug("Setuping TLS connection", "hostname", hostname);
  std::shared_ptr<const base::TlsConfig> conf = tlsConf_;
  if (!conf) {
    auto e = tlsEmptyConf();
    if (!e.ok()) {
      (void)tcp->Close();
      return base::Wrap("failed to upgrade", base::Wrap("TLS handshake error", e.error()));
    }
    conf = *e;
  }
  auto tls = base::TlsClient(ctx, tcp, std::move(conf), hostname);
  if (!tls.ok()) {
    (void)tcp->Close();
    return base::Wrap("failed to upgrade", base::Wrap("TLS handshake error", tls.error()));
  }

  std::string uri = "wss://" + addrText;
  if (auto u = base::ParseWsURL(uri); !u.ok()) {
    (void)(*tls)->Close();
    return base::Wrap("parse request wss uri failed", u.error());
  }
  auto ws = base::WsClientUpgrade(ctx, *tls, uri, inner_->Dialer());
  if (!ws.ok()) {
    (void)(*tls)->Close();
    return base::Wrap("failed to upgrade", ws.error());
  }
  auto conn = inner_->initConnection(*ws, remote.String(), true, std::move(handler));
  conn->Ref(1);
  return ConnectionPtr(conn);
}

}  // namespace braxo::sip
