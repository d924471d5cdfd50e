#include "internal/manager/alive_writer.hpp"

#include <ctime>

#include "internal/manager/manager_internal.hpp"
#include "internal/utils/entries.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/scope.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/timer.hpp"

namespace calvox::manager {

namespace {

// Local time "YYYY-MM-DD HH:MM:SS", no fraction, no zone.
std::string lastSeenText(base::WallTime t) {
  std::time_t tt = base::WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::shared_ptr<AliveWriter> AliveWriter::New(Deps deps) {
  return std::shared_ptr<AliveWriter>(new AliveWriter(std::move(deps)));
}

AliveWriter::AliveWriter(Deps deps) : deps_(std::move(deps)) {}

std::string AliveWriter::buildKeepAliveMessage(const base::Context& ctx) {
  auto span = internal::StartSpan(deps_.tracer, ctx, "manager.build_keep_alive_message");
  utils::KeepAlivePayload p;
  p.LastSeen = lastSeenText(base::WallClock::now());
  p.Version = std::string(utils::version);
  if (deps_.runningNames) p.RunningCalVoxs = deps_.runningNames();
  span.Attr("version", p.Version, "running.count", static_cast<int64_t>(p.RunningCalVoxs.size()));
  std::string text = utils::MarshalKeepAlivePayload(p);
  span.Attr("payload.size", static_cast<int64_t>(text.size()));
  span.Ok("message built");
  return text;
}

void AliveWriter::SendKeepAlive(const base::Context& ctx) {
  auto span = internal::StartSpan(deps_.tracer, ctx, "manager.send_keep_alive");
  std::optional<Manager::Span> admit(internal::StartSpan(deps_.tracer, span.ctx, "manager.can_send_keep_alive"));
  if (sendingKeepAlive_.exchange(true)) {
    admit->Attr("already.sending", true);
    admit->Ok("already sending");
    span.Ok("cannot send keepalive");
    return;
  }
  base::ScopeExit done([this] { sendingKeepAlive_.store(false); });
  seq_->PostAndWait([&] { write(span, admit); });
}

void AliveWriter::write(Manager::Span& span, std::optional<Manager::Span>& admit) {
  if (closed_) {
    admit->Attr("stopping", true);
    admit->Ok("stopping");
    deps_.log.Warn("Calvox is stopping aborting send keep alive");
    span.Ok("cannot send keepalive");
    return;
  }
  auto bucket = deps_.router ? deps_.router->GetAliveBucket() : nullptr;
  if (!bucket) {
    admit->Attr("router.ready", false);
    admit->Ok("router not ready");
    deps_.log.Warn("Router or aliveBucket not initialized, skipping keep alive");
    span.Ok("cannot send keepalive");
    return;
  }
  admit->Ok("can send");
  admit.reset();
  span.Attr("router.ready", true);
  std::string msg = buildKeepAliveMessage(span.ctx);
  base::Result<void> st;
  {
    auto put =
        internal::StartSpan(deps_.tracer, span.ctx, "manager.send_keep_alive_message",
                            base::Attrs("location", deps_.location, "message.size", static_cast<int64_t>(msg.size())));
    st = bucket->Put(deps_.location, msg);
    if (st.ok()) {
      put.Ok("message sent");
    } else {
      put.Fail(st.error());
    }
  }
  if (!st.ok()) {
    span.Fail(st.error());
    deps_.log.Error("Failed to send keep alive", "error", st.error());
    return;
  }
  span.Ok("keepalive sent");
}

void AliveWriter::signalKeepAlive() {
  {
    base::MutexLock lk(loopMu_);
    keepAliveToken_ = true;  // a token already pending stands for this one too
  }
  loopWake_.notify_all();
}

bool AliveWriter::mainLoop(const base::Context& ctx, int64_t intervalSeconds) {
  auto span = internal::StartSpan(deps_.tracer, ctx, "manager.main_loop");
  if (intervalSeconds <= 0) {
    // A ticker cannot have a non-positive period: the loop fails as a whole.
    auto err = base::New("non-positive interval for NewTicker");
    auto rec = internal::StartSpan(deps_.tracer, ctx, "manager.panic_recovery");
    rec.Fail(err);
    rec.Error("panic recovered");
    deps_.log.Error("Manager task panicked", "error", err);
    return false;
  }
  const base::Duration period = std::chrono::seconds(intervalSeconds);
  span.span->AddEvent("sending initial keepalive");
  SendKeepAlive(span.ctx);
  // The ticks come from a timer of the runtime, re-armed after each one.
  std::weak_ptr<AliveWriter> weak = weak_from_this();
  auto next = base::Now() + period;
  auto ticks = base::AfterFunc(period, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      base::MutexLock lk(self->loopMu_);
      self->tickDue_ = true;
    }
    self->loopWake_.notify_all();
  });
  // The timer's function runs on a pool task, which a pool crowded with
  // softphone starts and SIP work may serve late; the loop's own wait on the
  // steady clock is the backstop, so the alive entry never outlives its
  // time-to-live for want of a tick while the service runs.
  auto due = base::Clock::now() + period;
  for (wake why; (why = nextWake(due)) != wake::stop;) {
    if (why == wake::tick) {
      // At most one pending tick: ticks that fell due meanwhile are dropped.
      auto now = base::Now();
      while (next <= now) next += period;
      ticks->Reset(next - now);
      auto steadyNow = base::Clock::now();
      while (due <= steadyNow) due += period;
      span.span->AddEvent("ticker fired");
    } else {
      span.span->AddEvent("keepalive signal received");
    }
    SendKeepAlive(span.ctx);
  }
  ticks->Stop();
  span.Ok("stop signal received");
  return true;
}

AliveWriter::wake AliveWriter::nextWake(base::TimePoint due) {
  base::UniqueLock lk(loopMu_);
  bool woken =
      lk.WaitUntil(loopWake_, due, [this]() REQUIRES(loopMu_) { return loopStop_ || keepAliveToken_ || tickDue_; });
  if (loopStop_) return wake::stop;
  if (woken && keepAliveToken_) {
    keepAliveToken_ = false;
    return wake::signal;
  }
  // The tick's write stands for a token pending beside it too.
  tickDue_ = false;
  keepAliveToken_ = false;
  return wake::tick;
}

void AliveWriter::StopLoop() {
  {
    base::MutexLock lk(loopMu_);
    loopStop_ = true;
  }
  loopWake_.notify_all();
}

void AliveWriter::Close() {
  seq_->PostAndWait([this] { closed_ = true; });
}

base::Result<void> AliveWriter::Delete() {
  return seq_->PostAndWait([this]() -> base::Result<void> {
    auto alive = deps_.router ? deps_.router->GetAliveBucket() : nullptr;
    if (!alive) return {};
    return alive->Del(deps_.location);
  });
}

}  // namespace calvox::manager
