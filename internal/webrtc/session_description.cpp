/*
 * Turns the text of an SDP offer into an Offer and writes the answer's text from that Offer and
 * the caller's AnswerParams. ReadOffer parses the text, takes the session's transport attributes,
 * walks the media sections to accept at most one audio and one data-channel section, and then lets
 * the first accepted section override the session's transport values before they are checked.
 * WriteAnswer walks the same media list in the same order, so each offered section gets one
 * answering section, accepted or rejected. Nothing is kept between calls: the Offer is all that
 * passes from one step to the other.
 */
#include <fmt/format.h>

#include <cctype>

#include "internal/utils/sdp.hpp"
#include "internal/webrtc/session_description_internal.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"

namespace calvox::webrtc::internal {
namespace {

bool IsDirection(std::string_view name) {
  return name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive";
}

// The section's own attribute wins over the session's, and "sendrecv" stands when neither names
// one. The result is a view into m or session, so a caller that outlives them has to copy it, as
// ReadOffer does.
std::string_view Direction(const utils::MediaDescription& m, std::string_view session) {
  for (const auto& a : m.Attributes) {
    if (IsDirection(a.Name)) return a.Name;
  }
  return session.empty() ? std::string_view("sendrecv") : session;
}

// Mirrors the direction, because what the offerer only sends we only receive: "sendonly" gives
// "recvonly". Any text not listed falls through to "sendrecv".
std::string AnswerDirection(std::string_view offered) {
  if (offered == "sendonly") return "recvonly";
  if (offered == "recvonly") return "sendonly";
  if (offered == "inactive") return "inactive";
  return "sendrecv";
}

// Only the two DTLS-keyed profiles count. An audio section on plain RTP/AVP stays unaccepted and
// is answered with port 0.
bool IsSecureRtp(std::string_view proto) { return proto == "UDP/TLS/RTP/SAVPF" || proto == "UDP/TLS/RTP/SAVP"; }
// The first format must be the literal "webrtc-datachannel". A section such as "DTLS/SCTP 5000",
// which puts a port number there, does not match.
bool IsDataChannel(const utils::MediaDescription& m) {
  return m.Media == "application" && (m.Proto == "UDP/DTLS/SCTP" || m.Proto == "DTLS/SCTP") && !m.Formats.empty() &&
         m.Formats[0] == "webrtc-datachannel";
}

// The ICE and DTLS parameters of the offer's one transport.
struct TransportParams {
  std::string ufrag, pwd, setup;
  std::vector<Fingerprint> fingerprints;
};

// Takes the ICE and DTLS parameters in attrs over t (fingerprints only when
// attrs hold any); candidates, when given, get the a=candidate values.
base::Result<void> ReadTransportAttributes(const std::vector<utils::SdpAttribute>& attrs, TransportParams& t,
                                           std::vector<std::string>* candidates) {
  // Gathered apart from t so that a section's fingerprints replace the session's as a whole set;
  // pushing straight into t would mix the two levels.
  std::vector<Fingerprint> fps;
  for (const auto& a : attrs) {
    if (a.Name == "ice-ufrag") t.ufrag = a.Value;
    if (a.Name == "ice-pwd") t.pwd = a.Value;
    if (a.Name == "setup") t.setup = a.Value;
    // The parser splits the attribute at its colon, so the prefix is put back to give a complete
    // candidate text.
    if (candidates && a.Name == "candidate") candidates->push_back("candidate:" + a.Value);
    if (a.Name == "fingerprint") {
      // One unreadable fingerprint fails the whole offer, even when others beside it are good.
      auto f = ParseFingerprint(a.Value);
      if (!f.ok()) return f.error();
      fps.push_back(*f);
    }
  }
  if (!fps.empty()) t.fingerprints = std::move(fps);
  return {};
}

// The audio section's codecs: PCMA on payload type 8 and the first
// telephone-event/8000.
void ReadAudioCodecs(const utils::MediaDescription& m, Offer& o) {
  for (const auto& f : m.Formats) {
    auto pt = base::ParseUint(f, 8);
    // RTP payload types have seven bits; a format that is no number or is above 127 is skipped
    // without failing the offer.
    if (!pt.ok() || *pt > 127) continue;
    auto rm = utils::FindRtpMap(m, static_cast<uint8_t>(*pt));
    if (!rm.has_value()) {
      if (*pt == 8) o.HasPcma = true;  // static payload type 8 is PCMA/8000
      continue;
    }
    // Encoding names compare without regard to case, so "PCMA" and "pcma" are the same codec.
    const std::string name = base::ToLower(rm->EncodingName);
    if (*pt == 8 && name == "pcma" && rm->ClockRate == 8000) o.HasPcma = true;
    // The test on TelephoneEventPt keeps the first match. With 110 mapped to telephone-event/48000
    // and 126 to telephone-event/8000, the clock rate rules out 110 and 126 is taken.
    if (name == "telephone-event" && rm->ClockRate == 8000 && o.TelephoneEventPt < 0) {
      o.TelephoneEventPt = static_cast<int>(*pt);
      o.TelephoneEventFmtp = utils::FindFmtp(m, static_cast<uint8_t>(*pt)).value_or("");
    }
  }
}

// The data channel's SCTP port and largest message, where the section names them.
void ReadDataChannel(const utils::MediaDescription& m, Offer& o) {
  if (const auto* sp = m.Attribute("sctp-port")) {
    auto v = base::ParseUint(sp->Value, 16);
    // A value that does not parse leaves the Offer's default in place (5000 here, 65536 for the
    // message size below) and is not an error.
    if (v.ok()) o.SctpPort = static_cast<uint16_t>(*v);
  }
  if (const auto* mm = m.Attribute("max-message-size")) {
    auto v = base::ParseUint(mm->Value, 32);
    if (v.ok()) o.MaxMessageSize = static_cast<uint32_t>(*v);
  }
}

// Checks the transport's parameters and puts them into o.
base::Result<void> AcceptTransport(TransportParams t, Offer& o) {
  if (t.ufrag.empty() || t.pwd.empty()) return base::New("offer has no ICE user fragment or password");
  // ICE characters are letters, digits, "+" and "/" (RFC 8839); they go back
  // into libnice and nowhere else.
  bool iceChars = t.ufrag.size() <= 256 && t.pwd.size() <= 256;
  // The loop variable is unsigned because isalnum is undefined for negative values, which a plain
  // char may hold for bytes above 127.
  for (unsigned char c : t.ufrag + t.pwd) iceChars = iceChars && (std::isalnum(c) || c == '+' || c == '/');
  if (!iceChars) return base::New("offer has an invalid ICE user fragment or password");
  if (t.fingerprints.empty()) return base::New("offer has no DTLS fingerprint");
  if (t.setup.empty()) t.setup = "actpass";
  if (t.setup != "actpass" && t.setup != "active" && t.setup != "passive") {
    // The value is the offer's own text, so it is filtered before it goes into the error message.
    return base::New(fmt::format("offer has an unsupported a=setup:{}", SdpSafe(t.setup)));
  }
  o.IceUfrag = std::move(t.ufrag);
  o.IcePwd = std::move(t.pwd);
  o.Fingerprints = std::move(t.fingerprints);
  o.Setup = std::move(t.setup);
  return {};
}

}  // namespace

// Works byte by byte and keeps the length: a two-byte UTF-8 character becomes two underscores.
// Distinct inputs can give the same output.
std::string SdpSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    out.push_back(ok ? static_cast<char>(c) : '_');
  }
  return out;
}

