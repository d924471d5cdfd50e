/*
 * Runs an in-process gRPC server that stores trace, log and metric exports for a test to examine.
 * Each service passes its request to record, which waits while the collector is blocked, then
 * stores the request with its signal name and wakes the waiters. Handlers run on gRPC's threads,
 * so the stored data and the blocked flag are shared under one mutex, and one condition variable
 * serves both held requests and WaitFor. A test points an exporter at Endpoint and reads the
 * outcome through WaitFor or Snapshot.
 */
#pragma once
// A small OTLP collector for tests: the trace, logs and metrics services on
// a free loopback port, keeping every request it receives.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace calvox::otel::testing {

namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace collogs = opentelemetry::proto::collector::logs::v1;
namespace colmetrics = opentelemetry::proto::collector::metrics::v1;

class TestCollector {
 public:
  struct Received {
    std::vector<coltrace::ExportTraceServiceRequest> traces;
    std::vector<collogs::ExportLogsServiceRequest> logs;
    std::vector<colmetrics::ExportMetricsServiceRequest> metrics;
    std::vector<std::string> order;  // "traces", "logs", "metrics" in arrival order
  };

  // The services get this before the later members exist. They only store it, and no request can
  // arrive until the server starts in the body, when every member is built.
  TestCollector() : traces_(this), logs_(this), metrics_(this) {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, which gRPC writes to port_ when the server
    // starts.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&traces_);
    b.RegisterService(&logs_);
    b.RegisterService(&metrics_);
    server_ = b.BuildAndStart();
  }

  ~TestCollector() {
    // Held requests must be let go first, or they would sit out the one-second grace period of
    // Shutdown.
    Release();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }

  bool Started() const { return server_ && port_ > 0; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Makes the services hold every request until Release (or the caller gives up).
  void Block() {
    std::lock_guard<std::mutex> lock(mu_);
    blocked_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }

  Received Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

  // Waits until pred holds for what has been received, up to timeout.
  bool WaitFor(const std::function<bool(const Received&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    // pred runs with mu_ held, so it must not call Snapshot, Block or Release, which would lock
    // mu_ again.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
  }

 private:
  template <class Req, class Add>
  grpc::Status record(grpc::ServerContext* ctx, const Req& req, const char* signal, Add add) {
    std::unique_lock<std::mutex> lock(mu_);
    while (blocked_ && !ctx->IsCancelled()) cv_.wait_for(lock, std::chrono::milliseconds(10));
    // A request whose caller gave up is not stored, so an export that timed out while blocked does
    // not appear in received_.
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    add(received_, req);
    received_.order.push_back(signal);
    cv_.notify_all();
    return grpc::Status::OK;
  }

  class traceService final : public coltrace::TraceService::Service {
   public:
    explicit traceService(TestCollector* c) : c_(c) {}
    grpc::Status Export(grpc::ServerContext* ctx, const coltrace::ExportTraceServiceRequest* req,
                        coltrace::ExportTraceServiceResponse*) override {
      return c_->record(ctx, *req, "traces", [](Received& r, const auto& q) { r.traces.push_back(q); });
    }

   private:
    TestCollector* c_;
  };

  class logsService final : public collogs::LogsService::Service {
   public:
    explicit logsService(TestCollector* c) : c_(c) {}
    grpc::Status Export(grpc::ServerContext* ctx, const collogs::ExportLogsServiceRequest* req,
                        collogs::ExportLogsServiceResponse*) override {
      return c_->record(ctx, *req, "logs", [](Received& r, const auto& q) { r.logs.push_back(q); });
    }

   private:
    TestCollector* c_;
  };

  class metricsService final : public colmetrics::MetricsService::Service {
   public:
    explicit metricsService(TestCollector* c) : c_(c) {}
    grpc::Status Export(grpc::ServerContext* ctx, const colmetrics::ExportMetricsServiceRequest* req,
                        colmetrics::ExportMetricsServiceResponse*) override {
      return c_->record(ctx, *req, "metrics", [](Received& r, const auto& q) { r.metrics.push_back(q); });
    }

   private:
    TestCollector* c_;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool blocked_ = false;
  Received received_;
  int port_ = 0;
  traceService traces_;
  logsService logs_;
  metricsService metrics_;
  // Declared last and so destroyed first, before the services it has registered by pointer.
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace calvox::otel::testing
