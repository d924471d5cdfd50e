#pragma once
// Test support for the softphone: a fake bridge that keeps its legs, and
// fakes of the stack, calls and peer connection built on the contracts'
// GoogleMock fakes, which behave like the real objects where the softphone
// depends on it (a status set runs the call's per-status handlers, then the
// stack's state-change callbacks, after the stack has dropped a finished call).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/calvox/calvox.hpp"
#include "internal/calvox/testing_settle.hpp"
#include "internal/types/testing_mocks.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::calvox::testing {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// A bridge that only records its legs, with the real bridge's rules: at most
// two legs, an id already present keeps its leg, nothing joins after Stop.
class FakeBridge final : public types::MediaRouter {
 public:
  explicit FakeBridge(std::string callId) : callId_(std::move(callId)) {}

  base::Result<void> AddStream(const base::Context&, const std::string& id, std::shared_ptr<types::RtpStream> rtp,
                               std::shared_ptr<types::RtcpStream> rtcp) override {
    std::lock_guard lk(mu_);
    if (stopped_) {
      ++addsAfterStop_;
      return base::New("bridge stopped");
    }
    if (legs_.count(id)) return {};
    if (legs_.size() >= 2) return base::New("rtpBridge supports only 2 streams");
    legs_[id] = Leg{std::move(rtp), std::move(rtcp)};
    return {};
  }
  std::shared_ptr<types::RtpStream> GetRtpStream(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto it = legs_.find(id);
    return it == legs_.end() ? nullptr : it->second.rtp;
  }
  std::shared_ptr<types::RtcpStream> GetRtcpStream(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = legs_.find(id);
    return it == legs_.end() ? nullptr : it->second.rtcp;
  }
  std::vector<std::string> GetStreamIds() override {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (auto& [id, leg] : legs_) ids.push_back(id);
    return ids;
  }
  void RemoveStream(const base::Context&, const std::string& id) override {
    std::lock_guard lk(mu_);
    legs_.erase(id);
  }
  base::Result<void> Start(const base::Context&) override {
    std::lock_guard lk(mu_);
    ++starts_;
    return {};
  }
  void Stop(const base::Context&) override {
    std::lock_guard lk(mu_);
    legs_.clear();
    stopped_ = true;
  }

  // "sip,tone" in id order; "" without legs.
  std::string Legs() {
    std::string out;
    for (auto& id : GetStreamIds()) out += (out.empty() ? "" : ",") + id;
    return out;
  }
  bool Stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  int Starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }
  int AddsAfterStop() {
    std::lock_guard lk(mu_);
    return addsAfterStop_;
  }
  const std::string& CallId() const { return callId_; }

 private:
  struct Leg {
    std::shared_ptr<types::RtpStream> rtp;
    std::shared_ptr<types::RtcpStream> rtcp;
  };
  const std::string callId_;
  std::mutex mu_;
  std::map<std::string, Leg> legs_;
  bool stopped_ = false;
  int starts_ = 0;
  int addsAfterStop_ = 0;
};

class TestStack;

// A call whose status the test sets; the stack's callbacks run as the real
// stack runs them.
class TestCall final : public NiceMock<types::MockSipCall>, public std::enable_shared_from_this<TestCall> {
 public:
  TestCall(std::string id, types::CallDirection direction, types::Codec codec = "PCMA")
      : id_(std::move(id)), direction_(direction), codec_(std::move(codec)) {
    rtp_ = std::make_shared<NiceMock<types::MockRtpStream>>();
    ON_CALL(*this, GetID()).WillByDefault(Return(id_));
    ON_CALL(*this, GetDirection()).WillByDefault(Return(direction_));
    ON_CALL(*this, GetStatus()).WillByDefault([this] { return status_.load(); });
    ON_CALL(*this, GetStatusString()).WillByDefault([this] { return types::StatusString(status_.load()); });
    ON_CALL(*this, GetCodec()).WillByDefault([this] {
      std::lock_guard lk(mu_);
      return codec_;
    });
    ON_CALL(*this, GetRtpStream()).WillByDefault([this] { return std::static_pointer_cast<types::RtpStream>(rtp_); });
    ON_CALL(*this, GetFailedReason()).WillByDefault([this] {
      std::lock_guard lk(mu_);
      return failedReason_;
    });
    ON_CALL(*this, On(_, _)).WillByDefault([this](types::SipCallStatus s, types::CallCallback cb) {
      std::lock_guard lk(mu_);
      handlers_.emplace_back(s, std::move(cb));
    });
  }

