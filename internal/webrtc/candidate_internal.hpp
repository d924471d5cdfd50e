#pragma once
// ICE candidate texts (RFC 8839 candidate-attribute): reading the browser's
// trickled candidates and writing our own. Stateless, safe from any task.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace calvox::webrtc::internal {

// Candidate types in the numbering of the statistics report.
enum class CandidateType : int { Unknown = 0, Host = 1, Srflx = 2, Prflx = 3, Relay = 4 };
// "host", "srflx", "prflx", "relay"; "unknown" for any other value.
std::string_view CandidateTypeText(CandidateType t);

struct Candidate {
  std::string Foundation;
  uint32_t Component = 0;
  std::string Transport;  // lower case: "udp", "tcp", ...
  uint32_t Priority = 0;
  std::string Address;  // IPv4, IPv6 or a name (".local" names are multicast DNS)
  uint16_t Port = 0;
  CandidateType Type = CandidateType::Unknown;
  std::string RelatedAddress;  // empty when absent
  uint16_t RelatedPort = 0;
  std::string TcpType;  // empty unless a TCP candidate names one
  bool operator==(const Candidate&) const = default;
};

// Texts longer than this are refused unread.
inline constexpr size_t kMaxCandidateSize = 1024;

// Reads "candidate:<foundation> <component> <transport> <priority> <address>
// <port> typ <type> [raddr <a>] [rport <p>] [<name> <value>]...", with an
// optional "a=" in front. Errors read "malformed ICE candidate: <reason>".
base::Result<Candidate> ParseCandidate(std::string_view text);

// "candidate:<foundation> <component> udp <priority> <address> <port> typ
// <type>[ raddr <a> rport <p>]" (the value after "a=" in SDP, the text of a
// candidate-init record).
std::string FormatCandidate(const Candidate& c);

// True for an address of the multicast DNS form ("<uuid>.local").
bool IsMdnsAddress(std::string_view address);

}  // namespace calvox::webrtc::internal
