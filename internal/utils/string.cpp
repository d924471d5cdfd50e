#include "internal/utils/string.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/utils/entries.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/strings.hpp"

#ifndef CALVOX_VERSION
#define CALVOX_VERSION "2.16.0-0"
#endif

namespace calvox::utils {

using json = nlohmann::json;

const std::string_view version = CALVOX_VERSION;

// ---------------------------------------------------------------------------
// Random tag

std::string GenerateRandomTag() { return fmt::format("{:x}", base::Int63()); }

// ---------------------------------------------------------------------------
// Base64 and the user hash

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base::Error illegalAt(size_t i) { return base::New("illegal base64 data at input byte " + std::to_string(i)); }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return illegalAt(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t q = 0; q < text.size(); q += 4) {
    bool last = q + 4 == text.size();
    int v[4] = {0, 0, 0, 0};
    int pad = 0;
    for (size_t k = 0; k < 4; k++) {
      unsigned char c = static_cast<unsigned char>(text[q + k]);
      if (c == '=' && last && k >= 2) {
        // "xx==" or "xxx=": padding only at the very end.
        if (k == 2 && text[q + 3] != '=') return illegalAt(q + 3);
        pad = static_cast<int>(4 - k);
        break;
      }
      v[k] = decodeChar(c);
      if (v[k] < 0) return illegalAt(q + k);
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12);
    if (pad < 2) n |= uint32_t(v[2]) << 6;
    if (pad < 1) n |= uint32_t(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::string MakeUserHash(std::string_view userName) {
  if (userName.empty()) return "";
  std::string h = Base64Encode(userName);
  while (!h.empty() && h.back() == '=') h.pop_back();
  return h;
}

namespace {
std::string decodeHash(std::string_view hash) {
  std::string padded(hash);
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto r = Base64Decode(padded);
  return r.ok() ? std::move(*r) : std::string();
}
}  // namespace

std::string DecodeUsername(std::string_view userHash) {
  if (userHash.empty()) return "";
  return decodeHash(userHash);
}

// ---------------------------------------------------------------------------
// Subjects

base::Result<Subject> ParseSubject(std::string_view subject) {
  auto parts = base::Split(subject, ".");
  if (parts.size() < 4) {
    return base::New("invalid subject (\"" + std::string(subject) +
                     "\") format: expected at least 4 parts separated by dots");
  }
  return Subject{std::string(parts[2]), std::string(parts[3])};
}

std::pair<std::string, std::string> ExtractUsernameFromSubject(std::string_view subject) {
  auto parts = base::Split(subject, ".");
  if (parts.size() >= 3 && parts[0] == "rpc" && parts[1] == "calvox") {
    return {std::string(parts[2]), decodeHash(parts[2])};
  }
  return {"", ""};
}

// ---------------------------------------------------------------------------
// Envelopes

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t len = 1;
    char32_t r = base::DecodeRune(s, i, len);
    bool space = base::IsSpace(r);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string JsonStringBody(std::string_view s) {
  std::string quoted = json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

namespace {

// The parser's own messages quote the text near the error; ParseJSON's do not.
base::Result<json> parseEnvelope(std::string_view body) { return ParseJSON(body); }

std::string sessionIdOf(std::string_view sdp) {
  for (auto line : base::Split(sdp, "\n")) {
    if (!base::HasPrefix(line, "o=")) continue;
    auto fields = Fields(line);
    if (fields.size() >= 3) return std::string(base::TrimSpace(fields[1]));
  }
  return "";
}

std::string stringAt(const json& arr, size_t i) {
  if (arr.size() > i && arr[i].is_string()) return arr[i].get<std::string>();
  return "";
}

}  // namespace

base::Result<std::shared_ptr<types::WebRtcSdpMessage>> ParseWebRtcSdpMessage(std::string_view body) {
  auto parsed = parseEnvelope(body);
  if (!parsed.ok()) return parsed.error();
  const json& top = *parsed;
  if (!top.is_array() || top.empty()) return base::New("invalid outer array structure");
  const json& inner = top[0];
  if (!inner.is_array() || inner.empty()) return base::New("invalid inner array structure");
  const json& sdpArr = inner[0];
  if (!sdpArr.is_array() || sdpArr.size() < 2) return base::New("invalid SDP array structure");
  if (!sdpArr[0].is_string()) return base::New("SDP type is not a string");
  if (!sdpArr[1].is_string()) return base::New("SDP value is not a string");

  auto msg = std::make_shared<types::WebRtcSdpMessage>();
  msg->Type = sdpArr[0].get<std::string>();
  msg->Sdp = sdpArr[1].get<std::string>();
  msg->CallId = stringAt(sdpArr, 2);
  msg->HandshakeId = stringAt(sdpArr, 3);
  msg->SessionId = sessionIdOf(msg->Sdp);
  return msg;
}

std::string PackSdpJson(std::string_view sdpType, std::string_view sdp) {
  std::string packed;
  packed.reserve(sdp.size() + 16);
  bool first = true;
  for (auto line : base::Split(sdp, "\n")) {
    if (!first) packed.append("\r\n");
    first = false;
    packed.append(base::TrimSpace(line));
  }
  if (!base::HasSuffix(packed, "\r\n")) packed.append("\r\n");
  return "[1, [\"" + JsonStringBody(sdpType) + "\", \"" + JsonStringBody(packed) + "\"]]";
}

base::Result<WebRtcCandidates> ParseWebRtcCandidatesFromJSON(std::string_view body) {
  auto parsed = parseEnvelope(body);
  if (!parsed.ok()) return parsed.error();
  const json& top = *parsed;
  if (!top.is_array() || top.empty()) return base::New("invalid JSON structure");
  WebRtcCandidates out;
  const json& inner = top[0];
  if (!inner.is_array() || inner.empty()) return out;
  const json& args = inner[0];
  if (!args.is_array() || args.empty()) return out;
  if (args[0].is_array()) {
    for (const auto& c : args[0]) {
      if (!c.is_object()) continue;
      auto it = c.find("candidate");
      if (it != c.end() && it->is_string()) out.Candidates.push_back(it->get<std::string>());
    }
  }
  out.CallId = stringAt(args, 1);
  out.HandshakeId = stringAt(args, 2);
  return out;
}

std::string PackWebRtcCandidatesJson(const std::vector<types::IceCandidateInit>& candidates) {
  json arr = json::array();
  for (const auto& c : candidates) {
    json o = json::object();
    o["candidate"] = c.Candidate;
    if (c.SDPMid) o["sdpMid"] = *c.SDPMid;
    if (c.SDPMLineIndex) o["sdpMLineIndex"] = *c.SDPMLineIndex;
    if (c.UsernameFragment) o["usernameFragment"] = *c.UsernameFragment;
    arr.push_back(std::move(o));
  }
  return "[1, " + arr.dump(-1, ' ', false, json::error_handler_t::replace) + "]";
}

}  // namespace calvox::utils
