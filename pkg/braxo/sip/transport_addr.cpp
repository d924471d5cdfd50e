#include "pkg/braxo/sip/transport_addr.hpp"

namespace braxo::sip {

std::string Addr::String() const { return base::JoinHostPort(IP ? IP->String() : Hostname, Port); }

void Addr::Copy(Addr& d) const {
  d.Hostname = Hostname;
  d.Port = Port;
  if (IP) d.IP = base::IpAddr::FromBytes(IP->Bytes(), IP->Len());
}

}  // namespace braxo::sip
