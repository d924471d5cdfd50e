// The peer connection against a stand-in browser made of the same pieces
// (a controlling libnice agent, a DTLS endpoint, SRTP), all on loopback.
#include <agent.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "internal/utils/sdp.hpp"
#include "internal/webrtc/io_internal.hpp"
#include "internal/webrtc/peer_connection_internal.hpp"
#include "internal/webrtc/testing_browser.hpp"

namespace calvox::webrtc::internal {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;

// What the observer saw, for waiting on.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;  // "ice:<n>", "peer:<n>", "track:<mime>", "cand", "cand-done"
  std::vector<std::string> candidates;

  PeerObserver Observer() {
    PeerObserver o;
    o.OnLocalCandidate = [this](std::optional<types::IceCandidateInit> c, uint16_t) {
      Add(c.has_value() ? "cand" : "cand-done", c.has_value() ? c->Candidate : "");
    };
    o.OnIceState = [this](types::WebRtcIceState s) { Add("ice:" + types::ToString(s)); };
    o.OnConnectionState = [this](types::WebRtcPeerState s) { Add("peer:" + types::ToString(s)); };
    o.OnRemoteTrack = [this](const RemoteTrackInfo& t) { Add("track:" + t.MimeType); };
    return o;
  }
  void Add(std::string what, std::string cand = "") {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
    if (!cand.empty()) candidates.push_back(std::move(cand));
    cv.notify_all();
  }
  bool WaitFor(const std::string& what, std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return std::find(log.begin(), log.end(), what) != log.end(); });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
};

std::vector<uint8_t> Rtp(uint16_t seq, uint8_t pt = 8) {
  std::vector<uint8_t> p = {
      0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0, 0xca, 0xfe, 0xba, 0xbe};
  p.resize(12 + 160, 0xd5);
  return p;
}

PeerConfig LoopbackConfig() {
  PeerConfig c;
  c.RestrictAddresses = true;
  c.LocalAddresses = {"127.0.0.1"};
  c.TrackId = "audio-test";
  c.StreamId = "stream-test";
  return c;
}

struct Connected {
  Events ev;
  FakeBrowser browser;
  std::shared_ptr<PeerConnection> pc;
  std::string answer;

  void Connect(const std::string& setup = "actpass") {
    auto made = PeerConnection::New(LoopbackConfig(), ev.Observer());
    ASSERT_TRUE(made.ok()) << made.error().Message();
    pc = *made;
    ASSERT_TRUE(pc->SetRemoteOffer(browser.Offer(setup)).ok());
    auto a = pc->CreateAnswer();
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ASSERT_TRUE(pc->SetLocalAnswer(*a).ok());
    ASSERT_TRUE(pc->GatheringDone().WaitFor(10s));
    answer = pc->CurrentLocalDescription();
    browser.Answer(answer);
    for (const auto& c : browser.Candidates()) ASSERT_TRUE(pc->AddRemoteCandidate(c).ok()) << c;
    ASSERT_TRUE(ev.WaitFor("peer:connected")) << ::testing::PrintToString(ev.Log());
  }
};

TEST(PeerConnectionTest, AnswersConnectsAndCarriesSrtpBothWays) {
  Connected t;
  t.Connect();
  EXPECT_NE(t.answer.find("a=candidate:"), std::string::npos) << t.answer;
  EXPECT_NE(t.answer.find(" udp "), std::string::npos) << t.answer;
  EXPECT_NE(t.answer.find("a=end-of-candidates"), std::string::npos) << t.answer;
  EXPECT_NE(t.answer.find("a=rtpmap:101 telephone-event/8000"), std::string::npos) << t.answer;
  EXPECT_EQ(t.pc->ConnectionState(), types::WebRtcPeerStateConnected);
  EXPECT_EQ(t.pc->IceConnectionState(), types::WebRtcIceStateConnected);
  auto log = t.ev.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "ice:completed"), 0);
  auto ice = std::find(log.begin(), log.end(), "ice:connected");
  auto peer = std::find(log.begin(), log.end(), "peer:connected");
  EXPECT_LT(ice, peer) << "ICE connects before the connection does";
  EXPECT_NE(std::find(log.begin(), log.end(), "cand-done"), log.end());

  // Service → browser.
  for (uint16_t s = 1; s <= 5; s++) {
    auto p = Rtp(s);
    ASSERT_TRUE(t.pc->SendRtp(p).ok());
  }
  ASSERT_TRUE(t.browser.WaitPackets(5));
  EXPECT_EQ(t.browser.Received()[0], Rtp(1));

  // Browser → service: the first audio packet is the remote track; other
  // payload types than the negotiated ones are dropped.
  ASSERT_TRUE(t.browser.Connected());
  t.browser.SendRtp(Rtp(1, 111));
  t.browser.SendRtp(Rtp(2, 8));
  t.browser.SendRtp(Rtp(3, 101));
  auto first = t.pc->ReadRtp(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, Rtp(2, 8));
  auto second = t.pc->ReadRtp(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(**second, Rtp(3, 101));
  EXPECT_TRUE(t.ev.WaitFor("track:audio/PCMA"));
  auto none = t.pc->ReadRtp(std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "a read returns empty by its deadline";

  auto pair = t.pc->SelectedPair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first.Address, "127.0.0.1");
  EXPECT_EQ(pair->second.Address, "127.0.0.1");
  EXPECT_EQ(pair->first.Type, CandidateType::Host);
  auto stats = t.pc->GetStats();
  ASSERT_EQ(stats.Pairs.size(), 1u);
  EXPECT_EQ(stats.Pairs[0].State, "succeeded");
  EXPECT_TRUE(stats.Pairs[0].Nominated);
}

