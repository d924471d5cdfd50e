#include "internal/media/bridge/bridge.hpp"

#include <fmt/format.h>

#include <atomic>

#include "internal/media/loop.hpp"
#include "internal/media/rtp.hpp"
#include "internal/media/span.hpp"
#include "pkg/base/log_limit.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/task.hpp"

namespace calvox::media::bridge {

const base::Error& ErrTooManyStreams() {
  return base::Sentinel([] { return "rtpBridge supports only 2 streams"; });
}

const base::Error& ErrBridgeStopped() {
  return base::Sentinel([] { return "rtpBridge stopped"; });
}

// The state the bridge shares with its pumps and drains.
struct RtpBridge::core {
  core(base::Logger l, std::string user, std::string hash, std::optional<std::string> call, Timings t)
      : log(std::move(l)),
        userName(std::move(user)),
        userHash(std::move(hash)),
        callID(std::move(call)),
        callIDPrefix(callID.has_value() && callID->size() >= 8 ? callID->substr(0, 8) : std::string()),
        tracer(otel::GetTracer("bridge")),
        timings(t),
        loop(Loop::For(userName)),
        lastLog(base::Clock::now().time_since_epoch().count()) {}

  const base::Logger log;
  const std::string userName;
  const std::string userHash;
  const std::optional<std::string> callID;
  const std::string callIDPrefix;
  const std::shared_ptr<otel::Tracer> tracer;
  const Timings timings;
  // The user's loop, where the legs' book-keeping ticks.
  Loop& loop;

  base::SharedMutex mu;
  std::map<std::string, std::shared_ptr<types::RtpStream>> rtpStreams GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<types::RtcpStream>> rtcpStreams GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<base::Signal>> streamDone GUARDED_BY(mu);
  // When the legs' state was last logged (the clock's count), claimed by
  // whichever pump finds the interval passed.
  std::atomic<base::Clock::rep> lastLog;
  // Moves on (under mu) whenever a leg comes or goes: a pump keeps its two
  // streams and looks them up again only when it changed.
  std::atomic<uint64_t> generation{0};
  std::function<void()> onIdleTimeout GUARDED_BY(mu);
  // Set by Stop: a stopped bridge takes no more legs.
  bool stopped GUARDED_BY(mu) = false;

  // The leg's stream while the leg that done belongs to is present.
  std::shared_ptr<types::RtpStream> legStream(const std::string& id, const base::Signal* done) {
    base::ReaderLock lock(mu);
    auto d = streamDone.find(id);
    if (d == streamDone.end() || d->second.get() != done) return nullptr;
    auto s = rtpStreams.find(id);
    return s != rtpStreams.end() ? s->second : nullptr;
  }

  std::optional<std::pair<std::string, std::shared_ptr<types::RtpStream>>> other(const std::string& id) {
    base::ReaderLock lock(mu);
    for (const auto& [k, s] : rtpStreams) {
      if (k != id) return std::make_pair(k, s);
    }
    return std::nullopt;
  }

