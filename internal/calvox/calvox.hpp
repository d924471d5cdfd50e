#pragma once
// One user's softphone: the user's SIP stack, at most one WebRTC peer
// connection to the browser, one RTP bridge per SIP call that has one, and
// the call held during an attended transfer. It reacts to every status change
// of the stack's calls and to every state change of the peer connection by
// creating and closing bridges and by adding and removing their legs "sip"
// (the call's RTP towards the PBX), "webrtc" (the browser's track) and "tone"
// (the ringing tone, instead of "sip" while an outgoing call rings):
//
// - A call's bridge is created by the first status change of the call (not
//   final) or SetWebRtc that finds both the call and a peer connection; WebRTC
//   state changes never create one.
// - "webrtc" joins when peer connection and ICE both report "connected", and
//   leaves, with "tone", on every WebRTC state change that finds them not both
//   connected. When it joins one bridge it leaves every other one, so the
//   browser's packets all reach the call it joined last (during an attended
//   transfer the consultation call, not the held one).
// - "tone" joins an outgoing call's bridge while the call is Ringing and
//   "webrtc" is present, and leaves at the next status other than Ringing.
// - "sip" joins on Active and Early Media and leaves on Idle, Connecting,
//   On Hold and Transferring.
// - A bridge with neither "webrtc" nor "sip" is closed after a status change
//   to Idle, Connecting, On Hold or Transferring, after a WebRTC state change
//   to "disconnected", "failed" or "closed", and when the peer connection is
//   closed; a call's bridge is closed when the call fails, is cancelled or ends.
// - Before "webrtc" joins, and before "sip" joins on a status change while the
//   WebRTC codec is known, differing codecs make the call re-INVITE with the
//   browser's codec; the leg joins whatever the outcome.
// - When the "sip" leg stays silent for the bridge's idle limit, the call is
//   hung up with the Reason `Q.850;cause=location;text="No RTP stream"`.
//
// Who calls in: the stack's tasks that set call statuses, the WebRTC stack's
// callback tasks (WebRtcStateChanged), the request sequence of the user
// (Dial, SetWebRtc, CloseWebRtc, the transfer, Restart), the manager (Start,
// Stop) and a bridge's idle-timeout task.
//
// Order by sequence: the softphone's reactions (status changes, WebRTC state
// changes), the OnCallStateChange callbacks and the bridge-changing
// operations (SetWebRtc, CloseWebRtc's leg removals, CreateBridge, Stop's
// take-out) run one at a time on the softphone's sequence seq_, so a bridge
// that one closes never gains a leg from another, and one call never gets two
// bridges. The tasks that report a status or a WebRTC change only post to it
// and go on; the operations post and wait for their part. A codec re-INVITE
// runs on a task of its own and posts its outcome back to the sequence, where
// the leg that waited for it joins, when it still should: a slow PBX never
// holds up the softphone's other reactions. Nothing on the sequence waits for
// the network: hang-ups, holds, dials and peer-connection closes run on their
// callers' tasks.
//
// Lock: mu_ is held for the fields only, never across a call out; it guards
// what other tasks read (the bridges, the peer connection, the transfer's
// calls). What only the sequence touches (the re-INVITEs in flight per call)
// is the sequence's by onSeq_, which the clang build checks, and takes no lock. A status
// set from the sequence (nothing does today) would post its reaction behind
// the current one.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/otel/api/otel.hpp"
#include "internal/types/softphone.hpp"
#include "pkg/base/chan.hpp"
#include "pkg/base/confined.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/sequence.hpp"

