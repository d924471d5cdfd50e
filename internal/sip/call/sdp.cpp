#include "internal/sip/call/sdp.hpp"

#include <fmt/format.h>

#include <optional>

#include "internal/utils/sdp.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"

namespace calvox::sip::call {

const std::map<types::Codec, codecSDP> codecSDPParams = {
    {"PCMA", {8, "PCMA/8000", ""}},
    {"PCMU", {0, "PCMU/8000", ""}},
    {"G722", {9, "G722/8000", ""}},
    {"opus", {96, "opus/48000", "minptime=10;useinbandfec=1"}},
};

const base::Error& ErrMissingConnectionAddress() {
  return base::Sentinel([] { return "failed to resolve remote RTP address: missing connection address"; });
}

namespace {

// The first blank-separated field of an attribute value.
std::string_view firstField(std::string_view v) {
  v = base::TrimLeftSpace(v);
  size_t end = v.find_first_of(" \t");
  return end == std::string_view::npos ? v : v.substr(0, end);
}

std::string connectionAddress(const std::vector<utils::SdpConnection>& cs) {
  for (const auto& c : cs) {
    if (!c.Address.empty()) return c.Address;
  }
  return {};
}

// The last direction attribute among attrs, if any.
std::optional<Direction> directionOf(const std::vector<utils::SdpAttribute>& attrs) {
  std::optional<Direction> out;
  for (const auto& a : attrs) {
    if (!a.Value.empty()) continue;
    if (a.Name == "sendrecv") {
      out = Direction::SendRecv;
    } else if (a.Name == "sendonly") {
      out = Direction::SendOnly;
    } else if (a.Name == "recvonly") {
      out = Direction::RecvOnly;
    } else if (a.Name == "inactive") {
      out = Direction::Inactive;
    }
  }
  return out;
}

int telephoneEventOf(const utils::MediaDescription& m) {
  bool bare101 = false;
  for (const auto& f : m.Formats) {
    auto n = base::ParseInt(f, 32);
    if (!n.ok() || *n < 0 || *n > 127) continue;
    auto map = utils::FindRtpMap(m, static_cast<uint8_t>(*n));
    if (map) {
      if (base::EqualFoldASCII(map->EncodingName, "telephone-event") && map->ClockRate == 8000) {
        return static_cast<int>(*n);
      }
    } else if (*n == kOfferTelephoneEventPT) {
      bare101 = true;
    }
  }
  return bare101 ? kOfferTelephoneEventPT : -1;
}

}  // namespace

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::Inactive:
      return "inactive";
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::SendRecv:
      break;
  }
  return "sendrecv";
}

Direction Reverse(Direction d) {
  auto v = static_cast<uint8_t>(d);
  return static_cast<Direction>(((v & 1) << 1) | ((v & 2) >> 1));
}

Direction Intersect(Direction a, Direction b) {
  return static_cast<Direction>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}

bool Sends(Direction d) { return (static_cast<uint8_t>(d) & 1) != 0; }

base::Result<RemoteSDP> ParseRemoteSDP(std::string_view sdp) {
  auto desc = utils::ParseSdp(sdp);
  if (!desc.ok()) return desc.error();
  RemoteSDP out;
  if (desc->Connection) out.IP = desc->Connection->Address;
  std::optional<Direction> dir = directionOf(desc->Attributes);

  const utils::MediaDescription* audio = nullptr;
  for (const auto& m : desc->Media) {
    if (m.Media == "audio") {
      audio = &m;
      break;
    }
  }
  if (audio) {
    out.RTPPort = audio->Port;
    for (const auto& f : audio->Formats) {
      auto n = base::ParseInt(f, 32);
      if (n.ok()) out.Codecs.push_back(static_cast<int>(*n));
    }
    if (!out.Codecs.empty()) {
      auto it = types::PayloadTypeToCodec.find(out.Codecs.front());
      if (it != types::PayloadTypeToCodec.end()) out.Codec = it->second;
    }
    for (const auto& a : audio->Attributes) {
      if (a.Value.empty()) continue;
      if (a.Name == "rtcp") {
        auto n = base::ParseInt(firstField(a.Value), 32);
        out.RTCPPort = n.ok() && *n >= 0 && *n <= 65535 ? static_cast<int>(*n) : 0;
      } else if (a.Name == "ssrc") {
        auto n = base::ParseUint(firstField(a.Value), 32);
        out.SSRC = n.ok() ? static_cast<uint32_t>(*n) : 0;
      }
    }
    // The section's own connection line overrides the session's.
    if (std::string own = connectionAddress(audio->Connections); !own.empty()) out.IP = std::move(own);
    if (auto own = directionOf(audio->Attributes)) dir = own;
    out.TelephoneEventPT = telephoneEventOf(*audio);
  }
  out.Dir = dir.value_or(Direction::SendRecv);
  if (out.IP == "0.0.0.0") out.Dir = Intersect(out.Dir, Direction::SendOnly);
  if (out.RTCPPort == 0) out.RTCPPort = out.RTPPort + 1;
  if (out.IP.empty()) return ErrMissingConnectionAddress();
  return out;
}