  void logState();
  // A pump's view of its leg's stream and the other leg's (null while there
  // is none), as of the generation it last saw.
  struct LegView {
    std::shared_ptr<types::RtpStream> stream, other;
    uint64_t seen = 0;
    bool looked = false;
  };
  struct PushReader;
  // Brings v up to date when a leg came or went; false when this leg (the
  // one done belongs to) is gone.
  bool refresh(const std::string& id, const base::Signal* done, LegView& v);
  // Writes a packet read from leg id to the other leg, if that is ready.
  // ctx bounds the write.
  void writeToOther(const std::string& id, const LegView& v, const types::RtpPacket& packet, const base::Context& ctx);
  // The same for a datagram: in its own buffer to a leg that writes
  // datagrams, parsed into record for one that does not.
  void writeToOther(const std::string& id, const LegView& v, types::RtpDatagram& datagram, types::RtpPacket& record,
                    const base::Context& ctx);
  // A write's outcome: a failed one counts a drop on leg id and is said
  // within the limit.
  void written(const std::string& id, const LegView& v, const base::Result<void>& r);
  // The pump of a leg whose stream would not take a sink: reads it on a
  // task of its own. A leg keeps its stream while it is present, so the
  // stream the pump reads is the one that refused.
  static void pump(std::shared_ptr<core> self, std::string id, std::shared_ptr<base::Signal> done, base::Context ctx);
  // A leg's book-keeping on the media loop's tick while its stream pushes.
  struct Leg;
  // Whether the state line is due, and then logged.
  void maybeLogState();
  // A window without a packet on leg id: counted, and true when the leg has
  // been silent too long and is given up (the idle action then runs).
  bool countEmpty(const std::string& id, const LegView& v, int64_t& emptyReads);
  // One RTCP read every rtcpInterval on the media loop's tick, until done is raised.
  struct Drain;
};

namespace {

bool isIdleExempt(const std::string& id) { return id == "webrtc" || id == "tone"; }

uint64_t sentOf(const std::shared_ptr<types::RtpStream>& s) {
  auto st = s->GetStats();
  return st != nullptr ? st->PacketsSent() : 0;
}
uint64_t receivedOf(const std::shared_ptr<types::RtpStream>& s) {
  auto st = s->GetStats();
  return st != nullptr ? st->PacketsReceived() : 0;
}

// A context that carries the span of ctx but not its cancellation: the
// tasks of a leg live until the leg is removed, not until the caller's
// request ends.
base::Context detached(const base::Context& ctx) {
  return otel::ContextWithSpan(base::Context::Background(), otel::SpanFromContext(ctx));
}

}  // namespace

void RtpBridge::core::logState() {
  std::shared_ptr<types::RtpStream> w, t, s;
  {
    base::ReaderLock lock(mu);
    for (const auto& [id, stream] : rtpStreams) {
      if (id == "webrtc") {
        w = stream;
      } else if (id == "tone") {
        t = stream;
      } else {
        s = stream;
      }
    }
  }
  std::string text;
  if (w != nullptr && s != nullptr) {
    text =
        fmt::format("[{}] W:{}<=={}|{}==>{}:C:{}<=={}|{}==>{}:A", callIDPrefix, w->GetRemotePort(), sentOf(w),
                    receivedOf(w), w->GetLocalPort(), s->GetLocalPort(), receivedOf(s), sentOf(s), s->GetRemotePort());
  } else if (w != nullptr) {
    text = fmt::format("[{}] W:{}<=={}|{}==>{}:C", callIDPrefix, w->GetRemotePort(), sentOf(w), receivedOf(w),
                       w->GetLocalPort());
  } else if (s != nullptr) {
    text = fmt::format("[{}] C:{}<=={}|{}==>{}:A", callIDPrefix, s->GetLocalPort(), receivedOf(s), sentOf(s),
                       s->GetRemotePort());
  } else if (t != nullptr) {
    text = fmt::format("[{}] C<==T", callIDPrefix);
  } else {
    return;
  }
  if (w != nullptr && t != nullptr) text = fmt::format("{}<=={}==T", text, receivedOf(t));
  log.Debug("Media bridge: " + text);
}

// The sink of a leg whose stream hands its packets over as they arrive: each
// is written to the other leg in the wake-up that received it, on the
// stream's receiving thread (the media loop for the service's own streams).
// It counts what it was handed; the leg's passes on the tick (Leg) keep the
// books of the windows without a packet.
struct RtpBridge::core::PushReader final : types::RtpSink {
  PushReader(std::shared_ptr<core> s, std::string i, std::shared_ptr<base::Signal> d, const base::Context& ctx,
             std::shared_ptr<types::RtpStream> st)
      : self(std::move(s)), id(std::move(i)), done(std::move(d)), stream(std::move(st)), ctx(ctx), writes(ctx) {}

  void OnRtp(types::RtpPacket& packet) override {
    if (!take()) return;
    self->writeToOther(id, view, packet, writeContext());
  }
  // The packet goes from the buffer it was read into to the other leg's send.
  bool TakesDatagrams() override { return true; }
  void OnDatagram(types::RtpDatagram& datagram) override {
    if (!take()) return;
    self->writeToOther(id, view, datagram, record, writeContext());
  }

