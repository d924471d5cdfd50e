/*
 * Runs the calling side of a SIP INVITE dialog: it sends the INVITE, waits for its answer,
 * acknowledges it, ends the call with a BYE, and keeps established dialogs in a cache. A caller
 * sends the INVITE first, then waits for the answer, then sends the ACK; a BYE is refused until
 * that ACK was written. The wait is a small state machine whose events run one at a time on its
 * own sequence, and the blocking calls are wrappers around the asynchronous ones. The INVITE is
 * shared by these steps and is guarded by inviteMu_, its current transaction by sessMu_, and when
 * both are needed inviteMu_ is taken first.
 */
#include "pkg/braxo/dialog_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <deque>

#include "pkg/base/sequence.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/timer.hpp"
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
// Only the address of this object is used, as a context key that no other code can hold by
// accident; its value is never read.
const char forceCancelKey = 0;

// A context that does not descend from WithWaitAnswerForceCancel carries no flag and counts as not
// forced.
bool forcedCancel(const base::Context& ctx) {
  auto flag = ctx.ValueAs<std::atomic<bool>>(&forceCancelKey);
  return flag && flag->load();
}
}  // namespace

const base::Error& WaitAnswerForceCancelErr() {
  return base::Sentinel([] { return "Context cancel forced"; });
}

