// The call's SDP template and the reader of the PBX's bodies.
#include "internal/sip/call/sdp.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/random.hpp"

namespace calvox::sip::call {
namespace {

// 2026-01-02 03:04:05.000000006 UTC.
const base::WallTime kNow = base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(
    std::chrono::seconds(1767323045) + std::chrono::nanoseconds(6)));

class FixedRandom {
 public:
  explicit FixedRandom(int64_t v) {
    base::SetInt63SourceForTest([v] { return v; });
  }
  ~FixedRandom() { base::SetInt63SourceForTest(nullptr); }
};

TEST(SDPGeneratorTest, TemplateIsWrittenByteForByte) {
  // The SSRC is the top 31 bits of a 63-bit draw.
  FixedRandom rnd(int64_t(0x1234567890) << 20);
  SDPGenerator g("alice", kNow);
  uint32_t ssrc = g.GetSSRC();
  EXPECT_EQ(ssrc, static_cast<uint32_t>((int64_t(0x1234567890) << 20) >> 32));
  EXPECT_LE(ssrc, 2147483647u);
  g.SetSSRC(305419896);
  EXPECT_EQ(g.Generate("10.0.0.5", 20000, 20001, "sendrecv", "PCMA"),
            "v=0\r\n"
            "o=alice 1767323045 1 IN IP4 10.0.0.5\r\n"
            "s=pjmedia\r\n"
            "b=AS:84\r\n"
            "t=0 0\r\n"
            "a=X-nat:0\r\n"
            "m=audio 20000 RTP/AVP 8 101\r\n"
            "c=IN IP4 10.0.0.5\r\n"
            "b=TIAS:64000\r\n"
            "a=rtcp:20001 IN IP4 10.0.0.5\r\n"
            "a=sendrecv\r\n"
            "a=rtpmap:8 PCMA/8000\r\n"
            "a=ssrc:305419896 cname:alice-1767323045000000006\r\n"
            "a=rtpmap:101 telephone-event/8000\r\n"
            "a=fmtp:101 0-16\r\n");
  EXPECT_EQ(g.Generate("10.0.0.5", 20000, 20001, "sendonly", "opus"),
            "v=0\r\n"
            "o=alice 1767323045 2 IN IP4 10.0.0.5\r\n"
            "s=pjmedia\r\n"
            "b=AS:84\r\n"
            "t=0 0\r\n"
            "a=X-nat:0\r\n"
            "m=audio 20000 RTP/AVP 96 101\r\n"
            "c=IN IP4 10.0.0.5\r\n"
            "b=TIAS:64000\r\n"
            "a=rtcp:20001 IN IP4 10.0.0.5\r\n"
            "a=sendonly\r\n"
            "a=rtpmap:96 opus/48000\r\n"
            "a=fmtp:96 minptime=10;useinbandfec=1\r\n"
            "a=ssrc:305419896 cname:alice-1767323045000000006\r\n"
            "a=rtpmap:101 telephone-event/8000\r\n"
            "a=fmtp:101 0-16\r\n");
}

// The codec lines of one body: the media line's formats and the codec's
// rtpmap and fmtp lines.
std::string codecLines(const std::string& sdp) {
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find("\r\n", pos);
    std::string line = sdp.substr(pos, end - pos);
    pos = end + 2;
    if (line.rfind("m=", 0) == 0 || (line.rfind("a=rtpmap:", 0) == 0 && line.find(":101 ") == std::string::npos) ||
        (line.rfind("a=fmtp:", 0) == 0 && line.find(":101 ") == std::string::npos)) {
      out += line + "\n";
    }
  }
  return out;
}

