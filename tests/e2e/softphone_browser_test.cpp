// The softphone with every part real on loopback: its SIP stack registered at
// kamailio (digest), the browser leg with Debian's chromium through our
// WebRtc, and a sipp far end behind kamailio whose media is a socket of this
// test. A call is dialled, rings in the browser with the ringing tone, is
// answered, carries audio both ways, is hung up, and leaves no leg, bridge or
// UDP socket behind.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/calvox/calvox.hpp"
#include "internal/calvox/testing_peers.hpp"
#include "pkg/base/testing_net.hpp"
#include "tests/e2e/testing_browser_call.hpp"

namespace calvox::e2e {
namespace {

using namespace ::calvox::calvox::e2e;  // NOLINT
using braxo::Sipp;

// The far end's media: counts the RTP it receives and, once it knows where
// the softphone sends from, answers with a tone of its own at 50 packets/s.
class FarEndMedia {
 public:
  FarEndMedia() {
    base::HostAddr a;
    a.ip = base::IpAddr::V4Loopback();
    auto s = base::UdpSocket::Listen("udp4", a);
    if (!s.ok()) return;
    sock_ = *s;
    reader_ = std::thread([this] {
      std::vector<char> buf(2048);
      while (!stop_) {
        sock_->SetReadDeadline(base::Clock::now() + 100ms);
        auto p = sock_->ReadFrom(buf.data(), buf.size());
        if (!p.ok()) continue;
        if (p->n >= 12 && (static_cast<uint8_t>(buf[0]) >> 6) == 2 && (static_cast<uint8_t>(buf[1]) & 0x7f) == 8) {
          std::lock_guard lk(mu_);
          from_ = p->from;
          ++received_;
        }
      }
    });
    sender_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      for (uint32_t n = 0; !stop_; ++n) {
        next += 20ms;
        std::this_thread::sleep_until(next);
        std::optional<base::HostAddr> to;
        {
          std::lock_guard lk(mu_);
          to = from_;
        }
        if (!to) continue;
        std::vector<uint8_t> pkt = {0x80, 8, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        uint32_t ts = n * 160;
        for (int s = 24; s >= 0; s -= 8) pkt.push_back(static_cast<uint8_t>(ts >> s));
        for (uint8_t b : {0x0f, 0xa5, 0x11, 0x5a}) pkt.push_back(b);  // SSRC
        auto frame = ToneFrame(n);
        pkt.insert(pkt.end(), frame.begin(), frame.end());
        if (sock_->WriteTo(reinterpret_cast<const char*>(pkt.data()), pkt.size(), *to).ok()) {
          std::lock_guard lk(mu_);
          ++sent_;
        }
      }
    });
  }
  ~FarEndMedia() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (sender_.joinable()) sender_.join();
    if (sock_) (void)sock_->Close();
  }
  int Port() const { return sock_ ? sock_->LocalAddr().port : 0; }
  uint64_t Received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  uint64_t Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  std::shared_ptr<base::UdpSocket> sock_;
  std::thread reader_, sender_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::optional<base::HostAddr> from_;
  uint64_t received_ = 0;
  uint64_t sent_ = 0;
};

// n PCMA packets of a source of their own sent to port on 127.0.0.1 from
// from, paced at 500 a second.
void Inject(base::UdpSocket& from, int port, int n) {
  base::HostAddr to{base::IpAddr::V4Loopback(), port};
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> pkt = {
        0x80, 8, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};
    pkt.resize(12 + 160, 0xd5);
    (void)from.WriteTo(reinterpret_cast<const char*>(pkt.data()), pkt.size(), to);
    std::this_thread::sleep_for(2ms);
  }
}

// The ports of the host candidates on 127.0.0.1 in an SDP text.
std::set<int> HostCandidatePorts(const std::string& sdp) {
  std::set<int> out;
  std::regex re(R"(a=candidate:\S+ \d+ (?:udp|UDP) \d+ 127\.0\.0\.1 (\d+) typ host)");
  for (std::sregex_iterator it(sdp.begin(), sdp.end(), re), end; it != end; ++it) out.insert(std::stoi((*it)[1]));
  return out;
}

