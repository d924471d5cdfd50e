// Load tests of the transaction layer: protocol work (retransmissions, the
// ACK of a non-2xx answer) keeps its time while many request handlers
// block, and the threads follow the handlers in flight, then go back.
// Bounds are generous (a loaded 2-core machine runs these); the measured
// figures are printed and recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "pkg/base/scope.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/braxo/sip/testing_transaction.hpp"

namespace braxo::sip::testing {
namespace {

// Under ThreadSanitizer everything runs several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr double kSlow = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr double kSlow = 4;
#else
constexpr double kSlow = 1;
#endif
#else
constexpr double kSlow = 1;
#endif

// Under AddressSanitizer about twice as slow.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

double ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using base::ProcessThreads;

std::string branchOf(const std::string& text) {
  auto at = text.find("branch=");
  if (at == std::string::npos) return "";
  auto end = text.find_first_of(";\r", at);
  return text.substr(at + 7, end - at - 7);
}

TEST(TransactionLoad, RetransmissionsAndTheAckOfABusyKeepTheirTimeWhileSixtyHandlersBlock) {
  ScaleTimersForTest(1, 10);  // T1 = 50 ms
  base::ScopeExit restore([] { SetDefaultTimers(); });
  constexpr int kBlocked = 60;
  constexpr int kInvites = 8;
  constexpr int kSends = 5;  // at 0, T1, 3 T1, 7 T1, 15 T1

  Stack stack;
  // Shared with the handlers: they may still be waking from the wait when
  // the test body returns.
  struct Gate {
    base::Signal release;
    std::atomic<int> blocked{0};
  };
  auto gate = std::make_shared<Gate>();
  stack.txl->OnRequest([gate](const RequestPtr& req, const ServerTxPtr& tx) {
    ++gate->blocked;
    (void)gate->release.WaitFor(10s);  // a handler that blocks for as long as the measurement runs
    (void)tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt));
  });
  base::ScopeExit unblock([gate] { gate->release.Set(); });
  auto& blocked = gate->blocked;

  RawPeer flood;
  for (int i = 0; i < kBlocked; ++i) {
    ReqText t;
    t.branch = fmt::format("z9hG4bKblock{}", i);
    t.callID = fmt::format("block-{}@test", i);
    flood.SendTo(stack.Addr(), t.String());
  }
  ASSERT_TRUE(Eventually([&] { return blocked.load() == kBlocked; }, 30s));

  // INVITEs to a far end that never answers: each is retransmitted at
  // T1 * 2^n after its first send.
  RawPeer silent;
  std::vector<ClientTxPtr> txs;
  for (int i = 0; i < kInvites; ++i) {
    ReqText t;
    t.method = "INVITE";
    t.branch = fmt::format("z9hG4bKretr{}", i);
    t.callID = fmt::format("retr-{}@test", i);
    auto tx = stack.txl->Request(base::Context::Background(), stack.Outgoing(t, silent.Addr()));
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    txs.push_back(*tx);
  }
  // And one answered 486 at once: its ACK goes out however busy the pool is.
  RawPeer busy;
  ReqText bt;
  bt.method = "INVITE";
  bt.branch = "z9hG4bKbusy";
  bt.callID = "busy@test";
  auto btx = stack.txl->Request(base::Context::Background(), stack.Outgoing(bt, busy.Addr()));
  ASSERT_TRUE(btx.ok());
  ASSERT_TRUE(busy.WaitFor("INVITE", 1));
  auto inv = busy.Matching("INVITE")[0];
  busy.SendTo(inv.from, ResponseTo(inv.data, 486, "Busy Here"));
  const auto answeredAt = base::Clock::now();
  ASSERT_TRUE(busy.WaitFor("ACK", 1));
  const double ackMs = ms(busy.Matching("ACK")[0].at - answeredAt);

