#pragma once
// Text utilities shared by the media, SIP and manager code: the random tag,
// the user hash, request subjects, the browser's WebRTC signalling envelopes
// and the build's version text. All are stateless and safe from any task.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/types/webrtc.hpp"
#include "pkg/base/error.hpp"

namespace calvox::utils {

// The build's version text.
extern const std::string_view version;

// Lower-case hexadecimal of a random non-negative 63-bit number (1 to 16
// digits, "0" for zero) from the process-wide generator, which is seeded
// once from the system's secure source. Used as Call-ID and From tag.
std::string GenerateRandomTag();

// Standard Base64 of the name with every trailing "=" removed; "" for "".
std::string MakeUserHash(std::string_view userName);
// Pads the hash with "=" to a multiple of four and decodes standard Base64;
// "" when the hash is empty or does not decode.
std::string DecodeUsername(std::string_view userHash);

struct Subject {
  std::string UserHash;
  std::string RequestType;
};
// Part 2 and part 3 of a subject of at least four dot-separated parts.
base::Result<Subject> ParseSubject(std::string_view subject);

// The user hash and the decoded user name of a subject "rpc.calvox.<hash>...";
// two empty texts for any other subject.
std::pair<std::string, std::string> ExtractUsernameFromSubject(std::string_view subject);

// Envelopes larger than this are refused without being parsed.
inline constexpr size_t kMaxEnvelopeSize = 1 << 20;

// The body of an "sdp" request: [[["<type>", "<sdp>", "<call id>", "<handshake id>"], ...], ...].
base::Result<std::shared_ptr<types::WebRtcSdpMessage>> ParseWebRtcSdpMessage(std::string_view body);

// The reply to an "sdp" request: [1, ["<type>", "<sdp>"]] with the SDP's
// lines trimmed and joined (and ended) by CR LF, both written as JSON strings.
std::string PackSdpJson(std::string_view sdpType, std::string_view sdp);

struct WebRtcCandidates {
  std::vector<std::string> Candidates;
  std::string CallId;
  std::string HandshakeId;
};
// The body of a "candidate" request: [[[[{"candidate": "..."}, ...], "<call id>", "<handshake id>"]]].
base::Result<WebRtcCandidates> ParseWebRtcCandidatesFromJSON(std::string_view body);

// The reply to a "candidate" request: [1, <compact JSON array of candidate objects>].
std::string PackWebRtcCandidatesJson(const std::vector<types::IceCandidateInit>& candidates);

// The text as the contents of a JSON string (escaped, without the quotes);
// invalid UTF-8 becomes U+FFFD.
std::string JsonStringBody(std::string_view s);

// Standard Base64 (RFC 4648, padded).
std::string Base64Encode(std::string_view data);
// Strict standard Base64: the length must be a multiple of four, padding only
// at the end, only the standard alphabet (no "-", "_", blanks or line
// breaks). Non-zero bits after the last full byte are accepted.
base::Result<std::string> Base64Decode(std::string_view text);

// Splits at runs of Unicode white space (like strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace calvox::utils
