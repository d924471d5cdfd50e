// The RTP/RTCP codec: wire layouts, round trips and malformed datagrams.
#include "internal/media/rtp.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace calvox::media {
namespace {

using Bytes = std::vector<uint8_t>;

types::RtpPacket audioPacket() {
  types::RtpPacket p;
  p.Header.PayloadType = 8;
  p.Header.SequenceNumber = 0x1234;
  p.Header.Timestamp = 0xA0B0C0D0;
  p.Header.SSRC = 0x01020304;
  p.Header.Marker = true;
  p.Payload = {0xD5, 0xD5, 0x55};
  return p;
}

TEST(Rtp, FixedHeaderIsWrittenInNetworkOrder) {
  auto bytes = MarshalRtp(audioPacket());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (Bytes{0x80, 0x88, 0x12, 0x34, 0xA0, 0xB0, 0xC0, 0xD0, 0x01, 0x02, 0x03, 0x04, 0xD5, 0xD5, 0x55}));
}

TEST(Rtp, PacketsSurviveARoundTrip) {
  struct Case {
    const char* name;
    types::RtpPacket packet;
  };
  std::vector<Case> cases;
  cases.push_back({"plain audio", audioPacket()});
  {
    auto p = audioPacket();
    p.Header.CSRC = {1, 2, 0xFFFFFFFF};
    cases.push_back({"contributing sources", p});
  }
  {
    auto p = audioPacket();
    p.Header.Padding = true;
    p.PaddingSize = 7;
    cases.push_back({"padding", p});
  }
  {
    auto p = audioPacket();
    p.Header.Extension = true;
    p.Header.ExtensionProfile = kOneByteExtensionProfile;
    p.Header.Extensions = {{1, {0xAA}}, {14, Bytes(16, 0x42)}};
    cases.push_back({"one-byte extensions", p});
  }
  {
    auto p = audioPacket();
    p.Header.Extension = true;
    p.Header.ExtensionProfile = kTwoByteExtensionProfile | 0x3;
    p.Header.Extensions = {{200, {}}, {7, Bytes(100, 0x01)}};
    cases.push_back({"two-byte extensions", p});
  }
  {
    auto p = audioPacket();
    p.Header.Extension = true;
    p.Header.ExtensionProfile = 0x7777;
    p.Header.Extensions = {{0, {1, 2, 3, 4, 5, 6, 7, 8}}};
    p.Header.CSRC = {9};
    p.Header.Padding = true;
    p.PaddingSize = 1;
    cases.push_back({"raw extension with everything", p});
  }
  {
    auto p = audioPacket();
    p.Payload.clear();
    p.Header.Marker = false;
    p.Header.PayloadType = 127;
    cases.push_back({"empty payload", p});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = MarshalRtp(c.packet);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
    EXPECT_EQ(bytes->size(), RtpMarshalSize(c.packet));
    EXPECT_EQ(bytes->size() % 4, (c.packet.Payload.size() + (c.packet.Header.Padding ? c.packet.PaddingSize : 0)) % 4);
    auto back = UnmarshalRtp(bytes->data(), bytes->size());
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, c.packet);
    // The scan finds the payload where the parser took it from.
    auto layout = ScanRtp(bytes->data(), bytes->size());
    ASSERT_TRUE(layout.ok()) << layout.error().Message();
    EXPECT_EQ(
        Bytes(bytes->begin() + layout->PayloadOffset, bytes->begin() + layout->PayloadOffset + layout->PayloadLen),
        c.packet.Payload);
    EXPECT_EQ(layout->PayloadOffset + layout->PayloadLen + layout->PaddingSize, bytes->size());
    EXPECT_EQ(layout->ExtensionProfile, c.packet.Header.ExtensionProfile);
  }
}

TEST(Rtp, OneByteExtensionElementsSkipPaddingAndStopAtTheReservedId) {
  // profile 0xBEDE, 2 words: id 1 len 1, a padding octet, id 2 len 2, id 15 (stop), junk.
  Bytes d = {0x90, 0x00, 0,    1,    0,    0,    0,    0,    0,    0,    0,    0,   0xBE,
             0xDE, 0x00, 0x02, 0x10, 0xAA, 0x00, 0x21, 0xBB, 0xCC, 0xF0, 0x99, 0x01};
  auto p = UnmarshalRtp(d.data(), d.size());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ(p->Header.Extensions.size(), 2u);
  EXPECT_EQ(p->Header.Extensions[0], (types::RtpExtension{1, {0xAA}}));
  EXPECT_EQ(p->Header.Extensions[1], (types::RtpExtension{2, {0xBB, 0xCC}}));
  EXPECT_EQ(p->Payload, Bytes{0x01});
}

