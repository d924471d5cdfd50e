#pragma once
// The contracts through which the service's components reach each other:
// operation sets (abstract classes), the records passed between components,
// callback signatures, enumerations and the codec tables.
//
// Components hold their collaborators as these interfaces, never as concrete
// classes, so that each one can be built and tested with fakes on its own
// (see internal/types/mocks.hpp). References are std::shared_ptr; an absent
// reference is nullptr. Operations that can fail return base::Result<T>
// (base::Result<void> when there is no value).
//
// The header stays light on purpose: SIP types are only forward-declared,
// and the media types (RTP/RTCP packets, WebRTC states, ICE candidates) are
// neutral records of our own that the media code maps onto its stack.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/types/sip_fwd.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/netaddr.hpp"
#include "pkg/base/time.hpp"

namespace calvox::types {

class Bucket;
class NATSClient;
class Router;
class NetworkProvider;
class UDPConnection;
class Manager;
class CalVox;
class SipStack;
class SipCall;
class SipSession;
class SipFactory;
class WebRtc;
class RtpStream;
class RtcpStream;
class MediaRouter;
class MediaStats;
class ErrorInjector;
class PacketCapture;

// ---------------------------------------------------------------------------
// Plain words

// A UDP address: IP and port.
using UDPAddr = base::HostAddr;
// A network address (any endpoint with a text form); all ours are IP and port.
using NetAddr = base::HostAddr;
// A key-value table as text (bucket contents and snapshots).
using TextMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------
// Enumerations and codec values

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

// An audio codec name: "PCMA", "PCMU", "G722" or "opus"; empty when unknown.
using Codec = std::string;

// "PCMA", "PCMU", "G722", "opus", in this order (a search finds A-law first).
extern const std::vector<Codec> SupportedCodecs;

// RTP payload type to codec: 0 "PCMU", 8 "PCMA", 9 "G722", 96 "opus", 111 "opus".
extern const std::map<int64_t, Codec> PayloadTypeToCodec;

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

// ---------------------------------------------------------------------------
// Media records (neutral forms; the media code maps its stack onto these)

struct RtpExtension {
  uint8_t Id = 0;
  std::vector<uint8_t> Payload;
  bool operator==(const RtpExtension&) const = default;
};

struct RtpHeader {
  uint8_t Version = 2;
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRC;
  uint16_t ExtensionProfile = 0;
  std::vector<RtpExtension> Extensions;
  bool operator==(const RtpHeader&) const = default;
};

// One RTP packet.
struct RtpPacket {
  RtpHeader Header;
  std::vector<uint8_t> Payload;
  uint8_t PaddingSize = 0;
  bool operator==(const RtpPacket&) const = default;
};

// One RTCP packet in its wire form (its own header included).
struct RtcpPacket {
  std::vector<uint8_t> Raw;
  // The packet type octet (200 SR, 201 RR, ...), 0 when too short.
  uint8_t PacketType() const { return Raw.size() >= 2 ? Raw[1] : 0; }
  bool operator==(const RtcpPacket&) const = default;
};

// An ICE candidate as the W3C RTCIceCandidateInit dictionary describes it.
struct IceCandidateInit {
  std::string Candidate;
  std::optional<std::string> SDPMid;
  std::optional<uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;
  bool operator==(const IceCandidateInit&) const = default;
};

// ---------------------------------------------------------------------------
// Records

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

// The browser's SDP request.
struct WebRtcSdpMessage {
  std::string Type;
  std::string Sdp;
  std::string SessionId;
  std::string CallId;
  std::string HandshakeId;
  bool operator==(const WebRtcSdpMessage&) const = default;
};

// The codec agreed with the browser.
struct NegotiatedCodecParams {
  uint8_t PayloadType = 0;
  std::string MimeType;
  uint32_t ClockRate = 0;  // Hz
  std::string Fmtp;
  bool operator==(const NegotiatedCodecParams&) const = default;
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

inline constexpr std::string_view BucketOperationPut = "put";
inline constexpr std::string_view BucketOperationDelete = "delete";

// One change of a key-value bucket. Operation is "delete" (with an empty
// Value) for a delete entry and "put" (with the entry's value) otherwise.
struct BucketChange {
  std::string Key;
  std::string Value;
  std::string Operation;
  bool operator==(const BucketChange&) const = default;
};

// The record of the packet-capture hook; nothing in the service creates one.
struct CapturedPacket {
  std::string Data;
  NetAddr Addr;
  std::string Direction;
  base::WallTime Timestamp{};
};

// What ReadFrom / ReadFromUDP of a UDPConnection give.
struct UDPReadResult {
  size_t N = 0;   // bytes placed in the buffer
  UDPAddr Addr;   // the sender
};

// GetLocalIP gives an address text even on failure (the "127.0.0.1"
// fallback), so it carries both.
struct LocalIPResult {
  std::string IP;
  base::Error Err;  // empty on success
};

// ---------------------------------------------------------------------------
// Callback signatures

// Given a message's subject and payload; gives the reply bytes, or nullopt
// for no reply. The reply is published only when the message names a reply
// subject.
using NatsOnMessageCallback =
    std::function<std::optional<std::string>(const std::string& subject, const std::string& payload)>;

// Given the bucket, the change and a snapshot of the whole bucket. Runs on
// the bucket's watcher task, after each change, in registration order.
using BucketChangeCallback =
    std::function<void(const std::shared_ptr<Bucket>& bucket, const BucketChange& change, const TextMap& snapshot)>;

// A function given a call (OnStateChange, On, OnIncomingCall,
// OnCallStateChange); the call may be null where the caller says so.
using CallCallback = std::function<void(const std::shared_ptr<SipCall>& call)>;
// A function given an error (OnError).
using ErrorCallback = std::function<void(const base::Error& err)>;

// A SIP client option, as the SIP library's client constructor applies them.
using ClientOption = std::function<base::Error(braxo::Client&)>;

// ---------------------------------------------------------------------------
// Operation sets

// One key-value bucket mirrored in memory by a watcher.
class Bucket {
 public:
  virtual ~Bucket() = default;
  // Removes every callback and stops the bucket's watcher for good.
  virtual void ClearCallbacks() = 0;
  // Deletes the key on the server (and then from the mirror).
  virtual base::Result<void> Del(const std::string& key) = 0;
  // A copy of the mirrored contents.
  virtual TextMap Get() = 0;
  virtual std::string GetName() = 0;
  // Registers a callback; callbacks run in registration order.
  virtual void OnChange(BucketChangeCallback cb) = 0;
  // Writes the key on the server (and then into the mirror).
  virtual base::Result<void> Put(const std::string& key, const std::string& value) = 0;
};

// The message-bus client.
class NATSClient {
 public:
  virtual ~NATSClient() = default;
  // The underlying connection (null while not connected).
  virtual natsConnection* Conn() = 0;
  // Opens or creates the alive bucket; entries expire after twice the interval.
  virtual base::Result<std::shared_ptr<Bucket>> NewAliveBucket(int64_t keepaliveIntervalSeconds) = 0;
  virtual base::Result<std::shared_ptr<Bucket>> NewRoutingBucket() = 0;
  virtual base::Result<std::shared_ptr<Bucket>> NewSoftphonesBucket() = 0;
  // Publishes one message (and flushes).
  virtual base::Result<void> Publish(const std::string& subject, const std::string& data) = 0;
  // The reply's payload.
  virtual base::Result<std::string> Request(const std::string& subject, const std::string& data,
                                            base::Duration timeout) = 0;
  // Closes the connection.
  virtual void Stop() = 0;
  // Delivers every message of the subject to the callback and publishes its reply.
  virtual base::Result<void> Subscribe(const std::string& subject, NatsOnMessageCallback cb) = 0;
};

// The three buckets and the location lookup.
class Router {
 public:
  virtual ~Router() = default;
  virtual std::shared_ptr<Bucket> GetAliveBucket() = 0;
  virtual std::shared_ptr<Bucket> GetRoutingBucket() = 0;
  // The location that serves the IP address, empty when none.
  virtual std::string GetRunLocation(const std::string& ip) = 0;
  virtual std::shared_ptr<Bucket> GetSoftphonesBucket() = 0;
};

// A bound UDP socket.
class UDPConnection {
 public:
  virtual ~UDPConnection() = default;
  // Closes the socket; a blocked read returns with an error; a second Close
  // reports an error.
  virtual base::Result<void> Close() = 0;
  // The bound address (readable after Close too).
  virtual NetAddr LocalAddr() = 0;
  // One datagram into buf (a longer one is cut to len).
  virtual base::Result<UDPReadResult> ReadFrom(char* buf, size_t len) = 0;
  virtual base::Result<UDPReadResult> ReadFromUDP(char* buf, size_t len) = 0;
  // A zero time point clears the deadline. A passed read deadline fails reads
  // with base::ErrIOTimeout().
  virtual base::Result<void> SetDeadline(base::TimePoint t) = 0;
  virtual base::Result<void> SetReadDeadline(base::TimePoint t) = 0;
  virtual base::Result<void> SetWriteDeadline(base::TimePoint t) = 0;
  // Sends one datagram; gives the number of bytes sent.
  virtual base::Result<size_t> WriteTo(const char* data, size_t len, const NetAddr& addr) = 0;
  virtual base::Result<size_t> WriteToUDP(const char* data, size_t len, const UDPAddr& addr) = 0;
};

// The configured network interface, the port ranges and UDP listening.
class NetworkProvider {
 public:
  virtual ~NetworkProvider() = default;
  // The local port of a bound socket.
  virtual base::Result<int64_t> GetConnectionPort(const std::shared_ptr<UDPConnection>& conn) = 0;
  // The interface's IPv4 address with that port.
  virtual base::Result<UDPAddr> GetLocalAddress(int64_t port) = 0;
  // The interface's IPv4 address as text; on failure "127.0.0.1" and the error.
  virtual LocalIPResult GetLocalIP() = 0;
  virtual int64_t GetMediaMaxPort() = 0;
  virtual int64_t GetMediaMinPort() = 0;
  virtual int64_t GetSipMaxPort() = 0;
  virtual int64_t GetSipMinPort() = 0;
  // Binds a UDP socket of the named network ("udp", "udp4", "udp6").
  virtual base::Result<std::shared_ptr<UDPConnection>> ListenUDP(const std::string& network,
                                                                 const UDPAddr& laddr) = 0;
  // Accepts a capture hook and does nothing with it.
  virtual void SetPacketCapture(std::shared_ptr<PacketCapture> capture) = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // The softphones running here, by user hash.
  virtual std::map<std::string, std::shared_ptr<CalVox>> GetRunningCalVoxs() = 0;
  // The SIP ports of all running softphones.
  virtual std::vector<int64_t> GetUsedSipPorts() = 0;
  // One reconciliation cycle.
  virtual void ManageCalVoxs(const base::Context& ctx) = 0;
  // Stops the user's softphone and reconciles again.
  virtual base::Result<void> RestartCalVox(const base::Context& ctx, const std::string& userHash) = 0;
  // Runs the manager until it stops.
  virtual void Start(const base::Context& ctx) = 0;
  // Stops the manager and all its softphones.
  virtual void Stop(const base::Context& ctx) = 0;
};

// One user's softphone.
class CalVox {
 public:
  virtual ~CalVox() = default;
  virtual base::Result<void> CloseWebRtc(const base::Context& ctx) = 0;
  virtual std::shared_ptr<MediaRouter> CreateBridge(const base::Context& ctx, const std::string& callId) = 0;
  virtual base::Result<void> Dial(const base::Context& ctx, const std::string& number) = 0;
  virtual base::Result<std::string> FinishTransfer(const base::Context& ctx) = 0;
  virtual std::shared_ptr<SipCall> GetActiveCall() = 0;
  virtual std::shared_ptr<MediaRouter> GetBridge(const std::string& callId) = 0;
  virtual std::shared_ptr<SipCall> GetCall(const std::string& callId) = 0;
  // The named call, or the active call when the id is empty.
  virtual std::shared_ptr<SipCall> GetCallOrActive(const std::string& callId) = 0;
  virtual std::shared_ptr<const SipConfig> GetConfig() = 0;
  virtual std::shared_ptr<SipStack> GetSipStack() = 0;
  virtual std::shared_ptr<SipCall> GetTransferCall() = 0;
  virtual std::shared_ptr<WebRtc> GetWebRtc() = 0;
  virtual void OnCallStateChange(CallCallback cb) = 0;
  virtual base::Result<void> Restart(const base::Context& ctx) = 0;
  virtual void SetWebRtc(std::shared_ptr<WebRtc> webrtc) = 0;
  virtual base::Result<void> Start(const base::Context& ctx, const std::vector<int64_t>& excludedSipPorts) = 0;
  virtual base::Result<std::string> StartTransfer(const base::Context& ctx, const std::string& number) = 0;
  virtual void Stop(const base::Context& ctx) = 0;
  virtual void WebRtcStateChanged(const base::Context& ctx, const std::string& state) = 0;
};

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
  virtual void Stop(const base::Context& ctx) = 0;
};

// One call.
class SipCall {
 public:
  virtual ~SipCall() = default;
  virtual base::Result<void> Answer(const base::Context& ctx) = 0;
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
  virtual void Hold(const base::Context& ctx) = 0;
  virtual void On(SipCallStatus status, CallCallback cb) = 0;
  virtual void OnStateChange(CallCallback cb) = 0;
  virtual base::Result<void> ReinviteWithCodec(const base::Context& ctx, const NegotiatedCodecParams& params) = 0;
  virtual void Resume(const base::Context& ctx) = 0;
  // mode: "all", "2833" or "info".
  virtual base::Result<void> SendDTMF(const base::Context& ctx, const std::string& digits,
                                      const std::string& mode) = 0;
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

// Per-stream packet and byte counters.
class MediaStats {
 public:
  virtual ~MediaStats() = default;
  virtual void AddDropped() = 0;
  virtual void AddReceived() = 0;
  virtual void AddReceivedBytes(uint64_t n) = 0;
  virtual void AddSent() = 0;
  virtual void AddSentBytes(uint64_t n) = 0;
  virtual uint64_t BytesTransferred() = 0;
  virtual void Close() = 0;
  virtual uint64_t PacketsDropped() = 0;
  virtual uint64_t PacketsReceived() = 0;
  virtual uint64_t PacketsSent() = 0;
  virtual void UpdateCallID(const std::string& callId) = 0;
};

// One leg of a call's audio.
class RtpStream {
 public:
  virtual ~RtpStream() = default;
  virtual base::Result<void> Close(const base::Context& ctx) = 0;
  // Counts one dropped packet in the stream's statistics.
  virtual void Drop() = 0;
  virtual Codec GetCodec() = 0;
  virtual int64_t GetLocalPort() = 0;
  virtual int64_t GetRemotePort() = 0;
  virtual std::shared_ptr<MediaStats> GetStats() = 0;
  virtual bool IsReady() = 0;
  // The packets written next come from a new source.
  virtual void NotifyStreamChange() = 0;
  // Returns by the context's deadline.
  virtual base::Result<RtpPacket> Read(const base::Context& ctx) = 0;
  virtual base::Result<void> SetRemoteAddress(const base::Context& ctx, const UDPAddr& addr) = 0;
  virtual base::Result<void> Write(const base::Context& ctx, const RtpPacket& packet) = 0;
  virtual base::Result<void> WriteTelephoneEvent(const base::Context& ctx, uint8_t payloadType,
                                                 const std::vector<uint8_t>& payload, bool marker) = 0;
};

class RtcpStream {
 public:
  virtual ~RtcpStream() = default;
  virtual base::Result<void> Close() = 0;
  virtual int64_t GetLocalPort() = 0;
  virtual int64_t GetRemotePort() = 0;
  virtual bool IsReady() = 0;
  virtual base::Result<std::vector<RtcpPacket>> Read(const base::Context& ctx) = 0;
  virtual base::Result<void> SetRemoteAddress(const UDPAddr& addr) = 0;
  virtual base::Result<void> Write(const base::Context& ctx, const std::vector<RtcpPacket>& packets) = 0;
};

// The bridge between the legs of one call.
class MediaRouter {
 public:
  virtual ~MediaRouter() = default;
  // rtcp may be null.
  virtual base::Result<void> AddStream(const base::Context& ctx, const std::string& id,
                                       std::shared_ptr<RtpStream> rtp, std::shared_ptr<RtcpStream> rtcp) = 0;
  virtual std::shared_ptr<RtpStream> GetRtpStream(const std::string& id) = 0;
  virtual std::vector<std::string> GetStreamIds() = 0;
  virtual void RemoveStream(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<void> Start(const base::Context& ctx) = 0;
  virtual void Stop(const base::Context& ctx) = 0;
};

// A test hook that nothing implements.
class ErrorInjector {
 public:
  virtual ~ErrorInjector() = default;
  virtual bool ShouldDropPacket() = 0;
  virtual base::Error ShouldFailRead() = 0;
  virtual base::Error ShouldFailWrite() = 0;
};

// A capture hook that nothing implements.
class PacketCapture {
 public:
  virtual ~PacketCapture() = default;
  virtual void CaptureIncoming(const std::string& data, const NetAddr& addr) = 0;
  virtual void CaptureOutgoing(const std::string& data, const NetAddr& addr) = 0;
  virtual void Clear() = 0;
  virtual std::vector<CapturedPacket> GetCapturedPackets() = 0;
};

}  // namespace calvox::types
