#include "pkg/braxo/dialog_client.hpp"

#include <fmt/format.h>

#include "pkg/base/scope.hpp"
#include "pkg/braxo/sip/sip.hpp"
#include "pkg/braxo/sip/timing.hpp"
#include "pkg/braxo/sip/transaction.hpp"
#include "pkg/braxo/wait.hpp"

namespace braxo {

using sip::Request;
using sip::RequestPtr;
using sip::Response;
using sip::ResponsePtr;

namespace {
const char forceCancelKey = 0;

bool forcedCancel(const base::Context& ctx) {
  auto flag = ctx.ValueAs<std::atomic<bool>>(&forceCancelKey);
  return flag && flag->load();
}
}  // namespace

const base::Error& WaitAnswerForceCancelErr() {
  return base::Sentinel([] { return "Context cancel forced"; });
}

std::pair<base::Context, base::CancelFunc> WithWaitAnswerForceCancel(const base::Context& parent) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = base::WithCancel(base::WithValue(parent, &forceCancelKey, flag));
  return {ctx, [flag, cancel = cancel] {
            flag->store(true);
            cancel();
          }};
}

base::Result<void> requestValidate(Client& c, Request& req) {
  if (!req.Via()) (void)ClientRequestAddVia(c, req);
  if (!req.Body()) req.SetBody(std::string());
  return {};
}

DialogClientSession::DialogClientSession(DialogUA ua, RequestPtr invite)
    : Dialog(std::move(invite)), ua_(std::move(ua)) {}

ClientTxPtr DialogClientSession::InviteTx() const {
  base::MutexLock lk(sessMu_);
  return inviteTx_;
}

base::Result<void> DialogClientSession::Invite(const base::Context& ctx,
                                               const std::vector<ClientRequestOption>& options) {
  base::MutexLock lk(inviteMu_);
  auto tx = ua_.Client->TransactionRequest(ctx, inviteRequest_, options);
  if (!tx.ok()) return tx.error();
  {
    base::MutexLock sl(sessMu_);
    inviteTx_ = *tx;
  }
  if (auto cseq = inviteRequest_->CSeq()) lastCSeqNo_.store(cseq->SeqNo, std::memory_order_release);
  return {};
}

void DialogClientSession::buildReq(Request& req) {
  base::MutexLock lk(inviteMu_);
  buildReqLocked(req);
}

void DialogClientSession::buildReqLocked(Request& req) {
  const Request& invite = *inviteRequest_;
  ResponsePtr answer = InviteResponse();
  std::vector<sip::HeaderPtr> add;
  if (!req.From()) {
    if (auto f = invite.From()) add.push_back(f->Clone());
  }
  if (!req.To() && answer) {
    if (auto t = answer->To()) add.push_back(t->Clone());
  }
  completeRequest(req, invite, std::move(add));

  // A CANCEL must match its INVITE: same Request-URI and Route headers,
  // which newCancelRequest copied already.
  if (answer && req.Method != sip::CANCEL) {
    auto rrs = answer->GetHeaders("Record-Route");
    if (!rrs.empty()) {
      for (auto it = rrs.rbegin(); it != rrs.rend(); ++it) req.AppendHeader(sip::NewHeader("Route", (*it)->Value()));
      if (auto route = req.Route()) {
        if (!route->Address.UriParams.Has("lr")) req.Recipient = route->Address.Clone();
      }
    } else if (ua_.RewriteContact) {
      req.SetDestination(answer->Source());
    }
  }

  if (!req.Contact() && ua_.ContactHDR) req.AppendHeader(ua_.ContactHDR->Clone());
  req.SetTransport(invite.Transport());
}

base::Result<ClientTxPtr> DialogClientSession::TransactionRequest(const base::Context& ctx, const RequestPtr& req) {
  if (req == inviteRequest_) {
    // The INVITE itself (a re-send after a challenge): changed under its lock.
    base::MutexLock lk(inviteMu_);
    buildReqLocked(*req);
    return ua_.Client->TransactionRequest(ctx, req, {requestValidate});
  }
  buildReq(*req);
  return ua_.Client->TransactionRequest(ctx, req, {requestValidate});
}

