// HMAC-SHA1 is computed from two SHA-1 states prepared once per session;
// OpenSSL 3's HMAC re-initialisation duplicates provider contexts (a
// malloc and free per packet). The plain SHA-1 calls are deprecated, not
// removed, in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "internal/webrtc/srtp_internal.hpp"

namespace calvox::webrtc::internal {
namespace {

// AES-128 in both profiles, for master and session keys alike.
constexpr size_t kKeyLen = 16;
constexpr size_t kAuthKeyLen = 20;  // HMAC-SHA1
constexpr size_t kCmTagLen = 10;    // HMAC-SHA1-80
constexpr size_t kGcmTagLen = 16;
// The AES-CM salt length, the larger of the two; GCM fills only 12 bytes.
constexpr size_t kMaxSaltLen = 14;
// Each derived key has its own label, so one master key gives unrelated encryption, authentication
// and salt values for RTP and for RTCP.
constexpr uint8_t kLabelRtpEnc = 0, kLabelRtpAuth = 1, kLabelRtpSalt = 2;
constexpr uint8_t kLabelRtcpEnc = 3, kLabelRtcpAuth = 4, kLabelRtcpSalt = 5;
// The top bit of the SRTCP index word says that the payload is encrypted; the index has the other
// 31 bits.
constexpr uint32_t kRtcpEncrypted = 0x80000000u;
// The vector forms grow a packet by these maxima before protecting it, so they must cover either
// profile's tag. The RTCP one also needs four bytes for the index word.
static_assert(SrtpSession::kMaxRtpTrailer >= kGcmTagLen && SrtpSession::kMaxRtpTrailer >= kCmTagLen);
static_assert(SrtpSession::kMaxRtcpTrailer >= 4 + kGcmTagLen && SrtpSession::kMaxRtcpTrailer >= 4 + kCmTagLen);

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Bytes are widened to uint32_t before the shift, since a set top bit would not fit a promoted
// int. Reading by bytes also works at unaligned addresses.
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The RFC 3711 key derivation (AES-CM PRF, key derivation rate 0): n bytes
// for a label from the master key and the master salt (zero-padded to 14
// bytes, as RFC 7714 has it for its 12-byte salts).
bool Derive(const std::vector<uint8_t>& masterKey, const std::vector<uint8_t>& masterSalt, uint8_t label, uint8_t* out,
            size_t n) {
  uint8_t iv[16] = {0};
  // The salt fills the front of the block and the rest stays zero. The copy has no bound of its
  // own: it relies on New having checked the salt's length.
  std::memcpy(iv, masterSalt.data(), masterSalt.size());
  // The label stands just before a 48-bit index at bytes 8 to 13. That index is zero at derivation
  // rate 0, so byte 7 is the only one to change.
  iv[7] ^= label;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return false;
  // Encrypting zeros in counter mode leaves the bare key stream, which is the derived key.
  std::memset(out, 0, n);
  int len = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, masterKey.data(), iv) == 1 &&
            EVP_EncryptUpdate(c, out, &len, out, static_cast<int>(n)) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// An SRTP error with the step's name.
// The error of a packet refused, made once per call site (text is a lambda
// giving its text), so that a flood of refused packets allocates nothing.
template <class Text>
const base::Error& Fail(Text text) {
  return base::Sentinel(text);
}

// Length of the RTP header with its CSRCs and extension; 0 when malformed.
size_t RtpHeaderLength(const uint8_t* p, size_t len) {
  // Twelve bytes are the fixed header, and the top two bits of the first byte must hold RTP
  // version 2.
  if (len < 12 || (p[0] >> 6) != 2) return 0;
  // The low four bits count CSRCs of four bytes each. With two CSRCs and an extension of one word,
  // the length is 12 + 8 + 4 + 4 = 28.
  size_t h = 12 + 4 * size_t{p[0] & 0x0fu};
  if (p[0] & 0x10) {
    // The extension's own four-byte header must be present before its length field can be read.
    if (len < h + 4) return 0;
    h += 4 + 4 * size_t{Get16(p + h + 2)};
  }
  // A header that fills the packet exactly is valid and means an empty payload. Valid lengths are
  // at least 12, so 0 is free to mean malformed.
  return h <= len ? h : 0;
}

}  // namespace

// The session keys of RTP or of RTCP in one direction, set up once.
struct SrtpSession::Keys {
  // For AES-CM the context runs in ECB mode, and Ctr builds the counter mode on top of it.
  EVP_CIPHER_CTX* cipher = nullptr;  // AES-128-CTR or AES-128-GCM, keyed
  SHA_CTX inner{}, outer{};          // HMAC-SHA1 after the padded key (AES-CM only)
  uint8_t salt[kMaxSaltLen] = {0};
  size_t saltLen = 0;
  ~Keys() {
    // Freeing a null context does nothing, so a Keys that Make gives up halfway can be destroyed
    // as well.
    EVP_CIPHER_CTX_free(cipher);
    OPENSSL_cleanse(&inner, sizeof(inner));
    OPENSSL_cleanse(&outer, sizeof(outer));
    OPENSSL_cleanse(salt, sizeof(salt));
  }

