#include "pkg/braxo/ua.hpp"

#include "pkg/braxo/ua_internal.hpp"

namespace braxo {

UserAgent::~UserAgent() = default;

base::Result<UserAgentPtr> NewUA(const std::vector<UserAgentOption>& options) {
  UserAgentPtr ua(new UserAgent());
  ua->dnsResolver_ = sip::DefaultResolver();
  ua->parser_ = sip::NewParser();
  for (const auto& o : options) {
    if (auto e = o(*ua); !e.ok()) return e.error();
  }
  ua->tp_ = sip::NewTransportLayer(ua->dnsResolver_, ua->parser_, ua->tlsConfig_, ua->tpOptions_);
  ua->tx_ = sip::NewTransactionLayer(ua->tp_, ua->txOptions_);
  return ua;
}

base::Result<void> UserAgent::Close() {
  tx_->Close();
  return tp_->Close();
}

base::Result<ClientTxPtr> internal::newClientTransaction(const UserAgent& ua, const base::Context& ctx,
                                                         const sip::RequestPtr& req) {
  auto tx = ua.TransactionLayer()->Request(ctx, req);
  if (!tx.ok()) return tx.error();
  return ClientTxPtr(*tx);
}

UserAgentOption WithUserAgentHostname(std::string hostname) {
  return [hostname = std::move(hostname)](UserAgent& ua) -> base::Result<void> {
    ua.hostname_ = hostname;
    return {};
  };
}

UserAgentOption WithUserAgentTransportLayerOptions(std::vector<sip::TransportLayerOption> o) {
  return [o = std::move(o)](UserAgent& ua) -> base::Result<void> {
    ua.tpOptions_ = o;
    return {};
  };
}

UserAgentOption WithUserAgentTransactionLayerOptions(std::vector<sip::TransactionLayerOption> o) {
  return [o = std::move(o)](UserAgent& ua) -> base::Result<void> {
    ua.txOptions_ = o;
    return {};
  };
}

sip::TransportLayerOption WithTransportLayerLogger(std::optional<base::Logger> logger) {
  return [logger = std::move(logger)](sip::TransportLayer& l) {
    if (logger) l.SetLogger(*logger);
  };
}

sip::TransactionLayerOption WithTransactionLayerLogger(std::optional<base::Logger> l) {
  return [l = std::move(l)](sip::TransactionLayer& tl) {
    if (l) tl.SetLogger(*l);
  };
}

}  // namespace braxo
