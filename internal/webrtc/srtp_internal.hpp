#pragma once
// SRTP and SRTCP (libsrtp2) for one direction of one peer connection, and the
// RFC 7983 demultiplexing of what arrives on the ICE transport.
//
// An SrtpSession guards its libsrtp context with its own mutex: the outbound
// session is used by the writers of the track and RTCP streams, the inbound
// one by the I/O thread. Nothing is called with the mutex held.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
  SrtpSession() = default;
  std::mutex mu_;
  void* ctx_ = nullptr;  // srtp_t
};

// What a datagram on the ICE transport carries, by its first bytes (RFC 7983).
enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Unknown };
PacketKind ClassifyPacket(const uint8_t* data, size_t len);

}  // namespace calvox::webrtc::internal
