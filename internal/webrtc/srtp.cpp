#include <fmt/format.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include "internal/webrtc/srtp_internal.hpp"

namespace calvox::webrtc::internal {
namespace {

base::Result<void> InitOnce() {
  static srtp_err_status_t status = srtp_init();
  if (status != srtp_err_status_ok) return base::New(fmt::format("srtp_init failed: {}", static_cast<int>(status)));
  return {};
}

base::Error SrtpError(const char* what, srtp_err_status_t st) {
  return base::New(fmt::format("{}: srtp error {}", what, static_cast<int>(st)));
}

}  // namespace

size_t SrtpKeyLength(SrtpProfile) { return 16; }
size_t SrtpSaltLength(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 12 : 14; }

base::Result<std::unique_ptr<SrtpSession>> SrtpSession::New(SrtpProfile profile, Direction dir,
                                                            const std::vector<uint8_t>& key,
                                                            const std::vector<uint8_t>& salt) {
  if (auto r = InitOnce(); !r.ok()) return r.error();
  if (key.size() != SrtpKeyLength(profile) || salt.size() != SrtpSaltLength(profile)) {
    return base::New("srtp: wrong key or salt length");
  }
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  std::vector<uint8_t> master(key);
  master.insert(master.end(), salt.begin(), salt.end());
  policy.ssrc.type = dir == Direction::Inbound ? ssrc_any_inbound : ssrc_any_outbound;
  policy.key = master.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  srtp_t ctx = nullptr;
  srtp_err_status_t st = srtp_create(&ctx, &policy);
  std::memset(master.data(), 0, master.size());
  if (st != srtp_err_status_ok) return SrtpError("srtp_create", st);
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  s->ctx_ = ctx;
  return s;
}

SrtpSession::~SrtpSession() {
  if (ctx_ != nullptr) srtp_dealloc(static_cast<srtp_t>(ctx_));
}

base::Result<void> SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
  std::lock_guard lock(mu_);
  srtp_err_status_t st = srtp_protect(static_cast<srtp_t>(ctx_), packet.data(), &len);
  if (st != srtp_err_status_ok) {
    packet.resize(packet.size() - SRTP_MAX_TRAILER_LEN);
    return SrtpError("srtp_protect", st);
  }
  packet.resize(static_cast<size_t>(len));
  return {};
}

base::Result<void> SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 4);
  std::lock_guard lock(mu_);
  srtp_err_status_t st = srtp_protect_rtcp(static_cast<srtp_t>(ctx_), packet.data(), &len);
  if (st != srtp_err_status_ok) {
    packet.resize(packet.size() - SRTP_MAX_TRAILER_LEN - 4);
    return SrtpError("srtp_protect_rtcp", st);
  }
  packet.resize(static_cast<size_t>(len));
  return {};
}

base::Result<void> SrtpSession::UnprotectRtp(std::vector<uint8_t>& packet) {
  if (packet.size() < 12) return base::New("srtp_unprotect: short packet");
  int len = static_cast<int>(packet.size());
  std::lock_guard lock(mu_);
  srtp_err_status_t st = srtp_unprotect(static_cast<srtp_t>(ctx_), packet.data(), &len);
  if (st != srtp_err_status_ok) return SrtpError("srtp_unprotect", st);
  packet.resize(static_cast<size_t>(len));
  return {};
}

base::Result<void> SrtpSession::UnprotectRtcp(std::vector<uint8_t>& packet) {
  if (packet.size() < 8) return base::New("srtp_unprotect_rtcp: short packet");
  int len = static_cast<int>(packet.size());
  std::lock_guard lock(mu_);
  srtp_err_status_t st = srtp_unprotect_rtcp(static_cast<srtp_t>(ctx_), packet.data(), &len);
  if (st != srtp_err_status_ok) return SrtpError("srtp_unprotect_rtcp", st);
  packet.resize(static_cast<size_t>(len));
  return {};
}

PacketKind ClassifyPacket(const uint8_t* data, size_t len) {
  if (len == 0) return PacketKind::Unknown;
  uint8_t b = data[0];
  if (b <= 3) return PacketKind::Stun;
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 128 && b <= 191) {
    if (len < 2) return PacketKind::Unknown;
    uint8_t pt = data[1];
    return pt >= 192 && pt <= 223 ? PacketKind::Rtcp : PacketKind::Rtp;
  }
  return PacketKind::Unknown;
}

}  // namespace calvox::webrtc::internal
