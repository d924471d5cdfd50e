#include "pkg/braxo/sip/transport_tls.hpp"

#include "fmt/format.h"
#include "pkg/base/mutex.hpp"

namespace braxo::sip {

base::Result<std::shared_ptr<TLSListener>> TLSListener::Listen(std::string_view network, const base::HostAddr& laddr,
                                                               std::shared_ptr<const base::TlsConfig> conf) {
  if (!conf || !conf->IsServer()) return base::New("tls listener needs server settings (certificate and key)");
  auto l = base::TcpListener::Listen(network, laddr);
  if (!l.ok()) return l.error();
  return std::make_shared<TLSListener>(*l, std::move(conf));
}

base::Result<std::shared_ptr<const base::TlsConfig>> tlsEmptyConf() {
  static base::Mutex mu;
  static std::shared_ptr<const base::TlsConfig> conf GUARDED_BY(mu);
  base::MutexLock lk(mu);
  if (!conf) {
    auto c = base::NewTlsClientConfig(base::TlsClientOptions{});
    if (!c.ok()) return c.error();
    conf = *c;
  }
  return conf;
}

transportTLS::transportTLS(std::shared_ptr<Parser> parser, base::Logger log,
                           std::shared_ptr<const base::TlsConfig> tlsConf)
    : inner_(std::make_shared<transportTCP>(std::move(parser), std::move(log), "TLS")), tlsConf_(std::move(tlsConf)) {}

base::Result<std::shared_ptr<base::TlsConn>> transportTLS::tlsClient(const base::Context& ctx,
                                                                     std::shared_ptr<base::TcpConn> conn,
                                                                     std::string_view host) const {
  std::shared_ptr<const base::TlsConfig> conf = tlsConf_;
  if (!conf) {
    auto e = tlsEmptyConf();
    if (!e.ok()) return e.error();
    conf = *e;
  }
  // The shared settings stay as they are: the name to verify is given per
  // connection, and used only when the settings name no server.
  return base::TlsClient(ctx, std::move(conn), std::move(conf), host);
}

base::Result<ConnectionPtr> transportTLS::CreateConnection(const base::Context& ctx, const Addr& laddr,
                                                           const Addr& raddr, MessageHandler handler) {
  if (!raddr.IP) return base::New("remote address IP not resolved");
  std::string hostname = !raddr.Hostname.empty() ? raddr.Hostname : raddr.IP->String();
  base::HostAddr remote = transportTCP::dialRemote(raddr);
  std::string addr = remote.String();
  inner_->Log().Debug("Dialing new connection", "raddr", addr);
  auto c = base::TcpConn::Dial(ctx, "tcp", remote, transportTCP::dialLocal(laddr));
  if (!c.ok()) return base::Wrap("dial TCP error", c.error());
  auto tls = tlsClient(ctx, *c, hostname);
  if (!tls.ok()) {
    (void)(*c)->Close();
    return base::Wrap("TLS handshake error", tls.error());
  }
  auto conn = inner_->initConnection(*tls, addr, true, std::move(handler));
  conn->Ref(1);
  return ConnectionPtr(conn);
}

}  // namespace braxo::sip
