/*
 * Turns SDP text into a SessionDescription in one forward pass and writes one back in a fixed line
 * order. ParseSdp hands the text to a Reader, which takes a line at a time, checks its shape, and
 * sends the value to the session or the media handler depending on whether an m= line has been
 * seen. The first failing line ends the pass, and its error replaces the partly filled result.
 * Attribute values stay raw until ParseRtpMap or ParseFmtp reads them.
 */
#include "internal/utils/sdp.hpp"

#include <fmt/format.h>

#include "pkg/base/strconv.hpp"

namespace calvox::utils {
namespace {

// '/' and ':' are not token characters, so ReadMedia has to allow '/' separately in a protocol
// such as RTP/AVP. Bytes from 0x80 up fall to the default.
bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// At most 40 bytes of outside text for an error message, control characters as "?".
std::string Excerpt(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 40)) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  if (s.size() > 40) out += "...";
  return out;
}

// Fields separated by runs of blanks.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) i++;
    // After trailing blanks the second loop finds nothing and i equals start; the test keeps an
    // empty field out of the result. Callers rely on that, as ReadMedia takes front() and back()
    // of a field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The payload type at the start of an rtpmap or fmtp value and the rest
// after the blanks that follow it.
base::Result<std::pair<uint8_t, std::string_view>> LeadingPayloadType(std::string_view value, const char* what) {
  size_t n = 0;
  while (n < value.size() && !IsBlank(value[n])) n++;
  // The 8-bit limit still lets 128 to 255 through, so the upper bound of 127 is tested as well:
  // "300" fails in ParseUint, "128" in the comparison. The ok() test comes first because *pt holds
  // a number only on success.
  auto pt = base::ParseUint(value.substr(0, n), 8);
  if (!pt.ok() || *pt > 127) {
    return base::New(fmt::format("sdp: {}: invalid payload type in \"{}\"", what, Excerpt(value.substr(0, n))));
  }
  while (n < value.size() && IsBlank(value[n])) n++;
  return std::pair<uint8_t, std::string_view>{static_cast<uint8_t>(*pt), value.substr(n)};
}

