#pragma once
// The SDP of one call towards the PBX: every body the call sends is written
// from one fixed template (SDPGenerator), and the PBX's bodies are read for
// the remote RTP and RTCP addresses and the codec (ParseRemoteSDP).
//
// Lock order: SDPGenerator::mu_ is a leaf, held only while the origin
// version is raised and the fields read. codecSDPParams is written once at
// start-up and then only read.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/types/media.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/time.hpp"

namespace calvox::sip::call {

// The SDP parameters of one codec.
struct codecSDP {
  int payloadType = 0;
  std::string rtpmap;  // "<encoding name>/<clock rate>"
  std::string fmtp;    // empty when the codec has no format parameters
  bool operator==(const codecSDP&) const = default;
};

// "PCMA" 8, "PCMU" 0, "G722" 9, "opus" 96.
extern const std::map<types::Codec, codecSDP> codecSDPParams;

// The payload type of telephone events in the offers the call makes first.
inline constexpr int kOfferTelephoneEventPT = 101;

// A media direction as a body states it, from its writer's side: bit 1
// sends, bit 2 receives.
enum class Direction : uint8_t { Inactive = 0, SendOnly = 1, RecvOnly = 2, SendRecv = 3 };
// "inactive", "sendonly", "recvonly", "sendrecv".
std::string_view DirectionName(Direction d);
// The same direction seen from the other side: sendonly and recvonly swap.
Direction Reverse(Direction d);
// What both a and b allow.
Direction Intersect(Direction a, Direction b);
bool Sends(Direction d);
// The answer's direction to an offer of offered (as its writer states it),
// for an answerer that wants at most wanted.
inline Direction AnswerDirection(Direction offered, Direction wanted) { return Intersect(Reverse(offered), wanted); }

// What the call takes from an SDP body of the PBX.
struct RemoteSDP {
  // The audio section's connection address, else the session's; never
  // empty after a successful ParseRemoteSDP.
  std::string IP;
  int RTPPort = 0;          // of the first audio section; 0 when there is none
  int RTCPPort = 0;         // the "rtcp" attribute, else RTPPort + 1
  std::vector<int> Codecs;  // the numeric formats of that section, in order
  uint32_t SSRC = 0;        // the "ssrc" attribute, else 0
  types::Codec Codec;       // of the first format; empty when unknown or none
  // The audio section's direction attribute, else the session's, else
  // sendrecv; a connection address of 0.0.0.0 (the old way of holding)
  // takes the receiving away.
  Direction Dir = Direction::SendRecv;
  // The format mapped to telephone-event/8000 (a 101 listed without any
  // mapping counts as one); -1 when the section offers none.
  int TelephoneEventPT = -1;
};

// The error of a body without any connection address: "failed to resolve
// remote RTP address: missing connection address".
const base::Error& ErrMissingConnectionAddress();

// Reads a body of the PBX. The reader's error is returned as it is.
base::Result<RemoteSDP> ParseRemoteSDP(std::string_view sdp);

// Writes the call's SDP bodies. One per call; safe from any task: each body
// gets its own origin version.
class SDPGenerator {
 public:
  // The session id is now in Unix seconds, the cname "<originator>-<Unix
  // nanoseconds>", the SSRC a 31-bit draw of the process-wide generator.
  explicit SDPGenerator(std::string originator, base::WallTime now = base::WallClock::now());

  // A body offering codec (its codecSDPParams row, PCMA's for any other)
  // and telephone events on telephoneEvent (none when it is negative).
  // Every body raises the origin's version by one; the origin's user name
  // and session id stay those of the first.
  std::string Generate(const std::string& localIP, int rtpPort, int rtcpPort, const std::string& direction,
                       const types::Codec& codec, int telephoneEvent = kOfferTelephoneEventPT);
  // A body offering the codec given by its negotiated parameters.
  std::string GenerateWithCodecParams(const std::string& localIP, int rtpPort, int rtcpPort,
                                      const std::string& direction, const types::NegotiatedCodecParams& ncp,
                                      int telephoneEvent = kOfferTelephoneEventPT);

  uint32_t GetSSRC();
  void SetSSRC(uint32_t ssrc);

 private:
  std::string generateWithParams(const std::string& localIP, int rtpPort, int rtcpPort, const std::string& direction,
                                 const codecSDP& params, int telephoneEvent);

  base::SharedMutex mu_;
  int64_t sessionID_ GUARDED_BY(mu_);
  int64_t version_ GUARDED_BY(mu_) = 0;
  std::string originator_ GUARDED_BY(mu_);
  uint32_t ssrc_ GUARDED_BY(mu_);
  std::string cname_ GUARDED_BY(mu_);
};

std::shared_ptr<SDPGenerator> NewSDPGenerator(std::string originator);

}  // namespace calvox::sip::call
