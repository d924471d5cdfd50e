// The registration with the PBX: one REGISTER exchange with one digest
// retry, the granted expiry, and the refresh before it runs out.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/stack_internal.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/poller.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/sequence.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/task.hpp"

namespace calvox::sip::stack {

namespace {

// The first retry of a failed refresh; each further one doubles, up to a
// quarter of the expiry.
constexpr base::Duration kRetryFirst = std::chrono::seconds(30);
// The refresh interval while no positive expiry is known.
constexpr base::Duration kRefreshFloor = std::chrono::seconds(30);

base::Duration seconds(int64_t s) { return std::chrono::seconds(s); }

// The most a pacer keeps track of: a rate above it is taken as it.
constexpr int64_t kMaxRate = 100000;
constexpr int64_t kDefaultRegisterRate = 4000;

// The refreshes of every stack in flight at once: a due refresh starts while
// fewer than kRefreshesInFlight are in flight, else it waits its turn; none
// holds a thread while the PBX answers.
base::Limiter& refreshLimiter() {
  static const std::shared_ptr<base::Limiter> limiter = base::Limiter::New(kRefreshesInFlight);
  return *limiter;
}

// Calls then(true) once the process's pace lets one more REGISTER go, at
// once on the calling task when it does now, else on a task started through
// run (base::Go when null) when its turn comes; then(false) when ctx ended
// first. Holds no thread meanwhile.
void whenRegisterTurn(const base::Context& ctx, const braxo::Client::Executor& run, std::function<void(bool)> then) {
  const base::TimePoint now = base::Now();
  const base::TimePoint at = internal::registerPacer().Reserve(now);
  if (at <= now) return then(true);
  struct turn {
    base::Context ctx;
    std::function<void(bool)> then;
    braxo::Client::Executor run;
    std::atomic<bool> once{false};
    base::Mutex mu;
    std::shared_ptr<base::Timer> timer GUARDED_BY(mu);
    uint64_t ctxSub GUARDED_BY(mu) = 0;
    bool finished GUARDED_BY(mu) = false;
  };
  auto t = std::make_shared<turn>();
  t->ctx = ctx;
  t->then = std::move(then);
  t->run = run ? run : braxo::Client::Executor([](std::function<void()> fn) { base::Go(std::move(fn)); });
  auto finish = [t](bool due) {
    if (t->once.exchange(true)) return;
    t->run([t, due] {
      std::shared_ptr<base::Timer> timer;
      uint64_t sub = 0;
      {
        base::MutexLock lk(t->mu);
        t->finished = true;
        timer = std::move(t->timer);
        sub = std::exchange(t->ctxSub, 0);
      }
      if (timer) timer->Stop();
      if (sub) t->ctx.Done().Unsubscribe(sub);
      auto then = std::move(t->then);
      then(due);
    });
  };
  auto timer = base::AfterFunc(at - now, [finish] { finish(true); });
  uint64_t sub = ctx.Done().Subscribe([finish] { finish(false); });
  bool late = false;
  {
    base::MutexLock lk(t->mu);
    late = t->finished;
    if (!late) {
      t->timer = timer;
      t->ctxSub = sub;
    }
  }
  if (!late) return;
  timer->Stop();
  if (sub) ctx.Done().Unsubscribe(sub);
}

// Where the steps of a paced exchange with a PBX known by address run: an
// answer's continuation (it computes, sends without waiting and arms
// timers) on the thread that read the answer, once that read is handed on,
// sparing a hand-over per answer; anywhere else on a compute task.
void runWhereReadOrCompute(std::function<void()> fn) {
  if (!base::RunAfterBatch(fn)) base::GoCompute(std::move(fn));
}

}  // namespace

void SetRegisterRate(int64_t perSecond) { internal::registerPacer().SetRate(perSecond); }

namespace internal {

RatePacer& registerPacer() {
  static RatePacer pacer(kDefaultRegisterRate);
  return pacer;
}

void RatePacer::SetRate(int64_t rate) {
  const size_t n = static_cast<size_t>(std::clamp<int64_t>(rate, 1, kMaxRate));
  base::MutexLock lk(mu_);
  if (n == ring_.size()) return;
  // The sends kept, oldest first, as many as the new ring holds.
  std::vector<base::TimePoint> kept;
  for (size_t i = 0; i < filled_; ++i) kept.push_back(ring_[(next_ + ring_.size() - filled_ + i) % ring_.size()]);
  if (kept.size() > n) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(n));
  ring_.assign(n, base::TimePoint{});
  std::copy(kept.begin(), kept.end(), ring_.begin());
  filled_ = kept.size();
  next_ = filled_ % n;
}

base::TimePoint RatePacer::Reserve(base::TimePoint now) {
  base::MutexLock lk(mu_);
  base::TimePoint at = std::max(now, last_);
  // Full: the send `rate` sends back must be a second old.
  if (filled_ == ring_.size()) at = std::max(at, ring_[next_] + std::chrono::seconds(1));
  ring_[next_] = at;
  next_ = (next_ + 1) % ring_.size();
  filled_ = std::min(filled_ + 1, ring_.size());
  last_ = at;
  ++reserved_;
  return at;
}

}  // namespace internal

