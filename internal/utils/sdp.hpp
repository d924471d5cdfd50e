#pragma once
// A reader of SDP session descriptions (RFC 8866), shared by the browser's
// WebRTC offers and the PBX's SIP bodies. It keeps what the service reads:
// the session-level lines, the connection data, and the media sections with
// port, protocol, formats and their attributes as ordered name/value lists;
// rtpmap and fmtp values are read by the helpers below.
//
// The reader is strict: a description that breaks the line grammar is refused
// with an error naming the line ("sdp: line 3: ..."), never read half-way.
// Lines end in LF or CR LF (the last one may lack its end); empty lines are
// skipped. Control characters inside a line, an unknown line type, a repeated
// single-valued line and a session-only line inside a media section are
// errors. Texts longer than kMaxSdpSize are refused unread.
//
// Everything here is stateless and safe from any task.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace calvox::utils {

inline constexpr size_t kMaxSdpSize = 128 * 1024;

// "a=<Name>" or "a=<Name>:<Value>"; Value is empty in the first form.
struct SdpAttribute {
  std::string Name;
  std::string Value;
  bool operator==(const SdpAttribute&) const = default;
};

// "c=<NetType> <AddrType> [<Address>]". Address keeps a multicast suffix
// ("/ttl[/n]") as written and is empty when the line has only two fields.
struct SdpConnection {
  std::string NetType;
  std::string AddrType;
  std::string Address;
  bool operator==(const SdpConnection&) const = default;
};

// "o=<Username> <SessionId> <SessionVersion> <NetType> <AddrType> <Address>".
// SessionId and SessionVersion are decimal digits, kept as written.
struct SdpOrigin {
  std::string Username;
  std::string SessionId;
  std::string SessionVersion;
  std::string NetType;
  std::string AddrType;
  std::string Address;
  bool operator==(const SdpOrigin&) const = default;
};

// "t=<start> <stop>" followed by its "r=" lines.
struct SdpTiming {
  std::string Timing;
  std::vector<std::string> Repeats;
  bool operator==(const SdpTiming&) const = default;
};

// One media section: "m=<Media> <Port>[/<PortCount>] <Proto> <format>..."
// and the lines up to the next "m=".
struct MediaDescription {
  std::string Media;
  uint16_t Port = 0;
  uint32_t PortCount = 0;  // 0 when the line has no "/<count>"
  std::string Proto;
  std::vector<std::string> Formats;  // at least one, as written
  std::optional<std::string> Information;
  std::vector<SdpConnection> Connections;
  std::vector<std::string> Bandwidths;  // "b=" values as written
  std::optional<std::string> Key;
  std::vector<SdpAttribute> Attributes;

  // The first attribute of that name, or nullptr.
  const SdpAttribute* Attribute(std::string_view name) const;
  // The values of every attribute of that name, in order.
  std::vector<std::string_view> AttributeValues(std::string_view name) const;
  bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription {
  SdpOrigin Origin;
  std::string SessionName;
  std::optional<std::string> Information;
  std::optional<std::string> Uri;
  std::vector<std::string> Emails;
  std::vector<std::string> Phones;
  std::optional<SdpConnection> Connection;
  std::vector<std::string> Bandwidths;
  std::vector<SdpTiming> Timings;
  std::optional<std::string> TimeZones;
  std::optional<std::string> Key;
  std::vector<SdpAttribute> Attributes;
  std::vector<MediaDescription> Media;

  const SdpAttribute* Attribute(std::string_view name) const;
  std::vector<std::string_view> AttributeValues(std::string_view name) const;

  // The description written back, every line ended by CR LF, in the order of
  // the grammar ("v=0" first). Reading it again gives an equal description.
  std::string String() const;
  bool operator==(const SessionDescription&) const = default;
};

// Reads a whole session description. Required: "v=0", then "o=" and "s=" in
// that order as the first three lines.
base::Result<SessionDescription> ParseSdp(std::string_view text);

// "a=rtpmap:<PayloadType> <EncodingName>/<ClockRate>[/<Channels>]".
struct SdpRtpMap {
  uint8_t PayloadType = 0;  // 0..127
  std::string EncodingName;
  uint32_t ClockRate = 0;
  uint32_t Channels = 0;  // 0 when absent
  bool operator==(const SdpRtpMap&) const = default;
};
base::Result<SdpRtpMap> ParseRtpMap(std::string_view value);

// "a=fmtp:<PayloadType> <Parameters>" (Parameters as written, may be empty).
struct SdpFmtp {
  uint8_t PayloadType = 0;
  std::string Parameters;
  bool operator==(const SdpFmtp&) const = default;
};
base::Result<SdpFmtp> ParseFmtp(std::string_view value);

// The rtpmap of a payload type among a media section's attributes, if any
// well-formed one names it.
std::optional<SdpRtpMap> FindRtpMap(const MediaDescription& m, uint8_t payloadType);
// The fmtp parameters of a payload type, if any well-formed fmtp names it.
std::optional<std::string> FindFmtp(const MediaDescription& m, uint8_t payloadType);

}  // namespace calvox::utils
