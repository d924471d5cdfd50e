#pragma once
// What the manager's source files share: the span helper and small lookups.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/manager/manager.hpp"

namespace calvox::manager {

// An open span of the manager; it ends when it goes out of scope.
struct Manager::Span : otel::ScopedSpan {
  using otel::ScopedSpan::ScopedSpan;
};

namespace internal {

inline bool contains(const NameSet& names, const std::string& s) { return names.count(s) != 0; }

// A span of the manager or one of its parts, from tracer (the manager's).
Manager::Span StartSpan(const std::shared_ptr<otel::Tracer>& tracer, const base::Context& ctx, std::string_view name,
                        std::vector<base::Attr> attrs = {});

}  // namespace internal
}  // namespace calvox::manager
