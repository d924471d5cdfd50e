#pragma once
// The browser's audio as the "webrtc" leg of a call's bridge: RtpStream
// wraps the local track (what we send) and the remote track (what the
// browser sends), RtcpStream the connection's RTCP path. Written packets come
// from the "sip" or "tone" leg and are renumbered with the stream's own
// continuous sequence numbers and timestamps, the first packet of every new
// source marked, so that the browser hears one stream.
//
// Lock order: RtpStream::sinkMu_ → RtpStream::mu_; mu_ and RtcpStream::mu_
// are leaves. mu_ guards the
// track references and the renumbering state; reading the remote track and
// writing to the local track run after it is released. Neither stream owns
// the peer connection: WebRtc closes it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/types/media.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/time.hpp"

namespace calvox::webrtc {

// The track and transport faces the streams need of the peer connection
// (the peer connection implements them; tests give fakes).
class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  // Sends one plain RTP datagram of len bytes, protected on the way in its
  // own buffer of cap bytes (which needs kRtpTrailerRoom bytes after it):
  // the buffer may change.
  virtual base::Result<void> WriteRtp(uint8_t* datagram, size_t len, size_t cap) = 0;
  // The SSRC the answer announced: every packet goes out with it.
  virtual uint32_t Ssrc() = 0;
  // The browser's telephone-event payload type, -1 when it has none.
  virtual int TelephoneEventPayloadType() = 0;
};

class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  virtual std::string Kind() = 0;      // "audio"
  virtual std::string MimeType() = 0;  // "audio/PCMA"
  virtual uint32_t ClockRate() = 0;
  // The next datagram; nullopt when the deadline passes first; an error once
  // the track has ended.
  virtual base::Result<std::optional<std::vector<uint8_t>>> ReadRtp(base::TimePoint deadline) = 0;
  virtual int TelephoneEventPayloadType() = 0;
  // While a handler is set, the datagrams ReadRtp would give go to it on the
  // receiving thread as they arrive (each valid only during the call, in a
  // buffer of cap bytes that the handler may change): true when the track
  // can do that. Returns once no call into the handler it replaces runs. The
  // default cannot.
  using DatagramHandler = std::function<void(uint8_t* data, size_t len, size_t cap)>;
  virtual bool SetDatagramHandler(DatagramHandler handler) { return handler == nullptr; }
};

// The sender's view of the selected ICE candidate pair.
class RtpSender {
 public:
  virtual ~RtpSender() = default;
  // Local and remote port of the selected pair, if one is selected.
  virtual std::optional<std::pair<uint16_t, uint16_t>> SelectedPorts() = 0;
};

class RtcpTransport {
 public:
  virtual ~RtcpTransport() = default;
  virtual base::Result<void> WriteRtcp(std::vector<uint8_t>& datagram) = 0;
};

// The payload type the SIP side uses for telephone events.
inline constexpr uint8_t kSipTelephoneEventPt = 101;
// The room a local track's writer leaves after a packet for its protection.
inline constexpr size_t kRtpTrailerRoom = 16;

class RtpStream final : public types::RtpStream {
 public:
  RtpStream(std::shared_ptr<LocalTrack> localTrack, std::shared_ptr<RtpSender> sender,
            std::shared_ptr<types::MediaStats> stats);

  base::Result<void> Close(const base::Context& ctx) override;
  void Drop() override;
  types::Codec GetCodec() override;
  int64_t GetLocalPort() override;
  int64_t GetRemotePort() override;
  std::shared_ptr<types::MediaStats> GetStats() override;
  bool IsReady() override;
  void NotifyStreamChange() override;
  base::Result<std::optional<types::RtpPacket>> Read(const base::Context& ctx) override;
  // Parses into out, reusing its vectors: no allocation per packet here.
  base::Result<bool> ReadInto(const base::Context& ctx, types::RtpPacket& out) override;
  // Takes sink when the remote track can hand its datagrams over as they
  // arrive (the peer connection's can): each is checked as ReadInto parses it
  // and given to sink on the peer connection's I/O thread, in the buffer it
  // was unprotected in when the sink takes datagrams, parsed otherwise. A
  // remote track set later takes the sink over.
  bool SetSink(std::shared_ptr<types::RtpSink> sink) override;
  base::Result<void> SetRemoteAddress(const base::Context& ctx, const types::UDPAddr& addr) override;
  base::Result<void> Write(const base::Context& ctx, const types::RtpPacket& packet) override;
  // Write of a datagram, renumbered and protected in its own buffer when it
  // has the room (kRtpTrailerRoom), in a copy otherwise.
  bool WritesDatagrams() override { return true; }
  base::Result<void> WriteDatagram(const base::Context& ctx, types::RtpDatagram& datagram) override;
  base::Result<void> WriteTelephoneEvent(const base::Context& ctx, uint8_t payloadType,
                                         const std::vector<uint8_t>& payload, bool marker) override;

  void SetRemoteTrack(std::shared_ptr<RemoteTrack> track);
  void SetReceiver(std::shared_ptr<void> receiver);
  void SetLocalAddress(const types::UDPAddr& addr);
  void SetClockRate(uint32_t clockRate);
  void ReplaceLocalTrack(std::shared_ptr<LocalTrack> track, std::shared_ptr<RtpSender> sender);