  // Counts a packet handed over: true when it is to be written.
  bool take() {
    delivered.fetch_add(1, std::memory_order_relaxed);
    return !done->IsSet() && self->refresh(id, done.get(), view) && view.stream == stream;
  }
  // A write on the media loop never waits (the legs send without waiting
  // for room): it needs no deadline of its own, and none is made per packet.
  const base::Context& writeContext() { return self->loop.OnLoop() ? ctx : writes.Next(self->timings.writeTimeout); }

  const std::shared_ptr<core> self;
  const std::string id;
  const std::shared_ptr<base::Signal> done;
  const std::shared_ptr<types::RtpStream> stream;
  const base::Context ctx;
  std::atomic<uint64_t> delivered{0};
  // Touched only on the stream's receiving thread.
  LegView view;
  base::DeadlineLoop writes;
  types::RtpPacket record;  // a datagram parsed for a leg that writes records
};

bool RtpBridge::core::refresh(const std::string& id, const base::Signal* done, LegView& v) {
  const uint64_t gen = generation.load(std::memory_order_acquire);
  if (v.looked && gen == v.seen) return v.stream != nullptr;
  v.stream = legStream(id, done);
  auto o = other(id);
  v.other = o.has_value() ? std::move(o->second) : nullptr;
  v.seen = gen;
  v.looked = true;
  return v.stream != nullptr;
}

void RtpBridge::core::writeToOther(const std::string& id, const LegView& v, const types::RtpPacket& packet,
                                   const base::Context& ctx) {
  if (v.other == nullptr || !v.other->IsReady()) return;
  written(id, v, v.other->Write(ctx, packet));
}

void RtpBridge::core::writeToOther(const std::string& id, const LegView& v, types::RtpDatagram& datagram,
                                   types::RtpPacket& record, const base::Context& ctx) {
  if (v.other == nullptr || !v.other->IsReady()) return;
  if (v.other->WritesDatagrams()) {
    written(id, v, v.other->WriteDatagram(ctx, datagram));
  } else if (ParseRtp(datagram.Data, datagram.Len, record).ok()) {
    written(id, v, v.other->Write(ctx, record));
  }
}

void RtpBridge::core::written(const std::string& id, const LegView& v, const base::Result<void>& r) {
  // Once per packet while the other leg fails: within a budget shared by every bridge.
  static base::LogLimit writeErrorLines;
  if (r.ok()) return;
  if (auto stats = v.stream->GetStats(); stats != nullptr) stats->AddDropped();
  writeErrorLines.Error(log, "RtpBridge write error", "from", id, "err", r.error());
}

bool RtpBridge::core::countEmpty(const std::string& id, const LegView& v, int64_t& emptyReads) {
  if (auto stats = v.stream->GetStats(); stats != nullptr) stats->AddDropped();
  ++emptyReads;
  if (emptyReads < timings.idleDrops || isIdleExempt(id)) return false;
  log.Warn("RTP idle timeout, no data received", "stream", id, "drops", emptyReads);
  std::function<void()> action;
  {
    base::ReaderLock lock(mu);
    action = onIdleTimeout;
  }
  if (action) base::Go(std::move(action));
  return true;
}

void RtpBridge::core::maybeLogState() {
  const auto logEvery = std::chrono::duration_cast<base::Clock::duration>(timings.stateLogInterval).count();
  const auto now = base::Clock::now().time_since_epoch().count();
  auto last = lastLog.load(std::memory_order_relaxed);
  if (now - last >= logEvery && lastLog.compare_exchange_strong(last, now)) logState();
}

void RtpBridge::core::pump(std::shared_ptr<core> self, std::string id, std::shared_ptr<base::Signal> done,
                           base::Context ctx) {
  const Timings& tm = self->timings;
  int64_t emptyReads = 0;
  // Per packet: one record reused for every read, and read and write
  // contexts renewed in place (no allocation, no timer).
  types::RtpPacket packet;
  base::DeadlineLoop reads(ctx), writes(ctx);
  LegView view;
  while (!done->IsSet()) {
    self->maybeLogState();

    if (!self->refresh(id, done.get(), view)) return;
    if (!view.stream->IsReady()) {
      if (done->WaitFor(tm.notReadyWait)) return;
      continue;
    }

    auto read = view.stream->ReadInto(reads.Next(tm.readTimeout), packet);
    if (!read.ok() || !*read) {
      // A read that gave nothing: counted, and the leg given up when it has
      // been silent too long.
      if (self->countEmpty(id, view, emptyReads) || done->WaitFor(tm.emptyReadBackoff)) return;
      continue;
    }

    emptyReads = 0;
    // The legs may have changed while the read waited.
    if (!self->refresh(id, done.get(), view)) return;
    self->writeToOther(id, view, packet, writes.Next(tm.writeTimeout));
  }
}

namespace {
// Whether a wait that ends at due is over at the tick of now: a tick a little
// short of it counts (ticks come about kTick apart, never sooner).
bool waited(base::TimePoint now, base::TimePoint due) { return now + Loop::kTick / 2 >= due; }
}  // namespace

// The pump's passes, made on the media loop's tick while the leg's stream
// pushes: every pass the pump would make after a wait runs at the first tick
// after the wait. The packets themselves go by in the stream's own wake-ups
// (PushReader); the leg keeps the books of the windows without any, gives
// the leg up at the idle limit, and hands a stream that will not push to a
// pump task. Loop-confined.
struct RtpBridge::core::Leg final : Loop::Ticker {
  Leg(std::shared_ptr<core> s, std::string i, std::shared_ptr<base::Signal> d, base::Context c)
      : self(std::move(s)), id(std::move(i)), done(std::move(d)), ctx(std::move(c)) {}

