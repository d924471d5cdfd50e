#pragma once
// Helpers shared by the softphone's sources (calvox.cpp, transfer.cpp).
#include <memory>
#include <string_view>

#include "internal/calvox/calvox.hpp"

namespace calvox::calvox::internal {

// Ends a span on every way out of the scope.
class SpanEnd {
 public:
  explicit SpanEnd(std::shared_ptr<otel::Span> span) : span_(std::move(span)) {}
  SpanEnd(const SpanEnd&) = delete;
  SpanEnd& operator=(const SpanEnd&) = delete;
  ~SpanEnd() { span_->End(); }

 private:
  std::shared_ptr<otel::Span> span_;
};

bool hasLeg(const std::shared_ptr<types::MediaRouter>& bridge, const char* id);
void endSpanOk(const std::shared_ptr<otel::Span>& span, std::string_view description);
// Records err on the span and sets status Error with description (err's text when empty).
void endSpanError(const std::shared_ptr<otel::Span>& span, const base::Error& err, std::string_view description = {});

// The media packages' RTP bridge (with the idle-timeout action set) and ringing tone.
BridgeFactory defaultBridgeFactory();
ToneFactory defaultToneFactory();

// A dial number or transfer target holds only the characters RFC 3261 allows
// in the user part of a SIP URI (unreserved, user-unreserved, %HH escapes).
bool isValidPhoneNumber(std::string_view number);

}  // namespace calvox::calvox::internal