  // The renumbered header of the next written packet (exposed for tests).
  struct Stamp {
    uint32_t Ssrc;
    uint16_t SequenceNumber;
    uint32_t Timestamp;
    bool Marker;
  };
  Stamp updatePacket(const types::RtpPacket& in);

 private:
  Stamp updatePacketLocked(uint32_t ssrc, bool marker, const uint8_t* payload, size_t payloadLen) REQUIRES(mu_);
  // What a written packet goes out as: the track, its payload type there
  // and its renumbered header.
  struct Outgoing {
    std::shared_ptr<LocalTrack> track;
    std::shared_ptr<types::MediaStats> stats;
    uint8_t payloadType;
    Stamp stamp;
  };
  // The numbering of a packet with these header fields: an error without a
  // local track, nothing for a payload type the browser does not take.
  base::Result<std::optional<Outgoing>> number(uint8_t payloadType, uint32_t ssrc, bool marker, const uint8_t* payload,
                                               size_t payloadLen);
  // Rewrites the header of the plain packet at buf as o says and sends it
  // (protected in buf's cap bytes).
  static base::Result<void> send(const Outgoing& o, uint8_t* buf, size_t len, size_t cap);
  // A datagram of track as the bridge's record, counted in stats: false when
  // it is no RTP.
  static bool acceptDatagram(RemoteTrack& track, const uint8_t* data, size_t len, types::RtpPacket& out,
                             types::MediaStats* stats);
  // The same in place: the datagram checked, its telephone events given the
  // SIP side's payload type.
  static bool acceptDatagram(RemoteTrack& track, uint8_t* data, size_t len, size_t cap, types::RtpDatagram& out,
                             types::MediaStats* stats);
  // Puts sink's handler on track (or takes it off with a null sink).
  bool attachSink(const std::shared_ptr<RemoteTrack>& track, const std::shared_ptr<types::RtpSink>& sink);

  base::Mutex sinkMu_ ACQUIRED_BEFORE(mu_);  // orders sink changes; taken before mu_
  std::shared_ptr<types::RtpSink> sink_ GUARDED_BY(sinkMu_);
  base::SharedMutex mu_;
  std::shared_ptr<LocalTrack> localTrack_ GUARDED_BY(mu_);
  std::shared_ptr<RemoteTrack> remoteTrack_ GUARDED_BY(mu_);
  std::shared_ptr<RtpSender> sender_ GUARDED_BY(mu_);
  std::shared_ptr<void> receiver_ GUARDED_BY(mu_);
  std::optional<types::UDPAddr> localAddr_ GUARDED_BY(mu_), remoteAddr_ GUARDED_BY(mu_);
  bool initialized_ GUARDED_BY(mu_) = false;
  uint32_t ssrc_ GUARDED_BY(mu_) = 0;
  uint32_t prevSsrc_ GUARDED_BY(mu_) = 0;
  uint16_t SeqNum GUARDED_BY(mu_) = 0;
  uint32_t Timestamp GUARDED_BY(mu_) = 0;
  uint32_t clockRate_ GUARDED_BY(mu_) = 8000;
  bool streamChanged_ GUARDED_BY(mu_) = false;
  // IsReady's answer (both tracks present), set under mu_ with them, so that
  // a writer asks it per packet without the lock.
  std::atomic<bool> ready_{false};
  std::shared_ptr<types::MediaStats> stats_;
};

// Samples in one Opus packet from its table-of-contents byte (RFC 6716);
// 960 for an empty payload.
uint32_t OpusSamples(const uint8_t* payload, size_t len);
uint32_t OpusSamples(const std::vector<uint8_t>& payload);

class RtcpStream final : public types::RtcpStream {
 public:
  RtcpStream(std::shared_ptr<RtcpTransport> connection, std::shared_ptr<RtpSender> sender);

  base::Result<void> Close() override;
  int64_t GetLocalPort() override;
  int64_t GetRemotePort() override;
  bool IsReady() override;
  base::Result<std::vector<types::RtcpPacket>> Read(const base::Context& ctx) override;
  base::Result<void> SetRemoteAddress(const types::UDPAddr& addr) override;
  base::Result<void> Write(const base::Context& ctx, const std::vector<types::RtcpPacket>& packets) override;
  void SetLocalAddress(const types::UDPAddr& addr);

 private:
  base::SharedMutex mu_;
  std::shared_ptr<RtcpTransport> connection_ GUARDED_BY(mu_);
  std::shared_ptr<RtpSender> sender_ GUARDED_BY(mu_);
  std::optional<types::UDPAddr> localAddr_ GUARDED_BY(mu_), remoteAddr_ GUARDED_BY(mu_);
};

// NewWebRtcRtpStream: statistics of the stream "streamID" for the user and
// the call, the local track and its sender.
std::shared_ptr<RtpStream> NewWebRtcRtpStream(std::shared_ptr<LocalTrack> localTrack, std::shared_ptr<RtpSender> sender,
                                              const std::string& userName, const std::string& userHash,
                                              const std::string& streamID, const std::optional<std::string>& callID);
std::shared_ptr<RtcpStream> NewWebRtcRtcpStream(std::shared_ptr<RtcpTransport> connection,
                                                std::shared_ptr<RtpSender> sender);

}  // namespace calvox::webrtc
