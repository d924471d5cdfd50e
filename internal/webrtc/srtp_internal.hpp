#pragma once
// SRTP and SRTCP for one direction of one peer connection (RFC 3711 with
// AES_CM_128_HMAC_SHA1_80, RFC 7714 with AEAD_AES_128_GCM), on OpenSSL's
// EVP contexts keyed once per session, and the RFC 7983 demultiplexing of
// what arrives on the ICE transport. (Debian's libsrtp2 is built on NSS,
// which sets up a cipher context per packet: about ten times the cost.)
//
// An SrtpSession has no lock: it is used by one thread at a time, its
// owner's. The peer connection's sessions are its media loop's (confined
// there, which the clang build checks), so a packet is protected or
// unprotected with no lock taken. Packets are changed in place, in the
// caller's buffer: a protected packet grows into the room after it.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.hpp"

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

  // What protection appends at most: the authentication tag (and SRTCP's
  // index), so the room a buffer needs after the plain packet.
  static constexpr size_t kMaxRtpTrailer = 16;
  static constexpr size_t kMaxRtcpTrailer = 20;

  // In place: the len bytes at packet grow by their authentication tag (len
  // is the protected length after the call) in a buffer of cap bytes; an
  // error, and the packet as it was, without room for it.
  base::Result<void> ProtectRtp(uint8_t* packet, size_t& len, size_t cap);
  base::Result<void> ProtectRtcp(uint8_t* packet, size_t& len, size_t cap);
  // In place: the packet shrinks to its plain form (len is the plain
  // length after the call); an error for a packet that fails authentication
  // or replay checks.
  base::Result<void> UnprotectRtp(uint8_t* packet, size_t& len);
  base::Result<void> UnprotectRtcp(uint8_t* packet, size_t& len);
  // The same on a vector, which grows or shrinks with the packet.
  base::Result<void> ProtectRtp(std::vector<uint8_t>& packet);
  base::Result<void> ProtectRtcp(std::vector<uint8_t>& packet);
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

  // Set at creation, then read-only (the Keys they point to change with
  // every packet).
  SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
  Direction dir_ = Direction::Outbound;
  std::unique_ptr<Keys> rtp_, rtcp_;
  std::unordered_map<uint32_t, Source> sources_;
  std::unordered_map<uint32_t, RtcpSource> rtcpSources_;
  uint32_t rtcpIndex_ = 0;  // outbound: the last SRTCP index sent
};

// What a datagram on the ICE transport carries, by its first bytes (RFC 7983).
enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Unknown };
PacketKind ClassifyPacket(const uint8_t* data, size_t len);

}  // namespace calvox::webrtc::internal
