// Forwarding cost of RTP bridges between two SIP-side UDP legs on loopback.
// Each bridge relays 20 ms audio both ways (50 packets/s each way), as a
// call between the browser and the PBX does, with 1 and with 200 bridges at
// once. The load generator (one sending thread, one draining thread) runs in
// the same process; its own CPU time is measured per thread and taken out.
//
// Counters:
//   cpu_per_call    fraction of one core per bridged call (CPU s per call-second)
//   cpu_per_call_at_rate  the same from the cost per packet at the full 100
//                   packets/s of a call (on a loaded machine the generator
//                   falls behind: compare packets with expected_packets)
//   us_per_packet   CPU microseconds per forwarded packet
//   allocs_per_packet  heap allocations (operator new, whole process, the
//                   generator's included) per forwarded packet
//   threads_per_bridge, rss_kib_per_bridge, packets (forwarded in the run)
//   locks_per_packet, copies_per_packet  with bench/lock_count.c preloaded:
//                   the media loops' lock acquisitions and packet-sized copies
//                   (memcpy, memmove) per forwarded packet
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/counted.hpp"
#include "bench/counting_new.hpp"
#include "internal/media/bridge/bridge.hpp"
#include "internal/media/rtp.hpp"
#include "internal/media/stream/stream.hpp"
#include "internal/utils/network.hpp"
#include "pkg/base/net.hpp"

namespace {

using namespace calvox;
using namespace std::chrono_literals;

double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

double rssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024.0);
}

std::shared_ptr<base::UdpSocket> listenLoopback() {
  return *base::UdpSocket::Listen("udp", base::HostAddr{base::IpAddr::V4Loopback(), 0});
}

struct Call {
  std::shared_ptr<base::UdpSocket> pbx, browser;          // the peers
  std::shared_ptr<media::stream::RtpStream> sip, webrtc;  // the legs
  types::UDPAddr sipAddr, webrtcAddr;
  std::shared_ptr<media::bridge::RtpBridge> bridge;
};

Call newCall(int i) {
  Call c;
  c.pbx = listenLoopback();
  c.browser = listenLoopback();
  auto sipSock = listenLoopback(), webSock = listenLoopback();
  c.sipAddr = sipSock->LocalAddr();
  c.webrtcAddr = webSock->LocalAddr();
  const base::Logger quiet(base::NewDiscardHandler());
  const std::string callID = "bench-call-" + std::to_string(i);
  c.sip = media::stream::NewRtpStream(quiet, std::make_shared<utils::UDPConn>(sipSock), "u", "h", callID, callID);
  c.webrtc = media::stream::NewRtpStream(quiet, std::make_shared<utils::UDPConn>(webSock), "u", "h", "webrtc", callID);
  (void)c.sip->SetRemoteAddress(base::Context::Background(), c.pbx->LocalAddr());
  (void)c.webrtc->SetRemoteAddress(base::Context::Background(), c.browser->LocalAddr());
  c.bridge = media::bridge::NewRtpBridge(quiet, "u", "h", callID);
  return c;
}

