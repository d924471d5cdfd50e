#pragma once
// Test support: fake softphones for the manager's tests and benchmarks. A
// FakeSoftphones registry gives the manager its Factories and records every
// softphone built through them; each FakeCalVox counts its starts and stops,
// can be put in a call, can be made to fail its start, and forwards Restart
// to its manager as the real softphone does. Safe for concurrent use.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/manager/manager.hpp"
#include "internal/manager/reconciler.hpp"
#include "internal/router/router.hpp"
#include "internal/types/testing_bucket.hpp"
#include "internal/utils/string.hpp"

namespace calvox::manager {

class FakeSipStack : public types::SipStack {
 public:
  FakeSipStack(std::shared_ptr<const types::SipConfig> cfg, int64_t port) : cfg_(std::move(cfg)), port_(port) {}
  base::Result<std::shared_ptr<types::SipCall>> Dial(const base::Context&, const std::string&) override {
    return base::New("not in this fake");
  }
  std::shared_ptr<types::SipCall> GetActiveCall() override { return nullptr; }
  std::shared_ptr<types::SipCall> GetCall(const std::string&) override { return nullptr; }
  std::map<std::string, std::shared_ptr<types::SipCall>> GetCalls() override { return {}; }
  std::shared_ptr<const types::SipConfig> GetConfig() override { return cfg_; }
  int64_t GetExpires() override { return cfg_->Expires; }
  int64_t GetPort() override { return port_; }
  void OnError(types::ErrorCallback) override {}
  void OnIncomingCall(types::CallCallback) override {}
  void OnStateChange(types::CallCallback) override {}
  void RemoveCall(const std::string&) override {}
  void SetActiveCallId(const std::string&) override {}
  base::Result<void> Start(const base::Context&, const std::vector<int64_t>&) override { return {}; }
  void Stop(const base::Context&) override {}

 private:
  std::shared_ptr<const types::SipConfig> cfg_;
  int64_t port_;
};

// A call that accepts every operation (set fail to refuse them with it).
class FakeSipCall : public types::SipCall {
 public:
  explicit FakeSipCall(std::string id, base::Error fail = {}) : id_(std::move(id)), fail_(std::move(fail)) {}
  base::Result<void> Answer(const base::Context&) override { return fail_; }
  base::Result<void> Cancel(const base::Context&) override { return fail_; }
  base::Result<void> Dial(const base::Context&) override { return fail_; }
  types::Codec GetCodec() override { return "PCMA"; }
  types::CallDirection GetDirection() override { return types::CallDirectionIncoming; }
  std::string GetFailedReason() override { return ""; }
  std::string GetID() override { return id_; }
  std::shared_ptr<types::RtcpStream> GetRtcpStream() override { return nullptr; }
  std::shared_ptr<types::RtpStream> GetRtpStream() override { return nullptr; }
  std::shared_ptr<types::SipSession> GetSession() override { return nullptr; }
  types::SipCallStatus GetStatus() override { return types::SipCallStatusActive; }
  std::string GetStatusString() override { return types::StatusString(GetStatus()); }
  base::Result<void> Hangup(const base::Context&) override { return fail_; }
  base::Result<void> HangupWithReason(const base::Context&, const std::string&) override { return fail_; }
  base::Result<void> Hold(const base::Context&) override { return fail_; }
  base::Result<std::string> AnswerOffer(const base::Context&, const std::string&) override { return std::string(); }
  void On(types::SipCallStatus, types::CallCallback) override {}
  void OnStateChange(types::CallCallback) override {}
  base::Result<void> ReinviteWithCodec(const base::Context&, const types::NegotiatedCodecParams&) override {
    return fail_;
  }
  base::Result<void> Resume(const base::Context&) override { return fail_; }
  base::Result<void> SendDTMF(const base::Context&, const std::string&, const std::string&) override { return fail_; }
  void SetStatus(types::SipCallStatus) override {}
  base::Result<void> Transfer(const base::Context&, const braxo::sip::Uri&) override { return fail_; }