// Does not own the text, and Read uses up the position, so one object serves one call.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  base::Result<SessionDescription> Read() {
    if (text_.size() > kMaxSdpSize) {
      return base::New(fmt::format("sdp: description of {} bytes is larger than {} bytes", text_.size(), kMaxSdpSize));
    }
    SessionDescription sd;
    // Counts the mandatory opening lines already read and indexes both order and missing, so after
    // "v=0" alone the end of the text reports "o=" as missing.
    int expected = 0;  // 0: v=, 1: o=, 2: s=, 3: anything
    // Points at the last element of sd.Media. Appending may move the elements, so the pointer is
    // set anew after each emplace_back; once it is set, lines no longer go to the session.
    MediaDescription* media = nullptr;
    bool lastWasTiming = false;
    while (NextLine()) {
      // Skipped lines were already counted by NextLine, so error line numbers match the text, and
      // a blank line does not part an r= from its t=.
      if (line_.empty()) continue;
      // The length test must come first, as the other tests index the first two characters. A
      // two-character line such as "s=" passes and gives an empty value.
      if (line_.size() < 2 || line_[1] != '=' || line_[0] < 'a' || line_[0] > 'z') {
        return Fail(fmt::format("not a \"<type>=<value>\" line: \"{}\"", Excerpt(line_)));
      }
      // The bytes are taken as unsigned so that UTF-8 text is not mistaken for control characters.
      // A CR left after NextLine has removed one at the end is caught here too.
      for (unsigned char c : line_) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return Fail("control character inside the line");
      }
      char type = line_[0];
      std::string_view value = line_.substr(2);
      if (expected < 3) {
        static const char order[] = {'v', 'o', 's'};
        if (type != order[expected]) {
          return Fail(fmt::format("expected \"{}=\", found \"{}=\"", order[expected], type));
        }
        base::Result<void> r;
        if (type == 'v') {
          if (value != "0") return Fail(fmt::format("unsupported version \"{}\"", Excerpt(value)));
        } else if (type == 'o') {
          r = ReadOrigin(value, sd.Origin);
        } else {
          sd.SessionName = std::string(value);
        }
        if (!r.ok()) return r.error();
        expected++;
        continue;
      }
      if (type == 'm') {
        sd.Media.emplace_back();
        media = &sd.Media.back();
        if (auto r = ReadMedia(value, *media); !r.ok()) return r.error();
        lastWasTiming = false;
        continue;
      }
      base::Result<void> r;
      if (media != nullptr) {
        r = ReadMediaLine(type, value, *media);
      } else {
        // Worked out before the call but stored after it, as ReadSessionLine needs the state left
        // by the line before. With t=, r=, r= both repeats pass; with t=, a=, r= the a= clears the
        // flag and the r= is refused.
        bool timing = type == 't' || (type == 'r' && lastWasTiming);
        r = ReadSessionLine(type, value, sd, lastWasTiming);
        lastWasTiming = timing;
      }
      if (!r.ok()) return r.error();
    }
    if (expected < 3) {
      static const char* missing[] = {"v=", "o=", "s="};
      return base::New(fmt::format("sdp: missing \"{}\" line", missing[expected]));
    }
    return sd;
  }

 private:
  bool NextLine() {
    // pos_ may be one past the size after a last line without LF, so the test is >= and not ==. A
    // text ending in LF yields no further empty line.
    if (pos_ >= text_.size()) return false;
    lineNo_++;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line_ = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    // One CR goes first, since it would hide the blanks before it: "t=0 0  " followed by CR
    // becomes "t=0 0". A second CR stays and is refused by Read.
    if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
    while (!line_.empty() && IsBlank(line_.back())) line_.remove_suffix(1);
    return true;
  }

  base::Error Fail(std::string_view what) const { return base::New(fmt::format("sdp: line {}: {}", lineNo_, what)); }

  base::Result<void> ReadOrigin(std::string_view value, SdpOrigin& o) const {
    auto f = SplitFields(value);
    if (f.size() != 6) return Fail(fmt::format("origin needs 6 fields, has {}", f.size()));
    if (!IsDigits(f[1]) || !IsDigits(f[2])) return Fail("origin session id and version must be decimal");
    o = SdpOrigin{std::string(f[0]), std::string(f[1]), std::string(f[2]),
                  std::string(f[3]), std::string(f[4]), std::string(f[5])};
    return {};
  }

  base::Result<SdpConnection> ReadConnection(std::string_view value) const {
    auto f = SplitFields(value);
    if (f.size() < 2 || f.size() > 3) return Fail(fmt::format("connection needs 2 or 3 fields, has {}", f.size()));
    if (!IsToken(f[0]) || !IsToken(f[1])) return Fail("invalid connection network or address type");
    SdpConnection c{std::string(f[0]), std::string(f[1]), ""};
    if (f.size() == 3) c.Address = std::string(f[2]);
    return c;
  }

  base::Result<void> ReadMedia(std::string_view value, MediaDescription& m) const {
    auto f = SplitFields(value);
    if (f.size() < 4) return Fail("media line needs media, port, protocol and at least one format");
    if (!IsToken(f[0])) return Fail(fmt::format("invalid media \"{}\"", Excerpt(f[0])));
    m.Media = std::string(f[0]);
    std::string_view port = f[1];
    size_t slash = port.find('/');
    // For "49170/2" the part after the slash gives a PortCount of 2, and port is then cut to
    // "49170" for the parse below. A count of zero is refused because PortCount 0 stands for no
    // count, and String() would leave it out.
    if (slash != std::string_view::npos) {
      auto count = base::ParseUint(port.substr(slash + 1), 32);
      if (!count.ok() || *count == 0) return Fail(fmt::format("invalid port count in \"{}\"", Excerpt(port)));
      m.PortCount = static_cast<uint32_t>(*count);
      port = port.substr(0, slash);
    }
    auto p = base::ParseUint(port, 16);
    if (!p.ok()) return Fail(fmt::format("invalid media port \"{}\"", Excerpt(f[1])));
    m.Port = static_cast<uint16_t>(*p);
    for (char c : f[2]) {
      if (c != '/' && !IsTokenChar(static_cast<unsigned char>(c))) {
        return Fail(fmt::format("invalid media protocol \"{}\"", Excerpt(f[2])));
      }
    }
    if (f[2].front() == '/' || f[2].back() == '/')
      return Fail(fmt::format("invalid media protocol \"{}\"", Excerpt(f[2])));
    m.Proto = std::string(f[2]);
    for (size_t i = 3; i < f.size(); i++) {
      if (!IsToken(f[i])) return Fail(fmt::format("invalid media format \"{}\"", Excerpt(f[i])));
      m.Formats.emplace_back(f[i]);
    }
    return {};
  }

  base::Result<SdpAttribute> ReadAttribute(std::string_view value) const {
    // Only the first colon divides, so "x:a:b:c" has the name "x" and the value "a:b:c". Without a
    // colon substr(0, npos) takes the whole value as the name.
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    if (!IsToken(name)) return Fail(fmt::format("invalid attribute name \"{}\"", Excerpt(name)));
    SdpAttribute a{std::string(name), ""};
    if (colon != std::string_view::npos) a.Value = std::string(value.substr(colon + 1));
    return a;
  }

  // An empty value also fills the slot, so "i=" followed by "i=a" is refused as a repeat.
  base::Result<void> Once(std::optional<std::string>& slot, char type, std::string_view value) const {
    if (slot.has_value()) return Fail(fmt::format("second \"{}=\" line", type));
    slot = std::string(value);
    return {};
  }

  base::Result<void> ReadMediaLine(char type, std::string_view value, MediaDescription& m) const {
    switch (type) {
      case 'i':
        return Once(m.Information, type, value);
      case 'k':
        return Once(m.Key, type, value);
      case 'b':
        if (value.find(':') == std::string_view::npos) return Fail("bandwidth needs \"<type>:<value>\"");
        m.Bandwidths.emplace_back(value);
        return {};
      case 'c': {
        auto c = ReadConnection(value);
        if (!c.ok()) return c.error();
        m.Connections.push_back(std::move(*c));
        return {};
      }
      case 'a': {
        auto a = ReadAttribute(value);
        if (!a.ok()) return a.error();
        m.Attributes.push_back(std::move(*a));
        return {};
      }
      default:
        return Fail(fmt::format("\"{}=\" is not allowed inside a media section", type));
    }
  }

  base::Result<void> ReadSessionLine(char type, std::string_view value, SessionDescription& sd,
                                     bool lastWasTiming) const {
    switch (type) {
      // Read has consumed the three opening lines before it calls this method, so one of these
      // types here is a repeat.
      case 'v':
      case 'o':
      case 's':
        return Fail(fmt::format("second \"{}=\" line", type));
      case 'i':
        return Once(sd.Information, type, value);
      case 'u':
        return Once(sd.Uri, type, value);
      case 'e':
        sd.Emails.emplace_back(value);
        return {};
      case 'p':
        sd.Phones.emplace_back(value);
        return {};
      case 'c': {
        if (sd.Connection.has_value()) return Fail("second \"c=\" line");
        auto c = ReadConnection(value);
        if (!c.ok()) return c.error();
        sd.Connection = std::move(*c);
        return {};
      }
      case 'b':
        if (value.find(':') == std::string_view::npos) return Fail("bandwidth needs \"<type>:<value>\"");
        sd.Bandwidths.emplace_back(value);
        return {};
      case 't': {
        auto f = SplitFields(value);
        if (f.size() != 2 || !IsDigits(f[0]) || !IsDigits(f[1])) return Fail("timing needs \"<start> <stop>\"");
        sd.Timings.push_back(SdpTiming{std::string(value), {}});
        return {};
      }
      case 'r':
        // A t= line somewhere earlier is not enough: it has to be the preceding line or be parted
        // from this one only by other r= lines. back() is then the timing that the repeat belongs
        // to.
        if (!lastWasTiming || sd.Timings.empty()) return Fail("\"r=\" without a \"t=\" before it");
        sd.Timings.back().Repeats.emplace_back(value);
        return {};
      case 'z':
        return Once(sd.TimeZones, type, value);
      case 'k':
        return Once(sd.Key, type, value);
      case 'a': {
        auto a = ReadAttribute(value);
        if (!a.ok()) return a.error();
        sd.Attributes.push_back(std::move(*a));
        return {};
      }
      default:
        return Fail(fmt::format("unknown line type \"{}=\"", type));
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int lineNo_ = 0;
  std::string_view line_;
};

// The pointer refers into attrs and is invalid once that vector changes or is destroyed.
const SdpAttribute* FindAttr(const std::vector<SdpAttribute>& attrs, std::string_view name) {
  for (const auto& a : attrs)
    if (a.Name == name) return &a;
  return nullptr;
}

std::vector<std::string_view> AttrValues(const std::vector<SdpAttribute>& attrs, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& a : attrs)
    if (a.Name == name) out.push_back(a.Value);
  return out;
}

