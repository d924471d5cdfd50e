// The browser's offer: any text must give an offer or an error, and the
// answer to any offer that reads must itself read as SDP.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/utils/sdp.hpp"
#include "internal/webrtc/session_description_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvox::webrtc::internal;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto offer = ReadOffer(in);
  if (!offer.ok()) return 0;
  AnswerParams p;
  p.IceUfrag = "ufrag";
  p.IcePwd = "passwordpasswordpassword";
  p.Fingerprint = "sha-256 AA:BB";
  p.TrackId = "audio-x";
  p.StreamId = "stream-x";
  p.Candidates = {"candidate:1 1 udp 1 127.0.0.1 9 typ host"};
  auto answer = WriteAnswer(*offer, p);
  if (answer.ok() && !calvox::utils::ParseSdp(*answer).ok()) std::abort();
  return 0;
}