TEST(Rtp, MalformedDatagramsAreRefused) {
  const Bytes good = *MarshalRtp(audioPacket());
  struct Case {
    const char* name;
    Bytes data;
    const base::Error& want;
  };
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  const Case cases[] = {
      {"empty", {}, ErrRtpTooShort()},
      {"two bytes", {0x80, 0x08}, ErrRtpTooShort()},
      {"eleven bytes", Bytes(good.begin(), good.begin() + 11), ErrRtpTooShort()},
      {"version 1", with([](Bytes& b) { b[0] = 0x40; }), ErrRtpBadVersion()},
      {"version 0 (STUN-like)", with([](Bytes& b) { b[0] = 0x00; }), ErrRtpBadVersion()},
      {"CSRC count beyond the datagram", with([](Bytes& b) { b[0] |= 0x0F; }), ErrRtpTooShort()},
      {"extension flag without a header", Bytes{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE}, ErrRtpTooShort()},
      {"extension length beyond the datagram",
       Bytes{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0x00, 0x09, 0, 0, 0, 0}, ErrRtpTooShort()},
      {"one-byte element beyond its block",
       Bytes{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0x00, 0x01, 0x1F, 0, 0, 0}, ErrRtpBadExtension()},
      {"two-byte element beyond its block",
       Bytes{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0x00, 0x01, 0x05, 0x09, 0, 0}, ErrRtpBadExtension()},
      {"padding count zero", with([](Bytes& b) {
         b[0] |= 0x20;
         b.back() = 0;
       }),
       ErrRtpBadPadding()},
      {"padding longer than the payload", with([](Bytes& b) {
         b[0] |= 0x20;
         b.back() = 4;
       }),
       ErrRtpBadPadding()},
      {"padding flag on a bare header", Bytes{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ErrRtpBadPadding()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = UnmarshalRtp(c.data.data(), c.data.size());
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(base::Is(p.error(), c.want)) << p.error().Message();
    auto scanned = ScanRtp(c.data.data(), c.data.size());
    ASSERT_FALSE(scanned.ok()) << "the scan refuses what the parser refuses";
    EXPECT_TRUE(base::Is(scanned.error(), c.want)) << scanned.error().Message();
  }
}

TEST(Rtp, ParsingIntoAKeptRecordReusesItsBuffers) {
  auto bytes = *MarshalRtp(audioPacket());
  types::RtpPacket p;
  ASSERT_TRUE(ParseRtp(bytes.data(), bytes.size(), p).ok());
  const uint8_t* payload = p.Payload.data();
  bytes[12] = 0x01;
  ASSERT_TRUE(ParseRtp(bytes.data(), bytes.size(), p).ok());
  EXPECT_EQ(p.Payload.data(), payload);
  EXPECT_EQ(p.Payload[0], 0x01);
}

TEST(Rtp, InvalidRecordsAreNotWritten) {
  struct Case {
    const char* name;
    void (*edit)(types::RtpPacket&);
    const base::Error& want;
  };
  const Case cases[] = {
      {"sixteen CSRCs", [](types::RtpPacket& p) { p.Header.CSRC.assign(16, 1); }, ErrRtpTooManyCsrc()},
      {"padding flag without a size", [](types::RtpPacket& p) { p.Header.Padding = true; }, ErrRtpBadPadding()},
      {"one-byte element of 17 octets",
       [](types::RtpPacket& p) {
         p.Header.Extension = true;
         p.Header.ExtensionProfile = kOneByteExtensionProfile;
         p.Header.Extensions = {{1, Bytes(17, 0)}};
       },
       ErrRtpExtensionInvalid()},
      {"one-byte element with id 15",
       [](types::RtpPacket& p) {
         p.Header.Extension = true;
         p.Header.ExtensionProfile = kOneByteExtensionProfile;
         p.Header.Extensions = {{15, {1}}};
       },
       ErrRtpExtensionInvalid()},
      {"two raw extensions",
       [](types::RtpPacket& p) {
         p.Header.Extension = true;
         p.Header.ExtensionProfile = 0x0001;
         p.Header.Extensions = {{0, {1}}, {0, {2}}};
       },
       ErrRtpExtensionInvalid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = audioPacket();
    c.edit(p);
    auto bytes = MarshalRtp(p);
    ASSERT_FALSE(bytes.ok());
    EXPECT_TRUE(base::Is(bytes.error(), c.want)) << bytes.error().Message();
  }
  uint8_t small[14];
  auto n = MarshalRtpTo(audioPacket(), small, sizeof small);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), ErrBufferTooSmall()));
}

