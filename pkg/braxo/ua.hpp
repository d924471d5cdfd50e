#pragma once
// UserAgent: one SIP user agent with its parser, transport layer and
// transaction layer.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/resolver.hpp"
#include "pkg/braxo/sip/transaction.hpp"
#include "pkg/braxo/sip/transaction_layer.hpp"
#include "pkg/braxo/sip/transport_layer.hpp"

namespace braxo {

class UserAgent;
using UserAgentOption = std::function<base::Result<void>(UserAgent&)>;
using ClientTxPtr = std::shared_ptr<sip::ClientTransaction>;
using ServerTxPtr = std::shared_ptr<sip::ServerTransaction>;

class UserAgent {
 public:
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;
  ~UserAgent();

  // Closes the transaction layer (every transaction is terminated), then the
  // transport layer; returns the transport layer's error.
  base::Result<void> Close();
  const std::string& Name() const { return name_; }
  const std::string& Hostname() const { return hostname_; }
  const sip::TransportLayerPtr& TransportLayer() const { return tp_; }
  const std::shared_ptr<sip::TransactionLayer>& TransactionLayer() const { return tx_; }

 private:
  friend base::Result<std::shared_ptr<UserAgent>> NewUA(const std::vector<UserAgentOption>& options);
  friend UserAgentOption WithUserAgentHostname(std::string hostname);
  friend UserAgentOption WithUserAgentTransportLayerOptions(std::vector<sip::TransportLayerOption> o);
  friend UserAgentOption WithUserAgentTransactionLayerOptions(std::vector<sip::TransactionLayerOption> o);
  UserAgent() = default;

  std::string name_ = "braxo";
  std::string hostname_ = "localhost";
  sip::DNSResolverPtr dnsResolver_;
  std::shared_ptr<const sip::TLSConfig> tlsConfig_;
  std::shared_ptr<sip::Parser> parser_;
  std::vector<sip::TransactionLayerOption> txOptions_;
  std::vector<sip::TransportLayerOption> tpOptions_;
  sip::TransportLayerPtr tp_;
  std::shared_ptr<sip::TransactionLayer> tx_;
};

using UserAgentPtr = std::shared_ptr<UserAgent>;

// Builds a user agent; the first option that fails ends construction.
base::Result<UserAgentPtr> NewUA(const std::vector<UserAgentOption>& options = {});

UserAgentOption WithUserAgentHostname(std::string hostname);
// Replaces (does not extend) the options of the transport layer.
UserAgentOption WithUserAgentTransportLayerOptions(std::vector<sip::TransportLayerOption> o);
// Replaces (does not extend) the options of the transaction layer.
UserAgentOption WithUserAgentTransactionLayerOptions(std::vector<sip::TransactionLayerOption> o);

// A present logger becomes the layer's logger with the attribute caller
// "TransportLayer" / "TransactionLayer"; an absent one changes nothing.
sip::TransportLayerOption WithTransportLayerLogger(std::optional<base::Logger> logger);
sip::TransactionLayerOption WithTransactionLayerLogger(std::optional<base::Logger> l);

}  // namespace braxo