TEST(SDPGeneratorTest, CodecTableAndNegotiatedParameters) {
  SDPGenerator g("bob", kNow);
  struct Case {
    const char* codec;
    const char* want;
  } cases[] = {
      {"PCMA", "m=audio 4000 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\n"},
      {"PCMU", "m=audio 4000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"},
      {"G722", "m=audio 4000 RTP/AVP 9 101\na=rtpmap:9 G722/8000\n"},
      {"opus", "m=audio 4000 RTP/AVP 96 101\na=rtpmap:96 opus/48000\na=fmtp:96 minptime=10;useinbandfec=1\n"},
      {"iLBC", "m=audio 4000 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\n"},
      {"", "m=audio 4000 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codecLines(g.Generate("1.2.3.4", 4000, 4001, "sendrecv", c.codec)), c.want) << c.codec;
  }
  struct NCase {
    types::NegotiatedCodecParams ncp;
    const char* want;
  } ncases[] = {
      {{8, "audio/PCMA", 8000, ""}, "m=audio 4000 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\n"},
      {{111, "audio/opus", 48000, "minptime=10"},
       "m=audio 4000 RTP/AVP 111 101\na=rtpmap:111 opus/48000\na=fmtp:111 minptime=10\n"},
      {{0, "PCMU", 8000, ""}, "m=audio 4000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"},
  };
  for (const auto& c : ncases) {
    EXPECT_EQ(codecLines(g.GenerateWithCodecParams("1.2.3.4", 4000, 4001, "sendrecv", c.ncp)), c.want)
        << c.ncp.MimeType;
  }
}

TEST(SDPGeneratorTest, VersionsRiseOncePerBodyUnderConcurrentUse) {
  SDPGenerator g("carol", kNow);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> origins;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        std::string sdp = g.Generate("1.2.3.4", 4000, 4001, "sendrecv", "PCMA");
        std::lock_guard<std::mutex> lk(mu);
        origins.insert(sdp.substr(5, sdp.find("\r\n", 5) - 5));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(origins.size(), 200u);
  EXPECT_EQ(origins.count("o=carol 1767323045 1 IN IP4 1.2.3.4"), 1u);
  EXPECT_EQ(origins.count("o=carol 1767323045 200 IN IP4 1.2.3.4"), 1u);
}

TEST(ParseRemoteSDPTest, Cases) {
  auto body = [](const std::string& session, const std::string& media) {
    return "v=0\r\no=pbx 1 1 IN IP4 10.0.0.1\r\ns=-\r\n" + session + "t=0 0\r\n" + media;
  };
  struct Case {
    const char* name;
    std::string sdp;
    RemoteSDP want;
  } cases[] = {
      {"first codec PCMU",
       body("c=IN IP4 10.0.0.9\r\n", "m=audio 30000 RTP/AVP 0 8 101\r\n"),
       {"10.0.0.9", 30000, 30001, {0, 8, 101}, 0, "PCMU"}},
      {"unknown first codec",
       body("c=IN IP4 10.0.0.9\r\n", "m=audio 30000 RTP/AVP 18 8\r\n"),
       {"10.0.0.9", 30000, 30001, {18, 8}, 0, ""}},
      {"rtcp and ssrc attributes, later ones win",
       body("c=IN IP4 10.0.0.9\r\n",
            "m=audio 30000 RTP/AVP 8\r\na=rtcp:40001 IN IP4 10.0.0.9\r\na=ssrc:7 cname:x\r\na=ssrc:4294967295 "
            "cname:y\r\na=rtcp:40003\r\n"),
       {"10.0.0.9", 30000, 40003, {8}, 4294967295u, "PCMA"}},
      {"rtcp not a number",
       body("c=IN IP4 10.0.0.9\r\n", "m=audio 30000 RTP/AVP 8\r\na=rtcp:abc\r\na=ssrc:x\r\n"),
       {"10.0.0.9", 30000, 30001, {8}, 0, "PCMA"}},
      {"formats that are not numbers are skipped",
       body("c=IN IP4 10.0.0.9\r\n", "m=audio 30000 RTP/AVP x 9\r\n"),
       {"10.0.0.9", 30000, 30001, {9}, 0, "G722"}},
      {"first audio section only",
       body("c=IN IP4 10.0.0.9\r\n",
            "m=video 5000 RTP/AVP 96\r\nm=audio 30000 RTP/AVP 8\r\nm=audio 31000 RTP/AVP 0\r\n"),
       {"10.0.0.9", 30000, 30001, {8}, 0, "PCMA"}},
      {"no audio section", body("c=IN IP4 10.0.0.9\r\n", "m=video 5000 RTP/AVP 96\r\n"), {"10.0.0.9", 0, 1, {}, 0, ""}},
      {"connection only in the audio section",
       body("", "m=audio 30000 RTP/AVP 8\r\nc=IN IP4 10.0.0.7\r\n"),
       {"10.0.0.7", 30000, 30001, {8}, 0, "PCMA"}},
      {"the section's connection overrides the session's",
       body("c=IN IP4 10.0.0.9\r\n", "m=audio 30000 RTP/AVP 8\r\nc=IN IP4 10.0.0.7\r\n"),
       {"10.0.0.7", 30000, 30001, {8}, 0, "PCMA"}},
      {"host name",
       body("c=IN IP4 pbx.example\r\n", "m=audio 30000 RTP/AVP 8\r\n"),
       {"pbx.example", 30000, 30001, {8}, 0, "PCMA"}},
      {"IPv6 address", body("c=IN IP6 ::1\r\n", "m=audio 30000 RTP/AVP 8\r\n"), {"::1", 30000, 30001, {8}, 0, "PCMA"}},
  };
  for (const auto& c : cases) {
    auto r = ParseRemoteSDP(c.sdp);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->IP, c.want.IP) << c.name;
    EXPECT_EQ(r->RTPPort, c.want.RTPPort) << c.name;
    EXPECT_EQ(r->RTCPPort, c.want.RTCPPort) << c.name;
    EXPECT_EQ(r->Codecs, c.want.Codecs) << c.name;
    EXPECT_EQ(r->SSRC, c.want.SSRC) << c.name;
    EXPECT_EQ(r->Codec, c.want.Codec) << c.name;
  }
}

