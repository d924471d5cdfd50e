#pragma once
// SRTP and SRTCP for one direction of one peer connection (RFC 3711 with
// AES_CM_128_HMAC_SHA1_80, RFC 7714 with AEAD_AES_128_GCM), on OpenSSL's
// EVP contexts keyed once per session, and the RFC 7983 demultiplexing of
// what arrives on the ICE transport. (Debian's libsrtp2 is built on NSS,
// which sets up a cipher context per packet: about ten times the cost.)
//
// An SrtpSession guards its contexts and per-source state with its own
// mutex: the outbound session is used by the writers of the track and RTCP
// streams, the inbound one by the I/O thread. Nothing is called with the
// mutex held.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::webrtc::internal {

// The DTLS-SRTP protection profiles we offer, in order of preference.
enum class SrtpProfile { AeadAes128Gcm, Aes128CmSha1_80 };
// Key and salt lengths of a profile.
size_t SrtpKeyLength(SrtpProfile p);
size_t SrtpSaltLength(SrtpProfile p);

class SrtpSession {
 public:
  enum class Direction { Inbound, Outbound };
  // key and salt of the profile's lengths.
  static base::Result<std::unique_ptr<SrtpSession>> New(SrtpProfile profile, Direction dir,
                                                        const std::vector<uint8_t>& key,
                                                        const std::vector<uint8_t>& salt);
  // Inbound: packets this far behind the newest of their source are refused.
  static constexpr size_t kReplayWindow = 1024;
  // Inbound: sources (SSRCs) a session keeps state for.
  static constexpr size_t kMaxSources = 32;
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place: the packet grows by its authentication tag.
  base::Result<void> ProtectRtp(std::vector<uint8_t>& packet);
  base::Result<void> ProtectRtcp(std::vector<uint8_t>& packet);
  // In place: the packet shrinks to its plain form; an error for a packet
  // that fails authentication or replay checks.
  base::Result<void> UnprotectRtp(std::vector<uint8_t>& packet);
  base::Result<void> UnprotectRtcp(std::vector<uint8_t>& packet);

 private:
  struct Keys;  // the cipher and MAC contexts of RTP or RTCP
  // One source's highest accepted index and which of the kReplayWindow
  // indices below it were accepted too.
  template <class Index>
  struct ReplayWindow {
    Index top = 0;
    std::bitset<kReplayWindow> seen;  // bit n: index top - n was accepted
    // An index accepted already, or too far behind to tell.
    bool Refuses(Index index) const {
      if (index > top) return false;
      Index behind = top - index;
      return behind >= kReplayWindow || seen[behind];
    }
    void Accept(Index index) {
      if (index > top) {
        Index ahead = index - top;
        seen = ahead >= kReplayWindow ? std::bitset<kReplayWindow>() : seen << ahead;
        seen.set(0);
        top = index;
      } else {
        seen.set(top - index);
      }
    }
  };
  using Source = ReplayWindow<uint64_t>;      // index: roll-over counter << 16 | sequence number
  using RtcpSource = ReplayWindow<uint32_t>;  // index: the SRTCP index
  SrtpSession() = default;
  // The packet's index from its sequence number and the source's state.
  static uint64_t EstimateIndex(const Source* src, uint16_t seq);

  base::Mutex mu_;  // guards the keys' cipher contexts and the per-source state
  // Set at creation, then read-only (the Keys they point to are used under mu_).
  SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
  Direction dir_ = Direction::Outbound;
  std::unique_ptr<Keys> rtp_ PT_GUARDED_BY(mu_), rtcp_ PT_GUARDED_BY(mu_);
  std::unordered_map<uint32_t, Source> sources_ GUARDED_BY(mu_);
  std::unordered_map<uint32_t, RtcpSource> rtcpSources_ GUARDED_BY(mu_);
  uint32_t rtcpIndex_ GUARDED_BY(mu_) = 0;  // outbound: the last SRTCP index sent
};

// What a datagram on the ICE transport carries, by its first bytes (RFC 7983).
enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Unknown };
PacketKind ClassifyPacket(const uint8_t* data, size_t len);

}  // namespace calvox::webrtc::internal
