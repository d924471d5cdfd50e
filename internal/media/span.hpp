#pragma once
// Spans of the media legs and the bridge: the attribute "component" ahead of
// the operation's own, and an end on every way out.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/otel/api/otel.hpp"

namespace calvox::media {

// Starts the span name under parent, "component" its first attribute.
inline otel::ScopedSpan StartSpan(otel::Tracer& tracer, const base::Context& parent, std::string_view name,
                                  std::string_view component, std::vector<base::Attr> attrs = {}) {
  otel::SpanStartOptions opts;
  opts.attributes.reserve(attrs.size() + 1);
  opts.attributes.push_back(base::A("component", std::string(component)));
  for (auto& a : attrs) opts.attributes.push_back(std::move(a));
  return otel::ScopedSpan(tracer.Start(parent, name, opts));
}

}  // namespace calvox::media
