#pragma once
// The RTP and RTCP packet codec (RFC 3550, header extensions of RFC 8285):
// parsing datagrams into the types:: packet records and writing records back
// into datagrams.
//
// Hot path: ParseRtp reuses the vectors of the record it is given, so a
// reader that keeps one record per stream allocates nothing once the record
// has grown to the stream's packet size; MarshalRtpTo writes into the
// caller's buffer and RestampRtp rewrites source, sequence number and marker
// in place, so forwarding a packet needs neither a copy of the record nor a
// heap buffer. All functions are pure and safe to call from any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/types/media.hpp"
#include "pkg/base/error.hpp"

namespace calvox::media {

// The fixed RTP header: version, flags, payload type, sequence number,
// timestamp and synchronisation source.
constexpr size_t kRtpHeaderSize = 12;
// The first octet of every RTCP header (version) and its 4-byte length unit.
constexpr size_t kRtcpHeaderSize = 4;
// The largest datagram the streams read or write (one Ethernet MTU).
constexpr size_t kMaxDatagramSize = 1500;
// The room a leg that reads datagrams for forwarding keeps after each in its
// buffer, so that the other leg can append what it must (SRTP's
// authentication tag) in place.
constexpr size_t kDatagramRoom = 16;

// Extension profiles of RFC 8285; any other profile is kept as one raw
// extension with id 0.
constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
constexpr uint16_t kTwoByteExtensionProfile = 0x1000;  // the low 4 bits are "appbits"

// Parse errors (compared by identity).
const base::Error& ErrRtpTooShort();      // "rtp: packet too short"
const base::Error& ErrRtpBadVersion();    // "rtp: unsupported version"
const base::Error& ErrRtpBadPadding();    // "rtp: invalid padding"
const base::Error& ErrRtpBadExtension();  // "rtp: invalid header extension"
const base::Error& ErrRtcpTooShort();     // "rtcp: packet too short"
const base::Error& ErrRtcpBadVersion();   // "rtcp: unsupported version"
const base::Error& ErrRtcpBadLength();    // "rtcp: length exceeds datagram"
// Marshal errors.
const base::Error& ErrBufferTooSmall();       // "rtp: buffer too small"
const base::Error& ErrRtpTooManyCsrc();       // "rtp: more than 15 contributing sources"
const base::Error& ErrRtpExtensionInvalid();  // "rtp: extension does not fit its profile"
const base::Error& ErrRtcpBadPacket();        // "rtcp: packet is not a whole RTCP packet"

// ---------------------------------------------------------------- RTP

// Where the parts of an RTP datagram lie.
struct RtpLayout {
  size_t PayloadOffset = 0;  // the header's length, CSRCs and extension included
  size_t PayloadLen = 0;     // without the padding
  uint8_t PaddingSize = 0;
  uint16_t ExtensionProfile = 0;  // 0 without an extension
};
// Checks a datagram as ParseRtp does (the same errors) without copying
// anything out of it.
base::Result<RtpLayout> ScanRtp(const uint8_t* data, size_t len);

// Parses one RTP datagram into out, replacing all its fields (the vectors
// keep their capacity). With padding, out.PaddingSize is the count in the
// last octet and out.Payload excludes the padding. On error out holds
// unspecified contents.
base::Result<void> ParseRtp(const uint8_t* data, size_t len, types::RtpPacket& out);
// The same, into a new record.
base::Result<types::RtpPacket> UnmarshalRtp(const uint8_t* data, size_t len);

// The datagram size MarshalRtpTo writes for p (unchecked: an invalid record
// still gives a size, and MarshalRtpTo then fails).
size_t RtpMarshalSize(const types::RtpPacket& p);
// Writes p as a datagram into buf and gives its length. The CSRC count and
// the extension flag come from the record (CSRC list size, Header.Extension);
// with Header.Padding, PaddingSize (1..255) octets of padding end the packet.
base::Result<size_t> MarshalRtpTo(const types::RtpPacket& p, uint8_t* buf, size_t cap);
// The same, into a new byte vector.
base::Result<std::vector<uint8_t>> MarshalRtp(const types::RtpPacket& p);

// Rewrites the source, sequence number and marker bit of a datagram that
// MarshalRtpTo (or ParseRtp's input) holds: len must be at least
// kRtpHeaderSize.
void RestampRtp(uint8_t* buf, uint32_t ssrc, uint16_t sequenceNumber, bool marker);
// The same, and the timestamp too (for a sender that keeps its own clock).
void RestampRtp(uint8_t* buf, uint32_t ssrc, uint16_t sequenceNumber, uint32_t timestamp, bool marker);
// Rewrites the payload type of such a datagram; the marker bit stays.
void SetRtpPayloadType(uint8_t* buf, uint8_t payloadType);

// Whether a datagram is a STUN message (RFC 5389: the first two bits 0 and
// the magic cookie at octets 4 to 7), such as the ICE checks and keep-alives
// that some phones send to their media ports.
bool IsStun(const uint8_t* data, size_t len);

// ---------------------------------------------------------------- RTCP

// Splits a compound RTCP datagram into its packets, each in its wire form.
// Every packet must carry version 2 and a length inside the datagram; an
// empty datagram is an error. out is cleared first (its capacity kept).
base::Result<void> SplitRtcp(const uint8_t* data, size_t len, std::vector<types::RtcpPacket>& out);
base::Result<std::vector<types::RtcpPacket>> UnmarshalRtcp(const uint8_t* data, size_t len);

// The compound datagram of packets (their wire forms one after the other).
// Every packet must be a whole RTCP packet: version 2, at least 4 octets, a
// multiple of 4 octets, and the length field matching its size.
base::Result<size_t> MarshalRtcpTo(const std::vector<types::RtcpPacket>& packets, uint8_t* buf, size_t cap);
base::Result<std::vector<uint8_t>> MarshalRtcp(const std::vector<types::RtcpPacket>& packets);

}  // namespace calvox::media