void WriteLine(std::string& out, char type, std::string_view value) {
  out.push_back(type);
  out.push_back('=');
  out.append(value);
  out.append("\r\n");
}

void WriteAttributes(std::string& out, const std::vector<SdpAttribute>& attrs) {
  for (const auto& a : attrs) {
    out.append("a=");
    out.append(a.Name);
    // An empty value drops the colon, so "a=x:" is written as "a=x"; both read back as the same
    // SdpAttribute.
    if (!a.Value.empty()) {
      out.push_back(':');
      out.append(a.Value);
    }
    out.append("\r\n");
  }
}

std::string ConnectionText(const SdpConnection& c) {
  std::string s = c.NetType + " " + c.AddrType;
  if (!c.Address.empty()) s += " " + c.Address;
  return s;
}

}  // namespace

const SdpAttribute* MediaDescription::Attribute(std::string_view name) const { return FindAttr(Attributes, name); }
std::vector<std::string_view> MediaDescription::AttributeValues(std::string_view name) const {
  return AttrValues(Attributes, name);
}
const SdpAttribute* SessionDescription::Attribute(std::string_view name) const { return FindAttr(Attributes, name); }
std::vector<std::string_view> SessionDescription::AttributeValues(std::string_view name) const {
  return AttrValues(Attributes, name);
}

