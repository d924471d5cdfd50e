// The OTLP/gRPC exporters and the conversion of SDK data to the OTLP schema.
#include "internal/otel/exporter.hpp"

#include <grpcpp/grpcpp.h>

#include <limits>
#include <map>
#include <set>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "pkg/base/mutex.hpp"
#include "pkg/base/netaddr.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"

namespace calvox::otel {

namespace pbcommon = opentelemetry::proto::common::v1;
namespace pbresource = opentelemetry::proto::resource::v1;
namespace pbtrace = opentelemetry::proto::trace::v1;
namespace pblogs = opentelemetry::proto::logs::v1;
namespace pbmetrics = opentelemetry::proto::metrics::v1;
namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace collogs = opentelemetry::proto::collector::logs::v1;
namespace colmetrics = opentelemetry::proto::collector::metrics::v1;

const base::Error& ErrExporterShutdown() {
  return base::Sentinel([] { return "gRPC exporter is shutdown"; });
}

const base::Error& ErrCollectorUnreachable() {
  return base::Sentinel([] { return "collector unreachable"; });
}

namespace {

// ---- conversion

uint64_t unixNanos(base::WallTime t) {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

void setAnyValue(pbcommon::AnyValue* out, const base::Value& v) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::String:
      out->set_string_value(v.Str());
      break;
    case K::Int64:
      out->set_int_value(v.Int64());
      break;
    case K::Uint64:
      if (v.Uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out->set_int_value(static_cast<int64_t>(v.Uint64()));
      } else {
        out->set_string_value(v.String());
      }
      break;
    case K::Float64:
      out->set_double_value(v.Float64());
      break;
    case K::Bool:
      out->set_bool_value(v.Bool());
      break;
    case K::Duration:
      out->set_int_value(v.Int64());  // nanoseconds
      break;
    case K::Time:
      out->set_int_value(v.Int64());  // nanoseconds since the Unix epoch
      break;
    case K::Error:
      out->set_string_value(v.Err().Message());
      break;
    case K::List: {
      auto* arr = out->mutable_array_value();
      for (const auto& e : v.List()) setAnyValue(arr->add_values(), e);
      break;
    }
  }
}

template <class RepeatedKV>
void addAttrs(RepeatedKV* out, const std::vector<base::Attr>& attrs) {
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    setAnyValue(kv->mutable_value(), a.value);
  }
}

template <class RepeatedKV>
void addLogKVs(RepeatedKV* out, const std::vector<LogKeyValue>& kvs) {
  for (const auto& a : kvs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    if (a.value.isGroup) {
      addLogKVs(kv->mutable_value()->mutable_kvlist_value()->mutable_values(), a.value.group);
    } else {
      setAnyValue(kv->mutable_value(), a.value.value);
    }
  }
}

void setResource(pbresource::Resource* out, const std::shared_ptr<const Resource>& r) {
  if (r) addAttrs(out->mutable_attributes(), r->attributes);
}

void setScope(pbcommon::InstrumentationScope* out, const Scope& s) {
  out->set_name(s.name);
  if (!s.version.empty()) out->set_version(s.version);
}

template <size_t N>
std::string bytesOf(const std::array<uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}

// Finds or makes the entry for (resource, scope), keeping first-seen order.
template <class Key, class T, class Make>
T* groupFor(std::map<Key, T*>& index, const Key& key, Make make) {
  auto it = index.find(key);
  if (it != index.end()) return it->second;
  T* t = make();
  index.emplace(key, t);
  return t;
}

using GroupKey = std::pair<const Resource*, std::pair<std::string, std::string>>;