// One exchange while the PBX answers; the deadline ends with it.
struct Stack::registrationContext {
  base::Context ctx;
  base::CancelFunc release;
  braxo::ClientPtr client;
  braxo::sip::RequestPtr request;
  std::string operation;
  // Registrations and refreshes go at the process's pace; an unregistration
  // does not: a stop is bounded by the stops in flight, and a location that
  // gives its users up must be done within seconds.
  bool paced = true;
  // Where the exchange's steps run: a burst of registrations computes and
  // sends on the thread that read the answer or on as many threads as there
  // are cores (runWhereReadOrCompute), a burst of unregistrations on a lane
  // as wide (base::GoBrief: the stop's last step waits a moment for the
  // poller and the user agent), and the exchanges with a PBX known by name
  // (each send may look it up) on the pool itself.
  braxo::Client::Executor run;

  registrationContext() = default;
  registrationContext(const registrationContext&) = delete;
  registrationContext& operator=(const registrationContext&) = delete;
  ~registrationContext() {
    if (release) release();
  }
};

namespace {

// A span that ends with the step it stands for: done's outcome is recorded on
// it (ok with okText, a literal: the closure holds no text of its own), then
// handed on.
Stack::RegisterDone endingSpan(std::shared_ptr<otel::Span> span, const char* okText, Stack::RegisterDone done) {
  return [span = std::move(span), okText, done = std::move(done)](base::Result<void> r) {
    if (r.ok()) {
      span->SetStatus(otel::StatusCode::Ok, okText);
    } else {
      otel::SetError(*span, r.error());
    }
    span->End();
    done(std::move(r));
  };
}

}  // namespace

namespace internal {

base::Result<int64_t> extractExpiresFromResponse(const braxo::sip::Response& res, const base::Logger* log) {
  if (auto contact = res.Contact(); contact && contact->Params.IsPresent()) {
    auto [value, ok] = contact->Params.Get("expires");
    if (ok) {
      if (log) log->Debug("Extracted expires from Contact header", "expires", value);
      return base::ParseInt(value);
    }
  }
  if (auto h = res.GetHeader("Expires")) {
    std::string value = h->Value();
    if (log) log->Debug("Extracted expires from Expires header", "expires", value);
    return base::ParseInt(value);
  }
  return base::New("no expires information found in response");
}

int64_t refreshSeconds(int64_t expires, double r) {
  double percent = 80.0 + 10.0 * r;
  return static_cast<int64_t>(static_cast<double>(expires) * percent / 100.0);
}

}  // namespace internal

// ---------------------------------------------------------------- the request

std::shared_ptr<braxo::sip::ContactHeader> Stack::createContactHeaderWithExpires(int64_t expires) {
  auto c = std::make_shared<braxo::sip::ContactHeader>();
  c->Address = GetLocalAddress();
  c->Params = braxo::sip::HeaderParams::New(1);
  c->Params.Add("expires", std::to_string(expires));
  return c;
}

