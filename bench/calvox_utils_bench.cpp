// The per-request text work of the signalling path: parsing an "sdp" body,
// packing the answer, and the random tag of every dialled call.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/utils/string.hpp"

namespace {

// Times text helpers from calvox::utils in isolation, passing results to DoNotOptimize so the
// compiler cannot discard the calls. The offer built here feeds two of the benchmarks: one parses
// the whole body in every iteration, the other parses it once before its loop and packs the
// extracted SDP.
std::string browserOffer() {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\nc=IN IP4 0.0.0.0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=ice-options:trickle\r\na=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
      "a=setup:actpass\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\na=rtpmap:126 telephone-event/8000\r\na=ssrc:1 cname:abc\r\n";
  // The body is three arrays deep: [[["offer", sdp, "call-1", "handshake-12345678"]]]. Dumping
  // escapes each CR and LF to two characters, so the body is longer than the SDP.
  nlohmann::json body = nlohmann::json::array(
      {nlohmann::json::array({nlohmann::json::array({"offer", sdp, "call-1", "handshake-12345678"})})});
  return body.dump();
}

void BM_ParseWebRtcSdpMessage(benchmark::State& state) {
  const std::string body = browserOffer();
  for (auto _ : state) {
    auto m = calvox::utils::ParseWebRtcSdpMessage(body);
    benchmark::DoNotOptimize(m);
  }
  // Counts the escaped JSON, whereas packing counts the bare SDP, so the two byte rates have
  // different bases.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseWebRtcSdpMessage);

void BM_PackSdpJson(benchmark::State& state) {
  auto m = calvox::utils::ParseWebRtcSdpMessage(browserOffer());
  // Needs a successful parse: the result is dereferenced, then the message inside it.
  const std::string sdp = (*m)->Sdp;
  for (auto _ : state) {
    auto r = calvox::utils::PackSdpJson("answer", sdp);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sdp.size()));
}
BENCHMARK(BM_PackSdpJson);

void BM_GenerateRandomTag(benchmark::State& state) {
  for (auto _ : state) {
    auto t = calvox::utils::GenerateRandomTag();
    benchmark::DoNotOptimize(t);
  }
}
// Runs with 1, 2 and 4 threads, so contention between concurrent callers would show.
BENCHMARK(BM_GenerateRandomTag)->ThreadRange(1, 4);

void BM_MakeAndDecodeUserHash(benchmark::State& state) {
  for (auto _ : state) {
    auto h = calvox::utils::MakeUserHash("1001@pbx.example.com");
    // Decodes the hash just made, so the time covers the round trip.
    auto n = calvox::utils::DecodeUsername(h);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_MakeAndDecodeUserHash);

}  // namespace

BENCHMARK_MAIN();