// The flag sits in a value context below the cancellable one, so the returned context and its
// children all find it. If the parent ends instead, the flag stays false and the wait takes the
// ordinary CANCEL path.
std::pair<base::Context, base::CancelFunc> WithWaitAnswerForceCancel(const base::Context& parent) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = base::WithCancel(base::WithValue(parent, &forceCancelKey, flag));
  return {ctx, [flag, cancel = cancel] {
            // The flag is set before the cancel: the cancel wakes the wait, which reads the flag
            // in stopped(). In the other order it could still see false and send a CANCEL.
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

// Returns a copy of the shared pointer, so the caller can use the transaction after sessMu_ is
// released, even if a challenge replaces it meanwhile.
ClientTxPtr DialogClientSession::InviteTx() const {
  base::MutexLock lk(sessMu_);
  return inviteTx_;
}

base::Result<void> DialogClientSession::Invite(const base::Context& ctx,
                                               const std::vector<ClientRequestOption>& options) {
  // The INVITE is completed under its lock, as every write to it is, and
  // sent without it: its readers never wait for the network.
  std::optional<uint32_t> seqNo;
  {
    base::MutexLock lk(inviteMu_);
    if (options.empty()) {
      if (auto e = ua_.Client->clientRequestBuildReq(*inviteRequest_); !e.ok()) return e.error();
    }
    // Options run in order and the first failure stops the call before anything is sent; changes
    // made by earlier options stay in the INVITE.
    for (const auto& o : options) {
      if (auto e = o(*ua_.Client, *inviteRequest_); !e.ok()) return e.error();
    }
    // Read after the options and still under the lock, so a CSeq that an option has set is the one
    // recorded below.
    if (auto cseq = inviteRequest_->CSeq()) seqNo = cseq->SeqNo;
  }
  // The INVITE is already complete here, so the list passed on holds one option that changes
  // nothing instead of being empty; an empty list is what selects the default build above.
  static const std::vector<ClientRequestOption> completed{[](Client&, Request&) -> base::Result<void> { return {}; }};
  auto tx = ua_.Client->TransactionRequest(ctx, inviteRequest_, completed);
  if (!tx.ok()) return tx.error();
  {
    base::MutexLock sl(sessMu_);
    inviteTx_ = *tx;
  }
  // Stored only once the request was handed to a transaction, so a failed send leaves the last
  // CSeq number as it was.
  if (seqNo) lastCSeqNo_.store(*seqNo, std::memory_order_release);
  return {};
}

void DialogClientSession::buildReq(Request& req) {
  base::MutexLock lk(inviteMu_);
  buildReqLocked(req);
}

// Fills in what req lacks and leaves a From, To or Contact it already has. Route headers are
// appended on each call, so once an answer with Record-Route is recorded a request must pass
// through here only once. When a challenge is answered, req is the INVITE itself, so req and
// invite may be the same object.
void DialogClientSession::buildReqLocked(Request& req) {
  const Request& invite = *inviteRequest_;
  ResponsePtr answer = InviteResponse();
  std::vector<sip::HeaderPtr> add;
  if (!req.From()) {
    if (auto f = invite.From()) add.push_back(f->Clone());
  }
  // The To comes from the answer and not from the INVITE, because only the answer carries the
  // callee's tag.
  if (!req.To() && answer) {
    if (auto t = answer->To()) add.push_back(t->Clone());
  }
  completeRequest(req, invite, std::move(add));

  // A CANCEL must match its INVITE: same Request-URI and Route headers,
  // which newCancelRequest copied already.
  if (answer && req.Method != sip::CANCEL) {
    // The caller's route set is the Record-Route list reversed. An answer listing p2 and then p1
    // gives Route p1 and then p2, so the request passes the proxy nearest to this side first.
    auto rrs = answer->GetHeaders("Record-Route");
    if (!rrs.empty()) {
      for (auto it = rrs.rbegin(); it != rrs.rend(); ++it) req.AppendHeader(sip::NewHeader("Route", (*it)->Value()));
      if (auto route = req.Route()) {
        if (!route->Address.UriParams.Has("lr")) req.Recipient = route->Address.Clone();
      }
    } else if (ua_.RewriteContact) {
      // Without recorded proxies, the request goes to the address the answer came from, so a
      // Contact that cannot be reached from here does not decide where it is sent.
      req.SetDestination(answer->Source());
    }
  }

  if (!req.Contact() && ua_.ContactHDR) req.AppendHeader(ua_.ContactHDR->Clone());
  req.SetTransport(invite.Transport());
}

base::Result<ClientTxPtr> DialogClientSession::TransactionRequest(const base::Context& ctx, const RequestPtr& req) {
  // The pointer is compared, not the content. Any other request needs the lock only while buildReq
  // reads the INVITE, so it is released before the send; the INVITE keeps it until the transaction
  // has taken the request.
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

// Starts a new round with credentials: a 407 comes with proxy true, a 401 with proxy false. tx
// refers to the wait's own field, so replacing it turns later events of the old transaction stale.
// On an error tx is still the old, terminated transaction, and the wait ends with that error.
base::Result<void> DialogClientSession::applyChallenge(const base::Context& ctx, const ResponsePtr& r,
                                                       const AnswerOptions& opts, bool proxy, ClientTxPtr& tx) {
  tx->Terminate();
  base::MutexLock lk(inviteMu_);
  Request& invite = *inviteRequest_;
  base::DigestOptions dopts{"INVITE", invite.Recipient.Addr(), opts.Username, opts.Password};
  base::Result<void> e = proxy ? digestProxyAuthApply(invite, *r, dopts) : digestAuthApply(invite, *r, dopts);
  if (!e.ok()) return e;
  // requestValidate adds a Via only when there is none. If the old one stayed, the new INVITE
  // would carry the branch of the terminated transaction and be taken for a retransmission of it.
  invite.RemoveHeader("Via");
  buildReqLocked(invite);
  // Goes to the client directly: this class's own TransactionRequest takes inviteMu_ for the
  // INVITE, and it is already held here.
  auto ntx = ua_.Client->TransactionRequest(ctx, inviteRequest_, {requestValidate});
  if (!ntx.ok()) return ntx.error();
  tx = *ntx;
  base::MutexLock sl(sessMu_);
  inviteTx_ = tx;
  return {};
}

// Uses the background context because the CANCEL and the late BYE are sent just when the caller's
// context has ended, and they must still go out. If the request cannot be sent, done runs at once
// on the calling task.
void DialogClientSession::doAsync(const RequestPtr& req, std::function<void(base::Result<ResponsePtr>)> done) {
  auto txr = TransactionRequest(base::Context::Background(), req);
  if (!txr.ok()) {
    done(txr.error());
    return;
  }
  ClientTxPtr tx = *txr;
  // The callback holds tx, which keeps the transaction alive until its final answer or failure is
  // delivered.
  whenFinalResponse(base::Context::Background(), tx, [tx, done = std::move(done)](base::Result<ResponsePtr> r) {
    if (r.ok()) tx->Terminate();
    done(std::move(r));
  });
}

// res must already be recorded as the INVITE's response, since the To and the routes are taken
// from there; both paths to lateAnswer do that first.
void DialogClientSession::ackAndByeLate(const ResponsePtr& res, std::function<void()> then) {
  RequestPtr ack;
  RequestPtr bye;
  {
    base::MutexLock lk(inviteMu_);
    ack = newAckRequestUAC(*inviteRequest_, *res, std::nullopt);
    bye = newByeRequestUAC(*inviteRequest_, *res, std::nullopt);
    // Only the ACK is completed here, because it is written without passing buildReq. The BYE gets
    // its headers in TransactionRequest; completing it here too would append its Route headers
    // twice.
    buildReqLocked(*ack);
  }
  // A failed ACK is only logged, so that the BYE is still tried and then still runs.
  if (base::Error e = ua_.Client->WriteRequest(ack, {requestValidate}).error(); !e.ok()) {
    ua_.Client->Logger().Warn("ACK of a late 2xx failed", "error", e);
  }
  // The BYE's transaction gives up by itself within 64*T1 (Timer F).
  doAsync(bye, [log = ua_.Client->Logger(), then = std::move(then)](base::Result<ResponsePtr> r) {
    if (!r.ok()) log.Warn("BYE after a late 2xx failed", "error", r.error());
    then();
  });
}

namespace {
bool hasToTag(const Response& r) {
  auto to = r.To();
  return to && !to->Params.Get("tag").first.empty();
}
}  // namespace

// Example: after a 180 with a To tag, a 100 without one is skipped and the 180 stays. A final
// answer is recorded even without a tag, and so is an untagged provisional while no tagged one is
// known.
void DialogClientSession::recordAnswer(const ResponsePtr& r) {
  // A provisional answer without a To tag (a proxy's 100 Trying) belongs to
  // no dialog: it never hides the tag of an early dialog already recorded.
  if (r->StatusCode < 200 && !hasToTag(*r)) {
    if (ResponsePtr prev = InviteResponse(); prev && hasToTag(*prev)) return;
  }
  setInviteResponse(r);
}

// One wait for the answer to the INVITE. Every event (a response of the
// round's transaction, its end, the caller's cancel, the CANCEL's answer, the
// bound after it) is posted to the wait's own sequence on the task pool and
// handled there, one at a time: the fields below are touched only there.
// The wait keeps itself alive until it has finished; the callbacks it
// leaves on transactions and the context hold it weakly.
struct DialogClientSession::answerWait : std::enable_shared_from_this<answerWait> {
  enum class Phase {
    Round,           // waiting for the answer of the round's transaction
    FirstAfterStop,  // the caller gave up before any response: the next one decides
    Cancelling,      // the CANCEL is on its way; the INVITE's events wait
    AfterCancel,     // the CANCEL was answered: waiting for the INVITE's final answer
    Finished,
  };

  answerWait(std::shared_ptr<DialogClientSession> session, base::Context c, AnswerOptions o, AnswerDone d)
      : s(std::move(session)), ctx(std::move(c)), opts(std::move(o)), onDone(std::move(d)) {}

  std::shared_ptr<DialogClientSession> s;
  const base::Context ctx;
  const AnswerOptions opts;
  AnswerDone onDone;
  const std::shared_ptr<base::Sequence> seq = base::Sequence::New();
  std::shared_ptr<answerWait> keep;  // until finished
  Phase phase = Phase::Round;
  ClientTxPtr tx;  // the round's; later events of an earlier round are stale
  // Zero means not subscribed, which done() relies on when the wait ends before start() got that
  // far.
  uint64_t ctxSub = 0;
  base::Error ctxErr;
  std::deque<ResponsePtr> held;  // the INVITE's responses while the CANCEL is answered
  bool heldEnd = false;          // the INVITE's transaction ended meanwhile
  std::shared_ptr<base::Timer> bound;

  template <class F>
  void post(F f) {
    // The phase is tested when the event runs, not when it is posted, so events queued behind the
    // one that ends the wait are dropped. Holding the wait weakly lets it be freed while such
    // events are still queued.
    std::weak_ptr<answerWait> w = weak_from_this();
    seq->Post([w, f = std::move(f)] {
      if (auto self = w.lock(); self && self->phase != Phase::Finished) f(*self);
    });
  }

  void start() {
    // tx is set before watch(), so that the first event already matches it. Events are only posted
    // and this method runs on the same sequence, so none is handled before ctxSub is stored.
    tx = s->InviteTx();
    if (!tx) return finish(base::New("dialog has no INVITE transaction"));
    watch(tx);
    std::weak_ptr<answerWait> w = weak_from_this();
    ctxSub = ctx.Done().Subscribe([w] {
      if (auto self = w.lock()) self->post([](answerWait& a) { a.stopped(); });
    });
  }

  // Routes t's responses and end to the wait.
  void watch(const ClientTxPtr& t) {
    std::weak_ptr<answerWait> w = weak_from_this();
    // A strong pointer here would make the transaction own itself through its callback. If it is
    // gone when the event runs, lock() gives null, which differs from the current tx, and the
    // event is ignored.
    std::weak_ptr<sip::ClientTransaction> wt = t;
    t->OnResponse([w, wt](const ResponsePtr& r) {
      if (auto self = w.lock()) self->post([wt, r](answerWait& a) { a.response(wt.lock(), r); });
    });
    t->Done().Subscribe([w, wt] {
      if (auto self = w.lock()) self->post([wt](answerWait& a) { a.ended(wt.lock()); });
    });
  }

  void response(const ClientTxPtr& from, const ResponsePtr& r) {
    // Drops events of a transaction that a challenge has replaced, such as the end caused by its
    // Terminate().
    if (from != tx) return;
    switch (phase) {
      case Phase::Round:
        return roundResponse(r);
      case Phase::FirstAfterStop:
        return firstAfterStop(r);
      case Phase::Cancelling:
        held.push_back(r);
        return;
      case Phase::AfterCancel:
        return afterCancel(r);
      case Phase::Finished:
        return;
    }
  }

  void ended(const ClientTxPtr& from) {
    if (from != tx) return;
    switch (phase) {
      case Phase::Round:
      case Phase::FirstAfterStop:
        return finish(base::Join(sip::ErrTransactionTerminated(), tx->Err()));
      case Phase::Cancelling:
        heldEnd = true;
        return;
      case Phase::AfterCancel: {
        base::Error e = tx->Err();
        return finish(!e.ok() ? e : sip::ErrTransactionTerminated());
      }
      case Phase::Finished:
        return;
    }
  }

  void roundResponse(const ResponsePtr& r) {
    // Recorded before the hook runs, so OnResponse can already read it through InviteResponse. The
    // hook sees challenges too, before they are answered.
    s->recordAnswer(r);
    if (opts.OnResponse) {
      if (auto e = opts.OnResponse(r); !e.ok()) return finish(e.error());
    }
    if (r->IsSuccess()) return established(r);
    if (r->StatusCode < 200) return;
    // Tests whether there is a value, not the value itself: false means a 401 that will be
    // answered.
    if (auto proxy = challenge(*r)) {
      if (auto e = s->applyChallenge(ctx, r, opts, *proxy, tx); !e.ok()) return finish(e.error());
      // The new transaction has no callbacks yet; without this the wait would never hear of the
      // second round.
      watch(tx);
      return;
    }
    finish(NewErrDialogResponse(r));
  }

  // The challenge r is answered with (proxy or not), when it is answered.
  std::optional<bool> challenge(const Response& r) const {
    // Each kind of challenge is answered once, because the header added for it is found the next
    // time. A 407, then a 401, then a 200 succeeds in three rounds, while a second 401 ends the
    // wait with the response as its error.
    if (opts.Password.empty()) return std::nullopt;
    auto has = [this](const char* name) {
      return s->WithInviteRequest([name](Request& inv) { return inv.GetHeader(name) != nullptr; });
    };
    if (r.StatusCode == sip::StatusProxyAuthRequired && !has("Proxy-Authorization")) return true;
    if (r.StatusCode == sip::StatusUnauthorized && !has("Authorization")) return false;
    return std::nullopt;
  }

  void established(const ResponsePtr& r) {
    auto id = sip::MakeDialogIDFromResponse(*r);
    if (!id.ok()) return finish(id.error());
    {
      base::MutexLock sl(s->sessMu_);
      s->inviteTx_ = tx;
    }
    // The identifier is set before the state, because the cache's state listener stores the
    // session under ID() as soon as it turns Established.
    s->setID(*id);
    s->setState(sip::DialogStateEstablished);
    // The transaction is left running: WriteAck registers on it to acknowledge again when the 2xx
    // is repeated.
    finish({}, false);
  }

  // The caller gave up.
  void stopped() {
    if (phase != Phase::Round) return;
    ctxErr = !ctx.Err().ok() ? ctx.Err() : base::ErrCanceled();
    // A forced cancel sends no CANCEL; finish() just terminates the local transaction.
    if (forcedCancel(ctx)) return finish(ctxErr);
    // SIP allows a CANCEL only after a provisional response, so with none recorded the wait goes
    // on until the next response or the transaction's end.
    if (!s->InviteResponse()) {
      phase = Phase::FirstAfterStop;
      return;
    }
    sendCancel();
  }

  // A provisional response now permits the CANCEL. A failure ends the call by itself, so nothing
  // more is sent. A 2xx has set up a call nobody wants, and it must be acknowledged and ended.
  void firstAfterStop(const ResponsePtr& r) {
    s->setInviteResponse(r);
    if (r->StatusCode < 200) return sendCancel();
    base::Error e = base::New("non provisional response received during CANCEL. resp=" + r->String());
    if (!r->IsSuccess()) return finish(e);
    lateAnswer(r, e);
  }

  void sendCancel() {
    // From here the INVITE's responses are held back, so a 487 that overtakes the answer to the
    // CANCEL is not lost.
    phase = Phase::Cancelling;
    RequestPtr cancel = s->WithInviteRequest([](Request& inv) { return newCancelRequest(inv); });
    std::weak_ptr<answerWait> w = weak_from_this();
    s->doAsync(cancel, [w](base::Result<ResponsePtr> cr) {
      if (auto self = w.lock()) self->post([cr](answerWait& a) { a.cancelAnswered(cr); });
    });
  }

  void cancelAnswered(const base::Result<ResponsePtr>& cr) {
    // When the CANCEL fails, that error is the result instead of the context's, and the held
    // responses are dropped.
    if (!cr.ok()) return finish(cr.error());
    if ((*cr)->StatusCode != sip::StatusOK) {
      return finish(base::New(fmt::format("cancel failed with non 200. code={}", (*cr)->StatusCode)));
    }
    phase = Phase::AfterCancel;
    std::weak_ptr<answerWait> w = weak_from_this();
    // The peer may accept the CANCEL and never finish the INVITE, so the wait is bounded; with
    // SIP's usual T1 of 500 ms this is 32 seconds.
    bound = base::AfterFunc(64 * sip::T1.Get(), [w] {
      if (auto self = w.lock()) self->post([](answerWait& a) { a.finish(a.ctxErr); });
    });
    // Replayed in arrival order until one ends the wait: of a held 180 and 487, the first is
    // passed over and the second finishes with ctxErr.
    while (!held.empty() && phase == Phase::AfterCancel) {
      ResponsePtr r = std::move(held.front());
      held.pop_front();
      afterCancel(r);
    }
    // Comes after the responses, so a held final answer wins over the end of its transaction. If
    // the loop has finished the wait, ended() finds the phase Finished and does nothing.
    if (heldEnd) ended(tx);
  }

  void afterCancel(const ResponsePtr& r) {
    if (r->StatusCode < 200) return;
    s->setInviteResponse(r);
    // The 2xx crossed the CANCEL on the way, so the call exists at the peer and has to be taken
    // down with a BYE.
    if (r->IsSuccess()) return lateAnswer(r, ctxErr);
    finish(ctxErr);
  }

  // A 2xx after the caller gave up: acknowledged and ended, then the wait ends with err.
  void lateAnswer(const ResponsePtr& r, base::Error err) {
    phase = Phase::Finished;  // nothing else is handled meanwhile
    auto self = shared_from_this();
    // Posted to the sequence directly, since post() drops everything once the phase is Finished.
    // The INVITE's transaction stays until the BYE is over, as done() terminates it.
    s->ackAndByeLate(r, [self, err = std::move(err)] { self->seq->Post([self, err] { self->done(err, true); }); });
  }

  void finish(base::Result<void> out, bool terminate = true) {
    phase = Phase::Finished;
    done(std::move(out), terminate);
  }

  void done(base::Result<void> out, bool terminate) {
    if (bound) bound->Stop();
    if (ctxSub != 0) ctx.Done().Unsubscribe(ctxSub);
    // The transaction of the last round ends with the wait, unless the
    // dialog is established on it.
    if (terminate && tx) tx->Terminate();
    tx = nullptr;
    // Both members are moved out first: onDone can then run only once, and clearing keep breaks
    // the wait's hold on itself. The local self keeps the object alive until the callback has
    // returned.
    AnswerDone f = std::move(onDone);
    auto self = std::move(keep);
    if (f) f(std::move(out));
  }
};

// The session must be owned by a shared_ptr. keep is set before the start is posted, because the
// later callbacks hold the wait only weakly.
void DialogClientSession::WaitAnswerAsync(const base::Context& ctx, AnswerOptions opts, AnswerDone onDone) {
  auto w = std::make_shared<answerWait>(shared_from_this(), ctx, std::move(opts), std::move(onDone));
  w->keep = w;
  w->seq->Post([w] { w->start(); });
}

base::Result<void> DialogClientSession::WaitAnswer(const base::Context& ctx, const AnswerOptions& opts) {
  // Capturing by reference works because this call does not return before the callback has
  // delivered the result.
  return base::AwaitCallback<base::Result<void>>(
      [&](std::function<void(base::Result<void>)> done) { WaitAnswerAsync(ctx, opts, std::move(done)); });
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
  // Registered before the first write, so a 2xx repeated during that write is acknowledged too.
  // The callback holds the session weakly and shares the finished ACK.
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
      // ackMu_ is released by now, so whatever ending the dialog sets off does not run under it.
      if (!e.ok()) self->endWithCause(base::Wrap("ACK retransmission failed", e));
    });
  }
  base::Error e;
  {
    base::MutexLock lk(ackMu_);
    e = ua_.Client->WriteRequest(ack, {requestValidate}).error();
  }
  if (!e.ok()) return e;
  // Confirmed only after the ACK was written; WriteByeThen refuses to send a BYE before that.
  setState(sip::DialogStateConfirmed);
  return {};
}

