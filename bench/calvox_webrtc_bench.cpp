// SRTP on the WebRTC leg: protect and unprotect of one 20 ms A-law packet
// (172 bytes of RTP), per profile, and the DTLS-SRTP handshake between two
// endpoints of ours.
#include <benchmark/benchmark.h>

#include <deque>

#include "internal/webrtc/dtls_internal.hpp"
#include "internal/webrtc/srtp_internal.hpp"

namespace calvox::webrtc::internal {
namespace {

std::vector<uint8_t> Packet(uint16_t seq) {
  std::vector<uint8_t> p = {
      0x80, 8, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0, 0xca, 0xfe, 0xba, 0xbe};
  p.resize(172, 0xd5);
  return p;
}

void BM_SrtpProtectUnprotect(benchmark::State& state) {
  auto prof = static_cast<SrtpProfile>(state.range(0));
  std::vector<uint8_t> key(SrtpKeyLength(prof), 7), salt(SrtpSaltLength(prof), 9);
  auto out = *SrtpSession::New(prof, SrtpSession::Direction::Outbound, key, salt);
  auto in = *SrtpSession::New(prof, SrtpSession::Direction::Inbound, key, salt);
  uint16_t seq = 0;
  std::vector<uint8_t> p;
  p.reserve(256);
  for (auto _ : state) {
    p = Packet(seq++);
    if (!out->ProtectRtp(p).ok() || !in->UnprotectRtp(p).ok()) state.SkipWithError("srtp failed");
    benchmark::DoNotOptimize(p.data());
  }
  state.SetLabel(prof == SrtpProfile::AeadAes128Gcm ? "AEAD_AES_128_GCM" : "AES128_CM_SHA1_80");
}
BENCHMARK(BM_SrtpProtectUnprotect)
    ->Arg(static_cast<int>(SrtpProfile::Aes128CmSha1_80))
    ->Arg(static_cast<int>(SrtpProfile::AeadAes128Gcm));

void BM_DtlsHandshake(benchmark::State& state) {
  std::vector<Fingerprint> ours = {*ParseFingerprint(LocalFingerprint())};
  for (auto _ : state) {
    std::deque<std::vector<uint8_t>> toC, toS;
    auto c = *DtlsEndpoint::New(true, ours, [&](const uint8_t* d, size_t n) { toS.emplace_back(d, d + n); });
    auto s = *DtlsEndpoint::New(false, ours, [&](const uint8_t* d, size_t n) { toC.emplace_back(d, d + n); });
    c->Start();
    while (!toC.empty() || !toS.empty()) {
      while (!toS.empty()) {
        auto d = std::move(toS.front());
        toS.pop_front();
        s->Receive(d.data(), d.size(), nullptr);
      }
      while (!toC.empty()) {
        auto d = std::move(toC.front());
        toC.pop_front();
        c->Receive(d.data(), d.size(), nullptr);
      }
    }
    if (c->GetState() != DtlsEndpoint::State::Connected) state.SkipWithError("no handshake");
  }
}
BENCHMARK(BM_DtlsHandshake)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace calvox::webrtc::internal

BENCHMARK_MAIN();