  bool OnTick(base::TimePoint now) override {
    if (!waited(now, due)) return true;
    if (pass(now)) return true;
    endPush();
    return false;
  }

  // One pass; false when the leg's book-keeping here ends.
  bool pass(base::TimePoint now) {
    const Timings& tm = self->timings;
    if (done->IsSet()) return false;
    self->maybeLogState();
    if (!self->refresh(id, done.get(), view)) return false;
    if (push != nullptr && push->stream != view.stream) endPush();
    if (!view.stream->IsReady()) {
      endPush();
      due = now + tm.notReadyWait;
      return true;
    }
    if (push == nullptr) {
      auto p = std::make_shared<PushReader>(self, id, done, ctx, view.stream);
      if (!view.stream->SetSink(p)) return toPump();
      push = std::move(p);
      pushSeen = view.seen;
      due = now + tm.readTimeout;
      return true;
    }
    if (pushSeen != view.seen) {
      // A leg came or went: the sink's own view of the legs is renewed by a
      // fresh sink, so that a leg that left is not held by the sink of a leg
      // that has received nothing since.
      auto p = std::make_shared<PushReader>(self, id, done, ctx, view.stream);
      if (!view.stream->SetSink(p)) {
        push = nullptr;
        return toPump();
      }
      p->delivered.fetch_add(push->delivered.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
      push = std::move(p);
      pushSeen = view.seen;
    }
    // A window of one read time-out has passed.
    if (push->delivered.exchange(0, std::memory_order_relaxed) != 0) {
      emptyReads = 0;
      due = now + tm.readTimeout;
      return true;
    }
    // A stream that lost the sink (its track changed) is read again.
    if (!view.stream->SetSink(push)) {
      push = nullptr;
      return toPump();
    }
    if (self->countEmpty(id, view, emptyReads)) return false;
    due = now + tm.emptyReadBackoff + tm.readTimeout;
    return true;
  }

  // The stream reads only: a pump task takes the leg over.
  bool toPump() {
    base::Go([self = self, id = id, done = done, ctx = ctx]() mutable {
      pump(std::move(self), std::move(id), std::move(done), std::move(ctx));
    });
    return false;
  }

  void endPush() {
    if (push != nullptr) (void)push->stream->SetSink(nullptr);
    push = nullptr;
  }

  const std::shared_ptr<core> self;
  const std::string id;
  const std::shared_ptr<base::Signal> done;
  const base::Context ctx;
  base::TimePoint due{};
  int64_t emptyReads = 0;
  LegView view;
  std::shared_ptr<PushReader> push;
  uint64_t pushSeen = 0;  // the generation the sink was made at
};

// One leg's RTCP drain on the media loop's tick: every rtcpInterval, what
// has arrived is read and discarded without waiting (the loop never blocks).
// Every read is given the same context, one whose deadline has passed when
// it is made: a read takes what is there and returns, and a tick makes no
// context of its own.
struct RtpBridge::core::Drain final : Loop::Ticker {
  Drain(std::shared_ptr<core> s, std::string i, std::shared_ptr<base::Signal> d, const base::Context& ctx)
      : self(std::move(s)),
        id(std::move(i)),
        done(std::move(d)),
        reads(base::WithDeadline(ctx, base::Clock::now()).first) {}

