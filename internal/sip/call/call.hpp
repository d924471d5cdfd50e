#pragma once
// One SIP call of a softphone's stack, incoming or outgoing: its dialog
// session, its media (the RTP/RTCP port pair, the SIP-side streams, the SDP
// it sends and reads), its status with the callbacks that react to it, and
// the operations the softphone, the manager and the stack apply to it (dial,
// answer, hold, resume, hang-up, cancel, transfer, codec re-INVITE, DTMF).
//
// Lock order: Call::mu_ is released before any callback runs and before any
// exchange with the session, except in cleanupStreams, which closes both
// streams while holding it (a stream's Close never calls back into the
// call). Below it only the streams' and the SDP generator's own locks are
// taken. dtmfMu_ is a leaf.
//
// Callers: the request task (dial, answer, hang-up, hold, resume, transfer,
// DTMF), the stack's per-message tasks (the PBX's INVITE, CANCEL, BYE), the
// task that waits for the outgoing INVITE's answers (the four handlers,
// which hold the call only weakly), the softphone's reactions and the DTMF
// worker. Operations are not serialised against each other; status
// callbacks run on whichever task sets the status, one after the other, and
// may call the call again.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/otel/api/otel.hpp"
#include "internal/sip/call/sdp.hpp"
#include "internal/types/sip.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::sip::call {

// The RFC 4733 and SIP INFO parameters of the DTMF sender. The payload type
// is the one of the first offer; the PBX's SDP may name another.
inline constexpr uint8_t dtmfPayloadType = 101;
inline constexpr int dtmfClockRate = 8000;
inline constexpr int dtmfPtimeMs = 20;
inline constexpr int dtmfDurationMs = 200;
inline constexpr int dtmfEndPackets = 3;
inline constexpr int dtmfInterDigitGapMs = 60;
inline constexpr int dtmfVolume = 10;

// "offer does not include PCMA": Answer refuses an offer it could only
// answer with a codec the PBX did not offer (the INVITE is then refused 488).
const base::Error& ErrOfferWithoutPCMA();

// What a hang-up that nobody waits for comes to (HangupThen, CancelThen).
using HangupDone = std::function<void(base::Result<void>)>;

class Call : public types::SipCall, public std::enable_shared_from_this<Call> {
 public:
  // Use NewCall.
  explicit Call(types::CallConfig config);

  // An incoming call that rings or has early media: the offer of its INVITE
  // is answered with PCMA, the status becomes Active. An answer whose ACK
  // never comes ends the call with a BYE and the status Failed.
  base::Result<void> Answer(const base::Context& ctx) override;
  // An outgoing call: ends the wait for the INVITE's answer (the CANCEL goes
  // once a provisional answer has come; an answer already accepted is ended
  // with a BYE instead). An incoming call: its INVITE is refused 486. Then
  // the streams are closed and the status becomes Canceled.
  base::Result<void> Cancel(const base::Context& ctx) override;
  // Cancel for a caller that does not wait: done gets what Cancel returns,
  // once. Only the BYE of an answer taken first waits (holding no thread;
  // done then runs on a task of the pool).
  void CancelThen(const base::Context& ctx, HangupDone done);
  // Opens the streams, sends the INVITE with the offer; status Connecting.
  base::Result<void> Dial(const base::Context& ctx) override;
  types::Codec GetCodec() override;
  types::CallDirection GetDirection() override;
  std::string GetFailedReason() override;
  std::string GetID() override;
  std::shared_ptr<types::RtcpStream> GetRtcpStream() override;
  std::shared_ptr<types::RtpStream> GetRtpStream() override;
  std::shared_ptr<types::SipSession> GetSession() override;
  types::SipCallStatus GetStatus() override;
  std::string GetStatusString() override;
  base::Result<void> Hangup(const base::Context& ctx) override;
  void HangupThen(const base::Context& ctx, HangupDone done) override;
  // An unanswered call is cancelled (the reason is dropped); an answered
  // one gets a BYE carrying the reason.
  base::Result<void> HangupWithReason(const base::Context& ctx, const std::string& reason) override;
  // HangupWithReason with no thread waiting for the BYE's answer: done gets
  // what HangupWithReason returns, once; after a BYE on a task of the pool,
  // which also closes the streams and sets the status (on the calling task
  // when nothing had to wait: a cancel, a failure to send).
  void HangupWithReasonThen(const base::Context& ctx, const std::string& reason, HangupDone done) override;
  // The answer to an offer the PBX makes inside the dialog (a re-INVITE or
  // an UPDATE): the origin is the call's own, the direction the one the
  // offer allows (narrowed to sendonly while the call is held), the
  // telephone events those of the offer; from then on the call sends media
  // only if that direction lets it. An empty or unreadable offer leaves the
  // call's media as they are and gets what the call would offer.
  base::Result<std::string> AnswerOffer(const base::Context& ctx, const std::string& offer) override;
  // Re-INVITE "sendonly" ("inactive" while the PBX holds the call); status
  // On Hold. The answer's direction decides whether media still go out.
  base::Result<void> Hold(const base::Context& ctx) override;
  void On(types::SipCallStatus status, types::CallCallback cb) override;
  void OnStateChange(types::CallCallback cb) override;
  base::Result<void> ReinviteWithCodec(const base::Context& ctx, const types::NegotiatedCodecParams& params) override;
  // Re-INVITE "sendrecv"; status Active.
  base::Result<void> Resume(const base::Context& ctx) override;
  // Checks the digits and queues them on the call's DTMF worker, which sends
  // the requests of one call one after another; returns at once.
  base::Result<void> SendDTMF(const base::Context& ctx, const std::string& digits, const std::string& mode) override;
  // Stores the status, then runs the callbacks of that status and the general
  // ones, in registration order, on the calling task. A final status (Failed,
  // Canceled, Ended) then closes the streams.
  void SetStatus(types::SipCallStatus status) override;
  // REFER; only a 202 answer is success.
  base::Result<void> Transfer(const base::Context& ctx, const braxo::sip::Uri& target) override;
  // The status code that a NOTIFY of the REFER reported (its sipfrag body):
  // while a REFER is out or after it was answered 202, a final 2xx ends the call with a BYE (the
  // transferee is connected elsewhere; a call already ended stays as it is),
  // a final refusal is logged and leaves the call as it is (on hold, to be
  // resumed). Provisional codes, and NOTIFYs without an accepted REFER,
  // change nothing.
  void ReadTransferProgress(const base::Context& ctx, int statusCode);
  // The PBX's BYE for this call is being handled: the call ends by it (or
  // fails), whatever of its dialog comes after its answer. A NOTIFY that
  // the PBX sends after the BYE's 200 may be read before the BYE's handler
  // has set the final status; it then finds the call ending.
  void ReadingBye();

