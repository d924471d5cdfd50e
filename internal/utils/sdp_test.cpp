/*
 * Checks the SDP reader and writer on whole descriptions and then on single lines. Two full texts,
 * a browser offer and a PBX body, are read field by field and sent through String() and back.
 * Tables of small texts then fix what is accepted and what is refused, the refusals with their
 * exact message and line number. The last test calls the rtpmap and fmtp parsers directly, without
 * a description around them.
 */
#include "internal/utils/sdp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/utils/testing_sdp.hpp"

namespace calvox::utils {
namespace {

const std::string kChromiumOffer = testing::ChromiumOffer();

// A PBX's body: LF line ends, no final line end, session-level connection.
constexpr std::string_view kPbxBody =
    "v=0\n"
    "o=1001 1718000000 1 IN IP4 192.0.2.10\n"
    "s=pjmedia\n"
    "b=AS:84\n"
    "t=0 0\n"
    "a=X-nat:0\n"
    "c=IN IP4 192.0.2.10\n"
    "m=audio 40002 RTP/AVP 8 101\n"
    "b=TIAS:64000\n"
    "a=rtcp:40003 IN IP4 192.0.2.10\n"
    "a=sendrecv\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=ssrc:12345 cname:1001-1718000000\n"
    "a=rtpmap:101 telephone-event/8000\n"
    "a=fmtp:101 0-16";

TEST(SdpTest, ReadsChromiumOffer) {
  auto sd = ParseSdp(kChromiumOffer);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(sd.ok()) << sd.error().Message();
  EXPECT_EQ(sd->Origin.SessionId, "4611731400430051336");
  EXPECT_EQ(sd->Origin.Address, "127.0.0.1");
  EXPECT_EQ(sd->SessionName, "-");
  EXPECT_FALSE(sd->Connection.has_value());
  ASSERT_NE(sd->Attribute("group"), nullptr);
  EXPECT_EQ(sd->Attribute("group")->Value, "BUNDLE 0 1");
  EXPECT_EQ(sd->Attribute("extmap-allow-mixed")->Value, "");
  ASSERT_EQ(sd->Media.size(), 2u);

  const MediaDescription& audio = sd->Media[0];
  EXPECT_EQ(audio.Media, "audio");
  EXPECT_EQ(audio.Port, 9);
  EXPECT_EQ(audio.Proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(audio.Formats, (std::vector<std::string>{"111", "63", "9", "0", "8", "13", "110", "126"}));
  ASSERT_EQ(audio.Connections.size(), 1u);
  EXPECT_EQ(audio.Connections[0], (SdpConnection{"IN", "IP4", "0.0.0.0"}));
  EXPECT_EQ(audio.Attribute("setup")->Value, "actpass");
  EXPECT_EQ(audio.Attribute("fingerprint")->Value.substr(0, 11), "sha-256 D2:");
  EXPECT_EQ(audio.AttributeValues("rtpmap").size(), 8u);
  EXPECT_EQ(audio.Attribute("candidate")->Value.substr(0, 12), "1467250027 1");

  // The optional is compared with a plain value, so a missing rtpmap fails the check instead of
  // being dereferenced. PCMA has no channel part and gives 0, while opus gives 2.
  EXPECT_EQ(FindRtpMap(audio, 8), (SdpRtpMap{8, "PCMA", 8000, 0}));
  EXPECT_EQ(FindRtpMap(audio, 111), (SdpRtpMap{111, "opus", 48000, 2}));
  EXPECT_EQ(FindRtpMap(audio, 126), (SdpRtpMap{126, "telephone-event", 8000, 0}));
  EXPECT_FALSE(FindRtpMap(audio, 96).has_value());
  EXPECT_EQ(FindFmtp(audio, 111), "minptime=10;useinbandfec=1");
  // Payload type 8 has an rtpmap but no fmtp, so the lookup must give nullopt and not an empty
  // string.
  EXPECT_FALSE(FindFmtp(audio, 8).has_value());

  const MediaDescription& data = sd->Media[1];
  EXPECT_EQ(data.Media, "application");
  EXPECT_EQ(data.Proto, "UDP/DTLS/SCTP");
  EXPECT_EQ(data.Formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(data.Attribute("sctp-port")->Value, "5000");
}

// The body's session-level c= line comes after its t= and a= lines, so this also shows that the
// reader does not insist on the order String() writes.
TEST(SdpTest, ReadsPbxBodyWithBareLineFeeds) {
  auto sd = ParseSdp(kPbxBody);
  ASSERT_TRUE(sd.ok()) << sd.error().Message();
  ASSERT_TRUE(sd->Connection.has_value());
  EXPECT_EQ(sd->Connection->Address, "192.0.2.10");
  EXPECT_EQ(sd->Bandwidths, (std::vector<std::string>{"AS:84"}));
  ASSERT_EQ(sd->Media.size(), 1u);
  const auto& m = sd->Media[0];
  EXPECT_EQ(m.Port, 40002);
  // The session-level address is not copied into the media section, so code that wants the address
  // for this section must look at the session when Connections is empty.
  EXPECT_TRUE(m.Connections.empty());
  EXPECT_EQ(m.Bandwidths, (std::vector<std::string>{"TIAS:64000"}));
  EXPECT_EQ(m.Attribute("rtcp")->Value, "40003 IN IP4 192.0.2.10");
  EXPECT_EQ(m.Attribute("ssrc")->Value, "12345 cname:1001-1718000000");
  EXPECT_EQ(FindFmtp(m, 101), "0-16");  // the last line, without a line end
}

// Equality of the parsed structures shows that no field is lost, and comparing the second output
// with the first shows that writing settles after one round. The PBX text itself is not compared,
// because String() moves its c= line and uses CR LF.
TEST(SdpTest, WrittenTextReadsBackEqual) {
  // The offer is converted by hand because a braced list in a range-for needs elements of one
  // type.
  for (std::string_view text : {std::string_view(kChromiumOffer), kPbxBody}) {
    auto sd = ParseSdp(text);
    ASSERT_TRUE(sd.ok());
    std::string written = sd->String();
    auto again = ParseSdp(written);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(*again, *sd);
    EXPECT_EQ(again->String(), written);
  }
  // Holds only because the offer is already in the writer's line order with CR LF ends; an edit to
  // the sample that breaks either fails here even if the reader is right.
  EXPECT_EQ(ParseSdp(kChromiumOffer)->String(), kChromiumOffer);
}

TEST(SdpTest, AcceptsWhatRealPeersWrite) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"connection without address", head + "c=IN IP4\r\nt=0 0\r\n"},
      {"empty session name", "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=\r\nt=0 0\r\n"},
      {"blank lines and trailing blanks", head + "\r\nt=0 0  \r\n\r\nm=audio 1 RTP/AVP 0 \r\n\r\n"},
      {"no timing line", head + "m=audio 1 RTP/AVP 0\r\n"},
      {"port count", head + "m=audio 49170/2 RTP/AVP 0\r\n"},
      {"repeat after timing", head + "t=3034423619 3042462419\r\nr=7d 1h 0 25h\r\n"},
      {"double blanks between fields", head + "m=audio  40000  RTP/AVP  8\r\n"},
      {"attribute value with colons", head + "m=audio 1 RTP/AVP 0\r\na=x:a:b:c\r\n"},
      {"two media connections", head + "m=audio 1 RTP/AVP 0\r\nc=IN IP4 1.2.3.4\r\nc=IN IP4 1.2.3.5\r\n"},
      {"UTF-8 in a text line", head + "i=Hovor s Žofií\r\n"},
  };
  for (const auto& c : cases) {
    auto sd = ParseSdp(c.text);
    EXPECT_TRUE(sd.ok()) << c.name << ": " << sd.error().Message();
  }
}

TEST(SdpTest, RefusesBrokenDescriptionsNamingTheLine) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The NUL case gives its length of 7 because a C string would stop at the NUL: a, =, x, NUL, y,
  // CR and LF. "65536" is the first value past the 16-bit port range.
  const Case cases[] = {
      {"empty", "", "sdp: missing \"v=\" line"},
      {"only blank lines", "\r\n\r\n", "sdp: missing \"v=\" line"},
      {"no origin", "v=0\r\n", "sdp: missing \"o=\" line"},
      {"no session name", "v=0\r\no=- 1 1 IN IP4 1.1.1.1\r\n", "sdp: missing \"s=\" line"},
      {"version 1", "v=1\r\n", "sdp: line 1: unsupported version \"1\""},
      {"origin first", "o=- 1 1 IN IP4 1.1.1.1\r\n", "sdp: line 1: expected \"v=\", found \"o=\""},
      {"session name before origin", "v=0\r\ns=-\r\n", "sdp: line 2: expected \"o=\", found \"s=\""},
      {"short origin", "v=0\r\no=- 1 1 IN IP4\r\ns=-\r\n", "sdp: line 2: origin needs 6 fields, has 5"},
      {"origin id not decimal", "v=0\r\no=- x1 1 IN IP4 1.1.1.1\r\ns=-\r\n",
       "sdp: line 2: origin session id and version must be decimal"},
      {"not a line", head + "hello\r\n", "sdp: line 4: not a \"<type>=<value>\" line: \"hello\""},
      {"upper-case type", head + "A=foo\r\n", "sdp: line 4: not a \"<type>=<value>\" line: \"A=foo\""},
      {"blank before equals", head + "a =foo\r\n", "sdp: line 4: not a \"<type>=<value>\" line: \"a =foo\""},
      {"unknown type", head + "x=1\r\n", "sdp: line 4: unknown line type \"x=\""},
      {"second version", head + "v=0\r\n", "sdp: line 4: second \"v=\" line"},
      {"second session connection", head + "c=IN IP4 1.1.1.1\r\nc=IN IP4 1.1.1.2\r\n",
       "sdp: line 5: second \"c=\" line"},
      {"connection with one field", head + "c=IN\r\n", "sdp: line 4: connection needs 2 or 3 fields, has 1"},
      {"connection with four fields", head + "c=IN IP4 1.1.1.1 x\r\n",
       "sdp: line 4: connection needs 2 or 3 fields, has 4"},
      {"timing with one field", head + "t=0\r\n", "sdp: line 4: timing needs \"<start> <stop>\""},
      {"repeat without timing", head + "r=7d 1h 0 25h\r\n", "sdp: line 4: \"r=\" without a \"t=\" before it"},
      {"timing inside media", head + "m=audio 1 RTP/AVP 0\r\nt=0 0\r\n",
       "sdp: line 5: \"t=\" is not allowed inside a media section"},
      {"media without format", head + "m=audio 1 RTP/AVP\r\n",
       "sdp: line 4: media line needs media, port, protocol and at least one format"},
      {"port too large", head + "m=audio 65536 RTP/AVP 0\r\n", "sdp: line 4: invalid media port \"65536\""},
      {"negative port", head + "m=audio -1 RTP/AVP 0\r\n", "sdp: line 4: invalid media port \"-1\""},
      {"zero port count", head + "m=audio 1/0 RTP/AVP 0\r\n", "sdp: line 4: invalid port count in \"1/0\""},
      {"bad protocol", head + "m=audio 1 RTP//AVP/ 0\r\n", "sdp: line 4: invalid media protocol \"RTP//AVP/\""},
      {"empty attribute name", head + "a=:x\r\n", "sdp: line 4: invalid attribute name \"\""},
      {"blank in attribute name", head + "a=send recv\r\n", "sdp: line 4: invalid attribute name \"send recv\""},
      {"NUL inside a line", head + std::string("a=x\0y\r\n", 7), "sdp: line 4: control character inside the line"},
      {"lone CR inside a line", head + "a=x\ry\r\n", "sdp: line 4: control character inside the line"},
      {"bandwidth without type", head + "b=64\r\n", "sdp: line 4: bandwidth needs \"<type>:<value>\""},
      {"second media information", head + "m=audio 1 RTP/AVP 0\r\ni=a\r\ni=b\r\n", "sdp: line 6: second \"i=\" line"},
  };
  for (const auto& c : cases) {
    auto sd = ParseSdp(c.text);
    // Must be an ASSERT, as error() on the next line needs a failed result.
    ASSERT_FALSE(sd.ok()) << c.name;
    EXPECT_EQ(sd.error().Message(), c.error) << c.name;
  }
}