// ---------------------------------------------------------------------------
// SDPGenerator

SDPGenerator::SDPGenerator(std::string originator, base::WallTime now)
    : sessionID_(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()),
      originator_(std::move(originator)),
      ssrc_(static_cast<uint32_t>(base::Int63() >> 32)),
      cname_(fmt::format("{}-{}", originator_,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())) {}

std::shared_ptr<SDPGenerator> NewSDPGenerator(std::string originator) {
  return std::make_shared<SDPGenerator>(std::move(originator));
}

std::string SDPGenerator::Generate(const std::string& localIP, int rtpPort, int rtcpPort, const std::string& direction,
                                   const types::Codec& codec, int telephoneEvent) {
  auto it = codecSDPParams.find(codec);
  if (it == codecSDPParams.end()) it = codecSDPParams.find("PCMA");
  return generateWithParams(localIP, rtpPort, rtcpPort, direction, it->second, telephoneEvent);
}

std::string SDPGenerator::GenerateWithCodecParams(const std::string& localIP, int rtpPort, int rtcpPort,
                                                  const std::string& direction, const types::NegotiatedCodecParams& ncp,
                                                  int telephoneEvent) {
  std::string_view name = ncp.MimeType;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  codecSDP params{ncp.PayloadType, fmt::format("{}/{}", name, ncp.ClockRate), ncp.Fmtp};
  return generateWithParams(localIP, rtpPort, rtcpPort, direction, params, telephoneEvent);
}

std::string SDPGenerator::generateWithParams(const std::string& localIP, int rtpPort, int rtcpPort,
                                             const std::string& direction, const codecSDP& params, int telephoneEvent) {
  int64_t version, sessionID;
  uint32_t ssrc;
  std::string cname, originator;
  {
    base::WriterLock lk(mu_);
    version = ++version_;
    ssrc = ssrc_;
    cname = cname_;
    sessionID = sessionID_;
    originator = originator_;
  }
  std::string out;
  out.reserve(512);
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("v=0");
  line(fmt::format("o={} {} {} IN IP4 {}", originator, sessionID, version, localIP));
  line("s=pjmedia");
  line("b=AS:84");
  line("t=0 0");
  line("a=X-nat:0");
  if (telephoneEvent >= 0) {
    line(fmt::format("m=audio {} RTP/AVP {} {}", rtpPort, params.payloadType, telephoneEvent));
  } else {
    line(fmt::format("m=audio {} RTP/AVP {}", rtpPort, params.payloadType));
  }
  line(fmt::format("c=IN IP4 {}", localIP));
  line("b=TIAS:64000");
  line(fmt::format("a=rtcp:{} IN IP4 {}", rtcpPort, localIP));
  line(fmt::format("a={}", direction));
  line(fmt::format("a=rtpmap:{} {}", params.payloadType, params.rtpmap));
  if (!params.fmtp.empty()) line(fmt::format("a=fmtp:{} {}", params.payloadType, params.fmtp));
  line(fmt::format("a=ssrc:{} cname:{}", ssrc, cname));
  if (telephoneEvent >= 0) {
    line(fmt::format("a=rtpmap:{} telephone-event/8000", telephoneEvent));
    line(fmt::format("a=fmtp:{} 0-16", telephoneEvent));
  }
  return out;
}

uint32_t SDPGenerator::GetSSRC() {
  base::ReaderLock lk(mu_);
  return ssrc_;
}

void SDPGenerator::SetSSRC(uint32_t ssrc) {
  base::WriterLock lk(mu_);
  ssrc_ = ssrc;
}

}  // namespace calvox::sip::call
