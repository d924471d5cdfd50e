#include "pkg/braxo/sip/transaction_server_tx.hpp"

#include <algorithm>
#include <utility>

#include "pkg/base/task.hpp"

namespace braxo::sip {

std::shared_ptr<ServerTx> NewServerTx(std::string key, RequestPtr origin, ConnectionPtr conn, base::Logger log) {
  return std::make_shared<ServerTx>(std::move(key), std::move(origin), std::move(conn), std::move(log));
}

ServerTx::~ServerTx() {
  if (lingered_.load(std::memory_order_acquire) && onLingerGone_) onLingerGone_(this);
}

ServerTx::ServerTx(std::string key, RequestPtr origin, ConnectionPtr conn, base::Logger log)
    : baseTx(std::move(key), std::move(origin), std::move(conn), std::move(log)),
      method_(origin_->Method),
      invite_(method_ == INVITE),
      reliable_(!isUnreliable(origin_->Transport())) {
  if (invite_) {
    acks_ = std::make_unique<base::Chan<RequestPtr>>(0);
    acksReady_.store(acks_.get(), std::memory_order_relaxed);
  }
}

base::Chan<RequestPtr>& ServerTx::Acks() {
  if (base::Chan<RequestPtr>* c = acksReady_.load(std::memory_order_acquire)) return *c;
  base::MutexLock lk(mu_);
  if (!acks_) acks_ = std::make_unique<base::Chan<RequestPtr>>(0);
  acksReady_.store(acks_.get(), std::memory_order_release);
  return *acks_;
}

std::function<void()> ServerTx::timerStep(fsmInput in) {
  std::weak_ptr<ServerTx> w = weak_from_this();
  return [w, in] {
    if (auto tx = w.lock()) {
      tx->enqueue(
          [in](baseTx& b) {
            auto& t = static_cast<ServerTx&>(b);
            t.fsmMu_.AssertHeld();
            t.spinFsmUnsafe(in);
          },
          true);
    }
  };
}

base::Result<void> ServerTx::Init() {
  // The first state is installed by the constructor: Init runs under the
  // server store's lock and takes no state lock.
  {
    base::MutexLock lk(mu_);
    if (!reliable_) {
      timer_g_time = Timer_G;
      timer_i_time = Timer_I;
      timer_j_time = Timer_J;
    }
    if (invite_) {
      std::weak_ptr<ServerTx> w = weak_from_this();
      armTimerLocked(timer_1xx, Timer_1xx, [w] {
        if (auto tx = w.lock()) {
          tx->enqueue(
              [](baseTx& b) {
                auto& t = static_cast<ServerTx&>(b);
                t.fsmMu_.AssertHeld();
                t.auto100Step();
              },
              true);
        }
      });
    }
  }
  log_.Debug("Server transaction initialized", "tx", key_);
  return {};
}

fsmInput ServerTx::requestInput(const Request& req, bool cancel) {
  {
    base::MutexLock lk(mu_);
    stopTimerLocked(timer_1xx);
  }
  if (req.Method == method_) return server_input_request;
  if (req.Method == ACK) return server_input_ack;
  if (cancel && req.Method == CANCEL) return server_input_cancel;
  return FsmInputNone;
}

base::Result<void> ServerTx::Receive(const RequestPtr& req) {
  const fsmInput in = requestInput(*req, true);
  if (in == FsmInputNone) return base::New("unexpected message error");
  spinFsmWithRequest(in, req);
  return {};
}

void ServerTx::Deliver(const RequestPtr& req) {
  const fsmInput in = requestInput(*req, false);
  if (in == FsmInputNone) {
    log_.Error("Server tx failed to handle request", "error", "unexpected message error", "req", req->StartLine());
    return;
  }
  enqueue(
      [in, req](baseTx& b) {
        auto& t = static_cast<ServerTx&>(b);
        t.fsmMu_.AssertHeld();
        if (in == server_input_ack) t.fsmAck_ = req;
        t.spinFsmUnsafe(in);
      },
      true);
}

void ServerTx::WantAck2xx() { WantAck2xxThen(nullptr); }

void ServerTx::WantAck2xxThen(FnTxAck f) {
  {
    base::MutexLock lk(mu_);
    if (closed_) return;
    if (f) onAck2xx_ = std::move(f);
    if (wantAck2xx_) return;
    wantAck2xx_ = true;
  }
  if (onWantAck2xx_) onWantAck2xx_(shared_from_this());
}

bool ServerTx::OfferAck2xx(const RequestPtr& ack) {
  FnTxAck f;
  {
    base::MutexLock lk(mu_);
    if (!wantAck2xx_ || closed_) return false;
    f = std::exchange(onAck2xx_, nullptr);
  }
  if (f) {
    f(ack);
    return true;
  }
  ackSendAsync(ack, true);
  return true;
}

base::Result<void> ServerTx::Respond(const ResponsePtr& res) {
  if (auto cseq = res->CSeq(); cseq && cseq->MethodName == CANCEL) return conn_->WriteMsg(*res);
  {
    base::MutexLock lk(mu_);
    stopTimerLocked(timer_1xx);
  }
  fsmInput in = server_input_user_2xx;
  if (res->StatusCode < 200) {
    in = server_input_user_1xx;
  } else if (res->StatusCode >= 300) {
    in = server_input_user_300_plus;
  }
  // One hold of the state lock for the step and its outcome: on a read
  // task or a poller thread the step sends and returns, nothing waits.
  FsmLock lk(*this);
  recordResponse(in, res);
  spinFsmUnsafe(in);
  return fsmErr_;
}

void ServerTx::auto100Step() {
  {
    base::MutexLock ml(mu_);
    timer_1xx.reset();
  }
  // A response recorded meanwhile (the timer raced with Respond or
  // Receive) means the automatic one is not wanted any more.
  if (fsmResp_ || finalSent_ || done_.IsSet()) return;
  ResponsePtr trying = NewResponseFromRequest(*origin_, StatusTrying, "Trying", std::nullopt);
  recordResponse(server_input_user_1xx, trying);
  spinFsmUnsafe(server_input_user_1xx);
  if (!fsmErr_.ok()) log_.Error("send '100 Trying' response failed", "error", fsmErr_, "tx", key_);
}

bool ServerTx::OnCancel(FnTxCancel f) {
  {
    base::MutexLock lk(mu_);
    if (closed_) return false;
    if (onCancel_) {
      onCancel_ = [prev = std::move(onCancel_), f = std::move(f)](const RequestPtr& r) {
        prev(r);
        f(r);
      };
    } else {
      onCancel_ = std::move(f);
    }
  }
  return Err() != ErrTransactionCanceled();
}

void ServerTx::Terminate() {
  log_.Debug("Server transaction terminating", "tx", key_);
  if (del(ErrTransactionTerminated())) {
    FsmLock lk(*this);
    fsmErr_ = ErrTransactionTerminated();
  }
}

bool ServerTx::lingers() {
  if (reliable_) return false;
  FsmLock lk(*this);
  return finalSent_ || (fsmResp_ && fsmResp_->StatusCode >= 200);
}

void ServerTx::TerminateGracefully() {
  if (lingers()) {
    log_.Debug("Server transaction waiting termination", "tx", key_);
    done_.Wait();
    return;
  }
  Terminate();
}

void ServerTx::TerminateGracefullyThen(std::function<void()> then) {
  if (lingers()) {
    log_.Debug("Server transaction waiting termination", "tx", key_);
  } else {
    Terminate();
  }
  if (!then) return;
  {
    base::MutexLock lk(mu_);
    watchedLocked();
  }
  done_.Subscribe(std::move(then));
}

bool ServerTx::OnTerminate(FnTxTerminate f) {
  if (!baseTx::OnTerminate(std::move(f))) return false;
  if (onLinger_) {
    base::MutexLock lk(mu_);
    watchedLocked();
  }
  return true;
}

void ServerTx::watchedLocked() {
  watched_ = true;
  if (lingered_.load(std::memory_order_relaxed) && !closed_ && !keepSelf_) keepSelf_ = shared_from_this();
}

void ServerTx::LingerEnded() { timerStep(server_input_timer_j)(); }

void ServerTx::linger() {
  base::Duration j;
  {
    base::MutexLock lk(mu_);
    if (closed_) return;
    lingered_.store(true, std::memory_order_release);
    if (watched_) keepSelf_ = shared_from_this();
    j = timer_j_time;
  }
  // final_ stays while the object does: a retransmission matched to it just
  // before the hand-over is still answered by it.
  onLinger_(shared_from_this(), *final_, j);
}

void ServerTx::WithOrigin(const std::function<void(Request&)>& fn) {
  FsmLock lk(*this);
  if (origin_) fn(*origin_);
}

bool ServerTx::acceptsResponse(fsmInput in) const {
  switch (state_) {
    case State::Trying:
    case State::Proceeding:
      return true;
    case State::Accepted:
      return in == server_input_user_2xx;
    default:
      return false;
  }
}

void ServerTx::recordResponse(fsmInput in, const ResponsePtr& res) {
  if (acceptsResponse(in)) fsmResp_ = res;
}

const char* ServerTx::stateName() const {
  switch (state_) {
    case State::Trying:
      return "stateTrying";
    case State::Proceeding:
      return invite_ ? "inviteStateProcceeding" : "stateProceeding";
    case State::Completed:
      return invite_ ? "inviteStateCompleted" : "stateCompleted";
    case State::Confirmed:
      return "inviteStateConfirmed";
    case State::Accepted:
      return "inviteStateAccepted";
    case State::Terminated:
      return invite_ ? "inviteStateTerminated" : "stateTerminated";
  }
  return "";
}

fsmInput ServerTx::runState(fsmInput in) { return invite_ ? inviteState(in) : nonInviteState(in); }

fsmInput ServerTx::inviteState(fsmInput in) {
  switch (state_) {
    case State::Proceeding:
      switch (in) {
        case server_input_request:
        case server_input_user_1xx:
          return actRespond();
        case server_input_cancel:
          return actCancel();
        case server_input_user_2xx:
          state_ = State::Accepted;
          return actRespondAccept();
        case server_input_user_300_plus:
          state_ = State::Completed;
          return actRespondComplete();
        case server_input_transport_err:
          state_ = State::Terminated;
          return actTransErr();
        default:
          return FsmInputNone;
      }
    case State::Completed:
      switch (in) {
        case server_input_request:
          return actRespond();
        case server_input_ack:
          state_ = State::Confirmed;
          return actConfirm();
        case server_input_timer_g:
          return actRespondComplete();
        case server_input_timer_h:
          state_ = State::Terminated;
          return actDelete();
        case server_input_transport_err:
          state_ = State::Terminated;
          return actTransErr();
        default:
          return FsmInputNone;
      }
    case State::Confirmed:
      if (in == server_input_timer_i) {
        state_ = State::Terminated;
        return actDelete();
      }
      return FsmInputNone;
    case State::Accepted:
      switch (in) {
        case server_input_ack:
          return actPassupAck();
        case server_input_user_2xx:
          return actRespond();
        case server_input_timer_l:
          state_ = State::Terminated;
          return actDelete();
        case server_input_transport_err:
          state_ = State::Terminated;
          return actTransErr();
        default:
          return FsmInputNone;
      }
    case State::Terminated:
      if (in == server_input_delete) return actDelete();
      return FsmInputNone;
    case State::Trying:
      return FsmInputNone;
  }
  return FsmInputNone;
}

fsmInput ServerTx::nonInviteState(fsmInput in) {
  switch (state_) {
    case State::Trying:
    case State::Proceeding: {
      bool trying = state_ == State::Trying;
      switch (in) {
        case server_input_request:
          if (trying) return FsmInputNone;
          return actRespond();
        case server_input_user_1xx:
          state_ = State::Proceeding;
          return actRespond();
        case server_input_user_2xx:
        case server_input_user_300_plus:
          state_ = State::Completed;
          return actFinal();
        case server_input_transport_err:
          state_ = State::Terminated;
          return actTransErr();
        default:
          return FsmInputNone;
      }
    }
    case State::Completed:
      switch (in) {
        case server_input_request:
          return actRespond();
        case server_input_timer_j:
          state_ = State::Terminated;
          return actDelete();
        case server_input_transport_err:
          state_ = State::Terminated;
          return actTransErr();
        default:
          return FsmInputNone;
      }
    case State::Terminated:
      if (in == server_input_delete) return actDelete();
      return FsmInputNone;
    default:
      return FsmInputNone;
  }
}

// ---- actions ----

base::Result<void> ServerTx::passError(const base::Error& err, std::string_view what) {
  log_.Debug("fail to pass response", "error", err, "res", what, "tx", key_);
  fsmErr_ = wrapTransportError(err);
  return err;
}

base::Result<void> ServerTx::passResp() {
  if (!fsmResp_ && final_) {
    auto* udp = static_cast<UDPConnection*>(conn_.get());  // final_ is kept only for one
    base::Error err = udp->WriteDatagram(*final_).error();
    if (!err.ok()) {
      const std::string& d = final_->data;
      return passError(err, std::string_view(d).substr(0, d.find("\r\n")));
    }
    return {};
  }
  if (!fsmResp_) return {};
  base::Error err = conn_->WriteMsg(*fsmResp_).error();
  if (!err.ok()) return passError(err, fsmResp_->StartLine());
  return {};
}

base::Result<void> ServerTx::passFinal() {
  auto* udp = reliable_ || !fsmResp_ ? nullptr : dynamic_cast<UDPConnection*>(conn_.get());
  if (!udp) return passResp();
  auto d = udp->Encode(*fsmResp_);
  base::Error err = d.ok() ? udp->WriteDatagram(*d).error() : d.error();
  if (!err.ok()) return passError(err, fsmResp_->StartLine());
  final_ = std::move(*d);
  finalSent_ = true;
  fsmResp_.reset();
  releaseOrigin();
  return {};
}

fsmInput ServerTx::actRespond() {
  if (!passResp().ok()) return server_input_transport_err;
  return FsmInputNone;
}

fsmInput ServerTx::actRespondComplete() {
  if (!passFinal().ok()) return server_input_transport_err;
  base::MutexLock lk(mu_);
  if (!reliable_) {
    if (timer_g) {
      timer_g_time = std::min<base::Duration>(timer_g_time * 2, T2.Get());
      if (!closed_) timer_g->Reset(timer_g_time);
    } else {
      armTimerLocked(timer_g, timer_g_time, timerStep(server_input_timer_g));
    }
  }
  if (!timer_h) armTimerLocked(timer_h, Timer_H, timerStep(server_input_timer_h));
  return FsmInputNone;
}

fsmInput ServerTx::actRespondAccept() {
  if (!passResp().ok()) return server_input_transport_err;
  if (!reliable_) {
    // Lingering for Timer L needs neither: a 2xx is sent again only when
    // the user gives it again (Respond), and retransmitted INVITEs are absorbed.
    finalSent_ = true;
    fsmResp_.reset();
    releaseOrigin();
  }
  base::MutexLock lk(mu_);
  armTimerLocked(timer_l, Timer_L, timerStep(server_input_timer_l));
  return FsmInputNone;
}

fsmInput ServerTx::actFinal() {
  if (!passFinal().ok()) return server_input_transport_err;
  if (final_ && onLinger_ && !invite_) {
    // Over UDP: Timer J is the lingering table's.
    linger();
    return FsmInputNone;
  }
  base::MutexLock lk(mu_);
  armTimerLocked(timer_j, timer_j_time, timerStep(server_input_timer_j));
  return FsmInputNone;
}

fsmInput ServerTx::actConfirm() {
  {
    base::MutexLock lk(mu_);
    stopTimerLocked(timer_g);
    stopTimerLocked(timer_h);
    armTimerLocked(timer_i, timer_i_time, timerStep(server_input_timer_i));
  }
  if (fsmAck_) ackSendAsync(std::exchange(fsmAck_, nullptr), true);
  return FsmInputNone;
}

fsmInput ServerTx::actPassupAck() {
  if (!fsmAck_) return FsmInputNone;
  RequestPtr ack = std::exchange(fsmAck_, nullptr);
  FnTxAck f;
  {
    base::MutexLock lk(mu_);
    f = std::exchange(onAck2xx_, nullptr);
  }
  if (f) {
    // Outside the step: f may answer on, or end, this transaction.
    base::GoProtocol([f = std::move(f), ack = std::move(ack)] { f(ack); });
    return FsmInputNone;
  }
  ackSendAsync(ack, false);
  return FsmInputNone;
}

fsmInput ServerTx::actCancel() {
  log_.Debug("Passing 487 on CANCEL", "tx", key_);
  fsmResp_ = NewResponseFromRequest(*origin_, StatusRequestTerminated, "Request Terminated", std::nullopt);
  fsmErr_ = ErrTransactionCanceled();
  FnTxCancel cb;
  {
    base::MutexLock lk(mu_);
    cb = onCancel_;
  }
  if (cb) cb(fsmCancel_);
  return server_input_user_300_plus;
}

fsmInput ServerTx::actTransErr() {
  log_.Debug("Transport error. Transaction will terminate", "fsmError", fsmErr_, "tx", key_);
  return server_input_delete;
}

fsmInput ServerTx::actDelete() {
  if (fsmErr_.ok()) fsmErr_ = ErrTransactionTerminated();
  del(fsmErr_);
  return FsmInputNone;
}

void ServerTx::ackSendAsync(const RequestPtr& ack, bool quiet) {
  // Never blocks a step and holds no task: handed over at once when a user
  // is waiting on Acks(), else offered until a user takes it or the
  // transaction ends.
  if (acks_->TrySend(ack)) return;
  {
    base::MutexLock lk(mu_);
    if (!closed_) {
      if (uint64_t t = acks_->Offer(ack); t != 0) offeredAcks_.push_back(offeredAck{t, quiet});
      return;
    }
  }
  if (!quiet) ackMissed(ack);  // ended meanwhile (Terminate does not wait for a step)
}

void ServerTx::ackMissed(const RequestPtr& ack) {
  auto cid = ack->CallID();
  log_.Warn("ACK missed", "callid", cid ? cid->Text() : std::string(), "tx", key_);
}

void ServerTx::withdrawAcks(const std::vector<offeredAck>& offered) {
  for (const offeredAck& o : offered) {
    auto ack = acks_->Withdraw(o.ticket);
    if (ack && !o.quiet) ackMissed(*ack);
  }
}

bool ServerTx::del(const base::Error& err) {
  FnTxTerminate chain;
  std::vector<offeredAck> offered;
  std::shared_ptr<ServerTx> kept;
  FnTxAck onAck2xx;  // its captures go outside the lock
  {
    base::MutexLock lk(mu_);
    if (closed_) return false;
    closed_ = true;
    onAck2xx.swap(onAck2xx_);
    done_.Set();
    stopTimerLocked(timer_i);
    stopTimerLocked(timer_g);
    stopTimerLocked(timer_h);
    stopTimerLocked(timer_j);
    stopTimerLocked(timer_1xx);
    chain = onTerminate_;
    offered.swap(offeredAcks_);
    kept.swap(keepSelf_);
  }
  log_.Debug("Server transaction destroyed", "tx", key_);
  withdrawAcks(offered);
  if (chain) chain(key_, err);
  // It may hold the last reference, and the caller goes on with this one.
  if (kept) base::Go([kept = std::move(kept)] {});
  return true;
}

}  // namespace braxo::sip
