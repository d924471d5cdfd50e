#include "internal/otel/api/otel.hpp"

#include <atomic>
#include <random>

#include "pkg/base/mutex.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/strings.hpp"

namespace calvox::otel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <size_t N>
std::string toHex(const std::array<uint8_t, N>& a) {
  std::string s(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    s[2 * i] = kHex[a[i] >> 4];
    s[2 * i + 1] = kHex[a[i] & 0xf];
  }
  return s;
}

template <size_t N>
bool nonZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return true;
  }
  return false;
}

// The key of the current span in a Context.
const char kSpanKey = 0;

struct SpanHolder {
  std::shared_ptr<Span> span;
};

class nonRecordingSpan final : public Span {
 public:
  explicit nonRecordingSpan(const SpanContext& sc) : sc_(sc) {}
  SpanContext GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetName(std::string_view) override {}
  void SetAttributes(const std::vector<base::Attr>&) override {}
  void AddEvent(std::string_view, const std::vector<base::Attr>&) override {}
  void RecordError(const base::Error&, const std::vector<base::Attr>&) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void End() override {}

 private:
  SpanContext sc_;
};

const std::shared_ptr<Span>& emptySpan() {
  static const std::shared_ptr<Span> s = std::make_shared<nonRecordingSpan>(SpanContext{});
  return s;
}

// ---- no-op providers

class noopTracer final : public Tracer {
 public:
  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& parent, std::string_view,
                                                        const SpanStartOptions&) override {
    // A non-recording parent is carried on (its ids stay visible to the
    // callee); anything else gives a span without ids.
    std::shared_ptr<Span> span = SpanFromContext(parent);
    // The parent already carries what the callee is to see: no context of
    // its own is needed.
    if (!span->IsRecording()) return {parent, span};
    span = emptySpan();
    return {ContextWithSpan(parent, span), span};
  }
  bool Enabled() const override { return false; }
};

class noopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view, std::string_view) override {
    static const std::shared_ptr<Tracer> t = std::make_shared<noopTracer>();
    return t;
  }
};

class noopRegistration final : public Registration {
 public:
  base::Result<void> Unregister() override { return base::Ok(); }
};

class noopMeter final : public Meter {
 public:
  base::Result<std::shared_ptr<const Int64ObservableGauge>> NewInt64ObservableGauge(std::string_view name,
                                                                                    InstrumentOptions opts) override {
    if (auto st = ValidateInstrumentName(name); !st.ok()) return st.error();
    return std::make_shared<const Int64ObservableGauge>(std::string(name), std::move(opts));
  }
  base::Result<std::shared_ptr<Registration>> RegisterCallback(
      Callback, std::vector<std::shared_ptr<const Int64ObservableGauge>>) override {
    return std::shared_ptr<Registration>(std::make_shared<noopRegistration>());
  }
};

class noopMeterProvider final : public MeterProvider {
 public:
  std::shared_ptr<Meter> GetMeter(std::string_view, std::string_view) override {
    static const std::shared_ptr<Meter> m = std::make_shared<noopMeter>();
    return m;
  }
};

// ---- process-wide providers

class delegatedRegistration;

struct globalState {
  base::Mutex mu;
  std::shared_ptr<TracerProvider> tracerProvider GUARDED_BY(mu);  // installed, or null
  std::shared_ptr<MeterProvider> meterProvider GUARDED_BY(mu);    // installed, or null
  std::vector<std::weak_ptr<delegatedRegistration>> registrations GUARDED_BY(mu);
};

globalState& globals() {
  static globalState* g = new globalState();  // never destroyed: used until the process ends
  return *g;
}

std::shared_ptr<TracerProvider> installedTracerProvider() {
  auto& g = globals();
  base::MutexLock lock(g.mu);
  return g.tracerProvider;
}

// A tracer of the default provider: every Start goes to the provider
// installed at that moment (no-op while there is none).
class delegatingTracer final : public Tracer {
 public:
  delegatingTracer(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& parent, std::string_view name,
                                                        const SpanStartOptions& opts) override {
    return current()->Start(parent, name, opts);
  }
  bool Enabled() const override { return current()->Enabled(); }

 private:
  // The installed provider's tracer (the no-op one while none is).
  std::shared_ptr<Tracer> current() const {
    std::shared_ptr<TracerProvider> p = installedTracerProvider();
    base::MutexLock lock(mu_);
    if (p != for_ || !tracer_) {
      for_ = p;
      tracer_ = p ? p->GetTracer(name_, version_) : NewNoopTracerProvider()->GetTracer(name_, version_);
    }
    return tracer_;
  }

