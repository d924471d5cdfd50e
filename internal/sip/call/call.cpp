#include "internal/sip/call/call.hpp"

#include <fmt/format.h>

#include "internal/utils/string.hpp"
#include "pkg/braxo/dialog.hpp"
#include "pkg/braxo/sip/headers.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"

namespace calvox::sip::call {

namespace bsip = braxo::sip;
using types::SipCallStatus;

const base::Error& ErrOfferWithoutPCMA() {
  return base::Sentinel([] { return "offer does not include PCMA"; });
}

namespace {

bool unanswered(SipCallStatus s) {
  return s == types::SipCallStatusIdle || s == types::SipCallStatusConnecting || s == types::SipCallStatusRinging ||
         s == types::SipCallStatusEarlyMedia;
}

}  // namespace

Call::Call(types::CallConfig config)
    : IDHeader_(std::move(config.CallIDHeader)),
      session_(std::move(config.Session)),
      log_(std::move(config.Log)),
      sdp_(NewSDPGenerator(config.UserName)),
      userName_(std::move(config.UserName)),
      networkProvider_(std::move(config.Provider)),
      direction_(config.Direction),
      tracer_(otel::GetTracer("sip_call")) {
  log_.Info("Creating new Call", "callID", GetID(), "direction", static_cast<int64_t>(direction_), "ssrc",
            sdp_->GetSSRC());
}

std::shared_ptr<Call> NewCall(types::CallConfig config) { return std::make_shared<Call>(std::move(config)); }

std::pair<base::Context, std::shared_ptr<otel::Span>> Call::startSpan(const base::Context& ctx, std::string_view name,
                                                                      std::vector<base::Attr> attrs) {
  std::vector<base::Attr> all =
      base::Attrs("component", "calvox", "enduser.id", userName_, "enduser.hash", utils::MakeUserHash(userName_),
                  "call.id", GetID(), "call.status", GetStatusString());
  all.insert(all.end(), attrs.begin(), attrs.end());
  otel::SpanStartOptions opts;
  opts.attributes = std::move(all);
  return tracer_->Start(ctx, name, opts);
}

// ---------------------------------------------------------------------------
// Getters and setters

types::Codec Call::GetCodec() {
  auto rtp = GetRtpStream();
  return rtp ? rtp->GetCodec() : types::Codec();
}

types::CallDirection Call::GetDirection() { return direction_; }

std::string Call::GetFailedReason() {
  base::ReaderLock lk(mu_);
  return failedReason_;
}

void Call::SetFailedReason(const std::string& reason) {
  base::WriterLock lk(mu_);
  failedReason_ = reason;
}

std::string Call::GetID() { return IDHeader_ ? IDHeader_->Text() : std::string(); }

std::shared_ptr<types::RtcpStream> Call::GetRtcpStream() {
  base::ReaderLock lk(mu_);
  return rtcpStream_;
}

std::shared_ptr<types::RtpStream> Call::GetRtpStream() {
  base::ReaderLock lk(mu_);
  return rtpStream_;
}

void Call::SetRtpStream(std::shared_ptr<types::RtpStream> stream) {
  base::WriterLock lk(mu_);
  rtpStream_ = std::move(stream);
}

void Call::SetRtcpStream(std::shared_ptr<types::RtcpStream> stream) {
  base::WriterLock lk(mu_);
  rtcpStream_ = std::move(stream);
}

std::shared_ptr<types::SipSession> Call::GetSession() { return session_; }

SipCallStatus Call::GetStatus() {
  base::ReaderLock lk(mu_);
  return status_;
}

std::string Call::GetStatusString() { return types::StatusString(GetStatus()); }

bool Call::IsIdle() { return GetStatus() == types::SipCallStatusIdle; }

bool Call::cancelRequested() {
  base::ReaderLock lk(mu_);
  return cancelRequested_;
}

// ---------------------------------------------------------------------------
// The status and its callbacks

void Call::On(SipCallStatus status, types::CallCallback cb) {
  base::WriterLock lk(mu_);
  statusCallbacks_[status].push_back(std::move(cb));
}

void Call::OnStateChange(types::CallCallback cb) {
  base::WriterLock lk(mu_);
  statusChangeCallbacks_.push_back(std::move(cb));
}

void Call::SetStatus(SipCallStatus status) {
  {
    base::WriterLock lk(mu_);
    // A call ended by two paths at once (its own BYE and the PBX's) ends once.
    if (status_ == status && types::IsFinalStatus(status)) return;
    status_ = status;
  }
  triggerStatusCallbacks(status);
  // No call that has ended keeps its sockets, whoever ended it.
  if (types::IsFinalStatus(status)) cleanupStreams(base::Context::Background());
}

void Call::triggerStatusCallbacks(SipCallStatus status) {
  std::vector<types::CallCallback> forStatus, general;
  {
    base::ReaderLock lk(mu_);
    if (auto it = statusCallbacks_.find(status); it != statusCallbacks_.end()) forStatus = it->second;
    general = statusChangeCallbacks_;
  }
  std::shared_ptr<types::SipCall> self = shared_from_this();
  for (const auto& cb : forStatus) cb(self);
  for (const auto& cb : general) cb(self);
}

// ---------------------------------------------------------------------------
// Dialling and the handlers of the INVITE's answers

base::Result<void> Call::Dial(const base::Context& ctx) {
  auto [sctx, span] = startSpan(ctx, "call.dial");
  if (!session_) return otel::EndWithError(span, base::New("session not initialized"));
  if (auto r = setupStreams(sctx); !r.ok()) {
    cleanupStreams(sctx);
    return otel::EndWithError(span, r.error());
  }
  auto offer = generateSDP(planOffer(false));
  if (!offer.ok()) {
    cleanupStreams(sctx);
    return otel::EndWithError(span, offer.error());
  }
  span->SetAttr("sdp.size", static_cast<int64_t>(offer->size()));
  log_.Debug("SDP exchange [SIP offer → PBX]", "callId", GetID(), "sdp", *offer);
  SetStatus(types::SipCallStatusConnecting);

  // The answers may come after the call has been dropped: the handlers hold it weakly.
  std::weak_ptr<Call> weak = weak_from_this();
  types::InviteCallbacks cbs;
  cbs.OnRinging = [weak](int code) {
    if (auto c = weak.lock()) c->handleOutgoingRinging(code);
  };
  cbs.OnAnswered = [weak](const base::Context& c, const std::shared_ptr<bsip::Response>& res) {
    if (auto self = weak.lock()) self->handleOutgoingAnswered(c, res);
  };
  cbs.OnEarlyMedia = [weak](const base::Context& c, const std::shared_ptr<bsip::Response>& res) {
    if (auto self = weak.lock()) self->handleOutgoingEarlyMedia(c, res);
  };
  cbs.OnFailed = [weak](const base::Context& c, const base::Error& err) {
    if (auto self = weak.lock()) self->handleOutgoingFailed(c, err);
  };
  if (auto r = session_->InviteAsync(sctx, *offer, IDHeader_, std::move(cbs)); !r.ok()) {
    cleanupStreams(sctx);
    return otel::EndWithError(span, r.error());
  }
  otel::EndWithOk(span, "invite sent");
  return {};
}

void Call::handleOutgoingRinging(int statusCode) {
  if (cancelRequested()) return;  // the call is ending: no status of a live call again
  log_.Info("Outgoing call ringing", "callId", GetID(), "statusCode", statusCode);
  SetStatus(types::SipCallStatusRinging);
}

void Call::handleOutgoingEarlyMedia(const base::Context& ctx, const std::shared_ptr<bsip::Response>& res) {
  auto [sctx, span] = startSpan(ctx, "call.handle_outgoing_early_media");
  log_.Info("Outgoing call early media received", "callId", GetID());
  if (!res || res->BodyView().empty()) {
    log_.Warn("Early media received without SDP", "callId", GetID());
    otel::EndWithOk(span, "no sdp");
    return;
  }
  if (cancelRequested()) {
    otel::EndWithOk(span, "call is ending");
    return;
  }
  std::string sdp(res->BodyView());
  log_.Debug("SDP exchange [PBX early-media → SIP]", "callId", GetID(), "sdp", sdp);
  if (auto r = setupRemoteMedia(sctx, sdp); !r.ok()) {
    log_.Error("Failed to setup early media", "callId", GetID(), "error", r.error());
    (void)otel::EndWithError(span, r.error());
    return;
  }
  SetStatus(types::SipCallStatusEarlyMedia);
  otel::EndWithOk(span, "early media established");
}

void Call::byeUnwantedAnswer(const base::Context& ctx, const char* why) {
  log_.Info("Ending answered dialog", "callId", GetID(), "reason", why);
  if (auto r = session_->Close(ctx); !r.ok()) {
    log_.Error("Failed to close session", "callId", GetID(), "error", r.error());
  }
}

void Call::handleOutgoingAnswered(const base::Context& ctx, const std::shared_ptr<bsip::Response>& res) {
  auto started = startSpan(ctx, "call.handle_outgoing_answered");
  const base::Context& sctx = started.first;
  const std::shared_ptr<otel::Span>& span = started.second;
  auto late = [this] {
    base::ReaderLock lk(mu_);
    return cancelRequested_ || types::IsFinalStatus(status_);
  };
  if (late()) {
    // Hung up while the answer was on its way: the dialog is ended at once.
    byeUnwantedAnswer(sctx, "call already ended");
    cleanupStreams(sctx);
    otel::EndWithOk(span, "answer after hang-up ended");
    return;
  }
  auto fail = [&](const base::Error& err) {
    byeUnwantedAnswer(sctx, "no usable SDP in answer");
    cleanupStreams(sctx);
    SetStatus(types::SipCallStatusFailed);
    otel::EndWithError(span, err);
  };
  if (!res || res->BodyView().empty()) {
    log_.Warn("Answer received without SDP", "callId", GetID());
    fail(base::New("no sdp in answer"));
    return;
  }
  std::string sdp(res->BodyView());
  log_.Debug("SDP exchange [PBX answer → SIP]", "callId", GetID(), "sdp", sdp);
  if (auto r = setupRemoteMedia(sctx, sdp); !r.ok()) {
    log_.Error("Failed to setup outgoing audio", "callId", GetID(), "error", r.error());
    fail(r.error());
    return;
  }
  bool endIt = false;
  {
    base::WriterLock lk(mu_);
    if (cancelRequested_ || types::IsFinalStatus(status_)) {
      endIt = true;
    } else {
      answered_ = true;
      status_ = types::SipCallStatusActive;
    }
  }
  if (endIt) {
    byeUnwantedAnswer(sctx, "call already ended");
    cleanupStreams(sctx);
    otel::EndWithOk(span, "answer after hang-up ended");
    return;
  }
  triggerStatusCallbacks(types::SipCallStatusActive);
  otel::EndWithOk(span, "call answered");
}

void Call::handleOutgoingFailed(const base::Context& ctx, const base::Error& err) {
  auto [sctx, span] = startSpan(ctx, "call.handle_outgoing_failed");
  otel::SetError(*span, err);
  log_.Error("Outgoing call failed", "callId", GetID(), "error", err);
  SetFailedReason(err.Message());
  SetStatus(types::SipCallStatusFailed);
  cleanupStreams(sctx);
  span->End();
}

// ---------------------------------------------------------------------------
// Answering

std::string Call::extractSDPFromRequest() {
  if (!session_) return {};
  auto req = session_->GetRequest();
  if (!req) return {};
  return std::string(req->BodyView());
}

base::Result<void> Call::ensureStreamsReady(const base::Context& ctx) {
  {
    base::ReaderLock lk(mu_);
    if (rtpStream_ && rtcpStream_) return {};
  }
  return setupStreams(ctx);
}

base::Result<void> Call::Answer(const base::Context& ctx) {
  auto [sctx, span] = startSpan(ctx, "call.answer");
  SipCallStatus st = GetStatus();
  if (direction_ != types::CallDirectionIncoming) {
    return otel::EndWithError(span, base::New(fmt::format("cannot answer outgoing call in state {} ({})",
                                                          types::StatusString(st), static_cast<int64_t>(st))));
  }
  if (st != types::SipCallStatusRinging && st != types::SipCallStatusEarlyMedia) {
    return otel::EndWithError(span, base::New(fmt::format("cannot answer call in state {} ({})",
                                                          types::StatusString(st), static_cast<int64_t>(st))));
  }
  std::string offer = extractSDPFromRequest();
  if (offer.empty()) return otel::EndWithError(span, base::New("failed to extract SDP from remote request"));
  log_.Debug("SDP exchange [PBX offer → SIP, incoming]", "callId", GetID(), "sdp", offer);

  // The answer offers PCMA: an offer without it is refused before any port is opened.
  auto remote = ParseRemoteSDP(offer);
  if (!remote.ok()) return otel::EndWithError(span, base::Wrap("failed to setup remote media", remote.error()));
  if (std::find(remote->Codecs.begin(), remote->Codecs.end(), 8) == remote->Codecs.end()) {
    return otel::EndWithError(span, base::Wrap("failed to setup remote media", ErrOfferWithoutPCMA()));
  }
  if (auto r = ensureStreamsReady(sctx); !r.ok()) {
    return otel::EndWithError(span, base::Wrap("failed to setup streams", r.error()));
  }
  // The call runs the codec of its answer, whatever the offer listed first.
  remote->Codec = "PCMA";
  if (auto r = applyRemoteSDP(sctx, offer, &*remote); !r.ok()) {
    return otel::EndWithError(span, base::Wrap("failed to setup remote media", r.error()));
  }
  auto answer = generateSDP(takeOffer(&*remote));
  if (!answer.ok()) return otel::EndWithError(span, base::Wrap("failed to generate SDP", answer.error()));
  log_.Debug("SDP exchange [SIP answer → PBX, incoming]", "callId", GetID(), "sdp", *answer);
  if (auto r = session_->AnswerSDP(sctx, *answer); !r.ok()) {
    base::Error err = base::Wrap("failed to send answer", r.error());
    // The 200 may have reached the PBX: the dialog is ended, and so is the call.
    if (auto c = session_->Close(sctx); !c.ok()) {
      log_.Error("Failed to close session", "callId", GetID(), "error", c.error());
    }
    SetFailedReason(err.Message());
    cleanupStreams(sctx);
    SetStatus(types::SipCallStatusFailed);
    return otel::EndWithError(span, err);
  }
  SetStatus(types::SipCallStatusActive);
  otel::EndWithOk(span, "call answered");
  return {};
}

// ---------------------------------------------------------------------------
// Hold, resume and the codec re-INVITE

base::Result<void> Call::reinvite(const base::Context& ctx, const char* spanName, SipCallStatus next) {
  const bool hold = next == types::SipCallStatusOnHold;
  auto [sctx, span] = startSpan(ctx, spanName);
  bool ready;
  {
    base::ReaderLock lk(mu_);
    ready = session_ && rtpStream_ && rtcpStream_;
  }
  if (!ready) {
    log_.Error(
        hold ? "Cannot hold: session or streams not initialized" : "Cannot resume: session or streams not initialized",
        "callId", GetID());
    return otel::EndWithError(span, base::New("session or streams not initialized"));
  }
  auto sdp = generateSDP(planOffer(hold));
  if (!sdp.ok()) {
    log_.Error(hold ? "Failed to generate SDP for hold" : "Failed to generate SDP for resume", "callId", GetID(),
               "error", sdp.error());
    return otel::EndWithError(span, sdp.error());
  }
  auto res = session_->SendReinvite(sctx, *sdp);
  if (!res.ok()) {
    log_.Error(hold ? "Failed to send hold reinvite" : "Failed to send resume reinvite", "callId", GetID(), "error",
               res.error());
    return otel::EndWithError(span, res.error());
  }
  // The answer may move the far end's media, and says whether media may
  // still go out (a PBX that holds the call too answers inactive).
  std::optional<RemoteSDP> answer;
  if (const auto& r = *res; r && !r->BodyView().empty()) {
    if (auto f = FollowRemoteMedia(sctx, r->BodyView()); !f.ok()) {
      log_.Warn("Remote SDP of re-INVITE answer not applied", "callId", GetID(), "error", f.error());
    }
    if (auto a = ParseRemoteSDP(r->BodyView()); a.ok()) answer = std::move(*a);
  }
  takeAnswer(answer ? &*answer : nullptr);
  SetStatus(next);
  otel::EndWithOk(span, hold ? "call on hold" : "call resumed");
  return {};
}

base::Result<void> Call::Hold(const base::Context& ctx) {
  return reinvite(ctx, "call.hold", types::SipCallStatusOnHold);
}

base::Result<void> Call::Resume(const base::Context& ctx) {
  return reinvite(ctx, "call.resume", types::SipCallStatusActive);
}

base::Result<void> Call::ReinviteWithCodec(const base::Context& ctx, const types::NegotiatedCodecParams& params) {
  auto [sctx, span] =
      startSpan(ctx, "call.reinvite_with_codec",
                base::Attrs("codec", params.MimeType, "payload_type", static_cast<int64_t>(params.PayloadType)));
  bool holding;
  {
    base::ReaderLock lk(mu_);
    holding = holding_;
  }
  auto sdp = generateSDPWithCodec(params, planOffer(holding));
  if (!sdp.ok()) return otel::EndWithError(span, sdp.error());
  log_.Debug("SDP exchange [SIP re-INVITE → PBX]", "callId", GetID(), "sdp", *sdp);
  if (!session_) return otel::EndWithError(span, base::New("session not initialized"));
  auto res = session_->SendReinvite(sctx, *sdp);
  if (!res.ok()) return otel::EndWithError(span, res.error());
  const auto& r = *res;
  if (!r || r->StatusCode / 100 != 2) {
    return otel::EndWithError(span, base::New(fmt::format("re-INVITE rejected with status {}", r ? r->StatusCode : 0)));
  }
  if (!r->BodyView().empty()) {
    if (auto a = setupRemoteMedia(sctx, std::string(r->BodyView())); !a.ok()) {
      return otel::EndWithError(span, base::Wrap("re-INVITE succeeded but failed to apply remote SDP", a.error()));
    }
  } else {
    takeAnswer(nullptr);
  }
  otel::EndWithOk(span, "codec updated via re-INVITE");
  return {};
}

// ---------------------------------------------------------------------------
// Hanging up and cancelling

namespace {
// The blocking form of an operation that reports on a HangupDone.
base::Result<void> awaitHangup(const std::function<void(HangupDone)>& start) {
  return base::AwaitCallback<base::Result<void>>(start);
}
}  // namespace

base::Result<void> Call::Hangup(const base::Context& ctx) { return HangupWithReason(ctx, ""); }

void Call::HangupThen(const base::Context& ctx, HangupDone done) { HangupWithReasonThen(ctx, "", std::move(done)); }

base::Result<void> Call::HangupWithReason(const base::Context& ctx, const std::string& reason) {
  return awaitHangup([&](HangupDone done) { HangupWithReasonThen(ctx, reason, std::move(done)); });
}

void Call::HangupWithReasonThen(const base::Context& ctx, const std::string& reason, HangupDone done) {
  SipCallStatus before = GetStatus();
  std::vector<base::Attr> attrs = base::Attrs("call.status.before", types::StatusString(before));
  if (!reason.empty()) attrs.push_back(base::A("call.hangup.reason", reason));
  auto [sctx, span] = startSpan(ctx, "call.hangup", std::move(attrs));
  if (unanswered(before)) {
    return CancelThen(sctx, [span = span, done = std::move(done)](base::Result<void> r) {
      if (!r.ok()) return done(otel::EndWithError(span, r.error()));
      otel::EndWithOk(span, "call canceled");
      done(base::Result<void>());
    });
  }
  closeAndEndThen(sctx, span, reason, std::move(done));
}

base::Result<void> Call::closeAndEnd(const base::Context& ctx, const std::shared_ptr<otel::Span>& span,
                                     const std::string& reason) {
  return awaitHangup([&](HangupDone done) { closeAndEndThen(ctx, span, reason, std::move(done)); });
}

void Call::closeAndEndThen(const base::Context& ctx, const std::shared_ptr<otel::Span>& span, const std::string& reason,
                           HangupDone done) {
  if (!session_) return done(otel::EndWithError(span, base::New("session not initialized")));
  session_->CloseWithReasonThen(
      ctx, reason, [self = shared_from_this(), ctx, span, done = std::move(done)](base::Result<void> r) {
        if (!r.ok()) {
          self->log_.Error("Failed to close session", "callId", self->GetID(), "error", r.error());
          // A BYE that left ended the dialog even without its 200: the call ends
          // with it (nothing could end it later), and the error is still reported.
          if (base::As<braxo::ErrDialogByeUnanswered>(r.error()) == nullptr) {
            return done(otel::EndWithError(span, r.error()));
          }
          self->cleanupStreams(ctx);
          self->SetStatus(types::SipCallStatusEnded);
          return done(otel::EndWithError(span, r.error()));
        }
        self->cleanupStreams(ctx);
        self->SetStatus(types::SipCallStatusEnded);
        otel::EndWithOk(span, "call ended");
        done(base::Result<void>());
      });
}

base::Result<void> Call::Cancel(const base::Context& ctx) {
  return awaitHangup([&](HangupDone done) { CancelThen(ctx, std::move(done)); });
}

void Call::CancelThen(const base::Context& ctx, HangupDone done) {
  auto [sctx, span] = startSpan(ctx, "call.cancel");
  if (!session_) return done(otel::EndWithError(span, base::New("session not initialized")));
  if (direction_ == types::CallDirectionOutgoing) {
    bool answered;
    {
      base::WriterLock lk(mu_);
      answered = answered_;
      if (!answered) cancelRequested_ = true;
    }
    // The answer was taken first: the call is ended with a BYE instead.
    if (answered) return closeAndEndThen(sctx, span, "", std::move(done));
    if (auto r = session_->SendRequest(sctx, bsip::CANCEL); !r.ok()) {
      log_.Error("Failed to cancel call", "callId", GetID(), "error", r.error());
      return done(otel::EndWithError(span, r.error()));
    }
  } else {
    // The called side never sends CANCEL: its INVITE gets a final answer.
    if (auto r = session_->SendStatus(sctx, bsip::StatusBusyHere, "Busy Here", "", {}); !r.ok()) {
      log_.Error("Failed to cancel call", "callId", GetID(), "error", r.error());
      return done(otel::EndWithError(span, r.error()));
    }
  }
  cleanupStreams(sctx);
  SetStatus(types::SipCallStatusCanceled);
  otel::EndWithOk(span, "call canceled");
  done(base::Result<void>());
}

void Call::cleanupStreams(const base::Context& ctx) {
  auto [sctx, span] = startSpan(ctx, "call.cleanup_streams");
  // Taken out under the lock, closed after it: closing waits for the media
  // loop and the socket, and a cleanup that runs meanwhile finds nothing.
  std::shared_ptr<types::RtpStream> rtp;
  std::shared_ptr<types::RtcpStream> rtcp;
  {
    base::WriterLock lk(mu_);
    rtp = std::move(rtpStream_);
    rtcp = std::move(rtcpStream_);
  }
  if (rtp) {
    if (auto r = rtp->Close(sctx); !r.ok()) {
      span->RecordError(r.error());
      log_.Error("Failed to close RTP stream", "callId", GetID(), "error", r.error());
    }
    span->SetAttr("rtp.stream.closed", true);
  }
  if (rtcp) {
    if (auto r = rtcp->Close(); !r.ok()) {
      span->RecordError(r.error());
      log_.Error("Failed to close RTCP stream", "callId", GetID(), "error", r.error());
    }
    span->SetAttr("rtcp.stream.closed", true);
  }
  otel::EndWithOk(span, "streams cleaned up");
}

// ---------------------------------------------------------------------------
// Transfer

base::Result<void> Call::Transfer(const base::Context& ctx, const bsip::Uri& target) {
  auto [sctx, span] = startSpan(ctx, "call.transfer", base::Attrs("transfer.target", target.User));
  if (!session_) return otel::EndWithError(span, base::New("session not initialized"));
  // Set before the REFER leaves: the transferee may send its NOTIFY right
  // behind the 202, and the two can be read in either order.
  {
    base::WriterLock lk(mu_);
    referring_ = true;
  }
  auto refused = [this](base::Error err) {
    {
      base::WriterLock lk(mu_);
      referring_ = false;
    }
    return err;
  };
  auto res = session_->Transfer(sctx, target);
  if (!res.ok()) return otel::EndWithError(span, refused(res.error()));
  if (!*res) return otel::EndWithError(span, refused(base::New("nil response")));
  span->SetAttr("response.status_code", (*res)->StatusCode);
  if ((*res)->StatusCode != bsip::StatusAccepted) {
    return otel::EndWithError(
        span, refused(base::New(fmt::format("transfer failed with status code {}", (*res)->StatusCode))));
  }
  otel::EndWithOk(span, "transfer accepted");
  return {};
}

void Call::ReadingBye() {
  base::WriterLock lk(mu_);
  byeRead_ = true;
}

void Call::ReadTransferProgress(const base::Context& ctx, int statusCode) {
  if (statusCode < 200) return;
  bool ending;
  {
    base::WriterLock lk(mu_);
    if (!referring_) return;
    referring_ = false;
    ending = byeRead_;
  }
  if (statusCode >= 300) {
    log_.Warn("Transfer failed, the call stays on hold", "callId", GetID(), "status", statusCode);
    return;
  }
  if (ending || types::IsFinalStatus(GetStatus())) {
    log_.Info("Transfer completed", "callId", GetID(), "status", statusCode);
    return;
  }
  log_.Info("Transfer completed, ending the transferred call", "callId", GetID(), "status", statusCode);
  auto [sctx, span] = startSpan(ctx, "call.transfer_completed", base::Attrs("transfer.status_code", statusCode));
  (void)closeAndEnd(sctx, span, "");
}

}  // namespace calvox::sip::call