void toRequest(const std::vector<SpanData>& spans, coltrace::ExportTraceServiceRequest& req) {
  std::map<const Resource*, pbtrace::ResourceSpans*> byResource;
  std::map<GroupKey, pbtrace::ScopeSpans*> byScope;
  for (const auto& s : spans) {
    auto* rs = groupFor(byResource, s.resource.get(), [&] {
      auto* x = req.add_resource_spans();
      setResource(x->mutable_resource(), s.resource);
      return x;
    });
    auto* ss = groupFor(byScope, GroupKey{s.resource.get(), {s.scope.name, s.scope.version}}, [&] {
      auto* x = rs->add_scope_spans();
      setScope(x->mutable_scope(), s.scope);
      return x;
    });
    auto* p = ss->add_spans();
    p->set_trace_id(bytesOf(s.context.TraceId()));
    p->set_span_id(bytesOf(s.context.SpanId()));
    bool hasParent = false;
    for (uint8_t b : s.parentSpanId) hasParent |= b != 0;
    if (hasParent) p->set_parent_span_id(bytesOf(s.parentSpanId));
    p->set_flags(s.context.IsSampled() ? 1 : 0);
    p->set_name(s.name);
    p->set_kind(static_cast<pbtrace::Span::SpanKind>(static_cast<int>(s.kind)));
    p->set_start_time_unix_nano(unixNanos(s.start));
    p->set_end_time_unix_nano(unixNanos(s.end));
    addAttrs(p->mutable_attributes(), s.attributes);
    p->set_dropped_attributes_count(s.droppedAttributes);
    for (const auto& ev : s.events) {
      auto* e = p->add_events();
      e->set_time_unix_nano(unixNanos(ev.time));
      e->set_name(ev.name);
      addAttrs(e->mutable_attributes(), ev.attributes);
    }
    p->set_dropped_events_count(s.droppedEvents);
    switch (s.status) {
      case StatusCode::Unset:
        break;
      case StatusCode::Ok:
        p->mutable_status()->set_code(pbtrace::Status::STATUS_CODE_OK);
        break;
      case StatusCode::Error:
        p->mutable_status()->set_code(pbtrace::Status::STATUS_CODE_ERROR);
        p->mutable_status()->set_message(s.statusDescription);
        break;
    }
  }
}

void toRequest(const std::vector<LogRecordData>& records, collogs::ExportLogsServiceRequest& req) {
  std::map<const Resource*, pblogs::ResourceLogs*> byResource;
  std::map<GroupKey, pblogs::ScopeLogs*> byScope;
  for (const auto& r : records) {
    auto* rl = groupFor(byResource, r.resource.get(), [&] {
      auto* x = req.add_resource_logs();
      setResource(x->mutable_resource(), r.resource);
      return x;
    });
    auto* sl = groupFor(byScope, GroupKey{r.resource.get(), {r.scope.name, r.scope.version}}, [&] {
      auto* x = rl->add_scope_logs();
      setScope(x->mutable_scope(), r.scope);
      return x;
    });
    auto* p = sl->add_log_records();
    p->set_time_unix_nano(unixNanos(r.time));
    p->set_observed_time_unix_nano(unixNanos(r.observedTime));
    // The logger's levels (DEBUG -4, INFO 0, WARN 4, ERROR 8) sit 9 below
    // the OTLP severity numbers (DEBUG 5, INFO 9, WARN 13, ERROR 17).
    int sev = static_cast<int>(r.level) + 9;
    sev = std::clamp(sev, 1, 24);
    p->set_severity_number(static_cast<pblogs::SeverityNumber>(sev));
    p->set_severity_text(base::LevelString(r.level));
    p->mutable_body()->set_string_value(r.body);
    addLogKVs(p->mutable_attributes(), r.attributes);
    if (r.span.IsValid()) {
      p->set_trace_id(bytesOf(r.span.TraceId()));
      p->set_span_id(bytesOf(r.span.SpanId()));
      p->set_flags(r.span.IsSampled() ? 1 : 0);
    }
  }
}

