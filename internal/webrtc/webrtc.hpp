#pragma once
// WebRtc: the service's end of one WebRTC session with a user's browser. One
// peer connection with one audio track each way answers the browser's offer,
// trickles its ICE candidates to the browser as NATS notices on
// "calvox.<user hash>.candidates", takes the browser's candidates (buffered
// until the offer is applied), and reports every connection and ICE state
// change to the owning softphone. Its two track streams are the "webrtc" leg
// of a call's bridge.
//
// The stack (ICE, DTLS-SRTP, SRTP) runs on the process-wide WebRTC I/O
// thread; its events reach this object on the connection's serial lanes and
// never inside a call this object makes into the stack.
//
// Order by sequence: the offer, the browser's candidates and Close reach the
// peer connection one at a time, as they came, on this object's signal_
// sequence (the candidates that come before the offer wait in its
// pendingRemoteCandidates_, which only signal_ touches), and the callers wait
// for their part there. Lock: mu_ is one exclusive lock, held for the fields
// only: never while the stack works (which waits for the media loop), while
// the softphone's WebRtcStateChanged runs or while a candidate notice is
// published (up to 10 s, on the candidate lane).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/otel/api/otel.hpp"
#include "internal/types/bus.hpp"
#include "internal/types/softphone.hpp"
#include "internal/webrtc/track.hpp"
#include "pkg/base/confined.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::webrtc {

namespace internal {
class PeerConnection;
struct StatsReport;
struct CandidateStats;
struct PeerConfig;
struct PeerObserver;
}  // namespace internal

// The candidate notice: {"sessionId":"...","candidates":[{"candidate":"...",
// "sdpMid":"","sdpMLineIndex":0,"usernameFragment":null},...]} (compact).
struct CandidatesMessage {
  std::string SessionId;
  std::vector<types::IceCandidateInit> Candidates;
  std::string Json() const;
};

// At most this many remote candidates wait for the offer; more are dropped.
inline constexpr size_t kMaxPendingRemoteCandidates = 200;

class WebRtc final : public types::WebRtc, public std::enable_shared_from_this<WebRtc> {
 public:
  ~WebRtc() override;

  base::Result<void> Close(const base::Context& ctx) override;
  types::Codec GetCodec() override;
  types::WebRtcPeerState GetConnectionState() override;
  types::WebRtcIceState GetIceConnectionState() override;
  types::NegotiatedCodecParams GetNegotiatedCodecParams() override;
  std::shared_ptr<types::RtcpStream> GetRtcpStream() override;
  std::shared_ptr<types::RtpStream> GetRtpStream() override;
  std::string GetStateString() override;
  std::string GetWebRtcPath() override;
  base::Result<std::vector<types::IceCandidateInit>> HandleCandidates(
      const base::Context& ctx, const std::vector<std::string>& candidates) override;
  base::Result<std::string> HandleSdp(const base::Context& ctx,
                                      std::shared_ptr<const types::WebRtcSdpMessage> msg) override;

  // Publishes the candidates gathered since the last HandleCandidates.
  void NotifyCandidates(const base::Context& ctx);

  struct Options {
    std::optional<base::Logger> Log;  // default: GetLogger(user name, user hash)
  };
  static base::Result<std::shared_ptr<WebRtc>> New(const base::Context& ctx, std::shared_ptr<const config::Config> cfg,
                                                   std::shared_ptr<types::CalVox> calVox,
                                                   std::shared_ptr<types::NATSClient> natsClient,
                                                   const std::string& callId, Options opts);

 private:
  WebRtc() = default;
  // New's steps.
  static base::Result<internal::PeerConfig> peerConfigOf(const config::Config& cfg, const std::string& callId,
                                                         otel::Span& span, base::Error& interfaceError);
  static internal::PeerObserver observerOf(const std::shared_ptr<WebRtc>& w);
  std::pair<base::Context, std::shared_ptr<otel::Span>> startSpan(const base::Context* ctx, std::string_view name,
                                                                  std::vector<base::Attr> attrs);
  // HandleSdp's and HandleCandidates' work with the peer connection, on signal_.
  base::Result<void> applyOffer(const std::shared_ptr<otel::Span>& span,
                                const std::shared_ptr<const types::WebRtcSdpMessage>& msg) REQUIRES(onSignal_);
  base::Result<void> takeRemoteCandidates(const std::vector<std::string>& candidates) REQUIRES(onSignal_);
  base::Result<void> syncLocalTrackCodec(const std::shared_ptr<otel::Span>& span, const std::string& sdp) EXCLUDES(mu_);
  // New has made the peer connection.
  bool initialized() EXCLUDES(mu_);
  void onLocalCandidate(const types::IceCandidateInit& c, uint16_t port);
  void onRemoteTrack(const std::string& mime, uint32_t clockRate);
  void handleConnectionStateChange(types::WebRtcPeerState state);
  void handleICEConnectionStateChange(types::WebRtcIceState state);
  void handleDataChannel(const std::string& label);
  void logSelectedCandidatePair(const base::Context& ctx, const internal::StatsReport& report);
  std::string userName();
  std::string userHash();

  std::shared_ptr<internal::PeerConnection> peerConnection_;
  config::Webrtc settings_;  // the "webrtc" section
  std::weak_ptr<types::CalVox> calVox_;
  std::shared_ptr<const types::WebRtcSdpMessage> remoteSdp_ GUARDED_BY(mu_);
  std::shared_ptr<types::NATSClient> natsClient_;
  const std::shared_ptr<base::Sequence> signal_ = base::Sequence::New();
  const base::OnSequence onSignal_{*signal_};
  std::vector<std::string> pendingRemoteCandidates_ GUARDED_BY(onSignal_);
  base::Mutex mu_;
  bool initialized_ GUARDED_BY(mu_) = false;
  std::vector<types::IceCandidateInit> candidates_ GUARDED_BY(mu_);
  base::Logger log_;
  std::shared_ptr<RtpStream> rtpStream_;
  std::shared_ptr<RtcpStream> rtcpStream_;
  std::shared_ptr<otel::Tracer> tracer_;
  std::string callId_;
  types::Codec negotiatedCodec_ GUARDED_BY(mu_);
  types::NegotiatedCodecParams negotiatedCodecParams_ GUARDED_BY(mu_);
  base::Context constructionCtx_;
};

// Builds the peer connection for one "sdp" request. Errors: "invalid port"
// (maximum below minimum), "failed to create peer connection: %w" (also for
// an empty, malformed or TURN stun_server), "failed to create audio track:
// %w", "failed to add track: %w".
base::Result<std::shared_ptr<WebRtc>> NewWebRtc(const base::Context& ctx, std::shared_ptr<const config::Config> cfg,
                                                std::shared_ptr<types::CalVox> calVox,
                                                std::shared_ptr<types::NATSClient> natsClient,
                                                const std::string& callId);

// The browser's first audio codec of an offer (logged only).
base::Result<types::NegotiatedCodecParams> firstAudioCodecFromSDP(const std::string& sdp);

// "stun:host[:port]" as an IPv4 address and port (a name is resolved).
struct StunAddress {
  std::string Host;
  uint16_t Port = 3478;
};
base::Result<StunAddress> ResolveStunUrl(const std::string& url);

// "W <remote address>:<remote port> <-> C:<local port>".
std::string formatPath(const internal::CandidateStats& local, const internal::CandidateStats& remote);
std::string buildPathFromStats(const internal::StatsReport& report);

}  // namespace calvox::webrtc
