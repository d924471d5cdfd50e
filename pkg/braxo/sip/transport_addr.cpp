#include "pkg/braxo/sip/transport_addr.hpp"

#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

std::string Addr::String() const {
  std::string host = IP ? IP->String() : Hostname;
  std::string out;
  out.reserve(host.size() + 10);
  if (host.find(':') != std::string::npos) {
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
  out.push_back(':');
  appendInt(out, Port);
  return out;
}

void Addr::Copy(Addr& d) const {
  d.Hostname = Hostname;
  d.Port = Port;
  if (IP) d.IP = base::IpAddr::FromBytes(IP->Bytes(), IP->Len());
}

}  // namespace braxo::sip
