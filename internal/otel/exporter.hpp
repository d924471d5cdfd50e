#pragma once
// The OTLP/gRPC exporters: each sends its signal to the collector at a
// "host:port" endpoint over a plain-text (no TLS) gRPC connection, one unary
// Export call per batch, without retries. The connection is made on the
// first export.
#include <memory>
#include <string>
#include <string_view>

#include "internal/otel/sdk.hpp"
#include "pkg/base/error.hpp"

namespace calvox::otel {

struct ExporterOptions {
  // The longest an Export call takes (the caller's deadline may cut it shorter).
  base::Duration timeout = std::chrono::seconds(2);
};

// Checks an endpoint text: "host:port" (IPv6 hosts in brackets), a host
// without blanks or control characters and a decimal port up to 65535.
base::Result<void> ValidateEndpoint(std::string_view endpoint);

// On a second Shutdown the span and log exporters give no error; the metric
// exporter gives ErrExporterShutdown.
base::Result<std::shared_ptr<SpanExporter>> NewOtlpSpanExporter(const std::string& endpoint, ExporterOptions opts = {});
base::Result<std::shared_ptr<LogExporter>> NewOtlpLogExporter(const std::string& endpoint, ExporterOptions opts = {});
base::Result<std::shared_ptr<MetricExporter>> NewOtlpMetricExporter(const std::string& endpoint,
                                                                    ExporterOptions opts = {});

}  // namespace calvox::otel
