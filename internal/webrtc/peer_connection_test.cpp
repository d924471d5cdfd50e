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

#include "internal/media/loop.hpp"
#include "internal/utils/sdp.hpp"
#include "internal/webrtc/peer_connection_internal.hpp"
#include "internal/webrtc/testing_browser.hpp"
#include "internal/webrtc/testing_relay.hpp"
#include "internal/webrtc/testing_stun.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::webrtc::internal {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;
using testing::UdpRelay;

// What the observer saw, for waiting on.
struct Events {
  // Guards log and candidates: the connection's lanes append to them on their own threads while
  // the test thread waits and reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;  // "ice:<n>", "peer:<n>", "track:<mime>", "cand", "cand-done"
  std::vector<std::string> candidates;

  // The observer holds the log shared: the connection's lanes may still run
  // an event after the test's last line.
  static PeerObserver Observer(const std::shared_ptr<Events>& e) {
    // The three data channel callbacks stay empty, so nothing about data channels shows in the
    // log.
    PeerObserver o;
    o.OnLocalCandidate = [e](std::optional<types::IceCandidateInit> c, uint16_t) {
      // The last call, without a candidate, is logged as "cand-done" with an empty text, which Add
      // keeps out of candidates.
      e->Add(c.has_value() ? "cand" : "cand-done", c.has_value() ? c->Candidate : "");
    };
    o.OnIceState = [e](types::WebRtcIceState s) { e->Add("ice:" + types::ToString(s)); };
    o.OnConnectionState = [e](types::WebRtcPeerState s) { e->Add("peer:" + types::ToString(s)); };
    o.OnRemoteTrack = [e](const RemoteTrackInfo& t) { e->Add("track:" + t.MimeType); };
    return o;
  }
  void Add(std::string what, std::string cand = "") {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
    if (!cand.empty()) candidates.push_back(std::move(cand));
    cv.notify_all();
  }
  // Looks through the whole log, and entries are never removed, so an event that came before the
  // call counts too. It therefore can't wait for a second "ice:connected"; a test that needs one
  // counts the entries instead. False once d has passed without the entry.
  bool WaitFor(const std::string& what, std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return std::find(log.begin(), log.end(), what) != log.end(); });
  }
  // A copy, so that a caller can keep iterators into it while the lanes go on appending to log.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
};

