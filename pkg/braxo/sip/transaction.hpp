#pragma once
// Transaction core: the state-machine inputs, the end errors, the base
// record shared by client and server transactions with its step engine, the
// two transaction handles and the transaction keys.
//
// Locks of one transaction: fsmMu_ serialises the state machine and is held
// for a whole step (sends and hand-over waits included); mu_ is held only
// for the fields it guards. Callbacks that run inside a step (cancel,
// termination) must not call Respond, Err or OnCancel of the same
// transaction: that is caught and aborts with a message instead of
// deadlocking.
//
// Order by sequence: what the network and the timers feed a transaction
// (matched messages, timer expiries, transport errors) is queued on the
// transaction's own sequence (seq_) and stepped one input at a time, in
// arrival order, on the protocol executor, or at once on the read task
// when the sequence is idle. Such a step never waits: when fsmMu_ is held
// elsewhere (a user's Respond, a CANCEL's callbacks) or a response must wait
// for a user who does not wait for it yet, the sequence is held and the rest
// of the step runs on a pool task, so later inputs keep their order and no
// protocol thread waits behind user work.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/chan.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/sequence.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/timer.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/sip/sip.hpp"
#include "pkg/braxo/sip/timing.hpp"
#include "pkg/braxo/sip/transport_connection_pool.hpp"

namespace braxo::sip {

// When on, every step logs Debug "Changing transaction state".
extern std::atomic<bool> TransactionFSMDebug;

const base::Error& ErrTransactionTimeout();     // "transaction timeout"
const base::Error& ErrTransactionTransport();   // "transaction transport error"
const base::Error& ErrTransactionCanceled();    // "transaction canceled"
const base::Error& ErrTransactionTerminated();  // "transaction terminated"

enum fsmInput : int {
  FsmInputNone = 0,
  server_input_request,
  server_input_ack,
  server_input_cancel,
  server_input_user_1xx,
  server_input_user_2xx,
  server_input_user_300_plus,
  server_input_timer_g,
  server_input_timer_h,
  server_input_timer_i,
  server_input_timer_j,
  server_input_timer_l,
  server_input_transport_err,
  server_input_delete,
  client_input_1xx,
  client_input_2xx,
  client_input_300_plus,
  client_input_timer_a,
  client_input_timer_b,
  client_input_timer_d,
  client_input_timer_m,
  client_input_transport_err,
  client_input_delete,
};

// The input's name; "unknown transaction state" outside 0..22.
std::string fsmString(int input);

using FnTxTerminate = std::function<void(const std::string& key, const base::Error& err)>;
using FnTxResponse = std::function<void(const ResponsePtr& res)>;
using FnTxCancel = std::function<void(const RequestPtr& cancel)>;
using FnTxAck = std::function<void(const RequestPtr& ack)>;

// The cause's text + ". transaction transport error"; matches
// ErrTransactionTransport (of the cause only the text survives).
base::Error wrapTransportError(const base::Error& cause);

// Transaction keys. asMethod, when not empty, replaces the CSeq method.
base::Result<std::string> makeServerTxKey(const Message& msg, const RequestMethod& asMethod);
base::Result<std::string> makeClientTxKey(const Message& msg, const RequestMethod& asMethod);

// True for the transport names "UDP" and "udp".
bool isUnreliable(const std::string& transport);

class ClientTransaction {
 public:
  virtual ~ClientTransaction() = default;
  virtual const base::Signal& Done() const = 0;
  virtual base::Error Err() = 0;
  virtual bool OnRetransmission(FnTxResponse f) = 0;
  virtual bool OnTerminate(FnTxTerminate f) = 0;
  virtual base::Chan<ResponsePtr>& Responses() = 0;
  // Hands the responses that would go to Responses() to f instead, one at a
  // time and in order, on the transaction's sequence: f must not block (it
  // hands what may block to a task). A response already on offer on
  // Responses() goes to f first; from then on the channel gets none. False
  // once the transaction has ended.
  virtual bool OnResponse(FnTxResponse f) = 0;
  virtual void Terminate() = 0;
};

class ServerTransaction {
 public:
  virtual ~ServerTransaction() = default;
  virtual base::Chan<RequestPtr>& Acks() = 0;
  virtual const base::Signal& Done() const = 0;
  virtual base::Error Err() = 0;
  virtual bool OnCancel(FnTxCancel f) = 0;
  virtual bool OnTerminate(FnTxTerminate f) = 0;
  virtual base::Result<void> Respond(const ResponsePtr& res) = 0;
  virtual void Terminate() = 0;
  // An INVITE's UAS that waits on Acks() for the ACK of its 2xx says so
  // before it answers; the ACK is then handed over there too (it is still
  // routed as a request of its own). Does nothing by default.
  virtual void WantAck2xx() {}
  // The same for a UAS that does not wait: the ACK of its 2xx goes to f
  // instead of Acks(), once, on the task that matched it (f must not block).
  // Does nothing by default (the ACK still comes as a request of its own).
  virtual void WantAck2xxThen(FnTxAck f) { (void)f; }
};

class baseTx {
 public:
  baseTx(const baseTx&) = delete;
  baseTx& operator=(const baseTx&) = delete;
  virtual ~baseTx() = default;

  const std::string& Key() const { return key_; }
  // The request that opened the transaction. A server transaction over
  // UDP lets go of it once its final response is sent (it keeps only what it
  // may send again): null from then on. Takes mu_ only, so a callback inside
  // a step may call it.
  RequestPtr Origin() const NO_THREAD_SAFETY_ANALYSIS;  // origin_ is written with mu_ held too
  std::string String() const { return key_; }
  const base::Signal& Done() const { return done_; }
  // The transaction's error; waits while a step is in progress.
  base::Error Err();
  // Registers a termination callback (after earlier ones); false once ended.
  bool OnTerminate(FnTxTerminate f);

