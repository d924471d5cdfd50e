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

namespace calvox::webrtc::internal {
namespace {

using namespace std::chrono_literals;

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

// A stand-in browser: offers audio as DTLS actpass, answers the handshake as
// DTLS server, sends and counts SRTP.
class FakeBrowser {
 public:
  FakeBrowser() {
    IoLoop::Get().Run([this] {
      agent_ = nice_agent_new_full(IoLoop::Get().Context(), NICE_COMPATIBILITY_RFC5245,
                                   static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE));
      g_object_set(G_OBJECT(agent_), "controlling-mode", TRUE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
      NiceAddress a;
      nice_address_init(&a);
      nice_address_set_from_string(&a, "127.0.0.1");
      nice_agent_add_local_address(agent_, &a);
      stream_ = nice_agent_add_stream(agent_, 1);
      gchar *u, *p;
      nice_agent_get_local_credentials(agent_, stream_, &u, &p);
      ufrag_ = u;
      pwd_ = p;
      g_free(u);
      g_free(p);
      nice_agent_attach_recv(agent_, stream_, 1, IoLoop::Get().Context(), &FakeBrowser::Recv, this);
      g_signal_connect(G_OBJECT(agent_), "new-candidate-full", G_CALLBACK(&FakeBrowser::NewCandidate), this);
      g_signal_connect(G_OBJECT(agent_), "component-state-changed", G_CALLBACK(&FakeBrowser::StateChanged), this);
      nice_agent_gather_candidates(agent_, stream_);
    });
  }
  ~FakeBrowser() { Stop(); }

  void Stop() {
    IoLoop::Get().Run([this] {
      if (agent_ == nullptr) return;
      g_signal_handlers_disconnect_by_data(G_OBJECT(agent_), this);
      nice_agent_attach_recv(agent_, stream_, 1, IoLoop::Get().Context(), nullptr, nullptr);
      nice_agent_remove_stream(agent_, stream_);
      g_object_unref(agent_);
      agent_ = nullptr;
    });
  }

  std::string Offer(const std::string& setup = "actpass") {
    return "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111 8 101\r\nc=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:" +
           ufrag_ + "\r\na=ice-pwd:" + pwd_ +
           "\r\na=ice-options:trickle\r\n"
           "a=fingerprint:" +
           LocalFingerprint() + "\r\na=setup:" + setup +
           "\r\na=mid:0\r\na=sendrecv\r\n"
           "a=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:8 PCMA/8000\r\n"
           "a=rtpmap:101 telephone-event/8000\r\n";
  }

  // Takes the answer: ICE credentials, its candidates, the DTLS role.
  void Answer(const std::string& sdp) {
    auto sd = utils::ParseSdp(sdp);
    ASSERT_TRUE(sd.ok()) << sd.error().Message();
    const auto& m = sd->Media.at(0);
    bool client = m.Attribute("setup")->Value == "passive";
    auto fp = ParseFingerprint(m.Attribute("fingerprint")->Value);
    ASSERT_TRUE(fp.ok());
    IoLoop::Get().Run([&] {
      NiceAgent* agent = agent_;
      unsigned stream = stream_;
      auto d = DtlsEndpoint::New(client, {*fp}, [agent, stream](const uint8_t* p, size_t n) {
        nice_agent_send(agent, stream, 1, static_cast<guint>(n), reinterpret_cast<const gchar*>(p));
      });
      dtls_ = std::move(*d);
      nice_agent_set_remote_credentials(agent_, stream_, m.Attribute("ice-ufrag")->Value.c_str(),
                                        m.Attribute("ice-pwd")->Value.c_str());
      for (auto c : m.AttributeValues("candidate")) AddCandidateOnLoop("candidate:" + std::string(c));
    });
  }

  void AddCandidate(const std::string& text) {
    IoLoop::Get().Run([&] { AddCandidateOnLoop(text); });
  }

  std::vector<std::string> Candidates() {
    std::lock_guard lock(mu_);
    return candidates_;
  }

  // Waits until DTLS is up and an SRTP packet arrives; false on time-out.
  bool WaitPackets(size_t n, std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return received_.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool Connected() {
    std::lock_guard lock(mu_);
    return out_ != nullptr;
  }
  void SendRtp(std::vector<uint8_t> p) {
    std::shared_ptr<SrtpSession> out;
    {
      std::lock_guard lock(mu_);
      out = out_;
    }
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(out->ProtectRtp(p).ok());
    nice_agent_send(agent_, stream_, 1, static_cast<guint>(p.size()), reinterpret_cast<const gchar*>(p.data()));
  }

 private:
  void AddCandidateOnLoop(const std::string& text) {
    auto c = ParseCandidate(text);
    ASSERT_TRUE(c.ok()) << text;
    NiceCandidate* nc = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->stream_id = stream_;
    nc->component_id = 1;
    nc->priority = c->Priority;
    g_strlcpy(nc->foundation, c->Foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    nice_address_set_from_string(&nc->addr, c->Address.c_str());
    nice_address_set_port(&nc->addr, c->Port);
    GSList* l = g_slist_append(nullptr, nc);
    nice_agent_set_remote_candidates(agent_, stream_, 1, l);
    g_slist_free_full(l, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }

  static void NewCandidate(NiceAgent*, NiceCandidate* c, gpointer self) {
    auto* b = static_cast<FakeBrowser*>(self);
    char addr[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, addr);
    std::lock_guard lock(b->mu_);
    b->candidates_.push_back(fmt::format("candidate:{} 1 udp {} {} {} typ host", c->foundation, c->priority, addr,
                                         nice_address_get_port(&c->addr)));
  }

  // As DTLS client, the browser starts the handshake once ICE works.
  static void StateChanged(NiceAgent*, guint, guint, guint state, gpointer self) {
    auto* b = static_cast<FakeBrowser*>(self);
    if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) && b->dtls_ != nullptr &&
        b->dtls_->IsClient() && b->dtls_->GetState() == DtlsEndpoint::State::New) {
      b->dtls_->Start();
    }
  }

  static void Recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    auto* b = static_cast<FakeBrowser*>(self);
    auto* d = reinterpret_cast<const uint8_t*>(buf);
    switch (ClassifyPacket(d, len)) {
      case PacketKind::Dtls: {
        if (b->dtls_ == nullptr) return;
        if (b->dtls_->Receive(d, len, nullptr) == DtlsEndpoint::State::Connected) {
          std::lock_guard lock(b->mu_);
          if (b->out_ == nullptr) {
            auto k = b->dtls_->Keys();
            b->out_ = *SrtpSession::New(k->Profile, SrtpSession::Direction::Outbound, k->LocalKey, k->LocalSalt);
            b->in_ = *SrtpSession::New(k->Profile, SrtpSession::Direction::Inbound, k->RemoteKey, k->RemoteSalt);
          }
          b->cv_.notify_all();
        }
        return;
      }
      case PacketKind::Rtp: {
        std::lock_guard lock(b->mu_);
        if (b->in_ == nullptr) return;
        std::vector<uint8_t> p(d, d + len);
        if (b->in_->UnprotectRtp(p).ok()) b->received_.push_back(std::move(p));
        b->cv_.notify_all();
        return;
      }
      default:
        return;
    }
  }

  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::string ufrag_, pwd_;
  std::unique_ptr<DtlsEndpoint> dtls_;  // loop-confined
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> candidates_;
  std::shared_ptr<SrtpSession> out_, in_;
  std::vector<std::vector<uint8_t>> received_;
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