  ASSERT_TRUE(silent.WaitFor("INVITE", kInvites * kSends, 20s));
  std::map<std::string, std::vector<base::TimePoint>> sends;
  for (const auto& d : silent.Matching("INVITE")) sends[branchOf(d.data)].push_back(d.at);
  double worst = 0;
  const double t1 = ms(T1.Get());
  for (const auto& [branch, at] : sends) {
    SCOPED_TRACE(branch);
    ASSERT_GE(at.size(), static_cast<size_t>(kSends));
    for (int n = 1; n < kSends; ++n) {
      const double planned = t1 * ((1 << n) - 1);
      const double late = ms(at[n] - at[0]) - planned;
      worst = std::max(worst, late);
      EXPECT_GT(late, -t1 / 4) << "send " << n << " came early";
    }
  }
  EXPECT_EQ(blocked.load(), kBlocked);  // still blocked: the measurement ran behind them
  std::printf("retransmissions behind %d blocked handlers: worst lateness %.1f ms; ACK of a 486 after %.1f ms\n",
              kBlocked, worst, ackMs);
  RecordProperty("worst_retransmission_lateness_ms", std::to_string(worst));
  RecordProperty("ack_after_ms", std::to_string(ackMs));
  // Generous: the protocol executor is on time to a few ms, but a loaded
  // machine can leave any thread unscheduled for a few hundred. Protocol work
  // queued behind the handlers would wait for their release, seconds later.
  EXPECT_LT(worst, 1000.0 * kSlow);
  EXPECT_LT(ackMs, 1000.0 * kSlow);
  for (auto& tx : txs) tx->Terminate();
  (*btx)->Terminate();
  gate->release.Set();
  stack.Stop();
}