// A plain RTP packet that depends only on its arguments, so a test can compare what arrived with a
// freshly built one. The header is version 2 with the sequence number in network order: seq 0x0102
// gives the bytes 0x01, 0x02. The timestamp is 0 in each packet. pt must stay below 128, as the
// top bit of its byte is the marker.
std::vector<uint8_t> Rtp(uint16_t seq, uint8_t pt = 8) {
  std::vector<uint8_t> p = {
      0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0, 0xca, 0xfe, 0xba, 0xbe};
  // Fills only what comes after the 12 header bytes. At one byte a sample, 160 bytes are 20 ms of
  // PCMA at 8000 Hz.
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
  explicit Connected(const std::vector<std::string>& browserAddresses = {"127.0.0.1"}) : browser(browserAddresses) {}

  // Members are destroyed in reverse order: the relay first, then this share of pc, then the
  // browser. The observer's callbacks hold shares of their own in ev, so an event that runs late
  // still finds it.
  std::shared_ptr<Events> ev = std::make_shared<Events>();
  FakeBrowser browser;
  std::shared_ptr<PeerConnection> pc;
  std::string answer;

  std::unique_ptr<UdpRelay> relay;  // between the two when connected through one

  // Takes both sides through offer, answer and candidates until the connection reports connected.
  // It returns void because a failed ASSERT_ returns from the function it stands in; the results
  // are left in pc, answer and relay.
  void Connect(const std::string& setup = "actpass", bool throughRelay = false, PeerConfig cfg = LoopbackConfig()) {
    auto made = PeerConnection::New(std::move(cfg), Events::Observer(ev));
    ASSERT_TRUE(made.ok()) << made.error().Message();
    pc = *made;
    ASSERT_TRUE(pc->SetRemoteOffer(browser.Offer(setup)).ok());
    auto a = pc->CreateAnswer();
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ASSERT_TRUE(pc->SetLocalAnswer(*a).ok());
    // The browser is given the answer once and no candidates afterwards, so gathering has to be
    // done before the description is read. The text from CreateAnswer would not do, since it has
    // no candidates yet.
    ASSERT_TRUE(pc->GatheringDone().WaitFor(10s));
    answer = pc->CurrentLocalDescription();
    std::vector<std::string> theirs = browser.Candidates();
    ASSERT_FALSE(theirs.empty());
    if (throughRelay) {
      // Each side is told a port of the relay in place of the other's port, so packets both ways
      // pass through it. If the answer says 40000 and the browser's candidate 50000, the browser
      // reads PortForB() instead of 40000, and the connection is given PortForA() instead of
      // 50000.
      uint16_t ours = UdpRelay::PortOf(answer), browsers = UdpRelay::PortOf(theirs[0]);
      ASSERT_NE(ours, 0);
      ASSERT_NE(browsers, 0);
      relay = std::make_unique<UdpRelay>(ours, browsers);
      browser.Answer(UdpRelay::Repoint(answer, ours, relay->PortForB()));
      for (auto& c : theirs) c = UdpRelay::Repoint(c, browsers, relay->PortForA());
    } else {
      browser.Answer(answer);
    }
    for (const auto& c : theirs) ASSERT_TRUE(pc->AddRemoteCandidate(c).ok()) << c;
    // Connected here means that ICE and DTLS are both up on the service's side. It says nothing of
    // the browser's own state, which a test checks with browser.Connected().
    ASSERT_TRUE(ev->WaitFor("peer:connected")) << ::testing::PrintToString(ev->Log());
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
  auto log = t.ev->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "ice:completed"), 0);
  auto ice = std::find(log.begin(), log.end(), "ice:connected");
  auto peer = std::find(log.begin(), log.end(), "peer:connected");
  // Both are positions in the same copy of the log. A missing ICE entry would be end() and fail
  // the comparison; the peer entry is surely there, since Connect waited for it.
  EXPECT_LT(ice, peer) << "ICE connects before the connection does";
  EXPECT_NE(std::find(log.begin(), log.end(), "cand-done"), log.end());

  // Service → browser.
  for (uint16_t s = 1; s <= 5; s++) {
    // Built anew for each send, because SendRtp protects the packet in the vector itself and
    // leaves it changed.
    auto p = Rtp(s);
    ASSERT_TRUE(t.pc->SendRtp(p).ok());
  }
  ASSERT_TRUE(t.browser.WaitPackets(5));
  EXPECT_EQ(t.browser.Received()[0], Rtp(1));

  // Browser → service: the first audio packet is the remote track; other
  // payload types than the negotiated ones are dropped.
  ASSERT_TRUE(t.browser.Connected());
  // Payload type 111 is sent first on purpose: if it were let through, the first read would return
  // it instead of packet 2. Type 8 is PCMA and 101 the telephone-event type in the answer.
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
  EXPECT_TRUE(t.ev->WaitFor("track:audio/PCMA"));
  auto none = t.pc->ReadRtp(std::chrono::steady_clock::now() + 50ms);
  // A deadline that passes is a success without a value; an error is kept for a closed connection.
  // The empty read also shows that packet 1 was not merely late.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "a read returns empty by its deadline";

  auto pair = t.pc->SelectedPair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first.Address, "127.0.0.1");
  EXPECT_EQ(pair->second.Address, "127.0.0.1");
  EXPECT_EQ(pair->first.Type, CandidateType::Host);
  EXPECT_TRUE(t.pc->ReadsAhead()) << "the pair's RTP is read ahead of libnice";
  // Sent from the loop, as the bridge sends: by the reader's socket, and the
  // browser takes it as it took libnice's.
  media::Loop::Get().Run([&] {
    for (uint16_t s = 6; s <= 8; s++) {
      auto p = Rtp(s);
      EXPECT_TRUE(t.pc->SendRtp(p).ok());
    }
  });
  ASSERT_TRUE(t.browser.WaitPackets(8));
  // Five packets came before these three, so index 7 is the last one sent, sequence number 8.
  EXPECT_EQ(t.browser.Received()[7], Rtp(8));
  auto stats = t.pc->GetStats();
  ASSERT_EQ(stats.Pairs.size(), 1u);
  EXPECT_EQ(stats.Pairs[0].State, "succeeded");
  EXPECT_TRUE(stats.Pairs[0].Nominated);
}