base::Result<Offer> ReadOffer(std::string_view text) {
  auto sd = utils::ParseSdp(text);
  if (!sd.ok()) return sd.error();
  Offer o;
  // The session's ICE and DTLS parameters, which the transport section may override.
  TransportParams transport;
  // No candidate list is passed, so candidates at session level are ignored.
  if (auto r = ReadTransportAttributes(sd->Attributes, transport, nullptr); !r.ok()) return r.error();
  std::string sessionDirection;
  for (const auto& a : sd->Attributes) {
    if (IsDirection(a.Name)) sessionDirection = a.Name;
    if (a.Name == "group" && a.Value.rfind("BUNDLE", 0) == 0) o.Bundle = true;
  }
  // The transport is the first accepted section's (one transport: BUNDLE).
  int transportIndex = -1;
  for (size_t i = 0; i < sd->Media.size(); i++) {
    const auto& m = sd->Media[i];
    OfferedMedia om{m.Media, m.Proto, m.Formats, "", false};
    if (const auto* mid = m.Attribute("mid")) om.Mid = mid->Value;
    // A section offered with port 0 is not accepted and takes no part in choosing the transport.
    bool usable = m.Port != 0;
    if (usable && o.AudioIndex < 0 && m.Media == "audio" && IsSecureRtp(m.Proto)) {
      o.AudioIndex = static_cast<int>(i);
      om.Accepted = true;
      ReadAudioCodecs(m, o);
      o.AudioDirection = std::string(Direction(m, sessionDirection));
    } else if (usable && o.DataIndex < 0 && IsDataChannel(m)) {
      o.DataIndex = static_cast<int>(i);
      om.Accepted = true;
      ReadDataChannel(m, o);
    }
    if (om.Accepted) {
      if (transportIndex < 0) {
        transportIndex = static_cast<int>(i);
      } else if (!o.Bundle) {
        om.Accepted = false;  // a second transport is not supported: only with BUNDLE
        if (o.DataIndex == static_cast<int>(i)) o.DataIndex = -1;
      }
    }
    o.Media.push_back(std::move(om));
  }
  if (transportIndex < 0) return o;  // nothing to connect: the answer rejects every section
  // Runs after the session's attributes so that the section's values win; what the section leaves
  // out keeps the session's value. Candidates of other sections are not read.
  if (auto r = ReadTransportAttributes(sd->Media[transportIndex].Attributes, transport, &o.Candidates); !r.ok()) {
    return r.error();
  }
  if (auto r = AcceptTransport(std::move(transport), o); !r.ok()) return r.error();
  return o;
}