  // Sets the status as the call does: per-status handlers, then the stack's
  // state-change callbacks (the stack drops a finished call first).
  void Set(types::SipCallStatus status);
  void SetStatusOnly(types::SipCallStatus status) { status_ = status; }
  void SetFailedReason(std::string reason) {
    std::lock_guard lk(mu_);
    failedReason_ = std::move(reason);
  }
  void SetCodec(types::Codec codec) {
    std::lock_guard lk(mu_);
    codec_ = std::move(codec);
  }
  size_t Handlers() {
    std::lock_guard lk(mu_);
    return handlers_.size();
  }
  std::shared_ptr<types::RtpStream> Rtp() { return rtp_; }

  std::weak_ptr<TestStack> stack;

 private:
  const std::string id_;
  const types::CallDirection direction_;
  std::atomic<types::SipCallStatus> status_{types::SipCallStatusIdle};
  std::mutex mu_;
  types::Codec codec_;
  std::string failedReason_;
  std::shared_ptr<NiceMock<types::MockRtpStream>> rtp_;
  std::vector<std::pair<types::SipCallStatus, types::CallCallback>> handlers_;
};

// A stack with a call table and an active call.
class TestStack final : public NiceMock<types::MockSipStack>, public std::enable_shared_from_this<TestStack> {
 public:
  TestStack() {
    config_ = std::make_shared<types::SipConfig>();
    config_->UserName = "1001";
    config_->UserHash = "MTAwMQ";
    ON_CALL(*this, GetConfig()).WillByDefault([this] { return std::shared_ptr<const types::SipConfig>(config_); });
    ON_CALL(*this, GetActiveCall()).WillByDefault([this] {
      std::lock_guard lk(mu_);
      auto it = calls_.find(active_);
      return it == calls_.end() ? nullptr : std::static_pointer_cast<types::SipCall>(it->second);
    });
    ON_CALL(*this, GetCall(_)).WillByDefault([this](const std::string& id) {
      std::lock_guard lk(mu_);
      auto it = calls_.find(id);
      return it == calls_.end() ? nullptr : std::static_pointer_cast<types::SipCall>(it->second);
    });
    ON_CALL(*this, SetActiveCallId(_)).WillByDefault([this](const std::string& id) {
      std::lock_guard lk(mu_);
      active_ = id;
    });
    ON_CALL(*this, OnStateChange(_)).WillByDefault([this](types::CallCallback cb) {
      std::lock_guard lk(mu_);
      callbacks_.push_back(std::move(cb));
    });
    ON_CALL(*this, OnError(_)).WillByDefault([this](types::ErrorCallback cb) {
      std::lock_guard lk(mu_);
      errorCallbacks_.push_back(std::move(cb));
    });
  }

  // Reports err to the OnError callbacks, as the stack does when its
  // registration ran out.
  void ReportError(const base::Error& err) {
    std::vector<types::ErrorCallback> cbs;
    {
      std::lock_guard lk(mu_);
      cbs = errorCallbacks_;
    }
    for (auto& cb : cbs) cb(err);
  }

  // Records call (as the stack does once an INVITE went out or a 180 was
  // sent), as the active call when active is set.
  std::shared_ptr<TestCall> Record(std::shared_ptr<TestCall> call, bool active = true) {
    call->stack = weak_from_this();
    std::lock_guard lk(mu_);
    calls_[call->GetID()] = call;
    if (active) active_ = call->GetID();
    return call;
  }
  void Drop(const std::string& id) {
    std::lock_guard lk(mu_);
    calls_.erase(id);
    if (active_ == id) active_.clear();
  }
  void RunCallbacks(const std::shared_ptr<types::SipCall>& call) {
    std::vector<types::CallCallback> cbs;
    {
      std::lock_guard lk(mu_);
      cbs = callbacks_;
    }
    for (auto& cb : cbs) cb(call);
    if (settle) settle();
  }
  std::string ActiveId() {
    std::lock_guard lk(mu_);
    return active_;
  }

