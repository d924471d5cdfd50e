#pragma once
// The callee's side of an INVITE dialog, and the cache that routes ACK and
// BYE to the server dialogs of one user agent.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/braxo/client.hpp"
#include "pkg/braxo/dialog.hpp"
#include "pkg/braxo/dialog_cache.hpp"

namespace braxo {

// What an answer that nobody waits for comes to (RespondSDPThen, WriteResponseThen).
using AnswerDone = std::function<void(base::Result<void>)>;

class DialogServerSession : public Dialog, public std::enable_shared_from_this<DialogServerSession> {
 public:
  DialogServerSession(DialogUA ua, sip::RequestPtr invite, ServerTxPtr tx, std::string id);

  // Builds a response to the INVITE and sends it with WriteResponse.
  base::Result<void> Respond(int statusCode, std::string reason, std::optional<std::string> body,
                             std::vector<sip::HeaderPtr> headers = {});
  // Sends a final refusal (3xx-6xx) to the INVITE and returns once it is
  // sent: the transaction re-sends it until the ACK without the caller, and
  // the dialog ends with the ACK or the end of the transaction.
  base::Result<void> Refuse(int statusCode, std::string reason, std::vector<sip::HeaderPtr> headers = {});
  // 200 "OK" with an SDP body; an absent body is refused.
  base::Result<void> RespondSDP(std::optional<std::string> sdp);
  // Sends a response to the INVITE. A 2xx is re-sent until the ACK is read
  // (none), the dialog ends otherwise or 64*T1 pass ("No ACK received"); a
  // final refusal waits for its ACK or the end of the transaction.
  base::Result<void> WriteResponse(const sip::ResponsePtr& res);
  // RespondSDP for a caller that does not wait: done gets what RespondSDP returns.
  void RespondSDPThen(std::optional<std::string> sdp, AnswerDone done);
  // WriteResponse for a caller that does not wait (a handler on the read
  // task): the response is sent before the call returns, and no thread
  // waits for the ACK. A 2xx is re-sent by a timer until the ACK confirms
  // the dialog; done then runs once with what WriteResponse returns, on the
  // task that settled it (the ACK's, the dialog's end, a timer's; before the
  // call returns when the sending failed), so it must not block. A
  // refusal's wait for its ACK is a task of its own, as Refuse's.
  void WriteResponseThen(const sip::ResponsePtr& res, AnswerDone done);
  base::Result<void> ReadAck(const sip::RequestPtr& req, const ServerTxPtr& tx);
  base::Result<void> ReadBye(const sip::RequestPtr& req, const ServerTxPtr& tx);

  base::Result<ClientTxPtr> TransactionRequest(const base::Context& ctx, const sip::RequestPtr& req) override;
  base::Result<void> WriteRequest(const sip::RequestPtr& req) override;
  // A BYE to the INVITE's Contact, sent with WriteBye.
  base::Result<void> Bye(const base::Context& ctx);
  // Bye for a caller that does not wait: done gets what Bye returns.
  void ByeThen(const base::Context& ctx, ByeDone done);
  // Sends bye on a client transaction and returns its outcome: none for a
  // 200, an ErrDialogByeUnanswered for any other final answer or none in
  // time; the dialog ends either way. Below Confirmed it first waits for the
  // ACK of the 2xx or the end of the INVITE's transaction (ctx's error when
  // ctx ends first). An ended dialog gives none and sends nothing.
  base::Result<void> WriteBye(const base::Context& ctx, const sip::RequestPtr& bye);
  // WriteBye holding no thread while it waits for the ACK or the peer's
  // answer: done gets what WriteBye returns once, on a task of the pool when
  // it had to wait (at once on the calling task otherwise).
  void WriteByeThen(const base::Context& ctx, const sip::RequestPtr& bye, ByeDone done);

  // Completes an in-dialog request with the dialog's headers and route set.
  void buildReq(sip::Request& req);

  const ServerTxPtr& InviteTx() const { return inviteTx_; }
  const DialogUA& UA() const { return ua_; }

 private:
  friend struct DialogUA;
  friend class DialogServerCache;

  // Gives res the Contact, records it as the INVITE's answer; an error when
  // the INVITE's transaction has ended.
  base::Result<void> prepareAnswer(const sip::ResponsePtr& res);
  // Waits for the ACK of a refusal or the end of its transaction, then ends the dialog.
  void awaitRefusalAck();
  // The wait of a 2xx for its ACK (WriteResponseThen).
  struct ackWait;
  void onAckTimer(const std::shared_ptr<ackWait>& w);
  static void settleAck(const std::shared_ptr<ackWait>& w, base::Result<void> r);
  // The wait of a BYE for the dialog's confirmation (WriteByeThen).
  struct confirmWait;
  // WriteByeThen once the dialog may be hung up.
  void sendByeThen(const base::Context& ctx, const sip::RequestPtr& bye, ByeDone done);

  const ServerTxPtr inviteTx_;
  DialogUA ua_;
};

using DialogServerSessionPtr = std::shared_ptr<DialogServerSession>;

class DialogServerCache : public std::enable_shared_from_this<DialogServerCache> {
 public:
  DialogServerCache(std::shared_ptr<braxo::Client> client, std::shared_ptr<sip::ContactHeader> contactHDR);

  // ReadInvite of the cache's DialogUA; the session is kept until its dialog ends.
  base::Result<DialogServerSessionPtr> ReadInvite(const sip::RequestPtr& req, const ServerTxPtr& tx);
  base::Result<void> ReadAck(const sip::RequestPtr& req, const ServerTxPtr& tx);
  base::Result<void> ReadBye(const sip::RequestPtr& req, const ServerTxPtr& tx);
  base::Result<DialogServerSessionPtr> MatchDialogRequest(const sip::Request& req);
  DialogServerSessionPtr loadDialog(const std::string& id);
  size_t Len() const;

 private:
  void forget(const std::string& id, const DialogServerSession* s);

  DialogSessions<DialogServerSession> dialogs_;
  DialogUA ua_;
};

std::shared_ptr<DialogServerCache> NewDialogServerCache(std::shared_ptr<braxo::Client> client,
                                                        std::shared_ptr<sip::ContactHeader> contactHDR);

}  // namespace braxo