// "actpass" and "passive" both make us the client; "active" means the browser starts the
// handshake.
bool WeAreDtlsClient(const Offer& offer) { return offer.Setup != "active"; }

base::Result<std::string> WriteAnswer(const Offer& offer, const AnswerParams& p) {
  if (offer.AudioIndex >= 0 && !offer.HasPcma) return base::New("no common audio codec (PCMA/8000)");
  std::string out;
  out.reserve(2048);
  auto line = [&out](std::string_view s) {
    out.append(s);
    out.append("\r\n");
  };
  line("v=0");
  line(fmt::format("o=- {} {} IN IP4 127.0.0.1", p.SessionId, p.SessionVersion));
  line("s=-");
  line("t=0 0");
  std::string bundle;
  for (const auto& m : offer.Media) {
    // The mid passes through the same filter here and in the section's a=mid line, so the two
    // still match after filtering.
    if (m.Accepted && !m.Mid.empty()) bundle += " " + SdpSafe(m.Mid);
  }
  if (offer.Bundle && !bundle.empty()) line("a=group:BUNDLE" + bundle);
  if (offer.AudioIndex >= 0) line("a=msid-semantic: WMS " + p.StreamId);
  // Marks the first accepted section, the only one to carry candidates since all share one
  // transport. Rejected sections leave the loop early and do not clear it.
  bool first = true;
  for (size_t i = 0; i < offer.Media.size(); i++) {
    const auto& m = offer.Media[i];
    std::string mid = SdpSafe(m.Mid);
    if (!m.Accepted) {
      std::string formats;
      // Media, protocol and formats are tokens (the SDP reader checked them).
      for (const auto& f : m.Formats) formats += " " + f;
      line(fmt::format("m={} 0 {}{}", m.Media, m.Proto, formats));
      line("c=IN IP4 0.0.0.0");
      if (!mid.empty()) line("a=mid:" + mid);
      continue;
    }
    bool audio = static_cast<int>(i) == offer.AudioIndex;
    if (audio) {
      std::string pts = "8";
      if (offer.TelephoneEventPt >= 0) pts += fmt::format(" {}", offer.TelephoneEventPt);
      // Port 9 is a placeholder: the real addresses are in the candidates.
      line("m=audio 9 " + m.Proto + " " + pts);
    } else {
      line("m=application 9 " + m.Proto + " webrtc-datachannel");
    }
    line("c=IN IP4 0.0.0.0");
    if (audio) line("a=rtcp:9 IN IP4 0.0.0.0");
    if (first) {
      for (const auto& c : p.Candidates) line("a=" + c);
      if (p.EndOfCandidates) line("a=end-of-candidates");
    }
    line("a=ice-ufrag:" + p.IceUfrag);
    line("a=ice-pwd:" + p.IcePwd);
    line("a=ice-options:trickle");
    line("a=fingerprint:" + p.Fingerprint);
    line(std::string("a=setup:") + (WeAreDtlsClient(offer) ? "active" : "passive"));
    if (!mid.empty()) line("a=mid:" + mid);
    if (audio) {
      line("a=" + AnswerDirection(offer.AudioDirection));
      line(fmt::format("a=msid:{} {}", p.StreamId, p.TrackId));
      line("a=rtcp-mux");
      line("a=rtpmap:8 PCMA/8000");
      if (offer.TelephoneEventPt >= 0) {
        line(fmt::format("a=rtpmap:{} telephone-event/8000", offer.TelephoneEventPt));
        // Keep only what an event list holds ("0-16", "0-15,66").
        std::string events;
        for (char c : offer.TelephoneEventFmtp) {
          if ((c >= '0' && c <= '9') || c == '-' || c == ',') events.push_back(c);
        }
        line(fmt::format("a=fmtp:{} {}", offer.TelephoneEventPt, events.empty() ? "0-16" : events));
      }
      line(fmt::format("a=ssrc:{} cname:{}", p.Ssrc, p.Cname));
      line(fmt::format("a=ssrc:{} msid:{} {}", p.Ssrc, p.StreamId, p.TrackId));
    } else {
      // These two lines state our own port and limit; the offer's SctpPort and MaxMessageSize are
      // not echoed.
      line(fmt::format("a=sctp-port:{}", 5000));
      line(fmt::format("a=max-message-size:{}", 262144));
    }
    first = false;
  }
  return out;
}

}  // namespace calvox::webrtc::internal
