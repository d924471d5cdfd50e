// Under load the process's threads follow the handlers in flight, not the
// transactions served: 2,000 OPTIONS, at most 20 in flight, each lingering
// for Timer J after its answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "pkg/base/net.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/braxo/sip/transaction_layer.hpp"
#include "pkg/braxo/testing_peer.hpp"

namespace braxo {
namespace {

using namespace std::chrono_literals;

using base::ProcessThreads;

std::string optionsText(int serverPort, int clientPort, int n) {
  const std::string id = std::to_string(n);
  return "OPTIONS sip:load@127.0.0.1:" + std::to_string(serverPort) + " SIP/2.0\r\n" +
         "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(clientPort) + ";branch=z9hG4bK-load-" + id + "\r\n" +
         "Max-Forwards: 70\r\n"
         "From: <sip:tester@127.0.0.1>;tag=load\r\n"
         "To: <sip:load@127.0.0.1>\r\n"
         "Call-ID: load-" +
         id + "@127.0.0.1\r\n" +
         "CSeq: 1 OPTIONS\r\n"
         "Content-Length: 0\r\n\r\n";
}

// The number in the branch "z9hG4bK-load-<n>" of a response, or -1.
int branchNumber(std::string_view text) {
  const std::string_view mark = "branch=z9hG4bK-load-";
  auto at = text.find(mark);
  if (at == std::string_view::npos) return -1;
  int n = 0;
  bool any = false;
  for (size_t i = at + mark.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + (text[i] - '0');
    any = true;
  }
  return any ? n : -1;
}

TEST(ServerLoad, ThreadsFollowTheHandlersInFlightNotTheLingeringTransactions) {
  sip::ScaleTimersForTest(1, 20);  // Timer J 1.6 s
  constexpr int kTotal = 2000;
  constexpr int kWindow = 20;
  std::atomic<int> inHandler{0};
  auto srv = TestPeer::Start([&](TestPeer& p) {
    p.server->OnOptions([&](const sip::RequestPtr& req, const ServerTxPtr& tx) {
      ++inHandler;
      base::Sleep(1ms);  // a little blocking work
      (void)tx->Respond(sip::NewResponseFromRequest(*req, sip::StatusOK, "OK", std::nullopt));
      --inHandler;
    });
  });
  ASSERT_TRUE(srv);
  const auto& layer = srv->server->TransactionLayer();
  base::HostAddr any;
  any.ip = base::IpAddr::V4Loopback();
  auto sock = base::UdpSocket::Listen("udp4", any);
  ASSERT_TRUE(sock.ok());
  base::UdpSocket& peer = **sock;
  base::HostAddr to;
  to.ip = base::IpAddr::V4Loopback();
  to.port = srv->port;
  const int clientPort = peer.LocalAddr().port;

  const int idle = ProcessThreads();
  ASSERT_GT(idle, 0);

  // Samples threads and handlers together until told to stop.
  std::atomic<bool> stop{false};
  std::atomic<int> worstOver{-1000};  // max of threads - handlers - 64
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (!stop) {
      const int h = inHandler.load();
      const int t = ProcessThreads();
      peak = std::max(peak.load(), t);
      worstOver = std::max(worstOver.load(), t - std::max(h, inHandler.load()) - 64);
      std::this_thread::sleep_for(1ms);
    }
  });

  std::set<int> answered;
  int sent = 0;
  auto send = [&](int n) {
    std::string text = optionsText(srv->port, clientPort, n);
    ASSERT_TRUE(peer.WriteTo(text.data(), text.size(), to).ok());
  };
  for (; sent < kWindow; ++sent) send(sent);
  char buf[4096];
  int quiet = 0;
  while (static_cast<int>(answered.size()) < kTotal) {
    peer.SetReadDeadline(base::Clock::now() + 2s);
    auto got = peer.ReadFrom(buf, sizeof buf);
    if (!got.ok()) {
      // Nothing for a while: re-send what is outstanding (the transaction
      // answers a retransmission with its last response).
      ASSERT_LT(++quiet, 10) << "no answers; " << answered.size() << " of " << kTotal;
      for (int n = 0; n < sent; ++n) {
        if (!answered.count(n)) send(n);
      }
      continue;
    }
    quiet = 0;
    std::string_view text(buf, got->n);
    if (text.rfind("SIP/2.0 200", 0) != 0) continue;
    const int n = branchNumber(text);
    if (n < 0 || !answered.insert(n).second) continue;
    if (sent < kTotal) send(sent++);
  }

  // Every transaction lingers for Timer J, then ends.
  const auto endBy = base::Clock::now() + 60s;
  while (layer->ServerTransactions() > 0 && base::Clock::now() < endBy) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(layer->ServerTransactions(), 0u);
  stop = true;
  sampler.join();
  EXPECT_LT(worstOver.load(), 0) << "peak " << peak << " threads (idle " << idle << ")";

  // Idle threads retire: back to the level before the load (the timer
  // thread, the pool's monitor and the protocol executor's fixed threads
  // may have started meanwhile and stay).
  const int base = idle + 2 + static_cast<int>(base::ProtocolThreads());
  const auto idleBy = base::Clock::now() + 30s;
  while (ProcessThreads() > base && base::Clock::now() < idleBy) std::this_thread::sleep_for(20ms);
  EXPECT_LE(ProcessThreads(), base) << "peak " << peak;
  RecordProperty("peak_threads", peak.load());
  RecordProperty("idle_threads", idle);
  sip::SetDefaultTimers();
}

}  // namespace
}  // namespace braxo