  const std::string name_;
  const std::string version_;
  mutable base::Mutex mu_;
  mutable std::shared_ptr<TracerProvider> for_ GUARDED_BY(mu_);
  mutable std::shared_ptr<Tracer> tracer_ GUARDED_BY(mu_);
};

class delegatingTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version) override {
    return std::make_shared<delegatingTracer>(std::string(name), std::string(version));
  }
};

// A registration made through the default meter provider: it lives on the
// provider installed at the time and moves along with every installation.
class delegatedRegistration final : public Registration, public std::enable_shared_from_this<delegatedRegistration> {
 public:
  delegatedRegistration(std::string meter, std::string version, Callback cb,
                        std::vector<std::shared_ptr<const Int64ObservableGauge>> instruments)
      : meter_(std::move(meter)),
        version_(std::move(version)),
        cb_(std::move(cb)),
        instruments_(std::move(instruments)) {}

  // Moves the callback to provider p (null: no-op). Called with the global
  // lock held, so installations and moves are ordered.
  void moveTo(const std::shared_ptr<MeterProvider>& p) {
    std::shared_ptr<Registration> old;
    {
      base::MutexLock lock(mu_);
      if (done_) return;
      old = std::move(real_);
      real_.reset();
    }
    if (old) (void)old->Unregister();
    if (!p) return;
    auto r = p->GetMeter(meter_, version_)->RegisterCallback(cb_, instruments_);
    if (!r.ok()) return;
    base::MutexLock lock(mu_);
    if (done_) {
      (void)(*r)->Unregister();
      return;
    }
    real_ = *r;
  }

  base::Result<void> Unregister() override {
    std::shared_ptr<Registration> real;
    {
      base::MutexLock lock(mu_);
      done_ = true;
      real = std::move(real_);
      real_.reset();
    }
    if (real) return real->Unregister();
    return base::Ok();
  }

 private:
  const std::string meter_;
  const std::string version_;
  const Callback cb_;
  const std::vector<std::shared_ptr<const Int64ObservableGauge>> instruments_;
  base::Mutex mu_;
  bool done_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Registration> real_ GUARDED_BY(mu_);
};

class delegatingMeter final : public Meter {
 public:
  delegatingMeter(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

  base::Result<std::shared_ptr<const Int64ObservableGauge>> NewInt64ObservableGauge(std::string_view name,
                                                                                    InstrumentOptions opts) override {
    if (auto st = ValidateInstrumentName(name); !st.ok()) return st.error();
    return std::make_shared<const Int64ObservableGauge>(std::string(name), std::move(opts));
  }

  base::Result<std::shared_ptr<Registration>> RegisterCallback(
      Callback cb, std::vector<std::shared_ptr<const Int64ObservableGauge>> instruments) override {
    if (!cb) return base::New("metric callback is empty");
    auto reg = std::make_shared<delegatedRegistration>(name_, version_, std::move(cb), std::move(instruments));
    auto& g = globals();
    base::MutexLock lock(g.mu);
    // Drop entries of registrations that are gone.
    std::erase_if(g.registrations, [](const std::weak_ptr<delegatedRegistration>& w) { return w.expired(); });
    g.registrations.push_back(reg);
    reg->moveTo(g.meterProvider);
    return std::shared_ptr<Registration>(reg);
  }

 private:
  const std::string name_;
  const std::string version_;
};

class delegatingMeterProvider final : public MeterProvider {
 public:
  std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version) override {
    return std::make_shared<delegatingMeter>(std::string(name), std::string(version));
  }
};

const std::shared_ptr<TracerProvider>& defaultTracerProvider() {
  static const std::shared_ptr<TracerProvider> p = std::make_shared<delegatingTracerProvider>();
  return p;
}

const std::shared_ptr<MeterProvider>& defaultMeterProvider() {
  static const std::shared_ptr<MeterProvider> p = std::make_shared<delegatingMeterProvider>();
  return p;
}

std::mt19937_64& idGenerator(base::Mutex*& mu) {
  static base::Mutex m;
  static std::mt19937_64 gen = [] {
    uint64_t seed[2];
    base::SecureRandomBytes(seed, sizeof seed);
    std::seed_seq seq{static_cast<uint32_t>(seed[0]), static_cast<uint32_t>(seed[0] >> 32),
                      static_cast<uint32_t>(seed[1]), static_cast<uint32_t>(seed[1] >> 32)};
    return std::mt19937_64(seq);
  }();
  mu = &m;
  return gen;
}

