// SRTP on the WebRTC leg: protect and unprotect of one 20 ms A-law packet
// (172 bytes of RTP), per profile, and the DTLS-SRTP handshake between two
// endpoints of ours. With node, chromium and tests/e2e's driver installed,
// also one bridged call with Debian's chromium: a tone leg and the "webrtc"
// leg in an RtpBridge for some seconds, reporting this process's CPU per
// call-second (ICE, SRTP both ways, both pumps) and the answer time, and
// that CPU less the same bridge's with a silent leg in place of the
// browser's (the tone's pacing and the bridge itself): the WebRTC leg's own.
// And the relay per packet: the same call with a SIP leg in place of the
// tone, fed by a PBX on loopback, so that every packet crosses the SIP leg's
// socket, the bridge, SRTP and ICE; per relayed packet (both ways) its CPU,
// the process's heap allocations and, with bench/lock_count.c preloaded, the
// media loops' lock acquisitions and packet-sized copies.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

#ifdef CALVOX_E2E_DIR
#include "bench/counted.hpp"
#include "internal/media/bridge/bridge.hpp"
#include "internal/media/rtp.hpp"
#include "internal/media/stats.hpp"
#include "internal/media/stream/stream.hpp"
#include "internal/utils/network.hpp"
#include "tests/e2e/testing_browser_call.hpp"

#include "bench/counting_new.hpp"
#endif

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

#ifdef CALVOX_E2E_DIR
// A leg of the bench's own: A-law, always ready, without ports; what is
// written to it is counted and dropped.
class BenchLeg : public types::RtpStream {
 public:
  explicit BenchLeg(const std::string& id) : stats_(media::NewStreamStatsWithMetrics("bench", "YmVuY2g", id, {})) {}
  base::Result<void> Close(const base::Context&) override { return {}; }
  void Drop() override {}
  types::Codec GetCodec() override { return "PCMA"; }
  int64_t GetLocalPort() override { return 0; }
  int64_t GetRemotePort() override { return 0; }
  std::shared_ptr<types::MediaStats> GetStats() override { return stats_; }
  bool IsReady() override { return true; }
  void NotifyStreamChange() override {}
  base::Result<void> SetRemoteAddress(const base::Context&, const types::UDPAddr&) override { return {}; }
  base::Result<void> Write(const base::Context&, const types::RtpPacket&) override {
    stats_->AddSent();
    return {};
  }
  base::Result<void> WriteTelephoneEvent(const base::Context&, uint8_t, const std::vector<uint8_t>&, bool) override {
    return {};
  }

 private:
  const std::shared_ptr<types::MediaStats> stats_;
};

// The ringing-tone leg's shape: one 20 ms A-law packet per Read, paced. The
// 425 Hz tone repeats every two frames (8.5 periods a frame), so they are
// made once: the figure below is the WebRTC leg's and the pumps', not the
// tone synthesis's.
class ToneLeg final : public BenchLeg {
 public:
  ToneLeg() : BenchLeg("tone") {}
  base::Result<std::optional<types::RtpPacket>> Read(const base::Context&) override {
    std::this_thread::sleep_until(next_);
    next_ += std::chrono::milliseconds(20);
    types::RtpPacket p;
    p.Header.PayloadType = 8;
    p.Header.SSRC = 0x70e;
    p.Header.SequenceNumber = static_cast<uint16_t>(n_);
    p.Header.Timestamp = n_ * 160;
    p.Payload = frames_[n_++ % 2];
    return std::optional<types::RtpPacket>(std::move(p));
  }

 private:
  base::TimePoint next_ = base::Clock::now();
  uint32_t n_ = 0;
  const std::vector<uint8_t> frames_[2] = {e2e::ToneFrame(0), e2e::ToneFrame(1)};
};

// Stands in for the "webrtc" leg when the baseline is measured: silent (a
// read waits out its deadline, as the browser's leg without packets does).
class DiscardLeg final : public BenchLeg {
 public:
  DiscardLeg() : BenchLeg("discard") {}
  base::Result<std::optional<types::RtpPacket>> Read(const base::Context& ctx) override {
    std::this_thread::sleep_until(ctx.DeadlineOr());
    return std::optional<types::RtpPacket>();
  }
};

double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The e2e driver of the browser, or empty (and the benchmark skipped) where
// chromium or the driver's packages are missing.
std::string BrowserDriver(benchmark::State& state) {
  if (!std::filesystem::exists(std::string(CALVOX_E2E_DIR) + "/node_modules/playwright-core") ||
      access("/usr/bin/chromium", X_OK) != 0) {
    state.SkipWithError("needs chromium and npm ci in tests/e2e");
    return "";
  }
  return std::string(CALVOX_E2E_DIR) + "/webrtc_browser.mjs";
}

