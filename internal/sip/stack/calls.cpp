// The stack's calls: dialling out and taking incoming INVITEs.
#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/stack_internal.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/response.hpp"

namespace calvox::sip::stack {

using internal::failSpan;
using internal::SpanEnd;

base::Result<std::shared_ptr<types::SipCall>> Stack::Dial(const base::Context& ctx, const std::string& number) {
  auto [dctx, span] = startSpan(&ctx, "stack.dial", base::Attrs("phone.number", number));
  SpanEnd end{span};
  log_.Info("Dialing SIP stack", "number", number);
  if (!ValidPhoneNumber(number)) {
    base::Error err = base::WithCause("invalid phone number: " + base::Quote(number), ErrInvalidPhoneNumber());
    failSpan(span, err);
    return err;
  }
  base::Error err = base::New("outgoing calls are not available");
  failSpan(span, err);
  return err;
}

std::shared_ptr<types::SipCall> Stack::newIncomingCall(const base::Context& ctx,
                                                       const std::shared_ptr<otel::Span>& span,
                                                       const braxo::sip::RequestPtr& req,
                                                       const braxo::ServerTxPtr& tx) {
  (void)ctx;
  (void)span;
  respondToTransaction(tx,
                       braxo::sip::NewResponseFromRequest(*req, braxo::sip::StatusInternalServerError,
                                                          "Server Internal Error", std::nullopt),
                       "INVITE");
  return nullptr;
}

}  // namespace calvox::sip::stack