TEST(PeerConnectionTest, AHandlerTakesTheBrowsersPacketsInPlaceOfTheQueue) {
  Connected t;
  t.Connect();
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  base::Signal two;
  ASSERT_TRUE(t.pc->SetRtpHandler([&](uint8_t* d, size_t n, size_t) {
    std::lock_guard lock(mu);
    // Copied, since the datagram is valid only while the handler runs.
    got.emplace_back(d, d + n);
    // If the packet of type 111 got through, the signal would be set by packets 1 and 2, and the
    // comparison below would fail.
    if (got.size() == 2) two.Set();
  }));
  t.browser.SendRtp(Rtp(1, 8));
  t.browser.SendRtp(Rtp(2, 111));  // not negotiated: dropped before the handler
  t.browser.SendRtp(Rtp(3, 101));
  ASSERT_TRUE(two.WaitFor(5s));
  // Returns once no call into the old handler is running, so nothing touches the captured locals
  // after this, even when the test ends early.
  ASSERT_TRUE(t.pc->SetRtpHandler(nullptr));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{Rtp(1, 8), Rtp(3, 101)}));
  }
  auto none = t.pc->ReadRtp(std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "what the handler took is not queued too";
  t.browser.SendRtp(Rtp(4, 8));
  auto queued = t.pc->ReadRtp(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(queued.ok() && queued->has_value());
  EXPECT_EQ(**queued, Rtp(4, 8));
  ASSERT_TRUE(t.pc->Close().ok());
  EXPECT_FALSE(t.pc->SetRtpHandler([](uint8_t*, size_t, size_t) {})) << "a closed connection takes no handler";
}

// On the selected pair itself: a replayed or forged SRTP packet is refused,
// counted, and said within the rate limit, while the browser's own audio goes on.
TEST(PeerConnectionTest, ReplayedAndForgedSrtpIsRefusedCountedAndSaidWithinTheLimit) {
  // Declared before t, so that it is destroyed after t has let go of the connection that logs into
  // it.
  base::LogCapture logs;
  PeerConfig cfg = LoopbackConfig();
  cfg.Log = logs.Logger();
  Connected t;
  t.Connect("actpass", false, cfg);
  // Protected once and kept, so that exactly the same bytes can be sent again; protecting the
  // packet a second time would not make a replay of the first.
  const auto first = t.browser.Protect(Rtp(1, 8));
  auto forged = t.browser.Protect(Rtp(2, 8));
  // One flipped bit leaves the RTP header as it was, so the packet is still taken for SRTP and
  // fails only at authentication. Sequence number 2 is never sent intact, so the refusal can't
  // come from the replay check.
  forged.back() ^= 0x01;  // the authentication tag
  t.browser.SendRaw(first);
  constexpr int kRefused = 40;  // well within the socket's buffer: none is lost before it is read
  // 20 rounds of one replay and one forgery make the 40 refusals expected below. The first send of
  // packet 1, before the loop, is accepted and not counted.
  for (int i = 0; i < kRefused / 2; i++) {
    t.browser.SendRaw(first);   // a replay
    t.browser.SendRaw(forged);  // a forgery
  }
  // Sent last, so that once it has been read the 40 bad packets before it have been dealt with and
  // the count can be exact.
  t.browser.SendRtp(Rtp(3, 8));
  std::vector<std::vector<uint8_t>> got;
  for (int i = 0; i < 2; i++) {
    auto r = t.pc->ReadRtp(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(r.ok() && r->has_value());
    got.push_back(**r);
  }
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{Rtp(1, 8), Rtp(3, 8)}));
  EXPECT_EQ(t.pc->SrtpFailures(), static_cast<uint64_t>(kRefused));
  const size_t lines = logs.Count("SRTP packet refused");
  // At least one line shows that the fault is said at all, and at most ten for 40 refusals that
  // the rate limit holds.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 10u);
}