TEST(ParseRemoteSDPTest, BadBodiesGiveErrorsAndNoCrash) {
  const std::string head = "v=0\r\no=pbx 1 1 IN IP4 10.0.0.1\r\ns=-\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    const char* errPart;
  } cases[] = {
      {"empty", "", "sdp"},
      {"truncated before the session name", "v=0\r\no=pbx 1 1 IN IP4 10.0.0.1\r\n", "sdp"},
      {"truncated media line", head + "c=IN IP4 10.0.0.9\r\nt=0 0\r\nm=audio 300", "sdp"},
      {"port out of range", head + "c=IN IP4 10.0.0.9\r\nt=0 0\r\nm=audio 70000 RTP/AVP 8\r\n", "sdp"},
      {"port not a number", head + "c=IN IP4 10.0.0.9\r\nt=0 0\r\nm=audio abc RTP/AVP 8\r\n", "sdp"},
      {"no connection address anywhere", head + "t=0 0\r\nm=audio 30000 RTP/AVP 8\r\n",
       "failed to resolve remote RTP address: missing connection address"},
      {"connection without address", head + "c=IN IP4\r\nt=0 0\r\nm=audio 30000 RTP/AVP 8\r\n",
       "missing connection address"},
      {"absurd length",
       head + "c=IN IP4 10.0.0.9\r\nt=0 0\r\nm=audio 30000 RTP/AVP 8\r\na=x:" + std::string(200000, 'a') + "\r\n",
       "larger than"},
      {"binary", std::string("v=0\r\n\0\x01\x02", 8), "sdp"},
  };
  for (const auto& c : cases) {
    auto r = ParseRemoteSDP(c.sdp);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find(c.errPart), std::string::npos) << c.name << ": " << r.error().Message();
  }
  EXPECT_TRUE(
      base::Is(ParseRemoteSDP(head + "t=0 0\r\nm=audio 30000 RTP/AVP 8\r\n").error(), ErrMissingConnectionAddress()));
}