base::Result<void> DialogClientSession::WriteRequest(const RequestPtr& req) {
  buildReq(*req);
  return ua_.Client->WriteRequest(req, {requestValidate});
}

base::Result<void> DialogClientSession::applyChallenge(const base::Context& ctx, const ResponsePtr& r,
                                                       const AnswerOptions& opts, bool proxy, ClientTxPtr& tx) {
  tx->Terminate();
  base::MutexLock lk(inviteMu_);
  Request& invite = *inviteRequest_;
  base::DigestOptions dopts{"INVITE", invite.Recipient.Addr(), opts.Username, opts.Password};
  base::Result<void> e = proxy ? digestProxyAuthApply(invite, *r, dopts) : digestAuthApply(invite, *r, dopts);
  if (!e.ok()) return e;
  invite.RemoveHeader("Via");
  buildReqLocked(invite);
  auto ntx = ua_.Client->TransactionRequest(ctx, inviteRequest_, {requestValidate});
  if (!ntx.ok()) return ntx.error();
  tx = *ntx;
  base::MutexLock sl(sessMu_);
  inviteTx_ = tx;
  return {};
}

void DialogClientSession::ackAndByeLate(const ResponsePtr& res) {
  RequestPtr ack;
  RequestPtr bye;
  {
    base::MutexLock lk(inviteMu_);
    ack = newAckRequestUAC(*inviteRequest_, *res, std::nullopt);
    bye = newByeRequestUAC(*inviteRequest_, *res, std::nullopt);
    buildReqLocked(*ack);
  }
  if (base::Error e = ua_.Client->WriteRequest(ack, {requestValidate}).error(); !e.ok()) {
    ua_.Client->Logger().Warn("ACK of a late 2xx failed", "error", e);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 64 * sip::T1.Get());
  auto r = Do(ctx, bye);
  cancel();
  if (!r.ok()) ua_.Client->Logger().Warn("BYE after a late 2xx failed", "error", r.error());
}

namespace {
bool hasToTag(const Response& r) {
  auto to = r.To();
  return to && !to->Params.Get("tag").first.empty();
}
}  // namespace

void DialogClientSession::recordAnswer(const ResponsePtr& r) {
  // A provisional answer without a To tag (a proxy's 100 Trying) belongs to
  // no dialog: it never hides the tag of an early dialog already recorded.
  if (r->StatusCode < 200 && !hasToTag(*r)) {
    if (ResponsePtr prev = InviteResponse(); prev && hasToTag(*prev)) return;
  }
  setInviteResponse(r);
}