  // An SDP of the PBX in the middle of the call (the offer of its re-INVITE
  // or UPDATE, the answer to a hold or resume re-INVITE): when it names an
  // audio address (a host other than the unspecified one, and a port), the
  // streams send to it and take the far end's media from it from now on.
  // The codec stays as negotiated. An SDP without one changes nothing.
  base::Result<void> FollowRemoteMedia(const base::Context& ctx, std::string_view sdp);

  bool IsIdle();
  void SetFailedReason(const std::string& reason);
  void SetRtpStream(std::shared_ptr<types::RtpStream> stream);
  void SetRtcpStream(std::shared_ptr<types::RtcpStream> stream);
  const std::shared_ptr<SDPGenerator>& SDP() const { return sdp_; }

 private:
  std::pair<base::Context, std::shared_ptr<otel::Span>> startSpan(const base::Context& ctx, std::string_view name,
                                                                  std::vector<base::Attr> attrs = {});
  void triggerStatusCallbacks(types::SipCallStatus status);
  base::Result<void> ensureStreamsReady(const base::Context& ctx);
  std::string extractSDPFromRequest();
  void cleanupStreams(const base::Context& ctx);
  // The BYE path of a hang-up: the session closes the dialog, then the
  // streams are closed and the status becomes Ended.
  base::Result<void> closeAndEnd(const base::Context& ctx, const std::shared_ptr<otel::Span>& span,
                                 const std::string& reason);
  // closeAndEnd with no thread waiting for the BYE's answer.
  void closeAndEndThen(const base::Context& ctx, const std::shared_ptr<otel::Span>& span, const std::string& reason,
                       HangupDone done);
  // A 2xx that cannot make the call active: the dialog is ended with a BYE.
  void byeUnwantedAnswer(const base::Context& ctx, const char* why);
  base::Result<void> reinvite(const base::Context& ctx, const char* spanName, types::SipCallStatus next);
  // Whether a hang-up has asked for this call's end before it was answered.
  bool cancelRequested();

  void handleOutgoingRinging(int statusCode);
  void handleOutgoingEarlyMedia(const base::Context& ctx, const std::shared_ptr<braxo::sip::Response>& res);
  void handleOutgoingAnswered(const base::Context& ctx, const std::shared_ptr<braxo::sip::Response>& res);
  void handleOutgoingFailed(const base::Context& ctx, const base::Error& err);

