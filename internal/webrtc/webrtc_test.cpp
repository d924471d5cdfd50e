/*
 * Drives a real WebRtc over loopback against a fake browser and a small STUN server, with mocks
 * for the softphone and NATS. The harness builds the object with a capturing logger and records
 * what its mocks receive, so the tests judge it by answers, notices, reports and log lines. A full
 * session follows a fixed order: offer in, answer out, browser candidates in, the answer handed to
 * the browser, then a wait for the connected state before audio flows. Events arrive on other
 * threads, so shared records are locked and late results are waited for instead of read at once.
 * The last tests check the SDP, notice, path and STUN URL helpers without a peer connection.
 */
#include "internal/webrtc/webrtc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/media/bridge/bridge.hpp"
#include "internal/media/rtp.hpp"
#include "internal/media/stream/stream.hpp"
#include "internal/types/testing_mocks.hpp"
#include "internal/utils/network.hpp"
#include "internal/webrtc/peer_connection_internal.hpp"
#include "internal/webrtc/testing_browser.hpp"
#include "internal/webrtc/testing_stun.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::webrtc {
namespace {

using namespace std::chrono_literals;
using internal::testing::FakeBrowser;
using internal::testing::StunServer;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Binds to the loopback interface and leaves the candidate port range at its defaults; tests that
// need a range set it on the returned object, which is why the result is not const.
std::shared_ptr<config::Config> Config(const std::string& stun, int64_t gatherMs = 2000) {
  auto c = std::make_shared<config::Config>();
  c->Sip.Interface = "lo";
  c->Webrtc.StunServer = stun;
  c->Webrtc.GatherTimeoutMs = gatherMs;
  return c;
}

// One notice as the NATS mock saw it, with its text already parsed so that tests can look at
// single fields.
struct Published {
  std::string subject;
  nlohmann::json body;
};

// The softphone and the NATS client around one WebRtc.
struct Harness {
  // The WebRtc holds the softphone by weak pointer, so this member is what keeps the mock alive
  // while state changes are reported.
  std::shared_ptr<NiceMock<types::MockCalVox>> calVox = std::make_shared<NiceMock<types::MockCalVox>>();
  std::shared_ptr<NiceMock<types::MockNATSClient>> nats = std::make_shared<NiceMock<types::MockNATSClient>>();
  base::LogCapture log;
  // What the fakes saw; shared with their actions, which the connection's
  // lanes may still run after the test's last line.
  struct Recorded {
    // Guards both vectors: the mock actions append from the connection's lanes while a test reads
    // them.
    std::mutex mu;
    std::vector<Published> published;
    std::vector<size_t> stateLogsSeenAtReport;  // state lines logged when each report arrived
  };
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();

  // The hash set here is the middle part of the notice subject, so the tests expect
  // "calvox.YWxpY2U.candidates".
  Harness() {
    auto sip = std::make_shared<types::SipConfig>();
    sip->UserName = "alice";
    sip->UserHash = "YWxpY2U";
    ON_CALL(*calVox, GetConfig()).WillByDefault(Return(sip));
    ON_CALL(*calVox, GetActiveCall()).WillByDefault(Return(nullptr));
    // Captures the record and the log by value, not the harness, because a late report may run
    // once the harness is gone.
    ON_CALL(*calVox, WebRtcStateChanged(_, _))
        .WillByDefault([rec = rec, log = log](const base::Context&, const std::string&) {
          // Counts the state lines logged before this report. The two messages differ in the case
          // of "connection", so neither search finds the other's lines.
          size_t n = log.Find("Connection state changed").size() + log.Find("ICE connection state changed").size();
          std::lock_guard lock(rec->mu);
          rec->stateLogsSeenAtReport.push_back(n);
        });
    ON_CALL(*nats, Publish(_, _)).WillByDefault([rec = rec](const std::string& s, const std::string& d) {
      std::lock_guard lock(rec->mu);
      // A notice that is not valid JSON makes the parse throw, so malformed text cannot be
      // recorded as a notice.
      rec->published.push_back({s, nlohmann::json::parse(d)});
      return base::Result<void>();
    });
  }

  // Passes the capturing logger in place of the default one. The first eight characters of the
  // default call id, "a1b2c3d4", come back in the answer's stream and track names.
  base::Result<std::shared_ptr<WebRtc>> Make(std::shared_ptr<config::Config> cfg,
                                             const std::string& callId = "a1b2c3d4e5f6") {
    return WebRtc::New(base::Context(), cfg, calVox, nats, callId, WebRtc::Options{log.Logger()});
  }