 protected:
  baseTx(std::string key, RequestPtr origin, ConnectionPtr conn, base::Logger log);

  // Runs one state: installs the next state and runs its action, returning
  // the next input; 0 when the state ignores the input.
  virtual fsmInput runState(fsmInput in) REQUIRES(fsmMu_) = 0;
  virtual const char* stateName() const REQUIRES(fsmMu_) = 0;
  // Records a response before the state runs (the server records only what
  // its state accepts).
  virtual void recordResponse(fsmInput in, const ResponsePtr& res) REQUIRES(fsmMu_) {
    (void)in;
    fsmResp_ = res;
  }

  // A held fsmMu_ with its owner recorded (for the self-deadlock check).
  class SCOPED_CAPABILITY FsmLock {
   public:
    explicit FsmLock(baseTx& tx) ACQUIRE(tx.fsmMu_);
    // Takes over fsmMu_ as tryLockFsm took it.
    FsmLock(baseTx& tx, std::adopt_lock_t) REQUIRES(tx.fsmMu_);
    ~FsmLock() RELEASE();
    FsmLock(const FsmLock&) = delete;
    FsmLock& operator=(const FsmLock&) = delete;
    void unlock() RELEASE();
    void lock() ACQUIRE();

   private:
    void own() REQUIRES(tx_.fsmMu_);
    baseTx& tx_;
    bool owns_ = false;
    FsmLock* prev_ = nullptr;
  };
  // Takes fsmMu_ only when it is free; hand it to FsmLock(tx, std::adopt_lock).
  bool tryLockFsm() TRY_ACQUIRE(true, fsmMu_);

  void spinFsm(fsmInput in) EXCLUDES(fsmMu_);
  void spinFsmWithResponse(fsmInput in, const ResponsePtr& res) EXCLUDES(fsmMu_);
  void spinFsmWithRequest(fsmInput in, const RequestPtr& req) EXCLUDES(fsmMu_);
  void spinFsmWithError(fsmInput in, const base::Error& err) EXCLUDES(fsmMu_);
  // The loop of a step. Stops early when a hand-over was deferred
  // (deferWait): the input left runs after it.
  void spinFsmUnsafe(fsmInput in) REQUIRES(fsmMu_);
  // In a step: runs fn with fsmMu_ let go, through the step's own FsmLock.
  void unlockedInStep(const std::function<void()>& fn)
      REQUIRES(fsmMu_) NO_THREAD_SAFETY_ANALYSIS;  // the step's lock is reached through fsmLock_

  // A step: runs with fsmMu_ held. The analysis does not see that through
  // std::function, so a step's body opens with fsmMu_.AssertHeld().
  using Step = std::function<void(baseTx&)>;
  // Queues step on the transaction's sequence behind the inputs before it.
  // here: run it on the calling thread at once when the sequence is idle
  // (the caller never blocks: a read task, a protocol thread).
  void enqueue(Step step, bool here);
  // In a step: false while it runs where it must not wait (the sequence on
  // a protocol thread or a read task).
  static bool stepMayWait();
  // In a step that must not wait: wait (a hand-over to a user, a pause)
  // runs on a pool task once the step has released fsmMu_, then (when
  // given) then with fsmMu_ held, then the step's next input; the sequence
  // waits for all of it.
  void deferWait(std::function<void()> wait, Step then) REQUIRES(fsmMu_);
  virtual std::shared_ptr<baseTx> selfShared() = 0;

  // Arms (or re-arms) a timer, unless the transaction has ended.
  void armTimerLocked(std::shared_ptr<base::Timer>& t, base::Duration d, std::function<void()> fn) REQUIRES(mu_);
  static void stopTimerLocked(std::shared_ptr<base::Timer>& t);
  // Lets go of the origin request.
  void releaseOrigin() REQUIRES(fsmMu_) EXCLUDES(mu_);

  base::Mutex fsmMu_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  const std::string key_;
  // Read in steps; written only in a step, with mu_ held too (releaseOrigin),
  // so Origin reads it under mu_ alone.
  RequestPtr origin_ GUARDED_BY(fsmMu_);
  const ConnectionPtr conn_;
  base::Signal done_;
  bool closed_ GUARDED_BY(mu_) = false;

  std::atomic<std::thread::id> fsmOwner_{};
  FsmLock* fsmLock_ GUARDED_BY(fsmMu_) = nullptr;  // the lock of the step in progress
  ResponsePtr fsmResp_ GUARDED_BY(fsmMu_);
  base::Error fsmErr_ GUARDED_BY(fsmMu_);
  RequestPtr fsmAck_ GUARDED_BY(fsmMu_);
  RequestPtr fsmCancel_ GUARDED_BY(fsmMu_);

  base::Logger log_;
  FnTxTerminate onTerminate_ GUARDED_BY(mu_);

  // The inputs from the network and the timers, in order.
  const std::shared_ptr<base::Sequence> seq_ = base::Sequence::New(base::GoProtocol);
  // What a step that must not wait left for a pool task.
  std::function<void()> deferredWait_ GUARDED_BY(fsmMu_);
  Step deferredThen_ GUARDED_BY(fsmMu_);
  fsmInput deferredNext_ GUARDED_BY(fsmMu_) = FsmInputNone;
  bool deferred_ GUARDED_BY(fsmMu_) = false;

 private:
  void runQueued(const std::shared_ptr<baseTx>& self, Step& step) EXCLUDES(fsmMu_);
  void finishDeferred() EXCLUDES(fsmMu_);
};

}  // namespace braxo::sip