template <size_t N>
std::array<uint8_t, N> randomID() {
  std::array<uint8_t, N> id{};
  base::Mutex* mu = nullptr;
  auto& gen = idGenerator(mu);
  base::MutexLock lock(*mu);
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = gen();
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
  } while (!nonZero(id));
  return id;
}

}  // namespace

bool SpanContext::HasTraceID() const { return nonZero(trace_); }
bool SpanContext::HasSpanID() const { return nonZero(span_); }
std::string SpanContext::TraceIDHex() const { return toHex(trace_); }
std::string SpanContext::SpanIDHex() const { return toHex(span_); }

base::Context ContextWithSpan(const base::Context& parent, std::shared_ptr<Span> span) {
  auto holder = std::make_shared<const SpanHolder>(SpanHolder{span ? std::move(span) : emptySpan()});
  return base::WithValue(parent, &kSpanKey, holder);
}

std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  auto holder = ctx.ValueAs<SpanHolder>(&kSpanKey);
  if (!holder || !holder->span) return emptySpan();
  return holder->span;
}

std::shared_ptr<Span> SpanFromContext(const base::Context* ctx) {
  if (!ctx) return emptySpan();
  return SpanFromContext(*ctx);
}

SpanContext SpanContextFromContext(const base::Context* ctx) { return SpanFromContext(ctx)->GetSpanContext(); }

std::shared_ptr<Span> NonRecordingSpan(const SpanContext& sc) { return std::make_shared<nonRecordingSpan>(sc); }

base::Result<void> ValidateInstrumentName(std::string_view name) {
  auto fail = [&](const char* why) {
    return base::Result<void>(base::New("invalid instrument name " + base::Quote(name) + ": " + why));
  };
  if (name.empty()) return fail("name is empty");
  if (name.size() > 255) return fail("name is longer than 255 characters");
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return fail("name must start with a letter");
  for (char c : name) {
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '/')) {
      return fail("name may hold only letters, digits, '_', '.', '-' and '/'");
    }
  }
  return base::Ok();
}

std::shared_ptr<TracerProvider> NewNoopTracerProvider() {
  static const std::shared_ptr<TracerProvider> p = std::make_shared<noopTracerProvider>();
  return p;
}

std::shared_ptr<MeterProvider> NewNoopMeterProvider() {
  static const std::shared_ptr<MeterProvider> p = std::make_shared<noopMeterProvider>();
  return p;
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  if (!provider || provider == defaultTracerProvider()) return;
  auto& g = globals();
  base::MutexLock lock(g.mu);
  g.tracerProvider = std::move(provider);
}

void SetMeterProvider(std::shared_ptr<MeterProvider> provider) {
  if (!provider || provider == defaultMeterProvider()) return;
  auto& g = globals();
  base::MutexLock lock(g.mu);
  g.meterProvider = std::move(provider);
  std::erase_if(g.registrations, [](const std::weak_ptr<delegatedRegistration>& w) { return w.expired(); });
  for (auto& w : g.registrations) {
    if (auto r = w.lock()) r->moveTo(g.meterProvider);
  }
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  if (auto p = installedTracerProvider()) return p;
  return defaultTracerProvider();
}

std::shared_ptr<MeterProvider> GetMeterProvider() {
  auto& g = globals();
  {
    base::MutexLock lock(g.mu);
    if (g.meterProvider) return g.meterProvider;
  }
  return defaultMeterProvider();
}

std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version) {
  return GetTracerProvider()->GetTracer(name, version);
}

std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version) {
  return GetMeterProvider()->GetMeter(name, version);
}

TraceID NewTraceID() { return randomID<16>(); }
SpanID NewSpanID() { return randomID<8>(); }

void SetError(Span& span, const base::Error& err, std::string_view status) {
  span.RecordError(err);
  span.SetStatus(StatusCode::Error, status.empty() ? std::string_view(err.Message()) : status);
}

void EndWithOk(const std::shared_ptr<Span>& span, std::string_view text) {
  span->SetStatus(StatusCode::Ok, text);
  span->End();
}

base::Error EndWithError(const std::shared_ptr<Span>& span, const base::Error& err) {
  SetError(*span, err);
  span->End();
  return err;
}

}  // namespace calvox::otel
