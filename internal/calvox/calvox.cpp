/*
 * Joins a user's SIP calls to the browser's peer connection through one media bridge per call id,
 * whose SIP, WebRTC and tone legs come and go with the state of both sides. Call statuses and peer
 * connection changes are posted to the sequence seq_, where manageSipStream and manageWebRtcStream
 * read the state and adjust the bridge. The lock mu_ guards the bridge map, the peer connection
 * and the stop flag, and is released before a bridge or the stack is called. A stop sets the flag
 * first, then ends the calls, and takes the media down last.
 */
#include "internal/calvox/calvox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/calvox/calvox_internal.hpp"
#include "pkg/base/task.hpp"

namespace calvox::calvox {

namespace internal {

bool hasLeg(const std::shared_ptr<types::MediaRouter>& bridge, const char* id) {
  return bridge->GetRtpStream(id) != nullptr;
}

}  // namespace internal

namespace {

// Both states must be connected before the browser's leg may join; one of them alone is treated as
// not connected.
bool isConnected(types::WebRtcPeerState pc, types::WebRtcIceState ice) {
  return pc == types::WebRtcPeerStateConnected && ice == types::WebRtcIceStateConnected;
}

// A state that is neither connected nor gone, such as one during set-up, takes the WebRTC leg off
// without closing the bridge, so the bridge is still there when the connection comes up.
bool isGone(types::WebRtcPeerState pc) {
  return pc == types::WebRtcPeerStateDisconnected || pc == types::WebRtcPeerStateFailed ||
         pc == types::WebRtcPeerStateClosed;
}

// Early media counts like an answered call, so that what the PBX plays before the answer reaches
// the browser.
bool carriesSip(types::SipCallStatus status) {
  return status == types::SipCallStatusActive || status == types::SipCallStatusEarlyMedia;
}

// Ports 5060 and 5062 give "[5060 5062]"; an empty list gives "[]".
std::string portList(const std::vector<int64_t>& ports) { return fmt::format("[{}]", fmt::join(ports, " ")); }

}  // namespace

CalVox::CalVox(base::Logger log, std::shared_ptr<types::SipStack> sipStack, std::weak_ptr<types::Manager> manager,
               Options opts)
    : log_(std::move(log)),
      sipStack_(std::move(sipStack)),
      manager_(std::move(manager)),
      opts_(std::move(opts)),
      tracer_(otel::GetTracer("calvox")),
      seq_(base::Sequence::New()) {}

// The stack's callbacks are registered here and not in the constructor, because they need a
// weak_ptr to the softphone and that exists only once make_shared has returned. They hold it
// weakly since the softphone owns the stack: a strong reference would form a cycle and keep both
// alive.
std::shared_ptr<CalVox> NewCalVox(base::Logger log, std::shared_ptr<types::SipStack> sipStack,
                                  std::shared_ptr<types::Manager> manager, Options opts) {
  if (!opts.NewBridge) opts.NewBridge = internal::defaultBridgeFactory();
  if (!opts.NewRingingStream) opts.NewRingingStream = internal::defaultToneFactory();
  auto c = std::make_shared<CalVox>(std::move(log), std::move(sipStack), manager, std::move(opts));
  if (c->sipStack_) {
    // The reaction runs on the softphone's sequence; the task that set the
    // status goes on at once.
    c->sipStack_->OnStateChange([weak = std::weak_ptr<CalVox>(c)](const std::shared_ptr<types::SipCall>& call) {
      auto self = weak.lock();
      if (!self || !call) return;
      // The status as it was set: a later one (a failure right behind a
      // cancel) gets a reaction of its own.
      const auto status = call->GetStatus();
      self->seq_->Post([weak, call, status] {
        if (auto self = weak.lock()) {
          self->onSeq_.AssertHere();
          self->manageSipStream(call, status);
        }
      });
    });
    // The stack reports a registration that ran out after failed refreshes:
    // the softphone is restarted through its owner. On a task of its own, as
    // the restart stops the stack whose task reports the error.
    c->sipStack_->OnError([weak = std::weak_ptr<CalVox>(c)](const base::Error& err) {
      auto self = weak.lock();
      if (!self) return;
      self->log_.Error("SIP stack failed, restarting calVox", "error", err);
      base::Go([weak] {
        if (auto self = weak.lock()) {
          auto r = self->Restart(base::Context::Background());
          if (!r.ok()) self->log_.Error("Failed to restart calVox", "error", r.error());
        }
      });
    });
  }
  return c;
}

// Returns a copy, and a default one when there is no stack or no configuration, so callers can
// read the user's name and hash without a null check.
types::SipConfig CalVox::config() {
  auto cfg = sipStack_ ? sipStack_->GetConfig() : nullptr;
  return cfg ? *cfg : types::SipConfig{};
}

std::pair<base::Context, std::shared_ptr<otel::Span>> CalVox::startSpan(const base::Context& ctx, std::string_view name,
                                                                        std::vector<base::Attr> attrs) {
  auto cfg = config();
  otel::SpanStartOptions opts;
  opts.attributes = base::Attrs("component", "calvox", "enduser.id", cfg.UserName, "enduser.hash", cfg.UserHash);
  opts.attributes.insert(opts.attributes.end(), attrs.begin(), attrs.end());
  // The active call is read once, when the span starts. It need not be the call the span is about,
  // which is why the reactions also name their own call.
  if (auto active = sipStack_ ? sipStack_->GetActiveCall() : nullptr) {
    opts.attributes.push_back(base::A("call.id", active->GetID()));
    opts.attributes.push_back(base::A("call.status", active->GetStatusString()));
  }
  return tracer_->Start(ctx, name, opts);
}

// ---------------------------------------------------------------- getters

std::shared_ptr<types::SipCall> CalVox::GetActiveCall() { return sipStack_ ? sipStack_->GetActiveCall() : nullptr; }

// The caller gets shared ownership, so the bridge stays usable as an object after it has left the
// map, though it may be stopped by then. Code that waited in between calls this again and compares
// the pointers.
std::shared_ptr<types::MediaRouter> CalVox::GetBridge(const std::string& callId) {
  base::ReaderLock lk(mu_);
  auto it = bridges_.find(callId);
  return it == bridges_.end() ? nullptr : it->second;
}

std::shared_ptr<types::SipCall> CalVox::GetCall(const std::string& callId) {
  return sipStack_ ? sipStack_->GetCall(callId) : nullptr;
}

// An empty id stands for the active call. Any other id is looked up as given, with no fallback to
// the active call when it is unknown.
std::shared_ptr<types::SipCall> CalVox::GetCallOrActive(const std::string& callId) {
  return callId.empty() ? GetActiveCall() : GetCall(callId);
}

std::shared_ptr<const types::SipConfig> CalVox::GetConfig() { return sipStack_ ? sipStack_->GetConfig() : nullptr; }

std::shared_ptr<types::SipStack> CalVox::GetSipStack() { return sipStack_; }

std::shared_ptr<types::SipCall> CalVox::GetTransferCall() {
  base::ReaderLock lk(mu_);
  return transferCall_;
}

void CalVox::SetTransferCall(std::shared_ptr<types::SipCall> call) {
  base::WriterLock lk(mu_);
  transferCall_ = std::move(call);
}

std::shared_ptr<types::WebRtc> CalVox::GetWebRtc() {
  base::ReaderLock lk(mu_);
  return webRtc_;
}

void CalVox::OnCallStateChange(types::CallCallback cb) {
  {
    // The callback is kept in two places: this list serves WebRtcStateChanged, which calls it with
    // a null call, and the stack's registration below serves the calls' own changes. A callback
    // must therefore accept null.
    base::WriterLock lk(mu_);
    stateChangedCallbacks_.push_back(cb);
  }
  // On the sequence as well, behind the softphone's own reaction to the change.
  if (sipStack_) {
    sipStack_->OnStateChange([seq = seq_, cb = std::move(cb)](const std::shared_ptr<types::SipCall>& call) {
      seq->Post([cb, call] { cb(call); });
    });
  }
}

// ---------------------------------------------------------------- life cycle

base::Result<void> CalVox::Start(const base::Context& ctx, const std::vector<int64_t>& excludedSipPorts) {
  return base::AwaitCallback<base::Result<void>>(
      [&](std::function<void(base::Result<void>)> done) { StartThen(ctx, excludedSipPorts, std::move(done)); });
}

void CalVox::StartThen(const base::Context& ctx, const std::vector<int64_t>& excludedSipPorts,
                       std::function<void(base::Result<void>)> done) {
  // The span has no scope guard here, because the start may finish after this function has
  // returned. Each path ends it by hand, just before done is called.
  auto [sctx, span] = startSpan(ctx, "calvox.start", base::Attrs("excluded.sip.ports", portList(excludedSipPorts)));
  if (!sipStack_) {
    auto err = base::New("sip stack not found");
    otel::SetError(*span, err);
    span->End();
    return done(err);
  }
  sipStack_->StartThen(sctx, excludedSipPorts, [span = span, done = std::move(done)](base::Result<void> r) {
    if (r.ok()) {
      span->SetStatus(otel::StatusCode::Ok, "calvox started");
    } else {
      otel::SetError(*span, r.error());
    }
    span->End();
    done(std::move(r));
  });
}

void CalVox::Stop(const base::Context& ctx) {
  base::AwaitCallback([&](std::function<void()> done) { StopThen(ctx, std::move(done)); });
}

void CalVox::StopThen(const base::Context& ctx, std::function<void()> done) {
  {
    // The flag is tested and set under one lock, so one caller alone carries out the stop. A later
    // caller is told at once that it is done, without waiting for the first stop to finish.
    base::WriterLock lk(mu_);
    if (stopped_) {
      log_.Debug("calVox already stopped");
      return done();
    }
    // From here on no bridge is created and a new peer connection is closed at once.
    stopped_ = true;
  }
  auto [sctx, span] = startSpan(ctx, "calvox.stop");
  log_.Info("Stopping calVox");
  // The step holds the softphone strongly, which keeps it alive until the stack has stopped and
  // the media is down, even if its owner lets go of it meanwhile.
  auto rest = [self = shared_from_this(), sctx = sctx, span = span, done = std::move(done)] {
    self->stopMedia(sctx);
    span->SetStatus(otel::StatusCode::Ok, "calvox stopped");
    span->End();
    self->log_.Info("calVox Stopped");
    done();
  };
  // Hangs up the calls: their final statuses close their bridges.
  if (!sipStack_) return rest();
  sipStack_->StopThen(sctx, std::move(rest));
}

void CalVox::stopMedia(const base::Context& ctx) {
  // Behind the reactions to the calls' final statuses, which the stack's
  // stop has posted.
  std::map<std::string, std::shared_ptr<types::MediaRouter>> bridges;
  std::shared_ptr<types::WebRtc> webrtc;
  seq_->PostAndWait([&] {
    base::WriterLock lk(mu_);
    // The swap leaves the map empty, so a closeBridge that comes later finds nothing and does not
    // stop the same bridge again. The bridges and the peer connection are stopped further down,
    // outside the lock and off the sequence.
    bridges.swap(bridges_);
    webrtc = std::move(webRtc_);
  });
  // The bridges stop before the peer connection whose streams they carry is closed.
  for (auto& [id, bridge] : bridges) bridge->Stop(ctx);
  if (webrtc) {
    auto r = webrtc->Close(ctx);
    if (!r.ok()) log_.Warn("Failed to close WebRTC", "error", r.error());
  }
}

// The softphone does not restart itself: it asks its manager to do so by user hash. The manager is
// held weakly, so a restart asked for after the manager is gone returns an error.
base::Result<void> CalVox::Restart(const base::Context& ctx) {
  auto hash = config().UserHash;
  auto [sctx, span] = startSpan(ctx, "calvox.restart", base::Attrs("user.hash", hash));
  otel::ScopedSpan end(span);
  auto manager = manager_.lock();
  if (!manager) {
    auto err = base::New("manager not found");
    otel::SetError(*span, err);
    return err;
  }
  auto r = manager->RestartCalVox(sctx, hash);
  if (!r.ok()) {
    otel::SetError(*span, r.error());
    return r.error();
  }
  span->SetStatus(otel::StatusCode::Ok, "calvox restarted");
  return {};
}

base::Result<void> CalVox::Dial(const base::Context& ctx, const std::string& number) {
  auto [sctx, span] = startSpan(ctx, "dial", base::Attrs("phone.number", number));
  otel::ScopedSpan end(span);
  if (!sipStack_) {
    auto err = base::New("sip stack not found");
    otel::SetError(*span, err);
    return err;
  }
  // No bridge is made here. The call's statuses arrive through OnStateChange, and manageSipStream
  // builds the bridge from them.
  auto r = sipStack_->Dial(sctx, number);
  if (!r.ok()) {
    otel::SetError(*span, r.error());
    return r.error();
  }
  span->SetStatus(otel::StatusCode::Ok);
  return {};
}

// ---------------------------------------------------------------- peer connection

void CalVox::SetWebRtc(std::shared_ptr<types::WebRtc> webrtc) {
  // The flag is read under the lock that StopThen sets it under, so there are two outcomes: the
  // connection is stored before the stop and stopMedia closes it, or it is refused and closed
  // below.
  bool stopped = seq_->PostAndWait([&] {
    onSeq_.AssertHere();
    {
      base::WriterLock lk(mu_);
      if (stopped_) return true;
      webRtc_ = webrtc;
    }
    // A call that came before the browser has no bridge yet, as manageSipStream put it off.
    // Without this step it would wait for its next status change, which for an answered call may
    // be the hang-up.
    if (auto active = GetActiveCall()) manageSipStream(active);
    return false;
  });
  if (stopped) {
    // The softphone owns what it is given; after its stop nobody else would close it.
    log_.Warn("Peer connection set on a stopped calVox; closing it");
    if (webrtc) {
      auto r = webrtc->Close(base::Context());
      if (!r.ok()) log_.Warn("Failed to close WebRTC", "error", r.error());
    }
  }
}

base::Result<void> CalVox::CloseWebRtc(const base::Context& ctx) {
  auto [sctx, span] = startSpan(ctx, "calvox.close_webrtc");
  otel::ScopedSpan end(span);
  std::shared_ptr<types::WebRtc> webrtc;
  seq_->PostAndWait([&, sctx = sctx] {
    onSeq_.AssertHere();
    std::map<std::string, std::shared_ptr<types::MediaRouter>> bridges;
    {
      base::WriterLock lk(mu_);
      webrtc = std::move(webRtc_);
      // A copy is walked, because closeStalebridge erases entries from bridges_ during the loop. A
      // bridge that still has its SIP leg stays, so a later peer connection can take up the call
      // again.
      bridges = bridges_;
    }
    for (auto& [id, bridge] : bridges) {
      bridge->RemoveStream(sctx, kStreamWebRtc);
      bridge->RemoveStream(sctx, kStreamTone);
      closeStalebridge(sctx, id, bridge);
    }
  });
  if (webrtc) {
    // Closed after the legs have left the bridges, and outside the sequence, so that the
    // softphone's reactions do not wait for the close.
    auto r = webrtc->Close(sctx);
    if (!r.ok()) {
      otel::SetError(*span, r.error());
      return r.error();
    }
  }
  span->SetStatus(otel::StatusCode::Ok, "webrtc closed");
  return {};
}

void CalVox::WebRtcStateChanged(const base::Context& ctx, const std::string& /*state*/) {
  // On the sequence: the reporting WebRTC task never waits for the reaction.
  seq_->Post([weak = weak_from_this(), ctx] {
    auto self = weak.lock();
    if (!self) return;
    self->onSeq_.AssertHere();
    std::vector<types::CallCallback> callbacks;
    {
      base::ReaderLock lk(self->mu_);
      // Copied so that the callbacks run without the lock: one that calls back into a method that
      // takes mu_, such as GetBridge, would otherwise block on it.
      callbacks = self->stateChangedCallbacks_;
    }
    for (auto& cb : callbacks) cb(nullptr);
    // Judged by the peer connection current now: the one that reported may
    // have been replaced while this change waited for the reactions before it.
    auto webrtc = self->GetWebRtc();
    if (!webrtc) return;
    auto active = self->GetActiveCall();
    // The browser's audio follows the active call, so other calls are not touched by a peer
    // connection change.
    if (!active) {
      self->log_.Debug("WebRTC state change with no active call; ignoring");
      return;
    }
    self->manageWebRtcStream(ctx, active->GetID(), webrtc);
  });
}

// ---------------------------------------------------------------- reactions

void CalVox::manageSipStream(const std::shared_ptr<types::SipCall>& call, std::optional<types::SipCallStatus> seen) {
  if (!call) return;
  const std::string callId = call->GetID();
  const auto status = seen.value_or(call->GetStatus());
  const std::string statusText = types::StatusString(status);
  auto [ctx, span] =
      startSpan(base::Context(), "calvox.manage_sip_stream", base::Attrs("call.id", callId, "call.status", statusText));
  otel::ScopedSpan end(span);
  log_.Info("Call state changed", "call", callId, "state", statusText);
  span->SetAttr("stream.id", callId, "call.status", statusText);

  // A final status closes the bridge whatever legs it has. A call that never had one is fine too,
  // as closeBridge ignores an unknown id.
  if (types::IsFinalStatus(status)) {
    closeBridge(ctx, callId);
    span->SetStatus(otel::StatusCode::Ok, "call terminated");
    return;
  }

  // A bridge is made late, once there is a peer connection to join. Until then the reaction
  // returns, and SetWebRtc repeats it for the active call.
  auto bridge = GetBridge(callId);
  if (!bridge) {
    auto webrtc = GetWebRtc();
    if (!webrtc) {
      log_.Debug("No bridge for call yet, waiting for WebRTC", "callId", callId);
      span->SetStatus(otel::StatusCode::Ok, "waiting for webrtc");
      return;
    }
    bridge = createBridge(ctx, callId);
    if (!bridge) {
      span->SetStatus(otel::StatusCode::Ok, "no bridge");
      return;
    }
    manageWebRtcStream(ctx, callId, webrtc);
    // The WebRTC rule may have closed the new bridge as stale (the status
    // moved on while this reaction waited); the reaction to that status
    // follows, and a closed bridge takes no leg.
    bridge = GetBridge(callId);
    if (!bridge) {
      span->SetStatus(otel::StatusCode::Ok, "bridge closed");
      return;
    }
  }

  if (status == types::SipCallStatusRinging) {
    // The tone is for the caller in the browser, so it needs an outgoing call and a browser leg to
    // play into. If the browser connects while the call is already ringing, addWebRtcLeg adds the
    // tone instead.
    if (call->GetDirection() == types::CallDirectionOutgoing && internal::hasLeg(bridge, kStreamWebRtc)) {
      addRingingTone(ctx, callId, bridge, config());
    }
    span->SetStatus(otel::StatusCode::Ok, "ringing");
    return;
  }

  // The tone has to leave before the SIP leg joins: WebRTC and tone make two legs, which
  // addRingingTone already counts as a full bridge.
  bridge->RemoveStream(ctx, kStreamTone);

  if (carriesSip(status)) {
    span->SetAttr("stream.type", "sip stream");
    // Joins after the codec check; a re-INVITE's outcome comes back later, by
    // when the call or its bridge may have moved on.
    auto addSip = [this, ctx = ctx, call, callId, bridge] {
      // The bridge is compared by pointer, because the call id may by now belong to a newer one,
      // and the status is read afresh since the one this reaction began with may be out of date.
      if (GetBridge(callId) != bridge || !carriesSip(call->GetStatus())) return;
      // The result is ignored because createBridge may have added this leg already when it made
      // the bridge.
      if (auto rtp = call->GetRtpStream()) (void)bridge->AddStream(ctx, kStreamSip, rtp, nullptr);
    };
    if (auto webrtc = GetWebRtc(); webrtc && !webrtc->GetCodec().empty()) {
      reconcileCodecs(ctx, callId, webrtc, std::move(addSip));
    } else {
      addSip();
    }
    span->SetStatus(otel::StatusCode::Ok, "sip stream added");
    return;
  }

  // Reached by statuses that are neither final nor ringing and carry no audio. The SIP leg leaves,
  // and the bridge stays only if the browser's leg is still on it.
  bridge->RemoveStream(ctx, kStreamSip);
  closeStalebridge(ctx, callId, bridge);
  span->SetStatus(otel::StatusCode::Ok, "sip stream removed");
}

void CalVox::manageWebRtcStream(const base::Context& parent, const std::string& callId,
                                const std::shared_ptr<types::WebRtc>& webrtc) {
  auto [ctx, span] = startSpan(parent, "calvox.manage_webrtc_stream");
  otel::ScopedSpan end(span);
  const auto pcState = webrtc->GetConnectionState();
  const auto iceState = webrtc->GetIceConnectionState();
  span->SetAttr("call.id", callId, "webrtc.connection.state", types::ToString(pcState), "webrtc.ice.connection.state",
                types::ToString(iceState));

  auto bridge = GetBridge(callId);
  if (!bridge) {
    log_.Warn("No bridge for WebRTC state change", "callId", callId);
    span->SetStatus(otel::StatusCode::Error, "no bridge");
    return;
  }

  if (!isConnected(pcState, iceState)) {
    bridge->RemoveStream(ctx, kStreamWebRtc);
    // The tone goes with the browser's leg, as nobody is left to hear it.
    bridge->RemoveStream(ctx, kStreamTone);
    if (isGone(pcState)) closeStalebridge(ctx, callId, bridge);
    span->SetStatus(otel::StatusCode::Ok, "webrtc stream removed");
    log_.Info("WebRTC connection state change", "callId", callId, "state", types::ToString(pcState));
    return;
  }

  // Joins after the codec check, which may wait for a re-INVITE's outcome:
  // by then the peer connection may have been replaced or have lost its
  // connection, and the bridge may have gone.
  auto failed = std::make_shared<bool>(false);
  // The flag is shared and not a plain local, because the callback may run after this function has
  // returned.
  reconcileCodecs(ctx, callId, webrtc, [this, ctx = ctx, callId, webrtc, bridge, span = span, failed] {
    onSeq_.AssertHere();
    if (GetBridge(callId) != bridge || GetWebRtc() != webrtc ||
        !isConnected(webrtc->GetConnectionState(), webrtc->GetIceConnectionState())) {
      return;
    }
    auto added = addWebRtcLeg(ctx, callId, webrtc, bridge);
    if (!added.ok()) {
      // Recorded when the leg was to join at once (no re-INVITE to wait for).
      *failed = true;
      otel::SetError(*span, added.error());
    }
  });
  // While a re-INVITE is in flight the callback has not run, so the span is marked ok before the
  // leg has joined; an error found later cannot change this line's choice.
  if (!*failed) span->SetStatus(otel::StatusCode::Ok, "webrtc stream added");
}

base::Result<void> CalVox::addWebRtcLeg(const base::Context& ctx, const std::string& callId,
                                        const std::shared_ptr<types::WebRtc>& webrtc,
                                        const std::shared_ptr<types::MediaRouter>& bridge) {
  auto added = bridge->AddStream(ctx, kStreamWebRtc, webrtc->GetRtpStream(), webrtc->GetRtcpStream());
  if (!added.ok()) {
    log_.Error("Failed to add WebRTC stream", "error", added.error());
    return added.error();
  }
  log_.Info("WebRTC stream added", "callId", callId, "state", types::ToString(webrtc->GetConnectionState()));
  // Done after the add has succeeded: if the bridge refuses the leg, the browser keeps its audio
  // on the call it had before.
  detachWebRtcFromOtherBridges(ctx, callId);

  auto call = GetCall(callId);
  if (!call) {
    log_.Warn("Cannot add ringing tone: call not found", "callId", callId);
  } else if (call->GetStatus() == types::SipCallStatusRinging && call->GetDirection() == types::CallDirectionOutgoing) {
    addRingingTone(ctx, callId, bridge, config());
  } else {
    log_.Debug("Call not ringing when WebRTC connected", "callId", callId, "status", call->GetStatusString());
  }
  return {};
}

void CalVox::detachWebRtcFromOtherBridges(const base::Context& ctx, const std::string& keepCallId) {
  std::map<std::string, std::shared_ptr<types::MediaRouter>> bridges;
  {
    base::ReaderLock lk(mu_);
    bridges = bridges_;
  }
  for (auto& [id, bridge] : bridges) {
    // Bridges without the browser's leg are skipped altogether, so one that is empty because it
    // waits for its legs is not closed here.
    if (id == keepCallId || !internal::hasLeg(bridge, kStreamWebRtc)) continue;
    bridge->RemoveStream(ctx, kStreamWebRtc);
    bridge->RemoveStream(ctx, kStreamTone);
    log_.Info("WebRTC stream moved to another call", "callId", id, "to", keepCallId);
    closeStalebridge(ctx, id, bridge);
  }
}

void CalVox::closeStalebridge(const base::Context& ctx, const std::string& callId,
                              const std::shared_ptr<types::MediaRouter>& bridge) {
  // The tone does not count: a bridge left with nothing but a tone is closed.
  if (!internal::hasLeg(bridge, kStreamWebRtc) && !internal::hasLeg(bridge, kStreamSip)) closeBridge(ctx, callId);
}

void CalVox::closeBridge(const base::Context& ctx, const std::string& callId) {
  std::shared_ptr<types::MediaRouter> bridge;
  {
    base::WriterLock lk(mu_);
    auto it = bridges_.find(callId);
    if (it == bridges_.end()) return;
    bridge = std::move(it->second);
    // The entry is erased before Stop and under the lock, so of two closes for the same call the
    // second finds nothing and returns.
    bridges_.erase(it);
  }
  bridge->Stop(ctx);
  log_.Info("Bridge closed for call", "callId", callId);
}

std::shared_ptr<types::MediaRouter> CalVox::CreateBridge(const base::Context& ctx, const std::string& callId) {
  return seq_->PostAndWait([&] {
    onSeq_.AssertHere();
    return createBridge(ctx, callId);
  });
}

std::shared_ptr<types::MediaRouter> CalVox::createBridge(const base::Context& ctx, const std::string& callId) {
  // Only the sequence makes bridges: nobody stores another one for the call
  // between the look-up and the store.
  {
    base::ReaderLock lk(mu_);
    if (stopped_) return nullptr;
    // Asking again for the same call returns the bridge it already has, so callers need not check
    // first.
    if (auto it = bridges_.find(callId); it != bridges_.end()) return it->second;
  }
  if (!opts_.NewBridge) {
    log_.Error("Cannot create bridge: no RTP bridge available", "callId", callId);
    return nullptr;
  }
  auto cfg = config();
  // The bridge's idle callback carries the call id and a weak reference, so a time-out that fires
  // after the softphone is gone does nothing.
  auto bridge = opts_.NewBridge(log_, cfg.UserName, cfg.UserHash, callId, [weak = weak_from_this(), callId] {
    if (auto self = weak.lock()) self->onIdleTimeout(callId);
  });
  if (!bridge) return nullptr;
  auto started = bridge->Start(ctx);
  if (!started.ok()) log_.Warn("Failed to start bridge", "callId", callId, "error", started.error());
  bool stopped;
  {
    base::WriterLock lk(mu_);
    // The flag is read a second time because StopThen can set it while the lock is released to
    // build and start the bridge. Such a bridge is stopped here and not stored.
    stopped = stopped_;
    if (!stopped) bridges_[callId] = bridge;
  }
  if (stopped) {
    bridge->Stop(ctx);
    return nullptr;
  }
  log_.Info("Created bridge for call", "callId", callId);

  // The call may be carrying audio before its bridge exists, for instance when it was answered
  // before the browser connected. A caller of CreateBridge has no status change to rely on for
  // this leg.
  if (auto call = GetCall(callId); call && carriesSip(call->GetStatus())) {
    if (auto rtp = call->GetRtpStream()) {
      (void)bridge->AddStream(ctx, kStreamSip, rtp, nullptr);
      log_.Info("Added SIP stream to new bridge", "callId", callId);
    }
  }
  return bridge;
}

// The bridge is left alone here: hanging up gives the call a final status, and the reaction to
// that closes the bridge on the sequence.
void CalVox::onIdleTimeout(const std::string& callId) {
  log_.Warn("RTP idle timeout, hanging up call", "callId", callId);
  auto call = GetCall(callId);
  if (!call) return;
  auto r = call->HangupWithReason(base::Context(), kNoRtpStreamReason);
  if (!r.ok()) log_.Error("Failed to hang up idle call", "callId", callId, "error", r.error());
}

void CalVox::addRingingTone(const base::Context& ctx, const std::string& callId,
                            const std::shared_ptr<types::MediaRouter>& bridge, const types::SipConfig& config) {
  // The tone is played to the browser, so the browser's codec decides and not the SIP side's. PCMA
  // is used when there is no peer connection or its codec is not known yet.
  types::Codec codec = "PCMA";
  if (auto webrtc = GetWebRtc(); webrtc && !webrtc->GetCodec().empty()) codec = webrtc->GetCodec();

  // A tone is made only for a bridge that takes it: one the bridge refused
  // would keep its statistics registered with nobody to close it.
  auto ids = bridge->GetStreamIds();
  // With the WebRTC leg alone the count is 1 and the tone joins; with WebRTC and SIP it is 2 and
  // the tone is left out. The second test stops a repeated ringing status from adding another
  // tone.
  if (ids.size() >= 2 || std::find(ids.begin(), ids.end(), kStreamTone) != ids.end()) {
    log_.Debug("Ringing tone not added: bridge has no room", "callId", callId);
    return;
  }
  if (!opts_.NewRingingStream) return;
  auto tone = opts_.NewRingingStream(codec, config.UserName, config.UserHash, kStreamTone, callId);
  // The factory can also succeed with a null stream, which is treated like an error: the call goes
  // on without a tone.
  if (!tone.ok() || !*tone) {
    log_.Warn("Ringing tone not supported for codec", "codec", codec, "callId", callId);
    return;
  }
  auto added = bridge->AddStream(ctx, kStreamTone, *tone, nullptr);
  if (!added.ok()) {
    (void)(*tone)->Close(ctx);
    return;
  }
  log_.Info("Added ringing tone", "callId", callId, "codec", codec);
}

// Brings the SIP side to the browser's codec and then runs the continuation on the sequence, at
// once if there is nothing to renegotiate. The continuation is dropped if the softphone goes away
// during a re-INVITE. The list reinviting_ has no lock, so this must be called on the sequence.
void CalVox::reconcileCodecs(const base::Context& ctx, const std::string& callId,
                             const std::shared_ptr<types::WebRtc>& webrtc, std::function<void()> then) {
  auto call = GetCall(callId);
  if (!call) return then();
  {
    // One re-INVITE per call at a time: a check asked for meanwhile waits for
    // the outcome of the one in flight.
    if (auto it = reinviting_.find(callId); it != reinviting_.end()) {
      it->second.push_back(std::move(then));
      return;
    }
  }
  const auto webrtcCodec = webrtc->GetCodec();
  const auto sipCodec = call->GetCodec();
  // With either codec unknown there is nothing to compare, so the leg joins without a re-INVITE
  // and does not wait.
  if (webrtcCodec.empty() || sipCodec.empty()) {
    log_.Warn("Cannot reconcile codecs: unknown codec", "webrtc", webrtcCodec, "sip", sipCodec);
    return then();
  }
  // PCMA on both sides continues at once; PCMU in the browser against PCMA on the SIP side goes on
  // to a re-INVITE that offers the browser's parameters.
  if (webrtcCodec == sipCodec) {
    log_.Info("Codec match", "codec", sipCodec);
    return then();
  }
  log_.Warn("Codec mismatch, sending re-INVITE", "webrtc", webrtcCodec, "sip", sipCodec);
  // The entry is made before the task starts, so that a check that follows finds it and queues
  // behind this re-INVITE.
  reinviting_[callId].push_back(std::move(then));
  // The re-INVITE waits for the PBX (up to its transaction's time-out) on a
  // task of its own; its outcome comes back to the sequence, which meanwhile
  // goes on with the softphone's other reactions.
  auto reinvite = [weak = weak_from_this(), seq = seq_, call, callId, ctx, params = webrtc->GetNegotiatedCodecParams(),
                   webrtcCodec] {
    auto self = weak.lock();
    if (!self) return;
    auto r = call->ReinviteWithCodec(ctx, params);
    // The strong reference is dropped before posting, so the queued step does not keep the
    // softphone alive; it takes a new one when it runs.
    self.reset();
    seq->Post([weak, callId, webrtcCodec, r] {
      auto self = weak.lock();
      if (!self) return;
      self->onSeq_.AssertHere();
      if (!r.ok()) {
        self->log_.Error("Re-INVITE failed, codecs remain mismatched", "codec", webrtcCodec, "error", r.error());
      }
      std::vector<std::function<void()>> waiting;
      if (auto it = self->reinviting_.find(callId); it != self->reinviting_.end()) {
        // The list is taken out and its entry erased before anything runs, so a continuation that
        // asks for another check starts a new one and does not add to the list being walked.
        waiting.swap(it->second);
        self->reinviting_.erase(it);
      }
      // They run after a failed re-INVITE too, so the legs join with differing codecs instead of
      // leaving the call without audio. The reference held in self keeps the softphone that they
      // captured as a plain pointer alive.
      for (auto& fn : waiting) fn();
    });
  };
  if (opts_.RunBlocking) {
    opts_.RunBlocking(std::move(reinvite));
  } else {
    base::Go(std::move(reinvite));
  }
}

}  // namespace calvox::calvox
