#pragma once
// The SIP dialogs under a softphone's calls: OutgoingSession for a call this
// side dials (the INVITE, the wait for its answer on a task of its own, the
// ACK, then the requests inside the dialog), and IncomingSession for an
// INVITE received from the PBX (its responses, the answer that waits for the
// ACK, then the requests of the called side). Both implement
// types::SipSession; the call holds them only through that contract.
//
// The dialog layer of the SIP library (braxo::DialogClientSession and
// braxo::DialogServerSession) keeps the dialog state, runs the transactions
// and fills in the in-dialog headers; the sessions add the content of the
// requests, their targets and time limits, the spans and the log lines.
//
// Locks: OutgoingSession::mu_ guards the fields written once when the
// INVITE has been sent and the answer wait's cancel function; it is never
// held while a request is sent or a callback runs, and no other lock is
// taken under it. The INVITE of a dialog
// is changed by a digest retry under the dialog's own lock: it is only ever
// read through a copy made under that lock (GetRequest). IncomingSession
// has no lock: its fields are set before it is handed out.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/otel/api/otel.hpp"
#include "internal/types/sip.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/braxo/dialog_client.hpp"
#include "pkg/braxo/dialog_server.hpp"

namespace calvox::sip::session {

// The time limits of the exchanges (the answer wait bounds the whole wait
// for the INVITE's final response and its ACK).
inline constexpr base::Duration kInviteAnswerTimeout = std::chrono::seconds(120);
inline constexpr base::Duration kReinviteTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(3);

class OutgoingSession : public types::SipSession, public std::enable_shared_from_this<OutgoingSession> {
 public:
  OutgoingSession(base::Logger log, braxo::DialogUA dialogUA, braxo::sip::Uri uri,
                  std::shared_ptr<const types::SipConfig> config);

  // Does nothing: an outgoing session answers nothing.
  base::Result<void> AnswerSDP(const base::Context& ctx, const std::string& sdp) override;
  base::Result<void> Close(const base::Context& ctx) override;
  // A BYE (3 s); with a reason it carries a "Reason" header and goes to the
  // Contact of the dialog's answer.
  base::Result<void> CloseWithReason(const base::Context& ctx, const std::string& reason) override;
  // The same BYE with no thread waiting for its answer: done runs on a task
  // of the pool once it came or the 3 s are up (on the calling task when
  // nothing was sent).
  void CloseWithReasonThen(const base::Context& ctx, const std::string& reason,
                           std::function<void(base::Result<void>)> done) override;
  // None.
  std::shared_ptr<braxo::DialogServerCache> GetDialogServer() override;
  // The Call-ID once the INVITE has been sent; empty before.
  std::string GetId() override;
  // The latest response to the INVITE (the 2xx once answered, whose To
  // carries the dialog's remote tag); null before any.
  std::shared_ptr<braxo::sip::Response> GetInviteResponse() override;
  // A copy of the INVITE as last sent (after a digest challenge the re-sent
  // one); its To carries no tag. Null before the INVITE has been sent.
  std::shared_ptr<braxo::sip::Request> GetRequest() override;
  std::string GetType() override;
  // Sends the INVITE and leaves the wait for its answer to a task of its
  // own, which runs the callbacks one at a time in the order of the
  // responses (OnAnswered only after the ACK). Ending ctx ends the wait.
  base::Result<void> InviteAsync(const base::Context& ctx, const std::string& sdp,
                                 std::shared_ptr<braxo::sip::CallIDHeader> callId,
                                 types::InviteCallbacks callbacks) override;
  // An INFO in the dialog (3 s); only a 2xx is success.
  base::Result<void> SendInfo(const base::Context& ctx, const std::string& contentType,
                              const std::string& body) override;
  // A re-INVITE in the dialog (5 s); a 2xx is acknowledged and returned,
  // any other final answer is an error.
  base::Result<std::shared_ptr<braxo::sip::Response>> SendReinvite(const base::Context& ctx,
                                                                   const std::string& sdp) override;
  // "CANCEL" ends the wait for the INVITE's answer and returns at once: the
  // dialog layer sends the CANCEL in a client transaction once a provisional
  // answer has arrived, and a 2xx that comes instead is acknowledged and
  // ended with a BYE. Any other method is sent in the dialog without a
  // transaction.
  base::Result<void> SendRequest(const base::Context& ctx, const std::string& method) override;
  // Does nothing: an outgoing session answers nothing.
  base::Result<void> SendStatus(const base::Context& ctx, int status, const std::string& reason,
                                const std::string& body,
                                const std::vector<std::shared_ptr<braxo::sip::Header>>& headers) override;
  // A REFER in the dialog (3 s); the answer is returned whatever its code.
  base::Result<std::shared_ptr<braxo::sip::Response>> Transfer(const base::Context& ctx,
                                                               const braxo::sip::Uri& target) override;

