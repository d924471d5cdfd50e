#pragma once
// The peer connection underneath WebRtc: ICE (libnice, trickle, consent
// freshness), DTLS-SRTP, SRTP both ways, the data channel (usrsctp, DCEP), the RFC 7983 demultiplexing, the
// offer reader and answer writer, and the data channel's log events. It
// answers one browser offer with one audio track each way.
//
// Threads: an agent runs on its connection's I/O thread (the user's
// media::Loop, PeerConfig::Loop, beside the SIP side's sockets, so that a
// packet from the browser is written on to the call's other leg in the
// wake-up that read it; nothing there blocks or takes a lock of WebRtc or the
// softphone); the methods below run their stack work there and wait for it,
// so libnice signals never fire on a caller's thread. The data channels'
// SCTP stack is one for the process; its timers tick on the first loop.
// Events reach the observer on two base::Sequence lanes of this connection,
// never inside a method call: local candidates on the candidate lane,
// states, the remote track and the data channel on the event lane, each in
// the order the stack produced them.
// SendRtp/SendRtcp run on the caller's thread; ReadRtp waits on the receive
// queue with the caller's deadline.
//
// ICE states from libnice's component states: connecting is "checking",
// connected or ready "connected" (never "completed"), failed "failed".
// libnice itself has no state for a pair that went quiet (with consent
// freshness it goes from ready to failed, about 8 s after the peer's last
// answer), so the connection's own tick reports "disconnected" after
// PeerConfig::DisconnectedAfter without any datagram read and "connected"
// again when traffic returns; and trickle ICE that never connects fails
// after PeerConfig::ConnectTimeout. The connection state follows: ICE or
// DTLS failed is "failed", ICE disconnected "disconnected", ICE and DTLS
// connected "connected".
//
// Lock order: sendMu_ (shared for a send, exclusive to drop the agent) →
// mu_ → queue mutex qmu_. The I/O thread takes mu_ and qmu_ only briefly;
// the one lock outside this object it takes is what the RTP handler takes,
// under the handler mutex hmu_ (a leaf on this side).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/media/loop.hpp"
#include "internal/types/webrtc.hpp"
#include "internal/webrtc/candidate_internal.hpp"
#include "internal/webrtc/dtls_internal.hpp"
#include "internal/webrtc/read_ahead_internal.hpp"
#include "internal/webrtc/sctp_internal.hpp"
#include "internal/webrtc/session_description_internal.hpp"
#include "internal/webrtc/srtp_internal.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/sequence.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/time.hpp"

typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;
typedef struct _GSource GSource;

namespace calvox::webrtc::internal {

struct PeerConfig {
  std::string StunHost;  // an IPv4 address
  uint16_t StunPort = 3478;
  uint16_t MinPort = 0, MaxPort = 0;        // 0 and 0: the system chooses
  bool RestrictAddresses = false;           // gather only on LocalAddresses
  std::vector<std::string> LocalAddresses;  // IPv4 texts
  std::string TrackId, StreamId;            // SDP-safe
  // ICE that has not connected this long after gathering started fails
  // (RFC 7675's 30 s consent timeout, the bound browsers use too).
  std::chrono::milliseconds ConnectTimeout{30000};
  // A connected pair on which nothing has been read this long is
  // "disconnected" until traffic returns. Above the 4-6 s between consent
  // checks (so that a peer sending no media does not flap), below the
  // about 8 s after which libnice's consent freshness fails the pair.
  std::chrono::milliseconds DisconnectedAfter{6000};
  // The media loop the connection runs on (its user's); null: the first.
  media::Loop* Loop = nullptr;
  // Where the faults of received packets are said (within a rate limit).
  base::Logger Log;
};

struct RemoteTrackInfo {
  std::string Kind;      // "audio"
  std::string MimeType;  // "audio/PCMA"
  uint32_t ClockRate = 0;
};

// A candidate entry of the statistics report.
struct CandidateStats {
  std::string Id;
  std::string Address;
  uint16_t Port = 0;
  std::string Protocol;
  CandidateType Type = CandidateType::Unknown;
};
struct CandidatePairStats {
  std::string State;  // "succeeded" once selected
  bool Nominated = false;
  std::string LocalCandidateId, RemoteCandidateId;
};
struct StatsReport {
  std::vector<CandidatePairStats> Pairs;
  std::vector<CandidateStats> Candidates;
};

struct PeerObserver {
  // Candidate lane: a local candidate (its candidate-init record and port),
  // then one call without a candidate when gathering is done.
  std::function<void(std::optional<types::IceCandidateInit> candidate, uint16_t port)> OnLocalCandidate;
  // Event lane.
  std::function<void(types::WebRtcPeerState)> OnConnectionState;
  std::function<void(types::WebRtcIceState)> OnIceState;
  std::function<void(const RemoteTrackInfo&)> OnRemoteTrack;
  std::function<void(const std::string& label)> OnDataChannel;
  std::function<void(const std::string& label)> OnDataChannelOpen;
  std::function<void(const std::string& label, const std::string& message)> OnDataChannelMessage;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // Receive queue bound: older packets are dropped first.
  static constexpr size_t kReceiveQueueLimit = 50;