TEST(Rtp, RestampChangesOnlySourceSequenceAndMarker) {
  auto p = audioPacket();
  p.Header.CSRC = {5};
  auto bytes = *MarshalRtp(p);
  RestampRtp(bytes.data(), 0xCAFEBABE, 7, false);
  auto back = *UnmarshalRtp(bytes.data(), bytes.size());
  auto want = p;
  want.Header.SSRC = 0xCAFEBABE;
  want.Header.SequenceNumber = 7;
  want.Header.Marker = false;
  EXPECT_EQ(back, want);
  RestampRtp(bytes.data(), 1, 8, true);
  EXPECT_TRUE(UnmarshalRtp(bytes.data(), bytes.size())->Header.Marker);
  EXPECT_EQ(UnmarshalRtp(bytes.data(), bytes.size())->Header.PayloadType, 8);

  // A sender with its own clock and payload type: those change, the rest stays.
  RestampRtp(bytes.data(), 2, 9, 0x01020304, true);
  SetRtpPayloadType(bytes.data(), 101);
  back = *UnmarshalRtp(bytes.data(), bytes.size());
  want.Header.SSRC = 2;
  want.Header.SequenceNumber = 9;
  want.Header.Timestamp = 0x01020304;
  want.Header.Marker = true;
  want.Header.PayloadType = 101;
  EXPECT_EQ(back, want);
}

// A receiver report with no blocks (8 octets) and an SDES chunk (12 octets).
const Bytes kRR = {0x80, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
const Bytes kSDES = {0x81, 202, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x01, 0x01, 'x', 0x00};

TEST(Rtcp, CompoundDatagramsSplitIntoPacketsAndJoinBack) {
  Bytes compound = kRR;
  compound.insert(compound.end(), kSDES.begin(), kSDES.end());
  auto packets = UnmarshalRtcp(compound.data(), compound.size());
  ASSERT_TRUE(packets.ok()) << packets.error().Message();
  ASSERT_EQ(packets->size(), 2u);
  EXPECT_EQ((*packets)[0].Raw, kRR);
  EXPECT_EQ((*packets)[0].PacketType(), 201);
  EXPECT_EQ((*packets)[1].Raw, kSDES);
  auto joined = MarshalRtcp(*packets);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, compound);
}

TEST(Rtcp, MalformedDatagramsAreRefused) {
  Bytes trailing = kRR;
  trailing.push_back(0x80);
  Bytes secondBad = kRR;
  secondBad.insert(secondBad.end(), {0x40, 201, 0, 0});
  struct Case {
    const char* name;
    Bytes data;
    const base::Error& want;
  };
  const Case cases[] = {
      {"empty", {}, ErrRtcpTooShort()},
      {"three bytes", {0x80, 200, 0}, ErrRtcpTooShort()},
      {"trailing octet", trailing, ErrRtcpTooShort()},
      {"version 0", {0x00, 201, 0, 0}, ErrRtcpBadVersion()},
      {"second packet version 1", secondBad, ErrRtcpBadVersion()},
      {"length beyond the datagram", {0x80, 201, 0x00, 0x05, 0, 0, 0, 0}, ErrRtcpBadLength()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = UnmarshalRtcp(c.data.data(), c.data.size());
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(base::Is(p.error(), c.want)) << p.error().Message();
  }
  for (const Bytes& raw : {Bytes{0x80, 201}, Bytes{0x80, 201, 0, 2, 0, 0, 0, 0}, Bytes{0x00, 201, 0, 0}}) {
    auto out = MarshalRtcp({types::RtcpPacket{raw}});
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(base::Is(out.error(), ErrRtcpBadPacket()));
  }
}

TEST(Codec, RandomBytesNeverCrashAndValidOnesRoundTrip) {
  std::mt19937 rng(17);
  Bytes buf;
  types::RtpPacket p;
  std::vector<types::RtcpPacket> rtcp;
  for (int i = 0; i < 20000; ++i) {
    buf.resize(rng() % 80);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    if (i % 2 == 0 && !buf.empty()) buf[0] = static_cast<uint8_t>(0x80 | (buf[0] & 0x3F));
    if (ParseRtp(buf.data(), buf.size(), p).ok()) {
      auto again = MarshalRtp(p);
      if (again.ok()) {
        auto back = UnmarshalRtp(again->data(), again->size());
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, p);
      }
    }
    if (SplitRtcp(buf.data(), buf.size(), rtcp).ok()) {
      auto joined = MarshalRtcp(rtcp);
      ASSERT_TRUE(joined.ok());
      EXPECT_EQ(*joined, buf);
    }
  }
}

}  // namespace
}  // namespace calvox::media
