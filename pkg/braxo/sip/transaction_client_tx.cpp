#include "pkg/braxo/sip/transaction_client_tx.hpp"

#include <algorithm>

#include "fmt/format.h"
#include "pkg/base/strings.hpp"
#include "pkg/base/task.hpp"

namespace braxo::sip {

namespace {
// Responses waiting for their step; a live peer has a handful at most.
constexpr size_t kInboxLimit = 256;
}  // namespace

ClientTx::ClientTx(std::string key, RequestPtr origin, ConnectionPtr conn, base::Logger log)
    : baseTx(std::move(key), std::move(origin), std::move(conn), std::move(log)),
      invite_(origin_->Method == INVITE),
      unreliable_(isUnreliable(origin_->Transport())) {}

std::function<void()> ClientTx::timerStep(fsmInput in) {
  std::weak_ptr<ClientTx> w = weak_from_this();
  return [w, in] {
    auto tx = w.lock();
    if (!tx) return;
    tx->enqueue(
        [in](baseTx& b) {
          auto& t = static_cast<ClientTx&>(b);
          t.fsmMu_.AssertHeld();
          if (in == client_input_timer_b) {
            t.fsmErr_ =
                base::WithCause("Timer_B timed out. " + ErrTransactionTimeout().Message(), ErrTransactionTimeout());
          }
          t.spinFsmUnsafe(in);
        },
        true);
  };
}

base::Result<void> ClientTx::Init() {
  // The first state (Calling) is installed by the constructor. The timers
  // are armed before the request leaves: the transaction is matchable by
  // then, and a response stepped at once stops timers that already run.
  const RequestPtr origin = Origin();
  {
    base::MutexLock lk(mu_);
    if (unreliable_) {
      timer_a_time = Timer_A;
      armTimerLocked(timer_a, timer_a_time, timerStep(client_input_timer_a));
      timer_d_time = Timer_D;
    } else {
      timer_d_time = base::Duration(0);
    }
    armTimerLocked(timer_b, Timer_B, timerStep(client_input_timer_b));
  }
  if (base::Error err = conn_->WriteMsg(*origin).error(); !err.ok()) {
    return wrapTransportError(base::WithCause(
        fmt::format("fail to write request on init req={}: {}", base::Quote(origin->StartLine()), err.Message()), err));
  }
  log_.Debug("Client transaction initialized", "tx", key_);
  return {};
}

void ClientTx::Receive(const ResponsePtr& res) {
  fsmInput in = client_input_2xx;
  if (res->StatusCode < 200) {
    in = client_input_1xx;
  } else if (res->StatusCode >= 300) {
    in = client_input_300_plus;
  }
  spinFsmWithResponse(in, res);
}

void ClientTx::Deliver(const ResponsePtr& res) {
  // A peer flooding one transaction cannot grow the queue without bound.
  if (seq_->Pending() >= kInboxLimit) {
    log_.Debug("Dropping response, transaction inbox full", "tx", key_, "res", res->Short());
    return;
  }
  fsmInput in = client_input_2xx;
  if (res->StatusCode < 200) {
    in = client_input_1xx;
  } else if (res->StatusCode >= 300) {
    in = client_input_300_plus;
  }
  enqueue(
      [in, res](baseTx& b) {
        auto& t = static_cast<ClientTx&>(b);
        t.fsmMu_.AssertHeld();
        t.recordResponse(in, res);
        t.spinFsmUnsafe(in);
      },
      true);
}

bool ClientTx::OnRetransmission(FnTxResponse f) {
  base::MutexLock lk(mu_);
  if (closed_) return false;
  if (onRetransmission_) {
    onRetransmission_ = [prev = std::move(onRetransmission_), f = std::move(f)](const ResponsePtr& r) {
      prev(r);
      f(r);
    };
  } else {
    onRetransmission_ = std::move(f);
  }
  return true;
}

bool ClientTx::OnResponse(FnTxResponse f) {
  std::shared_ptr<base::Signal> set;
  {
    base::MutexLock lk(mu_);
    if (closed_ || onResponse_) return false;
    onResponse_ = std::move(f);
    set = responseCallbackSet_;
  }
  // A hand-over waiting for a reader gives its response to the callback.
  if (set) set->Set();
  return true;
}

FnTxResponse ClientTx::responseCallback() const {
  base::MutexLock lk(mu_);
  return onResponse_;
}

void ClientTx::Terminate() {
  if (del(ErrTransactionTerminated())) {
    // A hand-over in flight is taken back here, not when its waiting thread
    // next runs: no reader gets a response after the user ended it.
    while (responses_.TryReceive()) {
    }
    FsmLock lk(*this);
    fsmErr_ = ErrTransactionCanceled();
  }
}

const char* ClientTx::stateName() const {
  switch (state_) {
    case State::Calling:
      return invite_ ? "inviteStateCalling" : "stateCalling";
    case State::Proceeding:
      return invite_ ? "inviteStateProcceeding" : "stateProceeding";
    case State::Completed:
      return invite_ ? "inviteStateCompleted" : "stateCompleted";
    case State::Accepted:
      return "inviteStateAccepted";
    case State::Terminated:
      return invite_ ? "inviteStateTerminated" : "stateTerminated";
  }
  return "";
}

fsmInput ClientTx::runState(fsmInput in) { return invite_ ? inviteState(in) : nonInviteState(in); }

fsmInput ClientTx::inviteState(fsmInput in) {
  switch (state_) {
    case State::Calling:
      switch (in) {
        case client_input_1xx:
          state_ = State::Proceeding;
          return actInviteProceeding();
        case client_input_2xx:
          state_ = State::Accepted;
          return actPassupAccept();
        case client_input_300_plus:
          state_ = State::Completed;
          return actInviteFinal();
        case client_input_timer_a:
          return actInviteResend();
        case client_input_timer_b:
          state_ = State::Terminated;
          return actTimeout();
        case client_input_transport_err:
          state_ = State::Terminated;
          return actTransErr();
        default:
          return FsmInputNone;
      }
    case State::Proceeding:
      switch (in) {
        case client_input_1xx:
          return actPassup();
        case client_input_2xx:
          state_ = State::Accepted;
          return actPassupAccept();
        case client_input_300_plus:
          state_ = State::Completed;
          return actInviteFinal();
        case client_input_timer_b:
          state_ = State::Terminated;
          return actTimeout();
        case client_input_transport_err:
          state_ = State::Terminated;
          return actTransErr();
        default:
          return FsmInputNone;
      }
    case State::Completed:
      switch (in) {
        case client_input_300_plus:
          return actAckResend();
        case client_input_timer_d:
          state_ = State::Terminated;
          return actDelete();
        case client_input_transport_err:
          state_ = State::Terminated;
          return actTransErr();
        default:
          return FsmInputNone;
      }
    case State::Accepted:
      switch (in) {
        case client_input_2xx:
          log_.Debug("retransimission 2xx detected", "tx", key_);
          return actPassupRetransmission();
        case client_input_timer_m:
          state_ = State::Terminated;
          return actDelete();
        case client_input_transport_err:
          log_.Warn("client transport error detected. Waiting for retransmission", "tx", key_);
          return actTranErrNoDelete();
        default:
          return FsmInputNone;
      }
    case State::Terminated:
      if (in == client_input_delete) return actDelete();
      return FsmInputNone;
  }
  return FsmInputNone;
}

fsmInput ClientTx::nonInviteState(fsmInput in) {
  switch (state_) {
    case State::Calling:
    case State::Proceeding: {
      bool calling = state_ == State::Calling;
      switch (in) {
        case client_input_1xx:
          state_ = State::Proceeding;
          return actPassup();
        case client_input_2xx:
        case client_input_300_plus:
          state_ = State::Completed;
          return actFinal();
        case client_input_timer_a:
          state_ = calling ? State::Calling : State::Proceeding;
          return actResend();
        case client_input_timer_b:
          state_ = State::Terminated;
          return actTimeout();
        case client_input_transport_err:
          state_ = State::Terminated;
          return actTransErr();
        default:
          return FsmInputNone;
      }
    }
    case State::Completed:
      switch (in) {
        case client_input_timer_d:
        case client_input_delete:
          state_ = State::Terminated;
          return actDelete();
        default:
          return FsmInputNone;
      }
    case State::Terminated:
      if (in == client_input_delete) return actDelete();
      return FsmInputNone;
    case State::Accepted:
      return FsmInputNone;
  }
  return FsmInputNone;
}

// ---- actions ----

// Last in every action that has one: what the action does for the protocol
// (ACK, timers) is done before the user is waited for.
void ClientTx::fsmPassUp() {
  if (!fsmResp_) return;
  if (FnTxResponse cb = responseCallback()) {
    if (!done_.IsSet()) cb(fsmResp_);
    return;
  }
  if (responses_.TrySend(fsmResp_)) return;
  if (done_.IsSet()) return;
  if (!stepMayWait()) {
    deferWait([this, res = fsmResp_] { handOver(res); }, nullptr);
    return;
  }
  handOver(fsmResp_);
}

void ClientTx::handOver(const ResponsePtr& res) {
  base::Signal stop;
  auto set = [&stop] { stop.Set(); };
  std::shared_ptr<base::Signal> callbackSet;
  {
    base::MutexLock lk(mu_);
    if (!responseCallbackSet_) {
      responseCallbackSet_ = std::make_shared<base::Signal>();
      if (onResponse_) responseCallbackSet_->Set();  // no subscriber yet
    }
    callbackSet = responseCallbackSet_;
  }
  const uint64_t ended = done_.Subscribe(set);
  const uint64_t taken = callbackSet->Subscribe(set);
  const bool sent = responses_.SendUntil(res, &stop, base::TimePoint::max()).ok();
  if (ended != 0) done_.Unsubscribe(ended);
  if (taken != 0) callbackSet->Unsubscribe(taken);
  if (sent || done_.IsSet()) return;
  // The sequence still waits for this hand-over: the callback gets res in
  // its place among the responses.
  if (FnTxResponse cb = responseCallback()) cb(res);
}

void ClientTx::stopTimerA() {
  base::MutexLock lk(mu_);
  stopTimerLocked(timer_a);
}

fsmInput ClientTx::actInviteProceeding() {
  {
    base::MutexLock lk(mu_);
    stopTimerLocked(timer_a);
    stopTimerLocked(timer_b);
  }
  fsmPassUp();
  return FsmInputNone;
}

fsmInput ClientTx::actPassup() {
  stopTimerA();
  fsmPassUp();
  return FsmInputNone;
}

fsmInput ClientTx::actPassupAccept() {
  {
    base::MutexLock lk(mu_);
    stopTimerLocked(timer_a);
    stopTimerLocked(timer_b);
    armTimerLocked(timer_m, Timer_M, timerStep(client_input_timer_m));
  }
  fsmPassUp();
  return FsmInputNone;
}

fsmInput ClientTx::actInviteFinal() {
  ack();
  {
    base::MutexLock lk(mu_);
    stopTimerLocked(timer_a);
    stopTimerLocked(timer_b);
    armTimerLocked(timer_d, timer_d_time, timerStep(client_input_timer_d));
  }
  fsmPassUp();
  return FsmInputNone;
}

fsmInput ClientTx::actFinal() {
  fsmInput next = FsmInputNone;
  {
    base::MutexLock lk(mu_);
    stopTimerLocked(timer_a);
    stopTimerLocked(timer_b);
    if (timer_d_time.count() <= 0) {
      next = client_input_delete;
    } else {
      armTimerLocked(timer_d, timer_d_time, timerStep(client_input_timer_d));
    }
  }
  fsmPassUp();  // a delete that follows waits for the hand-over
  return next;
}

fsmInput ClientTx::actInviteResend() {
  {
    base::MutexLock lk(mu_);
    timer_a_time *= 2;
    if (timer_a) timer_a->Reset(timer_a_time);
  }
  resend();
  return FsmInputNone;
}

fsmInput ClientTx::actResend() {
  {
    base::MutexLock lk(mu_);
    timer_a_time = std::min<base::Duration>(timer_a_time * 2, T2.Get());
    if (timer_a) timer_a->Reset(timer_a_time);
  }
  resend();
  return FsmInputNone;
}

fsmInput ClientTx::actAckResend() {
  if (fsmAck_) {
    log_.Error("ACK loop retransimission. Resending after T2", "tx", key_);
    if (!stepMayWait()) {
      auto ended = std::make_shared<bool>(false);
      deferWait([this, ended] { *ended = done_.WaitFor(T2.Get()); },
                [ended](baseTx& b) {
                  auto& t = static_cast<ClientTx&>(b);
                  t.fsmMu_.AssertHeld();
                  if (!*ended) t.ack();
                });
      return FsmInputNone;
    }
    if (done_.WaitFor(T2.Get())) return FsmInputNone;
  }
  ack();
  return FsmInputNone;
}

fsmInput ClientTx::actPassupRetransmission() {
  if (!fsmResp_) return FsmInputNone;
  FnTxResponse cb;
  {
    base::MutexLock lk(mu_);
    cb = onRetransmission_;
  }
  if (!cb) {
    log_.Debug("skipped response. Retransimission", "tx", key_);
    return FsmInputNone;
  }
  // The only place a step runs user code without the state lock: the
  // callback may send (a dialog re-sends its ACK here).
  ResponsePtr res = fsmResp_;
  unlockedInStep([&cb, &res] { cb(res); });
  return FsmInputNone;
}

fsmInput ClientTx::actTimeout() {
  stopTimerA();
  return client_input_delete;
}

fsmInput ClientTx::actTransErr() {
  stopTimerA();
  return client_input_delete;
}

fsmInput ClientTx::actTranErrNoDelete() {
  stopTimerA();
  return FsmInputNone;
}

fsmInput ClientTx::actDelete() {
  if (fsmErr_.ok()) fsmErr_ = ErrTransactionTerminated();
  del(fsmErr_);
  return FsmInputNone;
}

void ClientTx::feedTransportError(const base::Error& cause) {
  // A step of its own on the sequence, after the current one.
  enqueue(
      [err = wrapTransportError(cause)](baseTx& b) {
        auto& t = static_cast<ClientTx&>(b);
        t.fsmMu_.AssertHeld();
        t.fsmErr_ = err;
        t.spinFsmUnsafe(client_input_transport_err);
      },
      false);
}

void ClientTx::resend() {
  if (done_.IsSet()) return;
  if (base::Error err = conn_->WriteMsg(*origin_).error(); !err.ok()) {
    log_.Debug("Fail to resend request", "error", err, "req", origin_->StartLine());
    feedTransportError(err);
  }
}

void ClientTx::ack() {
  RequestPtr a = newAckRequestNon2xx(*origin_, *fsmResp_, std::nullopt);
  fsmAck_ = a;
  a->SetDestination(origin_->Destination());
  if (base::Error err = conn_->WriteMsg(*a).error(); !err.ok()) {
    log_.Error("send ACK request failed", "tx", key_, "invite_request", origin_->Short(), "invite_response",
               fsmResp_->Short(), "ack_request", a->Short(), "error", err);
    feedTransportError(err);
  }
}

bool ClientTx::del(const base::Error& err) {
  FnTxTerminate chain;
  {
    base::MutexLock lk(mu_);
    if (closed_) return false;
    closed_ = true;
    done_.Set();
    stopTimerLocked(timer_a);
    stopTimerLocked(timer_b);
    stopTimerLocked(timer_d);
    chain = onTerminate_;
  }
  if (chain) chain(key_, err);
  auto [n, cerr] = conn_->TryClose();
  (void)n;
  if (!cerr.ok()) log_.Info("Closing connection returned error", "error", cerr, "tx", key_);
  log_.Debug("Client transaction destroyed", "tx", key_);
  return true;
}

}  // namespace braxo::sip