 private:
  std::string id_;
  base::Error fail_;
};

// A peer connection that answers every offer with a fixed SDP.
class FakeWebRtc : public types::WebRtc {
 public:
  base::Result<void> Close(const base::Context&) override { return {}; }
  types::Codec GetCodec() override { return "PCMA"; }
  types::WebRtcPeerState GetConnectionState() override { return types::WebRtcPeerStateNew; }
  types::WebRtcIceState GetIceConnectionState() override { return types::WebRtcIceStateNew; }
  types::NegotiatedCodecParams GetNegotiatedCodecParams() override { return {}; }
  std::shared_ptr<types::RtcpStream> GetRtcpStream() override { return nullptr; }
  std::shared_ptr<types::RtpStream> GetRtpStream() override { return nullptr; }
  std::string GetStateString() override { return "not initialized"; }
  std::string GetWebRtcPath() override { return "WebRTC not initialized"; }
  base::Result<std::vector<types::IceCandidateInit>> HandleCandidates(const base::Context&,
                                                                      const std::vector<std::string>& c) override {
    std::lock_guard<std::mutex> lk(mu_);
    candidates_.insert(candidates_.end(), c.begin(), c.end());
    return std::vector<types::IceCandidateInit>{};
  }
  base::Result<std::string> HandleSdp(const base::Context&, std::shared_ptr<const types::WebRtcSdpMessage>) override {
    return std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n");
  }
  std::vector<std::string> Candidates() {
    std::lock_guard<std::mutex> lk(mu_);
    return candidates_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> candidates_;
};

class FakeCalVox : public types::CalVox {
 public:
  // gate, when set, runs at the start of Start (a test holds a start there).
  FakeCalVox(std::shared_ptr<FakeSipStack> stack, std::weak_ptr<types::Manager> manager, base::Error startError,
             std::function<void()> gate = nullptr)
      : stack_(std::move(stack)),
        manager_(std::move(manager)),
        gate_(std::move(gate)),
        startError_(std::move(startError)) {}

  base::Result<void> CloseWebRtc(const base::Context&) override {
    std::lock_guard<std::mutex> lk(mu_);
    ++closes_;
    webrtc_.reset();
    return closeError_;
  }
  std::shared_ptr<types::MediaRouter> CreateBridge(const base::Context&, const std::string&) override {
    return nullptr;
  }
  base::Result<void> Dial(const base::Context&, const std::string& number) override {
    std::lock_guard<std::mutex> lk(mu_);
    dialled_.push_back(number);
    return dialError_;
  }
  base::Result<std::string> FinishTransfer(const base::Context&) override {
    std::lock_guard<std::mutex> lk(mu_);
    ++finishes_;
    if (!transferError_.ok()) return transferError_;
    return std::string("transferred");
  }
  std::shared_ptr<types::SipCall> GetActiveCall() override {
    std::lock_guard<std::mutex> lk(mu_);
    return active_;
  }
  std::shared_ptr<types::MediaRouter> GetBridge(const std::string&) override { return nullptr; }
  std::shared_ptr<types::SipCall> GetCall(const std::string& id) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second;
  }
  std::shared_ptr<types::SipCall> GetCallOrActive(const std::string& id) override {
    return id.empty() ? GetActiveCall() : GetCall(id);
  }
  std::shared_ptr<const types::SipConfig> GetConfig() override { return stack_->GetConfig(); }
  std::shared_ptr<types::SipStack> GetSipStack() override { return stack_; }
  std::shared_ptr<types::SipCall> GetTransferCall() override { return nullptr; }
  std::shared_ptr<types::WebRtc> GetWebRtc() override {
    std::lock_guard<std::mutex> lk(mu_);
    return webrtc_;
  }
  void OnCallStateChange(types::CallCallback cb) override {
    std::lock_guard<std::mutex> lk(mu_);
    stateCallbacks_.push_back(std::move(cb));
  }
  base::Result<void> Restart(const base::Context& ctx) override {
    auto m = manager_.lock();
    if (!m) return base::New("no manager");
    return m->RestartCalVox(ctx, GetConfig()->UserHash);
  }
  void SetWebRtc(std::shared_ptr<types::WebRtc> webrtc) override {
    std::lock_guard<std::mutex> lk(mu_);
    webrtc_ = std::move(webrtc);
  }
  base::Result<void> Start(const base::Context&, const std::vector<int64_t>& excluded) override {
    if (gate_) gate_();
    std::lock_guard<std::mutex> lk(mu_);
    ++starts_;
    excluded_ = excluded;
    return startError_;
  }
  base::Result<std::string> StartTransfer(const base::Context&, const std::string& number) override {
    std::lock_guard<std::mutex> lk(mu_);
    dialled_.push_back(number);
    if (!transferError_.ok()) return transferError_;
    return std::string("ringing");
  }
  void Stop(const base::Context&) override { stops_.fetch_add(1); }
  void WebRtcStateChanged(const base::Context&, const std::string&) override {}

