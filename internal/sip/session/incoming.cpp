// The dialog of a call that the PBX offers.
#include <fmt/format.h>

#include "internal/sip/session/session.hpp"
#include "internal/sip/session/session_internal.hpp"
#include "pkg/braxo/sip/headers.hpp"

namespace calvox::sip::session {

namespace bsip = braxo::sip;

namespace {
// Yields an empty string when the request has no Call-ID header, so callers can log or compare the
// result without a null test.
std::string callIdOf(const bsip::Request& req) {
  auto c = req.CallID();
  return c ? c->Text() : std::string();
}
}  // namespace

// The session keeps the INVITE, its server transaction and the dialog made from them. Almost every
// method below works through session_, and both the target address and the Call-ID text are read
// from the INVITE it holds.
IncomingSession::IncomingSession(base::Logger log, std::shared_ptr<braxo::DialogServerCache> srvDialog,
                                 bsip::RequestPtr req, braxo::ServerTxPtr tx,
                                 std::shared_ptr<braxo::DialogServerSession> session, std::string id)
    : log_(std::move(log)),
      req_(std::move(req)),
      tx_(std::move(tx)),
      session_(std::move(session)),
      srvDialog_(std::move(srvDialog)),
      tracer_(otel::GetTracer("incoming_session")),
      id_(std::move(id)) {}

// Returns null when the dialog cannot be made from the INVITE. The 500 has then already been
// handed to the transaction, so the caller has to test for null but must not answer the request
// again.
std::shared_ptr<IncomingSession> NewIncomingSession(base::Logger log,
                                                    std::shared_ptr<braxo::DialogServerCache> srvDialog,
                                                    bsip::RequestPtr req, braxo::ServerTxPtr tx) {
  auto dialog = srvDialog->ReadInvite(req, tx);
  if (!dialog.ok()) {
    log.Error("Failed to read INVITE", "callId", callIdOf(*req), "error", dialog.error());
    (void)tx->Respond(
        bsip::NewResponseFromRequest(*req, bsip::StatusInternalServerError, "Server Internal Error", std::nullopt));
    return nullptr;
  }
  std::string id;
  // X-Unique-ID wins over the Call-ID, and a header that is present but empty counts as absent.
  // With X-Unique-ID "abc" and Call-ID "x@host" the id is "abc"; without the header, or with an
  // empty one, it is "x@host". This must run before req is moved into the session below.
  if (auto h = req->GetHeader("X-Unique-ID")) id = h->Value();
  if (id.empty()) id = callIdOf(*req);
  return std::make_shared<IncomingSession>(std::move(log), std::move(srvDialog), std::move(req), std::move(tx),
                                           std::move(*dialog), std::move(id));
}

// Puts the fixed attributes first, then the caller's, then the INVITE's own Call-ID. That value
// can differ from id_, which the log lines print as callId, when the INVITE carried an
// X-Unique-ID.
std::pair<base::Context, std::shared_ptr<otel::Span>> IncomingSession::startSpan(const base::Context& ctx,
                                                                                 std::string_view name,
                                                                                 std::vector<base::Attr> attrs) {
  std::vector<base::Attr> all = base::Attrs("component", "incoming_session", "session.type", "incoming");
  all.insert(all.end(), attrs.begin(), attrs.end());
  all.push_back(base::A("sip.call_id", callIdText()));
  otel::SpanStartOptions opts;
  opts.attributes = std::move(all);
  return tracer_->Start(ctx, name, opts);
}

// The address is cloned inside the callback, so the result does not point into the INVITE once
// WithInviteRequest returns. An INVITE without Contact gives nullopt, which the senders below turn
// into an error before anything is sent.
std::optional<bsip::Uri> IncomingSession::contactAddress() {
  return session_->WithInviteRequest([](bsip::Request& inv) -> std::optional<bsip::Uri> {
    auto c = inv.Contact();
    if (!c) return std::nullopt;
    return c->Address.Clone();
  });
}

std::string IncomingSession::callIdText() {
  return session_->WithInviteRequest([](bsip::Request& inv) { return callIdOf(inv); });
}

// ---------------------------------------------------------------------------
// Responses to the INVITE

base::Result<void> IncomingSession::SendStatus(const base::Context& ctx, int status, const std::string& reason,
                                               const std::string& body,
                                               const std::vector<std::shared_ptr<bsip::Header>>& headers) {
  auto [sctx, span] =
      startSpan(ctx, "session.send_status", base::Attrs("status.code", status, "status.reason", reason));
  (void)sctx;
  // An empty body becomes "no body", and that also decides the route below. Status 486 without a
  // body goes through Refuse, 486 with a body goes through Respond, and 180 goes through Respond
  // either way.
  std::optional<std::string> b;
  if (!body.empty()) b = body;
  // A refusal returns once it is sent; its transaction waits for the ACK
  // without holding the caller (a caller that never ACKs would hold it until
  // Timer H).
  base::Result<void> r = status >= 300 && !b ? session_->Refuse(status, reason, headers)
                                             : session_->Respond(status, reason, std::move(b), headers);
  if (!r.ok()) return otel::EndWithError(span, r.error());
  otel::EndWithOk(span, "status sent");
  return {};
}

base::Result<void> IncomingSession::AnswerSDP(const base::Context& ctx, const std::string& sdp) {
  auto [sctx, span] = startSpan(ctx, "session.answer_sdp", base::Attrs("sdp.size", static_cast<int64_t>(sdp.size())));
  (void)sctx;
  // An empty SDP is passed on as "no body" rather than as a body of length zero.
  std::optional<std::string> body;
  if (!sdp.empty()) body = sdp;
  // The error is copied out of the temporary result, so it is still valid when it is recorded on
  // the span.
  if (base::Error e = session_->RespondSDP(std::move(body)).error(); !e.ok()) return otel::EndWithError(span, e);
  otel::EndWithOk(span, "answer sent");
  return {};
}

// ---------------------------------------------------------------------------
// Requests in the dialog, all to the address of the INVITE's Contact

base::Result<std::shared_ptr<bsip::Response>> IncomingSession::SendReinvite(const base::Context& ctx,
                                                                            const std::string& sdp) {
  // Sends a new INVITE inside the dialog, waits for the final answer and acknowledges a 2xx. The
  // caller gets the response only if both steps worked.
  auto [sctx, span] =
      startSpan(ctx, "session.send_reinvite", base::Attrs("sdp.size", static_cast<int64_t>(sdp.size())));
  // The deadline limits the wait in Do. The ACK further down uses rctx only as the parent of its
  // own span, because SendRequest does not hand a context to WriteRequest.
  auto [rctx, cancel] = base::WithTimeout(sctx, kReinviteTimeout);
  auto target = contactAddress();
  if (!target) {
    cancel();
    return otel::EndWithError(span, base::New("no contact header in request"));
  }
  bsip::RequestPtr req = bsip::NewRequest(bsip::INVITE, *target);
  req->SetBody(sdp);
  req->AppendHeader(std::make_shared<bsip::ContentTypeHeader>("application/sdp"));
  auto res = session_->Do(rctx, req);
  if (!res.ok()) {
    cancel();
    return otel::EndWithError(span, res.error());
  }
  const bsip::ResponsePtr& r = *res;
  // Set before the success test, so the span of a refused re-INVITE carries the status code too.
  span->SetAttr("response.status_code", r->StatusCode);
  // Any final answer outside 2xx becomes an error and no ACK is written here. In SIP the ACK for
  // such an answer belongs to the INVITE transaction, while a 2xx needs an ACK as a request of its
  // own.
  if (!r->IsSuccess()) {
    cancel();
    return otel::EndWithError(
        span, base::New(fmt::format("SendReinvite failed, statusCode={}, reason={}", r->StatusCode, r->Reason)));
  }
  log_.Info("SendReinvite successful", "callId", id_, "status", r->StatusCode);
  // Without this ACK the peer would keep repeating its 2xx. If writing it fails, the method
  // reports an error although the peer has already accepted the new SDP.
  auto ack = SendRequest(rctx, bsip::ACK);
  cancel();
  if (!ack.ok()) return otel::EndWithError(span, ack.error());
  otel::EndWithOk(span, "reinvite sent");
  return r;
}

// Writes the request and returns without waiting for an answer, so success means only that it was
// written. SendReinvite relies on this for ACK, which has no response in SIP. The dialog must
// already have an INVITE response, otherwise an error is returned.
base::Result<void> IncomingSession::SendRequest(const base::Context& ctx, const std::string& method) {
  auto [sctx, span] = startSpan(ctx, "session.send_request", base::Attrs("method", method));
  (void)sctx;
  auto target = contactAddress();
  if (!session_ || !req_ || !session_->InviteResponse() || !target) {
    return otel::EndWithError(span, base::New("missing call session information"));
  }
  bsip::RequestPtr req = bsip::NewRequest(method, *target);
  if (base::Error e = session_->WriteRequest(req).error(); !e.ok()) return otel::EndWithError(span, e);
  otel::EndWithOk(span, "request sent");
  return {};
}

base::Result<void> IncomingSession::SendInfo(const base::Context& ctx, const std::string& contentType,
                                             const std::string& body) {
  auto [sctx, span] = startSpan(ctx, "session.send_info", base::Attrs("content_type", contentType));
  auto [rctx, cancel] = base::WithTimeout(sctx, kRequestTimeout);
  auto target = contactAddress();
  if (!target) {
    cancel();
    return otel::EndWithError(span, base::New("no contact header in request"));
  }
  bsip::RequestPtr req = bsip::NewRequest(bsip::INFO, *target);
  req->AppendHeader(std::make_shared<bsip::ContentTypeHeader>(contentType));
  req->SetBody(body);
  auto res = session_->Do(rctx, req);
  // The exchange is over once Do returns and res holds its outcome, so the timeout can be released
  // before either is examined.
  cancel();
  if (!res.ok()) {
    log_.Error("Failed to send INFO", "callId", id_, "error", res.error());
    return otel::EndWithError(span, res.error());
  }
  span->SetAttr("response.status_code", (*res)->StatusCode);
  // A refusal is reported as an error with status and reason, for example "INFO failed, status:
  // 415 Unsupported Media Type".
  if (!(*res)->IsSuccess()) {
    return otel::EndWithError(span,
                              base::New(fmt::format("INFO failed, status: {} {}", (*res)->StatusCode, (*res)->Reason)));
  }
  otel::EndWithOk(span, "info sent");
  return {};
}

// Only a failed exchange is an error here. A final answer such as 603 comes back as a normal
// result, so the caller has to look at its status code.
base::Result<std::shared_ptr<bsip::Response>> IncomingSession::Transfer(const base::Context& ctx,
                                                                        const bsip::Uri& target) {
  auto [sctx, span] = startSpan(ctx, "session.transfer", base::Attrs("refer.to", target.String()));
  auto [rctx, cancel] = base::WithTimeout(sctx, kRequestTimeout);
  auto contact = contactAddress();
  if (!contact) {
    cancel();
    return otel::EndWithError(span, base::New("no contact header in request"));
  }
  log_.Info("Sending REFER within dialog", "to", contact->String(), "referTo", target.String(), "callID", callIdText());
  // Two addresses are in play: the REFER itself goes to the peer's Contact, while Refer-To names
  // the party the peer is asked to call.
  bsip::RequestPtr req = bsip::NewRequest(bsip::REFER, *contact);
  auto referTo = std::make_shared<bsip::ReferToHeader>();
  referTo->Address = target.Clone();
  req->AppendHeader(referTo);
  auto res = session_->Do(rctx, req);
  cancel();
  if (!res.ok()) {
    log_.Error("Failed to send REFER", "callId", id_, "error", res.error());
    return otel::EndWithError(span, res.error());
  }
  const bsip::ResponsePtr& r = *res;
  span->SetAttr("response.status_code", r->StatusCode);
  log_.Info("REFER response received", "callId", id_, "status", r->StatusCode, "reason", r->Reason);
  otel::EndWithOk(span, "refer sent");
  return r;
}

base::Result<void> IncomingSession::Close(const base::Context& ctx) { return CloseWithReason(ctx, ""); }

// Blocking form of CloseWithReasonThen. The lambda may capture ctx and reason by reference because
// both stay alive while AwaitCallback waits for the result.
base::Result<void> IncomingSession::CloseWithReason(const base::Context& ctx, const std::string& reason) {
  return base::AwaitCallback<base::Result<void>>(
      [&](std::function<void(base::Result<void>)> done) { CloseWithReasonThen(ctx, reason, std::move(done)); });
}

// Sends the BYE and reports through done, so the caller's thread is not held for the answer. An
// empty reason leaves the BYE to the dialog; otherwise it is built here so that a Reason header
// can be added.
void IncomingSession::CloseWithReasonThen(const base::Context& ctx, const std::string& reason,
                                          std::function<void(base::Result<void>)> done) {
  auto [sctx, span] = startSpan(ctx, "session.close", {});
  auto [rctx, cancel] = base::WithTimeout(sctx, kRequestTimeout);
  // The callback owns copies of the span and the cancel function because the exchange outlives
  // this call. Cancelling on return instead would end rctx while the BYE is still under way.
  braxo::ByeDone closed = [span = span, cancel = cancel, done = std::move(done)](base::Result<void> r) {
    cancel();
    if (!r.ok()) return done(otel::EndWithError(span, r.error()));
    otel::EndWithOk(span, "session closed");
    done(base::Result<void>());
  };
  if (reason.empty()) return session_->ByeThen(rctx, std::move(closed));
  bsip::RequestPtr bye = session_->WithInviteRequest([](bsip::Request& inv) {
    // The request URI is only the fallback; a Contact in the INVITE replaces it.
    bsip::Uri target = inv.Recipient.Clone();
    if (auto c = inv.Contact()) target = c->Address.Clone();
    bsip::RequestPtr r = bsip::NewRequest(bsip::BYE, target);
    // The BYE takes the INVITE's transport, so a call that came in over TCP is also ended over
    // TCP.
    r->SetTransport(inv.Transport());
    return r;
  });
  bye->AppendHeader(bsip::NewHeader("Reason", reason));
  session_->WriteByeThen(rctx, bye, std::move(closed));
}

// ---------------------------------------------------------------------------
// Getters

base::Result<void> IncomingSession::InviteAsync(const base::Context&, const std::string&,
                                                std::shared_ptr<bsip::CallIDHeader>, types::InviteCallbacks) {
  // The callbacks are dropped without being called and the result is success, so a caller gets no
  // later report from this method.
  log_.Warn("InviteAsync should not be called for incoming session", "callId", id_);
  return {};
}

std::shared_ptr<braxo::DialogServerCache> IncomingSession::GetDialogServer() { return srvDialog_; }

std::string IncomingSession::GetId() { return id_; }

// Holds for answered calls as well, so code that handles both kinds of session has to accept null
// here.
std::shared_ptr<bsip::Response> IncomingSession::GetInviteResponse() { return nullptr; }

// Returns a clone taken inside the callback, so changes made by the caller do not reach the INVITE
// that the dialog uses.
std::shared_ptr<bsip::Request> IncomingSession::GetRequest() {
  return session_->WithInviteRequest([](bsip::Request& inv) { return inv.Clone(); });
}

std::string IncomingSession::GetType() { return "client"; }

}  // namespace calvox::sip::session
