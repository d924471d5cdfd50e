/*
 * Completes outgoing SIP requests, sends them and collects the final answer, either blocking or
 * through a callback. A request is first filled in, by the default building or by the caller's
 * options instead, and then goes to TxRequester if one is set, else to a new client transaction
 * or, for WriteRequest, straight to the transport layer. The blocking calls wait on that
 * transaction and the Then variants hook callbacks to it; both terminate it once the outcome is
 * known. Answering a digest challenge changes the same request object in place and sends it
 * through the same path again, so it needs a request that already has its CSeq.
 */
#include "pkg/braxo/client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "pkg/base/mutex.hpp"
#include "pkg/base/netaddr.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/scope.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/task.hpp"
#include "pkg/braxo/sip/sip.hpp"
#include "pkg/braxo/ua_internal.hpp"
#include "pkg/braxo/wait.hpp"

namespace braxo {

using sip::Request;
using sip::RequestPtr;
using sip::Response;
using sip::ResponsePtr;

Client::Client(UserAgentPtr ua) : ua_(std::move(ua)), log_(base::Default().With("caller", "Client")) {}

// Applies the options in order and stops at the first error, which drops the half-configured
// client. Options run only here, so a bad address given to WithClientConnectionAddr is reported by
// this call and not when the option is made.
base::Result<ClientPtr> NewClient(UserAgentPtr ua, const std::vector<ClientOption>& options) {
  ClientPtr c(new Client(std::move(ua)));
  for (const auto& o : options) {
    if (auto e = o(*c); !e.ok()) return e.error();
  }
  return c;
}

ClientOption WithClientLogger(base::Logger logger) {
  return [logger = std::move(logger)](Client& c) -> base::Result<void> {
    c.log_ = logger;
    return {};
  };
}

ClientOption WithClientConnectionAddr(std::string hostPort) {
  return [hostPort = std::move(hostPort)](Client& c) -> base::Result<void> {
    auto hp = sip::ParseAddr(hostPort);
    if (!hp.ok()) return hp.error();
    c.connAddr_ = sip::Addr{};
    c.connAddr_.IP = base::IpAddr::Parse(hp->host);
    c.connAddr_.Port = hp->port;
    c.connAddr_.Hostname = hp->host;
    return {};
  };
}

ClientOption WithClientNAT() {
  return [](Client& c) -> base::Result<void> {
    c.rport_ = true;
    return {};
  };
}

// Besides building the new Via, this can change the request's present top Via, so it has to run
// before the new one is prepended.
std::shared_ptr<sip::ViaHeader> Client::clientRequestCreateVia(Request& req) {
  auto via = std::make_shared<sip::ViaHeader>();
  via->ProtocolName = "SIP";
  via->ProtocolVersion = "2.0";
  via->Transport = req.Transport();
  via->Host = host_;
  via->Port = port_;
  via->Params = sip::HeaderParams::New(2);
  via->Params.Add("branch", sip::GenerateBranchN(16));
  if (rport_) via->Params.Add("rport", "");
  // A present top Via that asks for rport gets the address the request came from: a Source() of
  // "h:5070" gives received=h and rport=5070. Both values are empty when Source() does not split
  // into host and port.
  if (auto top = req.Via(); top && top->Params.Has("rport")) {
    std::string host, port;
    if (auto hp = base::SplitHostPort(req.Source()); hp.ok()) {
      host = hp->host;
      port = hp->port;
    }
    top->Params.Add("rport", port);
    top->Params.Add("received", host);
  }
  return via;
}

// Fills gaps only: a header the caller has set is kept, so running this again on a completed
// request keeps its Call-ID, tags and Via branch.
base::Result<void> Client::clientRequestBuildReq(Request& req) {
  std::string callID = base::UUIDv4();
  std::vector<sip::HeaderPtr> add;
  if (!req.Via()) add.push_back(clientRequestCreateVia(req));
  if (!req.From()) {
    auto from = std::make_shared<sip::FromHeader>();
    from->DisplayName = ua_->Name();
    from->Address.Scheme = req.Recipient.Scheme;
    from->Address.User = ua_->Name();
    from->Address.Host = ua_->Hostname().empty() ? host_ : ua_->Hostname();
    from->Address.UriParams = sip::HeaderParams::New();
    from->Address.Headers = sip::HeaderParams::New();
    from->Params = sip::HeaderParams::New(1);
    from->Params.Add("tag", sip::GenerateTagN(16));
    add.push_back(from);
  }
  // The To header gets no tag, because in SIP the answering side assigns it; the From tag above is
  // ours to choose.
  if (!req.To()) {
    auto to = std::make_shared<sip::ToHeader>();
    to->Address.Scheme = req.Recipient.Scheme;
    to->Address.User = req.Recipient.User;
    to->Address.Host = req.Recipient.Host;
    to->Address.UriParams = sip::HeaderParams::New();
    to->Address.Headers = sip::HeaderParams::New();
    to->Params = sip::HeaderParams::New();
    add.push_back(to);
  }
  if (!req.CallID()) add.push_back(std::make_shared<sip::CallIDHeader>(std::move(callID)));
  if (!req.CSeq()) add.push_back(std::make_shared<sip::CSeqHeader>(1, req.Method));
  if (!req.MaxForwards()) add.push_back(std::make_shared<sip::MaxForwardsHeader>(70));
  if (!add.empty()) req.PrependHeader(std::move(add));
  if (!req.Body()) req.SetBody(std::nullopt);
  // Without an IP in connAddr_, which is the case when the option was not used, the request's
  // local address stays as the caller left it.
  if (connAddr_.IP) connAddr_.Copy(req.Laddr);
  return {};
}

base::Result<void> ClientRequestAddVia(Client& c, Request& req) {
  req.PrependHeader(sip::HeaderPtr(c.clientRequestCreateVia(req)));
  return {};
}

// The order matters twice. CSeq is raised before the building, so a present 4 becomes 5 while a
// missing one is created as 1 and not raised to 2. The user part is cleared after the building,
// because a missing To header is copied from Recipient and would otherwise lose its user.
base::Result<void> ClientRequestRegisterBuild(Client& c, Request& req) {
  if (auto cseq = req.CSeq()) cseq->SeqNo++;
  if (auto e = c.clientRequestBuildReq(req); !e.ok()) return e.error();
  req.Recipient.User.clear();
  return {};
}

// Options replace the default building entirely, so they must supply whatever headers the request
// still lacks. If one fails, nothing is sent, but the changes made by earlier options stay in req.
base::Result<ClientTxPtr> Client::TransactionRequest(const base::Context& ctx, const RequestPtr& req,
                                                     const std::vector<ClientRequestOption>& options) {
  if (req->Method == sip::ACK) {
    return base::New("ACK request must be sent directly through transport. Use WriteRequest");
  }
  if (options.empty()) {
    if (auto e = clientRequestBuildReq(*req); !e.ok()) return e.error();
  } else {
    for (const auto& o : options) {
      if (auto e = o(*this, *req); !e.ok()) return e.error();
    }
    // Over a stream transport the receiver needs Content-Length to find the end of the message.
    // This only warns; the request is still sent.
    std::string tp = req->Transport();
    if (tp != "UDP" && tp != "udp" && !req->ContentLength()) {
      log_.Warn("Missing Content-Length for reliable transport");
    }
  }
  return requestTransaction(ctx, req);
}

base::Result<ClientTxPtr> Client::requestTransaction(const base::Context& ctx, const RequestPtr& req) {
  if (TxRequester) return TxRequester->Request(ctx, req);
  return internal::newClientTransaction(*ua_, ctx, req);
}

base::Result<ResponsePtr> Client::waitFinal(const base::Context& ctx, const ClientTxPtr& tx) {
  // Ends the transaction on every way out, including a wait that fails because the context ended.
  base::ScopeExit terminate([&tx] { tx->Terminate(); });
  return waitFinalResponse(ctx, *tx);
}

base::Result<ResponsePtr> Client::Do(const base::Context& ctx, const RequestPtr& req,
                                     const std::vector<ClientRequestOption>& options) {
  auto tx = TransactionRequest(ctx, req, options);
  if (!tx.ok()) return tx.error();
  return waitFinal(ctx, *tx);
}

// Starts the wait and returns; done is called once, from a task started through run. All three
// event sources share one wait object, where once picks the winner and mu guards the handover of
// the context subscription.
void whenFinalResponse(const base::Context& ctx, const std::shared_ptr<sip::ClientTransaction>& tx, FinalDone done,
                       const Executor& run) {
  // The first of: a final response, the transaction's end, the context's end.
  // The callbacks run on the transaction's sequence or on the context's
  // canceller: they only note which came first and hand the rest to a task.
  struct wait {
    base::Context ctx;
    FinalDone done;
    Executor run;
    std::atomic<bool> once{false};
    base::Mutex mu;
    uint64_t ctxSub GUARDED_BY(mu) = 0;
    bool finished GUARDED_BY(mu) = false;
  };
  enum class by { response, end, context };
  auto w = std::make_shared<wait>();
  w->ctx = ctx;
  w->done = std::move(done);
  w->run = run ? run : Executor([](std::function<void()> fn) { base::Go(std::move(fn)); });
  // The transaction stores the response callback, so a strong pointer in it would make the
  // transaction keep itself alive.
  std::weak_ptr<sip::ClientTransaction> wtx = tx;
  auto report = [w, wtx](by what, ResponsePtr res) {
    // The first event finds false and goes on; later ones find true and return, so a cancel just
    // after a 200 has no effect.
    if (w->once.exchange(true)) return;
    w->run([w, wtx, what, res = std::move(res)] {
      uint64_t sub = 0;
      {
        // Marks the wait as over and takes the subscription id in one step, so exactly one side
        // removes the subscription: this task if the id is already stored, otherwise the code that
        // is still subscribing. The call into the context is made after mu is released.
        base::MutexLock lk(w->mu);
        w->finished = true;
        sub = std::exchange(w->ctxSub, 0);
      }
      if (sub) w->ctx.Done().Unsubscribe(sub);
      // Moved out because callbacks still registered hold w; what done captures, such as the
      // transaction from finalThen, should not have to live as long as they do.
      FinalDone done = std::move(w->done);
      switch (what) {
        case by::response:
          return done(res);
        case by::context:
          return done(!w->ctx.Err().ok() ? w->ctx.Err() : base::ErrCanceled());
        case by::end: {
          auto t = wtx.lock();
          base::Error e = t ? t->Err() : base::Error();
          // Used when the transaction ended without an error of its own, or no longer exists.
          return done(!e.ok() ? e : sip::ErrTransactionTerminated());
        }
      }
    });
  };
  tx->OnResponse([report](const ResponsePtr& r) {
    if (r->StatusCode >= 200) report(by::response, r);  // provisional answers are skipped
  });
  // The end's subscription holds the transaction until it has told its error.
  tx->Done().Subscribe([report, tx] { report(by::end, nullptr); });
  uint64_t sub = ctx.Done().Subscribe([report] { report(by::context, nullptr); });
  if (sub == 0) return;
  bool late = false;
  {
    base::MutexLock lk(w->mu);
    // An event can win and its task can run before the id from Subscribe is stored. That task then
    // finds ctxSub at 0 and removes nothing, so the subscription is removed here; otherwise a
    // long-lived context would keep the callback and everything it holds.
    if (w->finished) {
      late = true;
    } else {
      w->ctxSub = sub;
    }
  }
  if (late) ctx.Done().Unsubscribe(sub);
}

// A failed start is passed to done directly on the calling task, without run. Otherwise the
// callback holds the transaction until the outcome is known and terminates it before done runs, as
// waitFinal does for blocking callers.
void Client::finalThen(const base::Context& ctx, base::Result<ClientTxPtr> tx, DoDone done, const Executor& run) {
  if (!tx.ok()) return done(tx.error());
  ClientTxPtr t = *tx;
  whenFinalResponse(
      ctx, t,
      [t, done = std::move(done)](base::Result<ResponsePtr> r) {
        t->Terminate();
        done(std::move(r));
      },
      run);
}

void Client::DoThen(const base::Context& ctx, const RequestPtr& req, const std::vector<ClientRequestOption>& options,
                    DoDone done, const Executor& run) {
  finalThen(ctx, TransactionRequest(ctx, req, options), std::move(done), run);
}

void Client::DoDigestAuthThen(const base::Context& ctx, const RequestPtr& req, const Response& res,
                              const DigestAuth& auth, DoDone done, const Executor& run) {
  finalThen(ctx, TransactionDigestAuth(ctx, req, res, auth), std::move(done), run);
}

namespace {

// Both challenge kinds share these steps and differ only in header names. On an error req is left
// unchanged, since its headers are touched only after the digest has been computed.
base::Result<void> applyDigest(Request& req, const Response& res, const base::DigestOptions& opts, bool proxy) {
  const char* challengeName = proxy ? "Proxy-Authenticate" : "WWW-Authenticate";
  const char* credName = proxy ? "Proxy-Authorization" : "Authorization";
  sip::HeaderPtr h = res.GetHeader(challengeName);
  if (!h) return base::New(fmt::format("No {} header present", challengeName));
  std::string value = h->Value();
  auto ch = base::ParseDigestChallenge(value);
  if (!ch.ok()) {
    return base::Wrap(proxy ? "fail to parse challenge authHeader=" + base::Quote(value)
                            : "fail to parse chalenge wwwauth=" + base::Quote(value),
                      ch.error());
  }
  // Makes the algorithm name independent of the server's spelling before the digest is computed:
  // "md5" becomes "MD5".
  ch->algorithm = sip::ASCIIToUpper(ch->algorithm);
  auto cred = base::ComputeDigest(*ch, opts);
  if (!cred.ok()) return base::Wrap("fail to build digest", cred.error());
  // Credentials from an earlier challenge are dropped first, so the request does not carry old and
  // new ones together.
  req.RemoveHeader(credName);
  req.AppendHeader(sip::NewHeader(credName, cred->String()));
  return {};
}

}  // namespace

base::Result<void> digestAuthApply(Request& req, const Response& res, const base::DigestOptions& opts) {
  return applyDigest(req, res, opts, false);
}

base::Result<void> digestProxyAuthApply(Request& req, const Response& res, const base::DigestOptions& opts) {
  return applyDigest(req, res, opts, true);
}

// A 407 is answered with proxy credentials, any other status as a WWW-Authenticate challenge.
base::Result<ClientTxPtr> Client::TransactionDigestAuth(const base::Context& ctx, const RequestPtr& req,
                                                        const Response& res, const DigestAuth& auth) {
  base::DigestOptions opts{req->Method, req->Recipient.Addr(), auth.Username, auth.Password};
  auto cseq = req->CSeq();
  if (!cseq) return base::New("missing CSeq header");
  base::Result<void> e = res.StatusCode == sip::StatusProxyAuthRequired ? digestProxyAuthApply(*req, res, opts)
                                                                        : digestAuthApply(*req, res, opts);
  if (!e.ok()) return e.error();
  // Raised only once the credentials are in place, so a failed attempt keeps its number. The
  // resend is a new transaction: a request first sent with CSeq 1 goes out with 2 and a fresh Via
  // branch. Passing ClientRequestAddVia as the only option skips the default building, so Call-ID,
  // From and To stay as they were.
  cseq->SeqNo++;
  req->RemoveHeader("Via");
  return TransactionRequest(ctx, req, {ClientRequestAddVia});
}

// Answers one challenge without looping; if the server challenges again, that response is returned
// to the caller like any other final one.
base::Result<ResponsePtr> Client::DoDigestAuth(const base::Context& ctx, const RequestPtr& req, const Response& res,
                                               const DigestAuth& auth) {
  auto tx = TransactionDigestAuth(ctx, req, res, auth);
  if (!tx.ok()) return tx.error();
  return waitFinal(ctx, *tx);
}

// Unlike TransactionRequest this accepts ACK, which gets no response and so has no transaction to
// wait on.
base::Result<void> Client::WriteRequest(const RequestPtr& req, const std::vector<ClientRequestOption>& options) {
  if (options.empty()) {
    if (auto e = clientRequestBuildReq(*req); !e.ok()) return e.error();
  } else {
    for (const auto& o : options) {
      if (auto e = o(*this, *req); !e.ok()) return e.error();
    }
  }
  return writeReq(req);
}

base::Result<void> Client::writeReq(const RequestPtr& req) {
  if (TxRequester) {
    // There is no caller context here, so the background one is used. The transaction returned is
    // dropped and only its error is passed on; an empty Error means success.
    auto r = TxRequester->Request(base::Context::Background(), req);
    return r.ok() ? base::Error() : r.error();
  }
  return ua_->TransportLayer()->WriteMsg(*req);
}

}  // namespace braxo
