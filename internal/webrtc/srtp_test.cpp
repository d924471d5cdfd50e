/*
 * Exercises SRTP sessions in pairs: a packet protected by an outbound SrtpSession must come back
 * byte for byte from an inbound one with the same key and salt. The same packets also cross to
 * libsrtp2 and back, so an error that both of our directions share would still show. The
 * parameterized tests run once per protection profile. Order matters throughout, since each
 * session carries its roll-over and replay state from one packet to the next. A separate table
 * test covers the sorting of datagrams by their first bytes.
 */
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>

#include "internal/webrtc/srtp_internal.hpp"

namespace calvox::webrtc::internal {
namespace {

// Builds 172 bytes: a 12-byte header without CSRC or extension, then 160 payload bytes that differ
// from one to the next. The timestamp and SSRC are fixed, so packets differ only in sequence
// number and payload type, and a session sees them as one source.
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
  // The values sit at the edges of the ranges: 3 is still STUN, 20 and 63 are DTLS, 16 and 64 are
  // neither. From 0x80 on the second byte decides: 200 and 223 are RTCP, 224 is RTP again, and
  // 0x80 with nothing after it stays Unknown.
  const Case cases[] = {
      {{0x00, 0x01}, PacketKind::Stun}, {{0x03}, PacketKind::Stun},      {{20, 0xfe}, PacketKind::Dtls},
      {{22, 0xfe}, PacketKind::Dtls},   {{63}, PacketKind::Dtls},        {{0x80, 8}, PacketKind::Rtp},
      {{0x80, 0x88}, PacketKind::Rtp},  {{0x80, 0xfe}, PacketKind::Rtp}, {{0x81, 200}, PacketKind::Rtcp},
      {{0x80, 223}, PacketKind::Rtcp},  {{0x80, 224}, PacketKind::Rtp},  {{0x80}, PacketKind::Unknown},
      {{16}, PacketKind::Unknown},      {{64}, PacketKind::Unknown},     {{192, 0}, PacketKind::Unknown},
      {{}, PacketKind::Unknown},
  };
  for (const auto& c : cases) {
    // The conditional has type int, so a failure prints the first byte as a number, or -1 for the
    // empty case.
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
    // Bytes 12 to 171 are the payload without the tag, so this shows that the payload itself was
    // encrypted and not merely extended.
    EXPECT_NE(std::vector<uint8_t>(p.begin() + 12, p.begin() + 172),
              std::vector<uint8_t>(plain.begin() + 12, plain.end()));
    auto forged = p;
    EXPECT_FALSE((*other)->UnprotectRtp(forged).ok());
    // Unprotecting rewrites the buffer, so the replay needs a copy of the protected form taken
    // beforehand.
    auto copy = p;
    ASSERT_TRUE((*in)->UnprotectRtp(p).ok());
    EXPECT_EQ(p, plain);
    EXPECT_FALSE((*in)->UnprotectRtp(copy).ok()) << "a replayed packet is refused";
  }
  // A receiver report with no report blocks: two 32-bit words, which the length field gives as one
  // less, 1.
  std::vector<uint8_t> rr = {0x80, 201, 0, 1, 0x12, 0x34, 0x56, 0x78};
  auto r = rr;
  ASSERT_TRUE((*out)->ProtectRtcp(r).ok());
  ASSERT_TRUE((*in)->UnprotectRtcp(r).ok());
  EXPECT_EQ(r, rr);
  // Four bytes, less than the fixed RTP header of 12.
  std::vector<uint8_t> junk = {0x80, 8, 0, 1};
  EXPECT_FALSE((*in)->UnprotectRtp(junk).ok());

  // In the sender's own buffer: the tag takes the room after the packet.
  const size_t tag = prof == SrtpProfile::AeadAes128Gcm ? 16 : 10;
  const auto plain = RtpPacket(9);
  auto buf = plain;
  size_t len = buf.size();
  // One byte short: 172 + 16 - 1 = 187 for GCM, 172 + 10 - 1 = 181 for the other profile.
  buf.resize(len + tag - 1);
  EXPECT_FALSE((*out)->ProtectRtp(buf.data(), len, buf.size()).ok()) << "no room for the tag";
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), plain) << "and the packet as it was";
  buf.resize(plain.size() + tag);
  // Relies on the refused call having left len at 172, since len is passed by reference and used
  // again here.
  ASSERT_TRUE((*out)->ProtectRtp(buf.data(), len, buf.size()).ok());
  EXPECT_EQ(len, plain.size() + tag);
  ASSERT_TRUE((*in)->UnprotectRtp(buf.data(), len).ok());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), plain);
}

