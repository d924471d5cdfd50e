/*
 * Answers an INVITE and keeps the callee's dialog until it is hung up. A response is built from
 * the INVITE, recorded as its answer and sent on the INVITE's server transaction. A 2xx moves the
 * dialog to Established and a timer sends it again until an ACK confirms it; a refusal leads to
 * Ended. Our own BYE waits for Confirmed, then goes out through the user agent's client. For a 2xx
 * and a BYE the blocking call only parks on the callback form. The cache finds the session for an
 * incoming ACK or BYE by dialog ID and drops it when its dialog ends.
 */
#include "pkg/braxo/dialog_server.hpp"

#include <algorithm>
#include <atomic>

#include "pkg/base/task.hpp"
#include "pkg/base/timer.hpp"
#include "pkg/braxo/sip/sip.hpp"
#include "pkg/braxo/sip/timing.hpp"
#include "pkg/braxo/sip/transaction.hpp"
#include "pkg/braxo/sip/transport_addr.hpp"
#include "pkg/braxo/wait.hpp"

namespace braxo {

using sip::Request;
using sip::RequestPtr;
using sip::Response;
using sip::ResponsePtr;

DialogServerSession::DialogServerSession(DialogUA ua, RequestPtr invite, ServerTxPtr tx, std::string id)
    : Dialog(std::move(invite)), inviteTx_(std::move(tx)), ua_(std::move(ua)) {
  // WriteResponseThen compares this ID with the one read from the 2xx, so it has to be the ID that
  // our own answers yield.
  setID(std::move(id));
}

base::Result<void> DialogServerSession::Respond(int statusCode, std::string reason, std::optional<std::string> body,
                                                std::vector<sip::HeaderPtr> headers) {
  ResponsePtr res = WithInviteRequest(
      [&](Request& inv) { return sip::NewResponseFromRequest(inv, statusCode, std::move(reason), std::move(body)); });
  // Appended before WriteResponse, so a Contact among these headers keeps prepareAnswer from
  // adding the user agent's own.
  for (auto& h : headers) res->AppendHeader(std::move(h));
  return WriteResponse(res);
}

base::Result<void> DialogServerSession::Refuse(int statusCode, std::string reason,
                                               std::vector<sip::HeaderPtr> headers) {
  // Checked before the INVITE or its transaction is touched: 200 gives "not a refusal: 200" and
  // the INVITE can still be answered.
  if (statusCode < 300) return base::New("not a refusal: " + std::to_string(statusCode));
  ResponsePtr res = WithInviteRequest(
      [&](Request& inv) { return sip::NewResponseFromRequest(inv, statusCode, std::move(reason), std::nullopt); });
  for (auto& h : headers) res->AppendHeader(std::move(h));
  // The answer must be recorded and the transaction seen alive before sending. An error up to here
  // returns with no waiting task started, so the dialog's state is left as it was.
  if (auto e = prepareAnswer(res); !e.ok()) return e;
  if (auto e = inviteTx_->Respond(res); !e.ok()) return e.error();
  // Sent. The transaction re-sends it until the ACK (Timer H at most) on its
  // own; the wait for that ACK, which ends the dialog, is a task of its own.
  base::Go([self = shared_from_this()] { self->awaitRefusalAck(); });
  return {};
}

base::Result<void> DialogServerSession::prepareAnswer(const ResponsePtr& res) {
  if (!res->Contact() && ua_.ContactHDR) res->AppendHeader(ua_.ContactHDR);
  setInviteResponse(res);
  // An ended transaction can send nothing more. Its own error is the better report;
  // ErrTransactionTerminated stands in when it ended without one, so the caller never takes this
  // case for success.
  if (inviteTx_->Done().IsSet()) {
    base::Error e = inviteTx_->Err();
    return !e.ok() ? e : sip::ErrTransactionTerminated();
  }
  return {};
}

void DialogServerSession::awaitRefusalAck() {
  // Watching Done lets the end of the transaction break off the receive, which has no time limit
  // of its own. The result is dropped because an ACK and a transaction that ended without one lead
  // to the same state, Ended.
  anySignal any;
  any.Watch(&inviteTx_->Done());
  (void)inviteTx_->Acks().ReceiveUntil(&any.Sig(), base::TimePoint::max());
  setState(sip::DialogStateEnded);
}

base::Result<void> DialogServerSession::RespondSDP(std::optional<std::string> sdp) {
  // Only an absent body is refused; an empty string counts as provided and goes into the response.
  if (!sdp) return base::New("sdp not provided");
  ResponsePtr res =
      WithInviteRequest([&](Request& inv) { return sip::NewSDPResponseFromRequest(inv, std::move(sdp)); });
  return WriteResponse(res);
}

void DialogServerSession::RespondSDPThen(std::optional<std::string> sdp, AnswerDone done) {
  if (!sdp) {
    // done runs here on the calling task, before the method returns, so the caller must not hold a
    // lock that done needs.
    done(base::New("sdp not provided"));
    return;
  }
  ResponsePtr res =
      WithInviteRequest([&](Request& inv) { return sip::NewSDPResponseFromRequest(inv, std::move(sdp)); });
  WriteResponseThen(res, std::move(done));
}

base::Result<void> DialogServerSession::WriteResponse(const ResponsePtr& res) {
  // The same steps as Refuse, but the wait for the ACK is on this thread, so the dialog has been
  // set to Ended when a sent refusal returns.
  if (res->StatusCode >= 300) {
    if (auto e = prepareAnswer(res); !e.ok()) return e;
    if (auto e = inviteTx_->Respond(res); !e.ok()) return e.error();
    awaitRefusalAck();
    return {};
  }
  // The wait is the continuation's, with this thread parked on its end.
  struct outcome {
    base::Signal settled;
    base::Result<void> r;
  };
  // Shared with the callback, so the outcome lives as long as either side needs it. The result is
  // stored before the signal is set, and read only after the wait on that signal. Provisional
  // responses and early errors call back before WriteResponseThen returns, so the wait then ends
  // at once.
  auto o = std::make_shared<outcome>();
  WriteResponseThen(res, [o](base::Result<void> r) {
    o->r = std::move(r);
    o->settled.Set();
  });
  o->settled.Wait();
  return o->r;
}

// State of one 2xx waiting for its ACK. The state listener, the timer and a failed send can each
// try to settle it, and settled lets only the first through. res, giveUp and interval are written
// before the wait is shared and only read afterwards, so they need no lock.
struct DialogServerSession::ackWait {
  ResponsePtr res;
  base::TimePoint giveUp;
  base::Duration interval{};
  base::Mutex mu;
  bool settled GUARDED_BY(mu) = false;
  AnswerDone done GUARDED_BY(mu);
  // Holds this wait and its session while armed; let go when it settles.
  std::shared_ptr<base::Timer> timer GUARDED_BY(mu);
};

namespace {
const base::Error& errNoAck() {
  static const base::Error e = base::New("No ACK received");
  return e;
}
}  // namespace

// Ends the wait exactly once. done and the timer are moved out under the lock but used after it is
// released, because done is the caller's code and may come back into this session. Moving the
// timer out also breaks the ownership ring: the wait holds the timer, whose callback holds the
// wait and the session.
void DialogServerSession::settleAck(const std::shared_ptr<ackWait>& w, base::Result<void> r) {
  AnswerDone done;
  std::shared_ptr<base::Timer> timer;
  {
    base::MutexLock lk(w->mu);
    if (w->settled) return;
    w->settled = true;
    done = std::move(w->done);
    timer = std::move(w->timer);
  }
  if (timer) timer->Stop();
  if (done) done(std::move(r));
}

void DialogServerSession::WriteResponseThen(const ResponsePtr& res, AnswerDone done) {
  if (auto e = prepareAnswer(res); !e.ok()) {
    done(e);
    return;
  }
  // A provisional response has no ACK to wait for, so done gets the result of the sending itself
  // and the dialog's state is left alone.
  if (res->StatusCode < 200) {
    done(inviteTx_->Respond(res));
    return;
  }
  if (res->StatusCode >= 300) {
    if (auto e = inviteTx_->Respond(res); !e.ok()) {
      done(e.error());
      return;
    }
    // The task owns the session while it waits. done runs with no error once the dialog has ended,
    // whether the ACK came or the transaction finished without it.
    base::Go([self = shared_from_this(), done = std::move(done)] {
      self->awaitRefusalAck();
      done(base::Result<void>());
    });
    return;
  }

  auto id = sip::MakeDialogIDFromResponse(*res);
  if (!id.ok()) {
    done(id.error());
    return;
  }
  // The cache looks up ACK and BYE by dialog ID. A 2xx with another ID, for instance because a tag
  // was changed after the session was made, would open a dialog whose requests do not lead back
  // here, so it is not sent.
  if (*id != ID()) {
    done(base::New("ID do not match. Invite request has changed headers?"));
    return;
  }
  auto w = std::make_shared<ackWait>();
  w->res = res;
  // With the standard T1 of 500 ms and T2 of 4 s, interval is max(1 s, 4 s) = 4 s and giveUp is 32
  // s after the start. The timer first fires at 0.5 s, then at 4.5 s, 8.5 s and so on to 28.5 s;
  // the last step is cut to 3.5 s and ends the wait at 32 s.
  const base::TimePoint start = base::Now();
  w->giveUp = start + 64 * sip::T1.Get();
  w->interval = std::max<base::Duration>(2 * sip::T1.Get(), sip::T2.Get());
  {
    base::MutexLock lk(w->mu);
    w->done = std::move(done);
  }
  // Settled by the first state after Established: the ACK's Confirmed (the
  // request handler's ReadAck, or the ACK the transaction layer hands to the
  // INVITE's transaction on the read task), or any end of the dialog.
  std::weak_ptr<ackWait> weak = w;
  // Added before the state changes and before the 2xx is sent, so that a fast ACK is not missed.
  // It holds the wait weakly: the session keeps its listeners, and a strong hold would keep a
  // settled wait alive as long as the session.
  OnState([weak](DialogState st) {
    if (st == sip::DialogStateEstablished) return;
    if (auto w = weak.lock()) settleAck(w, st == sip::DialogStateConfirmed ? base::Result<void>() : errNoAck());
  });
  setState(sip::DialogStateEstablished);
  std::weak_ptr<DialogServerSession> ws = weak_from_this();
  // The number must match the INVITE's, so an ACK for some other request on this transaction does
  // not confirm the dialog. The weak pointer keeps the transaction, which the session owns, from
  // owning the session in turn.
  inviteTx_->WantAck2xxThen([ws](const RequestPtr& ack) {
    auto s = ws.lock();
    auto cseq = ack->CSeq();
    if (s && cseq && cseq->SeqNo == s->RemoteCSEQ()) s->setState(sip::DialogStateConfirmed);
  });
  {
    // The timer is armed before the response goes out, so a failed send finds it in place and
    // settleAck can stop it. A wait that a state change has already settled must get no timer,
    // since nothing would release it afterwards.
    base::MutexLock lk(w->mu);
    if (!w->settled) {
      w->timer = base::ProtocolAfterFunc(sip::T1.Get(), [w, self = shared_from_this()] { self->onAckTimer(w); });
    }
  }
  if (auto e = inviteTx_->Respond(res); !e.ok()) settleAck(w, e.error());
}

// A timer's step of the wait: the 2xx goes again until the time is up.
void DialogServerSession::onAckTimer(const std::shared_ptr<ackWait>& w) {
  // The state is read again because the listener sees only changes made after it was added; a
  // dialog that had ended before that is noticed here.
  DialogState st = LoadState();
  if (st == sip::DialogStateConfirmed) return settleAck(w, {});
  if (st != sip::DialogStateEstablished) return settleAck(w, errNoAck());
  const base::TimePoint now = base::Now();
  if (now >= w->giveUp) return settleAck(w, errNoAck());
  if (auto e = inviteTx_->Respond(w->res); !e.ok()) return settleAck(w, e.error());
  // The wait may have been settled while the 2xx was being sent, so the timer is set again only if
  // it is still there. giveUp - now is above zero thanks to the check before the send.
  base::MutexLock lk(w->mu);
  if (!w->settled && w->timer) w->timer->Reset(std::min(w->interval, w->giveUp - now));
}

base::Result<void> DialogServerSession::ReadAck(const RequestPtr& req, const ServerTxPtr& tx) {
  (void)tx;
  auto cseq = req->CSeq();
  if (!cseq) return ErrDialogInvalidCseq();
  // An INVITE with CSeq 7 is confirmed by an ACK with CSeq 7; an ACK with 8 is refused and leaves
  // the state as it was, unless a re-INVITE with that number was answered.
  if (cseq->SeqNo == RemoteCSEQ()) {
    setState(sip::DialogStateConfirmed);
    return {};
  }
  // The ACK of the 2xx to a re-INVITE: the dialog was confirmed before it.
  if (AcksReinvite(cseq->SeqNo)) return {};
  return ErrDialogInvalidCseq();
}

base::Result<void> DialogServerSession::ReadBye(const RequestPtr& req, const ServerTxPtr& tx) {
  auto cseq = req->CSeq();
  // An equal number passes and only a lower one is refused: at 7, a BYE with 6 fails before tx is
  // used.
  if (!cseq || cseq->SeqNo < RemoteCSEQ()) return ErrDialogInvalidCseq();
  base::Error e = tx->Respond(sip::NewResponseFromRequest(*req, sip::StatusOK, "OK", std::nullopt)).error();
  if (e.ok()) setState(sip::DialogStateEnded);
  // Done even when the 200 could not be sent. runOnClose then still lets the cache forget the
  // session, although the state was not set to Ended.
  inviteTx_->Terminate();
  runOnClose();
  return e;
}

// Fills in what the request lacks, with the roles swapped: we were the callee, so our From is the
// To of our answer, which carries our tag, and our To is the caller's From.
void DialogServerSession::buildReq(Request& req) {
  ResponsePtr answer = InviteResponse();
  base::MutexLock lk(inviteMu_);
  const Request& invite = *inviteRequest_;
  std::vector<sip::HeaderPtr> add;
  if (!req.From() && answer) {
    if (auto t = answer->To()) add.push_back(std::make_shared<sip::FromHeader>(t->AsFrom()));
  }
  if (!req.To()) {
    if (auto f = invite.From()) add.push_back(std::make_shared<sip::ToHeader>(f->AsTo()));
  }
  completeRequest(req, invite, std::move(add));

  // The callee uses Record-Route in the order received, while the caller reverses it. The request
  // then goes to the first route, not to its Request-URI: <sip:r1.example.com:5090;lr> gives
  // r1.example.com:5090, and a route without a port gets the transport's default.
  auto rrs = invite.GetHeaders("Record-Route");
  for (const auto& rr : rrs) req.AppendHeader(sip::NewHeader("Route", rr->Value()));
  if (auto route = req.Route()) {
    int port = route->Address.Port > 0 ? route->Address.Port : sip::DefaultPort(invite.Transport());
    req.SetDestination(route->Address.Host + ":" + std::to_string(port));
  }
  if (!req.Contact() && ua_.ContactHDR) req.AppendHeader(ua_.ContactHDR->Clone());
  // Only without a route set, since this would otherwise replace the first route as destination.
  // The request then goes to where the INVITE came from, whatever its Contact says.
  if (ua_.RewriteContact && rrs.empty()) req.SetDestination(invite.Source());
  req.SetTransport(invite.Transport());
}

base::Result<ClientTxPtr> DialogServerSession::TransactionRequest(const base::Context& ctx, const RequestPtr& req) {
  buildReq(*req);
  // A request that already brought a Via keeps it, and with it the branch that names its
  // transaction.
  return ua_.Client->TransactionRequest(ctx, req, {[](Client& c, Request& r) -> base::Result<void> {
                                          if (!r.Via()) return ClientRequestAddVia(c, r);
                                          return {};
                                        }});
}

base::Result<void> DialogServerSession::WriteRequest(const RequestPtr& req) {
  buildReq(*req);
  return ua_.Client->WriteRequest(req);
}

base::Result<void> DialogServerSession::Bye(const base::Context& ctx) {
  return base::AwaitCallback<base::Result<void>>([&](ByeDone done) { ByeThen(ctx, std::move(done)); });
}

void DialogServerSession::ByeThen(const base::Context& ctx, ByeDone done) {
  // The Contact is cloned because the BYE outlives this access to the INVITE and must not share
  // its address.
  RequestPtr bye = WithInviteRequest([](Request& inv) {
    sip::Uri target = inv.Recipient.Clone();
    if (auto c = inv.Contact()) target = c->Address.Clone();
    RequestPtr r = sip::NewRequest(sip::BYE, target);
    r->SetTransport(inv.Transport());
    return r;
  });
  WriteByeThen(ctx, bye, std::move(done));
}

base::Result<void> DialogServerSession::WriteBye(const base::Context& ctx, const RequestPtr& bye) {
  return base::AwaitCallback<base::Result<void>>([&](ByeDone done) { WriteByeThen(ctx, bye, std::move(done)); });
}

// The wait of a BYE for the ACK of the 2xx (or the end of the INVITE's
// transaction), holding no thread: the dialog's next state (Confirmed or
// Ended), the end of ctx and the end of the transaction each settle it.
// next runs once, on a task of the pool.
struct DialogServerSession::confirmWait : std::enable_shared_from_this<confirmWait> {
  std::shared_ptr<DialogServerSession> s;
  base::Context ctx;
  std::function<void(base::Error)> next;
  std::atomic<bool> once{false};
  base::Mutex mu;
  bool finished GUARDED_BY(mu) = false;
  uint64_t ctxSub GUARDED_BY(mu) = 0;
  uint64_t txSub GUARDED_BY(mu) = 0;