namespace calvox::calvox {

// The Reason of the hang-up after the "sip" leg's idle timeout.
inline constexpr const char* kNoRtpStreamReason = "Q.850;cause=location;text=\"No RTP stream\"";

// The legs of a bridge.
inline constexpr const char* kStreamSip = "sip";
inline constexpr const char* kStreamWebRtc = "webrtc";
inline constexpr const char* kStreamTone = "tone";

// Makes a call's bridge (logger, user name, user hash, Call-ID) with
// onIdleTimeout as its idle-timeout action; the bridge is not started yet.
using BridgeFactory = std::function<std::shared_ptr<types::MediaRouter>(
    const base::Logger& log, const std::string& userName, const std::string& userHash, const std::string& callId,
    std::function<void()> onIdleTimeout)>;

// Makes a ringing-tone leg (codec, user name, user hash, stream id, Call-ID);
// fails for a codec without tone parameters.
using ToneFactory = std::function<base::Result<std::shared_ptr<types::RtpStream>>(
    const types::Codec& codec, const std::string& userName, const std::string& userHash, const std::string& streamId,
    const std::string& callId)>;

// A transfer begun without an active call: "no active call".
const base::Error& ErrNoActiveCall();
// A transfer finished without a held call: "no transfer call".
const base::Error& ErrNoTransferCall();
// A transfer finished without its consultation call: "no consultation call".
const base::Error& ErrNoConsultationCall();

struct Options {
  // Empty: the RTP bridge and the ringing tone of the media packages.
  BridgeFactory NewBridge;
  ToneFactory NewRingingStream;
  // How long StartTransfer waits for the consultation call's first status.
  base::Duration TransferWait = std::chrono::seconds(10);
  // Runs the tasks that wait for the PBX (a codec re-INVITE); empty: base::Go.
  std::function<void(std::function<void()>)> RunBlocking;
};

class CalVox final : public types::CalVox, public std::enable_shared_from_this<CalVox> {
 public:
  // Use NewCalVox.
  CalVox(base::Logger log, std::shared_ptr<types::SipStack> sipStack, std::weak_ptr<types::Manager> manager,
         Options opts);

  // Closes the current peer connection; every bridge loses "webrtc" and
  // "tone" and is closed when neither "webrtc" nor "sip" remains. The close's
  // error is returned.
  base::Result<void> CloseWebRtc(const base::Context& ctx) override;
  // The call's bridge, made and started when absent (with "sip" when the
  // call is Active or Early Media). Null once the softphone has stopped.
  std::shared_ptr<types::MediaRouter> CreateBridge(const base::Context& ctx, const std::string& callId) override;
  // Places an outgoing call through the stack.
  base::Result<void> Dial(const base::Context& ctx, const std::string& number) override;
  // REFERs the held call to the consultation call; "transferred" on a 202.
  base::Result<std::string> FinishTransfer(const base::Context& ctx) override;
  std::shared_ptr<types::SipCall> GetActiveCall() override;
  std::shared_ptr<types::MediaRouter> GetBridge(const std::string& callId) override;
  std::shared_ptr<types::SipCall> GetCall(const std::string& callId) override;
  // The empty id gives the active call; any other only the stack's call with that id.
  std::shared_ptr<types::SipCall> GetCallOrActive(const std::string& callId) override;
  std::shared_ptr<const types::SipConfig> GetConfig() override;
  std::shared_ptr<types::SipStack> GetSipStack() override;
  std::shared_ptr<types::SipCall> GetTransferCall() override;
  std::shared_ptr<types::WebRtc> GetWebRtc() override;
  // cb runs with the changed call after every status change the stack
  // records (after this softphone's own reaction) and with null after every
  // WebRTC state change.
  void OnCallStateChange(types::CallCallback cb) override;
  // Asks the manager to restart this softphone.
  base::Result<void> Restart(const base::Context& ctx) override;
  // Makes webrtc the current peer connection (the manager has closed the old
  // one) and reacts for the active call. After Stop the peer connection is
  // closed instead.
  void SetWebRtc(std::shared_ptr<types::WebRtc> webrtc) override;
  base::Result<void> Start(const base::Context& ctx, const std::vector<int64_t>& excludedSipPorts) override;
  void StartThen(const base::Context& ctx, const std::vector<int64_t>& excludedSipPorts,
                 std::function<void(base::Result<void>)> done) override;
  // Holds the active call and dials number as the consultation call; gives the
  // consultation call's first status: "ringing", "active" or "ended".
  base::Result<std::string> StartTransfer(const base::Context& ctx, const std::string& number) override;
  // Stops the stack (which hangs up its calls and unregisters), then every
  // bridge and the peer connection. Later calls do nothing.
  void Stop(const base::Context& ctx) override;
  // The stack's unregistration holds no thread; the rest of the stop runs on
  // the task the stack's stop ends on, and done after it.
  void StopThen(const base::Context& ctx, std::function<void()> done) override;
  // A peer-connection or ICE state change (state: the reporter's handshake id,
  // unused): runs the OnCallStateChange callbacks with no call, then updates
  // the active call's bridge by the current peer connection's states.
  void WebRtcStateChanged(const base::Context& ctx, const std::string& state) override;

  void SetTransferCall(std::shared_ptr<types::SipCall> call);

  // The sequence the softphone's reactions run on, one at a time.
  const std::shared_ptr<base::Sequence>& Sequence() const { return seq_; }

 private:
  struct consultationOutcome;
  using outcomeChan = base::Chan<consultationOutcome>;

