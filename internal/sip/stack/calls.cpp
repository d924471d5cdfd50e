// The stack's calls: dialling out and taking incoming INVITEs.
#include "internal/sip/call/call.hpp"
#include "internal/sip/session/session.hpp"
#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/stack_internal.hpp"
#include "internal/utils/entries.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/response.hpp"

namespace calvox::sip::stack {

namespace bsip = braxo::sip;

base::Result<std::shared_ptr<types::SipCall>> Stack::Dial(const base::Context& ctx, const std::string& number) {
  auto [dctx, span] = startSpan(&ctx, "stack.dial", base::Attrs("phone.number", number));
  otel::ScopedSpan end{span};
  log_.Info("Dialing SIP stack", "number", number);
  // The number becomes the user part of the Request-URI and of To: nothing
  // else may reach the message.
  if (!utils::IsSipUser(number)) {
    base::Error err = base::WithCause("invalid phone number: " + base::Quote(number), ErrInvalidPhoneNumber());
    otel::SetError(*span, err);
    return err;
  }
  auto session = createOutgoingSession(number);
  if (!session) {
    base::Error err = base::New("failed to create outgoing session");
    otel::SetError(*span, err);
    return err;
  }
  auto callId = std::make_shared<bsip::CallIDHeader>(utils::GenerateRandomTag());
  span->SetAttr("call.id", callId->Text(), "call.direction", "outgoing", "sip.username", config_->UserName);
  types::CallConfig cc;
  cc.Log = log_;
  cc.Direction = types::CallDirectionOutgoing;
  cc.UserName = config_->UserName;
  cc.Session = session;
  cc.CallIDHeader = callId;
  cc.Provider = network_;
  std::shared_ptr<types::SipCall> c = call::NewCall(cc);
  // Recorded, with the registry's and the owner's callbacks, before the
  // INVITE leaves: a far end may answer 180 and 200 before Dial returns, and
  // whatever reacts to Ringing (the ringing tone) must hear it and find the
  // call. A dial that fails to send leaves the registry as it was.
  const std::string id = c->GetID();
  AddCall(id, c);
  if (auto r = c->Dial(dctx); !r.ok()) {
    RemoveCall(id);
    otel::SetError(*span, r.error());
    return r.error();
  }
  SetActiveCallId(id);
  // A final answer handled before the call became the active call removed
  // it already: a finished call must not stay the active call.
  if (types::IsFinalStatus(c->GetStatus())) RemoveCall(id);
  span->SetStatus(otel::StatusCode::Ok, "call initiated");
  return c;
}

std::shared_ptr<types::SipCall> Stack::newIncomingCall(const base::Context& ctx,
                                                       const std::shared_ptr<otel::Span>& span,
                                                       const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
  auto sess = session::NewIncomingSession(log_, GetServerDialog(), req, tx);
  if (!sess) return nullptr;  // answered 500 already
  types::CallConfig cc;
  cc.Log = log_;
  cc.Direction = types::CallDirectionIncoming;
  cc.UserName = config_->UserName;
  cc.Session = sess;
  cc.CallIDHeader = req->CallID();
  cc.Provider = network_;
  std::shared_ptr<types::SipCall> c = call::NewCall(cc);
  if (auto r = sess->SendStatus(ctx, bsip::StatusRinging, "Ringing", "", {}); !r.ok()) {
    span->RecordError(r.error());
    log_.Error("Failed to send 180 Ringing", "error", r.error());
  }
  c->SetStatus(types::SipCallStatusRinging);
  std::weak_ptr<types::SipCall> weak = c;
  bool pending = tx->OnCancel([weak](const bsip::RequestPtr&) {
    if (auto call = weak.lock()) call->SetStatus(types::SipCallStatusCanceled);
  });
  // A CANCEL that came before the hook ran no hook.
  if (!pending) c->SetStatus(types::SipCallStatusCanceled);
  const std::string id = c->GetID();
  AddCall(id, c);
  SetActiveCallId(id);
  // Cancelled before it was recorded: its Canceled ran no registry callback.
  if (types::IsFinalStatus(c->GetStatus())) RemoveCall(id);
  return c;
}

}  // namespace calvox::sip::stack
