// The dialog of a call that this side dials.
#include <fmt/format.h>

#include "internal/sip/session/session.hpp"
#include "internal/sip/session/session_internal.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/scope.hpp"
#include "pkg/braxo/sip/headers.hpp"

namespace calvox::sip::session {

namespace bsip = braxo::sip;

// Only stores what dialing needs. The dialog, the request and the id are filled in once the INVITE
// is out, and until then the in-dialog methods return an error. From then on mu_ guards them,
// together with the cancel function of the wait, the early media SDP and the record of provisional
// answers, because answers arrive on pool tasks.
OutgoingSession::OutgoingSession(base::Logger log, braxo::DialogUA dialogUA, bsip::Uri uri,
                                 std::shared_ptr<const types::SipConfig> config)
    : log_(std::move(log)),
      dialogUA_(std::move(dialogUA)),
      uri_(std::move(uri)),
      config_(std::move(config)),
      tracer_(otel::GetTracer("session.outgoing")) {}

// The session has to be owned by a shared_ptr: the wait for the answer calls shared_from_this to
// keep it alive, which fails on an object created in any other way.
std::shared_ptr<OutgoingSession> NewOutgoingSession(base::Logger log, braxo::DialogUA dialogUA, bsip::Uri uri,
                                                    std::shared_ptr<const types::SipConfig> config) {
  return std::make_shared<OutgoingSession>(std::move(log), std::move(dialogUA), std::move(uri), std::move(config));
}

std::pair<base::Context, std::shared_ptr<otel::Span>> OutgoingSession::startSpan(const base::Context& ctx,
                                                                                 std::string_view name,
                                                                                 std::vector<base::Attr> attrs) {
  std::vector<base::Attr> all = base::Attrs("component", "session.outgoing");
  // GetId takes mu_, so a span must not be started while that lock is held. Before the first
  // INVITE the id is empty and the attribute is left out.
  std::string id = GetId();
  if (!id.empty()) all.push_back(base::A("call.id", id));
  all.insert(all.end(), attrs.begin(), attrs.end());
  otel::SpanStartOptions opts;
  opts.attributes = std::move(all);
  return tracer_->Start(ctx, name, opts);
}

// ---------------------------------------------------------------------------
// The INVITE

bsip::RequestPtr OutgoingSession::createInviteRequest(const std::string& sdp,
                                                      const std::shared_ptr<bsip::CallIDHeader>& callId) {
  bsip::RequestPtr req = bsip::NewRequest(bsip::INVITE, uri_);
  req->SetBody(sdp);
  req->AppendHeader(std::make_shared<bsip::ContentTypeHeader>("application/sdp"));
  uint8_t raw[24];
  // The header value comes from fresh random bytes for each INVITE, not from the tracing context
  // of the caller.
  base::SecureRandomBytes(raw, sizeof raw);
  req->AppendHeader(bsip::NewHeader("X-TraceParent", internal::traceParent(raw)));
  // With a null callId no Call-ID is added here, and sendInvite then stores an empty id_.
  if (callId) req->AppendHeader(callId);
  auto from = std::make_shared<bsip::FromHeader>();
  from->DisplayName = "calvox";
  // Without a configured Contact the From address keeps its default value; the display name and
  // tag are set regardless.
  if (dialogUA_.ContactHDR) from->Address = dialogUA_.ContactHDR->Address.Clone();
  from->Params = bsip::HeaderParams::New(1);
  // In SIP the From tag identifies this side of the dialog, so each INVITE gets a newly generated
  // one.
  from->Params.Add("tag", utils::GenerateRandomTag());
  req->AppendHeader(from);
  return req;
}

// Sends the INVITE and records the dialog, without waiting for the call to be answered. On failure
// the stored state is left as it was.
base::Result<void> OutgoingSession::sendInvite(const base::Context& ctx, const std::string& sdp,
                                               const std::shared_ptr<bsip::CallIDHeader>& callId) {
  std::string callIdText = callId ? callId->Text() : std::string();
  auto [sctx, span] =
      startSpan(ctx, "session.outgoing.send_invite", base::Attrs("call.id", callIdText, "uri", uri_.String()));
  bsip::RequestPtr req = createInviteRequest(sdp, callId);
  // This deadline covers only WriteInvite and is released right after it. The wait for the answer
  // starts its own, with the full kInviteAnswerTimeout again.
  auto [wctx, cancel] = base::WithTimeout(sctx, kInviteAnswerTimeout);
  auto [dialog, err] = dialogUA_.WriteInvite(wctx, req);
  cancel();
  if (!err.ok()) {
    log_.Error("Failed to send INVITE", "callId", callIdText, "error", err);
    return otel::EndWithError(span, err);
  }
  {
    // The three fields change under one lock, so a reader such as dialogOrError cannot see the new
    // request beside the old dialog.
    base::WriterLock lk(mu_);
    request_ = req;
    session_ = dialog;
    id_ = callIdText;
  }
  otel::EndWithOk(span, "invite sent");
  return {};
}

// Returns once the INVITE is sent; the outcome of the call arrives later through the callbacks. If
// sending fails, the error is only returned and OnFailed is not called, so the caller has to
// handle both routes.
base::Result<void> OutgoingSession::InviteAsync(const base::Context& ctx, const std::string& sdp,
                                                std::shared_ptr<bsip::CallIDHeader> callId,
                                                types::InviteCallbacks callbacks) {
  auto [sctx, span] = startSpan(
      ctx, "session.outgoing.invite_async",
      base::Attrs("call.id", callId ? callId->Text() : std::string(), "sdp.length", static_cast<int64_t>(sdp.size())));
  if (auto r = sendInvite(sctx, sdp, callId); !r.ok()) return otel::EndWithError(span, r.error());
  // The wait ends with the caller's context, or when the call cancels it.
  auto [wctx, cancelWait] = base::WithCancel(sctx);
  std::shared_ptr<braxo::DialogClientSession> dialog;
  {
    // The cancel function is stored before the wait starts below, so that a CANCEL sent through
    // SendRequest can end that wait.
    base::WriterLock lk(mu_);
    cancelWait_ = cancelWait;
    dialog = session_;
  }
  // This span covers the sending only; handleInviteResponse opens another one for the time until
  // the answer.
  otel::EndWithOk(span, "invite sent");
  handleInviteResponse(wctx, dialog, std::move(callbacks));
  return {};
}

// ---------------------------------------------------------------------------
// The wait for the answer (continuations on the task pool, no waiting thread)

braxo::AnswerOptions OutgoingSession::buildWaitOptions(std::shared_ptr<const types::InviteCallbacks> callbacks,
                                                       const base::Context& ctx) {
  braxo::AnswerOptions opts;
  // A missing config gives empty credentials instead of a null dereference.
  opts.Username = config_ ? config_->UserName : std::string();
  opts.Password = config_ ? config_->Password : std::string();
  // The handler runs after this function has returned, so it holds a shared_ptr to the session and
  // shares the callbacks with the completion handler.
  opts.OnResponse = [self = shared_from_this(), callbacks = std::move(callbacks),
                     ctx](const bsip::ResponsePtr& res) -> base::Error {
    // Only answers below 200 are checked for repeats. Dropping them here keeps a retransmitted 180
    // from calling OnRinging again; final answers go straight on.
    if (res->StatusCode < 200 && self->repeatsProvisional(*res)) {
      self->log_.Debug("Repeated provisional response ignored", "callId", self->GetId(), "statusCode", res->StatusCode);
      return {};
    }
    if (callbacks->OnRinging && res->StatusCode == bsip::StatusRinging) callbacks->OnRinging(res->StatusCode);
    // A 183 without a body carries no SDP and is not reported as early media. The callback should
    // take the SDP from res, because GetEarlyMediaSDP returns it only after onInviteAnswerResponse
    // has run below.
    if (callbacks->OnEarlyMedia && res->StatusCode == bsip::StatusSessionInProgress && !res->BodyView().empty()) {
      callbacks->OnEarlyMedia(ctx, res);
    }
    self->onInviteAnswerResponse(res);
    return {};
  };
  return opts;
}

// Tells whether a provisional answer equals the last one with the same status code, and remembers
// it if not. The comparison uses the To tag, CSeq number, RSeq and body, so a ringing answer from
// another branch with its own tag, or one with changed SDP, counts as new.
bool OutgoingSession::repeatsProvisional(const bsip::Response& res) {
  std::string key;
  if (auto to = res.To()) key = to->Params.Get("tag").first;
  // The separators keep neighbouring fields apart: CSeq 1 with RSeq 12 gives "1 12", CSeq 11 with
  // RSeq 2 gives "11 2". Without them both would read "112".
  key += ' ';
  if (auto cseq = res.CSeq()) key += std::to_string(cseq->SeqNo);
  key += ' ';
  if (auto rseq = res.GetHeader("RSeq")) key += rseq->Value();
  key += '\n';
  key += res.BodyView();
  // Comparing and replacing happen under one writer lock, so two equal answers handled at the same
  // time cannot both pass as new.
  base::WriterLock lk(mu_);
  // The first answer of a status finds a new empty string here, which cannot match because a key
  // contains at least its separators. Only the latest key per status is kept: the sequence 180,
  // 183, same 180 is a repeat, but 180 with tag a, then tag b, then tag a again is new three
  // times.
  std::string& last = lastProvisional_[res.StatusCode];
  if (last == key) return true;
  last = std::move(key);
  return false;
}

void OutgoingSession::onInviteAnswerResponse(const bsip::ResponsePtr& res) {
  // Read before the lock further down is taken, since GetId locks mu_ itself.
  std::string id = GetId();
  log_.Info("Received response", "callId", id, "statusCode", res->StatusCode, "reason", res->Reason);
  if (res->StatusCode == bsip::StatusSessionInProgress && !res->BodyView().empty()) {
    {
      // A later 183 with a body replaces the SDP stored earlier. The body is copied into an own
      // string because BodyView only refers to the response.
      base::WriterLock lk(mu_);
      earlyMediaSDP_ = std::string(res->BodyView());
    }
    log_.Info("Stored early media SDP", "callId", id);
  }
}

// Starts the wait and returns at once. The completion handler holds the session, dialog, span and
// callbacks, so they stay alive even if the caller lets go of the session.
void OutgoingSession::handleInviteResponse(const base::Context& ctx, std::shared_ptr<braxo::DialogClientSession> dialog,
                                           types::InviteCallbacks callbacks) {
  auto [sctx, span] = startSpan(ctx, "session.outgoing.handle_invite_response", {});
  auto [wctx, cancel] = base::WithTimeout(sctx, kInviteAnswerTimeout);
  auto cbs = std::make_shared<const types::InviteCallbacks>(std::move(callbacks));
  dialog->WaitAnswerAsync(
      wctx, buildWaitOptions(cbs, wctx),
      [self = shared_from_this(), wctx = wctx, cancel = cancel, span = span, dialog, cbs](base::Result<void> r) {
        // The context is cancelled only after inviteAnswered, because the ACK and the user
        // callbacks are given that same context and would otherwise receive it already cancelled.
        self->inviteAnswered(wctx, span, dialog, *cbs, r.error());
        cancel();
      });
}

// Ends the wait in one of three ways: a failed wait or a failed ACK leads to OnFailed, a sent ACK
// leads to OnAnswered. The span is ended before the callback on each path, so the time spent in
// user code is not counted.
void OutgoingSession::inviteAnswered(const base::Context& ctx, const std::shared_ptr<otel::Span>& span,
                                     const std::shared_ptr<braxo::DialogClientSession>& dialog,
                                     const types::InviteCallbacks& callbacks, const base::Error& err) {
  if (!err.ok()) {
    (void)otel::EndWithError(span, err);
    notifyFailure(ctx, err, callbacks);
    return;
  }
  // The 2xx is acknowledged before OnAnswered runs, so the callback can send further requests in a
  // confirmed dialog. An answered call whose ACK cannot be sent is reported as failed.
  if (base::Error ackErr = dialog->Ack(ctx).error(); !ackErr.ok()) {
    span->RecordError(ackErr);
    span->SetStatus(otel::StatusCode::Error, "failed to send ACK");
    span->End();
    log_.Error("Failed to send ACK", "callId", GetId(), "error", ackErr);
    notifyFailure(ctx, ackErr, callbacks);
    return;
  }
  otel::EndWithOk(span, "call established");
  notifySuccess(ctx, dialog, callbacks);
}

void OutgoingSession::notifySuccess(const base::Context& ctx, const std::shared_ptr<braxo::DialogClientSession>& dialog,
                                    const types::InviteCallbacks& callbacks) {
  // The Call-ID comes from the INVITE itself, since id_ is empty when the caller supplied no
  // header.
  std::string callId = dialog->WithInviteRequest([](bsip::Request& inv) {
    auto c = inv.CallID();
    return c ? c->Text() : std::string();
  });
  log_.Info("Call established", "callid", callId);
  auto res = dialog->InviteResponse();
  // Without a stored response OnAnswered is skipped, as it is when the caller did not set it.
  if (callbacks.OnAnswered && res) callbacks.OnAnswered(ctx, res);
}

void OutgoingSession::notifyFailure(const base::Context& ctx, const base::Error& err,
                                    const types::InviteCallbacks& callbacks) {
  if (callbacks.OnFailed) callbacks.OnFailed(ctx, err);
}

// ---------------------------------------------------------------------------
// Requests in the dialog

base::Result<std::shared_ptr<braxo::DialogClientSession>> OutgoingSession::dialogOrError(const char* missing) {
  // Returns its own shared_ptr to the dialog, so callers can wait on the network without holding
  // mu_ and the dialog survives a concurrent change of session_. The parameter is the error text
  // used before the INVITE is out.
  base::ReaderLock lk(mu_);
  if (!session_ || !request_) return base::New(missing);
  return session_;
}

bsip::Uri OutgoingSession::remoteTarget(braxo::DialogClientSession& dialog) {
  if (bsip::ResponsePtr answer = dialog.InviteResponse()) {
    if (auto contact = answer->Contact()) return contact->Address.Clone();
  }
  return dialog.WithInviteRequest([](bsip::Request& inv) { return inv.Recipient.Clone(); });
}

base::Result<std::shared_ptr<bsip::Response>> OutgoingSession::SendReinvite(const base::Context& ctx,
                                                                            const std::string& sdp) {
  auto [sctx, span] =
      startSpan(ctx, "session.outgoing.send_reinvite", base::Attrs("sdp.length", static_cast<int64_t>(sdp.size())));
  auto [rctx, cancel] = base::WithTimeout(sctx, kReinviteTimeout);
  // Releases the timeout on every return path, and only after the ACK, which runs under the same
  // deadline. Time used up by the re-INVITE is therefore no longer available to the ACK.
  base::ScopeExit cancelOnReturn(cancel);
  auto dialog = dialogOrError("missing call session information");
  if (!dialog.ok()) return otel::EndWithError(span, dialog.error());
  bsip::RequestPtr req = bsip::NewRequest(bsip::INVITE, remoteTarget(**dialog));
  req->SetBody(sdp);
  req->AppendHeader(std::make_shared<bsip::ContentTypeHeader>("application/sdp"));
  auto res = (*dialog)->Do(rctx, req);
  if (!res.ok()) return otel::EndWithError(span, res.error());
  const bsip::ResponsePtr& r = *res;
  // A refusal returns here without an ACK, since SIP leaves that one to the INVITE transaction;
  // the ACK below is for a 2xx.
  if (!r->IsSuccess()) {
    return otel::EndWithError(span,
                              base::New(fmt::format("SendReinvite failed, status: {} {}", r->StatusCode, r->Reason)));
  }
  log_.Info("SendReinvite successful", "callId", GetId(), "status", r->StatusCode);
  // The peer has already accepted the new SDP at this point, so an error from here does not mean
  // that the re-INVITE was refused.
  if (base::Error e = (*dialog)->Ack(rctx).error(); !e.ok()) {
    otel::SetError(*span, e, "failed to send ACK");
    span->End();
    return e;
  }
  otel::EndWithOk(span, "reinvite successful");
  return r;
}

base::Result<void> OutgoingSession::SendRequest(const base::Context& ctx, const std::string& method) {
  auto [sctx, span] = startSpan(ctx, "session.outgoing.send_request", base::Attrs("sip.method", method));
  (void)sctx;
  auto dialog = dialogOrError("missing call session information");
  if (!dialog.ok()) return otel::EndWithError(span, dialog.error());
  if (method == bsip::CANCEL) {
    // The dialog layer sends the CANCEL once it may (after a provisional
    // answer) and ends a 2xx that crosses it; the wait's task reports the end.
    base::CancelFunc cancel;
    {
      // The cancel function is copied under the lock but called outside it, because ending the
      // wait can lead to code that takes mu_ again, such as GetId.
      base::ReaderLock lk(mu_);
      cancel = cancelWait_;
    }
    // Success means only that the end of the wait was asked for. The outcome of the call still
    // comes through the callbacks given to InviteAsync.
    if (cancel) cancel();
    otel::EndWithOk(span, "request sent");
    return {};
  }
  // Other methods are written to the dialog without waiting for an answer.
  bsip::RequestPtr req = bsip::NewRequest(method, remoteTarget(**dialog));
  if (base::Error e = (*dialog)->WriteRequest(req).error(); !e.ok()) return otel::EndWithError(span, e);
  otel::EndWithOk(span, "request sent");
  return {};
}

base::Result<void> OutgoingSession::SendInfo(const base::Context& ctx, const std::string& contentType,
                                             const std::string& body) {
  auto [sctx, span] = startSpan(ctx, "session.outgoing.send_info", base::Attrs("content_type", contentType));
  auto [rctx, cancel] = base::WithTimeout(sctx, kRequestTimeout);
  auto dialog = dialogOrError("session not properly initialized");
  if (!dialog.ok()) {
    cancel();
    return otel::EndWithError(span, dialog.error());
  }
  bsip::RequestPtr req = bsip::NewRequest(bsip::INFO, remoteTarget(**dialog));
  req->AppendHeader(std::make_shared<bsip::ContentTypeHeader>(contentType));
  req->SetBody(body);
  auto res = (*dialog)->Do(rctx, req);
  // Do has finished and res owns the outcome, so the timeout is released before the result is
  // checked.
  cancel();
  if (!res.ok()) {
    log_.Error("Failed to send INFO", "callId", GetId(), "error", res.error());
    return otel::EndWithError(span, res.error());
  }
  span->SetAttr("response.status", (*res)->StatusCode);
  // Unlike Transfer, this turns an answer outside 2xx into an error.
  if (!(*res)->IsSuccess()) {
    return otel::EndWithError(span,
                              base::New(fmt::format("INFO failed, status: {} {}", (*res)->StatusCode, (*res)->Reason)));
  }
  otel::EndWithOk(span, "info sent");
  return {};
}

// An error means that no final answer was obtained. A refusal is returned as a response, so the
// caller must check its status code.
base::Result<std::shared_ptr<bsip::Response>> OutgoingSession::Transfer(const base::Context& ctx,
                                                                        const bsip::Uri& target) {
  auto [sctx, span] = startSpan(ctx, "session.outgoing.transfer", base::Attrs("refer.to", target.String()));
  auto [rctx, cancel] = base::WithTimeout(sctx, kRequestTimeout);
  auto dialog = dialogOrError("session not properly initialized");
  if (!dialog.ok()) {
    cancel();
    return otel::EndWithError(span, dialog.error());
  }
  std::string callId = (*dialog)->WithInviteRequest([](bsip::Request& inv) {
    auto c = inv.CallID();
    return c ? c->Text() : std::string();
  });
  // The REFER goes to the peer of this call; the target parameter appears only in Refer-To, as the
  // party the peer should call.
  bsip::Uri recipient = remoteTarget(**dialog);
  log_.Info("Sending REFER within dialog", "to", recipient.String(), "referTo", target.String(), "callID", callId);
  bsip::RequestPtr req = bsip::NewRequest(bsip::REFER, recipient);
  auto referTo = std::make_shared<bsip::ReferToHeader>();
  referTo->Address = target.Clone();
  req->AppendHeader(referTo);
  auto res = (*dialog)->Do(rctx, req);
  cancel();
  if (!res.ok()) {
    log_.Error("Failed to send REFER", "callId", GetId(), "error", res.error());
    return otel::EndWithError(span, res.error());
  }
  const bsip::ResponsePtr& r = *res;
  span->SetAttr("response.status", r->StatusCode, "response.reason", r->Reason);
  // The verdict affects the span alone: 202 marks it Ok, 603 marks it as an error with the text
  // "status 603", and both responses are returned to the caller.
  if (r->IsSuccess()) {
    span->SetStatus(otel::StatusCode::Ok, "transfer successful");
  } else {
    span->SetStatus(otel::StatusCode::Error, fmt::format("status {}", r->StatusCode));
  }
  log_.Info("REFER response received", "callId", GetId(), "status", r->StatusCode, "reason", r->Reason);
  span->End();
  return r;
}

// Prefers the answer's Contact over the dialed address and copies the INVITE's transport, so the
// BYE travels the same way as the call setup.
bsip::RequestPtr OutgoingSession::buildBye(const braxo::DialogClientSession& dialog, const bsip::Response& answer) {
  return dialog.WithInviteRequest([&](bsip::Request& inv) {
    bsip::Uri target = inv.Recipient.Clone();
    if (auto c = answer.Contact()) target = c->Address.Clone();
    bsip::RequestPtr bye = bsip::NewRequest(bsip::BYE, target);
    bye->SetTransport(inv.Transport());
    return bye;
  });
}

base::Result<void> OutgoingSession::Close(const base::Context& ctx) { return CloseWithReason(ctx, ""); }

// Waits for CloseWithReasonThen to report, which keeps the arguments captured by reference alive
// long enough.
base::Result<void> OutgoingSession::CloseWithReason(const base::Context& ctx, const std::string& reason) {
  return base::AwaitCallback<base::Result<void>>(
      [&](std::function<void(base::Result<void>)> done) { CloseWithReasonThen(ctx, reason, std::move(done)); });
}

// Ends the call with a BYE and reports through done. Without a dialog, done runs on the caller's
// thread before this method returns, so the caller should not hold a lock that done needs.
void OutgoingSession::CloseWithReasonThen(const base::Context& ctx, const std::string& reason,
                                          std::function<void(base::Result<void>)> done) {
  auto [sctx, span] = startSpan(ctx, "session.outgoing.close", {});
  auto [rctx, cancel] = base::WithTimeout(sctx, kRequestTimeout);
  auto dialog = dialogOrError("missing call session information");
  if (!dialog.ok()) {
    cancel();
    return done(otel::EndWithError(span, dialog.error()));
  }
  // done is moved into this callback and must not be used directly afterwards, which is why the
  // missing dialog is handled first. The timeout is released here because the exchange goes on
  // after the method has returned.
  braxo::ByeDone closed = [span = span, cancel = cancel, done = std::move(done)](base::Result<void> r) {
    cancel();
    if (!r.ok()) return done(otel::EndWithError(span, r.error()));
    otel::EndWithOk(span, "session closed");
    done(base::Result<void>());
  };
  // A BYE with a Reason header is built by hand and needs the answer for its target. If there is
  // no answer, the reason is dropped and the dialog sends its own BYE.
  auto answer = (*dialog)->InviteResponse();
  if (!reason.empty() && answer) {
    bsip::RequestPtr bye = buildBye(**dialog, *answer);
    bye->AppendHeader(bsip::NewHeader("Reason", reason));
    return (*dialog)->WriteByeThen(rctx, bye, std::move(closed));
  }
  (*dialog)->ByeThen(rctx, std::move(closed));
}

// Hands a BYE from the peer to the dialog. Without a dialog only an error is returned and nothing
// is sent on tx, so answering is left to the caller.
base::Result<void> OutgoingSession::ReadBye(const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
  auto dialog = dialogOrError("missing call session information");
  if (!dialog.ok()) return dialog.error();
  if (base::Error e = (*dialog)->ReadBye(req, tx).error(); !e.ok()) return e;
  return {};
}

// Passes the peer's ACK to the dialog, with the same error as ReadBye when no INVITE has been
// sent.
base::Result<void> OutgoingSession::ReadAck(const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
  auto dialog = dialogOrError("missing call session information");
  if (!dialog.ok()) return dialog.error();
  return (*dialog)->ReadAck(req, tx);
}

// ---------------------------------------------------------------------------
// Getters and the operations an outgoing session does not have

base::Result<void> OutgoingSession::AnswerSDP(const base::Context&, const std::string&) { return {}; }

// Does nothing and reports success, so code that handles both kinds of session can call it without
// checking which one it has.
base::Result<void> OutgoingSession::SendStatus(const base::Context&, int, const std::string&, const std::string&,
                                               const std::vector<std::shared_ptr<bsip::Header>>&) {
  return {};
}

std::shared_ptr<braxo::DialogServerCache> OutgoingSession::GetDialogServer() { return nullptr; }

// Returns a copy made under the lock, so it must not be called while mu_ is held for writing.
std::string OutgoingSession::GetId() {
  base::ReaderLock lk(mu_);
  return id_;
}

// Null before the INVITE is sent, and afterwards whatever the dialog holds as its answer.
std::shared_ptr<bsip::Response> OutgoingSession::GetInviteResponse() {
  auto dialog = GetSession();
  return dialog ? dialog->InviteResponse() : nullptr;
}

// The caller gets a clone and may change it without affecting the dialog; before the INVITE is
// sent the result is null.
std::shared_ptr<bsip::Request> OutgoingSession::GetRequest() {
  auto dialog = GetSession();
  if (!dialog) return nullptr;
  return dialog->WithInviteRequest([](bsip::Request& inv) { return inv.Clone(); });
}

std::string OutgoingSession::GetType() { return "server"; }

std::shared_ptr<braxo::DialogClientSession> OutgoingSession::GetSession() {
  base::ReaderLock lk(mu_);
  return session_;
}

// Empty until a 183 with a body has arrived, then a copy of the latest such body.
std::string OutgoingSession::GetEarlyMediaSDP() {
  base::ReaderLock lk(mu_);
  return earlyMediaSDP_;
}

}  // namespace calvox::sip::session
