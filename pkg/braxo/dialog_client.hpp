#pragma once
// The caller's side of an INVITE dialog.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/braxo/client.hpp"
#include "pkg/braxo/dialog.hpp"
#include "pkg/braxo/dialog_cache.hpp"

namespace braxo {

// "Context cancel forced": WaitAnswer returns without sending a CANCEL when
// its context was ended by the cancel function of WithWaitAnswerForceCancel.
const base::Error& WaitAnswerForceCancelErr();
// A child of parent whose cancel function ends it with the cause WaitAnswerForceCancelErr.
std::pair<base::Context, base::CancelFunc> WithWaitAnswerForceCancel(const base::Context& parent);

struct AnswerOptions {
  // Sees every response to the INVITE first, in arrival order, once the
  // dialog has recorded it (InviteResponse); an error ends the wait.
  std::function<base::Result<void>(const sip::ResponsePtr&)> OnResponse;
  // A digest challenge is answered only when Password is not empty.
  std::string Username;
  std::string Password;
};

// The end of an asynchronous wait for the answer: none when a 2xx arrived
// and the dialog is Established.
using AnswerDone = std::function<void(base::Result<void>)>;

class DialogClientSession : public Dialog, public std::enable_shared_from_this<DialogClientSession> {
 public:
  DialogClientSession(DialogUA ua, sip::RequestPtr invite);

  // Sends the INVITE on a new client transaction.
  base::Result<void> Invite(const base::Context& ctx, const std::vector<ClientRequestOption>& options = {});
  // Waits for the final answer; none means a 2xx arrived and the dialog is Established.
  base::Result<void> WaitAnswer(const base::Context& ctx, const AnswerOptions& opts);
  // The same wait without a waiting thread: every step of it (a response, a
  // challenge's new round, the caller's cancel, the transaction's end) runs
  // as a continuation on the task pool, one at a time and in order, and so
  // do opts.OnResponse and onDone (called once, with what WaitAnswer returns).
  void WaitAnswerAsync(const base::Context& ctx, AnswerOptions opts, AnswerDone onDone);
  base::Result<void> Ack(const base::Context& ctx);
  base::Result<void> WriteAck(const base::Context& ctx, const sip::RequestPtr& ack);
  // Builds the BYE of the dialog and sends it with WriteBye.
  base::Result<void> Bye(const base::Context& ctx);
  // Bye for a caller that does not wait: done gets what Bye returns.
  void ByeThen(const base::Context& ctx, ByeDone done);
  // Sends bye on a client transaction once the dialog is Confirmed and
  // returns its outcome: none for a 200, an ErrDialogByeUnanswered for any
  // other final answer or none in time; the dialog ends either way. An ended
  // dialog gives none and sends nothing.
  base::Result<void> WriteBye(const base::Context& ctx, const sip::RequestPtr& bye);
  // WriteBye holding no thread while the peer answers: done gets what
  // WriteBye returns once, on a task of the pool when the BYE left (at once
  // on the calling task when nothing was sent).
  void WriteByeThen(const base::Context& ctx, const sip::RequestPtr& bye, ByeDone done);
  base::Result<void> ReadBye(const sip::RequestPtr& req, const ServerTxPtr& tx);
  // The peer's ACK of the 2xx this side gave its latest re-INVITE
  // (AnsweringReinvite): another dialog's ACK is ErrDialogDoesNotExists,
  // another CSeq number ErrDialogInvalidCseq. Nothing is sent.
  base::Result<void> ReadAck(const sip::RequestPtr& req, const ServerTxPtr& tx);

  base::Result<ClientTxPtr> TransactionRequest(const base::Context& ctx, const sip::RequestPtr& req) override;
  base::Result<void> WriteRequest(const sip::RequestPtr& req) override;

  // Completes an in-dialog request with the dialog's headers and route set.
  void buildReq(sip::Request& req) EXCLUDES(inviteMu_);

  ClientTxPtr InviteTx() const;
  const DialogUA& UA() const { return ua_; }

 private:
  friend class DialogClientCache;
  struct answerWait;  // the state of one WaitAnswerAsync
  friend struct answerWait;
  void buildReqLocked(sip::Request& req) REQUIRES(inviteMu_);
  // Sends req in the dialog; its first final answer, or why none came, goes
  // to done on the task pool. Nothing waits meanwhile.
  void doAsync(const sip::RequestPtr& req, std::function<void(base::Result<sip::ResponsePtr>)> done);
  // A 2xx that came after the caller gave up: acknowledged, then ended with
  // a BYE; then runs once the BYE is answered or given up.
  void ackAndByeLate(const sip::ResponsePtr& res, std::function<void()> then);
  // Records an answer to the INVITE as the dialog's latest response.
  void recordAnswer(const sip::ResponsePtr& res);
  base::Result<void> applyChallenge(const base::Context& ctx, const sip::ResponsePtr& r, const AnswerOptions& opts,
                                    bool proxy, ClientTxPtr& tx);

  DialogUA ua_;
  mutable base::Mutex sessMu_ ACQUIRED_AFTER(inviteMu_);
  ClientTxPtr inviteTx_ GUARDED_BY(sessMu_);
  base::Mutex ackMu_;  // one ACK write at a time
};

using DialogClientSessionPtr = std::shared_ptr<DialogClientSession>;

// Adds a Via when req has none and an empty body when it has no body.
base::Result<void> requestValidate(Client& c, sip::Request& req);

sip::RequestPtr newAckRequestUAC(const sip::Request& inviteRequest, const sip::Response& inviteResponse,
                                 std::optional<std::string> body);
sip::RequestPtr newByeRequestUAC(const sip::Request& inviteRequest, const sip::Response& inviteResponse,
                                 std::optional<std::string> body);
sip::RequestPtr newCancelRequest(const sip::Request& inviteRequest);

// The client dialogs of one client, by dialog identifier.
class DialogClientCache : public std::enable_shared_from_this<DialogClientCache> {
 public:
  DialogClientCache(std::shared_ptr<braxo::Client> c, std::shared_ptr<sip::ContactHeader> contactHDR);

  base::Result<DialogClientSessionPtr> Invite(const base::Context& ctx, const sip::Uri& recipient,
                                              std::optional<std::string> body,
                                              std::vector<sip::HeaderPtr> headers = {});
  base::Result<DialogClientSessionPtr> WriteInvite(const base::Context& ctx, const sip::RequestPtr& inviteRequest);
  base::Result<void> ReadBye(const sip::RequestPtr& req, const ServerTxPtr& tx);
  base::Result<DialogClientSessionPtr> MatchRequestDialog(const sip::Request& req);
  DialogClientSessionPtr loadDialog(const std::string& id);
  size_t Len() const;

 private:
  void registerSession(const DialogClientSessionPtr& s);

  std::shared_ptr<braxo::Client> c_;
  DialogSessions<DialogClientSession> dialogs_;
  DialogUA ua_;
};

std::shared_ptr<DialogClientCache> NewDialogClientCache(std::shared_ptr<braxo::Client> c,
                                                        std::shared_ptr<sip::ContactHeader> contactHDR);

}  // namespace braxo