  // --- test controls
  // Makes call the active call (null: no call) and tells the state callbacks.
  void SetActiveCall(std::shared_ptr<types::SipCall> call) {
    std::vector<types::CallCallback> cbs;
    {
      std::lock_guard<std::mutex> lk(mu_);
      active_ = call;
      cbs = stateCallbacks_;
    }
    for (auto& cb : cbs) cb(call);
  }
  void AddCall(const std::string& id, std::shared_ptr<types::SipCall> call) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_[id] = std::move(call);
  }
  void FailDial(base::Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    dialError_ = std::move(e);
  }
  void FailTransfer(base::Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    transferError_ = std::move(e);
  }
  void FailClose(base::Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    closeError_ = std::move(e);
  }
  int Stops() const { return stops_.load(); }
  int Closes() {
    std::lock_guard<std::mutex> lk(mu_);
    return closes_;
  }
  std::vector<std::string> Dialled() {
    std::lock_guard<std::mutex> lk(mu_);
    return dialled_;
  }
  std::vector<int64_t> Excluded() {
    std::lock_guard<std::mutex> lk(mu_);
    return excluded_;
  }

 private:
  std::shared_ptr<FakeSipStack> stack_;
  std::weak_ptr<types::Manager> manager_;
  std::function<void()> gate_;
  std::mutex mu_;
  base::Error startError_;
  base::Error dialError_;
  base::Error transferError_;
  base::Error closeError_;
  std::shared_ptr<types::SipCall> active_;
  std::map<std::string, std::shared_ptr<types::SipCall>> calls_;
  std::shared_ptr<types::WebRtc> webrtc_;
  std::vector<types::CallCallback> stateCallbacks_;
  std::vector<std::string> dialled_;
  std::vector<int64_t> excluded_;
  int starts_ = 0;
  int finishes_ = 0;
  int closes_ = 0;
  std::atomic<int> stops_{0};
};

// Builds fake softphones (SIP ports from firstPort up) and remembers them.
class FakeSoftphones : public std::enable_shared_from_this<FakeSoftphones> {
 public:
  explicit FakeSoftphones(int64_t firstPort = 5060) : nextPort_(firstPort) {}

