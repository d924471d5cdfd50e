// The RTP and RTCP codec on arbitrary datagrams: parsing never reads out of
// bounds, and whatever parses writes back into a datagram that parses to the
// same record (RTCP: to the same bytes). The scan that forwarding in place
// relies on takes exactly what the parser takes, and finds the same payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/media/rtp.hpp"

using namespace calvox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static types::RtpPacket packet;  // kept between inputs, as a stream keeps its record
  const bool parsed = media::ParseRtp(data, size, packet).ok();
  auto layout = media::ScanRtp(data, size);
  if (layout.ok() != parsed) abort();
  if (parsed && (layout->PayloadLen != packet.Payload.size() ||
                 !std::equal(packet.Payload.begin(), packet.Payload.end(), data + layout->PayloadOffset))) {
    abort();
  }
  if (parsed) {
    uint8_t buf[70000];
    auto n = media::MarshalRtpTo(packet, buf, sizeof buf);
    if (n.ok()) {
      if (*n != media::RtpMarshalSize(packet)) abort();
      auto back = media::UnmarshalRtp(buf, *n);
      if (!back.ok() || !(*back == packet)) abort();
      media::RestampRtp(buf, 1, 2, true);
      if (!media::UnmarshalRtp(buf, *n).ok()) abort();
    }
  }
  static std::vector<types::RtcpPacket> rtcp;
  if (media::SplitRtcp(data, size, rtcp).ok()) {
    auto joined = media::MarshalRtcp(rtcp);
    if (!joined.ok() || joined->size() != size) abort();
    for (size_t i = 0; i < size; ++i) {
      if ((*joined)[i] != data[i]) abort();
    }
  }
  return 0;
}