TEST(PeerConnectionTest, OfferAsDtlsClientMakesUsTheServer) {
  Connected t;
  t.Connect("active");
  EXPECT_NE(t.answer.find("a=setup:passive"), std::string::npos);
  // Which SRTP keys serve which direction depends on the DTLS role, so a packet is carried too,
  // besides checking the setup line.
  auto p = Rtp(9);
  ASSERT_TRUE(t.pc->SendRtp(p).ok());
  EXPECT_TRUE(t.browser.WaitPackets(1));
}

TEST(PeerConnectionTest, RandomDatagramsOnTheIcePortAreDropped) {
  Connected t;
  t.Connect();
  auto pair = t.pc->SelectedPair();
  ASSERT_TRUE(pair.has_value());
  // Never bound, so the system gives it a port at the first send and the junk comes from an
  // address that is no candidate of the browser.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(pair->first.Port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  uint8_t junk[200];
  for (int i = 0; i < 200; i++) {
    for (auto& b : junk) b = static_cast<uint8_t>(rand());
    // i runs from 0 to 199, which covers RFC 7983's ranges for STUN (0 to 3), DTLS (20 to 63) and
    // RTP with RTCP (128 to 191), and values outside them.
    junk[0] = static_cast<uint8_t>(i);  // every first byte: STUN, DTLS, RTP, RTCP and the rest
    // Lengths run from 1 to 200 bytes along with the first byte: 0 is sent alone, 128 as a
    // datagram of 129 bytes. None is empty.
    sendto(fd, junk, 1 + (i % sizeof(junk)), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  close(fd);
  t.browser.SendRtp(Rtp(1));
  auto got = t.pc->ReadRtp(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(got.ok() && got->has_value());
  // The browser's packet is the first one out of the queue, so none of the junk was queued as
  // audio.
  EXPECT_EQ(**got, Rtp(1));
  EXPECT_EQ(t.pc->ConnectionState(), types::WebRtcPeerStateConnected);
}

// A controlling browser may send on another pair than the one selected here
// (it moves to a pair it nominated later while ours stays the higher-priority
// one, as Chromium does between its loopback and its other interface): once
// that pair has passed its checks, what comes on it is the call's audio.
TEST(PeerConnectionTest, AudioOnAnotherValidatedPairThanTheSelectedOneIsTaken) {
  Connected t({"127.0.0.1", "127.0.0.3"});
  t.Connect();
  auto pair = t.pc->SelectedPair();
  ASSERT_TRUE(pair.has_value());
  // Either address may have been selected, so the other one is worked out from the pair instead of
  // being fixed.
  const std::string other = pair->second.Address == "127.0.0.1" ? "127.0.0.3" : "127.0.0.1";
  ASSERT_TRUE(t.browser.SendFrom(other));
  std::vector<std::vector<uint8_t>> sent, got;
  for (uint16_t seq = 1; seq <= 5; seq++) {
    sent.push_back(Rtp(seq));
    t.browser.SendRtp(Rtp(seq));
  }
  for (size_t i = 0; i < sent.size(); i++) {
    auto r = t.pc->ReadRtp(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(r.ok());
    // Stops at the first packet missing instead of failing there, so that the comparison below
    // prints what did arrive.
    if (!r->has_value()) break;
    got.push_back(**r);
  }
  EXPECT_EQ(got, sent) << "the browser's audio from " << other;
  EXPECT_EQ(t.pc->SelectedPair()->second.Address, pair->second.Address) << "nothing was re-selected here";
  EXPECT_EQ(t.pc->SrtpFailures(), 0u);
}

TEST(PeerConnectionTest, CloseReportsClosedAndEndsTheTrack) {
  Connected t;
  t.Connect();
  ASSERT_TRUE(t.pc->Close().ok());
  ASSERT_TRUE(t.pc->Close().ok());
  EXPECT_TRUE(t.ev->WaitFor("peer:closed"));
  auto log = t.ev->Log();
  EXPECT_LT(std::find(log.begin(), log.end(), "ice:closed"), std::find(log.begin(), log.end(), "peer:closed"));
  auto r = t.pc->ReadRtp(std::chrono::steady_clock::now() + 1s);
  EXPECT_FALSE(r.ok());
  auto p = Rtp(1);
  EXPECT_FALSE(t.pc->SendRtp(p).ok());
  // The candidate is well formed, so the refusal comes from the closed connection and not from the
  // parser.
  EXPECT_FALSE(t.pc->AddRemoteCandidate("candidate:1 1 udp 1 127.0.0.1 9 typ host").ok());
}

TEST(PeerConnectionTest, VanishedPeerFailsThroughConsentFreshness) {
  Connected t;
  t.Connect();
  t.browser.Stop();
  // Longer than the default 10 s, as libnice gives the pair up only about 8 s after the peer's
  // last answer.
  EXPECT_TRUE(t.ev->WaitFor("ice:failed", 30s)) << ::testing::PrintToString(t.ev->Log());
  EXPECT_TRUE(t.ev->WaitFor("peer:failed", 5s));
  EXPECT_FALSE(t.pc->ReadsAhead()) << "consent lost: nothing is sent on libnice's behalf either";
}

// The browser side keeps its microphone flowing, as a browser does.
class Microphone {
 public:
  // The thread uses b by reference until the destructor has joined it, so a Microphone must be
  // declared after the browser it feeds. One packet every 20 ms is the pace of its 160 samples.
  explicit Microphone(FakeBrowser& b)
      : thread_([this, &b] {
          for (uint16_t seq = 1; !stop_; seq++) {
            b.SendRtp(Rtp(seq));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Microphone() {
    // Set before the join, or the loop would never end. The join then waits for about one 20 ms
    // sleep at most.
    stop_ = true;
    thread_.join();
  }

 private:
  // Must stay above thread_: members are initialised in this order, and the thread reads the flag
  // as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The state changes of a log, without the candidates (another lane).
std::vector<std::string> States(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    // rfind from position 0 matches only at the start, so this is a prefix test. It drops the
    // track entry as well as the candidates.
    if (e.rfind("ice:", 0) == 0 || e.rfind("peer:", 0) == 0) out.push_back(e);
  }
  return out;
}

size_t Count(const std::vector<std::string>& log, const std::string& what) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), what));
}

TEST(PeerConnectionTest, ConnectivityLostForAWhileIsDisconnectedUntilTrafficReturns) {
  Connected t;
  PeerConfig cfg = LoopbackConfig();
  // Well below the roughly 8 s after which libnice fails the pair, so that the relay can be opened
  // again while the pair still lives.
  cfg.DisconnectedAfter = 1s;
  t.Connect("actpass", true, cfg);
  ASSERT_TRUE(base::Eventually([&] { return t.browser.Connected(); }));
  // With a limit of 1 s the consent checks, 4 to 6 s apart, would not keep the pair connected. The
  // steady packets do, so only the relay's drop makes it silent.
  Microphone mic(t.browser);
  ASSERT_TRUE(t.ev->WaitFor("track:audio/PCMA"));
  t.relay->Drop(true);
  ASSERT_TRUE(t.ev->WaitFor("ice:disconnected")) << ::testing::PrintToString(t.ev->Log());
  t.relay->Drop(false);
  ASSERT_TRUE(t.ev->WaitFor("peer:disconnected"));
  ASSERT_TRUE(base::Eventually([&] {
    auto log = t.ev->Log();
    // Two of each: the first from Connect, the second from the traffic that returned.
    return Count(log, "ice:connected") == 2 && Count(log, "peer:connected") == 2;
  })) << ::testing::PrintToString(t.ev->Log());
  auto log = t.ev->Log();
  EXPECT_EQ(Count(log, "ice:failed"), 0u) << ::testing::PrintToString(log);
  log = States(log);
  EXPECT_EQ(std::vector<std::string>(std::find(log.begin(), log.end(), "ice:disconnected"), log.end()),
            (std::vector<std::string>{"ice:disconnected", "peer:disconnected", "ice:connected", "peer:connected"}));
  EXPECT_EQ(t.pc->IceConnectionState(), types::WebRtcIceStateConnected);
  EXPECT_EQ(t.pc->ConnectionState(), types::WebRtcPeerStateConnected);
  // Media flows again.
  auto got = t.pc->ReadRtp(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(got.ok() && got->has_value());
}

TEST(PeerConnectionTest, ConnectivityLostForGoodIsDisconnectedThenFailed) {
  Connected t;
  t.Connect("actpass", true);
  // The default DisconnectedAfter of 6 s stays in force here, below libnice's 8 s or so, which is
  // why "disconnected" comes before "failed".
  t.relay->Drop(true);
  ASSERT_TRUE(t.ev->WaitFor("peer:failed", 30s)) << ::testing::PrintToString(t.ev->Log());
  auto log = States(t.ev->Log());
  // Starts one past "peer:connected", which is in the log because Connect waited for it.
  EXPECT_EQ(std::vector<std::string>(std::find(log.begin(), log.end(), "peer:connected") + 1, log.end()),
            (std::vector<std::string>{"ice:disconnected", "peer:disconnected", "ice:failed", "peer:failed"}));
}

TEST(PeerConnectionTest, IceThatNeverConnectsFailsByTheConnectTimeout) {
  auto ev = std::make_shared<Events>();
  PeerConfig cfg = LoopbackConfig();
  // Short enough to pass within WaitFor's default 10 s; the configuration's own 30 s would not.
  cfg.ConnectTimeout = 1500ms;
  auto made = PeerConnection::New(cfg, Events::Observer(ev));
  ASSERT_TRUE(made.ok());
  auto pc = *made;
  FakeBrowser b;
  // Only this browser's offer is used: it is never given the answer.
  ASSERT_TRUE(pc->SetRemoteOffer(b.Offer()).ok());
  auto a = pc->CreateAnswer();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(pc->SetLocalAnswer(*a).ok());
  // A candidate that answers nothing: checks go on, nothing connects.
  auto [fd, port] = testing::StunServer::BoundUdp();
  ASSERT_TRUE(pc->AddRemoteCandidate(fmt::format("candidate:1 1 udp 2122260223 127.0.0.1 {} typ host", port)).ok());
  ASSERT_TRUE(ev->WaitFor("ice:checking"));
  ASSERT_TRUE(ev->WaitFor("peer:failed"));
  // Kept open until the failure is seen, so that the checks go to a bound port that stays silent.
  close(fd);
  EXPECT_EQ(States(ev->Log()),
            (std::vector<std::string>{"ice:checking", "peer:connecting", "ice:failed", "peer:failed"}));
  EXPECT_EQ(pc->IceConnectionState(), types::WebRtcIceStateFailed);
  ASSERT_TRUE(pc->Close().ok());
}

TEST(PeerConnectionTest, RemoteCandidatesBeforeTheOfferAndBadOnesAreRefused) {
  auto ev = std::make_shared<Events>();
  auto pc = PeerConnection::New(LoopbackConfig(), Events::Observer(ev));
  ASSERT_TRUE(pc.ok());
  // A well-formed candidate, so the error is about the order of calls: without an offer there is
  // no remote description to add it to.
  EXPECT_EQ((*pc)->AddRemoteCandidate("candidate:1 1 udp 1 127.0.0.1 9 typ host").error().Message(),
            "remote description not set");
  FakeBrowser b;
  ASSERT_TRUE((*pc)->SetRemoteOffer(b.Offer()).ok());
  EXPECT_FALSE((*pc)->SetRemoteOffer(b.Offer()).ok());
  EXPECT_EQ((*pc)->AddRemoteCandidate("candidate:x").error().Message(), "malformed ICE candidate: fewer than 8 fields");
  // A host name is an error, while the ".local" name below is skipped as a success.
  EXPECT_EQ((*pc)->AddRemoteCandidate("candidate:1 1 udp 1 host.example 9 typ host").error().Message(),
            "malformed ICE candidate: address is not an IP address");
  EXPECT_TRUE((*pc)->AddRemoteCandidate("candidate:1 1 udp 1 0d1e.local 9 typ host").ok()) << "mDNS is skipped";
  EXPECT_TRUE((*pc)->AddRemoteCandidate("candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active").ok());
  EXPECT_TRUE((*pc)->AddRemoteCandidate("").ok()) << "end of candidates";
  // Known from the offer alone: this test never calls CreateAnswer.
  EXPECT_EQ((*pc)->TelephoneEventPayloadType(), 101);
  ASSERT_TRUE((*pc)->Close().ok());
}

}  // namespace
}  // namespace calvox::webrtc::internal