  // Waits for a log line with the message and, when given, the state.
  bool WaitLog(const std::string& message, const std::string& state = "", std::chrono::seconds limit = 15s) {
    // The check goes through all entries it is handed, not just the newest, so a matching line is
    // found whatever was logged after it. An empty state accepts any state.
    return log.WaitFor(
        [&](const std::vector<base::LogCapture::Entry>& entries) {
          for (const auto& r : entries) {
            if (r.message == message && (state.empty() || r.Attr("state") == state)) return true;
          }
          return false;
        },
        limit);
  }
};

// Splits at each single space and keeps empty fields, so "a  b" gives "a", "" and "b". Field
// positions therefore stay exact, and an empty input still gives one empty field.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last field has no space after it, so the loop does not store it.
  out.push_back(cur);
  return out;
}

// The session id "7" is what each candidate notice must carry back to the browser.
std::shared_ptr<types::WebRtcSdpMessage> Offer(const std::string& sdp) {
  auto m = std::make_shared<types::WebRtcSdpMessage>();
  m->Type = "offer";
  m->Sdp = sdp;
  m->SessionId = "7";
  return m;
}

TEST(WebRtcTest, ConstructionErrors) {
  Harness h;
  struct Case {
    const char* name;
    std::string stun;
    uint16_t min, max;
    std::string error;
  };
  // Each case breaks one thing. The first has a good STUN URL, so only its port range can fail;
  // the others use the range 0 to 0, which passes the range check, so the error comes from the
  // URL.
  const Case cases[] = {
      {"max below min", "stun:127.0.0.1:3478", 40100, 40000, "invalid port"},
      {"empty STUN server", "", 0, 0, "failed to create peer connection: invalid STUN URL \"\""},
      {"TURN server", "turn:127.0.0.1:3478", 0, 0,
       "failed to create peer connection: TURN server \"turn:127.0.0.1:3478\" needs credentials"},
      {"not a URL", "127.0.0.1:3478", 0, 0, "failed to create peer connection: invalid STUN URL \"127.0.0.1:3478\""},
      {"bad port", "stun:127.0.0.1:x", 0, 0,
       "failed to create peer connection: invalid STUN URL \"stun:127.0.0.1:x\": bad port"},
  };
  for (const auto& c : cases) {
    auto cfg = Config(c.stun);
    cfg->Webrtc.StunCandidateMinPort = c.min;
    cfg->Webrtc.StunCandidateMaxPort = c.max;
    auto w = h.Make(cfg);
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_EQ(w.error().Message(), c.error) << c.name;
  }
  // A STUN URL without a port is accepted. Before any offer, the getters must answer with their
  // initial values instead of failing.
  auto ok = h.Make(Config("stun:127.0.0.1"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->GetStateString(), "connection: new, ice: new");
  EXPECT_EQ((*ok)->GetWebRtcPath(), "No active connection path found");
  EXPECT_EQ((*ok)->GetCodec(), "");
  EXPECT_EQ((*ok)->GetNegotiatedCodecParams(), types::NegotiatedCodecParams{});
  // Close must succeed on an object that never received an offer.
  ASSERT_TRUE((*ok)->Close(base::Context()).ok());
}

TEST(WebRtcTest, AnswersTricklesAndCarriesAudioWithABrowser) {
  StunServer stun;
  ASSERT_TRUE(stun.Ready());
  Harness h;
  // Ten seconds for gathering, not the default two, so that a slow machine does not reach the
  // time-out, which would change the answer checked below.
  auto cfg = Config(stun.Url(), 10000);
  // The integer division rounds down to an even port: 40013 gives a minimum of 40012 and so a
  // maximum of 40032. The candidates' ports are checked against this range further down.
  cfg->Webrtc.StunCandidateMinPort = static_cast<uint16_t>(StunServer::FreeUdpPort() / 2 * 2);
  cfg->Webrtc.StunCandidateMaxPort = cfg->Webrtc.StunCandidateMinPort + 20;
  auto made = h.Make(cfg);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto w = *made;

  // Candidates before the offer are buffered; the local list comes back empty.
  FakeBrowser browser;
  auto early = w->HandleCandidates(base::Context(), {});
  ASSERT_TRUE(early.ok());
  EXPECT_TRUE(early->empty());
  // Even an empty list takes the buffering path before the offer, which is why the line is logged
  // with a count of 0.
  ASSERT_EQ(h.log.Find("SDP not yet received, buffering remote candidates").size(), 1u);
  EXPECT_EQ(h.log.Find("SDP not yet received, buffering remote candidates")[0].Attr("count"), "0");

  auto answer = w->HandleSdp(base::Context(), Offer(browser.Offer()));
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_TRUE(h.log.Find("ICE gathering timeout, sending SDP with partial candidates").empty())
      << "gathering completes before the time-out with STUN on loopback";
  // The end marker belongs to a finished gathering; the time-out test below expects an answer
  // without it.
  EXPECT_NE(answer->find("a=end-of-candidates"), std::string::npos);
  EXPECT_NE(answer->find("a=msid:stream-a1b2c3d4 audio-a1b2c3d4"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("a=rtpmap:101 telephone-event/8000"), std::string::npos);
  ASSERT_EQ(h.log.Find("Browser offered codec").size(), 1u);
  EXPECT_EQ(h.log.Find("Browser offered codec")[0].Attr("mime"), "audio/opus");
  // The browser's first codec, opus, was only logged. What counts is the codec of the answer, PCMA
  // with payload type 8, although the offer lists it second.
  EXPECT_EQ(w->GetCodec(), "PCMA");
  EXPECT_EQ(w->GetNegotiatedCodecParams(), (types::NegotiatedCodecParams{8, "audio/PCMA", 8000, ""}));

  // Every local candidate went out as a notice repeating the earlier ones. The
  // notices leave on the connection's candidate lane, which may still be at
  // work when the answer is back.
  size_t inAnswer = 0;
  // Each search starts one character after the last hit, or it would find the same candidate again
  // and never end.
  for (size_t at = answer->find("a=candidate:"); at != std::string::npos; at = answer->find("a=candidate:", at + 1)) {
    inAnswer++;
  }
  ASSERT_GT(inAnswer, 0u);
  ASSERT_TRUE(base::Eventually([&] {
    // The lock is taken anew at each poll and released between polls, so the candidate lane can
    // add its notices meanwhile.
    std::lock_guard lock(h.rec->mu);
    return h.rec->published.size() >= inAnswer;
  })) << "a notice for each of the answer's "
      << inAnswer << " candidates";
  {
    std::lock_guard lock(h.rec->mu);
    for (size_t i = 0; i < h.rec->published.size(); i++) {
      EXPECT_EQ(h.rec->published[i].subject, "calvox.YWxpY2U.candidates");
      EXPECT_EQ(h.rec->published[i].body["sessionId"], "7");
      // Notices accumulate until HandleCandidates empties the list, and nothing has emptied it
      // since the first candidate came. So the first notice holds one candidate, the third holds
      // three, and the newest is at index i.
      ASSERT_EQ(h.rec->published[i].body["candidates"].size(), i + 1);
      const auto& c = h.rec->published[i].body["candidates"][i];
      EXPECT_EQ(c["sdpMid"], "");
      EXPECT_EQ(c["sdpMLineIndex"], 0);
      EXPECT_TRUE(c["usernameFragment"].is_null());
      EXPECT_NE(answer->find("a=" + c["candidate"].get<std::string>()), std::string::npos);
      int port = std::stoi(Split(c["candidate"].get<std::string>())[5]);
      EXPECT_GE(port, cfg->Webrtc.StunCandidateMinPort);
      EXPECT_LE(port, cfg->Webrtc.StunCandidateMaxPort);
    }
  }
  // After the offer this call does two things: it gives the browser's candidates to the stack and
  // returns the local ones gathered so far, emptying that list.
  auto local = w->HandleCandidates(base::Context(), browser.Candidates());
  ASSERT_TRUE(local.ok()) << local.error().Message();
  EXPECT_FALSE(local->empty()) << "the local candidates since the last call";
  EXPECT_TRUE(w->HandleCandidates(base::Context(), {})->empty()) << "and the list was emptied";

  browser.Answer(*answer);
  ASSERT_TRUE(h.WaitLog("Connection state changed", "connected")) << w->GetStateString();
  EXPECT_TRUE(h.WaitLog("ICE connection state changed", "connected"));
  EXPECT_TRUE(h.log.Find("ICE connection state changed").size() >= 2);
  // The softphone's side must not see "completed"; a connected ICE transport is reported as
  // "connected" and stays so.
  for (const auto& r : h.log.Find("ICE connection state changed")) EXPECT_NE(r.Attr("state"), "completed");
  EXPECT_TRUE(h.WaitLog("ICE selected candidate pair"));
  EXPECT_EQ(w->GetStateString(), "connection: connected, ice: connected");
  EXPECT_EQ(w->GetWebRtcPath().substr(0, 12), "W 127.0.0.1:");
  {
    std::lock_guard lock(h.rec->mu);
    for (size_t i = 0; i < h.rec->stateLogsSeenAtReport.size(); i++) {
      // Report i must find exactly i earlier state lines: 0 at the first, 1 at the second. Logging
      // a change before reporting it would give i + 1.
      EXPECT_EQ(h.rec->stateLogsSeenAtReport[i], i) << "the softphone hears of a change before it is logged";
    }
  }

  // Audio both ways through the track streams.
  auto rtp = w->GetRtpStream();
  for (uint16_t i = 0; i < 5; i++) {
    types::RtpPacket p;
    p.Header.PayloadType = 8;
    p.Header.SSRC = 99;
    // Starts at 1000 so that renumbering shows: the fifth packet goes in as 1004 and must arrive
    // as 4.
    p.Header.SequenceNumber = static_cast<uint16_t>(1000 + i);
    p.Payload.assign(160, 0xd5);
    ASSERT_TRUE(rtp->Write(base::Context(), p).ok());
  }
  ASSERT_TRUE(browser.WaitPackets(5));
  // Byte 3 of an RTP header is the low byte of the sequence number. Without renumbering, 1004
  // would show here as 236.
  EXPECT_EQ(browser.Received()[4][3], 4) << "renumbered from 0";
  EXPECT_FALSE(rtp->IsReady()) << "no remote track before the browser's first packet";
  // A 12-byte RTP header: version 2, payload type 8, sequence number 1, timestamp 0 and a
  // four-byte source. Growing it to 172 bytes adds 160 bytes of payload, 20 ms of PCMA.
  std::vector<uint8_t> fromBrowser = {0x80, 8, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
  fromBrowser.resize(172, 0x55);
  browser.SendRtp(fromBrowser);
  ASSERT_TRUE(h.WaitLog("WebRTC remote track received"));
  EXPECT_EQ(h.log.Find("WebRTC remote track received")[0].Attr("codec"), "audio/PCMA");
  EXPECT_TRUE(rtp->IsReady());
  // The deadline turns a packet that never arrives into a failed check instead of a test that
  // hangs.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto got = rtp->Read(ctx);
  cancel();
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Payload, std::vector<uint8_t>(160, 0x55));
  EXPECT_GT(rtp->GetLocalPort(), 0);

  // Close: the closed states reach the softphone; the track ends.
  ASSERT_TRUE(w->Close(base::Context()).ok());
  EXPECT_TRUE(h.WaitLog("Connection state changed", "closed"));
  EXPECT_TRUE(h.WaitLog("ICE connection state changed", "closed"));
  auto [ctx2, cancel2] = base::WithTimeout(base::Context(), 1s);
  // Once closed, the stream's Read must end with an error instead of delivering audio.
  EXPECT_FALSE(rtp->Read(ctx2).ok());
  cancel2();
  // Close may be called again and still succeeds.
  ASSERT_TRUE(w->Close(base::Context()).ok());
}

// An RTP datagram: version 2, the payload type, sequence number, timestamp
// and source, then the payload.
std::vector<uint8_t> RtpBytes(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, std::vector<uint8_t> payload) {
  types::RtpPacket p;
  p.Header.PayloadType = pt;
  p.Header.SequenceNumber = seq;
  p.Header.Timestamp = ts;
  p.Header.SSRC = ssrc;
  p.Payload = std::move(payload);
  return *media::MarshalRtp(p);
}

// A call's two legs in a bridge, as the service has them: the PBX's packets
// reach the browser and the browser's the PBX, each relayed in the buffer it
// was read into, renumbered, its telephone-event payload type mapped between
// the PBX's (100), the bridge's (101) and the browser's (126), and the SRTP
// tag appended in place even to a datagram of the largest size.
TEST(WebRtcTest, ACallsPacketsCrossTheBridgeBothWays) {
  StunServer stun;
  Harness h;
  auto made = h.Make(Config(stun.Url()));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto w = *made;
  FakeBrowser browser;
  std::string offer = browser.Offer();
  // Moves the browser's telephone event from 101 to 126 so that it differs from the bridge's
  // number and the mapping can be seen. The format list and the rtpmap line must change together,
  // or 126 would have no codec. Both counts are the exact lengths of the text searched for, and a
  // text not found makes replace throw.
  offer.replace(offer.find(" 111 8 101"), 10, " 111 8 126");
  offer.replace(offer.find("a=rtpmap:101 "), 13, "a=rtpmap:126 ");
  auto answer = w->HandleSdp(base::Context(), Offer(offer));
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  ASSERT_TRUE(w->HandleCandidates(base::Context(), browser.Candidates()).ok());
  browser.Answer(*answer);
  ASSERT_TRUE(h.WaitLog("Connection state changed", "connected")) << w->GetStateString();
  // The browser's end can finish its handshake after the service's, and audio has to wait for
  // both.
  ASSERT_TRUE(base::Eventually([&] { return browser.Connected(); }));

  base::Context ctx;
  // Port 0 lets the system choose free ports, so the sockets cannot clash with others on the
  // machine.
  const auto loopback = base::HostAddr{base::IpAddr::V4Loopback(), 0};
  auto pbx = *base::UdpSocket::Listen("udp", loopback);
  // The test keeps its own handle to the SIP leg's socket because it needs the address the PBX
  // must send to.
  auto sipSocket = *base::UdpSocket::Listen("udp", loopback);
  auto sip = media::stream::NewRtpStream(h.log.Logger(), std::make_shared<utils::UDPConn>(sipSocket), "alice",
                                         "YWxpY2U", "sip", std::string("call-1"));
  sip->SetTelephoneEventPayloadType(100);
  ASSERT_TRUE(sip->SetRemoteAddress(ctx, pbx->LocalAddr()).ok());
  auto bridge = media::bridge::NewRtpBridge(h.log.Logger(), "alice", "YWxpY2U", std::string("call-1"));
  ASSERT_TRUE(bridge->AddStream(ctx, "webrtc", w->GetRtpStream(), w->GetRtcpStream()).ok());
  // The SIP leg joins without an RTCP stream; this bridge has RTCP on the WebRTC side only.
  ASSERT_TRUE(bridge->AddStream(ctx, "sip", sip, nullptr).ok());
  ASSERT_TRUE(bridge->Start(ctx).ok());

  // What reaches the PBX, parsed; nothing once the deadline passes.
  std::vector<uint8_t> buf(2048);
  const auto atPbx = [&](base::Duration wait) -> std::optional<types::RtpPacket> {
    // The deadline is a point in time, so it is set afresh for each read; an old one would make
    // the next read fail at once.
    pbx->SetReadDeadline(base::Clock::now() + wait);
    auto got = pbx->ReadFrom(reinterpret_cast<char*>(buf.data()), buf.size());
    if (!got.ok()) return std::nullopt;
    return *media::UnmarshalRtp(buf.data(), got->n);
  };
  // The browser's track is the webrtc leg's once its first packet came: it
  // sends until one reaches the PBX (those before went to the track's queue).
  const uint32_t browserSsrc = 0xB0B0B0B0;
  uint16_t seq = 1;
  std::optional<types::RtpPacket> first;
  // At most 199 probes, each followed by a wait of up to 200 ms, so about 40 seconds before the
  // test gives up. Their payload byte 0x11 marks them, so that late ones can be told from the
  // packets checked below.
  for (; seq < 200 && !first.has_value(); seq++) {
    browser.SendRtp(RtpBytes(8, seq, 160u * seq, browserSsrc, std::vector<uint8_t>(160, 0x11)));
    first = atPbx(200ms);
  }
  ASSERT_TRUE(first.has_value()) << "the browser's audio reaches the PBX";
  const uint32_t sipSsrc = first->Header.SSRC;
  EXPECT_NE(sipSsrc, browserSsrc) << "the SIP leg's own source";
  const std::vector<uint8_t> event = {1, 0x0a, 0, 160};
  // Sequence number 1000 lies above any probe's, which end at 199, so the checked packets cannot
  // be mistaken for probes by number either.
  browser.SendRtp(RtpBytes(8, 1000, 77000, browserSsrc, std::vector<uint8_t>(160, 0x22)));
  browser.SendRtp(RtpBytes(126, 1001, 77160, browserSsrc, event));
  std::vector<types::RtpPacket> relayed;
  while (relayed.size() < 2) {
    auto p = atPbx(10s);
    ASSERT_TRUE(p.has_value()) << "relayed to the PBX: " << relayed.size();
    if (p->Payload != std::vector<uint8_t>(160, 0x11)) relayed.push_back(*p);  // a late probe is skipped
  }
  EXPECT_EQ(relayed[0].Header.PayloadType, 8);
  // Toward the PBX, the browser's sequence number and timestamp pass through unchanged; only the
  // source is replaced by the leg's own.
  EXPECT_EQ(relayed[0].Header.SequenceNumber, 1000);
  EXPECT_EQ(relayed[0].Header.Timestamp, 77000u);
  EXPECT_EQ(relayed[0].Header.SSRC, sipSsrc);
  EXPECT_EQ(relayed[0].Payload, std::vector<uint8_t>(160, 0x22));
  EXPECT_EQ(relayed[1].Header.PayloadType, 100) << "the browser's telephone event as the PBX's";
  EXPECT_EQ(relayed[1].Header.SequenceNumber, 1001);
  EXPECT_EQ(relayed[1].Payload, event);

  // The PBX's packets: audio, an event, and audio of the largest datagram.
  const uint32_t pbxSsrc = 0x50B50B5;
  // The browser keeps all it has received, so the PBX's packets are found from this index on.
  const size_t before = browser.Received().size();
  // Leaves room for just the RTP header, so the whole datagram is exactly the largest size. This
  // is the case where the SRTP tag has the least room.
  const std::vector<uint8_t> large(media::kMaxDatagramSize - media::kRtpHeaderSize, 0x44);
  const std::vector<std::vector<uint8_t>> fromPbx = {
      RtpBytes(8, 5000, 8000, pbxSsrc, std::vector<uint8_t>(160, 0x33)),
      RtpBytes(100, 5001, 8160, pbxSsrc, event),
      RtpBytes(8, 5002, 8320, pbxSsrc, large),
  };
  for (const auto& d : fromPbx) {
    ASSERT_TRUE(pbx->WriteTo(reinterpret_cast<const char*>(d.data()), d.size(), sipSocket->LocalAddr()).ok());
  }
  ASSERT_TRUE(browser.WaitPackets(before + fromPbx.size())) << "the PBX's packets reach the browser";
  auto got = browser.Received();
  std::vector<types::RtpPacket> at;
  for (size_t i = before; i < before + fromPbx.size(); i++)
    at.push_back(*media::UnmarshalRtp(got[i].data(), got[i].size()));
  EXPECT_EQ(at[0].Payload, std::vector<uint8_t>(160, 0x33));
  EXPECT_EQ(at[0].Header.PayloadType, 8);
  EXPECT_TRUE(at[0].Header.Marker) << "a new source starts marked";
  EXPECT_EQ(at[1].Header.PayloadType, 126) << "the PBX's telephone event as the browser's";
  EXPECT_EQ(at[1].Payload, event);
  EXPECT_EQ(at[2].Payload, large);
  EXPECT_EQ(got[before + 2].size(), media::kMaxDatagramSize);
  for (size_t i = 0; i < at.size(); i++) {
    // The space after the number keeps a source from matching the start of a longer one, such as
    // 123 in "a=ssrc:1234 ".
    EXPECT_NE(answer->find("a=ssrc:" + std::to_string(at[i].Header.SSRC) + " "), std::string::npos)
        << "the answer's source: " << i;
    // The cast makes the expected number wrap as on the wire, where 65535 is followed by 0.
    EXPECT_EQ(at[i].Header.SequenceNumber, static_cast<uint16_t>(at[0].Header.SequenceNumber + i));
    // The first timestamp is the leg's own, but the PBX's steps are kept: 8000, 8160 and 8320 stay
    // 160 apart.
    EXPECT_EQ(at[i].Header.Timestamp, at[0].Header.Timestamp + 160 * i);
  }
  EXPECT_EQ(sip->GetStats()->PacketsReceived(), fromPbx.size());
  // The browser can have the last packet before the leg has counted it.
  EXPECT_TRUE(base::Eventually([&] { return w->GetRtpStream()->GetStats()->PacketsSent() == fromPbx.size(); }))
      << w->GetRtpStream()->GetStats()->PacketsSent();

  bridge->Stop(ctx);
  ASSERT_TRUE(sip->Close(ctx).ok());
  ASSERT_TRUE(w->Close(base::Context()).ok());
}

TEST(WebRtcTest, PendingCandidatesAreFlushedAndAMalformedOneFailsTheOffer) {
  StunServer stun;
  Harness h;
  auto w = h.Make(Config(stun.Url()));
  ASSERT_TRUE(w.ok());
  FakeBrowser browser;
  // Buffered candidates are not parsed, so this call succeeds although the second one is
  // malformed. The mistake surfaces only when the offer is applied.
  ASSERT_TRUE((*w)->HandleCandidates(base::Context(), {"candidate:1 1 udp 2122260223 127.0.0.1 9 typ host",
                                                       "candidate:bad", "candidate:3 1 udp 1 127.0.0.1 10 typ host"})
                  .ok());
  auto answer = (*w)->HandleSdp(base::Context(), Offer(browser.Offer()));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Message(),
            "failed to add pending ICE candidate: malformed ICE candidate: fewer than 8 fields");
  ASSERT_EQ(h.log.Find("Flushing pending remote candidates").size(), 1u);
  // The count is logged for the whole buffer, so it says 3 although adding stops with an error at
  // the second candidate.
  EXPECT_EQ(h.log.Find("Flushing pending remote candidates")[0].Attr("count"), "3");
  // The offer is stored: candidates now go to the stack and a bad one is its error.
  auto late = (*w)->HandleCandidates(base::Context(), {"candidate:2 1 udp x"});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "malformed ICE candidate: fewer than 8 fields");
}

