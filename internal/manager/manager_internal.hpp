#pragma once
// What the manager's source files share: the span helper and small lookups.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/manager/manager.hpp"

namespace calvox::manager {

// An open span of the manager; it ends when it goes out of scope.
struct Manager::Span {
  base::Context ctx;
  std::shared_ptr<otel::Span> span;

  Span(base::Context c, std::shared_ptr<otel::Span> s) : ctx(std::move(c)), span(std::move(s)) {}
  Span(Span&&) = default;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() {
    if (span) span->End();
  }
  template <class... Args>
  void Attr(Args&&... args) {
    span->SetAttributes(base::Attrs(std::forward<Args>(args)...));
  }
  void Ok(std::string_view text) { span->SetStatus(otel::StatusCode::Ok, text); }
  // Records the error and sets status Error with its text.
  void Fail(const base::Error& err) {
    span->RecordError(err);
    span->SetStatus(otel::StatusCode::Error, err.Message());
  }
  // Status Error with a text, recording no error.
  void Error(std::string_view text) { span->SetStatus(otel::StatusCode::Error, text); }
};

namespace internal {

inline bool contains(const NameSet& names, const std::string& s) { return names.count(s) != 0; }

// A span of the manager or one of its parts, from tracer (the manager's).
Manager::Span StartSpan(const std::shared_ptr<otel::Tracer>& tracer, const base::Context& ctx, std::string_view name,
                        std::vector<base::Attr> attrs = {});

}  // namespace internal
}  // namespace calvox::manager
