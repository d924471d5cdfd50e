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
// Who calls in: the stack's tasks that set call statuses (reactions run on
// them, synchronously), the WebRTC stack's callback tasks (WebRtcStateChanged),
// the request delivery task (Dial, SetWebRtc, CloseWebRtc, the transfer,
// Restart), the manager (Start, Stop) and a bridge's idle-timeout task.
//
// Locks: reactMu_ runs the reactions one at a time (status changes, WebRTC
// state changes, SetWebRtc, CreateBridge, the leg removals of CloseWebRtc and
// the take-out of Stop), so a bridge that a reaction closes never gains a leg
// from another one, and one call never gets two bridges. It is held across
// the bridge, call and peer-connection getters of one reaction, a codec
// re-INVITE included; it is recursive so that a status set from inside a
// reaction runs its own reaction at once instead of deadlocking. mu_ (a
// reader/writer lock) guards the fields only and is never held across a call
// out, except while CreateBridge makes, starts and stores a bridge. Order:
// reactMu_ before mu_. Neither is held while the callbacks registered through
// OnCallStateChange run, nor around operations that set call statuses (the
// stack's Start, Stop and Dial, a call's Hold, Resume and hang-up) nor around
// the peer connection's Close, which may wait for the WebRTC stack's callback
// tasks.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/otel/api/otel.hpp"
#include "internal/types/types.hpp"
#include "pkg/base/chan.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"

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

struct Options {
  // Empty: the RTP bridge and the ringing tone of the media packages.
  BridgeFactory NewBridge;
  ToneFactory NewRingingStream;
  // How long StartTransfer waits for the consultation call's first status.
  base::Duration TransferWait = std::chrono::seconds(10);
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
  // Holds the active call and dials number as the consultation call; gives the
  // consultation call's first status: "ringing", "active" or "ended".
  base::Result<std::string> StartTransfer(const base::Context& ctx, const std::string& number) override;
  // Stops the stack (which hangs up its calls and unregisters), then every
  // bridge and the peer connection. Later calls do nothing.
  void Stop(const base::Context& ctx) override;
  // A peer-connection or ICE state change (state: the reporter's handshake id,
  // unused): runs the OnCallStateChange callbacks with no call, then updates
  // the active call's bridge by the current peer connection's states.
  void WebRtcStateChanged(const base::Context& ctx, const std::string& state) override;

  void SetTransferCall(std::shared_ptr<types::SipCall> call);

 private:
  struct consultationOutcome;
  using outcomeChan = base::Chan<consultationOutcome>;

  void manageSipStream(const std::shared_ptr<types::SipCall>& call);
  void manageWebRtcStream(const base::Context& ctx, const std::string& callId,
                          const std::shared_ptr<types::WebRtc>& webrtc);
  // Takes "webrtc" (and "tone") out of every bridge but keepCallId's.
  void detachWebRtcFromOtherBridges(const base::Context& ctx, const std::string& keepCallId);
  void closeStalebridge(const base::Context& ctx, const std::string& callId,
                        const std::shared_ptr<types::MediaRouter>& bridge);
  void closeBridge(const base::Context& ctx, const std::string& callId);
  void addRingingTone(const base::Context& ctx, const std::string& callId,
                      const std::shared_ptr<types::MediaRouter>& bridge, const types::SipConfig& config);
  void reconcileCodecs(const base::Context& ctx, const std::string& callId,
                       const std::shared_ptr<types::WebRtc>& webrtc);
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

  std::recursive_mutex reactMu_;
  std::shared_mutex mu_;
  std::shared_ptr<types::WebRtc> webRtc_;
  std::map<std::string, std::shared_ptr<types::MediaRouter>> bridges_;
  std::shared_ptr<types::SipCall> transferCall_;
  // The Call-ID of the consultation call StartTransfer dialled last.
  std::string consultationCallId_;
  std::vector<types::CallCallback> stateChangedCallbacks_;
  bool stopped_ = false;
};

// A softphone on sipStack, run by manager, reacting to the stack's calls
// ahead of every callback registered later.
std::shared_ptr<CalVox> NewCalVox(base::Logger log, std::shared_ptr<types::SipStack> sipStack,
                                  std::shared_ptr<types::Manager> manager, Options opts = {});

}  // namespace calvox::calvox