  // The dialog; null before the INVITE has been sent.
  std::shared_ptr<braxo::DialogClientSession> GetSession();
  // A BYE from the PBX: answers it 200 and ends the dialog, so that no later
  // hang-up sends a BYE on it.
  base::Result<void> ReadBye(const std::shared_ptr<braxo::sip::Request>& req,
                             const std::shared_ptr<braxo::sip::ServerTransaction>& tx);
  // The PBX's ACK of the 2xx to its re-INVITE in this dialog; an error when
  // it belongs to no re-INVITE answered here.
  base::Result<void> ReadAck(const std::shared_ptr<braxo::sip::Request>& req,
                             const std::shared_ptr<braxo::sip::ServerTransaction>& tx);
  // The body of the last 183 that had one.
  std::string GetEarlyMediaSDP();

 private:
  std::pair<base::Context, std::shared_ptr<otel::Span>> startSpan(const base::Context& ctx, std::string_view name,
                                                                  std::vector<base::Attr> attrs);
  braxo::sip::RequestPtr createInviteRequest(const std::string& sdp,
                                             const std::shared_ptr<braxo::sip::CallIDHeader>& callId);
  base::Result<void> sendInvite(const base::Context& ctx, const std::string& sdp,
                                const std::shared_ptr<braxo::sip::CallIDHeader>& callId);
  // Starts the wait for the INVITE's answer; it goes on as continuations
  // on the task pool and ends in inviteAnswered.
  void handleInviteResponse(const base::Context& ctx, std::shared_ptr<braxo::DialogClientSession> dialog,
                            types::InviteCallbacks callbacks);
  void inviteAnswered(const base::Context& ctx, const std::shared_ptr<otel::Span>& span,
                      const std::shared_ptr<braxo::DialogClientSession>& dialog,
                      const types::InviteCallbacks& callbacks, const base::Error& err);
  braxo::AnswerOptions buildWaitOptions(std::shared_ptr<const types::InviteCallbacks> callbacks,
                                        const base::Context& ctx);
  void onInviteAnswerResponse(const braxo::sip::ResponsePtr& res);
  // Whether res, a provisional response, repeats the last one of its status
  // (the same To tag, CSeq, RSeq and body): what a far end sends again when
  // it answers a retransmitted INVITE. Reported once, it is not again.
  bool repeatsProvisional(const braxo::sip::Response& res);
  void notifySuccess(const base::Context& ctx, const std::shared_ptr<braxo::DialogClientSession>& dialog,
                     const types::InviteCallbacks& callbacks);
  void notifyFailure(const base::Context& ctx, const base::Error& err, const types::InviteCallbacks& callbacks);
  braxo::sip::RequestPtr buildBye(const braxo::DialogClientSession& dialog, const braxo::sip::Response& answer);
  // The dialog and the INVITE's Request-URI, or "session not properly initialized".
  base::Result<std::shared_ptr<braxo::DialogClientSession>> dialogOrError(const char* missing);
  // Where in-dialog requests go: the remote target, the Contact address of
  // the answer to the INVITE, else the INVITE's Request-URI (before any
  // answer). With a record-routing proxy the route set carries the request
  // there; the original Request-URI would send it back into the proxy.
  static braxo::sip::Uri remoteTarget(braxo::DialogClientSession& dialog);

  const base::Logger log_;
  const braxo::DialogUA dialogUA_;
  const braxo::sip::Uri uri_;
  const std::shared_ptr<const types::SipConfig> config_;
  const std::shared_ptr<otel::Tracer> tracer_;

  base::SharedMutex mu_;
  // The dialog's own INVITE: copy it under the dialog's lock to read.
  braxo::sip::RequestPtr request_ GUARDED_BY(mu_);
  std::string id_ GUARDED_BY(mu_);
  std::shared_ptr<braxo::DialogClientSession> session_ GUARDED_BY(mu_);
  base::CancelFunc cancelWait_ GUARDED_BY(mu_);
  std::string earlyMediaSDP_ GUARDED_BY(mu_);
  // Per provisional status, what told the last one apart (repeatsProvisional).
  std::map<int, std::string> lastProvisional_ GUARDED_BY(mu_);
};

class IncomingSession : public types::SipSession {
 public:
  // Use NewIncomingSession.
  IncomingSession(base::Logger log, std::shared_ptr<braxo::DialogServerCache> srvDialog, braxo::sip::RequestPtr req,
                  braxo::ServerTxPtr tx, std::shared_ptr<braxo::DialogServerSession> session, std::string id);