  Factories Make(
      std::function<base::Result<std::shared_ptr<types::WebRtc>>(const std::string& handshakeId)> webrtc = nullptr) {
    Factories f;
    std::weak_ptr<FakeSoftphones> weak = weak_from_this();
    f.NewSipStack = [weak](const types::SipStackConfig& cfg) -> base::Result<std::shared_ptr<types::SipStack>> {
      auto self = weak.lock();
      if (!self) return base::New("gone");
      std::lock_guard<std::mutex> lk(self->mu_);
      // The port the manager set aside, else the next of the fakes' own.
      int64_t port = cfg.SipPort > 0 ? cfg.SipPort : self->nextPort_++;
      return std::shared_ptr<types::SipStack>(std::make_shared<FakeSipStack>(cfg.SipConfig, port));
    };
    f.NewCalVox = [weak](const base::Logger&, std::shared_ptr<types::SipStack> stack,
                         std::shared_ptr<types::Manager> manager) -> std::shared_ptr<types::CalVox> {
      auto self = weak.lock();
      if (!self) return nullptr;
      auto fake = std::static_pointer_cast<FakeSipStack>(stack);
      std::lock_guard<std::mutex> lk(self->mu_);
      base::Error err;
      if (self->failing_.count(fake->GetConfig()->UserName)) err = base::New("registration failed: 403 Forbidden");
      auto cv = std::make_shared<FakeCalVox>(fake, manager, err, self->gate_);
      self->built_[fake->GetConfig()->UserName].push_back(cv);
      return cv;
    };
    if (webrtc) {
      f.NewWebRtc = [webrtc](const base::Context&, std::shared_ptr<const config::Config>,
                             std::shared_ptr<types::CalVox>, std::shared_ptr<types::NATSClient>,
                             const std::string& handshakeId) { return webrtc(handshakeId); };
    }
    return f;
  }

  // Softphones of the user whose Start fails from now on.
  void FailStart(const std::string& userName, bool fail = true) {
    std::lock_guard<std::mutex> lk(mu_);
    if (fail) {
      failing_.insert(userName);
    } else {
      failing_.erase(userName);
    }
  }
  // Runs at the start of every later softphone's Start.
  void SetStartGate(std::function<void()> gate) {
    std::lock_guard<std::mutex> lk(mu_);
    gate_ = std::move(gate);
  }
  // Every softphone built for the user, oldest first.
  std::vector<std::shared_ptr<FakeCalVox>> Built(const std::string& userName) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = built_.find(userName);
    return it == built_.end() ? std::vector<std::shared_ptr<FakeCalVox>>{} : it->second;
  }

 private:
  std::mutex mu_;
  int64_t nextPort_;
  std::set<std::string> failing_;
  std::function<void()> gate_;
  std::map<std::string, std::vector<std::shared_ptr<FakeCalVox>>> built_;
};

// A manager of location "main" that runs n fake softphones (users user0 to
// user<n-1>, every entry routed here) on the given network provider, all
// started when this returns; the buckets are fakes, so no server is needed.
inline std::shared_ptr<Manager> NewRunningFakeManager(int64_t n, std::shared_ptr<types::NetworkProvider> network) {
  base::Logger quiet(base::NewDiscardHandler());
  types::TextMap phones;
  for (int64_t i = 0; i < n; ++i) {
    phones[utils::MakeUserHash("user" + std::to_string(i))] = R"({"host":"pbx","port":5060,"location":"10.0.0.1"})";
  }
  auto r = router::NewRouter(quiet, std::make_shared<types::FakeBucket>(types::TextMap{{"0.0.0.0/0", "[main]"}}),
                             std::make_shared<types::FakeBucket>(phones),
                             std::make_shared<types::FakeBucket>(types::TextMap{{"main", "{}"}}));
  auto cfg = std::make_shared<config::Config>();
  cfg->CalVox.Location = "main";
  cfg->CalVox.KeepAliveInterval = 10;
  Options opts;
  opts.log = quiet;
  auto fakes = std::make_shared<FakeSoftphones>(1);
  auto m = NewManager(nullptr, r, std::move(network), cfg, fakes->Make(), opts);
  m->ManageCalVoxs(base::Context::Background());
  return m;
}

// The manager's SIP port reservation and softphone stop, for the tests and
// benchmarks of the port search.
class ManagerTestAccess {
 public:
  static int64_t ReserveSipPort(Manager& m, std::vector<int64_t>& excluded) {
    return m.reconciler_->Ports().Reserve(excluded);
  }
  static void UnreserveSipPort(Manager& m, int64_t port) { m.reconciler_->Ports().Unreserve(port); }
  // Takes the softphone out of the running set and stops it, as a cycle does.
  static bool StopSoftphone(Manager& m, const std::string& key, const std::shared_ptr<types::CalVox>& cv) {
    return m.reconciler_->TakeAndStop(base::Context::Background(), key, cv);
  }
};

}  // namespace calvox::manager
