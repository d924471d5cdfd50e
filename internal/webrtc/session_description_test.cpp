/*
 * Runs offers through ReadOffer and WriteAnswer and checks the resulting text. Most start from
 * ChromiumOffer and are edited by replacing a piece of text, so each case differs from a working
 * offer in one respect. The main table parses the answer again with the SDP reader, which shows
 * both that the text is well formed and that its attributes sit in the right section. The
 * remaining tests cover codec mismatch, directions, filtering, refused offers and an offer without
 * media.
 */
#include <gtest/gtest.h>

#include "internal/utils/sdp.hpp"
#include "internal/utils/testing_sdp.hpp"
#include "internal/webrtc/session_description_internal.hpp"

namespace calvox::webrtc::internal {
namespace {

using utils::testing::ChromiumOffer;

// Fixed values that the expectations below repeat literally. Candidates stay empty and
// EndOfCandidates stays false unless a test sets them.
AnswerParams Params() {
  AnswerParams p;
  p.SessionId = 42;
  p.IceUfrag = "uf";
  p.IcePwd = "pwpwpwpwpwpwpwpwpwpwpwpw";
  p.Fingerprint = "sha-256 AA:BB";
  p.TrackId = "audio-a1b2c3d4";
  p.StreamId = "stream-a1b2c3d4";
  p.Ssrc = 1234;
  p.Cname = "cn";
  return p;
}

// Each row gives an offer and the lines its answer must hold. The "active" row is the only one
// expecting "passive", and the video row shows that a rejected section keeps its place but stays
// out of the BUNDLE group.
TEST(AnswerTest, TableOfOffers) {
  struct Case {
    const char* name;
    std::string offer;
    std::string setup;               // the answer's a=setup
    std::vector<std::string> media;  // the answer's m= lines
    std::string bundle;
  };
  const Case cases[] = {
      {"chromium audio and data channel",
       ChromiumOffer(),
       "active",
       {"m=audio 9 UDP/TLS/RTP/SAVPF 8 126", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"},
       "a=group:BUNDLE 0 1"},
      {"offer as DTLS client",
       ChromiumOffer("active", true, false),
       "passive",
       {"m=audio 9 UDP/TLS/RTP/SAVPF 8 126"},
       "a=group:BUNDLE 0"},
      {"offer as DTLS server",
       ChromiumOffer("passive", true, false),
       "active",
       {"m=audio 9 UDP/TLS/RTP/SAVPF 8 126"},
       "a=group:BUNDLE 0"},
      {"video is rejected",
       ChromiumOffer("actpass", true, false, true),
       "active",
       {"m=audio 9 UDP/TLS/RTP/SAVPF 8 126", "m=video 0 UDP/TLS/RTP/SAVPF 96 97"},
       "a=group:BUNDLE 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = ReadOffer(c.offer);
    ASSERT_TRUE(offer.ok()) << offer.error().Message();
    EXPECT_EQ(offer->IceUfrag, "Qp0z");
    EXPECT_EQ(offer->TelephoneEventPt, 126);
    EXPECT_TRUE(offer->HasPcma);
    // Candidates come from the transport's section alone, so the count is one in every row, also
    // where a second section is accepted.
    ASSERT_EQ(offer->Candidates.size(), 1u);
    EXPECT_EQ(offer->Candidates[0].substr(0, 21), "candidate:1467250027 ");
    auto p = Params();
    p.Candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 40002 typ host"};
    p.EndOfCandidates = true;
    auto answer = WriteAnswer(*offer, p);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    auto sd = utils::ParseSdp(*answer);
    ASSERT_TRUE(sd.ok()) << sd.error().Message() << "\n" << *answer;
    // An answer must have as many sections as the offer, so a rejected one may not be dropped.
    ASSERT_EQ(sd->Media.size(), c.media.size()) << *answer;
    for (size_t i = 0; i < c.media.size(); i++) {
      // The line ending is part of the search, so a longer line that merely begins with the
      // expected text does not match.
      EXPECT_NE(answer->find(c.media[i] + "\r\n"), std::string::npos) << c.media[i] << "\n" << *answer;
    }
    EXPECT_NE(answer->find(c.bundle + "\r\n"), std::string::npos) << *answer;
    // Every row offers audio first, which is why index 0 is the audio section and also the one
    // that carries the candidates.
    const auto& audio = sd->Media[0];
    EXPECT_EQ(audio.Attribute("setup")->Value, c.setup);
    EXPECT_EQ(audio.Attribute("mid")->Value, "0");
    EXPECT_EQ(audio.Attribute("ice-ufrag")->Value, "uf");
    EXPECT_EQ(audio.Attribute("fingerprint")->Value, "sha-256 AA:BB");
    EXPECT_NE(audio.Attribute("rtcp-mux"), nullptr);
    EXPECT_NE(audio.Attribute("sendrecv"), nullptr);
    EXPECT_EQ(utils::FindRtpMap(audio, 8)->EncodingName, "PCMA");
    EXPECT_EQ(utils::FindRtpMap(audio, 126)->EncodingName, "telephone-event");
    // The event list went through WriteAnswer's character filter, or its default, and must come
    // out as this range.
    EXPECT_EQ(utils::FindFmtp(audio, 126), "0-16");
    EXPECT_EQ(audio.Attribute("msid")->Value, "stream-a1b2c3d4 audio-a1b2c3d4");
    EXPECT_EQ(audio.AttributeValues("ssrc"),
              (std::vector<std::string_view>{"1234 cname:cn", "1234 msid:stream-a1b2c3d4 audio-a1b2c3d4"}));
    EXPECT_EQ(audio.Attribute("candidate")->Value, "1 1 udp 2130706431 127.0.0.1 40002 typ host");
    EXPECT_NE(audio.Attribute("end-of-candidates"), nullptr);
    EXPECT_EQ(audio.Attribute("extmap"), nullptr) << "no header extensions are negotiated";
  }
}

// The missing codec is no error for ReadOffer; the refusal comes from WriteAnswer, so both results
// are checked.
TEST(AnswerTest, OfferWithoutPcmaHasNoCommonCodec) {
  auto offer = ReadOffer(ChromiumOffer("actpass", false, false));
  ASSERT_TRUE(offer.ok());
  EXPECT_FALSE(offer->HasPcma);
  auto answer = WriteAnswer(*offer, Params());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Message(), "no common audio codec (PCMA/8000)");
}

TEST(AnswerTest, DirectionAnswersTheOffersDirection) {
  struct Case {
    const char* offered;
    const char* answered;
  };
  const Case cases[] = {
      {"sendrecv", "sendrecv"}, {"sendonly", "recvonly"}, {"recvonly", "sendonly"}, {"inactive", "inactive"}};
  for (const auto& c : cases) {
    std::string text = ChromiumOffer("actpass", true, false);
    // The length 10 is that of "a=sendrecv"; only the first occurrence is replaced.
    text.replace(text.find("a=sendrecv"), 10, std::string("a=") + c.offered);
    auto offer = ReadOffer(text);
    ASSERT_TRUE(offer.ok());
    auto answer = WriteAnswer(*offer, Params());
    ASSERT_TRUE(answer.ok());
    EXPECT_NE(answer->find(std::string("a=") + c.answered + "\r\n"), std::string::npos) << c.offered;
  }
}

TEST(AnswerTest, UnsafeTextFromTheOfferNeverReachesTheAnswerRaw) {
  std::string text = ChromiumOffer("actpass", true, false);
  // A space and a quote go into the mid, and the next line changes the group to agree with it.
  // Both characters must come back as underscores: 0 x"y becomes 0_x_y.
  text.replace(text.find("a=mid:0"), 7, "a=mid:0 x\"y");
  text.replace(text.find("a=group:BUNDLE 0"), 16, "a=group:BUNDLE 0 x\"y");
  auto offer = ReadOffer(text);
  ASSERT_TRUE(offer.ok());
  auto answer = WriteAnswer(*offer, Params());
  ASSERT_TRUE(answer.ok());
  EXPECT_NE(answer->find("a=mid:0_x_y\r\n"), std::string::npos) << *answer;
  EXPECT_EQ(SdpSafe("a1b2\r\nm=x"), "a1b2__m_x");
  // Both accented letters take two bytes in UTF-8, hence two underscores on each side of "lu".
  EXPECT_EQ(SdpSafe("žluť"), "__lu__");
}

// Each row makes one replacement in a working offer and names the exact error. The fingerprint and
// version rows check that errors of the lower-level parsers pass through ReadOffer unchanged.
TEST(AnswerTest, BrokenOffersAreRefused) {
  struct Case {
    const char* name;
    std::string from, to;
    std::string error;
  };
  const Case cases[] = {
      {"no ICE password", "a=ice-pwd:q2sW1tFmZ3TfTWh0yqoCe8GN\r\n", "", "offer has no ICE user fragment or password"},
      {"no fingerprint", "a=fingerprint:", "a=x-fingerprint:", "offer has no DTLS fingerprint"},
      {"bad fingerprint", "a=fingerprint:sha-256 D2:FA", "a=fingerprint:sha-256 D2FA", "invalid fingerprint"},
      {"holdconn", "a=setup:actpass", "a=setup:holdconn", "offer has an unsupported a=setup:holdconn"},
      {"not SDP", "v=0", "v=1", "sdp: line 1: unsupported version \"1\""},
  };
  for (const auto& c : cases) {
    std::string text = ChromiumOffer("actpass", true, false);
    size_t at = text.find(c.from);
    // Without this check a changed ChromiumOffer could leave the text unedited, and the row would
    // no longer test its own fault.
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    auto offer = ReadOffer(text);
    ASSERT_FALSE(offer.ok()) << c.name;
    EXPECT_EQ(offer.error().Message(), c.error) << c.name;
  }
}

// With no section to accept, ReadOffer returns before it asks for ICE or DTLS parameters, and
// WriteAnswer skips the codec check because AudioIndex is still -1.
TEST(AnswerTest, OfferWithoutMediaGetsAnAnswerWithoutMedia) {
  auto offer = ReadOffer("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n");
  ASSERT_TRUE(offer.ok());
  auto answer = WriteAnswer(*offer, Params());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->find("m="), std::string::npos);
}

}  // namespace
}  // namespace calvox::webrtc::internal
