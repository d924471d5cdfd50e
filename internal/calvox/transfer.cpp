// Attended transfer: StartTransfer holds the active call and dials the
// target as the consultation call; FinishTransfer REFERs the held call to
// the target with a Replaces naming the consultation dialog (RFC 3891), so
// that the PBX connects the held party with the target in place of the
// consultation call.
#include <fmt/format.h>

#include "internal/calvox/calvox.hpp"
#include "internal/calvox/calvox_internal.hpp"
#include "internal/utils/entries.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/sip/uri.hpp"

namespace calvox::calvox {

const base::Error& ErrNoActiveCall() {
  return base::Sentinel([] { return "no active call"; });
}

const base::Error& ErrNoTransferCall() {
  return base::Sentinel([] { return "no transfer call"; });
}

const base::Error& ErrNoConsultationCall() {
  return base::Sentinel([] { return "no consultation call"; });
}

// The first outcome of the consultation call: a status text, or an error.
struct CalVox::consultationOutcome {
  std::string status;
  base::Error err;
};

base::Result<std::string> CalVox::StartTransfer(const base::Context& ctx, const std::string& number) {
  otel::ScopedSpan span(startSpan(ctx, "calvox.start_transfer", base::Attrs("phone.number", number)));
  const base::Context& sctx = span.ctx;
  auto fail = [&span](base::Error err) -> base::Result<std::string> {
    span.Fail(err);
    return err;
  };

  auto held = GetActiveCall();
  if (!held) return fail(ErrNoActiveCall());
  // Checked before anything is sent: the number becomes the consultation
  // INVITE's Request-URI and, later, the Refer-To.
  if (!utils::IsSipUser(number)) return fail(base::New("invalid phone number " + base::Quote(number)));

  const std::string heldId = held->GetID();
  span->SetAttr("transfer.call.id", heldId);
  SetTransferCall(held);
  {
    base::WriterLock lk(mu_);
    consultationCallId_.clear();
  }

  if (auto hold = held->Hold(sctx); !hold.ok()) return fail(base::Wrap("failed to hold call", hold.error()));

  auto dialed = sipStack_->Dial(sctx, number);
  if (!dialed.ok()) {
    if (auto resume = held->Resume(sctx); !resume.ok()) {
      log_.Error("Failed to resume held call", "callId", heldId, "error", resume.error());
    }
    return fail(dialed.error());
  }
  auto consultation = *dialed;
  const std::string consultationId = consultation->GetID();
  span->SetAttr("consultation.call.id", consultationId);
  {
    base::WriterLock lk(mu_);
    consultationCallId_ = consultationId;
  }

  auto status = waitForConsultationCallStatus(sctx, consultation, held);
  if (!status.ok()) return fail(status.error());
  span->SetAttr("consultation.status", *status);
  span.Ok("transfer started");
  return *status;
}

void CalVox::setupConsultationCallHandlers(const std::shared_ptr<types::SipCall>& consultation,
                                           const std::shared_ptr<types::SipCall>& held,
                                           const std::shared_ptr<outcomeChan>& outcome) {
  // The handlers stay registered for the consultation call's whole life, long
  // after the wait has returned: they own the queue and reach the stack weakly.
  const std::string heldId = held->GetID();
  std::weak_ptr<types::SipStack> stack = sipStack_;
  std::weak_ptr<types::SipCall> weakConsultation = consultation;
  auto put = [outcome](std::string status) { (void)outcome->TrySend(consultationOutcome{std::move(status), {}}); };
  auto restoreHeld = [stack, heldId] {
    if (auto s = stack.lock()) s->SetActiveCallId(heldId);
  };
  consultation->On(types::SipCallStatusRinging, [put](const auto&) { put("ringing"); });
  consultation->On(types::SipCallStatusEarlyMedia, [put](const auto&) { put("ringing"); });
  consultation->On(types::SipCallStatusActive, [put](const auto&) { put("active"); });
  consultation->On(types::SipCallStatusEnded, [put, restoreHeld](const auto&) {
    restoreHeld();
    put("ended");
  });
  consultation->On(types::SipCallStatusFailed, [outcome, restoreHeld, weakConsultation](const auto& call) {
    restoreHeld();
    auto c = call ? call : weakConsultation.lock();
    std::string reason = c ? c->GetFailedReason() : "";
    (void)outcome->TrySend(consultationOutcome{{}, base::New("failed to dial: " + reason)});
  });
}

base::Result<std::string> CalVox::waitForConsultationCallStatus(const base::Context& ctx,
                                                                const std::shared_ptr<types::SipCall>& consultation,
                                                                const std::shared_ptr<types::SipCall>& held) {
  auto [sctx, span] =
      startSpan(ctx, "calvox.wait_for_consultation_call_status",
                base::Attrs("consultation.call.id", consultation->GetID(), "transfer.call.id", held->GetID()));
  otel::ScopedSpan end(span);
  // One slot: the first outcome wins and later ones are dropped without waiting.
  auto outcome = std::make_shared<outcomeChan>(1);
  setupConsultationCallHandlers(consultation, held, outcome);

  // The call's status may have moved on while the stack's Dial returned and
  // before the handlers were attached; its current status counts as the first.
  switch (consultation->GetStatus()) {
    case types::SipCallStatusRinging:
    case types::SipCallStatusEarlyMedia:
      (void)outcome->TrySend(consultationOutcome{"ringing", {}});
      break;
    case types::SipCallStatusActive:
      (void)outcome->TrySend(consultationOutcome{"active", {}});
      break;
    case types::SipCallStatusEnded:
      sipStack_->SetActiveCallId(held->GetID());
      (void)outcome->TrySend(consultationOutcome{"ended", {}});
      break;
    case types::SipCallStatusFailed:
      sipStack_->SetActiveCallId(held->GetID());
      (void)outcome->TrySend(consultationOutcome{{}, base::New("failed to dial: " + consultation->GetFailedReason())});
      break;
    default:
      break;
  }

  auto deadline = std::min(base::Clock::now() + opts_.TransferWait, sctx.DeadlineOr());
  auto got = outcome->ReceiveUntil(&sctx.Done(), deadline);
  if (!got.ok()) {
    if (!sctx.Err().ok()) {
      // The request ended before the consultation call said anything.
      otel::SetError(*span, sctx.Err());
      return sctx.Err();
    }
    auto err = base::New("timeout");
    otel::SetError(*span, err, "timeout waiting for consultation call");
    return err;
  }
  if (!got->err.ok()) {
    otel::SetError(*span, got->err);
    return got->err;
  }
  span->SetAttr("response", got->status);
  span->SetStatus(otel::StatusCode::Ok, "consultation call status received");
  return got->status;
}

base::Result<std::string> CalVox::FinishTransfer(const base::Context& ctx) {
  otel::ScopedSpan span(startSpan(ctx, "calvox.finish_transfer"));
  const base::Context& sctx = span.ctx;
  auto fail = [&span](base::Error err) -> base::Result<std::string> {
    span.Fail(err);
    return err;
  };

  auto held = GetTransferCall();
  if (!held) return fail(ErrNoTransferCall());
  std::string consultationId;
  {
    base::ReaderLock lk(mu_);
    consultationId = consultationCallId_;
  }
  // The consultation call StartTransfer dialled, while the stack still has it:
  // never the held call itself, whose own dialog a Replaces must not name.
  auto consultation = consultationId.empty() ? nullptr : GetCall(consultationId);
  if (!consultation || types::IsFinalStatus(consultation->GetStatus()) || consultation->GetID() == held->GetID()) {
    return fail(ErrNoConsultationCall());
  }
  span->SetAttr("transfer.call.id", held->GetID(), "consultation.call.id", consultation->GetID());

  auto referTo = createReferToUriWithReplaces(consultation);
  if (!referTo.ok()) return fail(referTo.error());
  span->SetAttr("refer.to.uri", *referTo);

  braxo::sip::Uri uri;
  if (auto parsed = braxo::sip::ParseUri(*referTo, uri); !parsed.ok()) {
    span.Fail(parsed.error());
    return base::Wrap("failed to parse Replaces URI", parsed.error());
  }

  if (auto r = held->Transfer(sctx, uri); !r.ok()) return fail(r.error());

  SetTransferCall(nullptr);
  {
    base::WriterLock lk(mu_);
    consultationCallId_.clear();
  }
  span.Ok("transfer finished");
  return std::string("transferred");
}

base::Result<std::string> CalVox::createReferToUriWithReplaces(const std::shared_ptr<types::SipCall>& consultation) {
  auto session = consultation->GetSession();
  auto invite = session ? session->GetRequest() : nullptr;
  if (!invite) return ErrNoConsultationCall();

  const std::string requestUri = invite->Recipient.String();
  auto callIdHeader = invite->CallID();
  const std::string callId = callIdHeader ? callIdHeader->Text() : "";
  std::string fromTag;
  if (auto from = invite->From()) fromTag = std::string(from->Params.Get("tag").first);
  // The dialog records each answer before the call's status follows it, so
  // a consultation reported ringing already has its remote tag here.
  std::string toTag;
  if (auto response = session->GetInviteResponse()) {
    if (auto to = response->To()) toTag = std::string(to->Params.Get("tag").first);
  }
  return fmt::format("{}?Replaces={}%3Bto-tag%3D{}%3Bfrom-tag%3D{}", requestUri, callId, toTag, fromTag);
}

}  // namespace calvox::calvox
