#pragma once
// The telemetry client: from the "otel" section of the configuration it
// builds one OTLP/gRPC exporter and one provider per configured signal,
// installs the trace and meter providers process-wide and offers the log
// provider to the logger. Only the process entry uses it.
#include <memory>

#include "internal/config/config.hpp"
#include "internal/otel/exporter.hpp"
#include "internal/otel/sdk.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"

namespace calvox::otel {

// Settings tests use to run the client on a shorter clock.
struct ClientOptions {
  base::Duration intervalUnit = std::chrono::seconds(1);  // what one unit of an interval setting means
  base::Duration exportTimeout = std::chrono::seconds(2);
  base::Duration pauseAfterFailure = std::chrono::seconds(5);  // synchronous modes
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The log provider, the logger's telemetry sink; null without a logs endpoint.
  std::shared_ptr<LoggerProvider> GetLoggerProvider() const { return logProvider; }

  // Shuts down, in this order and each only when present: the log
  // provider, the log exporter, the trace provider, the span exporter, the
  // meter provider and the metric exporter. Stops at the first step that
  // fails and gives its error. Every step gets ctx, so its deadline bounds
  // the whole shutdown. The process-wide providers stay installed.
  base::Result<void> Shutdown(const base::Context& ctx);

  // Present when its signal has an endpoint.
  std::shared_ptr<LoggerProvider> logProvider;
  std::shared_ptr<LogExporter> logExporter;
  std::shared_ptr<SdkTracerProvider> traceProvider;
  std::shared_ptr<SpanExporter> traceExporter;
  std::shared_ptr<SdkMeterProvider> meterProvider;
  std::shared_ptr<MetricExporter> metricExporter;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(const base::Logger&, const config::OTel&,
                                                         const ClientOptions&);
  Client() = default;
};

// Builds the client for cfg, logging one INFO line per signal through
// logger. An exporter that cannot be built gives its error and no client
// (a trace provider installed by then stays installed).
base::Result<std::unique_ptr<Client>> NewClient(const base::Logger& logger, const config::OTel& cfg,
                                                const ClientOptions& opts = {});

// Client::Shutdown; nothing and no error for an absent client.
base::Result<void> Shutdown(Client* client, const base::Context& ctx);

}  // namespace calvox::otel