  // Gives null when any step fails. The encrypt flag matters to GCM alone, because AES-CM applies
  // the same key stream in both directions.
  static std::unique_ptr<Keys> Make(SrtpProfile prof, bool encrypt, const std::vector<uint8_t>& key,
                                    const std::vector<uint8_t>& salt, uint8_t encLabel, uint8_t authLabel,
                                    uint8_t saltLabel) {
    auto k = std::make_unique<Keys>();
    uint8_t sessionKey[kKeyLen];
    k->saltLen = salt.size();
    if (!Derive(key, salt, encLabel, sessionKey, kKeyLen) || !Derive(key, salt, saltLabel, k->salt, k->saltLen)) {
      return nullptr;
    }
    // AES-CM runs its counter blocks through AES-ECB itself: a new IV per
    // packet would re-initialise the cipher through the provider's
    // parameter machinery, more costly than the encryption.
    bool gcm = prof == SrtpProfile::AeadAes128Gcm;
    k->cipher = EVP_CIPHER_CTX_new();
    bool ok = k->cipher != nullptr;
    if (ok && gcm) {
      // Only the key is set here; the nonce is null because Seal and Open supply one for each
      // packet.
      ok = (encrypt ? EVP_EncryptInit_ex(k->cipher, EVP_aes_128_gcm(), nullptr, sessionKey, nullptr)
                    : EVP_DecryptInit_ex(k->cipher, EVP_aes_128_gcm(), nullptr, sessionKey, nullptr)) == 1;
    } else if (ok) {
      // Encryption in both directions, as decrypting also needs the encrypted counter blocks.
      // Padding is off because Ctr feeds whole blocks and has no final step.
      ok = EVP_EncryptInit_ex(k->cipher, EVP_aes_128_ecb(), nullptr, sessionKey, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(k->cipher, 0) == 1;
    }
    OPENSSL_cleanse(sessionKey, sizeof(sessionKey));
    if (!ok) return nullptr;
    // GCM authenticates by itself, so only AES-CM derives an HMAC key.
    if (prof == SrtpProfile::Aes128CmSha1_80) {
      uint8_t authKey[kAuthKeyLen];
      if (!Derive(key, salt, authLabel, authKey, kAuthKeyLen)) return nullptr;
      uint8_t ipad[SHA_CBLOCK], opad[SHA_CBLOCK];
      // HMAC pads the key with zeros to a 64-byte block and XORs it with a constant. The key
      // covers the first 20 bytes, and the remaining 44 keep the constant.
      std::memset(ipad, 0x36, sizeof(ipad));
      std::memset(opad, 0x5c, sizeof(opad));
      for (size_t i = 0; i < kAuthKeyLen; i++) {
        ipad[i] ^= authKey[i];
        opad[i] ^= authKey[i];
      }
      // Each state has now absorbed one full block, the part of HMAC that depends on the key
      // alone. Tag starts from copies of them.
      ok = SHA1_Init(&k->inner) == 1 && SHA1_Update(&k->inner, ipad, sizeof(ipad)) == 1 && SHA1_Init(&k->outer) == 1 &&
           SHA1_Update(&k->outer, opad, sizeof(opad)) == 1;
      OPENSSL_cleanse(authKey, sizeof(authKey));
      OPENSSL_cleanse(ipad, sizeof(ipad));
      OPENSSL_cleanse(opad, sizeof(opad));
      if (!ok) return nullptr;
    }
    return k;
  }

  // The AES-CM counter block: salt XOR SSRC at bytes 4-7 XOR the 48-bit
  // index at bytes 8-13, then two zero bytes.
  void CmIv(uint32_t ssrc, uint64_t index, uint8_t iv[16]) const {
    std::memset(iv, 0, 16);
    std::memcpy(iv, salt, saltLen);
    for (int i = 0; i < 4; i++) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    // Puts the index in big-endian order. Roll-over counter 1 with sequence number 5 gives 00 00
    // 00 01 00 05 for bytes 8 to 13.
    for (int i = 0; i < 6; i++) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  }
  // The GCM nonce: salt XOR (00 00 || SSRC || 32-bit high || 16-bit low).
  void GcmIv(uint32_t ssrc, uint32_t high, uint16_t low, uint8_t iv[12]) const {
    // RTP passes the roll-over counter as high and the sequence number as low. RTCP passes zeros
    // and XORs its index into the last four bytes afterwards.
    uint8_t v[12] = {0, 0};
    Put32(v + 2, ssrc);
    Put32(v + 6, high);
    v[10] = static_cast<uint8_t>(low >> 8);
    v[11] = static_cast<uint8_t>(low);
    for (int i = 0; i < 12; i++) iv[i] = v[i] ^ salt[i];
  }
  // AES-CM: data XOR the key stream of the counter blocks iv, iv + 1, ...
  // (the low 16 bits of iv are zero: block i puts i there).
  bool Ctr(const uint8_t iv[16], uint8_t* data, size_t n) {
    // Holds 64 blocks, so longer payloads go round the outer loop again while block keeps counting
    // across the rounds.
    uint8_t stream[1024];
    size_t block = 0;
    for (size_t off = 0; off < n; off += sizeof(stream)) {
      size_t chunk = std::min(n - off, sizeof(stream));
      // Rounds up to whole blocks: 20 bytes of data need two blocks, and the last 12 bytes of key
      // stream go unused.
      size_t blocks = (chunk + 15) / 16;
      for (size_t b = 0; b < blocks; b++, block++) {
        uint8_t* c = stream + 16 * b;
        std::memcpy(c, iv, 14);
        // Two counter bytes number 65536 blocks, which is 1 MiB; longer data would repeat the key
        // stream.
        c[14] = static_cast<uint8_t>(block >> 8);
        c[15] = static_cast<uint8_t>(block);
      }
      int len = 0;
      if (EVP_EncryptUpdate(cipher, stream, &len, stream, static_cast<int>(16 * blocks)) != 1) return false;
      for (size_t i = 0; i < chunk; i++) data[off + i] ^= stream[i];
    }
    return true;
  }
  // HMAC-SHA1-80 over data then extra.
  bool Tag(const uint8_t* data, size_t n, const uint8_t* extra, size_t extraLen, uint8_t out[kCmTagLen]) {
    uint8_t h[SHA_DIGEST_LENGTH];
    // Works on a copy, so the prepared inner state is ready for the next packet.
    SHA_CTX c = inner;
    bool ok = SHA1_Update(&c, data, n) == 1 && (extraLen == 0 || SHA1_Update(&c, extra, extraLen) == 1) &&
              SHA1_Final(h, &c) == 1;
    // The second pass hashes the inner digest from the outer state; the tag is the first 10 of the
    // resulting 20 bytes. When a step fails, out is left unwritten, so callers must check the
    // result first.
    c = outer;
    ok = ok && SHA1_Update(&c, h, sizeof(h)) == 1 && SHA1_Final(h, &c) == 1;
    if (ok) std::memcpy(out, h, kCmTagLen);
    OPENSSL_cleanse(&c, sizeof(c));
    return ok;
  }
  // AEAD seal in place; the tag goes to tag.
  bool Seal(const uint8_t iv[12], const uint8_t* aad, size_t aadLen, const uint8_t* aad2, size_t aad2Len, uint8_t* data,
            size_t n, uint8_t tag[kGcmTagLen]) {
    int len = 0;
    uint8_t scratch[EVP_MAX_BLOCK_LENGTH];  // GCM's final step writes nothing
    // Null cipher and key keep what Make set and change only the nonce. The order is fixed:
    // associated data before payload, and the tag only after the final step. Empty parts are
    // skipped.
    return EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(cipher, nullptr, &len, aad, static_cast<int>(aadLen)) == 1 &&
           (aad2Len == 0 || EVP_EncryptUpdate(cipher, nullptr, &len, aad2, static_cast<int>(aad2Len)) == 1) &&
           (n == 0 || EVP_EncryptUpdate(cipher, data, &len, data, static_cast<int>(n)) == 1) &&
           EVP_EncryptFinal_ex(cipher, scratch, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, kGcmTagLen, tag) == 1;
  }
  // AEAD open in place; false when the tag does not verify.
  bool Open(const uint8_t iv[12], const uint8_t* aad, size_t aadLen, const uint8_t* aad2, size_t aad2Len, uint8_t* data,
            size_t n, const uint8_t tag[kGcmTagLen]) {
    int len = 0;
    uint8_t scratch[EVP_MAX_BLOCK_LENGTH];
    uint8_t t[kGcmTagLen];
    // The control call takes a pointer to non-const data, so the tag is copied first.
    std::memcpy(t, tag, kGcmTagLen);
    // The payload is already decrypted in place when the final step checks the tag. After false,
    // the buffer holds unauthenticated bytes that must not be used.
    return EVP_DecryptInit_ex(cipher, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_DecryptUpdate(cipher, nullptr, &len, aad, static_cast<int>(aadLen)) == 1 &&
           (aad2Len == 0 || EVP_DecryptUpdate(cipher, nullptr, &len, aad2, static_cast<int>(aad2Len)) == 1) &&
           (n == 0 || EVP_DecryptUpdate(cipher, data, &len, data, static_cast<int>(n)) == 1) &&
           EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, kGcmTagLen, t) == 1 &&
           EVP_DecryptFinal_ex(cipher, scratch, &len) == 1;
  }
};

size_t SrtpKeyLength(SrtpProfile) { return kKeyLen; }
size_t SrtpSaltLength(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 12 : 14; }

base::Result<std::unique_ptr<SrtpSession>> SrtpSession::New(SrtpProfile profile, Direction dir,
                                                            const std::vector<uint8_t>& key,
                                                            const std::vector<uint8_t>& salt) {
  // Derive and the fixed salt array in Keys depend on these lengths, so this has to come before
  // any key is made.
  if (key.size() != SrtpKeyLength(profile) || salt.size() != SrtpSaltLength(profile)) {
    return base::New("srtp: wrong key or salt length");
  }
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  s->profile_ = profile;
  s->dir_ = dir;
  // A session serves one direction, since a GCM context is keyed either to encrypt or to decrypt.
  bool encrypt = dir == Direction::Outbound;
  // RTP and RTCP use the same master key and salt; the labels alone keep their session keys apart.
  s->rtp_ = Keys::Make(profile, encrypt, key, salt, kLabelRtpEnc, kLabelRtpAuth, kLabelRtpSalt);
  s->rtcp_ = Keys::Make(profile, encrypt, key, salt, kLabelRtcpEnc, kLabelRtcpAuth, kLabelRtcpSalt);
  if (s->rtp_ == nullptr || s->rtcp_ == nullptr) return base::New("srtp: key set-up failed");
  return s;
}

// Defined here, where Keys is a complete type, so that members owning one can destroy it.
SrtpSession::~SrtpSession() = default;

uint64_t SrtpSession::EstimateIndex(const Source* src, uint16_t seq) {
  if (src == nullptr) return seq;  // a new source starts with roll-over counter 0
  // The full index is the roll-over counter times 65536 plus the sequence number. The first guess
  // takes the counter of the highest index so far, and the result is the candidate nearest to that
  // index.
  uint64_t roc = src->top >> 16;
  int64_t guess = static_cast<int64_t>((roc << 16) | seq);
  int64_t diff = guess - static_cast<int64_t>(src->top);
  // A late packet from before a wrap: with top 65538 and seq 65534 the guess is 131070, which is
  // 65532 ahead, so it drops to 65534.
  if (diff > 32768) guess -= 65536;
  // A wrap forward: with top 65534 and seq 2 the guess is 2, which is 65532 behind, so it rises to
  // 65538, roll-over counter 1.
  if (diff < -32768) guess += 65536;
  // Below zero there is no earlier counter to use. With top 5 and seq 65530 the guess becomes -6,
  // and callers treat UINT64_MAX as a refusal.
  return guess < 0 ? UINT64_MAX : static_cast<uint64_t>(guess);
}

base::Result<void> SrtpSession::ProtectRtp(uint8_t* packet, size_t& len, size_t cap) {
  size_t h = RtpHeaderLength(packet, len);
  if (h == 0) return Fail([] { return "srtp: protect: malformed RTP header"; });
  const bool gcm = profile_ == SrtpProfile::AeadAes128Gcm;
  const size_t n = len;
  // Checked before any state or byte changes, because the tag is written right behind the packet.
  if (cap < n + (gcm ? kGcmTagLen : kCmTagLen)) return Fail([] { return "srtp: protect: no room for the tag"; });
  uint32_t ssrc = Get32(packet + 8);
  uint16_t seq = Get16(packet + 2);
  Source* src = nullptr;
  if (auto it = sources_.find(ssrc); it != sources_.end()) src = &it->second;
  uint64_t index = EstimateIndex(src, seq);
  if (index == UINT64_MAX) return Fail([] { return "srtp: protect: sequence number before the stream's start"; });
  if (src == nullptr) {
    if (sources_.size() >= kMaxSources) sources_.clear();  // our own sources: one in practice
    src = &sources_[ssrc];
    src->top = index;
  } else if (index > src->top) {
    src->top = index;
  }
  uint32_t roc = static_cast<uint32_t>(index >> 16);
  if (gcm) {
    uint8_t iv[12];
    rtp_->GcmIv(ssrc, roc, seq, iv);
    // The header stays readable but is authenticated; only the payload after it is encrypted.
    if (!rtp_->Seal(iv, packet, h, nullptr, 0, packet + h, n - h, packet + n)) {
      return Fail([] { return "srtp: protect: encryption failed"; });
    }
    len = n + kGcmTagLen;
    return {};
  }
  uint8_t iv[16];
  rtp_->CmIv(ssrc, index, iv);
  uint8_t rocBytes[4];
  // The roll-over counter goes into the tag but is not sent. A receiver that estimates another
  // counter therefore fails authentication.
  Put32(rocBytes, roc);
  // Encryption comes first because the tag covers the encrypted payload.
  if (!rtp_->Ctr(iv, packet + h, n - h) || !rtp_->Tag(packet, n, rocBytes, 4, packet + n)) {
    return Fail([] { return "srtp: protect: encryption failed"; });
  }
  len = n + kCmTagLen;
  return {};
}

base::Result<void> SrtpSession::UnprotectRtp(uint8_t* packet, size_t& len) {
  size_t tagLen = profile_ == SrtpProfile::AeadAes128Gcm ? kGcmTagLen : kCmTagLen;
  // Ensures that n is at least 12, so the subtraction below cannot wrap and the fixed header can
  // be read.
  if (len < 12 + tagLen) return Fail([] { return "srtp: unprotect: short packet"; });
  size_t n = len - tagLen;
  // Measured against n, without the tag, so that a CSRC list or extension cannot reach into the
  // tag.
  size_t h = RtpHeaderLength(packet, n);
  if (h == 0) return Fail([] { return "srtp: unprotect: malformed RTP header"; });
  uint32_t ssrc = Get32(packet + 8);
  uint16_t seq = Get16(packet + 2);
  Source* src = nullptr;
  if (auto it = sources_.find(ssrc); it != sources_.end()) src = &it->second;
  // A full table refuses new sources and evicts none, which keeps the replay state of the known
  // ones.
  if (src == nullptr && sources_.size() >= kMaxSources) return Fail([] { return "srtp: unprotect: too many sources"; });
  uint64_t index = EstimateIndex(src, seq);
  if (index == UINT64_MAX) return Fail([] { return "srtp: unprotect: replayed or too old"; });
  // Comes before the cryptography, so a repeated packet costs no decryption.
  if (src != nullptr && src->Refuses(index)) return Fail([] { return "srtp: unprotect: replayed or too old"; });
  uint32_t roc = static_cast<uint32_t>(index >> 16);
  if (profile_ == SrtpProfile::AeadAes128Gcm) {
    uint8_t iv[12];
    rtp_->GcmIv(ssrc, roc, seq, iv);
    if (!rtp_->Open(iv, packet, h, nullptr, 0, packet + h, n - h, packet + n)) {
      return Fail([] { return "srtp: unprotect: authentication failed"; });
    }
  } else {
    uint8_t rocBytes[4], tag[kCmTagLen];
    Put32(rocBytes, roc);
    // The tag is checked before anything is decrypted, with a comparison whose time does not
    // depend on where the bytes differ.
    if (!rtp_->Tag(packet, n, rocBytes, 4, tag) || CRYPTO_memcmp(tag, packet + n, kCmTagLen) != 0) {
      return Fail([] { return "srtp: unprotect: authentication failed"; });
    }
    uint8_t iv[16];
    rtp_->CmIv(ssrc, index, iv);
    if (!rtp_->Ctr(iv, packet + h, n - h)) return Fail([] { return "srtp: unprotect: decryption failed"; });
  }
  // The source is created or advanced only at this point, after authentication. A packet refused
  // earlier leaves both the table and len as they were.
  len = n;
  (src != nullptr ? *src : sources_[ssrc]).Accept(index);
  return {};
}

base::Result<void> SrtpSession::ProtectRtcp(uint8_t* packet, size_t& len, size_t cap) {
  // The first eight bytes, the RTCP header and the sender's SSRC, stay unencrypted.
  if (len < 8) return Fail([] { return "srtp: protect: short RTCP packet"; });
  const bool gcm = profile_ == SrtpProfile::AeadAes128Gcm;
  const size_t n = len;
  // A 100-byte packet needs 120 bytes under GCM and 114 under AES-CM.
  if (cap < n + 4 + (gcm ? kGcmTagLen : kCmTagLen)) return Fail([] { return "srtp: protect: no room for the tag"; });
  uint32_t ssrc = Get32(packet + 4);
  // One counter serves all SSRCs of the session. It has 31 bits: 0x7fffffff is followed by 0.
  rtcpIndex_ = (rtcpIndex_ + 1) & 0x7fffffffu;
  uint8_t trailer[4];
  Put32(trailer, kRtcpEncrypted | rtcpIndex_);
  if (gcm) {
    uint8_t iv[12];
    rtcp_->GcmIv(ssrc, 0, 0, iv);
    // (0 || 31-bit index) in the last four bytes of the nonce.
    uint8_t idx[4];
    Put32(idx, rtcpIndex_);
    for (int i = 0; i < 4; i++) iv[8 + i] ^= idx[i];
    // The index word is authenticated as if it followed the eight header bytes, although GCM sends
    // it after the tag.
    if (!rtcp_->Seal(iv, packet, 8, trailer, 4, packet + 8, n - 8, packet + n)) {
      return Fail([] { return "srtp: protect: encryption failed"; });
    }
    std::memcpy(packet + n + kGcmTagLen, trailer, 4);
    len = n + kGcmTagLen + 4;
    return {};
  }
  uint8_t iv[16];
  rtcp_->CmIv(ssrc, rtcpIndex_, iv);
  // Has to precede Tag, which covers the packet together with the index word behind it.
  std::memcpy(packet + n, trailer, 4);
  if (!rtcp_->Ctr(iv, packet + 8, n - 8) || !rtcp_->Tag(packet, n + 4, nullptr, 0, packet + n + 4)) {
    return Fail([] { return "srtp: protect: encryption failed"; });
  }
  len = n + 4 + kCmTagLen;
  return {};
}

base::Result<void> SrtpSession::UnprotectRtcp(uint8_t* packet, size_t& len) {
  bool gcm = profile_ == SrtpProfile::AeadAes128Gcm;
  size_t tagLen = gcm ? kGcmTagLen : kCmTagLen;
  // The minimum is 22 bytes for AES-CM and 28 for GCM; it keeps n at 8 or more.
  if (len < 8 + 4 + tagLen) return Fail([] { return "srtp: unprotect: short RTCP packet"; });
  uint32_t ssrc = Get32(packet + 4);
  // CM: ... || E|index || tag; GCM: ... || tag || E|index.
  size_t n = len - 4 - tagLen;
  const uint8_t* trailer = gcm ? packet + n + tagLen : packet + n;
  uint32_t e = Get32(trailer);
  uint32_t index = e & 0x7fffffffu;
  RtcpSource* src = nullptr;
  if (auto it = rtcpSources_.find(ssrc); it != rtcpSources_.end()) src = &it->second;
  if (src == nullptr && rtcpSources_.size() >= kMaxSources)
    return Fail([] { return "srtp: unprotect: too many sources"; });
  // RTCP carries its index in the packet, so unlike RTP there is nothing to estimate.
  if (src != nullptr && src->Refuses(index)) return Fail([] { return "srtp: unprotect: replayed or too old"; });
  bool encrypted = (e & kRtcpEncrypted) != 0;
  if (gcm) {
    uint8_t iv[12];
    rtcp_->GcmIv(ssrc, 0, 0, iv);
    uint8_t idx[4];
    Put32(idx, index);
    for (int i = 0; i < 4; i++) iv[8 + i] ^= idx[i];
    uint8_t tr[4];
    std::memcpy(tr, trailer, 4);
    // With the flag clear, the whole packet is associated data and nothing is decrypted, but the
    // tag must still verify.
    bool ok = encrypted ? rtcp_->Open(iv, packet, 8, tr, 4, packet + 8, n - 8, packet + n)
                        : rtcp_->Open(iv, packet, n, tr, 4, nullptr, 0, packet + n);
    if (!ok) return Fail([] { return "srtp: unprotect: authentication failed"; });
  } else {
    uint8_t tag[kCmTagLen];
    // The tag covers n + 4 bytes, so the flag and the index are authenticated before either is
    // acted on.
    if (!rtcp_->Tag(packet, n + 4, nullptr, 0, tag) || CRYPTO_memcmp(tag, packet + n + 4, kCmTagLen) != 0) {
      return Fail([] { return "srtp: unprotect: authentication failed"; });
    }
    if (encrypted) {
      uint8_t iv[16];
      rtcp_->CmIv(ssrc, index, iv);
      if (!rtcp_->Ctr(iv, packet + 8, n - 8)) return Fail([] { return "srtp: unprotect: decryption failed"; });
    }
  }
  // As with RTP, the replay state changes only for an authenticated packet.
  len = n;
  (src != nullptr ? *src : rtcpSources_[ssrc]).Accept(index);
  return {};
}

// The vector forms: room for the largest trailer, then the vector cut to the packet.
template <class Step>
base::Result<void> InVector(std::vector<uint8_t>& packet, size_t room, Step step) {
  // The step takes len by reference and changes it only on success, so a failed packet returns to
  // its former size, though its bytes may have been altered. The data pointer is taken after the
  // resize, which may move the buffer.
  size_t len = packet.size();
  packet.resize(len + room);
  auto r = step(packet.data(), len, packet.size());
  packet.resize(len);
  return r;
}

base::Result<void> SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) {
  return InVector(packet, kMaxRtpTrailer,
                  [this](uint8_t* p, size_t& len, size_t cap) { return ProtectRtp(p, len, cap); });
}
base::Result<void> SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) {
  return InVector(packet, kMaxRtcpTrailer,
                  [this](uint8_t* p, size_t& len, size_t cap) { return ProtectRtcp(p, len, cap); });
}
base::Result<void> SrtpSession::UnprotectRtp(std::vector<uint8_t>& packet) {
  // Removing protection only shortens a packet, so no extra room is asked for.
  return InVector(packet, 0, [this](uint8_t* p, size_t& len, size_t) { return UnprotectRtp(p, len); });
}
base::Result<void> SrtpSession::UnprotectRtcp(std::vector<uint8_t>& packet) {
  return InVector(packet, 0, [this](uint8_t* p, size_t& len, size_t) { return UnprotectRtcp(p, len); });
}

PacketKind ClassifyPacket(const uint8_t* data, size_t len) {
  if (len == 0) return PacketKind::Unknown;
  uint8_t b = data[0];
  // The first byte tells apart the protocols that share one transport. 128 to 191 is RTP version
  // 2, whose top two bits are 10; bytes outside the listed ranges are Unknown.
  if (b <= 3) return PacketKind::Stun;
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 128 && b <= 191) {
    if (len < 2) return PacketKind::Unknown;
    uint8_t pt = data[1];
    // In RTP this byte also holds the marker bit. Payload type 8 with the marker is 136 and counts
    // as RTP, while an RTCP sender report, 200, falls within the range. RTP payload types 64 to 95
    // with the marker set would read as RTCP.
    return pt >= 192 && pt <= 223 ? PacketKind::Rtcp : PacketKind::Rtp;
  }
  return PacketKind::Unknown;
}

}  // namespace calvox::webrtc::internal