TEST(WebRtcTest, OfferWithoutPcmaFailsTheAnswer) {
  StunServer stun;
  Harness h;
  auto w = h.Make(Config(stun.Url()));
  ASSERT_TRUE(w.ok());
  FakeBrowser browser;
  std::string offer = browser.Offer();
  // Takes payload type 8 out of the format list and then removes its rtpmap line, 22 characters
  // with the line end, so that opus and telephone-event remain and neither can be the answer's
  // audio codec.
  offer.replace(offer.find(" 111 8 101"), 10, " 111 101");
  offer.replace(offer.find("a=rtpmap:8 PCMA/8000\r\n"), 22, "");
  auto answer = (*w)->HandleSdp(base::Context(), Offer(offer));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Message(), "failed to create answer: no common audio codec (PCMA/8000)");
  // An offer without any media section must fail as well; its error text is left open.
  auto bad = (*w)->HandleSdp(base::Context(), Offer("v=0\r\n"));
  ASSERT_FALSE(bad.ok());
}

TEST(WebRtcTest, GatheringTimeoutSendsWhatWasGathered) {
  Harness h;
  // A STUN address where nobody answers: the host candidate comes, the
  // server-reflexive one never does.
  auto w = h.Make(Config("stun:127.0.0.1:" + std::to_string(StunServer::FreeUdpPort()), 300));
  ASSERT_TRUE(w.ok());
  FakeBrowser browser;
  auto answer = (*w)->HandleSdp(base::Context(), Offer(browser.Offer()));
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  ASSERT_EQ(h.log.Find("ICE gathering timeout, sending SDP with partial candidates").size(), 1u);
  EXPECT_EQ(h.log.Find("ICE gathering timeout, sending SDP with partial candidates")[0].Attr("timeout"), "300ms");
  // Without the end marker, the browser knows that further candidates may still follow.
  EXPECT_EQ(answer->find("a=end-of-candidates"), std::string::npos);
  EXPECT_NE(answer->find("typ host"), std::string::npos);
}