  // May be called from a state change, a signal or start itself. The work moves to a task so that
  // next, which may send the BYE, does not run inside the notifier's call. Setting finished under
  // the lock tells start that ids it has not stored yet are its own to unsubscribe.
  void finish(base::Error e) {
    if (once.exchange(true)) return;
    base::Go([self = shared_from_this(), e = std::move(e)] {
      uint64_t cs = 0;
      uint64_t ts = 0;
      {
        base::MutexLock lk(self->mu);
        self->finished = true;
        cs = std::exchange(self->ctxSub, 0);
        ts = std::exchange(self->txSub, 0);
      }
      if (cs) self->ctx.Done().Unsubscribe(cs);
      if (ts) self->s->inviteTx_->Done().Unsubscribe(ts);
      self->next(e);
    });
  }
  void start() {
    auto self = shared_from_this();
    std::weak_ptr<confirmWait> weak = self;
    // Weak, because the wait owns the session and the session owns this listener. The two
    // subscriptions below hold the wait strongly instead, which keeps it alive until finish
    // removes them.
    s->OnState([weak](DialogState st) {
      if (st < sip::DialogStateConfirmed) return;
      if (auto w = weak.lock()) w->finish({});
    });
    uint64_t cs =
        ctx.Done().Subscribe([self] { self->finish(!self->ctx.Err().ok() ? self->ctx.Err() : base::ErrCanceled()); });
    uint64_t ts = s->inviteTx_->Done().Subscribe([self] { self->finish({}); });
    bool late = false;
    {
      base::MutexLock lk(mu);
      // Either signal may fire before its id is stored here. finish then found zeros and removed
      // nothing, so both subscriptions are dropped now.
      late = finished;
      if (!late) {
        ctxSub = cs;
        txSub = ts;
      }
    }
    if (late) {
      if (cs) ctx.Done().Unsubscribe(cs);
      if (ts) s->inviteTx_->Done().Unsubscribe(ts);
    }
    // The ACK (or the end) that came before the listener was added.
    if (s->LoadState() >= sip::DialogStateConfirmed) finish({});
  }
};

void DialogServerSession::WriteByeThen(const base::Context& ctx, const RequestPtr& bye, ByeDone done) {
  // A dialog that is already over needs no BYE, so this counts as success.
  if (LoadState() == sip::DialogStateEnded) return done({});
  // No BYE before the ACK of our 2xx (or before the INVITE transaction has ended).
  if (LoadState() < sip::DialogStateConfirmed && !inviteTx_->Done().IsSet()) {
    auto w = std::make_shared<confirmWait>();
    w->s = shared_from_this();
    w->ctx = ctx;
    w->next = [self = shared_from_this(), ctx, bye, done = std::move(done)](base::Error e) {
      if (!e.ok()) return done(e);
      self->sendByeThen(ctx, bye, done);
    };
    w->start();
    return;
  }
  sendByeThen(ctx, bye, std::move(done));
}

void DialogServerSession::sendByeThen(const base::Context& ctx, const RequestPtr& bye, ByeDone done) {
  // Asked again, because the wait also ends when the dialog does, for example when the peer's BYE
  // arrived first.
  if (LoadState() == sip::DialogStateEnded) return done({});
  // Every way out terminates the INVITE's transaction, last.
  ByeDone terminated = [self = shared_from_this(), done = std::move(done)](base::Result<void> r) {
    self->inviteTx_->Terminate();
    done(std::move(r));
  };
  ResponsePtr answer = InviteResponse();
  if (!answer || !answer->IsSuccess()) return terminated(base::New("can not send bye on NON success response"));
  byeThen(shared_from_this(), ctx, bye, nullptr, std::move(terminated));
}

// The server dialog cache.

DialogServerCache::DialogServerCache(std::shared_ptr<braxo::Client> client,
                                     std::shared_ptr<sip::ContactHeader> contactHDR)
    : ua_{std::move(client), std::move(contactHDR), false} {}

std::shared_ptr<DialogServerCache> NewDialogServerCache(std::shared_ptr<braxo::Client> client,
                                                        std::shared_ptr<sip::ContactHeader> contactHDR) {
  return std::make_shared<DialogServerCache>(std::move(client), std::move(contactHDR));
}

void DialogServerCache::forget(const std::string& id, const DialogServerSession* s) { dialogs_.Forget(id, s); }

base::Result<DialogServerSessionPtr> DialogServerCache::ReadInvite(const RequestPtr& req, const ServerTxPtr& tx) {
  auto sr = ua_.ReadInvite(req, tx);
  if (!sr.ok()) return sr.error();
  DialogServerSessionPtr s = *sr;
  std::weak_ptr<DialogServerCache> wc = weak_from_this();
  // The session keeps the closure below, so a shared pointer to itself would never let it go. The
  // raw pointer is only handed on, and the cache is held weakly because it owns the session.
  const DialogServerSession* raw = s.get();
  std::string id = s->ID();
  auto forget = [wc, id, raw] {
    if (auto c = wc.lock()) c->forget(id, raw);
  };
  s->setOnClose(forget);
  // A dialog that has ended by any path is forgotten.
  s->OnState([forget](DialogState st) {
    if (st == sip::DialogStateEnded) forget();
  });
  dialogs_.Store(id, s);
  // If the dialog ended before Store, the listener's forget came too early to find the entry, and
  // the session would stay in the cache for good.
  if (s->LoadState() == sip::DialogStateEnded) forget();
  return s;
}

base::Result<DialogServerSessionPtr> DialogServerCache::MatchDialogRequest(const Request& req) {
  auto id = sip::UASReadRequestDialogID(req);
  // Both errors are joined, so the caller can test for a request outside a dialog and still see
  // why its ID could not be read.
  if (!id.ok()) return base::Join(ErrDialogOutsideDialog(), id.error());
  return dialogs_.Find(*id);
}

base::Result<void> DialogServerCache::ReadAck(const RequestPtr& req, const ServerTxPtr& tx) {
  // The session's ReadAck and ReadBye share one signature, unused tx included, so one helper can
  // call either through a member pointer.
  return readInDialog(MatchDialogRequest(*req), &DialogServerSession::ReadAck, req, tx);
}

base::Result<void> DialogServerCache::ReadBye(const RequestPtr& req, const ServerTxPtr& tx) {
  return readInDialog(MatchDialogRequest(*req), &DialogServerSession::ReadBye, req, tx);
}

DialogServerSessionPtr DialogServerCache::loadDialog(const std::string& id) { return dialogs_.Load(id); }

size_t DialogServerCache::Len() const { return dialogs_.Len(); }

}  // namespace braxo
