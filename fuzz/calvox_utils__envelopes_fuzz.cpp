// The browser's signalling envelopes and the text helpers are fed by outside
// input: whatever arrives must give a message or an error, never a crash, and
// what is packed must be JSON that gives the texts back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/utils/string.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace calvox::utils;

  if (auto m = ParseWebRtcSdpMessage(in); m.ok()) {
    std::string reply = PackSdpJson((*m)->Type, (*m)->Sdp);
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.size() != 2 || j[0] != 1) std::abort();
  }
  if (auto c = ParseWebRtcCandidatesFromJSON(in); c.ok()) {
    std::vector<calvox::types::IceCandidateInit> cands;
    for (auto& s : c->Candidates) cands.push_back({s, c->CallId, 0, c->HandshakeId});
    std::string reply = PackWebRtcCandidatesJson(cands);
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || j[1].size() != cands.size()) std::abort();
  }
  // Any text packs into valid JSON.
  {
    auto j = nlohmann::json::parse(PackSdpJson(in, in), nullptr, false);
    if (j.is_discarded()) std::abort();
  }
  // Hash round trip, and decoding never crashes.
  if (DecodeUsername(MakeUserHash(in)) != in) std::abort();
  (void)DecodeUsername(in);
  (void)ExtractUsernameFromSubject(in);
  (void)ParseSubject(in);
  return 0;
}