TEST(PeerConnectionTest, OfferAsDtlsClientMakesUsTheServer) {
  Connected t;
  t.Connect("active");
  EXPECT_NE(t.answer.find("a=setup:passive"), std::string::npos);
  auto p = Rtp(9);
  ASSERT_TRUE(t.pc->SendRtp(p).ok());
  EXPECT_TRUE(t.browser.WaitPackets(1));
}

TEST(PeerConnectionTest, RandomDatagramsOnTheIcePortAreDropped) {
  Connected t;
  t.Connect();
  auto pair = t.pc->SelectedPair();
  ASSERT_TRUE(pair.has_value());
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(pair->first.Port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  uint8_t junk[200];
  for (int i = 0; i < 200; i++) {
    for (auto& b : junk) b = static_cast<uint8_t>(rand());
    junk[0] = static_cast<uint8_t>(i);  // every first byte: STUN, DTLS, RTP, RTCP and the rest
    sendto(fd, junk, 1 + (i % sizeof(junk)), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  close(fd);
  t.browser.SendRtp(Rtp(1));
  auto got = t.pc->ReadRtp(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, Rtp(1));
  EXPECT_EQ(t.pc->ConnectionState(), types::WebRtcPeerStateConnected);
}

TEST(PeerConnectionTest, CloseReportsClosedAndEndsTheTrack) {
  Connected t;
  t.Connect();
  ASSERT_TRUE(t.pc->Close().ok());
  ASSERT_TRUE(t.pc->Close().ok());
  EXPECT_TRUE(t.ev.WaitFor("peer:closed"));
  auto log = t.ev.Log();
  EXPECT_LT(std::find(log.begin(), log.end(), "ice:closed"), std::find(log.begin(), log.end(), "peer:closed"));
  auto r = t.pc->ReadRtp(std::chrono::steady_clock::now() + 1s);
  EXPECT_FALSE(r.ok());
  auto p = Rtp(1);
  EXPECT_FALSE(t.pc->SendRtp(p).ok());
  EXPECT_FALSE(t.pc->AddRemoteCandidate("candidate:1 1 udp 1 127.0.0.1 9 typ host").ok());
}

TEST(PeerConnectionTest, VanishedPeerFailsThroughConsentFreshness) {
  Connected t;
  t.Connect();
  t.browser.Stop();
  EXPECT_TRUE(t.ev.WaitFor("ice:failed", 30s)) << ::testing::PrintToString(t.ev.Log());
  EXPECT_TRUE(t.ev.WaitFor("peer:failed", 5s));
}

TEST(PeerConnectionTest, RemoteCandidatesBeforeTheOfferAndBadOnesAreRefused) {
  Events ev;
  auto pc = PeerConnection::New(LoopbackConfig(), ev.Observer());
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ((*pc)->AddRemoteCandidate("candidate:1 1 udp 1 127.0.0.1 9 typ host").error().Message(),
            "remote description not set");
  FakeBrowser b;
  ASSERT_TRUE((*pc)->SetRemoteOffer(b.Offer()).ok());
  EXPECT_FALSE((*pc)->SetRemoteOffer(b.Offer()).ok());
  EXPECT_EQ((*pc)->AddRemoteCandidate("candidate:x").error().Message(), "malformed ICE candidate: fewer than 8 fields");
  EXPECT_EQ((*pc)->AddRemoteCandidate("candidate:1 1 udp 1 host.example 9 typ host").error().Message(),
            "malformed ICE candidate: address is not an IP address");
  EXPECT_TRUE((*pc)->AddRemoteCandidate("candidate:1 1 udp 1 0d1e.local 9 typ host").ok()) << "mDNS is skipped";
  EXPECT_TRUE((*pc)->AddRemoteCandidate("candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active").ok());
  EXPECT_TRUE((*pc)->AddRemoteCandidate("").ok()) << "end of candidates";
  EXPECT_EQ((*pc)->TelephoneEventPayloadType(), 101);
  ASSERT_TRUE((*pc)->Close().ok());
}

}  // namespace
}  // namespace calvox::webrtc::internal