std::shared_ptr<braxo::sip::FromHeader> Stack::createFromHeader(const std::string& displayName) {
  auto f = std::make_shared<braxo::sip::FromHeader>();
  f->DisplayName = displayName;
  f->Address = GetLocalAddress();
  f->Params = braxo::sip::HeaderParams::New(1);
  f->Params.Add("tag", utils::GenerateRandomTag());
  return f;
}

std::shared_ptr<braxo::sip::Request> Stack::createRegisterRequest(int64_t expires) {
  braxo::sip::Uri uri;
  uri.User = config_->UserName;
  uri.Host = config_->Host;
  uri.Port = static_cast<int>(config_->Port);
  auto req = braxo::sip::NewRequest(braxo::sip::REGISTER, uri);
  req->AppendHeader(createContactHeaderWithExpires(expires));
  req->AppendHeader(createFromHeader(config_->UserName));
  return req;
}

// ---------------------------------------------------------------- one exchange

base::Result<void> Stack::registerStack(const base::Context& ctx, int64_t expires) {
  return base::AwaitCallback<base::Result<void>>(
      [&](RegisterDone done) { registerStackThen(ctx, expires, std::move(done)); });
}

void Stack::registerStackThen(const base::Context& ctx, int64_t expires, RegisterDone done, bool doneWhereRead) {
  auto [rctx, span] = startSpan(&ctx, "stack.register", base::Attrs("sip.expires", expires));
  performRegistrationThen(
      rctx, expires, "registration",
      endingSpan(span, "registration successful",
                 [self = shared_from_this(), done = std::move(done), doneWhereRead](base::Result<void> r) mutable {
                   if (r.ok()) {
                     base::WriterLock lk(self->mu_);
                     self->registered_ = true;
                   }
                   if (doneWhereRead || !base::Poller::OnPollerThread()) return done(std::move(r));
                   base::GoCompute([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
                 }));
}

base::Result<void> Stack::unregister(const base::Context& ctx) {
  return base::AwaitCallback<base::Result<void>>([&](RegisterDone done) { unregisterThen(ctx, std::move(done)); });
}

void Stack::unregisterThen(const base::Context& ctx, RegisterDone done) {
  auto [rctx, span] = startSpan(&ctx, "stack.unregister");
  performRegistrationThen(rctx, 0, "unregistration", endingSpan(span, "unregistration successful", std::move(done)));
}

base::Result<void> Stack::performRegistration(const base::Context& ctx, int64_t expires, const std::string& operation) {
  return base::AwaitCallback<base::Result<void>>(
      [&](RegisterDone done) { performRegistrationThen(ctx, expires, operation, std::move(done)); });
}

void Stack::performRegistrationThen(const base::Context& ctx, int64_t expires, const std::string& operation,
                                    RegisterDone done) {
  auto [pctx, span] =
      startSpan(&ctx, "stack.perform_registration", base::Attrs("sip.operation", operation, "sip.expires", expires));
  done = endingSpan(span, "registration performed", std::move(done));
  auto client = GetClient();
  if (!client) {
    base::Error err = base::New("registration failed, missing sip client");
    log_.Error(err.Message());
    return done(err);
  }
  auto rc = std::make_shared<registrationContext>();
  rc->client = client;
  rc->request = createRegisterRequest(expires);
  rc->operation = operation;
  rc->paced = expires > 0;
  if (pbxIsIpLiteral()) rc->run = rc->paced ? runWhereReadOrCompute : base::GoBrief;
  std::tie(rc->ctx, rc->release) = base::WithTimeout(pctx, seconds(expires > 0 ? expires : 5));
  span->SetAttr("sip.uri", rc->request->Recipient.String());

  // The PBX may send its first request as soon as it has the binding: its
  // addresses are known before the REGISTER leaves.
  if (expires > 0) resolvePbx(pctx);
  sendRequestThen(pctx, rc,
                  [self = shared_from_this(), pctx = pctx, rc,
                   done = std::move(done)](base::Result<braxo::sip::ResponsePtr> res) mutable {
                    self->notePbxDestination(*rc->request);
                    if (!res.ok()) return done(res.error());
                    self->handleRegistrationResponseThen(pctx, rc, *res, std::move(done));
                  });
}

void Stack::sendRequestThen(const base::Context& ctx, const std::shared_ptr<registrationContext>& rc,
                            braxo::Client::DoDone then) {
  std::string uri = rc->request->Recipient.String();
  auto [c, span] = startSpan(&ctx, "stack.send_request", base::Attrs("sip.operation", rc->operation, "sip.uri", uri));
  log_.Debug(fmt::format("Sending {} request", rc->operation), "uri", uri);
  // One of the two ways on takes it, once: shared, so that the closures
  // below do not copy the chain of continuations it holds.
  auto answered = std::make_shared<braxo::Client::DoDone>(
      [self = shared_from_this(), rc, span = span, then = std::move(then)](base::Result<braxo::sip::ResponsePtr> res) {
        if (!res.ok()) {
          otel::SetError(*span, res.error());
          span->End();
          self->log_.Error(fmt::format("{} request failed", rc->operation), "error", res.error());
          return then(base::Wrap(fmt::format("{} request failed", rc->operation), res.error()));
        }
        span->SetAttr("response.status", (*res)->StatusCode, "response.reason", (*res)->Reason);
        span->SetStatus(otel::StatusCode::Ok, "request sent");
        span->End();
        then(std::move(res));
      });
  auto send = [rc, answered] {
    rc->client->DoThen(rc->ctx, rc->request, {braxo::ClientRequestRegisterBuild}, std::move(*answered), rc->run);
  };
  if (!rc->paced) return send();
  whenRegisterTurn(rc->ctx, rc->run, [send, answered](bool due) {
    if (due) return send();
    (*answered)(base::New("the register pace was not reached in time"));
  });
}

void Stack::handleRegistrationResponseThen(const base::Context& ctx, const std::shared_ptr<registrationContext>& rc,
                                           const std::shared_ptr<braxo::sip::Response>& res, RegisterDone done) {
  auto [hctx, span] =
      startSpan(&ctx, "stack.handle_registration_response", base::Attrs("sip.operation", rc->operation));
  if (!res) {
    return endingSpan(span, "",
                      std::move(done))(base::New(fmt::format("{} failed: no response received", rc->operation)));
  }
  span->SetAttr("response.status", res->StatusCode, "response.reason", res->Reason);
  if (res->IsSuccess()) {
    updateExpiresFromResponse(hctx, *res, rc->operation);
    log_.Info(fmt::format("{} successful", rc->operation), "status", res->StatusCode);
    return endingSpan(span, "registration successful", std::move(done))({});
  }
  if (res->StatusCode == braxo::sip::StatusUnauthorized || res->StatusCode == braxo::sip::StatusProxyAuthRequired) {
    return handleDigestAuthenticationThen(hctx, rc, res, endingSpan(span, "authentication handled", std::move(done)));
  }
  log_.Error(fmt::format("{} failed", rc->operation), "status", res->StatusCode, "reason", res->Reason);
  endingSpan(span, "", std::move(done))(
      base::New(fmt::format("{} failed with status: {} {}", rc->operation, res->StatusCode, res->Reason)));
}

void Stack::handleDigestAuthenticationThen(const base::Context& ctx, const std::shared_ptr<registrationContext>& rc,
                                           const std::shared_ptr<braxo::sip::Response>& res, RegisterDone done) {
  auto [hctx, span] = startSpan(&ctx, "stack.handle_digest_authentication",
                                base::Attrs("sip.operation", rc->operation, "sip.username", config_->UserName));
  done = endingSpan(span, "authentication successful", std::move(done));
  log_.Debug(fmt::format("Processing {} authentication", rc->operation));
  // The answer to the challenge rides on the first REGISTER's turn: the pace
  // counts registrations, and a refused password still costs one turn (and
  // the start's back-off) per attempt.
  rc->client->DoDigestAuthThen(
      rc->ctx, rc->request, *res, {config_->UserName, config_->Password},
      [self = shared_from_this(), hctx = hctx, span = span, rc,
       done = std::move(done)](base::Result<braxo::sip::ResponsePtr> authed) mutable {
        if (!authed.ok()) {
          self->log_.Error(fmt::format("{} authentication failed", rc->operation), "error", authed.error());
          return done(base::Wrap(fmt::format("{} authentication failed", rc->operation), authed.error()));
        }
        span->SetAttr("response.status", (*authed)->StatusCode, "response.reason", (*authed)->Reason);
        done(self->processAuthenticationResponse(hctx, *rc, *authed));
      },
      rc->run);
}

base::Result<void> Stack::processAuthenticationResponse(const base::Context& ctx, registrationContext& rc,
                                                        const std::shared_ptr<braxo::sip::Response>& res) {
  auto [pctx, span] = startSpan(&ctx, "stack.process_authentication_response",
                                base::Attrs("sip.operation", rc.operation, "response.status", res->StatusCode));
  otel::ScopedSpan end{span};
  if (res->IsSuccess()) {
    updateExpiresFromResponse(pctx, *res, rc.operation);
    log_.Info(fmt::format("{} successful", rc.operation), "status", res->StatusCode);
    span->SetStatus(otel::StatusCode::Ok, "authentication processed");
    return {};
  }
  base::Error err = base::New(fmt::format("{} failed with status: {} {}", rc.operation, res->StatusCode, res->Reason));
  otel::SetError(*span, err);
  log_.Error(fmt::format("{} authentication failed", rc.operation), "status", res->StatusCode, "reason", res->Reason);
  return err;
}

void Stack::updateExpiresFromResponse(const base::Context& ctx, const braxo::sip::Response& res,
                                      const std::string& operation) {
  (void)ctx;
  if (operation == "unregistration") {
    SetExpires(0);
    return;
  }
  auto e = internal::extractExpiresFromResponse(res, &log_);
  if (!e.ok()) {
    log_.Error("Failed to extract expires, keeping current value", "error", e.error(), "current_expires", GetExpires());
    return;
  }
  SetExpires(*e);
}

// ---------------------------------------------------------------- refresh

std::shared_ptr<base::PollWatch> Stack::refreshReader() {
  if (!pbxIsIpLiteral()) return nullptr;
  base::ReaderLock lk(mu_);
  return reader_;
}

base::Duration Stack::calculateRefreshInterval() {
  int64_t e = GetExpires();
  if (e <= 0) return kRefreshFloor;
  double r = static_cast<double>(base::Int63n(int64_t{1} << 53)) / static_cast<double>(int64_t{1} << 53);
  int64_t s = internal::refreshSeconds(e, r);
  log_.Debug("Calculated refresh interval", "expires", e, "percent", 80.0 + 10.0 * r, "refresh_seconds", s);
  return seconds(s);
}

void Stack::keepAlive(const base::Context& ctx) {
  auto task = std::make_shared<internal::RefreshTask>();
  task->stack = weak_from_this();
  auto [kctx, span] = startSpan(&ctx, "stack.keep_alive");
  task->ctx = kctx;
  task->span = span;
  int64_t e = GetExpires();
  // An expiry of 0 or less would ask the PBX to drop the binding: ask for
  // the configured one instead.
  task->requested = e > 0 ? e : config_->Expires;
  span->SetAttr("sip.expires", e);
  log_.Debug("Starting stack keep alive monitor", "expires", e);
  {
    base::MutexLock lk(task->mu);
    task->bindingEnd = base::Now() + seconds(std::max<int64_t>(e, 0));
  }
  std::weak_ptr<internal::RefreshTask> weak = task;
  base::Logger log = log_;
  uint64_t sub = stopKeepAlive_->Subscribe([weak, log] {
    auto t = weak.lock();
    if (!t || !t->end()) return;
    log.Info("Received stop signal, terminating registration monitor");
    t->span->SetStatus(otel::StatusCode::Ok, "keep alive stopped");
    t->span->End();
  });
  if (sub == 0) return;  // already stopped: the hook has ended the task
  {
    base::MutexLock lk(task->mu);
    task->stopSub = sub;
  }
  {
    base::WriterLock lk(mu_);
    refresh_ = task;
  }
  base::Duration interval = calculateRefreshInterval();
  log_.Debug("Next refresh in", "interval", interval, "seconds", std::chrono::duration<double>(interval).count());
  task->arm(interval);
}

namespace internal {

void RefreshTask::arm(base::Duration d) {
  auto st = stack.lock();
  std::shared_ptr<base::PollWatch> reader = st ? st->refreshReader() : nullptr;
  base::MutexLock lk(mu);
  if (ended) return;
  std::weak_ptr<RefreshTask> weak = weak_from_this();
  auto start = [weak](base::Limiter::Release release) {
    if (auto t = weak.lock()) {
      t->fire(std::move(release));
    } else {
      release();
    }
  };
  // Due refreshes take turns: a burst of them (every user after an outage)
  // keeps a bounded number of exchanges in flight, and the pace spreads
  // their REGISTERs.
  if (!reader) {
    timer = base::AfterFunc(d, [start = std::move(start)] { refreshLimiter().RunHeldHere(start); });
    return;
  }
  // The exchange starts on the thread that will read its answers: the
  // request, the transaction and the continuations are made and freed by
  // one thread, and no pool thread wakes for it. One that had to wait for
  // its turn is handed back there from the task that gives it its turn.
  auto turn = [reader, start = std::move(start)](base::Limiter::Release release) {
    if (base::Poller::OnPollerThread()) return start(std::move(release));
    reader->Post([start, release = std::move(release)]() mutable { start(std::move(release)); });
  };
  timer = base::ProtocolAfterFunc(d, [reader = std::move(reader), turn = std::move(turn)] {
    reader->Post(base::AsTimerWork([turn] { refreshLimiter().RunHeldHere(turn); }));
  });
}

bool RefreshTask::end() {
  std::shared_ptr<base::Timer> t;
  {
    base::MutexLock lk(mu);
    if (ended) return false;
    ended = true;
    t = std::move(timer);
  }
  if (t) t->Stop();
  return true;
}

void RefreshTask::fire(std::function<void()> release) {
  auto self = shared_from_this();
  auto st = stack.lock();
  {
    base::MutexLock lk(mu);
    if (ended) return release();
  }
  if (!st) {
    if (end()) span->End();
    return release();
  }
  st->log_.Debug("Refreshing registration");
  // What follows a refresh only logs and arms the next one.
  st->registerStackThen(
      ctx, requested,
      [self, st, release = std::move(release)](base::Result<void> r) {
        release();
        self->refreshed(st, r);
      },
      true);
}

void RefreshTask::refreshed(const std::shared_ptr<Stack>& st, const base::Result<void>& r) {
  if (r.ok()) {
    st->log_.Info("Registration refreshed");
    int64_t e = st->GetExpires();
    {
      base::MutexLock lk(mu);
      backoff = base::Duration::zero();
      bindingEnd = base::Now() + std::chrono::seconds(std::max<int64_t>(e, 0));
    }
    base::Duration interval = st->calculateRefreshInterval();
    st->log_.Debug("Next refresh in", "interval", interval, "seconds", std::chrono::duration<double>(interval).count());
    arm(interval);
    return;
  }
  span->RecordError(r.error());
  st->log_.Error("Failed to refresh registration", "error", r.error());

  // Retry with back-off until the binding would have run out.
  base::Duration delay;
  base::Duration remaining;
  {
    base::MutexLock lk(mu);
    if (ended) return;
    int64_t e = std::max<int64_t>(requested, st->GetExpires());
    base::Duration cap =
        e > 0 ? std::chrono::duration_cast<base::Duration>(std::chrono::milliseconds(e * 250)) : kRetryFirst;
    backoff = backoff == base::Duration::zero() ? kRetryFirst : backoff * 2;
    delay = std::min(backoff, cap);
    remaining = bindingEnd - base::Now();
  }
  if (remaining > base::Duration::zero()) {
    delay = std::min(delay, remaining);
    arm(delay);
    st->log_.Info("Retrying registration refresh", "in", delay);
    return;
  }
  if (!end()) return;
  otel::SetError(*span, ErrRegistrationExpired());
  span->End();
  st->log_.Error("Registration expired, restarting softphone", "error", r.error());
  st->reportError(ErrRegistrationExpired());
}

}  // namespace internal
}  // namespace calvox::sip::stack