TEST(WebRtcTest, FirstAudioCodecOfAnOffer) {
  std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    // Empty when the case must fail; the error text is compared only then.
    std::optional<types::NegotiatedCodecParams> want;
    std::string error;
  };
  // The cases fix the less obvious rules: a payload type needs an rtpmap line even when it is a
  // static one such as 0, an audio section whose first format is not a number is passed over for
  // the next, the last of several rtpmap lines wins (16000 over 8000), and a missing clock rate
  // becomes 0 instead of an error.
  const Case cases[] = {
      {"opus first",
       head + "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\na=rtpmap:111 opus/48000/2\r\n"
              "a=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:8 PCMA/8000\r\n",
       types::NegotiatedCodecParams{111, "audio/opus", 48000, "minptime=10;useinbandfec=1"}, ""},
      {"no rtpmap for the first", head + "m=audio 9 RTP/AVP 0 8\r\na=rtpmap:8 PCMA/8000\r\n", std::nullopt,
       "no rtpmap for PT 0"},
      {"no audio", head + "m=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", std::nullopt, "no audio media in SDP"},
      {"first format not a number, next audio used",
       head + "m=audio 9 RTP/AVP x\r\nm=audio 9 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n",
       types::NegotiatedCodecParams{8, "audio/PCMA", 8000, ""}, ""},
      {"later attribute wins", head + "m=audio 9 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:8 pcma/16000\r\n",
       types::NegotiatedCodecParams{8, "audio/pcma", 16000, ""}, ""},
      {"rate missing", head + "m=audio 9 RTP/AVP 8\r\na=rtpmap:8 PCMA\r\n",
       types::NegotiatedCodecParams{8, "audio/PCMA", 0, ""}, ""},
      {"not SDP", "hello", std::nullopt, "sdp: line 1: not a \"<type>=<value>\" line: \"hello\""},
  };
  for (const auto& c : cases) {
    auto got = firstAudioCodecFromSDP(c.sdp);
    if (c.want.has_value()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(WebRtcTest, NoticeTextAndPathText) {
  // The quotes in the second candidate check that the text is escaped, and the missing user name
  // fragment must be written as null, not left out.
  CandidatesMessage m{"7",
                      {{"candidate:1 1 udp 2130706431 127.0.0.1 40002 typ host", "", 0, std::nullopt},
                       {"candidate:2 \"x\"", "", 0, std::nullopt}}};
  EXPECT_EQ(m.Json(),
            "{\"sessionId\":\"7\",\"candidates\":[{\"candidate\":\"candidate:1 1 udp 2130706431 127.0.0.1 40002 typ "
            "host\",\"sdpMid\":\"\",\"sdpMLineIndex\":0,\"usernameFragment\":null},{\"candidate\":\"candidate:2 "
            "\\\"x\\\"\",\"sdpMid\":\"\",\"sdpMLineIndex\":0,\"usernameFragment\":null}]}");
  // No candidates must give an empty array, not null.
  EXPECT_EQ(CandidatesMessage{}.Json(), "{\"sessionId\":\"\",\"candidates\":[]}");
  internal::StatsReport r;
  EXPECT_EQ(buildPathFromStats(r), "No active connection path found");
  // This pair has not succeeded and must be passed over for the next one. The remote candidate is
  // added before the local one, so the path is right only if candidates are looked up by id and
  // not by position.
  r.Pairs.push_back({"in-progress", true, "l", "r"});
  r.Pairs.push_back({"succeeded", true, "l", "r"});
  r.Candidates.push_back({"r", "198.51.100.7", 61000, "udp", internal::CandidateType::Srflx});
  r.Candidates.push_back({"l", "10.0.0.5", 40002, "udp", internal::CandidateType::Host});
  EXPECT_EQ(buildPathFromStats(r), "W 198.51.100.7:61000 <-> C:40002");
}

TEST(WebRtcTest, StunUrls) {
  // Without a port, the default of 3478 applies.
  EXPECT_EQ(ResolveStunUrl("stun:127.0.0.1")->Port, 3478);
  // The query after the port is accepted and does not become part of the port.
  EXPECT_EQ(ResolveStunUrl("stun:127.0.0.1:19302?transport=udp")->Port, 19302);
  // The scheme is matched without regard to case, and a host name comes back as its IPv4 address.
  EXPECT_EQ(ResolveStunUrl("STUN:localhost:3478")->Host, "127.0.0.1");
  EXPECT_FALSE(ResolveStunUrl("stuns:127.0.0.1").ok());
  EXPECT_FALSE(ResolveStunUrl("stun:").ok());
  // Only IPv4 is supported, so a bracketed IPv6 address is an error.
  EXPECT_FALSE(ResolveStunUrl("stun:[::1]:3478").ok());
  // Names under ".invalid" are reserved and never resolve, so this checks a failed lookup without
  // depending on a real host.
  EXPECT_FALSE(ResolveStunUrl("stun:no-such-host.invalid").ok());
}

}  // namespace
}  // namespace calvox::webrtc