TEST(TransactionLoad, ThreadsFollowTheHandlersInFlightAndGoBackWithinATimerDOfTheLast) {
  // 2,000 INVITEs at about 1,000/s, each refused 486 and ACKed (its handler
  // waits for the ACK, as a dialog's UAS does), one call ringing throughout.
  ScaleTimersForTest(1, 10);  // Timer D 3.2 s, Timer I 500 ms
  base::SetTaskIdleRetire(std::chrono::milliseconds(300));
  base::ScopeExit restore([] {
    SetDefaultTimers();
    base::SetTaskIdleRetire(std::chrono::seconds(2));
  });
  // Under ThreadSanitizer a tenth of it, at a tenth of the rate (under
  // AddressSanitizer a half): the same shape, within what the slowed process
  // serves.
  constexpr int kThin = kSlow > 1 ? 10 : (kAsan ? 2 : 1);
  constexpr int kTotal = 2000 / kThin;
  // Threads beyond the handlers in flight: 64, and twice that under
  // AddressSanitizer, whose slower tasks leave the pool's monitor more ticks
  // in which nothing finished; the return to the base is slower there too.
  constexpr double kSlowThreads = kSlow > 1 ? kSlow : (kAsan ? 2 : 1);
  constexpr int kSpare = kAsan ? 128 : 64;

  Stack stack;
  // Shared with the handlers, which may outlive the test body.
  struct Handlers {
    base::Signal hangUp;
    std::atomic<int> inHandler{0};
    std::atomic<int> acked{0};
    std::atomic<int> finished{0};  // refused calls whose handler returned, ACKed or not
  };
  auto h = std::make_shared<Handlers>();
  stack.txl->OnRequest([h](const RequestPtr& req, const ServerTxPtr& tx) {
    ++h->inHandler;
    if (req->GetHeader("X-Ring")) {
      (void)tx->Respond(NewResponseFromRequest(*req, StatusRinging, "Ringing", std::nullopt));
      (void)h->hangUp.WaitFor(60s);
      (void)tx->Respond(NewResponseFromRequest(*req, StatusRequestTerminated, "Request Terminated", std::nullopt));
    } else {
      (void)tx->Respond(NewResponseFromRequest(*req, StatusBusyHere, "Busy Here", std::nullopt));
      if (tx->Acks().ReceiveUntil(&tx->Done(), base::TimePoint::max()).ok()) ++h->acked;
      ++h->finished;
    }
    --h->inHandler;
  });
  base::ScopeExit endRinging([h] { h->hangUp.Set(); });
  auto& inHandler = h->inHandler;
  auto& acked = h->acked;
  auto& finished = h->finished;

  // The caller: sends the INVITEs and ACKs every 486 from its own reader.
  auto s = base::UdpSocket::Listen("udp4", Loopback());
  ASSERT_TRUE(s.ok());
  auto caller = *s;
  std::atomic<int> busy{0};
  std::mutex answeredMu;
  std::set<std::string> answered;  // branches with an answer (100 or 486)
  std::thread reader([&] {
    std::vector<char> buf(65535);
    for (;;) {
      auto got = caller->ReadFrom(buf.data(), buf.size());
      if (!got.ok()) return;
      std::string text(buf.data(), got->n);
      if (text.rfind("SIP/2.0 ", 0) == 0) {
        std::lock_guard lock(answeredMu);
        answered.insert(branchOf(text));
      }
      if (text.rfind("SIP/2.0 486", 0) != 0) continue;
      ++busy;
      ReqText ack;
      ack.method = "ACK";
      ack.branch = branchOf(text);
      ack.callID = "call-" + ack.branch + "@test";
      ack.cseqMethod = "ACK";
      ack.toTag = "tt1";
      ack.viaPort = caller->LocalAddr().port;
      (void)caller->WriteTo(ack.String().data(), ack.String().size(), stack.Addr());
    }
  });
  base::ScopeExit stopReader([&] {
    (void)caller->Close();
    reader.join();
  });
  auto invite = [&](const std::string& branch, const std::string& extra) {
    ReqText t;
    t.method = "INVITE";
    t.branch = branch;
    t.callID = "call-" + branch + "@test";
    t.viaPort = caller->LocalAddr().port;
    t.extra = extra;
    std::string text = t.String();
    (void)caller->WriteTo(text.data(), text.size(), stack.Addr());
  };
  invite("z9hG4bKring", "X-Ring: 1\r\n");
  ASSERT_TRUE(Eventually([&] { return inHandler.load() == 1; }));
  std::atomic<bool> stop{false};
  // Threads a peak of handlers started idle for the retire time after it:
  // the bound takes the most handlers in flight so far.
  std::atomic<int> worstOver{-1000};  // max of threads - base - 64 - most handlers in flight
  std::atomic<int> peak{0};
  std::atomic<int> peakHandlers{0};
  std::atomic<int> base{0};
  base::Signal sampling;
  std::thread sampler([&] {
    sampling.Set();
    while (!stop) {
      const int now = inHandler.load();
      const int t = ProcessThreads();
      peakHandlers = std::max({peakHandlers.load(), now, inHandler.load()});
      peak = std::max(peak.load(), t);
      worstOver = std::max(worstOver.load(), t - base - kSpare - peakHandlers);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  base::ScopeExit joinSampler([&] {
    stop = true;
    if (sampler.joinable()) sampler.join();
  });
  sampling.Wait();
  // The base: the ringing call's handler, the read tasks, the sampler and
  // the runtime's fixed threads (timer, pool monitor, protocol executor).
  (void)base::ProtocolThreads();
  base = ProcessThreads();
  const auto start = base::Clock::now();
  for (int i = 0; i < kTotal; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000) * kThin * i);  // pacing, not a bound
    invite(fmt::format("z9hG4bKload{}", i), "");
  }
  // As a caller's Timer A would: an INVITE that got no answer (a datagram
  // dropped on a loaded machine) goes again, so no transaction is lost. A
  // refused call whose ACKs were all dropped ends at its Timer H.
  ASSERT_TRUE(Eventually(
      [&] {
        if (finished.load() >= kTotal) return true;
        std::vector<int> again;
        {
          std::lock_guard lock(answeredMu);
          for (int i = 0; i < kTotal; ++i) {
            if (!answered.count(fmt::format("z9hG4bKload{}", i))) again.push_back(i);
          }
        }
        for (int i : again) invite(fmt::format("z9hG4bKload{}", i), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return finished.load() >= kTotal;
      },
      60s))
      << finished.load() << " of " << kTotal;
  const auto last = base::Clock::now();
  // Back to the base within one Timer D of the last transaction (the
  // printed figure); the bound allows two, and a few under ThreadSanitizer,
  // for a loaded machine.
  bool back = false;
  const auto backBy = Timer_D.Get() * 2 * static_cast<int>(kSlowThreads);
  while (base::Clock::now() - last < backBy && !(back = ProcessThreads() <= base.load()))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double backMs = ms(base::Clock::now() - last);
  stop = true;
  sampler.join();
  std::printf("threads: base %d, peak %d (handlers in flight at most %d), back %s after %.0f ms (Timer D %.0f ms)\n",
              base.load(), peak.load(), peakHandlers.load(), back ? "to the base" : "NOT to the base", backMs,
              ms(Timer_D.Get()));
  std::printf("refused calls ACKed: %d of %d\n", acked.load(), kTotal);
  RecordProperty("peak_threads", peak.load());
  RecordProperty("base_threads", base.load());
  EXPECT_LT(worstOver.load(), 0) << "peak " << peak << " threads (base " << base.load() << ")";
  EXPECT_TRUE(back) << ProcessThreads() << " threads (pool " << base::TaskThreads() << "), base " << base.load();
  h->hangUp.Set();
  stack.Stop();
}

}  // namespace
}  // namespace braxo::sip::testing