// The order comes from this method, not from the input, so a c= line read after the attributes is
// written before them. The text may then differ from what was read while the description stays
// equal.
std::string SessionDescription::String() const {
  std::string out;
  out.reserve(512);
  WriteLine(out, 'v', "0");
  const SdpOrigin& o = Origin;
  WriteLine(
      out, 'o',
      fmt::format("{} {} {} {} {} {}", o.Username, o.SessionId, o.SessionVersion, o.NetType, o.AddrType, o.Address));
  WriteLine(out, 's', SessionName);
  if (Information) WriteLine(out, 'i', *Information);
  if (Uri) WriteLine(out, 'u', *Uri);
  for (const auto& e : Emails) WriteLine(out, 'e', e);
  for (const auto& p : Phones) WriteLine(out, 'p', p);
  if (Connection) WriteLine(out, 'c', ConnectionText(*Connection));
  for (const auto& b : Bandwidths) WriteLine(out, 'b', b);
  for (const auto& t : Timings) {
    WriteLine(out, 't', t.Timing);
    // Repeats must follow their own t= line directly, or Read would refuse them or attach them to
    // another timing.
    for (const auto& r : t.Repeats) WriteLine(out, 'r', r);
  }
  if (TimeZones) WriteLine(out, 'z', *TimeZones);
  if (Key) WriteLine(out, 'k', *Key);
  WriteAttributes(out, Attributes);
  for (const auto& m : Media) {
    std::string line = m.Media + " " + std::to_string(m.Port);
    if (m.PortCount != 0) line += "/" + std::to_string(m.PortCount);
    line += " " + m.Proto;
    for (const auto& f : m.Formats) line += " " + f;
    WriteLine(out, 'm', line);
    if (m.Information) WriteLine(out, 'i', *m.Information);
    for (const auto& c : m.Connections) WriteLine(out, 'c', ConnectionText(c));
    for (const auto& b : m.Bandwidths) WriteLine(out, 'b', b);
    if (m.Key) WriteLine(out, 'k', *m.Key);
    WriteAttributes(out, m.Attributes);
  }
  return out;
}