  // Stop's part after the stack's: every bridge and the peer connection.
  void stopMedia(const base::Context& ctx);

  // Reacts to the call's status: seen, the status its change reported, or
  // the call's current one.
  void manageSipStream(const std::shared_ptr<types::SipCall>& call,
                       std::optional<types::SipCallStatus> seen = std::nullopt) REQUIRES(onSeq_);
  void manageWebRtcStream(const base::Context& ctx, const std::string& callId,
                          const std::shared_ptr<types::WebRtc>& webrtc) REQUIRES(onSeq_);
  // Takes "webrtc" (and "tone") out of every bridge but keepCallId's.
  void detachWebRtcFromOtherBridges(const base::Context& ctx, const std::string& keepCallId) REQUIRES(onSeq_);
  void closeStalebridge(const base::Context& ctx, const std::string& callId,
                        const std::shared_ptr<types::MediaRouter>& bridge) REQUIRES(onSeq_);
  void closeBridge(const base::Context& ctx, const std::string& callId);
  void addRingingTone(const base::Context& ctx, const std::string& callId,
                      const std::shared_ptr<types::MediaRouter>& bridge, const types::SipConfig& config);
  // Compares the codecs and runs then on the sequence: at once when they
  // match (or are not both known), after the re-INVITE's outcome otherwise.
  void reconcileCodecs(const base::Context& ctx, const std::string& callId,
                       const std::shared_ptr<types::WebRtc>& webrtc, std::function<void()> then) REQUIRES(onSeq_);
  std::shared_ptr<types::MediaRouter> createBridge(const base::Context& ctx, const std::string& callId)
      REQUIRES(onSeq_);
  base::Result<void> addWebRtcLeg(const base::Context& ctx, const std::string& callId,
                                  const std::shared_ptr<types::WebRtc>& webrtc,
                                  const std::shared_ptr<types::MediaRouter>& bridge) REQUIRES(onSeq_);
  void onIdleTimeout(const std::string& callId);

  base::Result<std::string> waitForConsultationCallStatus(const base::Context& ctx,
                                                          const std::shared_ptr<types::SipCall>& consultation,
                                                          const std::shared_ptr<types::SipCall>& held);
  void setupConsultationCallHandlers(const std::shared_ptr<types::SipCall>& consultation,
                                     const std::shared_ptr<types::SipCall>& held,
                                     const std::shared_ptr<outcomeChan>& outcome);
  static base::Result<std::string> createReferToUriWithReplaces(const std::shared_ptr<types::SipCall>& consultation);

  // A span with the softphone's common attributes, then attrs, then the
  // active call's id and status; under ctx.
  std::pair<base::Context, std::shared_ptr<otel::Span>> startSpan(const base::Context& ctx, std::string_view name,
                                                                  std::vector<base::Attr> attrs = {});
  // The stack's configuration, or an empty one.
  types::SipConfig config();

  friend std::shared_ptr<CalVox> NewCalVox(base::Logger log, std::shared_ptr<types::SipStack> sipStack,
                                           std::shared_ptr<types::Manager> manager, Options opts);

  const base::Logger log_;
  const std::shared_ptr<types::SipStack> sipStack_;
  // The manager owns this softphone; a weak reference keeps them from owning each other.
  const std::weak_ptr<types::Manager> manager_;
  const Options opts_;
  const std::shared_ptr<otel::Tracer> tracer_;

  const std::shared_ptr<base::Sequence> seq_;
  const base::OnSequence onSeq_{*seq_};
  base::SharedMutex mu_;
  std::shared_ptr<types::WebRtc> webRtc_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<types::MediaRouter>> bridges_ GUARDED_BY(mu_);
  std::shared_ptr<types::SipCall> transferCall_ GUARDED_BY(mu_);
  // The Call-ID of the consultation call StartTransfer dialled last.
  std::string consultationCallId_ GUARDED_BY(mu_);
  std::vector<types::CallCallback> stateChangedCallbacks_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  // Calls with a codec re-INVITE in flight, with what waits for its outcome.
  std::map<std::string, std::vector<std::function<void()>>> reinviting_ GUARDED_BY(onSeq_);
};

// A softphone on sipStack, run by manager, reacting to the stack's calls
// ahead of every callback registered later.
std::shared_ptr<CalVox> NewCalVox(base::Logger log, std::shared_ptr<types::SipStack> sipStack,
                                  std::shared_ptr<types::Manager> manager, Options opts = {});

}  // namespace calvox::calvox
