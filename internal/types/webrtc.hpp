#pragma once
// WebRTC: the peer connection towards the browser, its states and signalling records.
//
// Part of the service's contracts (internal/types/types.hpp gathers them all).
#include "internal/types/media.hpp"

namespace calvox::types {

// The peer connection's state.
enum WebRtcPeerState : int {
  WebRtcPeerStateUnknown = 0,
  WebRtcPeerStateNew = 1,
  WebRtcPeerStateConnecting = 2,
  WebRtcPeerStateConnected = 3,
  WebRtcPeerStateDisconnected = 4,
  WebRtcPeerStateFailed = 5,
  WebRtcPeerStateClosed = 6,
};

// "unknown", "new", "connecting", "connected", "disconnected", "failed",
// "closed"; "unknown" for any other value.
std::string ToString(WebRtcPeerState state);

// The ICE connection state.
enum WebRtcIceState : int {
  WebRtcIceStateUnknown = 0,
  WebRtcIceStateNew = 1,
  WebRtcIceStateChecking = 2,
  WebRtcIceStateConnected = 3,
  WebRtcIceStateCompleted = 4,
  WebRtcIceStateDisconnected = 5,
  WebRtcIceStateFailed = 6,
  WebRtcIceStateClosed = 7,
};

// "unknown", "new", "checking", "connected", "completed", "disconnected",
// "failed", "closed"; "unknown" for any other value.
std::string ToString(WebRtcIceState state);

// An ICE candidate as the W3C RTCIceCandidateInit dictionary describes it.
struct IceCandidateInit {
  std::string Candidate;
  std::optional<std::string> SDPMid;
  std::optional<uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;
  bool operator==(const IceCandidateInit&) const = default;
};

// The browser's SDP request.
struct WebRtcSdpMessage {
  std::string Type;
  std::string Sdp;
  std::string SessionId;
  std::string CallId;
  std::string HandshakeId;
  bool operator==(const WebRtcSdpMessage&) const = default;
};

// One WebRTC peer connection to the browser.
class WebRtc {
 public:
  virtual ~WebRtc() = default;
  virtual base::Result<void> Close(const base::Context& ctx) = 0;
  virtual Codec GetCodec() = 0;
  virtual WebRtcPeerState GetConnectionState() = 0;
  virtual WebRtcIceState GetIceConnectionState() = 0;
  virtual NegotiatedCodecParams GetNegotiatedCodecParams() = 0;
  virtual std::shared_ptr<RtcpStream> GetRtcpStream() = 0;
  virtual std::shared_ptr<RtpStream> GetRtpStream() = 0;
  // "connection: %s, ice: %s", or "not initialized".
  virtual std::string GetStateString() = 0;
  // The selected network path, or "WebRTC not initialized".
  virtual std::string GetWebRtcPath() = 0;
  // Applies (or buffers) remote candidates; gives the local candidates
  // gathered since the previous call.
  virtual base::Result<std::vector<IceCandidateInit>> HandleCandidates(const base::Context& ctx,
                                                                       const std::vector<std::string>& candidates) = 0;
  // Applies the offer; gives the SDP answer.
  virtual base::Result<std::string> HandleSdp(const base::Context& ctx,
                                              std::shared_ptr<const WebRtcSdpMessage> msg) = 0;
};

}  // namespace calvox::types