  static base::Result<std::shared_ptr<PeerConnection>> New(PeerConfig cfg, PeerObserver observer);
  ~PeerConnection();

  // Reads the offer and prepares ICE and DTLS for it.
  base::Result<void> SetRemoteOffer(const std::string& sdp);
  // One remote candidate text ("candidate:..."); the empty text ends the
  // remote candidates. TCP, RTCP-component and multicast-DNS candidates are
  // skipped without an error.
  base::Result<void> AddRemoteCandidate(const std::string& text);
  // Writes the answer (no candidates yet).
  base::Result<std::string> CreateAnswer();
  // Takes the answer as local description and starts gathering.
  base::Result<void> SetLocalAnswer(const std::string& sdp);
  // Set when gathering is done.
  const base::Signal& GatheringDone() const { return gatheringDone_; }
  // The answer with the candidates gathered so far.
  std::string CurrentLocalDescription();

  // A plain RTP packet to the browser: protected and sent. Fails before DTLS
  // has connected and after Close.
  base::Result<void> SendRtp(std::vector<uint8_t>& packet);
  base::Result<void> SendRtcp(std::vector<uint8_t>& packet);
  // The browser's next plain RTP packet; nullopt when the deadline passes
  // first; an error once the connection is closed.
  base::Result<std::optional<std::vector<uint8_t>>> ReadRtp(base::TimePoint deadline);
  // While a handler is set, the browser's plain RTP packets go to it on the
  // I/O thread as they arrive instead of to the receive queue; the datagram
  // is valid only during the call. False (and nothing set) once closed.
  // Returns once no call into the handler it replaces runs: never call it
  // from inside a handler.
  using RtpHandler = std::function<void(const uint8_t* data, size_t len)>;
  bool SetRtpHandler(RtpHandler handler);
  // The telephone-event payload type the browser negotiated (-1: none).
  int TelephoneEventPayloadType();
  // The SSRC announced in the answer.
  uint32_t LocalSsrc() const { return ssrc_; }

  types::WebRtcPeerState ConnectionState() const { return peerState_.load(); }
  types::WebRtcIceState IceConnectionState() const { return iceState_.load(); }
  StatsReport GetStats();
  // The local and remote candidates of the selected pair, if any.
  std::optional<std::pair<CandidateStats, CandidateStats>> SelectedPair();
  // True while the selected pair's RTP is read ahead of libnice.
  bool ReadsAhead();
  // The browser's SRTP packets refused so far: failed authentication, a
  // replay, or too old (a stranger's, or a copy of the browser's).
  uint64_t SrtpFailures() const { return srtpFailures_.load(std::memory_order_relaxed); }

