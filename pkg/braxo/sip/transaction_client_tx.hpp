#pragma once
// Client transactions: send one request, retransmit it over UDP, hand every
// response that matters to the user, ACK non-2xx INVITE answers, linger to
// absorb retransmitted responses and end on the timers, a transport failure
// or Terminate.
//
// A response being handed over holds the state machine until the user takes
// it from Responses() or the transaction ends: users read until they have
// what they need and then call Terminate (or wait for Done). A user that
// gave a callback (OnResponse) instead gets every response at once, on the
// transaction's sequence, and nothing waits for it.
//
// Responses enter through Deliver in the order the transport read them and
// are stepped through the state machine one at a time, in that order, on the
// transaction's sequence (transaction.hpp) with its timers: the ACK of a
// non-2xx answer and the retransmissions go out there at once, and a
// response its user does not wait for yet is handed over from a pool task
// while the sequence waits (the read task never waits for a hand-over).
#include <memory>

#include "pkg/braxo/sip/transaction.hpp"

namespace braxo::sip {

class ClientTx final : public baseTx, public ClientTransaction, public std::enable_shared_from_this<ClientTx> {
 public:
  ClientTx(std::string key, RequestPtr origin, ConnectionPtr conn, base::Logger log);

  // Sends the request and arms the timers; on an error the caller terminates.
  base::Result<void> Init();
  // A response whose client key matches, stepped at once on the caller's task.
  void Receive(const ResponsePtr& res);
  // Queues a matched response behind those delivered before it; the
  // transaction's sequence steps them in that order. Never blocks.
  void Deliver(const ResponsePtr& res);

  base::Chan<ResponsePtr>& Responses() override { return responses_; }
  bool OnResponse(FnTxResponse f) override;
  bool OnRetransmission(FnTxResponse f) override;
  void Terminate() override;
  ConnectionPtr Connection() const { return conn_; }

  const base::Signal& Done() const override { return baseTx::Done(); }
  base::Error Err() override { return baseTx::Err(); }
  bool OnTerminate(FnTxTerminate f) override { return baseTx::OnTerminate(std::move(f)); }

 private:
  enum class State { Calling, Proceeding, Completed, Accepted, Terminated };

  fsmInput runState(fsmInput in) override REQUIRES(fsmMu_);
  const char* stateName() const override REQUIRES(fsmMu_);
  fsmInput inviteState(fsmInput in) REQUIRES(fsmMu_);
  fsmInput nonInviteState(fsmInput in) REQUIRES(fsmMu_);

  // Actions (inside a step).
  void fsmPassUp() REQUIRES(fsmMu_);
  // Offers res on Responses() until a reader takes it, the transaction ends
  // or a response callback takes over (then res goes to the callback).
  void handOver(const ResponsePtr& res) EXCLUDES(mu_);
  FnTxResponse responseCallback() const EXCLUDES(mu_);
  fsmInput actInviteProceeding() REQUIRES(fsmMu_);
  fsmInput actPassup() REQUIRES(fsmMu_);
  fsmInput actPassupAccept() REQUIRES(fsmMu_);
  fsmInput actInviteFinal() REQUIRES(fsmMu_);
  fsmInput actFinal() REQUIRES(fsmMu_);
  fsmInput actInviteResend() REQUIRES(fsmMu_);
  fsmInput actResend() REQUIRES(fsmMu_);
  fsmInput actAckResend() REQUIRES(fsmMu_);
  fsmInput actPassupRetransmission() REQUIRES(fsmMu_);
  fsmInput actTimeout() REQUIRES(fsmMu_);
  fsmInput actTransErr() REQUIRES(fsmMu_);
  fsmInput actTranErrNoDelete() REQUIRES(fsmMu_);
  fsmInput actDelete() REQUIRES(fsmMu_);

  void resend() REQUIRES(fsmMu_);
  void ack() REQUIRES(fsmMu_);
  void stopTimerA() EXCLUDES(mu_);
  void feedTransportError(const base::Error& cause);
  bool del(const base::Error& err) EXCLUDES(mu_);
  std::function<void()> timerStep(fsmInput in);
  std::shared_ptr<baseTx> selfShared() override { return shared_from_this(); }

  State state_ GUARDED_BY(fsmMu_) = State::Calling;
  const bool invite_;
  const bool unreliable_;
  base::Chan<ResponsePtr> responses_{0};
  base::Duration timer_a_time GUARDED_BY(mu_){};
  std::shared_ptr<base::Timer> timer_a GUARDED_BY(mu_);
  std::shared_ptr<base::Timer> timer_b GUARDED_BY(mu_);
  base::Duration timer_d_time GUARDED_BY(mu_){};
  std::shared_ptr<base::Timer> timer_d GUARDED_BY(mu_);
  std::shared_ptr<base::Timer> timer_m GUARDED_BY(mu_);
  FnTxResponse onRetransmission_ GUARDED_BY(mu_);
  FnTxResponse onResponse_ GUARDED_BY(mu_);
  // Raised with onResponse_ for a hand-over that waits for a reader; made by
  // the first such hand-over (most transactions never wait for one, and
  // without it the transaction stays a small allocation).
  std::shared_ptr<base::Signal> responseCallbackSet_ GUARDED_BY(mu_);
};

using ClientTxPtr = std::shared_ptr<ClientTx>;

}  // namespace braxo::sip
