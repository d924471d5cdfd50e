#pragma once
// Media: codecs, RTP and RTCP records, the legs of a call and the bridge between them.
//
// Part of the service's contracts (internal/types/types.hpp gathers them all).
#include "internal/types/common.hpp"

namespace calvox::types {

// An audio codec name: "PCMA", "PCMU", "G722" or "opus"; empty when unknown.
using Codec = std::string;

// "PCMA", "PCMU", "G722", "opus", in this order (a search finds A-law first).
extern const std::vector<Codec> SupportedCodecs;

// RTP payload type to codec: 0 "PCMU", 8 "PCMA", 9 "G722", 96 "opus", 111 "opus".
extern const std::map<int64_t, Codec> PayloadTypeToCodec;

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

// One RTP packet in its wire form, in the buffer of the stream that received
// it and lent for one call: the leg that forwards it rewrites it there (its
// header, and its length into the room that follows it, as SRTP's tag
// does), so that a packet goes from the socket read to the send in one
// buffer. The stream that hands one over has checked that it is a whole RTP
// packet (as the parser would take it) and found where its payload lies.
struct RtpDatagram {
  uint8_t* Data = nullptr;
  size_t Len = 0;            // the packet's bytes
  size_t Cap = 0;            // the buffer's: Cap - Len bytes of room follow the packet
  size_t PayloadOffset = 0;  // the header's length, CSRCs and extension included
  size_t PayloadLen = 0;     // the payload's, without the padding

  uint8_t PayloadType() const { return Data[1] & 0x7F; }
  bool Marker() const { return (Data[1] & 0x80) != 0; }
  uint16_t SequenceNumber() const { return static_cast<uint16_t>((Data[2] << 8) | Data[3]); }
  uint32_t Timestamp() const { return word(4); }
  uint32_t SSRC() const { return word(8); }
  const uint8_t* Payload() const { return Data + PayloadOffset; }

 private:
  uint32_t word(size_t at) const {
    return (uint32_t{Data[at]} << 24) | (uint32_t{Data[at + 1]} << 16) | (uint32_t{Data[at + 2]} << 8) | Data[at + 3];
  }
};

// One RTCP packet in its wire form (its own header included).
struct RtcpPacket {
  std::vector<uint8_t> Raw;
  // The packet type octet (200 SR, 201 RR, ...), 0 when too short.
  uint8_t PacketType() const { return Raw.size() >= 2 ? Raw[1] : 0; }
  bool operator==(const RtcpPacket&) const = default;
};

// The codec agreed with the browser.
struct NegotiatedCodecParams {
  uint8_t PayloadType = 0;
  std::string MimeType;
  uint32_t ClockRate = 0;  // Hz
  std::string Fmtp;
  bool operator==(const NegotiatedCodecParams&) const = default;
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
  // Reports the counters again after Close (a leg that joins a bridge again
  // after it left); does nothing while they are reported.
  virtual void Register() = 0;
};

// Takes the packets of a stream that hands them over as they arrive.
class RtpSink {
 public:
  virtual ~RtpSink() = default;
  // On the stream's receiving thread, one packet at a time; the record is
  // the stream's and is valid only during the call.
  virtual void OnRtp(RtpPacket& packet) = 0;
  // Whether the sink takes the packets in their wire form (OnDatagram) in
  // place of records; asked once, when the stream takes the sink.
  virtual bool TakesDatagrams() { return false; }
  // As OnRtp, with the packet in the stream's buffer, which the sink may
  // rewrite in place.
  virtual void OnDatagram(RtpDatagram&) {}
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
  // The next packet, or no packet and no error when the context's deadline
  // passed first; returns by that deadline.
  virtual base::Result<std::optional<RtpPacket>> Read(const base::Context& ctx) = 0;
  // The same into out, whose vectors keep their capacity: true with a
  // packet, false when the deadline passed first (out then holds unspecified
  // contents). A reader that keeps one record per leg allocates nothing per
  // packet where the stream overrides this; the default moves Read's record.
  virtual base::Result<bool> ReadInto(const base::Context& ctx, RtpPacket& out);
  // A stream that receives on a thread of its own may hand every packet to
  // sink there, as it arrives, instead of keeping it for Read: true when it
  // took the sink (Read then gets nothing until the sink is taken back). A
  // call with null takes the sink back and returns once no call into it
  // runs; it must not be made from inside the sink. The default takes none.
  virtual bool SetSink(std::shared_ptr<RtpSink> sink) { return sink == nullptr; }
  virtual base::Result<void> SetRemoteAddress(const base::Context& ctx, const UDPAddr& addr) = 0;
  virtual base::Result<void> Write(const base::Context& ctx, const RtpPacket& packet) = 0;
  // Whether WriteDatagram sends packets from their own buffer; a stream that
  // does not is written records (Write).
  virtual bool WritesDatagrams() { return false; }
  // Write of the packet that the datagram holds, sent from its buffer after
  // rewriting it there (the datagram is the caller's no more after the call).
  // The default refuses: only a stream that WritesDatagrams takes it.
  virtual base::Result<void> WriteDatagram(const base::Context& ctx, RtpDatagram& datagram);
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
  virtual base::Result<void> AddStream(const base::Context& ctx, const std::string& id, std::shared_ptr<RtpStream> rtp,
                                       std::shared_ptr<RtcpStream> rtcp) = 0;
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
  virtual base::Result<void> ShouldFailRead() = 0;
  virtual base::Result<void> ShouldFailWrite() = 0;
};

}  // namespace calvox::types