base::Result<void> DialogClientSession::WaitAnswer(const base::Context& ctx, const AnswerOptions& opts) {
  ClientTxPtr tx = InviteTx();
  if (!tx) return base::New("dialog has no INVITE transaction");
  // The transaction of the last round is ended on the way out, unless the
  // dialog is established.
  ClientTxPtr roundTx = tx;
  base::ScopeExit terminate([&roundTx] {
    if (roundTx) roundTx->Terminate();
  });
  auto joinedEnd = [&tx] { return base::Join(sip::ErrTransactionTerminated(), tx->Err()); };

  for (;;) {
    roundTx = tx;
    waitOutcome w = waitTx(*tx, {&ctx.Done()});
    if (w.ev == waitEvent::TxDone) return joinedEnd();
    if (w.ev == waitEvent::Response) {
      ResponsePtr r = w.res;
      recordAnswer(r);
      if (opts.OnResponse) {
        if (auto e = opts.OnResponse(r); !e.ok()) return e.error();
      }
      if (r->IsSuccess()) {
        auto id = sip::MakeDialogIDFromResponse(*r);
        if (!id.ok()) return id.error();
        {
          base::MutexLock sl(sessMu_);
          inviteTx_ = tx;
        }
        setID(*id);
        setState(sip::DialogStateEstablished);
        terminate.Release();
        return {};
      }
      if (r->StatusCode < 200) continue;
      bool hasProxyAuth =
          WithInviteRequest([](Request& inv) { return inv.GetHeader("Proxy-Authorization") != nullptr; });
      bool hasAuth = WithInviteRequest([](Request& inv) { return inv.GetHeader("Authorization") != nullptr; });
      if (r->StatusCode == sip::StatusProxyAuthRequired && !opts.Password.empty() && !hasProxyAuth) {
        if (auto e = applyChallenge(ctx, r, opts, true, tx); !e.ok()) return e.error();
        continue;
      }
      if (r->StatusCode == sip::StatusUnauthorized && !opts.Password.empty() && !hasAuth) {
        if (auto e = applyChallenge(ctx, r, opts, false, tx); !e.ok()) return e.error();
        continue;
      }
      return NewErrDialogResponse(r);
    }

    // The caller gave up.
    base::Error ctxErr = !ctx.Err().ok() ? ctx.Err() : base::ErrCanceled();
    if (forcedCancel(ctx)) return ctxErr;
    if (!InviteResponse()) {
      waitOutcome f = waitTx(*tx, {});
      if (f.ev != waitEvent::Response) return joinedEnd();
      setInviteResponse(f.res);
      if (f.res->StatusCode >= 200) {
        if (f.res->IsSuccess()) ackAndByeLate(f.res);
        return base::New("non provisional response received during CANCEL. resp=" + f.res->String());
      }
    }
    RequestPtr cancel = WithInviteRequest([](Request& inv) { return newCancelRequest(inv); });
    auto cr = Do(base::Context::Background(), cancel);
    if (!cr.ok()) return cr.error();
    if ((*cr)->StatusCode != sip::StatusOK) {
      return base::New(fmt::format("cancel failed with non 200. code={}", (*cr)->StatusCode));
    }
    base::TimePoint deadline = base::Clock::now() + 64 * sip::T1.Get();
    for (;;) {
      waitOutcome f = waitTx(*tx, {}, deadline);
      if (f.ev == waitEvent::Timeout) return ctxErr;
      if (f.ev != waitEvent::Response) {
        base::Error e = tx->Err();
        return !e.ok() ? e : sip::ErrTransactionTerminated();
      }
      if (f.res->StatusCode < 200) continue;
      setInviteResponse(f.res);
      if (f.res->IsSuccess()) ackAndByeLate(f.res);
      return ctxErr;
    }
  }
}

base::Result<void> DialogClientSession::Ack(const base::Context& ctx) {
  ResponsePtr res = InviteResponse();
  if (!res) return base::New("dialog has no INVITE response");
  RequestPtr ack = WithInviteRequest([&](Request& inv) { return newAckRequestUAC(inv, *res, std::nullopt); });
  return WriteAck(ctx, ack);
}

base::Result<void> DialogClientSession::WriteAck(const base::Context& ctx, const RequestPtr& ack) {
  (void)ctx;
  buildReq(*ack);
  // Fully built before anybody else can send it: later writes only read it.
  (void)requestValidate(*ua_.Client, *ack);
  if (ClientTxPtr tx = InviteTx()) {
    std::weak_ptr<DialogClientSession> weak = weak_from_this();
    tx->OnRetransmission([weak, ack](const ResponsePtr& res) {
      if (!res || res->StatusCode != sip::StatusOK) return;
      auto self = weak.lock();
      if (!self) return;
      base::Error e;
      {
        base::MutexLock lk(self->ackMu_);
        e = self->ua_.Client->WriteRequest(ack, {requestValidate}).error();
      }
      if (!e.ok()) self->endWithCause(base::Wrap("ACK retransmission failed", e));
    });
  }
  base::Error e;
  {
    base::MutexLock lk(ackMu_);
    e = ua_.Client->WriteRequest(ack, {requestValidate}).error();
  }
  if (!e.ok()) return e;
  setState(sip::DialogStateConfirmed);
  return {};
}

base::Result<void> DialogClientSession::Bye(const base::Context& ctx) {
  ResponsePtr res = InviteResponse();
  if (!res) return base::New("dialog has no INVITE response");
  RequestPtr bye = WithInviteRequest([&](Request& inv) { return newByeRequestUAC(inv, *res, std::nullopt); });
  return WriteBye(ctx, bye);
}