void toRequest(const ResourceMetrics& m, colmetrics::ExportMetricsServiceRequest& req) {
  auto* rm = req.add_resource_metrics();
  setResource(rm->mutable_resource(), m.resource);
  std::map<std::pair<std::string, std::string>, pbmetrics::ScopeMetrics*> byScope;
  for (const auto& md : m.metrics) {
    auto* sm = groupFor(byScope, std::make_pair(md.scope.name, md.scope.version), [&] {
      auto* x = rm->add_scope_metrics();
      setScope(x->mutable_scope(), md.scope);
      return x;
    });
    auto* metric = sm->add_metrics();
    metric->set_name(md.name);
    metric->set_description(md.description);
    metric->set_unit(md.unit);
    auto* g = metric->mutable_gauge();
    for (const auto& pt : md.points) {
      auto* dp = g->add_data_points();
      addAttrs(dp->mutable_attributes(), pt.attributes);
      dp->set_start_time_unix_nano(unixNanos(pt.start));
      dp->set_time_unix_nano(unixNanos(pt.time));
      dp->set_as_int(pt.value);
    }
  }
}

// ---- the connection

const char* codeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

std::chrono::system_clock::time_point toSystem(base::TimePoint t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - base::Clock::now());
}

// One exporter's channel and stub. Export calls run concurrently; Shutdown
// cuts the calls in flight and refuses later ones.
template <class Service, class Request, class Response>
class grpcExporter {
 public:
  grpcExporter(const std::string& endpoint, ExporterOptions opts, const char* signal, bool errorOnSecondShutdown)
      : opts_(opts), signal_(signal), errorOnSecondShutdown_(errorOnSecondShutdown) {
    grpc::ChannelArguments args;
    // A collector that comes back is found again within seconds. (The
    // minimum reconnect back-off, which is also the connection attempt's
    // time-out, keeps its default.)
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
    auto channel = grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), args);
    stub_ = std::shared_ptr<typename Service::Stub>(Service::NewStub(channel));
  }

  base::Result<void> Export(const base::Context& ctx, const Request& req) {
    if (auto err = ctx.Err(); !err.ok()) return base::Wrap(std::string(signal_) + " export", err);
    grpc::ClientContext cc;
    std::shared_ptr<typename Service::Stub> stub;
    {
      base::MutexLock lock(mu_);
      if (shutdown_) return ErrExporterShutdown();
      stub = stub_;
      inFlight_.insert(&cc);
    }
    // When the context's deadline bounds the call, gRPC's clock and the
    // context's timer race to end it: either way it reads as the context's
    // deadline.
    const base::TimePoint own = base::Clock::now() + opts_.timeout;
    const bool ctxBound = ctx.DeadlineOr() <= own;
    cc.set_deadline(toSystem(std::min(own, ctx.DeadlineOr())));
    cc.set_wait_for_ready(false);
    uint64_t sub = ctx.Done().Subscribe([&cc] { cc.TryCancel(); });
    Response resp;
    grpc::Status st = stub->Export(&cc, req, &resp);
    if (sub) ctx.Done().Unsubscribe(sub);
    {
      base::MutexLock lock(mu_);
      inFlight_.erase(&cc);
    }
    if (st.ok()) return base::Ok();
    base::Error cerr = ctx.Err();
    if (cerr.ok() && ctxBound && st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
      cerr = base::ErrDeadlineExceeded();
    if (!cerr.ok()) {
      // The caller's deadline or cancellation cut the call.
      return base::WithCause(std::string(signal_) + " export: " + cerr.Message(),
                             base::Join(cerr, ErrCollectorUnreachable()));
    }
    std::string text = std::string(signal_) + " export: rpc error: code = " + codeName(st.error_code()) +
                       " desc = " + st.error_message();
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE || st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      return base::WithCause(std::move(text), ErrCollectorUnreachable());
    }
    return base::New(std::move(text));
  }

  base::Result<void> Shutdown(const base::Context& ctx) {
    base::MutexLock lock(mu_);
    if (shutdown_) return errorOnSecondShutdown_ ? base::Result<void>(ErrExporterShutdown()) : base::Ok();
    shutdown_ = true;
    for (auto* cc : inFlight_) cc->TryCancel();
    stub_.reset();
    return !ctx.Err().ok() ? base::Result<void>(ctx.Err()) : base::Ok();
  }

 private:
  const ExporterOptions opts_;
  const char* const signal_;
  const bool errorOnSecondShutdown_;
  base::Mutex mu_;
  bool shutdown_ GUARDED_BY(mu_) = false;
  std::shared_ptr<typename Service::Stub> stub_ GUARDED_BY(mu_);
  std::set<grpc::ClientContext*> inFlight_ GUARDED_BY(mu_);
};

