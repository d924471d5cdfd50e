#pragma once
// Client: completes outgoing requests, sends them on client transactions (or
// writes them without one), waits for final answers and answers one digest
// challenge.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/braxo/sip/headers.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/sip/transport_addr.hpp"
#include "pkg/braxo/ua.hpp"

namespace braxo {

class Client;
using ClientPtr = std::shared_ptr<Client>;
using ClientOption = std::function<base::Result<void>(Client&)>;
// Runs on a request about to be sent; an error stops the sending.
using ClientRequestOption = std::function<base::Result<void>(Client&, sip::Request&)>;

// Credentials for a digest challenge.
struct DigestAuth {
  std::string Username;
  std::string Password;
};

// When set on a client, requests go to it instead of the transaction layer.
class ClientTransactionRequester {
 public:
  virtual ~ClientTransactionRequester() = default;
  virtual base::Result<ClientTxPtr> Request(const base::Context& ctx, const sip::RequestPtr& req) = 0;
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Does nothing; the user agent is not closed.
  base::Result<void> Close() { return {}; }
  // The sent-by host of the Vias this client creates.
  const std::string& Hostname() const { return host_; }
  const std::string& Name() const { return ua_->Name(); }
  const UserAgentPtr& UA() const { return ua_; }
  const sip::TransportLayerPtr& TransportLayer() const { return ua_->TransportLayer(); }
  const std::shared_ptr<sip::TransactionLayer>& TransactionLayer() const { return ua_->TransactionLayer(); }
  const base::Logger& Logger() const { return log_; }

  // Completes req (the default building without options, else only the
  // options) and starts a client transaction for it. ACK is refused.
  base::Result<ClientTxPtr> TransactionRequest(const base::Context& ctx, const sip::RequestPtr& req,
                                               const std::vector<ClientRequestOption>& options = {});
  // TransactionRequest, then the first final response.
  base::Result<sip::ResponsePtr> Do(const base::Context& ctx, const sip::RequestPtr& req,
                                    const std::vector<ClientRequestOption>& options = {});
  // Adds credentials for the challenge in res to req and sends req again
  // (CSeq raised by one, a new top Via).
  base::Result<ClientTxPtr> TransactionDigestAuth(const base::Context& ctx, const sip::RequestPtr& req,
                                                  const sip::Response& res, const DigestAuth& auth);
  base::Result<sip::ResponsePtr> DoDigestAuth(const base::Context& ctx, const sip::RequestPtr& req,
                                              const sip::Response& res, const DigestAuth& auth);
  // Do and DoDigestAuth for callers that hold no thread while the answer is
  // on its way: done gets what they would return, once, on a task of the
  // pool started through run (base::Go when null), or at once on the calling
  // task when nothing was sent.
  using DoDone = std::function<void(base::Result<sip::ResponsePtr>)>;
  using Executor = std::function<void(std::function<void()>)>;
  void DoThen(const base::Context& ctx, const sip::RequestPtr& req, const std::vector<ClientRequestOption>& options,
              DoDone done, const Executor& run = nullptr);
  void DoDigestAuthThen(const base::Context& ctx, const sip::RequestPtr& req, const sip::Response& res,
                        const DigestAuth& auth, DoDone done, const Executor& run = nullptr);
  // Completes req as TransactionRequest does and writes it without a transaction.
  base::Result<void> WriteRequest(const sip::RequestPtr& req, const std::vector<ClientRequestOption>& options = {});

  // Set only by tests and embedders; nothing in the service sets it.
  std::shared_ptr<ClientTransactionRequester> TxRequester;

  // The default building of a request sent without options.
  base::Result<void> clientRequestBuildReq(sip::Request& req);
  // A new Via for req (not yet added to it).
  std::shared_ptr<sip::ViaHeader> clientRequestCreateVia(sip::Request& req);

 private:
  friend base::Result<ClientPtr> NewClient(UserAgentPtr ua, const std::vector<ClientOption>& options);
  friend ClientOption WithClientLogger(base::Logger logger);
  friend ClientOption WithClientConnectionAddr(std::string hostPort);
  friend ClientOption WithClientNAT();
  explicit Client(UserAgentPtr ua);

  base::Result<ClientTxPtr> requestTransaction(const base::Context& ctx, const sip::RequestPtr& req);
  base::Result<void> writeReq(const sip::RequestPtr& req);
  base::Result<sip::ResponsePtr> waitFinal(const base::Context& ctx, const ClientTxPtr& tx);
  static void finalThen(const base::Context& ctx, base::Result<ClientTxPtr> tx, DoDone done, const Executor& run);

  UserAgentPtr ua_;
  std::string host_;
  int port_ = 0;
  bool rport_ = false;
  base::Logger log_;
  sip::Addr connAddr_;
};

base::Result<ClientPtr> NewClient(UserAgentPtr ua, const std::vector<ClientOption>& options = {});

// The logger itself becomes the client's (no attribute added).
ClientOption WithClientLogger(base::Logger logger);
// Requests leave from hostPort (host ":" port) when the host is an IP literal.
ClientOption WithClientConnectionAddr(std::string hostPort);
// Every Via the client creates asks for "rport".
ClientOption WithClientNAT();

// Puts a new Via in front of the request.
base::Result<void> ClientRequestAddVia(Client& c, sip::Request& req);
// Raises the CSeq number by one, runs the default building and empties the
// user part of the request URI.
base::Result<void> ClientRequestRegisterBuild(Client& c, sip::Request& req);

// Add credentials for the challenge of res ("WWW-Authenticate" /
// "Proxy-Authenticate") to req as "Authorization" / "Proxy-Authorization".
base::Result<void> digestAuthApply(sip::Request& req, const sip::Response& res, const base::DigestOptions& opts);
base::Result<void> digestProxyAuthApply(sip::Request& req, const sip::Response& res, const base::DigestOptions& opts);

}  // namespace braxo
