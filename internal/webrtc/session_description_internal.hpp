#pragma once
// The browser's offer as the peer connection reads it, and the answer we
// write. Pure functions of their inputs: safe from any task.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/webrtc/dtls_internal.hpp"
#include "pkg/base/error.hpp"

namespace calvox::webrtc::internal {

// One media section of the offer and what the answer does with it.
struct OfferedMedia {
  std::string Media;  // "audio", "video", "application", ...
  std::string Proto;
  std::vector<std::string> Formats;
  std::string Mid;
  bool Accepted = false;  // answered with port 9; others with port 0
};

struct Offer {
  std::vector<OfferedMedia> Media;
  std::string IceUfrag, IcePwd;
  std::vector<Fingerprint> Fingerprints;
  std::string Setup;          // "actpass" when the offer has none
  int AudioIndex = -1;        // the accepted audio section
  int DataIndex = -1;         // the accepted data-channel section
  bool HasPcma = false;       // PCMA/8000 on payload type 8 in the audio section
  int TelephoneEventPt = -1;  // the offer's telephone-event/8000, -1 when none
  std::string TelephoneEventFmtp;
  std::string AudioDirection;  // the offer's: "sendrecv", "sendonly", "recvonly", "inactive"
  uint16_t SctpPort = 5000;
  uint32_t MaxMessageSize = 65536;
  std::vector<std::string> Candidates;  // the offer's a=candidate values
  bool Bundle = false;
};

// Reads a browser's offer. Errors: the SDP reader's, and a missing ICE user
// fragment or password, a missing or unreadable fingerprint, a=setup values
// other than actpass, active and passive.
base::Result<Offer> ReadOffer(std::string_view sdp);

// Our DTLS role for the offer's a=setup: client unless the offer is "active".
bool WeAreDtlsClient(const Offer& offer);

struct AnswerParams {
  uint64_t SessionId = 0;
  uint64_t SessionVersion = 2;
  std::string IceUfrag, IcePwd;
  std::string Fingerprint;        // "sha-256 AB:..."
  std::string TrackId, StreamId;  // written as given: callers make them SDP-safe
  uint32_t Ssrc = 0;
  std::string Cname;
  std::vector<std::string> Candidates;  // "candidate:..." texts
  bool EndOfCandidates = false;
};

// The answer: PCMA/8000 on payload type 8 and the offer's telephone-event,
// the data channel when offered, every other section rejected. Fails with
// "no common audio codec (PCMA/8000)" when the audio section lacks PCMA.
base::Result<std::string> WriteAnswer(const Offer& offer, const AnswerParams& p);

// Every byte outside [A-Za-z0-9_.-] becomes "_".
std::string SdpSafe(std::string_view s);

}  // namespace calvox::webrtc::internal