base::Result<SessionDescription> ParseSdp(std::string_view text) { return Reader(text).Read(); }

base::Result<SdpRtpMap> ParseRtpMap(std::string_view value) {
  auto lead = LeadingPayloadType(value, "rtpmap");
  if (!lead.ok()) return lead.error();
  auto [pt, rest] = *lead;
  auto bad = [&] {
    return base::New(
        fmt::format("sdp: rtpmap: expected \"<pt> <name>/<rate>[/<channels>]\", got \"{}\"", Excerpt(value)));
  };
  // For "111 opus/48000/2" rest is "opus/48000/2": s1 is 4, after is "48000/2", s2 is 5, so the
  // rate is 48000 and the channels 2.
  size_t s1 = rest.find('/');
  if (s1 == std::string_view::npos) return bad();
  std::string_view name = rest.substr(0, s1);
  std::string_view after = rest.substr(s1 + 1);
  size_t s2 = after.find('/');
  std::string_view rate = after.substr(0, s2);
  if (!IsToken(name)) return bad();
  auto r = base::ParseUint(rate, 32);
  if (!r.ok()) return bad();
  SdpRtpMap m{pt, std::string(name), static_cast<uint32_t>(*r), 0};
  // Once a second slash is present a number must follow, so "PCMA/8000/" is refused while
  // "PCMA/8000" leaves Channels at 0.
  if (s2 != std::string_view::npos) {
    auto ch = base::ParseUint(after.substr(s2 + 1), 32);
    if (!ch.ok()) return bad();
    m.Channels = static_cast<uint32_t>(*ch);
  }
  return m;
}

base::Result<SdpFmtp> ParseFmtp(std::string_view value) {
  auto lead = LeadingPayloadType(value, "fmtp");
  if (!lead.ok()) return lead.error();
  return SdpFmtp{lead->first, std::string(lead->second)};
}

std::optional<SdpRtpMap> FindRtpMap(const MediaDescription& m, uint8_t payloadType) {
  for (const auto& a : m.Attributes) {
    if (a.Name != "rtpmap") continue;
    auto r = ParseRtpMap(a.Value);
    // A malformed rtpmap is passed over instead of ending the search, so a later good one can
    // still match. With two good ones for the same payload type the first wins.
    if (r.ok() && r->PayloadType == payloadType) return *r;
  }
  return std::nullopt;
}

// Returns a copy of the parameters, so it outlives m. An fmtp with only a payload type gives an
// empty string, which differs from the nullopt for no fmtp at all.
std::optional<std::string> FindFmtp(const MediaDescription& m, uint8_t payloadType) {
  for (const auto& a : m.Attributes) {
    if (a.Name != "fmtp") continue;
    auto r = ParseFmtp(a.Value);
    if (r.ok() && r->PayloadType == payloadType) return r->Parameters;
  }
  return std::nullopt;
}

}  // namespace calvox::utils