void BM_BrowserCallBridged(benchmark::State& state) {
  const std::string driver = BrowserDriver(state);
  if (driver.empty()) return;
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    // The baseline: the same bridge with the tone leg and a leg that
    // swallows its packets, so that what the tone's pacing and the bridge
    // cost is not counted as the WebRTC leg's.
    double baseline = 0;
    {
      base::Context ctx;
      auto bridge = media::bridge::NewRtpBridge(base::Logger(), "alice", "YWxpY2U", std::nullopt);
      auto sink = std::make_shared<DiscardLeg>();
      (void)bridge->AddStream(ctx, "webrtc", sink, nullptr);
      (void)bridge->AddStream(ctx, "tone", std::make_shared<ToneLeg>(), nullptr);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      double cpu0 = CpuSeconds();
      auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(window);
      baseline = (CpuSeconds() - cpu0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      bridge->Stop(ctx);
    }
    e2e::BrowserCall call(driver);
    if (!call.Connect()) {
      state.SkipWithError(call.error.c_str());
      return;
    }
    auto w = call.WebRtc();
    auto bridge = media::bridge::NewRtpBridge(call.log.Logger(), "alice", "YWxpY2U", std::nullopt);
    base::Context ctx;
    (void)bridge->AddStream(ctx, "webrtc", w->GetRtpStream(), w->GetRtcpStream());
    (void)bridge->AddStream(ctx, "tone", std::make_shared<ToneLeg>(), nullptr);
    (void)bridge->Start(ctx);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
    auto s0 = w->GetRtpStream()->GetStats();
    uint64_t sent0 = s0->PacketsSent(), recv0 = s0->PacketsReceived();
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    state.counters["cpu_ms_per_call_s"] = 1000 * cpu / wall;
    state.counters["core_percent"] = 100 * cpu / wall;
    state.counters["baseline_percent"] = 100 * baseline;
    state.counters["webrtc_leg_percent"] = 100 * (cpu / wall - baseline);
    state.counters["sent_pps"] = (s0->PacketsSent() - sent0) / wall;
    state.counters["received_pps"] = (s0->PacketsReceived() - recv0) / wall;
    state.counters["answer_ms"] = call.answerTime.count() / 1000.0;
    bridge->Stop(ctx);
  }
}
BENCHMARK(BM_BrowserCallBridged)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void BM_BrowserCallRelayed(benchmark::State& state) {
  const std::string driver = BrowserDriver(state);
  if (driver.empty()) return;
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    e2e::BrowserCall call(driver);
    if (!call.Connect()) {
      state.SkipWithError(call.error.c_str());
      return;
    }
    base::Context ctx;
    const base::Logger quiet(base::NewDiscardHandler());
    const auto loopback = base::HostAddr{base::IpAddr::V4Loopback(), 0};
    auto pbx = *base::UdpSocket::Listen("udp", loopback);
    auto sipSocket = *base::UdpSocket::Listen("udp", loopback);
    const auto sipAddr = sipSocket->LocalAddr();
    auto sip = media::stream::NewRtpStream(quiet, std::make_shared<utils::UDPConn>(sipSocket), "alice", "YWxpY2U",
                                           "sip", std::string("bench-call"));
    (void)sip->SetRemoteAddress(ctx, pbx->LocalAddr());
    auto w = call.WebRtc();
    auto rtp = w->GetRtpStream();
    auto bridge = media::bridge::NewRtpBridge(quiet, "alice", "YWxpY2U", std::string("bench-call"));
    (void)bridge->AddStream(ctx, "webrtc", rtp, w->GetRtcpStream());
    (void)bridge->AddStream(ctx, "sip", sip, nullptr);
    (void)bridge->Start(ctx);

    // The PBX: 20 ms A-law towards the SIP leg, and a drain of what it relays.
    std::atomic<bool> stop{false};
    std::atomic<double> senderCpu{0}, drainerCpu{0};
    std::thread sender([&] {
      types::RtpPacket p;
      p.Header.PayloadType = 8;
      p.Header.SSRC = 0x1234;
      p.Payload = e2e::ToneFrame(0);
      auto bytes = *media::MarshalRtp(p);
      uint16_t seq = 0;
      auto next = base::Clock::now();
      while (!stop.load()) {
        ++seq;
        media::RestampRtp(bytes.data(), 0x1234, seq, 160u * seq, false);
        (void)pbx->WriteTo(reinterpret_cast<const char*>(bytes.data()), bytes.size(), sipAddr);
        senderCpu = ThreadCpuSeconds();
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    });
    std::thread drainer([&] {
      char buf[2048];
      while (!stop.load()) {
        pbx->SetReadDeadline(base::Clock::now() + std::chrono::milliseconds(100));
        (void)pbx->ReadFrom(buf, sizeof buf);
        drainerCpu = ThreadCpuSeconds();
      }
    });
    const auto relayed = [&] { return rtp->GetStats()->PacketsSent() + sip->GetStats()->PacketsSent(); };

    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
    const uint64_t packets0 = relayed(), allocations0 = bench::Allocations();
    const auto counted0 = bench::CountedSoFar();
    const double cpu0 = CpuSeconds(), generator0 = senderCpu.load() + drainerCpu.load();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double cpu = CpuSeconds() - cpu0 - (senderCpu.load() + drainerCpu.load() - generator0);
    const auto counted = bench::CountedSoFar();
    const double allocations = static_cast<double>(bench::Allocations() - allocations0);
    const double packets = static_cast<double>(relayed() - packets0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    sender.join();
    drainer.join();

    state.counters["packets"] = packets;
    state.counters["expected_packets"] = 2 * 50 * wall;
    state.counters["core_percent"] = 100 * cpu / wall;
    if (packets > 0) {
      state.counters["us_per_packet"] = 1e6 * cpu / packets;
      state.counters["allocs_per_packet"] = allocations / packets;
      if (counted0.has_value() && counted.has_value()) {
        state.counters["locks_per_packet"] = (counted->locks - counted0->locks) / packets;
        state.counters["copies_per_packet"] = (counted->copies - counted0->copies) / packets;
      }
    }
    bridge->Stop(ctx);
    (void)sip->Close(ctx);
  }
}
BENCHMARK(BM_BrowserCallRelayed)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);
#endif

}  // namespace
}  // namespace calvox::webrtc::internal

BENCHMARK_MAIN();
