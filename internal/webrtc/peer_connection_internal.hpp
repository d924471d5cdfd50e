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
// SendRtp/SendRtcp protect and send on the loop: inline there (the bridge's
// writes), from another thread by a wait for the loop; ReadRtp waits on the
// receive queue with the caller's deadline.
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
// Confinement: what only the I/O thread touches (the agent, the DTLS and
// SCTP endpoints, the timers, both SRTP sessions and the buffers their
// packets are changed in) is the loop's by onLoop_, which the clang build
// checks. A packet from the browser takes no lock of this object on its way
// to the handler, and a send made on the loop takes none either: the packet
// read ahead is unprotected where the loop read it and handed on from
// there, and a packet sent is protected in the sender's buffer.
//
// Lock order: mu_ → queue mutex qmu_; hmu_ (a leaf) orders the handler's
// setters. The I/O thread takes mu_ and qmu_ only briefly, and no lock of
// this object while the handler runs.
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

  // A plain RTP packet to the browser: protected in place (the len bytes at
  // packet grow into the buffer's cap, which needs
  // SrtpSession::kMaxRtpTrailer bytes of room, kMaxRtcpTrailer for RTCP) and
  // sent. Fails before DTLS has connected and after Close.
  base::Result<void> SendRtp(uint8_t* packet, size_t len, size_t cap);
  base::Result<void> SendRtcp(uint8_t* packet, size_t len, size_t cap);
  // The same from a vector, which may change.
  base::Result<void> SendRtp(std::vector<uint8_t>& packet);
  base::Result<void> SendRtcp(std::vector<uint8_t>& packet);
  // The browser's next plain RTP packet; nullopt when the deadline passes
  // first; an error once the connection is closed.
  base::Result<std::optional<std::vector<uint8_t>>> ReadRtp(base::TimePoint deadline);
  // While a handler is set, the browser's plain RTP packets go to it on the
  // I/O thread as they arrive instead of to the receive queue; the datagram
  // is valid only during the call, and the handler may change it in its
  // buffer of cap bytes. False (and nothing set) once closed.
  // Returns once no call into the handler it replaces runs: never call it
  // from inside a handler.
  using RtpHandler = std::function<void(uint8_t* data, size_t len, size_t cap)>;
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

  // For the I/O thread's callbacks: a datagram in libnice's buffer, and
  // one in a buffer of cap bytes of the connection's own (the read-ahead's),
  // which its RTP is unprotected and handed on in.
  void OnReceive(const uint8_t* data, size_t len);
  void OnReceiveInPlace(uint8_t* data, size_t len, size_t cap);
  void OnNewCandidate(NiceCandidate* c);
  void OnGatheringDone();
  void OnComponentState(unsigned state);
  void OnSelectedPair(NiceCandidate* local, NiceCandidate* remote);
  void OnDtlsTimer();
  void OnConnectTimeout();
  void OnLivenessTick();

 private:
  base::Result<void> sendProtected(uint8_t* packet, size_t len, size_t cap, bool rtcp);
  base::Result<void> sendProtectedOnLoop(uint8_t* packet, size_t len, size_t cap, bool rtcp) REQUIRES(onLoop_);
  // A browser's SRTP packet, unprotected in place and handed on.
  void receiveRtpOnLoop(uint8_t* data, size_t len, size_t cap) REQUIRES(onLoop_);
  PeerConnection(PeerConfig cfg, PeerObserver observer);
  base::Result<void> Init() REQUIRES(onLoop_);
  void CloseOnLoop() REQUIRES(onLoop_);
  // What the answer says of this side (its identifiers, ICE credentials, fingerprint).
  AnswerParams AnswerParamsOnLoop() const REQUIRES(onLoop_);
  void UpdatePeerStateOnLoop() REQUIRES(onLoop_);
  void SetIceStateOnLoop(types::WebRtcIceState next) REQUIRES(onLoop_);
  std::chrono::milliseconds LivenessTickInterval() const;
  void ArmDtlsTimerOnLoop() REQUIRES(onLoop_);
  void HandleDtlsStateOnLoop(DtlsEndpoint::State st) REQUIRES(onLoop_);
  void PostEvent(std::function<void(PeerObserver&)> fn);
  // A plain RTP packet to the handler, if one is set: true when it took it.
  bool toHandler(uint8_t* data, size_t len, size_t cap);
  // Returns once the loop runs no handler call that began before (at once on the loop).
  void waitOutHandler();

  const PeerConfig cfg_;
  media::Loop& loop_;
  const media::OnMediaLoop onLoop_{loop_};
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

  NiceAgent* agent_ GUARDED_BY(onLoop_) = nullptr;
  unsigned stream_ = 0;  // set by Init, before anyone else sees the connection
  GSource* dtlsTimer_ GUARDED_BY(onLoop_) = nullptr;
  GSource* connectTimer_ GUARDED_BY(onLoop_) = nullptr;   // from gathering until ICE connects
  GSource* livenessTimer_ GUARDED_BY(onLoop_) = nullptr;  // while ICE has connected
  // While a pair is selected (see OnSelectedPair).
  std::unique_ptr<RtpReadAhead> readAhead_ GUARDED_BY(onLoop_);
  int64_t silentSince_ GUARDED_BY(onLoop_) = 0;  // see OnLivenessTick
  bool dtlsStarted_ GUARDED_BY(onLoop_) = false;
  bool iceConnected_ GUARDED_BY(onLoop_) = false;
  bool iceFailed_ GUARDED_BY(onLoop_) = false;
  bool remoteTrackSeen_ GUARDED_BY(onLoop_) = false;
  bool remoteGatheringDone_ GUARDED_BY(onLoop_) = false;
  std::string localUfrag_ GUARDED_BY(onLoop_), localPwd_ GUARDED_BY(onLoop_);
  std::optional<Offer> offer_ GUARDED_BY(onLoop_);
  std::unique_ptr<DtlsEndpoint> dtls_ GUARDED_BY(onLoop_);
  std::unique_ptr<SctpAssociation> sctp_ GUARDED_BY(onLoop_);  // the data channel, once DTLS is up
  // The SRTP sessions, once DTLS is up.
  std::unique_ptr<SrtpSession> srtpIn_ GUARDED_BY(onLoop_) PT_GUARDED_BY(onLoop_);
  std::unique_ptr<SrtpSession> srtpOut_ GUARDED_BY(onLoop_) PT_GUARDED_BY(onLoop_);
  bool closedOnLoop_ GUARDED_BY(onLoop_) = false;  // closed_, for sends on the loop
  // libnice's datagram being unprotected (libnice's buffer is its own).
  std::vector<uint8_t> rxBuf_ GUARDED_BY(onLoop_);
  std::atomic<int> telephoneEventPt_{-1};

  base::Mutex mu_ ACQUIRED_BEFORE(qmu_);  // guards what follows
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::string> localCandidates_ GUARDED_BY(mu_);
  bool localSet_ GUARDED_BY(mu_) = false;
  std::optional<std::pair<CandidateStats, CandidateStats>> selected_ GUARDED_BY(mu_);

  // The handler's hand-over, with no lock on the packet path: the loop marks
  // a call as running before it loads the handler and clears the mark after
  // it; a setter swaps the handler, then waits out the call running (one
  // packet forwarded, which waits for nothing a setter may hold) before the
  // one it replaced goes. Setters take hmu_ among themselves.
  base::Mutex hmu_;
  std::atomic<RtpHandler*> handler_{nullptr};  // owned
  std::atomic<bool> inHandler_{false};
  bool handlerClosed_ GUARDED_BY(hmu_) = false;

  base::Mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::vector<uint8_t>> queue_ GUARDED_BY(qmu_);
  bool queueClosed_ GUARDED_BY(qmu_) = false;
};

}  // namespace calvox::webrtc::internal
