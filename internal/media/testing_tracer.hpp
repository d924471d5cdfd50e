#pragma once
// Test helper: installs a recording tracer provider as the process-wide one
// and gives the ended spans back. Include only from tests (it needs
// calvox_otel among the test's libraries).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/otel/api/otel.hpp"
#include "internal/otel/sdk.hpp"

namespace calvox::media::testing {

class TestTracer {
 public:
  TestTracer() : exporter_(std::make_shared<memExporter>()) {
    auto resource = *otel::NewResource(base::Attrs("service.name", "calvox-test"));
    provider_ = std::make_shared<otel::SdkTracerProvider>(resource, otel::NewSimpleSpanProcessor(exporter_));
    otel::SetTracerProvider(provider_);
  }
  ~TestTracer() { otel::SetTracerProvider(otel::NewNoopTracerProvider()); }

  // The spans ended so far, in the order they ended.
  std::vector<otel::SpanData> Spans() {
    std::lock_guard<std::mutex> lock(exporter_->mu);
    return exporter_->spans;
  }
  // The spans of that name.
  std::vector<otel::SpanData> Named(const std::string& name) {
    std::vector<otel::SpanData> out;
    for (auto& s : Spans()) {
      if (s.name == name) out.push_back(std::move(s));
    }
    return out;
  }
  // A span's attributes as texts, and the key of its first attribute.
  static std::map<std::string, std::string> Attrs(const otel::SpanData& s) {
    std::map<std::string, std::string> out;
    for (const auto& a : s.attributes) out[a.key] = a.value.String();
    return out;
  }

 private:
  struct memExporter final : otel::SpanExporter {
    base::Result<void> Export(const base::Context&, const std::vector<otel::SpanData>& batch) override {
      std::lock_guard<std::mutex> lock(mu);
      spans.insert(spans.end(), batch.begin(), batch.end());
      return base::Ok();
    }
    base::Result<void> Shutdown(const base::Context&) override { return base::Ok(); }
    std::mutex mu;
    std::vector<otel::SpanData> spans;
  };
  std::shared_ptr<memExporter> exporter_;
  std::shared_ptr<otel::SdkTracerProvider> provider_;
};

}  // namespace calvox::media::testing