  bool OnTick(base::TimePoint now) override {
    if (!waited(now, due)) return true;
    if (done->IsSet()) return false;
    std::shared_ptr<types::RtcpStream> rtcp;
    {
      base::ReaderLock lock(self->mu);
      auto it = self->rtcpStreams.find(id);
      auto sd = self->streamDone.find(id);
      if (it != self->rtcpStreams.end() && sd != self->streamDone.end() && sd->second == done) rtcp = it->second;
    }
    if (rtcp == nullptr) return false;
    (void)rtcp->Read(reads);  // discarded, errors included
    due = now + self->timings.rtcpInterval;
    return true;
  }

  const std::shared_ptr<core> self;
  const std::string id;
  const std::shared_ptr<base::Signal> done;
  const base::Context reads;
  base::TimePoint due{};
};

// ---------------------------------------------------------------- RtpBridge

RtpBridge::RtpBridge(base::Logger log, std::string userName, std::string userHash, std::optional<std::string> callID,
                     Timings timings)
    : core_(std::make_shared<core>(std::move(log), std::move(userName), std::move(userHash), std::move(callID),
                                   timings)) {}

RtpBridge::~RtpBridge() {
  base::WriterLock lock(core_->mu);
  for (auto& [id, done] : core_->streamDone) done->Set();
  core_->streamDone.clear();
}

std::shared_ptr<RtpBridge> NewRtpBridge(base::Logger log, const std::string& userName, const std::string& userHash,
                                        const std::optional<std::string>& callID, Timings timings) {
  // An empty Call-ID is no Call-ID: it must not replace the legs' own.
  auto call = callID.has_value() && !callID->empty() ? callID : std::nullopt;
  return std::make_shared<RtpBridge>(std::move(log), userName, userHash, std::move(call), timings);
}

void RtpBridge::OnIdleTimeout(std::function<void()> action) {
  base::WriterLock lock(core_->mu);
  core_->onIdleTimeout = std::move(action);
}

base::Result<void> RtpBridge::AddStream(const base::Context& ctx, const std::string& id,
                                        std::shared_ptr<types::RtpStream> rtp,
                                        std::shared_ptr<types::RtcpStream> rtcp) {
  auto span = StartSpan(*core_->tracer, ctx, "bridge.add_stream", "bridge", base::Attrs("stream.id", id));
  auto done = std::make_shared<base::Signal>();
  {
    base::WriterLock lock(core_->mu);
    if (core_->stopped) {
      span.Fail(ErrBridgeStopped());
      return ErrBridgeStopped();
    }
    if (core_->rtpStreams.count(id) != 0) {
      span.Ok("stream already exists");
      return base::Ok();
    }
    if (core_->rtpStreams.size() >= 2) {
      span.Fail(ErrTooManyStreams());
      return ErrTooManyStreams();
    }
    rtp->NotifyStreamChange();
    core_->rtpStreams[id] = rtp;
    core_->rtcpStreams[id] = rtcp;
    core_->streamDone[id] = done;
    core_->generation.fetch_add(1, std::memory_order_release);
    if (auto stats = rtp->GetStats(); stats != nullptr) {
      if (core_->callID.has_value()) stats->UpdateCallID(*core_->callID);
      // A leg that left a bridge earlier had its gauges closed: report it again.
      stats->Register();
    }
  }

  if (auto other = core_->other(id); other.has_value()) {
    other->second->NotifyStreamChange();
    const auto codec = rtp->GetCodec();
    const auto otherCodec = other->second->GetCodec();
    if (!codec.empty() && !otherCodec.empty() && codec != otherCodec) {
      core_->log.Warn("Codec mismatch in bridge — audio will not flow correctly", "stream", id, "codec", codec,
                      "other.codec", otherCodec);
    }
  }
  core_->logState();

  auto taskCtx = detached(span.ctx);
  auto& loop = core_->loop;
  loop.AddTicker(std::make_shared<core::Leg>(core_, id, done, taskCtx));
  if (rtcp != nullptr) {
    auto drain = std::make_shared<core::Drain>(core_, id, done, taskCtx);
    drain->due = base::Clock::now() + core_->timings.rtcpInterval;
    loop.AddTicker(std::move(drain));
  }
  span.Ok("stream added");
  return base::Ok();
}

std::shared_ptr<types::RtpStream> RtpBridge::GetRtpStream(const std::string& id) {
  base::ReaderLock lock(core_->mu);
  auto it = core_->rtpStreams.find(id);
  return it != core_->rtpStreams.end() ? it->second : nullptr;
}

std::shared_ptr<types::RtcpStream> RtpBridge::GetRtcpStream(const std::string& id) {
  base::ReaderLock lock(core_->mu);
  auto it = core_->rtcpStreams.find(id);
  return it != core_->rtcpStreams.end() ? it->second : nullptr;
}

std::vector<std::string> RtpBridge::GetStreamIds() {
  base::ReaderLock lock(core_->mu);
  std::vector<std::string> ids;
  ids.reserve(core_->rtpStreams.size());
  for (const auto& [id, s] : core_->rtpStreams) ids.push_back(id);
  return ids;
}

int64_t RtpBridge::GetStreamsCount() {
  base::ReaderLock lock(core_->mu);
  return static_cast<int64_t>(core_->rtpStreams.size());
}

std::optional<std::pair<std::string, std::shared_ptr<types::RtpStream>>> RtpBridge::GetOtherRtpStream(
    const std::string& id) {
  return core_->other(id);
}

void RtpBridge::RemoveStream(const base::Context& ctx, const std::string& id) {
  auto span = StartSpan(*core_->tracer, ctx, "bridge.remove_stream", "bridge", base::Attrs("stream.id", id));
  // Let go of after the lock: the last reference to a stream may close it,
  // and a stream's close waits for the media loop, whose tick takes the lock.
  std::shared_ptr<types::RtpStream> rtp;
  std::shared_ptr<types::RtcpStream> rtcp;
  {
    base::WriterLock lock(core_->mu);
    if (auto d = core_->streamDone.find(id); d != core_->streamDone.end()) {
      d->second->Set();
      core_->streamDone.erase(d);
    }
    if (auto s = core_->rtpStreams.find(id); s != core_->rtpStreams.end()) {
      if (auto stats = s->second->GetStats(); stats != nullptr) stats->Close();
      rtp = std::move(s->second);
      core_->rtpStreams.erase(s);
    }
    if (auto r = core_->rtcpStreams.find(id); r != core_->rtcpStreams.end()) {
      rtcp = std::move(r->second);
      core_->rtcpStreams.erase(r);
    }
    core_->generation.fetch_add(1, std::memory_order_release);
  }
  rtp.reset();
  rtcp.reset();
  core_->logState();
  span.Ok("stream removed");
}

base::Result<void> RtpBridge::Start(const base::Context& ctx) {
  auto span = StartSpan(*core_->tracer, ctx, "bridge.start", "bridge");
  core_->log.Info("RtpBridge started", "callId", core_->callIDPrefix);
  span.Ok("started");
  return base::Ok();
}

void RtpBridge::Stop(const base::Context& ctx) {
  {
    base::WriterLock lock(core_->mu);
    core_->stopped = true;
  }
  const auto ids = GetStreamIds();
  auto span = StartSpan(*core_->tracer, ctx, "bridge.stop", "bridge",
                        base::Attrs("streams.count", static_cast<int64_t>(ids.size())));
  for (const auto& id : ids) RemoveStream(span.ctx, id);
  core_->log.Info("RtpBridge stopped", "callId", core_->callIDPrefix);
  span.Ok("stopped");
}

}  // namespace calvox::media::bridge
