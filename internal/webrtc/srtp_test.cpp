#include <gtest/gtest.h>

#include "internal/webrtc/srtp_internal.hpp"

namespace calvox::webrtc::internal {
namespace {

std::vector<uint8_t> RtpPacket(uint16_t seq, uint8_t pt = 8) {
  std::vector<uint8_t> p = {
      0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 160, 0x12, 0x34, 0x56, 0x78};
  for (int i = 0; i < 160; i++) p.push_back(static_cast<uint8_t>(0xd5 ^ i));
  return p;
}

TEST(DemuxTest, FirstByteTellsTheProtocol) {
  struct Case {
    std::vector<uint8_t> bytes;
    PacketKind want;
  };
  const Case cases[] = {
      {{0x00, 0x01}, PacketKind::Stun}, {{0x03}, PacketKind::Stun},      {{20, 0xfe}, PacketKind::Dtls},
      {{22, 0xfe}, PacketKind::Dtls},   {{63}, PacketKind::Dtls},        {{0x80, 8}, PacketKind::Rtp},
      {{0x80, 0x88}, PacketKind::Rtp},  {{0x80, 0xfe}, PacketKind::Rtp}, {{0x81, 200}, PacketKind::Rtcp},
      {{0x80, 223}, PacketKind::Rtcp},  {{0x80, 224}, PacketKind::Rtp},  {{0x80}, PacketKind::Unknown},
      {{16}, PacketKind::Unknown},      {{64}, PacketKind::Unknown},     {{192, 0}, PacketKind::Unknown},
      {{}, PacketKind::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyPacket(c.bytes.data(), c.bytes.size()), c.want) << (c.bytes.empty() ? -1 : c.bytes[0]);
  }
}

class SrtpTest : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpTest, ProtectedPacketsUnprotectOnlyWithTheKeyOnce) {
  SrtpProfile prof = GetParam();
  std::vector<uint8_t> key(SrtpKeyLength(prof), 0x11), salt(SrtpSaltLength(prof), 0x22);
  auto out = SrtpSession::New(prof, SrtpSession::Direction::Outbound, key, salt);
  auto in = SrtpSession::New(prof, SrtpSession::Direction::Inbound, key, salt);
  auto wrongKey = std::vector<uint8_t>(key.size(), 0x33);
  auto other = SrtpSession::New(prof, SrtpSession::Direction::Inbound, wrongKey, salt);
  ASSERT_TRUE(out.ok() && in.ok() && other.ok());
  for (uint16_t seq = 1; seq < 5; seq++) {
    auto plain = RtpPacket(seq);
    auto p = plain;
    ASSERT_TRUE((*out)->ProtectRtp(p).ok());
    EXPECT_GT(p.size(), plain.size());
    EXPECT_NE(std::vector<uint8_t>(p.begin() + 12, p.begin() + 172),
              std::vector<uint8_t>(plain.begin() + 12, plain.end()));
    auto forged = p;
    EXPECT_FALSE((*other)->UnprotectRtp(forged).ok());
    auto copy = p;
    ASSERT_TRUE((*in)->UnprotectRtp(p).ok());
    EXPECT_EQ(p, plain);
    EXPECT_FALSE((*in)->UnprotectRtp(copy).ok()) << "a replayed packet is refused";
  }
  std::vector<uint8_t> rr = {0x80, 201, 0, 1, 0x12, 0x34, 0x56, 0x78};
  auto r = rr;
  ASSERT_TRUE((*out)->ProtectRtcp(r).ok());
  ASSERT_TRUE((*in)->UnprotectRtcp(r).ok());
  EXPECT_EQ(r, rr);
  std::vector<uint8_t> junk = {0x80, 8, 0, 1};
  EXPECT_FALSE((*in)->UnprotectRtp(junk).ok());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpTest,
                         ::testing::Values(SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm));

TEST(SrtpTest, RefusesKeysOfTheWrongLength) {
  EXPECT_FALSE(SrtpSession::New(SrtpProfile::Aes128CmSha1_80, SrtpSession::Direction::Inbound, std::vector<uint8_t>(16),
                                std::vector<uint8_t>(12))
                   .ok());
}

}  // namespace
}  // namespace calvox::webrtc::internal