 private:
  std::shared_ptr<types::SipConfig> config_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TestCall>> calls_;

 public:
  // Run after the callbacks of every status set: the softphone's reactions
  // run on its own sequence, and a test step waits for them.
  std::function<void()> settle;

 private:
  std::string active_;
  std::vector<types::CallCallback> callbacks_;
  std::vector<types::ErrorCallback> errorCallbacks_;
};

inline void TestCall::Set(types::SipCallStatus status) {
  status_ = status;
  std::vector<types::CallCallback> run;
  {
    std::lock_guard lk(mu_);
    for (auto& [s, cb] : handlers_)
      if (s == status) run.push_back(cb);
  }
  std::shared_ptr<types::SipCall> self = shared_from_this();
  auto st = stack.lock();
  if (st && types::IsFinalStatus(status)) st->Drop(id_);
  for (auto& cb : run) cb(self);
  if (st) st->RunCallbacks(self);
}

// A peer connection whose states and codec the test sets.
class TestWebRtc final : public NiceMock<types::MockWebRtc> {
 public:
  explicit TestWebRtc(types::Codec codec = "PCMA") : codec_(std::move(codec)) {
    rtp_ = std::make_shared<NiceMock<types::MockRtpStream>>();
    rtcp_ = std::make_shared<NiceMock<types::MockRtcpStream>>();
    // A real bridge drains the leg's RTCP stream.
    ON_CALL(*rtcp_, Read(_)).WillByDefault([](const base::Context&) {
      return base::Result<std::vector<types::RtcpPacket>>(std::vector<types::RtcpPacket>{});
    });
    ON_CALL(*this, GetConnectionState()).WillByDefault([this] { return pc_.load(); });
    ON_CALL(*this, GetIceConnectionState()).WillByDefault([this] { return ice_.load(); });
    ON_CALL(*this, GetCodec()).WillByDefault([this] {
      std::lock_guard lk(mu_);
      return codec_;
    });
    ON_CALL(*this, GetNegotiatedCodecParams()).WillByDefault([this] {
      std::lock_guard lk(mu_);
      types::NegotiatedCodecParams p;
      p.MimeType = "audio/" + codec_;
      p.ClockRate = 8000;
      p.PayloadType = codec_ == "PCMU" ? 0 : 8;
      return p;
    });
    ON_CALL(*this, GetRtpStream()).WillByDefault([this] { return std::static_pointer_cast<types::RtpStream>(rtp_); });
    ON_CALL(*this, GetRtcpStream()).WillByDefault([this] {
      return std::static_pointer_cast<types::RtcpStream>(rtcp_);
    });
    ON_CALL(*this, GetStateString()).WillByDefault([this] {
      return "connection: " + types::ToString(pc_.load()) + ", ice: " + types::ToString(ice_.load());
    });
  }
  void SetStates(types::WebRtcPeerState pc, types::WebRtcIceState ice) {
    pc_ = pc;
    ice_ = ice;
  }
  std::shared_ptr<types::RtpStream> Rtp() { return rtp_; }
  std::shared_ptr<types::RtcpStream> Rtcp() { return rtcp_; }

 private:
  std::atomic<types::WebRtcPeerState> pc_{types::WebRtcPeerStateNew};
  std::atomic<types::WebRtcIceState> ice_{types::WebRtcIceStateNew};
  std::mutex mu_;
  types::Codec codec_;
  std::shared_ptr<NiceMock<types::MockRtpStream>> rtp_;
  std::shared_ptr<NiceMock<types::MockRtcpStream>> rtcp_;
};

// A softphone on a TestStack, with fake bridges and tone legs it records.
struct Phone {
  base::LogCapture logs;
  std::shared_ptr<TestStack> stack = std::make_shared<TestStack>();
  std::shared_ptr<NiceMock<types::MockManager>> manager = std::make_shared<NiceMock<types::MockManager>>();
  std::shared_ptr<CalVox> phone;
  Settler settler;

