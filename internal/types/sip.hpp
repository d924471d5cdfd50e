#pragma once
// The SIP endpoint: call statuses, accounts, the stack, its calls and their dialog sessions.
//
// Part of the service's contracts (internal/types/types.hpp gathers them all).
#include <functional>

#include "internal/types/media.hpp"
#include "internal/types/network.hpp"

namespace calvox::types {

enum SipCallStatus : int64_t {
  SipCallStatusIdle = 0,
  SipCallStatusRinging = 1,
  SipCallStatusFailed = 2,
  SipCallStatusConnecting = 3,
  SipCallStatusEarlyMedia = 4,
  SipCallStatusActive = 5,
  SipCallStatusOnHold = 6,
  SipCallStatusTransferring = 7,
  SipCallStatusCanceled = 8,
  SipCallStatusEnded = 9,
};

// "Idle", "Ringing", "Failed", "Connecting", "Early Media", "Active",
// "On Hold", "Transferring", "Canceled", "Ended"; "Unknown" for any other value.
// Every SipCall's GetStatusString answers with this.
std::string StatusString(SipCallStatus status);

// Failed, Canceled and Ended.
bool IsFinalStatus(SipCallStatus status);

enum CallDirection : int64_t {
  CallDirectionIncoming = 0,
  CallDirectionOutgoing = 1,
};

// One softphone's SIP account. Built by the manager, then only read.
// Password is a secret: never log it.
struct SipConfig {
  std::string UserName;
  std::string UserHash;  // the user hash of UserName
  std::string Host;      // the PBX host
  int64_t Port = 0;      // the PBX port
  std::string Password;
  std::string Location;  // the IP address that the router maps to a location
  int64_t Expires = 0;   // registration expiry asked for, seconds
  std::string Type;      // "ai": accept incoming calls while another call is active
};

// What a SIP stack is built from.
struct SipStackConfig {
  base::Logger Log;
  std::shared_ptr<const ::calvox::types::SipConfig> SipConfig;
  std::shared_ptr<NetworkProvider> Network;
  std::shared_ptr<::calvox::types::SipFactory> SipFactory;
  // A SIP port set aside for this stack by its owner, tried before any other
  // (one bind when it is free); 0 when none is.
  int64_t SipPort = 0;
};

// What a call is built from.
struct CallConfig {
  base::Logger Log;
  CallDirection Direction = CallDirectionIncoming;
  std::string UserName;
  std::shared_ptr<SipSession> Session;
  std::shared_ptr<braxo::sip::CallIDHeader> CallIDHeader;
  std::shared_ptr<NetworkProvider> Provider;
};

// Called by SipSession::InviteAsync while it waits for the INVITE's answer;
// each may be empty.
struct InviteCallbacks {
  // The status code (180) of every 180 response.
  std::function<void(int status)> OnRinging;
  // Once the final answer has been accepted and acknowledged.
  std::function<void(const base::Context& ctx, const std::shared_ptr<braxo::sip::Response>& res)> OnAnswered;
  // Every 183 response that has a body.
  std::function<void(const base::Context& ctx, const std::shared_ptr<braxo::sip::Response>& res)> OnEarlyMedia;
  // Waiting for the answer failed or the acknowledgement could not be sent.
  std::function<void(const base::Context& ctx, const base::Error& err)> OnFailed;
};

// A function given a call (OnStateChange, On, OnIncomingCall,
// OnCallStateChange); the call may be null where the caller says so.
using CallCallback = std::function<void(const std::shared_ptr<SipCall>& call)>;

// A function given an error (OnError).
using ErrorCallback = std::function<void(const base::Error& err)>;

// A SIP client option, as the SIP library's client constructor applies them.
using ClientOption = std::function<base::Result<void>(braxo::Client&)>;

// One registered SIP user agent with its calls.
class SipStack {
 public:
  virtual ~SipStack() = default;
  virtual base::Result<std::shared_ptr<SipCall>> Dial(const base::Context& ctx, const std::string& number) = 0;
  virtual std::shared_ptr<SipCall> GetActiveCall() = 0;
  virtual std::shared_ptr<SipCall> GetCall(const std::string& callId) = 0;
  virtual std::map<std::string, std::shared_ptr<SipCall>> GetCalls() = 0;
  virtual std::shared_ptr<const SipConfig> GetConfig() = 0;
  // Seconds.
  virtual int64_t GetExpires() = 0;
  // The stack's SIP port.
  virtual int64_t GetPort() = 0;
  virtual void OnError(ErrorCallback cb) = 0;
  virtual void OnIncomingCall(CallCallback cb) = 0;
  virtual void OnStateChange(CallCallback cb) = 0;
  virtual void RemoveCall(const std::string& callId) = 0;
  virtual void SetActiveCallId(const std::string& callId) = 0;
  virtual base::Result<void> Start(const base::Context& ctx, const std::vector<int64_t>& excludedPorts) = 0;
  // Start for callers that hold no thread while the PBX answers: done gets
  // Start's outcome once. By default Start runs on the calling task.
  virtual void StartThen(const base::Context& ctx, const std::vector<int64_t>& excludedPorts,
                         std::function<void(base::Result<void>)> done) {
    done(Start(ctx, excludedPorts));
  }
  virtual void Stop(const base::Context& ctx) = 0;
  // Stop for callers that hold no thread while the PBX answers the
  // unregistration: done runs once the stack has stopped. By default Stop
  // runs on the calling task.
  virtual void StopThen(const base::Context& ctx, std::function<void()> done) {
    Stop(ctx);
    done();
  }
};

// One call.
class SipCall {
 public:
  virtual ~SipCall() = default;
  virtual base::Result<void> Answer(const base::Context& ctx) = 0;
  // The SDP answer to an offer the far end makes inside the call's dialog
  // (a re-INVITE or an UPDATE), the call's media then following it.
  virtual base::Result<std::string> AnswerOffer(const base::Context& ctx, const std::string& offer) = 0;
  virtual base::Result<void> Cancel(const base::Context& ctx) = 0;
  virtual base::Result<void> Dial(const base::Context& ctx) = 0;
  virtual Codec GetCodec() = 0;
  virtual CallDirection GetDirection() = 0;
  virtual std::string GetFailedReason() = 0;
  virtual std::string GetID() = 0;
  // Null before the media is set up.
  virtual std::shared_ptr<RtcpStream> GetRtcpStream() = 0;
  virtual std::shared_ptr<RtpStream> GetRtpStream() = 0;
  virtual std::shared_ptr<SipSession> GetSession() = 0;
  virtual SipCallStatus GetStatus() = 0;
  // StatusString of the status.
  virtual std::string GetStatusString() = 0;
  virtual base::Result<void> Hangup(const base::Context& ctx) = 0;
  virtual base::Result<void> HangupWithReason(const base::Context& ctx, const std::string& reason) = 0;
  // Hangup and HangupWithReason for callers that hold no thread while the
  // PBX answers the BYE: done gets their outcome once. By default they run
  // on the calling task.
  virtual void HangupThen(const base::Context& ctx, std::function<void(base::Result<void>)> done) { done(Hangup(ctx)); }
  virtual void HangupWithReasonThen(const base::Context& ctx, const std::string& reason,
                                    std::function<void(base::Result<void>)> done) {
    done(HangupWithReason(ctx, reason));
  }
  // The re-INVITE's failure is returned; the status then stays as it was.
  virtual base::Result<void> Hold(const base::Context& ctx) = 0;
  virtual void On(SipCallStatus status, CallCallback cb) = 0;
  virtual void OnStateChange(CallCallback cb) = 0;
  virtual base::Result<void> ReinviteWithCodec(const base::Context& ctx, const NegotiatedCodecParams& params) = 0;
  // Takes the call off hold (a re-INVITE); its error when that failed.
  virtual base::Result<void> Resume(const base::Context& ctx) = 0;
  // mode: "all", "2833" or "info".
  virtual base::Result<void> SendDTMF(const base::Context& ctx, const std::string& digits, const std::string& mode) = 0;
  virtual void SetStatus(SipCallStatus status) = 0;
  virtual base::Result<void> Transfer(const base::Context& ctx, const braxo::sip::Uri& target) = 0;
};

// The SIP dialog under a call, incoming or outgoing.
class SipSession {
 public:
  virtual ~SipSession() = default;
  // Answers an incoming call; does nothing on an outgoing session.
  virtual base::Result<void> AnswerSDP(const base::Context& ctx, const std::string& sdp) = 0;
  virtual base::Result<void> Close(const base::Context& ctx) = 0;
  virtual base::Result<void> CloseWithReason(const base::Context& ctx, const std::string& reason) = 0;
  // CloseWithReason for callers that hold no thread while the PBX answers
  // the BYE: done gets its outcome once. By default it runs on the calling
  // task.
  virtual void CloseWithReasonThen(const base::Context& ctx, const std::string& reason,
                                   std::function<void(base::Result<void>)> done) {
    done(CloseWithReason(ctx, reason));
  }
  virtual std::shared_ptr<braxo::DialogServerCache> GetDialogServer() = 0;
  virtual std::string GetId() = 0;
  // Null when none.
  virtual std::shared_ptr<braxo::sip::Response> GetInviteResponse() = 0;
  virtual std::shared_ptr<braxo::sip::Request> GetRequest() = 0;
  // "client" for the incoming session, "server" for the outgoing one.
  virtual std::string GetType() = 0;
  // Sends the INVITE of an outgoing call and waits for its answer on a task of its own.
  virtual base::Result<void> InviteAsync(const base::Context& ctx, const std::string& sdp,
                                         std::shared_ptr<braxo::sip::CallIDHeader> callId,
                                         InviteCallbacks callbacks) = 0;
  virtual base::Result<void> SendInfo(const base::Context& ctx, const std::string& contentType,
                                      const std::string& body) = 0;
  virtual base::Result<std::shared_ptr<braxo::sip::Response>> SendReinvite(const base::Context& ctx,
                                                                           const std::string& sdp) = 0;
  // method: the SIP method name ("BYE", "INFO", ...).
  virtual base::Result<void> SendRequest(const base::Context& ctx, const std::string& method) = 0;
  virtual base::Result<void> SendStatus(const base::Context& ctx, int status, const std::string& reason,
                                        const std::string& body,
                                        const std::vector<std::shared_ptr<braxo::sip::Header>>& headers) = 0;
  virtual base::Result<std::shared_ptr<braxo::sip::Response>> Transfer(const base::Context& ctx,
                                                                       const braxo::sip::Uri& target) = 0;
};

// Builds the SIP objects of one stack.
class SipFactory {
 public:
  virtual ~SipFactory() = default;
  virtual base::Result<std::shared_ptr<braxo::Client>> CreateClient(const std::shared_ptr<braxo::UserAgent>& ua,
                                                                    const std::vector<ClientOption>& options) = 0;
  virtual base::Result<std::shared_ptr<braxo::DialogClientCache>> CreateDialogClient(
      const std::shared_ptr<braxo::Client>& client, const braxo::sip::ContactHeader& contact) = 0;
  virtual std::shared_ptr<SipSession> CreateOutgoingSession(const base::Logger& log, const braxo::DialogUA& dialogUA,
                                                            const braxo::sip::Uri& recipient,
                                                            std::shared_ptr<const SipConfig> config) = 0;
  virtual base::Result<std::shared_ptr<braxo::Server>> CreateServer(const std::shared_ptr<braxo::UserAgent>& ua) = 0;
  virtual base::Result<std::shared_ptr<braxo::UserAgent>> CreateUserAgent(const std::string& hostname) = 0;
};

}  // namespace calvox::types