  // Closes at once: close_notify, the agent goes, the receive queue ends,
  // and "closed" is reported for ICE and the connection. Idempotent.
  base::Result<void> Close();

  // For the I/O thread's callbacks.
  void OnReceive(const uint8_t* data, size_t len);
  void OnNewCandidate(NiceCandidate* c);
  void OnGatheringDone();
  void OnComponentState(unsigned state);
  void OnSelectedPair(NiceCandidate* local, NiceCandidate* remote);
  void OnDtlsTimer();
  void OnConnectTimeout();
  void OnLivenessTick();

 private:
  base::Result<void> sendProtected(std::vector<uint8_t>& packet, bool rtcp);
  PeerConnection(PeerConfig cfg, PeerObserver observer);
  base::Result<void> Init();  // on the loop
  void CloseOnLoop();
  // What the answer says of this side (its identifiers, ICE credentials, fingerprint).
  AnswerParams AnswerParamsOnLoop() const;
  void UpdatePeerStateOnLoop();
  void SetIceStateOnLoop(types::WebRtcIceState next);
  std::chrono::milliseconds LivenessTickInterval() const;
  void ArmDtlsTimerOnLoop();
  void HandleDtlsStateOnLoop(DtlsEndpoint::State st);
  void PostEvent(std::function<void(PeerObserver&)> fn);

  const PeerConfig cfg_;
  media::Loop& loop_;
  PeerObserver observer_;
  const std::shared_ptr<base::Sequence> candidateLane_ = base::Sequence::New();
  const std::shared_ptr<base::Sequence> eventLane_ = base::Sequence::New();
  const uint32_t ssrc_;
  const std::string cname_;
  const uint64_t sessionId_;
  base::Signal gatheringDone_;
  std::atomic<types::WebRtcPeerState> peerState_{types::WebRtcPeerStateNew};
  std::atomic<types::WebRtcIceState> iceState_{types::WebRtcIceStateNew};
  std::atomic<uint64_t> srtpFailures_{0};

  // Loop-confined (touched only on the I/O thread).
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  GSource* dtlsTimer_ = nullptr;
  GSource* connectTimer_ = nullptr;          // from gathering until ICE connects
  GSource* livenessTimer_ = nullptr;         // while ICE has connected
  std::unique_ptr<RtpReadAhead> readAhead_;  // while a pair is selected (see OnSelectedPair)
  int64_t silentSince_ = 0;                  // see OnLivenessTick
  bool dtlsStarted_ = false;
  bool iceConnected_ = false;
  bool iceFailed_ = false;
  bool remoteTrackSeen_ = false;
  bool remoteGatheringDone_ = false;
  std::string localUfrag_, localPwd_;
  std::optional<Offer> offer_;
  std::unique_ptr<DtlsEndpoint> dtls_;
  std::unique_ptr<SctpAssociation> sctp_;  // the data channel, once DTLS is up
  std::atomic<int> telephoneEventPt_{-1};

  base::SharedMutex sendMu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_ ACQUIRED_BEFORE(qmu_);  // guards what follows
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<SrtpSession> srtpOut_ GUARDED_BY(mu_), srtpIn_ GUARDED_BY(mu_);
  std::vector<std::string> localCandidates_ GUARDED_BY(mu_);
  bool localSet_ GUARDED_BY(mu_) = false;
  std::optional<std::pair<CandidateStats, CandidateStats>> selected_ GUARDED_BY(mu_);

  std::vector<uint8_t> rxBuf_;  // loop-confined: the datagram being unprotected

  base::Mutex hmu_;  // held while the handler runs
  RtpHandler handler_ GUARDED_BY(hmu_);
  bool handlerClosed_ GUARDED_BY(hmu_) = false;

  base::Mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::vector<uint8_t>> queue_ GUARDED_BY(qmu_);
  bool queueClosed_ GUARDED_BY(qmu_) = false;
};

}  // namespace calvox::webrtc::internal