base::Result<void> DialogClientSession::WriteBye(const base::Context& ctx, const RequestPtr& bye) {
  base::ScopeExit onClose([this] { runOnClose(); });
  DialogState st = LoadState();
  if (st == sip::DialogStateEnded) return {};
  if (st != sip::DialogStateConfirmed) return base::New("Dialog not confirmed. ACK not send?");
  auto txr = TransactionRequest(ctx, bye);
  if (!txr.ok()) return txr.error();
  ClientTxPtr tx = *txr;
  // The BYE is on its way: the dialog ends however it is answered, after
  // the terminations.
  base::ScopeExit terminate([this, tx, invite = InviteTx()] {
    tx->Terminate();
    if (invite) invite->Terminate();
    setState(sip::DialogStateEnded);
  });
  // A provisional answer to a BYE is legal: the first final one decides.
  auto res = waitFinalResponse(ctx, *tx);
  if (!res.ok()) return NewErrDialogByeUnanswered(res.error());
  if ((*res)->StatusCode != sip::StatusOK) return NewErrDialogByeUnanswered(NewErrDialogResponse(*res));
  return {};
}

base::Result<void> DialogClientSession::ReadBye(const RequestPtr& req, const ServerTxPtr& tx) {
  setState(sip::DialogStateEnded);
  if (auto e = tx->Respond(sip::NewResponseFromRequest(*req, sip::StatusOK, "OK", std::nullopt)); !e.ok())
    return e.error();
  if (ClientTxPtr itx = InviteTx()) itx->Terminate();
  runOnClose();
  return {};
}

base::Result<void> DialogClientSession::ReadAck(const RequestPtr& req, const ServerTxPtr& tx) {
  (void)tx;
  auto id = sip::UACReadRequestDialogID(*req);
  if (!id.ok()) return base::Join(id.error(), ErrDialogOutsideDialog());
  if (*id != ID()) return ErrDialogDoesNotExists();
  auto cseq = req->CSeq();
  if (!cseq || !AcksReinvite(cseq->SeqNo)) return ErrDialogInvalidCseq();
  return {};
}

RequestPtr newAckRequestUAC(const Request& inviteRequest, const Response& inviteResponse,
                            std::optional<std::string> body) {
  sip::Uri recipient = inviteRequest.Recipient.Clone();
  if (auto c = inviteResponse.Contact()) recipient = c->Address.Clone();
  RequestPtr ack = sip::NewRequest(sip::ACK, recipient);
  ack->SipVersion = inviteRequest.SipVersion;
  sip::CopyHeaders("Route", inviteRequest, *ack);
  if (auto h = inviteRequest.From()) ack->AppendHeader(h->Clone());
  if (auto h = inviteResponse.To()) ack->AppendHeader(h->Clone());
  if (auto h = inviteRequest.CallID()) ack->AppendHeader(h);
  if (auto h = inviteRequest.CSeq()) ack->AppendHeader(std::make_shared<sip::CSeqHeader>(h->SeqNo, sip::ACK));
  ack->AppendHeader(std::make_shared<sip::MaxForwardsHeader>(70));
  if (auto h = inviteRequest.Contact()) ack->AppendHeader(h->Clone());
  ack->SetBody(std::move(body));
  ack->SetTransport(inviteRequest.Transport());
  ack->SetSource(inviteRequest.Source());
  return ack;
}

RequestPtr newByeRequestUAC(const Request& inviteRequest, const Response& inviteResponse,
                            std::optional<std::string> body) {
  sip::Uri recipient = inviteRequest.Recipient.Clone();
  if (auto c = inviteResponse.Contact()) recipient = c->Address.Clone();
  RequestPtr bye = sip::NewRequest(sip::BYE, recipient);
  bye->SipVersion = inviteRequest.SipVersion;
  sip::CopyHeaders("Route", inviteRequest, *bye);
  bye->AppendHeader(std::make_shared<sip::MaxForwardsHeader>(70));
  if (auto h = inviteRequest.From()) bye->AppendHeader(h->Clone());
  if (auto h = inviteResponse.To()) bye->AppendHeader(h->Clone());
  if (auto h = inviteRequest.CallID()) bye->AppendHeader(h);
  if (auto h = inviteRequest.CSeq()) bye->AppendHeader(std::make_shared<sip::CSeqHeader>(h->SeqNo, sip::BYE));
  bye->SetBody(std::move(body));
  bye->SetTransport(inviteRequest.Transport());
  bye->SetSource(inviteRequest.Source());
  return bye;
}

