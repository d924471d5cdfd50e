#pragma once
// GoogleMock fakes of every contract in internal/types/types.hpp, for the
// tests of the components that hold these interfaces. Include only from tests.
//
// Operations returning base::Result<T> with a non-void T have no default
// action: give one with ON_CALL/EXPECT_CALL before they are called.
#include <gmock/gmock.h>

#include "internal/types/types.hpp"

namespace calvox::types {

class MockBucket : public Bucket {
 public:
  MOCK_METHOD(void, ClearCallbacks, (), (override));
  MOCK_METHOD(base::Result<void>, Del, (const std::string& key), (override));
  MOCK_METHOD(TextMap, Get, (), (override));
  MOCK_METHOD((std::map<std::string, BucketEntry>), GetEntries, (), (override));
  MOCK_METHOD((std::map<std::string, base::WallTime>), GetKeyTimes, (), (override));
  MOCK_METHOD(std::string, GetName, (), (override));
  MOCK_METHOD(void, OnChange, (BucketChangeCallback cb), (override));
  MOCK_METHOD(base::Result<void>, Put, (const std::string& key, const std::string& value), (override));
};

class MockNATSClient : public NATSClient {
 public:
  MOCK_METHOD(natsConnection*, Conn, (), (override));
  MOCK_METHOD(base::Result<std::shared_ptr<Bucket>>, NewAliveBucket, (int64_t keepaliveIntervalSeconds), (override));
  MOCK_METHOD(base::Result<std::shared_ptr<Bucket>>, NewRoutingBucket, (), (override));
  MOCK_METHOD(base::Result<std::shared_ptr<Bucket>>, NewSoftphonesBucket, (), (override));
  MOCK_METHOD(base::Result<void>, Publish, (const std::string& subject, const std::string& data), (override));
  MOCK_METHOD(base::Result<std::string>, Request,
              (const std::string& subject, const std::string& data, base::Duration timeout), (override));
  MOCK_METHOD(void, Stop, (), (override));
  MOCK_METHOD(base::Result<void>, Subscribe, (const std::string& subject, NatsOnMessageCallback cb), (override));
  MOCK_METHOD(base::Result<void>, SubscribeRequests, (const std::string& subject, NatsOnRequestCallback cb),
              (override));
};

class MockRouter : public Router {
 public:
  MOCK_METHOD(std::shared_ptr<Bucket>, GetAliveBucket, (), (override));
  MOCK_METHOD(std::shared_ptr<Bucket>, GetRoutingBucket, (), (override));
  MOCK_METHOD(std::string, GetRunLocation, (const std::string& ip), (override));
  MOCK_METHOD(std::shared_ptr<Bucket>, GetSoftphonesBucket, (), (override));
};

class MockUDPConnection : public UDPConnection {
 public:
  MOCK_METHOD(base::Result<void>, Close, (), (override));
  MOCK_METHOD(NetAddr, LocalAddr, (), (override));
  MOCK_METHOD(base::Result<UDPReadResult>, ReadFrom, (char* buf, size_t len), (override));
  MOCK_METHOD(base::Result<UDPReadResult>, ReadFromUDP, (char* buf, size_t len), (override));
  MOCK_METHOD(base::Result<void>, SetDeadline, (base::TimePoint t), (override));
  MOCK_METHOD(base::Result<void>, SetReadDeadline, (base::TimePoint t), (override));
  MOCK_METHOD(base::Result<void>, SetWriteDeadline, (base::TimePoint t), (override));
  MOCK_METHOD(base::Result<size_t>, WriteTo, (const char* data, size_t len, const NetAddr& addr), (override));
  MOCK_METHOD(base::Result<size_t>, WriteToUDP, (const char* data, size_t len, const UDPAddr& addr), (override));
};

class MockNetworkProvider : public NetworkProvider {
 public:
  MOCK_METHOD(base::Result<int64_t>, GetConnectionPort, (const std::shared_ptr<UDPConnection>& conn), (override));
  MOCK_METHOD(base::Result<UDPAddr>, GetLocalAddress, (int64_t port), (override));
  MOCK_METHOD(LocalIPResult, GetLocalIP, (), (override));
  MOCK_METHOD(int64_t, GetMediaMaxPort, (), (override));
  MOCK_METHOD(int64_t, GetMediaMinPort, (), (override));
  MOCK_METHOD(int64_t, GetSipMaxPort, (), (override));
  MOCK_METHOD(int64_t, GetSipMinPort, (), (override));
  MOCK_METHOD(base::Result<std::shared_ptr<UDPConnection>>, ListenUDP,
              (const std::string& network, const UDPAddr& laddr), (override));
  MOCK_METHOD(void, SetPacketCapture, (std::shared_ptr<PacketCapture> capture), (override));
};

class MockManager : public Manager {
 public:
  MOCK_METHOD((std::map<std::string, std::shared_ptr<CalVox>>), GetRunningCalVoxs, (), (override));
  MOCK_METHOD(std::vector<int64_t>, GetUsedSipPorts, (), (override));
  MOCK_METHOD(void, ManageCalVoxs, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Result<void>, RestartCalVox, (const base::Context& ctx, const std::string& userHash), (override));
  MOCK_METHOD(void, Start, (const base::Context& ctx), (override));
  MOCK_METHOD(void, Stop, (const base::Context& ctx), (override));
};

class MockCalVox : public CalVox {
 public:
  MOCK_METHOD(base::Result<void>, CloseWebRtc, (const base::Context& ctx), (override));
  MOCK_METHOD(std::shared_ptr<MediaRouter>, CreateBridge, (const base::Context& ctx, const std::string& callId),
              (override));
  MOCK_METHOD(base::Result<void>, Dial, (const base::Context& ctx, const std::string& number), (override));
  MOCK_METHOD(base::Result<std::string>, FinishTransfer, (const base::Context& ctx), (override));
  MOCK_METHOD(std::shared_ptr<SipCall>, GetActiveCall, (), (override));
  MOCK_METHOD(std::shared_ptr<MediaRouter>, GetBridge, (const std::string& callId), (override));
  MOCK_METHOD(std::shared_ptr<SipCall>, GetCall, (const std::string& callId), (override));
  MOCK_METHOD(std::shared_ptr<SipCall>, GetCallOrActive, (const std::string& callId), (override));
  MOCK_METHOD(std::shared_ptr<const SipConfig>, GetConfig, (), (override));
  MOCK_METHOD(std::shared_ptr<SipStack>, GetSipStack, (), (override));
  MOCK_METHOD(std::shared_ptr<SipCall>, GetTransferCall, (), (override));
  MOCK_METHOD(std::shared_ptr<WebRtc>, GetWebRtc, (), (override));
  MOCK_METHOD(void, OnCallStateChange, (CallCallback cb), (override));
  MOCK_METHOD(base::Result<void>, Restart, (const base::Context& ctx), (override));
  MOCK_METHOD(void, SetWebRtc, (std::shared_ptr<WebRtc> webrtc), (override));
  MOCK_METHOD(base::Result<void>, Start, (const base::Context& ctx, const std::vector<int64_t>& excludedSipPorts),
              (override));
  MOCK_METHOD(base::Result<std::string>, StartTransfer, (const base::Context& ctx, const std::string& number),
              (override));
  MOCK_METHOD(void, Stop, (const base::Context& ctx), (override));
  MOCK_METHOD(void, WebRtcStateChanged, (const base::Context& ctx, const std::string& state), (override));
};

class MockSipStack : public SipStack {
 public:
  MOCK_METHOD(base::Result<std::shared_ptr<SipCall>>, Dial, (const base::Context& ctx, const std::string& number),
              (override));
  MOCK_METHOD(std::shared_ptr<SipCall>, GetActiveCall, (), (override));
  MOCK_METHOD(std::shared_ptr<SipCall>, GetCall, (const std::string& callId), (override));
  MOCK_METHOD((std::map<std::string, std::shared_ptr<SipCall>>), GetCalls, (), (override));
  MOCK_METHOD(std::shared_ptr<const SipConfig>, GetConfig, (), (override));
  MOCK_METHOD(int64_t, GetExpires, (), (override));
  MOCK_METHOD(int64_t, GetPort, (), (override));
  MOCK_METHOD(void, OnError, (ErrorCallback cb), (override));
  MOCK_METHOD(void, OnIncomingCall, (CallCallback cb), (override));
  MOCK_METHOD(void, OnStateChange, (CallCallback cb), (override));
  MOCK_METHOD(void, RemoveCall, (const std::string& callId), (override));
  MOCK_METHOD(void, SetActiveCallId, (const std::string& callId), (override));
  MOCK_METHOD(base::Result<void>, Start, (const base::Context& ctx, const std::vector<int64_t>& excludedPorts),
              (override));
  MOCK_METHOD(void, Stop, (const base::Context& ctx), (override));
};

class MockSipCall : public SipCall {
 public:
  MOCK_METHOD(base::Result<void>, Answer, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Result<void>, Cancel, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Result<void>, Dial, (const base::Context& ctx), (override));
  MOCK_METHOD(Codec, GetCodec, (), (override));
  MOCK_METHOD(CallDirection, GetDirection, (), (override));
  MOCK_METHOD(std::string, GetFailedReason, (), (override));
  MOCK_METHOD(std::string, GetID, (), (override));
  MOCK_METHOD(std::shared_ptr<RtcpStream>, GetRtcpStream, (), (override));
  MOCK_METHOD(std::shared_ptr<RtpStream>, GetRtpStream, (), (override));
  MOCK_METHOD(std::shared_ptr<SipSession>, GetSession, (), (override));
  MOCK_METHOD(SipCallStatus, GetStatus, (), (override));
  MOCK_METHOD(std::string, GetStatusString, (), (override));
  MOCK_METHOD(base::Result<void>, Hangup, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Result<void>, HangupWithReason, (const base::Context& ctx, const std::string& reason), (override));
  MOCK_METHOD(base::Result<void>, Hold, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Result<std::string>, AnswerOffer, (const base::Context& ctx, const std::string& offer), (override));
  MOCK_METHOD(void, On, (SipCallStatus status, CallCallback cb), (override));
  MOCK_METHOD(void, OnStateChange, (CallCallback cb), (override));
  MOCK_METHOD(base::Result<void>, ReinviteWithCodec, (const base::Context& ctx, const NegotiatedCodecParams& params),
              (override));
  MOCK_METHOD(base::Result<void>, Resume, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Result<void>, SendDTMF,
              (const base::Context& ctx, const std::string& digits, const std::string& mode), (override));
  MOCK_METHOD(void, SetStatus, (SipCallStatus status), (override));
  MOCK_METHOD(base::Result<void>, Transfer, (const base::Context& ctx, const braxo::sip::Uri& target), (override));
};

class MockSipSession : public SipSession {
 public:
  MOCK_METHOD(base::Result<void>, AnswerSDP, (const base::Context& ctx, const std::string& sdp), (override));
  MOCK_METHOD(base::Result<void>, Close, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Result<void>, CloseWithReason, (const base::Context& ctx, const std::string& reason), (override));
  MOCK_METHOD(std::shared_ptr<braxo::DialogServerCache>, GetDialogServer, (), (override));
  MOCK_METHOD(std::string, GetId, (), (override));
  MOCK_METHOD(std::shared_ptr<braxo::sip::Response>, GetInviteResponse, (), (override));
  MOCK_METHOD(std::shared_ptr<braxo::sip::Request>, GetRequest, (), (override));
  MOCK_METHOD(std::string, GetType, (), (override));
  MOCK_METHOD(base::Result<void>, InviteAsync,
              (const base::Context& ctx, const std::string& sdp, std::shared_ptr<braxo::sip::CallIDHeader> callId,
               InviteCallbacks callbacks),
              (override));
  MOCK_METHOD(base::Result<void>, SendInfo,
              (const base::Context& ctx, const std::string& contentType, const std::string& body), (override));
  MOCK_METHOD(base::Result<std::shared_ptr<braxo::sip::Response>>, SendReinvite,
              (const base::Context& ctx, const std::string& sdp), (override));
  MOCK_METHOD(base::Result<void>, SendRequest, (const base::Context& ctx, const std::string& method), (override));
  MOCK_METHOD(base::Result<void>, SendStatus,
              (const base::Context& ctx, int status, const std::string& reason, const std::string& body,
               const std::vector<std::shared_ptr<braxo::sip::Header>>& headers),
              (override));
  MOCK_METHOD(base::Result<std::shared_ptr<braxo::sip::Response>>, Transfer,
              (const base::Context& ctx, const braxo::sip::Uri& target), (override));
};

class MockSipFactory : public SipFactory {
 public:
  MOCK_METHOD(base::Result<std::shared_ptr<braxo::Client>>, CreateClient,
              (const std::shared_ptr<braxo::UserAgent>& ua, const std::vector<ClientOption>& options), (override));
  MOCK_METHOD(base::Result<std::shared_ptr<braxo::DialogClientCache>>, CreateDialogClient,
              (const std::shared_ptr<braxo::Client>& client, const braxo::sip::ContactHeader& contact), (override));
  MOCK_METHOD(std::shared_ptr<SipSession>, CreateOutgoingSession,
              (const base::Logger& log, const braxo::DialogUA& dialogUA, const braxo::sip::Uri& recipient,
               std::shared_ptr<const SipConfig> config),
              (override));
  MOCK_METHOD(base::Result<std::shared_ptr<braxo::Server>>, CreateServer, (const std::shared_ptr<braxo::UserAgent>& ua),
              (override));
  MOCK_METHOD(base::Result<std::shared_ptr<braxo::UserAgent>>, CreateUserAgent, (const std::string& hostname),
              (override));
};

class MockWebRtc : public WebRtc {
 public:
  MOCK_METHOD(base::Result<void>, Close, (const base::Context& ctx), (override));
  MOCK_METHOD(Codec, GetCodec, (), (override));
  MOCK_METHOD(WebRtcPeerState, GetConnectionState, (), (override));
  MOCK_METHOD(WebRtcIceState, GetIceConnectionState, (), (override));
  MOCK_METHOD(NegotiatedCodecParams, GetNegotiatedCodecParams, (), (override));
  MOCK_METHOD(std::shared_ptr<RtcpStream>, GetRtcpStream, (), (override));
  MOCK_METHOD(std::shared_ptr<RtpStream>, GetRtpStream, (), (override));
  MOCK_METHOD(std::string, GetStateString, (), (override));
  MOCK_METHOD(std::string, GetWebRtcPath, (), (override));
  MOCK_METHOD(base::Result<std::vector<IceCandidateInit>>, HandleCandidates,
              (const base::Context& ctx, const std::vector<std::string>& candidates), (override));
  MOCK_METHOD(base::Result<std::string>, HandleSdp,
              (const base::Context& ctx, std::shared_ptr<const WebRtcSdpMessage> msg), (override));
};

class MockMediaStats : public MediaStats {
 public:
  MOCK_METHOD(void, AddDropped, (), (override));
  MOCK_METHOD(void, AddReceived, (), (override));
  MOCK_METHOD(void, AddReceivedBytes, (uint64_t n), (override));
  MOCK_METHOD(void, AddSent, (), (override));
  MOCK_METHOD(void, AddSentBytes, (uint64_t n), (override));
  MOCK_METHOD(uint64_t, BytesTransferred, (), (override));
  MOCK_METHOD(void, Close, (), (override));
  MOCK_METHOD(uint64_t, PacketsDropped, (), (override));
  MOCK_METHOD(uint64_t, PacketsReceived, (), (override));
  MOCK_METHOD(uint64_t, PacketsSent, (), (override));
  MOCK_METHOD(void, UpdateCallID, (const std::string& callId), (override));
  MOCK_METHOD(void, Register, (), (override));
};

class MockRtpStream : public RtpStream {
 public:
  MOCK_METHOD(base::Result<void>, Close, (const base::Context& ctx), (override));
  MOCK_METHOD(void, Drop, (), (override));
  MOCK_METHOD(Codec, GetCodec, (), (override));
  MOCK_METHOD(int64_t, GetLocalPort, (), (override));
  MOCK_METHOD(int64_t, GetRemotePort, (), (override));
  MOCK_METHOD(std::shared_ptr<MediaStats>, GetStats, (), (override));
  MOCK_METHOD(bool, IsReady, (), (override));
  MOCK_METHOD(void, NotifyStreamChange, (), (override));
  MOCK_METHOD(base::Result<std::optional<RtpPacket>>, Read, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Result<void>, SetRemoteAddress, (const base::Context& ctx, const UDPAddr& addr), (override));
  MOCK_METHOD(base::Result<void>, Write, (const base::Context& ctx, const RtpPacket& packet), (override));
  MOCK_METHOD(base::Result<void>, WriteTelephoneEvent,
              (const base::Context& ctx, uint8_t payloadType, const std::vector<uint8_t>& payload, bool marker),
              (override));
};

class MockRtcpStream : public RtcpStream {
 public:
  MOCK_METHOD(base::Result<void>, Close, (), (override));
  MOCK_METHOD(int64_t, GetLocalPort, (), (override));
  MOCK_METHOD(int64_t, GetRemotePort, (), (override));
  MOCK_METHOD(bool, IsReady, (), (override));
  MOCK_METHOD(base::Result<std::vector<RtcpPacket>>, Read, (const base::Context& ctx), (override));
  MOCK_METHOD(base::Result<void>, SetRemoteAddress, (const UDPAddr& addr), (override));
  MOCK_METHOD(base::Result<void>, Write, (const base::Context& ctx, const std::vector<RtcpPacket>& packets),
              (override));
};

class MockMediaRouter : public MediaRouter {
 public:
  MOCK_METHOD(base::Result<void>, AddStream,
              (const base::Context& ctx, const std::string& id, std::shared_ptr<RtpStream> rtp,
               std::shared_ptr<RtcpStream> rtcp),
              (override));
  MOCK_METHOD(std::shared_ptr<RtpStream>, GetRtpStream, (const std::string& id), (override));
  MOCK_METHOD(std::vector<std::string>, GetStreamIds, (), (override));
  MOCK_METHOD(void, RemoveStream, (const base::Context& ctx, const std::string& id), (override));
  MOCK_METHOD(base::Result<void>, Start, (const base::Context& ctx), (override));
  MOCK_METHOD(void, Stop, (const base::Context& ctx), (override));
};

class MockErrorInjector : public ErrorInjector {
 public:
  MOCK_METHOD(bool, ShouldDropPacket, (), (override));
  MOCK_METHOD(base::Result<void>, ShouldFailRead, (), (override));
  MOCK_METHOD(base::Result<void>, ShouldFailWrite, (), (override));
};

class MockPacketCapture : public PacketCapture {
 public:
  MOCK_METHOD(void, CaptureIncoming, (const std::string& data, const NetAddr& addr), (override));
  MOCK_METHOD(void, CaptureOutgoing, (const std::string& data, const NetAddr& addr), (override));
  MOCK_METHOD(void, Clear, (), (override));
  MOCK_METHOD(std::vector<CapturedPacket>, GetCapturedPackets, (), (override));
};

}  // namespace calvox::types