base::Result<void> DialogClientSession::Bye(const base::Context& ctx) {
  return base::AwaitCallback<base::Result<void>>([&](ByeDone done) { ByeThen(ctx, std::move(done)); });
}

void DialogClientSession::ByeThen(const base::Context& ctx, ByeDone done) {
  ResponsePtr res = InviteResponse();
  if (!res) return done(base::New("dialog has no INVITE response"));
  RequestPtr bye = WithInviteRequest([&](Request& inv) { return newByeRequestUAC(inv, *res, std::nullopt); });
  WriteByeThen(ctx, bye, std::move(done));
}

base::Result<void> DialogClientSession::WriteBye(const base::Context& ctx, const RequestPtr& bye) {
  return base::AwaitCallback<base::Result<void>>([&](ByeDone done) { WriteByeThen(ctx, bye, std::move(done)); });
}

void DialogClientSession::WriteByeThen(const base::Context& ctx, const RequestPtr& bye, ByeDone done) {
  // The close hook runs on every way out, after the terminations.
  ByeDone closed = [self = shared_from_this(), done = std::move(done)](base::Result<void> r) {
    self->runOnClose();
    done(std::move(r));
  };
  DialogState st = LoadState();
  if (st == sip::DialogStateEnded) return closed({});
  if (st != sip::DialogStateConfirmed) return closed(base::New("Dialog not confirmed. ACK not send?"));
  byeThen(
      shared_from_this(), ctx, bye,
      [invite = InviteTx()] {
        if (invite) invite->Terminate();
      },
      std::move(closed));
}