TEST(ParseRemoteSDPTest, DirectionAndTelephoneEventsOfTheAudioSection) {
  auto body = [](const std::string& session, const std::string& media) {
    return "v=0\r\no=pbx 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.9\r\n" + session + "t=0 0\r\n" + media;
  };
  struct Case {
    const char* name;
    std::string sdp;
    Direction dir;
    int telephoneEvent;
  } cases[] = {
      {"no attribute is sendrecv", body("", "m=audio 30000 RTP/AVP 8 101\r\n"), Direction::SendRecv, 101},
      {"sendonly", body("", "m=audio 30000 RTP/AVP 8\r\na=sendonly\r\n"), Direction::SendOnly, -1},
      {"recvonly", body("", "m=audio 30000 RTP/AVP 8\r\na=recvonly\r\n"), Direction::RecvOnly, -1},
      {"inactive", body("", "m=audio 30000 RTP/AVP 8\r\na=inactive\r\n"), Direction::Inactive, -1},
      {"the session's attribute holds for the section", body("a=sendonly\r\n", "m=audio 30000 RTP/AVP 8\r\n"),
       Direction::SendOnly, -1},
      {"the section's attribute overrides the session's",
       body("a=inactive\r\n", "m=audio 30000 RTP/AVP 8\r\na=sendrecv\r\n"), Direction::SendRecv, -1},
      {"address 0.0.0.0 holds the old way", body("", "m=audio 30000 RTP/AVP 8\r\nc=IN IP4 0.0.0.0\r\n"),
       Direction::SendOnly, -1},
      {"telephone events on 96, opus elsewhere",
       body("", "m=audio 30000 RTP/AVP 111 8 96\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:96 telephone-event/8000\r\n"),
       Direction::SendRecv, 96},
      {"telephone events at 48 kHz only are none of ours",
       body("", "m=audio 30000 RTP/AVP 8 100\r\na=rtpmap:100 telephone-event/48000\r\n"), Direction::SendRecv, -1},
      {"101 mapped to another codec is no telephone event",
       body("", "m=audio 30000 RTP/AVP 8 101\r\na=rtpmap:101 opus/48000/2\r\n"), Direction::SendRecv, -1},
      {"a mapping of a format not listed is ignored",
       body("", "m=audio 30000 RTP/AVP 8\r\na=rtpmap:97 telephone-event/8000\r\n"), Direction::SendRecv, -1},
  };
  for (const auto& c : cases) {
    auto r = ParseRemoteSDP(c.sdp);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Dir, c.dir) << c.name;
    EXPECT_EQ(r->TelephoneEventPT, c.telephoneEvent) << c.name;
  }
}

TEST(DirectionTest, AnswersTakeWhatTheOfferAllowsAndTheAnswererWants) {
  using D = Direction;
  struct Case {
    D offered, wanted, answer;
  } cases[] = {
      {D::SendRecv, D::SendRecv, D::SendRecv}, {D::SendOnly, D::SendRecv, D::RecvOnly},
      {D::RecvOnly, D::SendRecv, D::SendOnly}, {D::Inactive, D::SendRecv, D::Inactive},
      {D::SendRecv, D::SendOnly, D::SendOnly}, {D::SendOnly, D::SendOnly, D::Inactive},
      {D::RecvOnly, D::SendOnly, D::SendOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectionName(AnswerDirection(c.offered, c.wanted)), DirectionName(c.answer))
        << DirectionName(c.offered) << " wanting " << DirectionName(c.wanted);
  }
  EXPECT_TRUE(Sends(D::SendRecv));
  EXPECT_TRUE(Sends(D::SendOnly));
  EXPECT_FALSE(Sends(D::RecvOnly));
  EXPECT_FALSE(Sends(D::Inactive));
}

TEST(SDPGeneratorTest, TelephoneEventsOnTheGivenTypeOrNone) {
  SDPGenerator g("dave", kNow);
  g.SetSSRC(7);  // no digits of a drawn one in the body
  std::string on96 = g.Generate("1.2.3.4", 4000, 4001, "recvonly", "PCMA", 96);
  EXPECT_NE(on96.find("m=audio 4000 RTP/AVP 8 96\r\n"), std::string::npos) << on96;
  EXPECT_NE(on96.find("a=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-16\r\n"), std::string::npos) << on96;
  EXPECT_EQ(on96.find("101"), std::string::npos) << on96;
  std::string none = g.Generate("1.2.3.4", 4000, 4001, "sendrecv", "PCMA", -1);
  EXPECT_NE(none.find("m=audio 4000 RTP/AVP 8\r\n"), std::string::npos) << none;
  EXPECT_EQ(none.find("telephone-event"), std::string::npos) << none;
  // One origin for every body, its version one up each time.
  EXPECT_NE(on96.find("o=dave 1767323045 1 IN IP4 1.2.3.4\r\n"), std::string::npos);
  EXPECT_NE(none.find("o=dave 1767323045 2 IN IP4 1.2.3.4\r\n"), std::string::npos);
}

}  // namespace
}  // namespace calvox::sip::call
