#pragma once
// Server transactions: send each response the user gives, re-send the last
// response on retransmitted requests, send "100 Trying" for an INVITE left
// unanswered, retransmit non-2xx finals of an INVITE over UDP until the ACK,
// answer a CANCEL of a pending INVITE with 487, hand ACKs to the user, linger
// and end.
//
// A response is recorded as the last response only when the current state
// accepts it, so a late 200 after a CANCEL, or a late automatic 100 after a
// final answer, never becomes what is retransmitted.
//
// Over UDP a transaction that has sent its final response keeps only what
// it sends again while it lingers: the bytes of a non-2xx final (non-INVITE
// until Timer J, INVITE until the ACK and Timer H), nothing of a 2xx (INVITE,
// until Timer L: a 2xx goes again only through Respond). The request and the
// response go, and with them the received message's arena.
//
// A non-INVITE of the transaction layer goes further (OnLinger): once its
// final response is out, the layer keeps its key and the response's bytes in
// its lingering table, answers the retransmissions from there and tells the
// transaction when Timer J has run out (LingerEnded); the transaction arms no
// timer of its own and lives on only while someone holds it, or while a
// callback registered with OnTerminate or TerminateGracefullyThen waits for
// its end.
#include <memory>
#include <mutex>  // std::once_flag
#include <optional>
#include <vector>

#include "pkg/braxo/sip/transaction.hpp"
#include "pkg/braxo/sip/transport_udp.hpp"

namespace braxo::sip {

class ServerTx final : public baseTx, public ServerTransaction, public std::enable_shared_from_this<ServerTx> {
 public:
  ServerTx(std::string key, RequestPtr origin, ConnectionPtr conn, base::Logger log);

  // The layer's lingering table: linger takes the transaction with its
  // final response as sent and the Timer J it waits out, inside the step
  // that sent it; gone is told when the object of a transaction that
  // lingered is destroyed. Set by the layer before the transaction is
  // handed to anyone.
  using LingerFn = std::function<void(const std::shared_ptr<ServerTx>& tx, const UDPConnection::Datagram& final,
                                      base::Duration timerJ)>;
  using LingerGoneFn = std::function<void(const ServerTx* tx)>;
  void OnLinger(LingerFn linger, LingerGoneFn gone) {
    onLinger_ = std::move(linger);
    onLingerGone_ = std::move(gone);
  }
  ~ServerTx() override;
  // The lingering entry has ended (Timer J, or the table made room): the
  // transaction ends as by Timer J.
  void LingerEnded();
  // True once the transaction lingers in the layer's table.
  bool Lingered() const { return lingered_.load(std::memory_order_acquire); }
  const RequestMethod& Method() const { return method_; }

  // Installs the first state and arms the automatic "100 Trying" of an INVITE.
  base::Result<void> Init();
  // A request whose key matches: a retransmission, an ACK or a CANCEL.
  base::Result<void> Receive(const RequestPtr& req);
  // The same for a retransmission or an ACK read by the transport: queued
  // on the transaction's sequence, stepped at once when it is idle. Never
  // blocks.
  void Deliver(const RequestPtr& req);
  // For the UAS of a dialog that waits on Acks() for the ACK of its 2xx:
  // from now on an ACK of this INVITE's 2xx (its own transaction, matched
  // by dialog and CSeq) is handed over on Acks() too (OfferAck2xx).
  void WantAck2xx() override;
  // Like WantAck2xx, with the ACK handed to f (on the read task, or from a
  // step on the protocol executor) instead of Acks().
  void WantAck2xxThen(FnTxAck f) override;
  // The transaction layer's hand-over of such an ACK (on the read task):
  // given to a waiting user at once, or offered until the transaction
  // ends; false when nobody wants it. The ACK is routed as a request of
  // its own all the same, so one never taken is no missed ACK.
  bool OfferAck2xx(const RequestPtr& ack);
  // Called once by WantAck2xx (the layer indexes the transaction by dialog).
  void OnWantAck2xx(std::function<void(const std::shared_ptr<ServerTx>&)> f) { onWantAck2xx_ = std::move(f); }
  base::Result<void> Respond(const ResponsePtr& res) override;
  // ACKs handed over (unbuffered). An ACK no user waits for is offered on
  // the channel (no task waits with it) until a user takes it; one nobody
  // took before the end is withdrawn, and logged "ACK missed" when it was
  // passed up to the user (an ACK of a 2xx). The ACK of a non-2xx final
  // belongs to the transaction (it stops the retransmissions): one nobody
  // took is withdrawn quietly.
  base::Chan<RequestPtr>& Acks() override;
  bool OnCancel(FnTxCancel f) override;
  void Terminate() override;
  // Over UDP after a final response: waits for the transaction's own end;
  // otherwise terminates at once.
  void TerminateGracefully();
  // The same without waiting: over UDP after a final response the
  // transaction ends by its own timers, otherwise it is terminated now; then
  // (when given) runs on the thread that ends it, or at once when it has
  // ended already. No thread waits for the lingering transaction.
  void TerminateGracefullyThen(std::function<void()> then);
  ConnectionPtr Connection() const { return conn_; }
  // Runs fn with the origin request under the state lock: every write to the
  // request after the transaction exists goes through here, so it never
  // races with the transaction building a response from it.
  void WithOrigin(const std::function<void(Request&)>& fn);

  const base::Signal& Done() const override { return baseTx::Done(); }
  base::Error Err() override { return baseTx::Err(); }
  // A callback registered once the layer has set OnLinger keeps a lingering
  // transaction alive until it ends.
  bool OnTerminate(FnTxTerminate f) override;

