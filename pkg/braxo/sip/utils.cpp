#include "pkg/braxo/sip/utils.hpp"

#include "pkg/base/strconv.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

namespace {
inline char upperByte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string ASCIIToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerByte(c);
  return out;
}

std::string ASCIIToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = upperByte(c);
  return out;
}

std::string_view HeaderToLower(std::string_view s, std::string& scratch) {
  // The common names answer with constant texts.
  switch (s.size()) {
    case 2:
      if (s == "To" || s == "to") return "to";
      break;
    case 3:
      if (s == "Via" || s == "via") return "via";
      break;
    case 4:
      if (s == "CSeq" || s == "CSEQ" || s == "cseq") return "cseq";
      if (s == "From" || s == "from") return "from";
      break;
    case 5:
      if (s == "Route" || s == "route") return "route";
      break;
    case 7:
      if (s == "Call-ID" || s == "call-id") return "call-id";
      if (s == "Contact" || s == "contact") return "contact";
      break;
    case 9:
      if (s == "Timestamp" || s == "timestamp") return "timestamp";
      break;
    case 12:
      if (s == "Content-Type" || s == "content-type") return "content-type";
      if (s == "Max-Forwards") return "max-forwards";
      if (s == "Record-Route" || s == "record-route") return "record-route";
      break;
    default:
      break;
  }
  bool lower = true;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') {
      lower = false;
      break;
    }
  }
  if (lower) return s;
  scratch = ASCIIToLower(s);
  return scratch;
}

std::string HeaderToLower(std::string_view s) {
  std::string scratch;
  return std::string(HeaderToLower(s, scratch));
}

int DefaultPort(std::string_view transport) {
  if (EqualFoldASCII(transport, "ws")) return DefaultWsPort;
  if (EqualFoldASCII(transport, "wss")) return DefaultWssPort;
  if (EqualFoldASCII(transport, "tls")) return DefaultTlsPort;
  return DefaultUdpPort;
}

base::Result<HostAndPort> ParseAddr(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  auto port = base::Atoi(hp->port);
  if (!port.ok()) return port.error();
  return HostAndPort{std::move(hp->host), static_cast<int>(*port)};
}

std::string MessageShortString(const Message* msg) {
  if (msg == nullptr) return "Unknown message type";
  return msg->Short();
}

}  // namespace braxo::sip
