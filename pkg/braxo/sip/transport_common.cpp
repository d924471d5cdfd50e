#include "pkg/braxo/sip/transport_common.hpp"

namespace braxo::sip {

base::Result<base::HostAddr> resolveIPAddr(const std::string& addr) {
  auto hp = ParseAddr(addr);
  if (!hp.ok()) return hp.error();
  base::IpAddr ip;
  if (!hp->host.empty()) {
    auto p = base::IpAddr::Parse(hp->host);
    if (!p) return base::New(fmt::format("address {}: not an IP address", addr));
    ip = *p;
  }
  return base::HostAddr{ip, hp->port};
}

void dropStreamConnection(ConnectionPool& pool, const base::Logger& log, const ConnectionPtr& conn,
                          const std::string& laddr, const std::string& raddr, bool dialled) {
  if (base::Error e = pool.CloseAndDelete(conn, raddr).error(); !e.ok())
    log.Warn("connection pool not clean cleanup", "error", e);
  if (dialled) pool.Delete(laddr);
}

}  // namespace braxo::sip