// Whether a UDP socket of this network namespace is bound to port on any
// local address (from /proc/net/udp and udp6).
bool UdpPortBound(int port) {
  for (const auto& e : base::UdpSockets()) {
    if (e.port == port) return true;
  }
  return false;
}

int64_t InboundPackets(BrowserCall& browser) { return browser.Stats().value("inboundPackets", int64_t{0}); }

// Polls the browser's stats until pred holds for its inbound packet count.
bool InboundReaches(BrowserCall& browser, int64_t atLeast) {
  return Eventually([&] { return InboundPackets(browser) >= atLeast; }, 20s);
}

// The service's log lines so far, for a failure message.
std::string LogText(const base::LogCapture& logs) {
  std::string out;
  for (const auto& e : logs.Entries()) {
    out += "\n  " + e.message;
    for (const auto& a : e.attrs) out += " " + a.key + "=" + a.value.String();
  }
  return out;
}

bool HasStream(const std::shared_ptr<types::MediaRouter>& bridge, const std::string& id) {
  if (!bridge) return false;
  auto ids = bridge->GetStreamIds();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(SoftphoneBrowserTest, DialRingsInTheBrowserIsAnsweredCarriesAudioBothWaysAndHangsUpClean) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  FarEndMedia farMedia;
  ASSERT_GT(farMedia.Port(), 0);
  const int farPort = FreeUdpPort();
  base::TempDir farDir;
  Kamailio pbx(std::string(CALVOX_TESTDATA_DIR) + "/kamailio.cfg.in",
               {{"@HELD@", std::to_string(farPort)}, {"@TARGET@", std::to_string(FreeUdpPort())}});
  ASSERT_TRUE(pbx.Running()) << "kamailio did not start";
  Sipp farEnd({"-sf", std::string(CALVOX_E2E_DIR) + "/testdata/softphone_far_end.xml", "-key", "rtpport",
               std::to_string(farMedia.Port()), "-timeout", "120s"},
              farPort, farDir.path());

  base::LogCapture logs;
  sip::stack::testing::StackOptions o;
  o.pbxPort = pbx.Port();
  auto stack = sip::stack::testing::NewTestStack(o, logs.Logger());
  auto phone = calvox::NewCalVox(logs.Logger(), stack, nullptr);
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(phone->Start(ctx, {}).ok()) << "registration at kamailio failed";

  BrowserCall browser(CALVOX_E2E_DIR "/webrtc_browser.mjs", phone);
  ASSERT_TRUE(browser.Connect()) << browser.error;
  const std::set<int> icePorts = HostCandidatePorts(browser.answer);
  ASSERT_FALSE(icePorts.empty()) << browser.answer;
  for (int p : icePorts) EXPECT_TRUE(UdpPortBound(p)) << p;

  // Dial: the browser hears the ringing tone before the far end answers.
  ASSERT_TRUE(phone->Dial(ctx, "held").ok());
  auto call = phone->GetActiveCall();
  ASSERT_TRUE(call);
  const std::string callId = call->GetID();
  ASSERT_TRUE(Eventually([&] { return call->GetStatus() == types::SipCallStatusRinging; }, 20s))
      << call->GetStatusString();
  ASSERT_TRUE(Eventually([&] { return HasStream(phone->GetBridge(callId), calvox::kStreamTone); }, 20s))
      << "webrtc: " << browser.WebRtc()->GetStateString() << LogText(logs);
  const int64_t atRinging = InboundPackets(browser);
  ASSERT_TRUE(InboundReaches(browser, atRinging + 25)) << "no ringing tone in the browser";
  // The stats were taken before this look at the status: all of those
  // packets arrived while the call still rang.
  EXPECT_EQ(call->GetStatus(), types::SipCallStatusRinging) << "the far end answered before the tone was heard";
  EXPECT_EQ(farMedia.Received(), 0u) << "media reached the far end before the answer";

  // The SIP side's RTP socket, as the INVITE offered it.
  auto invites = sip::stack::testing::SippReceived(farDir.File("messages.log"), "INVITE");
  ASSERT_EQ(invites.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(invites[0].text, m, std::regex(R"(m=audio (\d+) )"))) << invites[0].text;
  const int sipRtpPort = std::stoi(m[1]);
  EXPECT_TRUE(UdpPortBound(sipRtpPort));
  EXPECT_TRUE(UdpPortBound(sipRtpPort + 1)) << "RTCP";

  // The answer: the tone gives way to the far end, audio flows both ways.
  ASSERT_TRUE(Eventually([&] { return call->GetStatus() == types::SipCallStatusActive; }, 30s))
      << call->GetStatusString();
  ASSERT_TRUE(Eventually(
      [&] {
        auto b = phone->GetBridge(callId);
        return HasStream(b, calvox::kStreamSip) && HasStream(b, calvox::kStreamWebRtc) &&
               !HasStream(b, calvox::kStreamTone);
      },
      20s));
  const int64_t atAnswer = InboundPackets(browser);
  const uint64_t farAtAnswer = farMedia.Received();
  EXPECT_TRUE(InboundReaches(browser, atAnswer + 50)) << "the far end's audio did not reach the browser";
  EXPECT_TRUE(Eventually([&] { return farMedia.Received() >= farAtAnswer + 50; }, 20s))
      << "the browser's audio did not reach the far end: " << farMedia.Received();

  // RTP injected at the SIP side's RTP port, from another host (127.0.0.2)
  // and from another port of the far end's own address, is dropped and
  // counted: the browser gets no more packets than the far end sent.
  {
    constexpr int kInjected = 500;
    auto stranger = base::UdpSocket::Listen("udp4", base::HostAddr{base::IpAddr::V4(127, 0, 0, 2), 0});
    ASSERT_TRUE(stranger.ok()) << stranger.error().Message();
    auto sibling = base::LoopbackUdp();
    auto sipStats = call->GetRtpStream()->GetStats();
    const uint64_t droppedBefore = sipStats->PacketsDropped();
    const int64_t inboundBefore = InboundPackets(browser);
    const uint64_t farSentBefore = farMedia.Sent();
    std::thread fromSibling([&] { Inject(*sibling, sipRtpPort, kInjected); });
    Inject(**stranger, sipRtpPort, kInjected);
    fromSibling.join();
    const int64_t inboundAfter = InboundPackets(browser);
    // Those in flight when the count began may come on top of what was sent since.
    const int64_t farSent = static_cast<int64_t>(farMedia.Sent() - farSentBefore);
    EXPECT_LE(inboundAfter - inboundBefore, farSent + 10)
        << "injected packets reached the browser: " << inboundAfter - inboundBefore << " for " << farSent << " sent";
    EXPECT_GE(sipStats->PacketsDropped() - droppedBefore, 2u * kInjected * 9 / 10);
    EXPECT_TRUE(InboundReaches(browser, inboundAfter + 25)) << "the far end's audio stopped";
  }

  // Hang-up: the call, its bridge with its legs and the SIP side's sockets go.
  auto bridge = phone->GetBridge(callId);
  ASSERT_TRUE(call->Hangup(ctx).ok());
  EXPECT_TRUE(Eventually([&] { return phone->GetBridge(callId) == nullptr; }, 20s));
  EXPECT_TRUE(Eventually([&] { return bridge->GetStreamIds().empty(); }, 20s));
  EXPECT_TRUE(Eventually([&] { return phone->GetActiveCall() == nullptr; }, 20s));
  EXPECT_TRUE(Eventually([&] { return !UdpPortBound(sipRtpPort) && !UdpPortBound(sipRtpPort + 1); }, 20s))
      << "the SIP side's RTP or RTCP socket is still open";
  EXPECT_EQ(farEnd.Wait(), 0) << ReadText(farDir.File("errors.log"));

  // Closing the peer connection closes its ICE sockets.
  EXPECT_TRUE(phone->CloseWebRtc(ctx).ok());
  EXPECT_EQ(phone->GetWebRtc(), nullptr);
  EXPECT_TRUE(Eventually(
      [&] {
        for (int p : icePorts) {
          if (UdpPortBound(p)) return false;
        }
        return true;
      },
      20s))
      << "a WebRTC ICE socket is still open";
  phone->Stop(ctx);
}

}  // namespace
}  // namespace calvox::e2e