  // "200 OK" with the SDP; returns once the ACK has confirmed the dialog, or
  // with the dialog layer's error ("No ACK received").
  base::Result<void> AnswerSDP(const base::Context& ctx, const std::string& sdp) override;
  base::Result<void> Close(const base::Context& ctx) override;
  // A BYE to the INVITE's Contact (3 s), with a "Reason" header when a
  // reason is given.
  base::Result<void> CloseWithReason(const base::Context& ctx, const std::string& reason) override;
  // The same BYE with no thread waiting for the ACK of the answer or for
  // the BYE's answer: done runs on a task of the pool once it came or the
  // 3 s are up (on the calling task when nothing had to wait).
  void CloseWithReasonThen(const base::Context& ctx, const std::string& reason,
                           std::function<void(base::Result<void>)> done) override;
  std::shared_ptr<braxo::DialogServerCache> GetDialogServer() override;
  // "X-Unique-ID" of the INVITE when it has one, else its Call-ID.
  std::string GetId() override;
  // None.
  std::shared_ptr<braxo::sip::Response> GetInviteResponse() override;
  // A copy of the INVITE as received, with the local To tag of the dialog.
  std::shared_ptr<braxo::sip::Request> GetRequest() override;
  std::string GetType() override;
  // Logs a warning; sends nothing.
  base::Result<void> InviteAsync(const base::Context& ctx, const std::string& sdp,
                                 std::shared_ptr<braxo::sip::CallIDHeader> callId,
                                 types::InviteCallbacks callbacks) override;
  base::Result<void> SendInfo(const base::Context& ctx, const std::string& contentType,
                              const std::string& body) override;
  base::Result<std::shared_ptr<braxo::sip::Response>> SendReinvite(const base::Context& ctx,
                                                                   const std::string& sdp) override;
  // A request in the dialog without a transaction (the ACK of a re-INVITE).
  base::Result<void> SendRequest(const base::Context& ctx, const std::string& method) override;
  // A response to the INVITE: a 1xx returns at once, a 2xx once the ACK has
  // come, a refusal without a body once it is sent (its ACK ends the dialog
  // later), one with a body once its ACK has come or the transaction ended.
  base::Result<void> SendStatus(const base::Context& ctx, int status, const std::string& reason,
                                const std::string& body,
                                const std::vector<std::shared_ptr<braxo::sip::Header>>& headers) override;
  base::Result<std::shared_ptr<braxo::sip::Response>> Transfer(const base::Context& ctx,
                                                               const braxo::sip::Uri& target) override;

  const std::shared_ptr<braxo::DialogServerSession>& GetSession() const { return session_; }

 private:
  std::pair<base::Context, std::shared_ptr<otel::Span>> startSpan(const base::Context& ctx, std::string_view name,
                                                                  std::vector<base::Attr> attrs);
  // The address of the INVITE's Contact, or none.
  std::optional<braxo::sip::Uri> contactAddress();
  std::string callIdText();

  const base::Logger log_;
  const braxo::sip::RequestPtr req_;  // the dialog's own INVITE: copy it under the dialog's lock to read
  const braxo::ServerTxPtr tx_;
  const std::shared_ptr<braxo::DialogServerSession> session_;
  const std::shared_ptr<braxo::DialogServerCache> srvDialog_;
  const std::shared_ptr<otel::Tracer> tracer_;
  const std::string id_;
};

std::shared_ptr<OutgoingSession> NewOutgoingSession(base::Logger log, braxo::DialogUA dialogUA, braxo::sip::Uri uri,
                                                    std::shared_ptr<const types::SipConfig> config);

// Creates the server dialog for a received INVITE. When that fails (no
// Contact, no CSeq, a transaction already ended) it answers the INVITE 500
// "Server Internal Error", logs the failure and returns null.
std::shared_ptr<IncomingSession> NewIncomingSession(base::Logger log,
                                                    std::shared_ptr<braxo::DialogServerCache> srvDialog,
                                                    braxo::sip::RequestPtr req, braxo::ServerTxPtr tx);

}  // namespace calvox::sip::session
