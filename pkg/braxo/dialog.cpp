#include "pkg/braxo/dialog.hpp"

#include "pkg/base/scope.hpp"
#include "pkg/braxo/sip/transaction.hpp"
#include "pkg/braxo/wait.hpp"

namespace braxo {

namespace {
// The transport layer picks a connection by Laddr only when both are set.
bool hasLocalAddr(const sip::Addr& a) { return a.IP && a.IP->IsValid() && a.Port > 0; }
}  // namespace

const base::Error& ErrDialogOutsideDialog() {
  return base::Sentinel([] { return "Call/Transaction Outside Dialog"; });
}
const base::Error& ErrDialogDoesNotExists() {
  return base::Sentinel([] { return "Call/Transaction Does Not Exist"; });
}
const base::Error& ErrDialogInviteNoContact() {
  return base::Sentinel([] { return "No Contact header"; });
}
const base::Error& ErrDialogInvalidCseq() {
  return base::Sentinel([] { return "Invalid CSEQ number"; });
}
const base::Error& ErrDialogCanceled() { return sip::ErrTransactionCanceled(); }

base::Error NewErrDialogResponse(sip::ResponsePtr res) {
  std::string text = "Invite failed with response: ";
  if (res) res->StartLineWrite(text);
  return base::WithPayload<ErrDialogResponse>(std::move(text), ErrDialogResponse{std::move(res)});
}

base::Error NewErrDialogByeUnanswered(base::Error err) {
  std::string text = err.Message();
  return base::WithPayload<ErrDialogByeUnanswered>(std::move(text), ErrDialogByeUnanswered{}, std::move(err));
}

void Dialog::Init() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  uint32_t seq = 0;
  if (inviteRequest_) {
    base::MutexLock lk(inviteMu_);
    if (auto cseq = inviteRequest_->CSeq()) seq = cseq->SeqNo;
  }
  {
    base::MutexLock lk(mu_);
    ctx_ = ctx;
    cancel_ = cancel;
    cause_ = base::Error();
    listeners_.clear();
  }
  state_.store(0, std::memory_order_release);
  lastCSeqNo_.store(seq, std::memory_order_release);
  remoteCSeqNo_.store(seq, std::memory_order_release);
  reinviteCSeqNo_.store(-1, std::memory_order_release);
}

void Dialog::InitWithState(DialogState s) {
  Init();
  state_.store(s, std::memory_order_release);
}

void Dialog::OnState(DialogStateFn f) {
  base::MutexLock lk(mu_);
  listeners_.push_back(std::move(f));
}

std::shared_ptr<base::Chan<DialogState>> Dialog::StateRead() {
  auto ch = std::make_shared<base::Chan<DialogState>>(5);
  OnState([ch](DialogState s) { ch->TrySend(s); });
  return ch;
}

base::Context Dialog::Context() const {
  base::MutexLock lk(mu_);
  return ctx_;
}

std::string Dialog::ID() const {
  base::MutexLock lk(mu_);
  return id_;
}

void Dialog::setID(std::string id) {
  base::MutexLock lk(mu_);
  id_ = std::move(id);
}

sip::ResponsePtr Dialog::InviteResponse() const {
  base::MutexLock lk(mu_);
  return inviteResponse_;
}

void Dialog::setInviteResponse(sip::ResponsePtr res) {
  base::MutexLock lk(mu_);
  inviteResponse_ = std::move(res);
}

void Dialog::runListeners(DialogState s) {
  std::vector<DialogStateFn> ls;
  {
    base::MutexLock lk(mu_);
    ls = listeners_;
  }
  for (auto it = ls.rbegin(); it != ls.rend(); ++it) (*it)(s);
}

bool Dialog::swapState(DialogState s) {
  int32_t cur = state_.load(std::memory_order_acquire);
  for (;;) {
    if (cur == s || cur == sip::DialogStateEnded) return false;
    if (state_.compare_exchange_weak(cur, s, std::memory_order_acq_rel)) return true;
  }
}

void Dialog::setState(DialogState s) {
  if (!swapState(s)) return;
  if (s == sip::DialogStateEnded) {
    base::CancelFunc cancel;
    {
      base::MutexLock lk(mu_);
      cancel = cancel_;
    }
    if (cancel) cancel();
  }
  runListeners(s);
}

