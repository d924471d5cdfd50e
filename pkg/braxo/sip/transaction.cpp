#include "pkg/braxo/sip/transaction.hpp"

#include "fmt/format.h"
#include "pkg/base/strings.hpp"

#include <utility>

namespace braxo::sip {

std::atomic<bool> TransactionFSMDebug{false};

const base::Error& ErrTransactionTimeout() {
  return base::Sentinel([] { return "transaction timeout"; });
}
const base::Error& ErrTransactionTransport() {
  return base::Sentinel([] { return "transaction transport error"; });
}
const base::Error& ErrTransactionCanceled() {
  return base::Sentinel([] { return "transaction canceled"; });
}
const base::Error& ErrTransactionTerminated() {
  return base::Sentinel([] { return "transaction terminated"; });
}

std::string fsmString(int input) {
  static const char* const names[] = {
      "none",
      "server_input_request",
      "server_input_ack",
      "server_input_cancel",
      "server_input_user_1xx",
      "server_input_user_2xx",
      "server_input_user_300_plus",
      "server_input_timer_g",
      "server_input_timer_h",
      "server_input_timer_i",
      "server_input_timer_j",
      "server_input_timer_l",
      "server_input_transport_err",
      "server_input_delete",
      "client_input_1xx",
      "client_input_2xx",
      "client_input_300_plus",
      "client_input_timer_a",
      "client_input_timer_b",
      "client_input_timer_d",
      "client_input_timer_m",
      "client_input_transport_err",
      "client_input_delete",
  };
  if (input < 0 || input > client_input_delete) return "unknown transaction state";
  return names[input];
}

base::Error wrapTransportError(const base::Error& cause) {
  return base::WithCause(cause.Message() + ". " + ErrTransactionTransport().Message(), ErrTransactionTransport());
}

bool isUnreliable(const std::string& transport) { return transport == "UDP" || transport == "udp"; }

namespace {
constexpr std::string_view kMagicCookie = "z9hG4bK";

bool rfc3261Branch(const ViaHeader& via, std::string_view& branch) {
  auto [b, ok] = via.Params.Get("branch");
  if (!ok || b.size() <= kMagicCookie.size() || b.substr(0, kMagicCookie.size()) != kMagicCookie) return false;
  branch = b;
  return true;
}
}  // namespace

base::Result<std::string> makeServerTxKey(const Message& msg, const RequestMethod& asMethod) {
  auto via = msg.Via();
  if (!via) {
    return base::New(fmt::format("'Via' header not found or empty in message '{}'", MessageShortString(&msg)));
  }
  auto cseq = msg.CSeq();
  if (!cseq) return base::New(fmt::format("'CSeq' header not found in message '{}'", MessageShortString(&msg)));
  RequestMethod method = cseq->MethodName;
  if (method == ACK) method = INVITE;
  if (!asMethod.empty()) method = asMethod;

  std::string_view branch;
  if (rfc3261Branch(*via, branch)) {
    int port = via->Port < 1 ? DefaultPort(via->Transport) : via->Port;
    std::string key;
    key.reserve(branch.size() + via->Host.size() + method.size() + 16);
    key.append(branch).append(TxSeperator).append(via->Host).append(TxSeperator).append(std::to_string(port));
    key.append(TxSeperator).append(method);
    return key;
  }

  auto from = msg.From();
  if (!from) return base::New(fmt::format("'From' header not found in message '{}'", MessageShortString(&msg)));
  auto [tag, hasTag] = from->Params.Get("tag");
  if (!hasTag) {
    return base::New(fmt::format("'tag' param not found in 'From' header of message '{}'", MessageShortString(&msg)));
  }
  auto callID = msg.CallID();
  if (!callID) return base::New(fmt::format("'Call-ID' header not found in message '{}'", MessageShortString(&msg)));
  std::string key;
  key.append(tag).append(TxSeperator);
  callID->StringWrite(key);
  key.append(TxSeperator).append(method).append(TxSeperator).append(std::to_string(cseq->SeqNo)).append(TxSeperator);
  via->StringWrite(key);
  key.append(TxSeperator);
  return key;
}

base::Result<std::string> makeClientTxKey(const Message& msg, const RequestMethod& asMethod) {
  auto cseq = msg.CSeq();
  if (!cseq) return base::New(fmt::format("'CSeq' header not found in message '{}'", MessageShortString(&msg)));
  RequestMethod method = cseq->MethodName;
  if (method == ACK) method = INVITE;
  if (!asMethod.empty()) method = asMethod;
  auto via = msg.Via();
  if (!via) {
    return base::New(fmt::format("'Via' header not found or empty in message '{}'", MessageShortString(&msg)));
  }
  std::string_view branch;
  if (!rfc3261Branch(*via, branch)) {
    return base::New(
        fmt::format("'branch' not found or empty in 'Via' header of message '{}'", MessageShortString(&msg)));
  }
  std::string key;
  key.reserve(branch.size() + method.size() + 2);
  key.append(branch).append(TxSeperator).append(method);
  return key;
}

// ---- baseTx ----

baseTx::baseTx(std::string key, RequestPtr origin, ConnectionPtr conn, base::Logger log)
    : key_(std::move(key)), origin_(std::move(origin)), conn_(std::move(conn)), log_(std::move(log)) {}

baseTx::FsmLock::FsmLock(baseTx& tx) : tx_(tx) {
  if (tx_.fsmOwner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    base::Fatal("transaction " + tx_.key_ +
                ": Respond, Err or OnCancel called from a callback that runs inside the transaction's own step");
  }
  tx_.fsmMu_.Lock();
  own();
}

baseTx::FsmLock::FsmLock(baseTx& tx, std::adopt_lock_t) : tx_(tx) { own(); }

void baseTx::FsmLock::own() {
  owns_ = true;
  tx_.fsmOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  prev_ = tx_.fsmLock_;
  tx_.fsmLock_ = this;
}

baseTx::FsmLock::~FsmLock() {
  if (!owns_) return;
  tx_.fsmLock_ = prev_;
  tx_.fsmOwner_.store(std::thread::id(), std::memory_order_relaxed);
  tx_.fsmMu_.Unlock();
}

void baseTx::FsmLock::unlock() {
  owns_ = false;
  tx_.fsmOwner_.store(std::thread::id(), std::memory_order_relaxed);
  tx_.fsmMu_.Unlock();
}

void baseTx::FsmLock::lock() {
  tx_.fsmMu_.Lock();
  owns_ = true;
  tx_.fsmOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  tx_.fsmLock_ = this;
}

bool baseTx::tryLockFsm() { return fsmMu_.TryLock(); }

RequestPtr baseTx::Origin() const {
  base::MutexLock lk(mu_);
  return origin_;
}

void baseTx::unlockedInStep(const std::function<void()>& fn) {
  FsmLock* lk = fsmLock_;
  lk->unlock();
  fn();
  lk->lock();
}

base::Error baseTx::Err() {
  FsmLock lk(*this);
  return fsmErr_;
}

bool baseTx::OnTerminate(FnTxTerminate f) {
  base::MutexLock lk(mu_);
  if (done_.IsSet()) return false;
  if (onTerminate_) {
    onTerminate_ = [prev = std::move(onTerminate_), f = std::move(f)](const std::string& key, const base::Error& err) {
      prev(key, err);
      f(key, err);
    };
  } else {
    onTerminate_ = std::move(f);
  }
  return true;
}

void baseTx::spinFsm(fsmInput in) {
  FsmLock lk(*this);
  spinFsmUnsafe(in);
}

void baseTx::spinFsmWithResponse(fsmInput in, const ResponsePtr& res) {
  FsmLock lk(*this);
  recordResponse(in, res);
  spinFsmUnsafe(in);
}

void baseTx::spinFsmWithRequest(fsmInput in, const RequestPtr& req) {
  FsmLock lk(*this);
  if (req->Method == ACK) {
    fsmAck_ = req;
  } else if (req->Method == CANCEL) {
    fsmCancel_ = req;
  }
  spinFsmUnsafe(in);
}

void baseTx::spinFsmWithError(fsmInput in, const base::Error& err) {
  FsmLock lk(*this);
  fsmErr_ = err;
  spinFsmUnsafe(in);
}

void baseTx::spinFsmUnsafe(fsmInput in) {
  while (in != FsmInputNone) {
    if (TransactionFSMDebug.load(std::memory_order_relaxed)) {
      log_.Debug("Changing transaction state", "key", key_, "input", fsmString(in), "state", stateName());
    }
    in = runState(in);
    if (deferred_) {
      deferredNext_ = in;
      return;
    }
  }
}

namespace {
// Set while a queued step runs where it must not wait.
thread_local bool tStepNoWait = false;
}  // namespace

bool baseTx::stepMayWait() { return !tStepNoWait; }

void baseTx::deferWait(std::function<void()> wait, Step then) {
  deferredWait_ = std::move(wait);
  deferredThen_ = std::move(then);
  deferred_ = true;
}

void baseTx::enqueue(Step step, bool here) {
  std::weak_ptr<baseTx> w = selfShared();
  auto run = [w, step = std::move(step)]() mutable {
    if (auto self = w.lock()) self->runQueued(self, step);
  };
  if (here) {
    seq_->PostOrRun(std::move(run));
  } else {
    seq_->Post(std::move(run));
  }
}

void baseTx::runQueued(const std::shared_ptr<baseTx>& self, Step& step) {
  bool ran = false;
  if (tryLockFsm()) {
    FsmLock lk(*this, std::adopt_lock);
    const bool outer = std::exchange(tStepNoWait, true);
    step(*this);
    tStepNoWait = outer;
    if (!deferred_) return;
    ran = true;
  }
  // The state machine is busy elsewhere, or the step left a hand-over that
  // waits for its user: the rest goes on on a pool task, and the sequence
  // waits for it.
  auto release = seq_->Hold();
  base::Go([self, step = std::move(step), ran, release = std::move(release)] {
    if (ran) {
      self->finishDeferred();
    } else {
      FsmLock lk(*self);
      step(*self);
    }
    release();
  });
}

void baseTx::finishDeferred() {
  std::function<void()> wait;
  Step then;
  fsmInput next;
  {
    FsmLock lk(*this);
    wait = std::exchange(deferredWait_, nullptr);
    then = std::exchange(deferredThen_, nullptr);
    next = std::exchange(deferredNext_, FsmInputNone);
    deferred_ = false;
  }
  // Without the state lock: Terminate and the user's calls go on meanwhile;
  // the sequence's inputs wait (it is held).
  if (wait) wait();
  FsmLock lk(*this);
  if (then) then(*this);
  if (deferred_) return;  // cannot happen: a pool task may wait
  spinFsmUnsafe(next);
}

void baseTx::armTimerLocked(std::shared_ptr<base::Timer>& t, base::Duration d, std::function<void()> fn) {
  if (closed_) return;
  if (t) t->Stop();
  t = base::ProtocolAfterFunc(d, std::move(fn));
}

void baseTx::releaseOrigin() {
  RequestPtr gone;  // freed outside the lock
  base::MutexLock lk(mu_);
  gone.swap(origin_);
}

void baseTx::stopTimerLocked(std::shared_ptr<base::Timer>& t) {
  if (t) {
    t->Stop();
    t.reset();
  }
}

}  // namespace braxo::sip
