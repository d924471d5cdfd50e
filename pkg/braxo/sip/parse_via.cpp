#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/parse_header.hpp"
#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

namespace {

const base::Error& errViaName() {
  static const base::Error& e = *new base::Error(base::New("Malformed protocol name in Via header"));
  return e;
}
const base::Error& errViaVersion() {
  static const base::Error& e = *new base::Error(base::New("Malformed protocol version in Via header"));
  return e;
}
const base::Error& errViaTransport() {
  static const base::Error& e = *new base::Error(base::New("Malformed transport in Via header"));
  return e;
}

// What follows "name/version/": transport, sent-by and parameters. whole is
// the full value (comma positions count from its start).
base::Result<void> parseViaSentBy(std::string_view whole, std::string_view s, ViaHeader& h, size_t* comma) {
  // Transport, up to the first space or tab.
  static constexpr ByteSet blank{' ', '\t'};
  size_t sp = blank.Find(s);
  if (sp == s.size()) return errViaTransport();
  h.Transport.assign(trimSpace(s.substr(0, sp)));
  s = s.substr(sp + 1);

  // Host and port. A bracketed IPv6 host takes a port only after its "]".
  size_t semi = s.find(';');
  std::string_view hostPart = s.substr(0, semi);
  size_t colon = hostPart.rfind(':');
  if (colon != std::string_view::npos) {
    size_t close = hostPart.rfind(']');
    if (close != std::string_view::npos && colon < close) colon = std::string_view::npos;
  }
  if (colon != std::string_view::npos && colon > 0) {
    if (auto err = parseInt32(hostPart.substr(colon + 1), h.Port); !err.ok()) return err.error();
    h.Host.assign(trimSpace(hostPart.substr(0, colon)));
  } else {
    h.Host.assign(trimSpace(hostPart));
  }
  if (semi == std::string_view::npos) return {};

  // Parameters; a comma here ends this value.
  std::string_view rest = s.substr(semi + 1);
  size_t c = rest.find(',');
  if (c == std::string_view::npos || c == 0) {
    UnmarshalParams(rest, ';', '\r', h.Params);
    return {};
  }
  UnmarshalParams(rest.substr(0, c), ';', ',', h.Params);
  size_t pos = static_cast<size_t>(rest.data() - whole.data()) + c;
  if (comma != nullptr) {
    *comma = pos;
    return {};
  }
  return comaDetectedAt(pos);
}

}  // namespace

base::Result<void> parseViaHeader(std::string_view headerText, ViaHeader& h, size_t* comma) {
  h.Params.Reset();
  std::string_view s = headerText;

  // Protocol name and version; almost always exactly "SIP/2.0/".
  if (s.size() > 8 && s.substr(0, 8) == "SIP/2.0/") {
    h.ProtocolName.assign("SIP");
    h.ProtocolVersion.assign("2.0");
    return parseViaSentBy(headerText, s.substr(8), h, comma);
  }
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return errViaName();
  h.ProtocolName.assign(trimSpace(s.substr(0, slash)));
  s = s.substr(slash + 1);
  slash = s.find('/');
  if (slash == std::string_view::npos) return errViaVersion();
  h.ProtocolVersion.assign(trimSpace(s.substr(0, slash)));
  return parseViaSentBy(headerText, s.substr(slash + 1), h, comma);
}

}  // namespace braxo::sip