class otlpSpanExporter final : public SpanExporter {
 public:
  otlpSpanExporter(const std::string& endpoint, ExporterOptions opts) : g_(endpoint, opts, "traces", false) {}
  base::Result<void> Export(const base::Context& ctx, const std::vector<SpanData>& spans) override {
    coltrace::ExportTraceServiceRequest req;
    toRequest(spans, req);
    return g_.Export(ctx, req);
  }
  base::Result<void> Shutdown(const base::Context& ctx) override { return g_.Shutdown(ctx); }

 private:
  grpcExporter<coltrace::TraceService, coltrace::ExportTraceServiceRequest, coltrace::ExportTraceServiceResponse> g_;
};

class otlpLogExporter final : public LogExporter {
 public:
  otlpLogExporter(const std::string& endpoint, ExporterOptions opts) : g_(endpoint, opts, "logs", false) {}
  base::Result<void> Export(const base::Context& ctx, const std::vector<LogRecordData>& records) override {
    collogs::ExportLogsServiceRequest req;
    toRequest(records, req);
    return g_.Export(ctx, req);
  }
  base::Result<void> Shutdown(const base::Context& ctx) override { return g_.Shutdown(ctx); }

 private:
  grpcExporter<collogs::LogsService, collogs::ExportLogsServiceRequest, collogs::ExportLogsServiceResponse> g_;
};

class otlpMetricExporter final : public MetricExporter {
 public:
  otlpMetricExporter(const std::string& endpoint, ExporterOptions opts) : g_(endpoint, opts, "metrics", true) {}
  base::Result<void> Export(const base::Context& ctx, const ResourceMetrics& m) override {
    colmetrics::ExportMetricsServiceRequest req;
    toRequest(m, req);
    return g_.Export(ctx, req);
  }
  base::Result<void> Shutdown(const base::Context& ctx) override { return g_.Shutdown(ctx); }

 private:
  grpcExporter<colmetrics::MetricsService, colmetrics::ExportMetricsServiceRequest,
               colmetrics::ExportMetricsServiceResponse>
      g_;
};

}  // namespace

base::Result<void> ValidateEndpoint(std::string_view endpoint) {
  auto hp = base::SplitHostPort(endpoint);
  if (!hp.ok()) return base::Wrap("invalid endpoint " + base::Quote(endpoint), hp.error());
  for (unsigned char c : hp->host) {
    if (c <= ' ' || c == 0x7f) {
      return base::New("invalid endpoint " + base::Quote(endpoint) + ": host holds a blank or control character");
    }
  }
  auto port = base::ParseUint(hp->port, 16);
  if (!port.ok())
    return base::New("invalid endpoint " + base::Quote(endpoint) + ": invalid port " + base::Quote(hp->port));
  return base::Ok();
}

base::Result<std::shared_ptr<SpanExporter>> NewOtlpSpanExporter(const std::string& endpoint, ExporterOptions opts) {
  if (auto st = ValidateEndpoint(endpoint); !st.ok()) return st.error();
  return std::shared_ptr<SpanExporter>(std::make_shared<otlpSpanExporter>(endpoint, opts));
}

base::Result<std::shared_ptr<LogExporter>> NewOtlpLogExporter(const std::string& endpoint, ExporterOptions opts) {
  if (auto st = ValidateEndpoint(endpoint); !st.ok()) return st.error();
  return std::shared_ptr<LogExporter>(std::make_shared<otlpLogExporter>(endpoint, opts));
}

base::Result<std::shared_ptr<MetricExporter>> NewOtlpMetricExporter(const std::string& endpoint, ExporterOptions opts) {
  if (auto st = ValidateEndpoint(endpoint); !st.ok()) return st.error();
  return std::shared_ptr<MetricExporter>(std::make_shared<otlpMetricExporter>(endpoint, opts));
}

}  // namespace calvox::otel
