#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/webrtc/candidate_internal.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"

namespace calvox::webrtc::internal {
namespace {

base::Error Malformed(std::string_view why) { return base::New(fmt::format("malformed ICE candidate: {}", why)); }

bool IsIceChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }

// Address text: letters, digits and the punctuation of IPv4, IPv6 and host
// names; nothing that could end an SDP line or a JSON string.
bool IsAddressText(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '.' || c == ':' || c == '-' || c == '_' || c == '%')) return false;
  }
  return true;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string_view CandidateTypeText(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return "host";
    case CandidateType::Srflx:
      return "srflx";
    case CandidateType::Prflx:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
    default:
      return "unknown";
  }
}

bool IsMdnsAddress(std::string_view address) {
  return address.size() > 6 && base::EqualFoldASCII(address.substr(address.size() - 6), ".local");
}

base::Result<Candidate> ParseCandidate(std::string_view text) {
  if (text.size() > kMaxCandidateSize) return Malformed("longer than 1024 bytes");
  if (text.substr(0, 2) == "a=") text.remove_prefix(2);
  if (text.substr(0, 10) != "candidate:") return Malformed("does not start with \"candidate:\"");
  text.remove_prefix(10);
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ') {
      i++;
      continue;
    }
    if (c < 0x20 || c == 0x7f) return Malformed("control character");
    size_t start = i;
    while (i < text.size() && text[i] != ' ') {
      unsigned char d = static_cast<unsigned char>(text[i]);
      if (d < 0x20 || d == 0x7f) return Malformed("control character");
      i++;
    }
    f.push_back(text.substr(start, i - start));
  }
  if (f.size() < 8) return Malformed("fewer than 8 fields");
  Candidate c;
  if (f[0].size() > 32 || !std::all_of(f[0].begin(), f[0].end(), [](char ch) { return IsIceChar(ch); })) {
    return Malformed("invalid foundation");
  }
  c.Foundation = std::string(f[0]);
  auto comp = base::ParseUint(f[1], 32);
  if (!comp.ok() || *comp < 1 || *comp > 256) return Malformed("invalid component");
  c.Component = static_cast<uint32_t>(*comp);
  if (!IsToken(f[2]) || f[2].size() > 16) return Malformed("invalid transport");
  c.Transport = base::ToLower(f[2]);
  auto prio = base::ParseUint(f[3], 32);
  if (!prio.ok()) return Malformed("invalid priority");
  c.Priority = static_cast<uint32_t>(*prio);
  if (!IsAddressText(f[4])) return Malformed("invalid address");
  c.Address = std::string(f[4]);
  auto port = base::ParseUint(f[5], 16);
  if (!port.ok()) return Malformed("invalid port");
  c.Port = static_cast<uint16_t>(*port);
  if (f[6] != "typ") return Malformed("missing \"typ\"");
  if (f[7] == "host") {
    c.Type = CandidateType::Host;
  } else if (f[7] == "srflx") {
    c.Type = CandidateType::Srflx;
  } else if (f[7] == "prflx") {
    c.Type = CandidateType::Prflx;
  } else if (f[7] == "relay") {
    c.Type = CandidateType::Relay;
  } else {
    return Malformed("unknown candidate type");
  }
  // The rest are name/value pairs: raddr, rport, tcptype and extensions.
  if ((f.size() - 8) % 2 != 0) return Malformed("extension without a value");
  for (size_t k = 8; k + 1 < f.size(); k += 2) {
    std::string_view name = f[k], value = f[k + 1];
    if (name == "raddr") {
      if (!IsAddressText(value)) return Malformed("invalid raddr");
      c.RelatedAddress = std::string(value);
    } else if (name == "rport") {
      auto rp = base::ParseUint(value, 16);
      if (!rp.ok()) return Malformed("invalid rport");
      c.RelatedPort = static_cast<uint16_t>(*rp);
    } else if (name == "tcptype") {
      c.TcpType = std::string(value);
    } else if (!IsToken(name) || !IsToken(value)) {
      return Malformed("invalid extension");
    }
  }
  return c;
}

std::string FormatCandidate(const Candidate& c) {
  std::string s =
      fmt::format("candidate:{} {} {} {} {} {} typ {}", c.Foundation, c.Component,
                  c.Transport.empty() ? "udp" : c.Transport, c.Priority, c.Address, c.Port, CandidateTypeText(c.Type));
  if (!c.TcpType.empty()) s += " tcptype " + c.TcpType;
  if (!c.RelatedAddress.empty()) s += fmt::format(" raddr {} rport {}", c.RelatedAddress, c.RelatedPort);
  return s;
}

}  // namespace calvox::webrtc::internal