void BM_BridgedCalls(benchmark::State& state) {
  const int bridges = static_cast<int>(state.range(0));
  const auto runFor = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    const double rssBefore = rssKiB();
    const size_t threadsBefore = threadCount();
    std::vector<Call> calls;
    calls.reserve(bridges);
    for (int i = 0; i < bridges; ++i) calls.push_back(newCall(i));
    for (auto& c : calls) {
      (void)c.bridge->AddStream(base::Context::Background(), "sip", c.sip, nullptr);
      (void)c.bridge->AddStream(base::Context::Background(), "webrtc", c.webrtc, nullptr);
    }

    std::atomic<bool> stop{false};
    // The generator threads publish their own CPU time as they go.
    std::atomic<double> senderCpu{0}, drainerCpu{0};
    auto generatorCpu = [&] { return senderCpu.load() + drainerCpu.load(); };
    // Sends one packet each way per call every 20 ms.
    std::thread sender([&] {
      types::RtpPacket p;
      p.Header.PayloadType = 8;
      p.Header.SSRC = 0x1234;
      p.Payload.assign(160, 0xD5);
      auto bytes = *media::MarshalRtp(p);
      uint16_t seq = 0;
      auto next = base::Clock::now();
      while (!stop.load()) {
        ++seq;
        media::RestampRtp(bytes.data(), 0x1234, seq, false);
        for (auto& c : calls) {
          (void)c.pbx->WriteTo(reinterpret_cast<const char*>(bytes.data()), bytes.size(), c.sipAddr);
          (void)c.browser->WriteTo(reinterpret_cast<const char*>(bytes.data()), bytes.size(), c.webrtcAddr);
        }
        senderCpu = threadCpuSeconds();
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
    // Drains what the bridges forward to the peers.
    std::thread drainer([&] {
      std::vector<pollfd> fds;
      for (auto& c : calls) {
        fds.push_back({c.pbx->Fd(), POLLIN, 0});
        fds.push_back({c.browser->Fd(), POLLIN, 0});
      }
      char buf[2048];
      while (!stop.load()) {
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (auto& f : fds) {
          if ((f.revents & POLLIN) == 0) continue;
          while (::recv(f.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
          }
        }
        drainerCpu = threadCpuSeconds();
      }
    });

    // Warm up, then measure a steady stretch.
    std::this_thread::sleep_for(1s);
    const size_t threadsDuring = threadCount();
    const double rssDuring = rssKiB();
    uint64_t packetsBefore = 0;
    for (auto& c : calls) packetsBefore += c.sip->GetStats()->PacketsSent() + c.webrtc->GetStats()->PacketsSent();
    const uint64_t allocationsBefore = bench::Allocations();
    const auto countedBefore = bench::CountedSoFar();
    const double cpuBefore = processCpuSeconds();
    const double generatorBefore = generatorCpu();
    const auto wallBefore = base::Clock::now();
    std::this_thread::sleep_for(runFor);
    const double cpuAfter = processCpuSeconds();
    const uint64_t allocations = bench::Allocations() - allocationsBefore;
    const auto countedAfter = bench::CountedSoFar();
    const double generatorShare = generatorCpu() - generatorBefore;
    const double wall = std::chrono::duration<double>(base::Clock::now() - wallBefore).count();
    uint64_t packetsAfter = 0;
    for (auto& c : calls) packetsAfter += c.sip->GetStats()->PacketsSent() + c.webrtc->GetStats()->PacketsSent();

    stop = true;
    sender.join();
    drainer.join();
    const double bridgeCpu = (cpuAfter - cpuBefore) - generatorShare;
    const double packets = static_cast<double>(packetsAfter - packetsBefore);

    for (auto& c : calls) {
      c.bridge->Stop(base::Context::Background());
      (void)c.sip->Close(base::Context::Background());
      (void)c.webrtc->Close(base::Context::Background());
    }

    state.counters["cpu_per_call"] = bridgeCpu / (bridges * wall);
    state.counters["us_per_packet"] = packets > 0 ? bridgeCpu / packets * 1e6 : 0;
    state.counters["cpu_per_call_at_rate"] = packets > 0 ? bridgeCpu / packets * 100 : 0;
    state.counters["allocs_per_packet"] = packets > 0 ? allocations / packets : 0;
    state.counters["packets"] = packets;
    if (countedBefore.has_value() && countedAfter.has_value() && packets > 0) {
      state.counters["locks_per_packet"] = (countedAfter->locks - countedBefore->locks) / packets;
      state.counters["copies_per_packet"] = (countedAfter->copies - countedBefore->copies) / packets;
    }
    state.counters["expected_packets"] = 2.0 * 50 * bridges * wall;
    state.counters["threads_per_bridge"] =
        (static_cast<double>(threadsDuring) - static_cast<double>(threadsBefore) - 2) / bridges;
    state.counters["rss_kib_per_bridge"] = (rssDuring - rssBefore) / bridges;
    state.counters["generator_cpu_s"] = generatorShare;
  }
}
BENCHMARK(BM_BridgedCalls)->Args({1, 10})->Args({200, 10})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
