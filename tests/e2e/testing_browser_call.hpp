#pragma once
// One WebRTC call between our WebRtc and Debian's chromium on loopback, for
// the browser tests and the browser benchmark: coturn answers STUN, the NATS
// client is a fake that hands the candidate notices to the page, and the
// page's candidates come back through HandleCandidates. The softphone is a
// fake too, unless a real one is given: it then gets the peer connection
// through SetWebRtc before the offer is answered, as the manager does.
#include <gmock/gmock.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/types/testing_mocks.hpp"
#include "internal/webrtc/testing_chromium.hpp"
#include "internal/webrtc/testing_stun.hpp"
#include "internal/webrtc/webrtc.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::e2e {

using namespace std::chrono_literals;

// One A-law 20 ms frame of a 425 Hz tone, frame n of the sequence.
inline std::vector<uint8_t> ToneFrame(uint32_t n) {
  std::vector<uint8_t> out(160);
  for (int i = 0; i < 160; i++) {
    double t = (n * 160.0 + i) / 8000.0;
    int16_t s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 425 * t));
    // G.711 A-law
    int sign = s >= 0 ? 0x80 : 0;
    int mag = s >= 0 ? s : -s - 1;
    if (mag > 32635) mag = 32635;
    int exp = 7;
    for (int mask = 0x4000; (mag & mask) == 0 && exp > 0; mask >>= 1) exp--;
    int mant = exp == 0 ? (mag >> 4) & 0x0f : (mag >> (exp + 3)) & 0x0f;
    out[i] = static_cast<uint8_t>((sign | (exp << 4) | mant) ^ 0x55);
  }
  return out;
}

class BrowserCall {
 public:
  explicit BrowserCall(const std::string& driver, std::shared_ptr<types::CalVox> softphone = nullptr)
      : chromium_(driver), softphone_(std::move(softphone)) {
    auto sip = std::make_shared<types::SipConfig>();
    sip->UserName = "alice";
    sip->UserHash = "YWxpY2U";
    ON_CALL(*calVox_, GetConfig()).WillByDefault(::testing::Return(sip));
    ON_CALL(*calVox_, GetActiveCall()).WillByDefault(::testing::Return(nullptr));
    ON_CALL(*nats_, Publish(::testing::_, ::testing::_))
        .WillByDefault([this](const std::string&, const std::string& body) {
          auto j = nlohmann::json::parse(body);
          nlohmann::json list = nlohmann::json::array();
          for (const auto& c : j["candidates"]) list.push_back(c["candidate"]);
          chromium_.Send({{"candidates", list}});
          return base::Result<void>();
        });
  }
  ~BrowserCall() {
    stop_ = true;
    if (forwarder_.joinable()) forwarder_.join();
    if (webrtc_) (void)webrtc_->Close(base::Context());
  }

  std::string error;
  std::string offer, answer;
  std::chrono::microseconds answerTime{0};
  base::LogCapture log;

  // Offer from the page, our answer back, candidates both ways, until our
  // side reports connected.
  bool Connect() {
    if (!stun_.Ready()) return Fail("coturn did not start");
    auto cfg = std::make_shared<config::Config>();
    cfg->Sip.Interface = "lo";
    cfg->Webrtc.StunServer = stun_.Url();
    cfg->Webrtc.GatherTimeoutMs = 500;
    // Waits on the page: a loaded machine can take long to start the browser.
    auto o = chromium_.Next("offer", 150s);
    if (!o.has_value()) return Fail("the page made no offer");
    offer = (*o)["offer"];
    std::shared_ptr<types::CalVox> owner = softphone_ ? softphone_ : calVox_;
    auto w =
        webrtc::WebRtc::New(base::Context(), cfg, owner, nats_, "hs-00000001", webrtc::WebRtc::Options{log.Logger()});
    if (!w.ok()) return Fail(w.error().Message());
    webrtc_ = *w;
    if (softphone_) softphone_->SetWebRtc(webrtc_);
    forwarder_ = std::thread([this] {
      while (!stop_) {
        auto c = chromium_.Next("candidate", 100ms);
        if (c.has_value()) (void)webrtc_->HandleCandidates(base::Context(), {(*c)["candidate"].get<std::string>()});
      }
    });
    auto msg = std::make_shared<types::WebRtcSdpMessage>();
    msg->Type = "offer";
    msg->Sdp = offer;
    msg->SessionId = "1";
    auto start = std::chrono::steady_clock::now();
    auto a = webrtc_->HandleSdp(base::Context(), msg);
    answerTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (!a.ok()) return Fail(a.error().Message());
    answer = *a;
    chromium_.Send({{"answer", answer}});
    base::Eventually([&] { return webrtc_->GetConnectionState() == types::WebRtcPeerStateConnected; });
    if (webrtc_->GetConnectionState() != types::WebRtcPeerStateConnected) {
      return Fail("not connected: " + webrtc_->GetStateString());
    }
    return true;
  }

  struct Audio {
    uint64_t sent = 0, received = 0;
    double cpuSeconds = 0, wallSeconds = 0;
  };
  // A tone to the browser at 50 packets/s while reading what it sends, as a
  // bridge's two pumps would; CPU of this process over the run.
  Audio RunAudio(std::chrono::seconds d) {
    Audio a;
    auto rtp = webrtc_->GetRtpStream();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> received{0};
    rusage r0{};
    getrusage(RUSAGE_SELF, &r0);
    auto t0 = std::chrono::steady_clock::now();
    std::thread reader([&] {
      while (!done) {
        if (!rtp->IsReady()) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
        auto p = rtp->Read(ctx);
        cancel();
        if (p.ok() && p->has_value()) received++;
      }
    });
    types::RtpPacket p;
    p.Header.PayloadType = 8;
    p.Header.SSRC = 0x5151;
    auto next = std::chrono::steady_clock::now();
    for (uint32_t n = 0; std::chrono::steady_clock::now() - t0 < d; n++) {
      p.Header.SequenceNumber = static_cast<uint16_t>(n);
      p.Header.Timestamp = n * 160;
      p.Payload = ToneFrame(n);
      if (rtp->Write(base::Context(), p).ok()) a.sent++;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    done = true;
    reader.join();
    rusage r1{};
    getrusage(RUSAGE_SELF, &r1);
    auto cpu = [](const rusage& r) {
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    a.cpuSeconds = cpu(r1) - cpu(r0);
    a.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    a.received = received;
    return a;
  }

  nlohmann::json Stats() {
    chromium_.Send({{"stats", true}});
    auto s = chromium_.Next("stats", 10s);
    return s.has_value() ? (*s)["stats"] : nlohmann::json();
  }

  void ClosePage() {
    chromium_.Send({{"close", true}});
    (void)chromium_.Next("closed", 10s);
  }

  std::shared_ptr<webrtc::WebRtc> WebRtc() { return webrtc_; }

 private:
  bool Fail(std::string e) {
    error = std::move(e);
    return false;
  }

  webrtc::internal::testing::StunServer stun_;
  webrtc::internal::testing::Chromium chromium_;
  std::shared_ptr<::testing::NiceMock<types::MockCalVox>> calVox_ =
      std::make_shared<::testing::NiceMock<types::MockCalVox>>();
  std::shared_ptr<::testing::NiceMock<types::MockNATSClient>> nats_ =
      std::make_shared<::testing::NiceMock<types::MockNATSClient>>();
  std::shared_ptr<types::CalVox> softphone_;
  std::shared_ptr<webrtc::WebRtc> webrtc_;
  std::thread forwarder_;
  std::atomic<bool> stop_{false};
};

}  // namespace calvox::e2e