TEST(SdpTest, RefusesOversizedTextUnread) {
  // Each line is valid, so size is the only ground for refusal. The loop adds 5 bytes at a time
  // and stops at the first length above the limit, at most 5 bytes over it.
  std::string text = "v=0\r\no=- 1 1 IN IP4 1.1.1.1\r\ns=-\r\n";
  while (text.size() <= kMaxSdpSize) text += "a=x\r\n";
  auto sd = ParseSdp(text);
  ASSERT_FALSE(sd.ok());
  EXPECT_NE(sd.error().Message().find("larger than"), std::string::npos);
}

TEST(SdpTest, RtpMapAndFmtpValues) {
  struct Case {
    std::string value;
    bool ok;
    // Read only when ok is true; refused cases leave it at its defaults.
    SdpRtpMap want;
  };
  // Several cases sit at an edge: "128" is one past the highest payload type, the two blanks after
  // "101" are skipped, and "8 PCMA/8000/" has the slash for channels but no number.
  const Case rtpmaps[] = {
      {"8 PCMA/8000", true, {8, "PCMA", 8000, 0}},
      {"111 opus/48000/2", true, {111, "opus", 48000, 2}},
      {"101  telephone-event/8000", true, {101, "telephone-event", 8000, 0}},
      {"128 PCMA/8000", false, {}},
      {"-1 PCMA/8000", false, {}},
      {"8", false, {}},
      {"8 PCMA", false, {}},
      {"8 PCMA/", false, {}},
      {"8 /8000", false, {}},
      {"8 PCMA/8000/", false, {}},
      {"8 PCMA/8k", false, {}},
      {"x PCMA/8000", false, {}},
      {"", false, {}},
  };
  for (const auto& c : rtpmaps) {
    auto r = ParseRtpMap(c.value);
    ASSERT_EQ(r.ok(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.value;
    }
  }
  EXPECT_EQ(*ParseFmtp("101 0-16"), (SdpFmtp{101, "0-16"}));
  EXPECT_EQ(*ParseFmtp("111 minptime=10; useinbandfec=1"), (SdpFmtp{111, "minptime=10; useinbandfec=1"}));
  // A bare payload type is a valid fmtp with empty parameters, while "8" alone is refused as an
  // rtpmap above.
  EXPECT_EQ(*ParseFmtp("96"), (SdpFmtp{96, ""}));
  EXPECT_FALSE(ParseFmtp("abc 0-16").ok());
  EXPECT_FALSE(ParseFmtp("").ok());
  // The message quotes only the leading field, not the "x" after it.
  EXPECT_EQ(ParseFmtp("300 x").error().Message(), "sdp: fmtp: invalid payload type in \"300\"");
}

}  // namespace
}  // namespace calvox::utils