  // Media (sdp_media.cpp).
  base::Result<void> setupStreams(const base::Context& ctx);
  struct mediaConnections {
    std::shared_ptr<types::UDPConnection> rtp;
    std::shared_ptr<types::UDPConnection> rtcp;
  };
  base::Result<mediaConnections> allocateMediaConnections(const base::Context& ctx);
  base::Result<std::shared_ptr<types::UDPConnection>> listen(int port);
  // The direction and telephone-event type of a body the call sends.
  struct mediaPlan {
    Direction dir = Direction::SendRecv;
    int telephoneEvent = kOfferTelephoneEventPT;  // none when negative
  };
  base::Result<std::string> generateSDP(const mediaPlan& plan);
  base::Result<std::string> generateSDPWithCodec(const types::NegotiatedCodecParams& params, const mediaPlan& plan);
  // An offer the call is about to send (hold: the call is to be held), kept
  // until its answer comes.
  mediaPlan planOffer(bool hold);
  // The PBX's answer to the last offer planned (null: none could be read).
  void takeAnswer(const RemoteSDP* answer);
  // The PBX's offer (null: none could be read): the answer's plan.
  mediaPlan takeOffer(const RemoteSDP* offer);
  // The negotiated direction and telephone events, onto the RTP stream.
  void applyMediaState() REQUIRES(mu_);
  // Applies an answer of the PBX to the last offer.
  base::Result<void> setupRemoteMedia(const base::Context& ctx, const std::string& sdp);
  // setupRemoteMedia with the body already read (parsed is null when it has not been).
  base::Result<void> applyRemoteSDP(const base::Context& ctx, const std::string& sdp, const RemoteSDP* parsed);
  base::Result<void> connectToRemote(const base::Context& ctx, const RemoteSDP& remote);
  void setStreamCodec(const types::Codec& codec);

  // DTMF (dtmf.cpp).
  struct dtmfJob {
    base::Context ctx;
    std::string digits;
    bool send2833 = false;
    bool sendInfo = false;
  };
  void runDTMFQueue();
  void pumpDTMF(const base::Context& ctx, const std::string& digits, bool send2833, bool sendInfo);
  base::Result<void> sendDTMF2833(const base::Context& ctx, char digit);
  base::Result<void> sendDTMFInfo(const base::Context& ctx, char digit);

  const std::shared_ptr<braxo::sip::CallIDHeader> IDHeader_;
  const std::shared_ptr<types::SipSession> session_;
  const base::Logger log_;
  const std::shared_ptr<SDPGenerator> sdp_;
  const std::string userName_;
  const std::shared_ptr<types::NetworkProvider> networkProvider_;
  const types::CallDirection direction_;
  const std::shared_ptr<otel::Tracer> tracer_;

  base::SharedMutex mu_;
  std::map<types::SipCallStatus, std::vector<types::CallCallback>> statusCallbacks_ GUARDED_BY(mu_);
  std::vector<types::CallCallback> statusChangeCallbacks_ GUARDED_BY(mu_);
  std::string failedReason_ GUARDED_BY(mu_);
  std::shared_ptr<types::RtpStream> rtpStream_ GUARDED_BY(mu_);
  std::shared_ptr<types::RtcpStream> rtcpStream_ GUARDED_BY(mu_);
  types::SipCallStatus status_ GUARDED_BY(mu_) = types::SipCallStatusIdle;
  // An outgoing call: set when a hang-up came before the answer was taken,
  // and when the answer was taken (Active); whichever comes first decides.
  bool cancelRequested_ GUARDED_BY(mu_) = false;
  bool answered_ GUARDED_BY(mu_) = false;
  // The media negotiation: the direction agreed last (this side's view),
  // whether this side holds the call, the telephone-event payload type
  // agreed (negative: the PBX takes none), and the last offer sent.
  Direction mediaDirection_ GUARDED_BY(mu_) = Direction::SendRecv;
  bool holding_ GUARDED_BY(mu_) = false;
  int telephoneEventPT_ GUARDED_BY(mu_) = dtmfPayloadType;
  Direction offeredDirection_ GUARDED_BY(mu_) = Direction::SendRecv;
  bool offeredHold_ GUARDED_BY(mu_) = false;
  // A REFER was sent (and not refused) and its final NOTIFY has not come yet.
  bool referring_ GUARDED_BY(mu_) = false;
  bool byeRead_ GUARDED_BY(mu_) = false;  // ReadingBye

  base::Mutex dtmfMu_;
  std::deque<dtmfJob> dtmfQueue_ GUARDED_BY(dtmfMu_);
  bool dtmfRunning_ GUARDED_BY(dtmfMu_) = false;
};

std::shared_ptr<Call> NewCall(types::CallConfig config);

// The RFC 4733 event of a DTMF character, or -1.
int dtmfEvent(char digit);
// The four payload bytes of a telephone event.
std::vector<uint8_t> encodeTelephoneEvent(uint8_t event, bool end, uint8_t volume, uint16_t duration);
// "Signal=<digit>\r\nDuration=200\r\n".
std::string dtmfInfoBody(char digit);

}  // namespace calvox::sip::call
