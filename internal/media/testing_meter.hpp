#pragma once
// Test helper: installs a recording meter provider as the process-wide one
// and reads the media gauges back per stream. Include only from tests (it
// needs calvox_otel among the test's libraries).
#include <map>
#include <memory>
#include <string>

#include "internal/otel/api/otel.hpp"
#include "internal/otel/sdk.hpp"

namespace calvox::media::testing {

// One stream's series: gauge name to value, and the attributes of the series.
struct StreamSeries {
  std::map<std::string, int64_t> values;
  std::map<std::string, std::string> attrs;
};

class TestMeter {
 public:
  TestMeter() : provider_(std::make_shared<otel::SdkMeterProvider>(resource(), nullptr)) {
    otel::SetMeterProvider(provider_);
  }
  ~TestMeter() { otel::SetMeterProvider(otel::NewNoopMeterProvider()); }

  // Runs every callback once; the series by the value of "stream.id".
  std::map<std::string, StreamSeries> Collect() {
    std::map<std::string, StreamSeries> out;
    auto rm = provider_->Collect(base::Context::Background());
    for (const auto& metric : rm.metrics) {
      for (const auto& point : metric.points) {
        std::map<std::string, std::string> attrs;
        for (const auto& a : point.attributes) attrs[a.key] = a.value.String();
        auto& s = out[attrs["stream.id"]];
        s.attrs = attrs;
        s.values[metric.name] = point.value;
      }
    }
    return out;
  }

  const std::shared_ptr<otel::SdkMeterProvider>& Provider() const { return provider_; }

 private:
  static std::shared_ptr<const otel::Resource> resource() {
    return *otel::NewResource(base::Attrs("service.name", "calvox-test"));
  }
  std::shared_ptr<otel::SdkMeterProvider> provider_;
};

}  // namespace calvox::media::testing
