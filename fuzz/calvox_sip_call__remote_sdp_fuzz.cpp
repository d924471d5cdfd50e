// The PBX's SDP bodies as the call reads them: any text must give a remote
// description or an error, never a crash; a description that was read always
// names an address and an RTCP port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/sip/call/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = calvox::sip::call::ParseRemoteSDP(in);
  if (r.ok()) {
    if (r->IP.empty() || r->RTCPPort == 0) std::abort();
    if (r->RTPPort < 0 || r->RTPPort > 65535) std::abort();
    if (r->Codecs.empty() && !r->Codec.empty()) std::abort();
  }
  return 0;
}