base::Result<void> DialogClientSession::ReadBye(const RequestPtr& req, const ServerTxPtr& tx) {
  // The state changes before the answer goes out, so a local WriteByeThen that starts now sees
  // Ended and sends no second BYE.
  setState(sip::DialogStateEnded);
  if (auto e = tx->Respond(sip::NewResponseFromRequest(*req, sip::StatusOK, "OK", std::nullopt)); !e.ok())
    return e.error();
  if (ClientTxPtr itx = InviteTx()) itx->Terminate();
  runOnClose();
  return {};
}

base::Result<void> DialogClientSession::ReadAck(const RequestPtr& req, const ServerTxPtr& tx) {
  (void)tx;
  // Read in the sense of a request from the callee, whose From carries its own tag and whose To
  // carries this side's.
  auto id = sip::UACReadRequestDialogID(*req);
  if (!id.ok()) return base::Join(id.error(), ErrDialogOutsideDialog());
  if (*id != ID()) return ErrDialogDoesNotExists();
  auto cseq = req->CSeq();
  if (!cseq || !AcksReinvite(cseq->SeqNo)) return ErrDialogInvalidCseq();
  return {};
}

// Builds the ACK of a 2xx, addressed to the answer's Contact when it has one. It keeps the
// INVITE's number and changes the method: 1 INVITE becomes 1 ACK. No Via is set, because this ACK
// is no part of the INVITE's transaction and gets its own from requestValidate.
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