RequestPtr newCancelRequest(const Request& inviteRequest) {
  RequestPtr cancel = sip::NewRequest(sip::CANCEL, inviteRequest.Recipient);
  if (auto v = inviteRequest.Via()) {
    auto via = std::make_shared<sip::ViaHeader>();
    via->ProtocolName = v->ProtocolName;
    via->ProtocolVersion = v->ProtocolVersion;
    via->Transport = v->Transport;
    via->Host = v->Host;
    if (v->Port > 0) via->Port = v->Port;
    if (v->Params.IsPresent()) via->Params = v->Params.Clone();
    cancel->AppendHeader(via);
  }
  if (auto h = inviteRequest.From()) cancel->AppendHeader(h->Clone());
  if (auto h = inviteRequest.To()) cancel->AppendHeader(h->Clone());
  if (auto h = inviteRequest.CallID()) cancel->AppendHeader(h);
  sip::CopyHeaders("Route", inviteRequest, *cancel);
  cancel->SetSource(inviteRequest.Source());
  cancel->SetDestination(inviteRequest.Destination());
  return cancel;
}

// The client dialog cache.

DialogClientCache::DialogClientCache(std::shared_ptr<braxo::Client> c, std::shared_ptr<sip::ContactHeader> contactHDR)
    : c_(c), ua_{c, std::move(contactHDR), false} {}

std::shared_ptr<DialogClientCache> NewDialogClientCache(std::shared_ptr<braxo::Client> c,
                                                        std::shared_ptr<sip::ContactHeader> contactHDR) {
  return std::make_shared<DialogClientCache>(std::move(c), std::move(contactHDR));
}

void DialogClientCache::registerSession(const DialogClientSessionPtr& s) {
  std::weak_ptr<DialogClientCache> wc = weak_from_this();
  std::weak_ptr<DialogClientSession> ws = s;
  s->setOnClose([wc, ws] {
    auto c = wc.lock();
    auto sess = ws.lock();
    if (!c || !sess) return;
    c->dialogs_.Forget(sess->ID(), sess.get());
  });
  s->OnState([wc, ws](DialogState st) {
    if (st != sip::DialogStateEstablished) return;
    auto c = wc.lock();
    auto sess = ws.lock();
    if (!c || !sess) return;
    c->dialogs_.Store(sess->ID(), sess);
  });
}

base::Result<DialogClientSessionPtr> DialogClientCache::Invite(const base::Context& ctx, const sip::Uri& recipient,
                                                               std::optional<std::string> body,
                                                               std::vector<sip::HeaderPtr> headers) {
  auto s = ua_.Invite(ctx, recipient, std::move(body), std::move(headers));
  if (!s.ok()) return s.error();
  registerSession(*s);
  return s;
}

base::Result<DialogClientSessionPtr> DialogClientCache::WriteInvite(const base::Context& ctx,
                                                                    const RequestPtr& inviteRequest) {
  auto [s, err] = ua_.WriteInvite(ctx, inviteRequest);
  if (!err.ok()) return err;
  registerSession(s);
  return s;
}

base::Result<DialogClientSessionPtr> DialogClientCache::MatchRequestDialog(const Request& req) {
  auto id = sip::UACReadRequestDialogID(req);
  if (!id.ok()) return base::Join(id.error(), ErrDialogOutsideDialog());
  return dialogs_.Find(*id);
}

base::Result<void> DialogClientCache::ReadBye(const RequestPtr& req, const ServerTxPtr& tx) {
  return readInDialog(MatchRequestDialog(*req), &DialogClientSession::ReadBye, req, tx);
}

DialogClientSessionPtr DialogClientCache::loadDialog(const std::string& id) { return dialogs_.Load(id); }

size_t DialogClientCache::Len() const { return dialogs_.Len(); }

}  // namespace braxo
