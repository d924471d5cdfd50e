#pragma once
// Spans of the media legs and the bridge: the attribute "component" ahead of
// the operation's own, and an end on every way out.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/otel/api/otel.hpp"

namespace calvox::media {

class ScopedSpan {
 public:
  ScopedSpan(otel::Tracer& tracer, const base::Context& parent, std::string_view name, std::string_view component,
             std::vector<base::Attr> attrs = {}) {
    otel::SpanStartOptions opts;
    opts.attributes.reserve(attrs.size() + 1);
    opts.attributes.push_back(base::A("component", std::string(component)));
    for (auto& a : attrs) opts.attributes.push_back(std::move(a));
    auto [ctx, span] = tracer.Start(parent, name, opts);
    ctx_ = std::move(ctx);
    span_ = std::move(span);
  }
  ~ScopedSpan() { span_->End(); }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  // The context carrying the span.
  const base::Context& Ctx() const { return ctx_; }
  void Ok(std::string_view description) { span_->SetStatus(otel::StatusCode::Ok, description); }
  // Records err and sets the Error status with its text.
  void Fail(const base::Error& err) {
    span_->RecordError(err);
    span_->SetStatus(otel::StatusCode::Error, err.Message());
  }

 private:
  base::Context ctx_;
  std::shared_ptr<otel::Span> span_;
};

}  // namespace calvox::media