// Addressed like the ACK, with the To of the answer for the callee's tag. The Contact is left to
// buildReqLocked, which adds the configured one.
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

// The peer finds the INVITE to cancel by the Via branch, so the Via is copied with its parameters;
// since one is present, requestValidate adds no new one. The To comes from the INVITE, without the
// callee's tag, and the destination is the same, so it reaches the hop that holds the INVITE.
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

// Both sides are held weakly: the session owns these hooks and the cache owns the session, so
// strong pointers would form a cycle. The hooks are set before the session is handed out, so a
// caller waiting for the answer cannot miss Established.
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
  // The session is registered only when the INVITE was sent; on an error the caller gets the error
  // alone.
  auto [s, err] = ua_.WriteInvite(ctx, inviteRequest);
  if (!err.ok()) return err;
  registerSession(s);
  return s;
}

base::Result<DialogClientSessionPtr> DialogClientCache::MatchRequestDialog(const Request& req) {
  auto id = sip::UACReadRequestDialogID(req);
  // The joined error lets a caller recognise a request outside any dialog and still see why its
  // identifier could not be read.
  if (!id.ok()) return base::Join(id.error(), ErrDialogOutsideDialog());
  return dialogs_.Find(*id);
}

base::Result<void> DialogClientCache::ReadBye(const RequestPtr& req, const ServerTxPtr& tx) {
  return readInDialog(MatchRequestDialog(*req), &DialogClientSession::ReadBye, req, tx);
}

DialogClientSessionPtr DialogClientCache::loadDialog(const std::string& id) { return dialogs_.Load(id); }

// Counts dialogs stored at Established and not yet removed by their close hook; a call that is
// still ringing is not included.
size_t DialogClientCache::Len() const { return dialogs_.Len(); }

}  // namespace braxo
