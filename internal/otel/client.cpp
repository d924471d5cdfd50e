/*
 * Builds the telemetry parts that the configuration asks for and takes them down again. NewClient
 * goes through logs, traces and metrics in that order; for a signal with an endpoint it makes an
 * exporter, wraps it in a processor or reader, and hands that to a provider. The providers share
 * one resource, and the client keeps both provider and exporter so that Shutdown can close each
 * pair, provider first.
 */
#include "internal/otel/client.hpp"

namespace calvox::otel {

namespace {

// Turns a configured count into a time: 5 with a unit of 100 ms gives 500 ms.
base::Duration scaled(int64_t n, base::Duration unit) { return unit * n; }

// The processor for a signal exported every interval units: the synchronous
// one for an interval below 1, else the batching one.
template <class Processor, class Exporter>
std::shared_ptr<Processor> newProcessor(std::shared_ptr<Processor> (*newSimple)(std::shared_ptr<Exporter>, SyncOptions),
                                        std::shared_ptr<Processor> (*newBatch)(std::shared_ptr<Exporter>, BatchOptions),
                                        const std::shared_ptr<Exporter>& exp, int64_t interval,
                                        const ClientOptions& opts) {
  // Zero and negative intervals both end here. Only this mode takes the pause after a failure,
  // since here the exporting call itself would wait.
  if (interval < 1) return newSimple(exp, SyncOptions{opts.exportTimeout, opts.pauseAfterFailure});
  BatchOptions b;
  b.interval = scaled(interval, opts.intervalUnit);
  b.exportTimeout = opts.exportTimeout;
  return newBatch(exp, b);
}

}  // namespace

base::Result<std::shared_ptr<const Resource>> NewResource(std::vector<base::Attr> attributes) {
  // Runs before the move below, while the keys are still in the argument. An empty list passes,
  // and duplicate keys are not looked for.
  for (const auto& a : attributes) {
    if (a.key.empty()) return base::New("resource attribute with an empty key");
  }
  auto r = std::make_shared<Resource>();
  r->attributes = std::move(attributes);
  return std::shared_ptr<const Resource>(std::move(r));
}

Client::~Client() = default;

base::Result<void> Client::Shutdown(const base::Context& ctx) {
  // The provider goes before its exporter because its shutdown still sends what the processor
  // holds, which needs an open exporter.
  if (logProvider) {
    if (auto st = logProvider->Shutdown(ctx); !st.ok()) return st;
  }
  if (logExporter) {
    if (auto st = logExporter->Shutdown(ctx); !st.ok()) return st;
  }
  if (traceProvider) {
    if (auto st = traceProvider->Shutdown(ctx); !st.ok()) return st;
  }
  if (traceExporter) {
    if (auto st = traceExporter->Shutdown(ctx); !st.ok()) return st;
  }
  if (meterProvider) {
    if (auto st = meterProvider->Shutdown(ctx); !st.ok()) return st;
  }
  if (metricExporter) {
    if (auto st = metricExporter->Shutdown(ctx); !st.ok()) return st;
  }
  return base::Ok();
}

base::Result<void> Shutdown(Client* client, const base::Context& ctx) {
  if (!client) return base::Ok();
  return client->Shutdown(ctx);
}

base::Result<std::unique_ptr<Client>> NewClient(const base::Logger& logger, const config::OTel& cfg,
                                                const ClientOptions& opts) {
  auto res = NewResource({base::A("service.name", "calvox")});
  if (!res.ok()) return res.error();
  const std::shared_ptr<const Resource> resource = *res;
  const ExporterOptions eopts{opts.exportTimeout};

  // The constructor is private and open to this friend function only, so make_unique could not
  // call it.
  std::unique_ptr<Client> c(new Client());

  if (!cfg.LogsEndpoint.empty()) {
    auto exp = NewOtlpLogExporter(cfg.LogsEndpoint, eopts);
    // Returning here destroys c together with the signals built before this one.
    if (!exp.ok()) return exp.error();
    auto proc = newProcessor(&NewSimpleLogProcessor, &NewBatchLogProcessor, *exp, cfg.LogsInterval, opts);
    c->logProvider = std::make_shared<LoggerProvider>(resource, proc);
    c->logExporter = *exp;
    logger.Info("OTel log exporter initialized", "endpoint", cfg.LogsEndpoint, "interval", cfg.LogsInterval);
  }

  if (!cfg.TracesEndpoint.empty()) {
    auto exp = NewOtlpSpanExporter(cfg.TracesEndpoint, eopts);
    if (!exp.ok()) return exp.error();
    auto proc = newProcessor(&NewSimpleSpanProcessor, &NewBatchSpanProcessor, *exp, cfg.TracesInterval, opts);
    c->traceProvider = std::make_shared<SdkTracerProvider>(resource, proc);
    // From here on GetTracer reaches this provider from anywhere in the process, and the
    // installation outlives a later failure in the metrics step.
    SetTracerProvider(c->traceProvider);
    c->traceExporter = *exp;
    logger.Info("OTel trace exporter initialized", "endpoint", cfg.TracesEndpoint, "interval", cfg.TracesInterval);
  }

  if (!cfg.MetricsEndpoint.empty()) {
    auto exp = NewOtlpMetricExporter(cfg.MetricsEndpoint, eopts);
    if (!exp.ok()) return exp.error();
    // The configuration has replaced an interval below 1 by its default
    // already; the reader itself never runs on a period of zero.
    auto reader =
        std::make_shared<PeriodicReader>(*exp, scaled(cfg.MetricsInterval, opts.intervalUnit), opts.exportTimeout);
    c->meterProvider = std::make_shared<SdkMeterProvider>(resource, reader);
    SetMeterProvider(c->meterProvider);
    c->metricExporter = *exp;
    logger.Info("OTel metric exporter initialized", "endpoint", cfg.MetricsEndpoint, "interval", cfg.MetricsInterval);
  }

  return c;
}

}  // namespace calvox::otel