 private:
  enum class State { Trying, Proceeding, Completed, Confirmed, Accepted, Terminated };

  // The input of a request matched to this transaction (a retransmission,
  // an ACK, and a CANCEL when cancel is true); FsmInputNone for any other.
  // Stops the automatic "100 Trying" first.
  fsmInput requestInput(const Request& req, bool cancel) EXCLUDES(mu_);
  fsmInput runState(fsmInput in) override REQUIRES(fsmMu_);
  const char* stateName() const override REQUIRES(fsmMu_);
  void recordResponse(fsmInput in, const ResponsePtr& res) override REQUIRES(fsmMu_);
  bool acceptsResponse(fsmInput in) const REQUIRES(fsmMu_);
  fsmInput inviteState(fsmInput in) REQUIRES(fsmMu_);
  fsmInput nonInviteState(fsmInput in) REQUIRES(fsmMu_);

  base::Result<void> passResp() REQUIRES(fsmMu_);
  // Sends a non-2xx final response; over UDP keeps its bytes and lets go
  // of the request and the response.
  base::Result<void> passFinal() REQUIRES(fsmMu_);
  base::Result<void> passError(const base::Error& err, std::string_view what) REQUIRES(fsmMu_);
  fsmInput actRespond() REQUIRES(fsmMu_);
  fsmInput actRespondComplete() REQUIRES(fsmMu_);
  fsmInput actRespondAccept() REQUIRES(fsmMu_);
  fsmInput actFinal() REQUIRES(fsmMu_);
  fsmInput actConfirm() REQUIRES(fsmMu_);
  fsmInput actPassupAck() REQUIRES(fsmMu_);
  fsmInput actCancel() REQUIRES(fsmMu_);
  fsmInput actTransErr() REQUIRES(fsmMu_);
  fsmInput actDelete() REQUIRES(fsmMu_);

  // Over UDP after a final response: the transaction waits out its own timers.
  bool lingers() EXCLUDES(fsmMu_);
  // quiet: an ACK nobody took is withdrawn without "ACK missed".
  void ackSendAsync(const RequestPtr& ack, bool quiet) EXCLUDES(mu_);
  void ackMissed(const RequestPtr& ack);
  struct offeredAck {
    uint64_t ticket;
    bool quiet;
  };
  // Withdraws the offered ACKs nobody took; logs each one not quiet.
  void withdrawAcks(const std::vector<offeredAck>& offered);
  void auto100Step() REQUIRES(fsmMu_);
  std::shared_ptr<baseTx> selfShared() override { return shared_from_this(); }
  bool del(const base::Error& err) EXCLUDES(mu_);
  // Someone waits for the end: a lingering transaction keeps itself alive.
  void watchedLocked() REQUIRES(mu_);
  // Hands the transaction to the layer's lingering table (actFinal).
  void linger() REQUIRES(fsmMu_);
  std::function<void()> timerStep(fsmInput in);

  const RequestMethod method_;  // the origin's
  const bool invite_;
  State state_ GUARDED_BY(fsmMu_) = invite_ ? State::Proceeding : State::Trying;
  const bool reliable_;
  // An INVITE's from the start; a non-INVITE transaction, which never gets
  // an ACK, makes one only when asked (a lingering one stays small).
  std::unique_ptr<base::Chan<RequestPtr>> acks_;  // made under mu_
  // acks_ once made: read without the lock (a once-flag costs a system call
  // on every first use).
  std::atomic<base::Chan<RequestPtr>*> acksReady_{nullptr};
  std::vector<offeredAck> offeredAcks_ GUARDED_BY(mu_);  // ACKs on offer
  bool wantAck2xx_ GUARDED_BY(mu_) = false;
  FnTxAck onAck2xx_ GUARDED_BY(mu_);                                    // WantAck2xxThen's, taken by the first ACK
  std::function<void(const std::shared_ptr<ServerTx>&)> onWantAck2xx_;  // set before the handler runs
  FnTxCancel onCancel_ GUARDED_BY(mu_);
  std::shared_ptr<base::Timer> timer_g GUARDED_BY(mu_);
  base::Duration timer_g_time GUARDED_BY(mu_){};
  std::shared_ptr<base::Timer> timer_h GUARDED_BY(mu_);
  std::shared_ptr<base::Timer> timer_i GUARDED_BY(mu_);
  base::Duration timer_i_time GUARDED_BY(mu_){};
  std::shared_ptr<base::Timer> timer_j GUARDED_BY(mu_);
  base::Duration timer_j_time GUARDED_BY(mu_){};
  std::shared_ptr<base::Timer> timer_1xx GUARDED_BY(mu_);
  std::shared_ptr<base::Timer> timer_l GUARDED_BY(mu_);
  // The final response as sent (passFinal).
  std::optional<UDPConnection::Datagram> final_ GUARDED_BY(fsmMu_);
  // A final response went out and the transaction let go of it (and of the
  // request): it lingers.
  bool finalSent_ GUARDED_BY(fsmMu_) = false;
  LingerFn onLinger_;  // set before the handler runs
  LingerGoneFn onLingerGone_;
  std::atomic<bool> lingered_{false};
  bool watched_ GUARDED_BY(mu_) = false;
  // A lingering transaction someone waits for holds itself until it ends.
  std::shared_ptr<ServerTx> keepSelf_ GUARDED_BY(mu_);
};

using ServerTxPtr = std::shared_ptr<ServerTx>;

std::shared_ptr<ServerTx> NewServerTx(std::string key, RequestPtr origin, ConnectionPtr conn, base::Logger log);

}  // namespace braxo::sip