void Dialog::endWithCause(base::Error err) {
  if (!swapState(sip::DialogStateEnded)) return;
  base::CancelFunc cancel;
  {
    base::MutexLock lk(mu_);
    cause_ = std::move(err);
    cancel = cancel_;
  }
  if (cancel) cancel();
  runListeners(sip::DialogStateEnded);
}

base::Error Dialog::err() const {
  base::MutexLock lk(mu_);
  if (!ctx_.Done().IsSet()) return {};
  return !cause_.ok() ? cause_ : ctx_.Err();
}

void Dialog::setOnClose(std::function<void()> f) {
  base::MutexLock lk(mu_);
  onClose_ = std::move(f);
}

void Dialog::runOnClose() {
  std::function<void()> f;
  {
    base::MutexLock lk(mu_);
    f = onClose_;
  }
  if (f) f();
}

uint32_t Dialog::nextCSeq(const std::string& method) {
  if (method == sip::ACK || method == sip::CANCEL) return lastCSeqNo_.load(std::memory_order_acquire);
  return lastCSeqNo_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void Dialog::completeRequest(sip::Request& req, const sip::Request& invite, std::vector<sip::HeaderPtr> add) {
  if (!req.CallID()) {
    if (auto c = invite.CallID()) add.push_back(c);
  }
  if (!req.MaxForwards()) add.push_back(std::make_shared<sip::MaxForwardsHeader>(70));
  if (!req.CSeq()) {
    auto ic = invite.CSeq();
    add.push_back(std::make_shared<sip::CSeqHeader>(ic ? ic->SeqNo : 0, req.Method));
  }
  if (!add.empty()) req.PrependHeader(std::move(add));

  if (auto cseq = req.CSeq()) cseq->SeqNo = nextCSeq(req.Method);

  // Every request of the dialog leaves from the socket the dialog was made
  // on: the one our INVITE was sent from, or the one that heard the peer's.
  // Without it a request to a target no datagram came from yet (the peer's
  // Contact when no proxy records the route) would get a socket of its own.
  if (!hasLocalAddr(req.Laddr) && hasLocalAddr(invite.Laddr)) invite.Laddr.Copy(req.Laddr);
}

base::Result<void> Dialog::ReadRequest(const sip::RequestPtr& req, const ServerTxPtr& tx) {
  (void)tx;
  auto cseq = req->CSeq();
  if (!cseq) return base::New("no CSEQ header present");
  uint32_t cur = remoteCSeqNo_.load(std::memory_order_acquire);
  for (;;) {
    if (cseq->SeqNo < cur) return ErrDialogInvalidCseq();
    if (remoteCSeqNo_.compare_exchange_weak(cur, cseq->SeqNo, std::memory_order_acq_rel)) return {};
  }
}

base::Result<sip::ResponsePtr> Dialog::Do(const base::Context& ctx, const sip::RequestPtr& req) {
  auto txr = TransactionRequest(ctx, req);
  if (!txr.ok()) return txr.error();
  ClientTxPtr tx = *txr;
  base::ScopeExit terminate([&tx] { tx->Terminate(); });
  return waitFinalResponse(ctx, *tx);
}

void Dialog::byeThen(const std::shared_ptr<Dialog>& d, const base::Context& ctx, const sip::RequestPtr& bye,
                     std::function<void()> beforeEnd, ByeDone done) {
  auto txr = d->TransactionRequest(ctx, bye);
  if (!txr.ok()) return done(txr.error());
  ClientTxPtr tx = *txr;
  // The BYE is on its way: the dialog ends however it is answered.
  whenFinalResponse(
      ctx, tx, [d, tx, beforeEnd = std::move(beforeEnd), done = std::move(done)](base::Result<sip::ResponsePtr> res) {
        tx->Terminate();
        if (beforeEnd) beforeEnd();
        d->setState(sip::DialogStateEnded);
        if (!res.ok()) return done(NewErrDialogByeUnanswered(res.error()));
        if ((*res)->StatusCode != sip::StatusOK) {
          return done(NewErrDialogByeUnanswered(NewErrDialogResponse(*res)));
        }
        done(base::Result<void>());
      });
}

base::Result<void> Dialog::Close() {
  runOnClose();
  return {};
}

}  // namespace braxo