  std::mutex mu;
  std::vector<std::shared_ptr<FakeBridge>> made;
  std::map<std::string, std::function<void()>> idleActions;  // by Call-ID, the last bridge's
  std::vector<std::string> toneCodecs;                       // codec of every tone made
  std::vector<std::shared_ptr<NiceMock<types::MockRtpStream>>> tones;
  std::set<types::Codec> toneless;  // codecs the tone factory refuses

  // With fakeMedia false the softphone makes the media packages' own bridges and tones.
  explicit Phone(Options opts = {}, bool fakeMedia = true) {
    settler.Track(opts);
    if (!fakeMedia) {
      phone = NewCalVox(logs.Logger(), stack, manager, std::move(opts));
      settleOnStatus();
      return;
    }
    opts.NewBridge = [this](const base::Logger&, const std::string&, const std::string&, const std::string& callId,
                            std::function<void()> onIdle) {
      auto b = std::make_shared<FakeBridge>(callId);
      std::lock_guard lk(mu);
      made.push_back(b);
      idleActions[callId] = std::move(onIdle);
      return b;
    };
    opts.NewRingingStream = [this](const types::Codec& codec, const std::string&, const std::string&,
                                   const std::string&,
                                   const std::string&) -> base::Result<std::shared_ptr<types::RtpStream>> {
      std::lock_guard lk(mu);
      if (toneless.count(codec)) return base::New("unsupported codec: " + codec);
      toneCodecs.push_back(codec);
      auto t = std::make_shared<NiceMock<types::MockRtpStream>>();
      tones.push_back(t);
      return std::static_pointer_cast<types::RtpStream>(t);
    };
    phone = NewCalVox(logs.Logger(), stack, manager, std::move(opts));
    settleOnStatus();
  }
  // A status set waits for the softphone's reactions (which may outlive this
  // fixture on a task that sets a late status).
  void settleOnStatus() {
    settler.Watch(*phone);
    stack->settle = [weak = std::weak_ptr<CalVox>(phone), settler = settler] {
      if (auto p = weak.lock()) settler.Settle(*p);
    };
  }

  std::shared_ptr<TestCall> Outgoing(const std::string& id = "out1") {
    return stack->Record(std::make_shared<TestCall>(id, types::CallDirectionOutgoing));
  }
  std::shared_ptr<TestCall> Incoming(const std::string& id = "in1") {
    return stack->Record(std::make_shared<TestCall>(id, types::CallDirectionIncoming));
  }
  std::shared_ptr<TestWebRtc> SetWebRtc(types::WebRtcPeerState pc = types::WebRtcPeerStateNew,
                                        types::WebRtcIceState ice = types::WebRtcIceStateNew,
                                        types::Codec codec = "PCMA") {
    auto w = std::make_shared<TestWebRtc>(codec);
    w->SetStates(pc, ice);
    phone->SetWebRtc(w);
    settler.Settle(*phone);
    return w;
  }
  // The WebRTC object reports a change of its states.
  void Report(const std::shared_ptr<TestWebRtc>& w, types::WebRtcPeerState pc, types::WebRtcIceState ice) {
    w->SetStates(pc, ice);
    phone->WebRtcStateChanged(base::Context(), "handshake-1");
    settler.Settle(*phone);
  }
  std::shared_ptr<FakeBridge> Bridge(const std::string& callId) {
    settler.Settle(*phone);
    return std::static_pointer_cast<FakeBridge>(phone->GetBridge(callId));
  }
  // The legs of the call's bridge, or "no bridge".
  std::string Legs(const std::string& callId) {
    auto b = Bridge(callId);
    return b ? b->Legs() : "no bridge";
  }
  size_t Made() { return Bridges().size(); }
  // Every bridge made so far (a copy: the softphone holds its own lock while it makes one).
  std::vector<std::shared_ptr<FakeBridge>> Bridges() {
    std::lock_guard lk(mu);
    return made;
  }
  size_t Tones() {
    std::lock_guard lk(mu);
    return tones.size();
  }
};

}  // namespace calvox::calvox::testing