// libsrtp2, the reference implementation, on the other end.
class Reference {
 public:
  Reference(SrtpProfile prof, bool inbound, const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt) {
    // A function-local static, so the library is initialized once however many References are
    // made.
    static srtp_err_status_t init = srtp_init();
    EXPECT_EQ(init, srtp_err_status_ok);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    if (prof == SrtpProfile::AeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    // libsrtp2 reads key and salt from one buffer, the salt straight after the key.
    std::vector<uint8_t> master(key);
    master.insert(master.end(), salt.begin(), salt.end());
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.key = master.data();
    // Equal to SrtpSession::kReplayWindow, so both ends tolerate the same lateness.
    policy.window_size = 1024;
    EXPECT_EQ(srtp_create(&ctx_, &policy), srtp_err_status_ok);
  }
  ~Reference() { srtp_dealloc(ctx_); }
  bool Protect(std::vector<uint8_t>& p, bool rtcp) {
    int len = static_cast<int>(p.size());
    // libsrtp2 writes the tag behind the packet and does not know the vector's size, so the room
    // is made first. The extra 4 bytes are for the SRTCP index; the surplus is cut off afterwards.
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
    auto st = rtcp ? srtp_protect_rtcp(ctx_, p.data(), &len) : srtp_protect(ctx_, p.data(), &len);
    p.resize(static_cast<size_t>(len));
    return st == srtp_err_status_ok;
  }
  bool Unprotect(std::vector<uint8_t>& p, bool rtcp) {
    int len = static_cast<int>(p.size());
    auto st = rtcp ? srtp_unprotect_rtcp(ctx_, p.data(), &len) : srtp_unprotect(ctx_, p.data(), &len);
    if (st == srtp_err_status_ok) p.resize(static_cast<size_t>(len));
    return st == srtp_err_status_ok;
  }

 private:
  srtp_t ctx_ = nullptr;
};

TEST_P(SrtpTest, InteroperatesWithLibsrtpBothWaysAcrossTheRollOver) {
  SrtpProfile prof = GetParam();
  std::vector<uint8_t> key(SrtpKeyLength(prof)), salt(SrtpSaltLength(prof));
  // Bytes that differ by position, so that a shifted or reordered key or salt cannot give the same
  // result.
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(17 * i + 3);
  for (size_t i = 0; i < salt.size(); i++) salt[i] = static_cast<uint8_t>(29 * i + 5);
  auto ours = *SrtpSession::New(prof, SrtpSession::Direction::Outbound, key, salt);
  auto oursIn = *SrtpSession::New(prof, SrtpSession::Direction::Inbound, key, salt);
  Reference theirsIn(prof, true, key, salt), theirsOut(prof, false, key, salt);
  // Sequence numbers across the roll-over, with a CSRC and an extension on some.
  for (uint32_t n = 65500; n < 65600; n++) {
    // The cast wraps: 65535 is followed by sequence number 0, and n = 65599 is sent as 63. From
    // the wrap on, both ends must count a roll-over of 1 or authentication fails.
    auto plain = RtpPacket(static_cast<uint16_t>(n));
    if (n % 3 == 0) {
      plain[0] |= 0x11;  // one CSRC and an extension of one word
      std::vector<uint8_t> extra = {0xde, 0xad, 0xbe, 0xef, 0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0};
      // The CSRC (4 bytes) and the extension (4 of header, 4 of data) go after the fixed header,
      // so the payload now starts at byte 24 and encryption has to start there too.
      plain.insert(plain.begin() + 12, extra.begin(), extra.end());
    }
    auto a = plain;
    ASSERT_TRUE(ours->ProtectRtp(a).ok());
    ASSERT_TRUE(theirsIn.Unprotect(a, false)) << n;
    EXPECT_EQ(a, plain) << n;
    auto b = plain;
    ASSERT_TRUE(theirsOut.Protect(b, false)) << n;
    ASSERT_TRUE(oursIn->UnprotectRtp(b).ok()) << n;
    EXPECT_EQ(b, plain) << n;
  }
  {
    // A payload longer than one run of the key stream.
    auto plain = RtpPacket(100);
    // The payload becomes 1460 bytes. Sequence number 100 follows the loop's last, 63, within the
    // same roll-over.
    for (int i = 0; i < 1300; i++) plain.push_back(static_cast<uint8_t>(i * 7));
    auto a = plain;
    ASSERT_TRUE(ours->ProtectRtp(a).ok());
    ASSERT_TRUE(theirsIn.Unprotect(a, false));
    EXPECT_EQ(a, plain);
    auto b = plain;
    ASSERT_TRUE(theirsOut.Protect(b, false));
    ASSERT_TRUE(oursIn->UnprotectRtp(b).ok());
    EXPECT_EQ(b, plain);
  }
  for (int i = 0; i < 5; i++) {
    // The length field 6 means seven words, 28 bytes: these 8 and the 20 added below.
    std::vector<uint8_t> sr = {0x80, 200, 0, 6, 0x12, 0x34, 0x56, 0x78};
    for (int j = 0; j < 20; j++) sr.push_back(static_cast<uint8_t>(i * j));
    auto a = sr;
    ASSERT_TRUE(ours->ProtectRtcp(a).ok());
    ASSERT_TRUE(theirsIn.Unprotect(a, true));
    EXPECT_EQ(a, sr);
    auto b = sr;
    ASSERT_TRUE(theirsOut.Protect(b, true));
    ASSERT_TRUE(oursIn->UnprotectRtcp(b).ok());
    EXPECT_EQ(b, sr);
  }
}

TEST_P(SrtpTest, ReplayWindowTakesLateOnesOnceAndRefusesTooOldOnes) {
  SrtpProfile prof = GetParam();
  std::vector<uint8_t> key(SrtpKeyLength(prof), 0x44), salt(SrtpSaltLength(prof), 0x55);
  auto out = *SrtpSession::New(prof, SrtpSession::Direction::Outbound, key, salt);
  auto in = *SrtpSession::New(prof, SrtpSession::Direction::Inbound, key, salt);
  std::vector<std::vector<uint8_t>> sent;
  // 1100 packets, more than the window of 1024, so that one can be too old. Packet i of sent has
  // sequence number 100 + i.
  for (uint16_t seq = 100; seq < 100 + 1100; seq++) {
    auto p = RtpPacket(seq);
    ASSERT_TRUE(out->ProtectRtp(p).ok());
    sent.push_back(p);
  }
  // Works on a copy, so the protected packet in sent can be offered again.
  auto take = [&](size_t i) {
    auto p = sent[i];
    return in->UnprotectRtp(p).ok();
  };
  EXPECT_TRUE(take(10));
  EXPECT_TRUE(take(5)) << "late, within the window";
  EXPECT_FALSE(take(5)) << "twice";
  EXPECT_TRUE(take(1090));
  // 1090 - 20 = 1070 behind the newest, beyond 1024, so it is refused although it was never taken.
  EXPECT_FALSE(take(20)) << "more than the window behind";
  // The jump from 10 to 1090 cleared the whole window, so the packet one behind counts as not yet
  // seen.
  EXPECT_TRUE(take(1089));
  EXPECT_FALSE(take(1090));
  // Packet 1095 is newer than any accepted so far, and byte 20 lies in its payload. If a failed
  // packet were recorded before authentication, the real one would then be refused as a replay.
  auto tampered = sent[1095];
  tampered[20] ^= 1;
  EXPECT_FALSE(in->UnprotectRtp(tampered).ok());
  EXPECT_TRUE(take(1095)) << "a forged copy does not burn the real one";
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpTest,
                         ::testing::Values(SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm));

TEST(SrtpTest, RefusesKeysOfTheWrongLength) {
  // The key length is right, but a 12-byte salt is what the GCM profile takes; AES-CM needs 14.
  EXPECT_FALSE(SrtpSession::New(SrtpProfile::Aes128CmSha1_80, SrtpSession::Direction::Inbound, std::vector<uint8_t>(16),
                                std::vector<uint8_t>(12))
                   .ok());
}

}  // namespace
}  // namespace calvox::webrtc::internal
