// Server transactions and the transaction layer's request dispatch over real
// UDP on loopback, with the SIP timers scaled down 25 times (T1 20 ms, T2
// 160 ms, T4 200 ms, Timer H 1.28 s); the automatic "100 Trying" keeps its
// real 200 ms. The far side is a raw socket that sends requests by hand.
#include "pkg/braxo/sip/transaction_server_tx.hpp"

#include <gtest/gtest.h>

#include "pkg/base/scope.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/braxo/sip/testing_transaction.hpp"

namespace braxo::sip {
namespace {

using namespace braxo::sip::testing;

class ServerTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScaleTimersForTest(1, 25);
    Timer_1xx = 200ms;
    stack.txl->OnRequest([this](const RequestPtr& req, const ServerTxPtr& tx) {
      {
        std::lock_guard<std::mutex> lk(mu);
        calls.push_back(req->Method);
      }
      TransactionRequestHandler h;
      {
        std::lock_guard<std::mutex> lk(mu);
        h = handler;
      }
      if (h) h(req, tx);
    });
  }
  void TearDown() override {
    stack.Stop();
    SetDefaultTimers();
  }
  void onRequest(TransactionRequestHandler h) {
    std::lock_guard<std::mutex> lk(mu);
    handler = std::move(h);
  }
  size_t callCount() {
    std::lock_guard<std::mutex> lk(mu);
    return calls.size();
  }
  double t1ms() const { return std::chrono::duration<double, std::milli>(T1.Get()).count(); }
  double t2ms() const { return std::chrono::duration<double, std::milli>(T2.Get()).count(); }
  // Waits for the first transaction handed to the handler.
  ServerTxPtr waitTx() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, 3s, [&] { return txs.size() > 0; });
    return txs.empty() ? nullptr : txs[0];
  }
  void keep(const ServerTxPtr& tx) {
    std::lock_guard<std::mutex> lk(mu);
    txs.push_back(tx);
    cv.notify_all();
  }

  Stack stack;
  RawPeer peer;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<ServerTxPtr> txs;
  TransactionRequestHandler handler;
};

ReqText invite() {
  ReqText t;
  t.method = "INVITE";
  return t;
}

ReqText ackFor(ReqText t) {
  t.method = "ACK";
  t.toTag = "tt1";
  return t;
}

TEST_F(ServerTxTest, BusyIsRetransmittedCappedAtT2UntilTimerH) {
  onRequest([this](const RequestPtr& req, const ServerTxPtr& tx) {
    keep(tx);
    EXPECT_TRUE(tx->Respond(NewResponseFromRequest(*req, StatusBusyHere, "Busy Here", std::nullopt)).ok());
  });
  peer.SendTo(stack.Addr(), invite().String());
  auto tx = waitTx();
  ASSERT_NE(tx, nullptr);
  ASSERT_TRUE(tx->Done().WaitFor(5s));
  EXPECT_EQ(tx->Err(), ErrTransactionTerminated());

  auto sends = peer.Matching("SIP/2.0 486");
  ASSERT_GE(sends.size(), 8u);                         // 11 on time
  ExpectSchedule(IntervalsMs(sends), t1ms(), t2ms());  // G: T1 doubling, capped at T2
  EXPECT_TRUE(peer.Matching("SIP/2.0 100").empty());   // answered before the automatic 100
  EXPECT_TRUE(Eventually([&] { return stack.txl->ServerTransactions() == 0; }));
}

TEST_F(ServerTxTest, AckStopsRetransmissionAndIsHandedOver) {
  onRequest([this](const RequestPtr& req, const ServerTxPtr& tx) {
    keep(tx);
    EXPECT_TRUE(tx->Respond(NewResponseFromRequest(*req, StatusBusyHere, "Busy Here", std::nullopt)).ok());
  });
  ReqText inv = invite();
  peer.SendTo(stack.Addr(), inv.String());
  auto tx = waitTx();
  ASSERT_NE(tx, nullptr);
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 486", 2));
  peer.SendTo(stack.Addr(), ackFor(inv).String());
  auto ack = tx->Acks().ReceiveFor(2s);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ((*ack)->Method, ACK);
  size_t after = peer.Matching("SIP/2.0 486").size();
  auto acked = base::Clock::now();
  ASSERT_TRUE(tx->Done().WaitFor(3s));  // Timer I (T4 = 200 ms here)
  EXPECT_GE(base::Clock::now() - acked, T4.Get() / 2);
  EXPECT_LE(peer.Matching("SIP/2.0 486").size(), after + 1);
  EXPECT_EQ(callCount(), 1u);  // the ACK of a non-2xx belongs to the INVITE transaction
}

TEST(ServerTxAcks, AckNobodyTakesIsWithdrawnAtTheEndAndLoggedMissedOnlyWhenItWasPassedUp) {
  // The ACK of a non-2xx final belongs to the transaction (it stops the
  // retransmissions): nobody taking it is no missed ACK. An ACK passed up
  // after a 2xx (the same branch) is for the user: nobody taking it is.
  struct Case {
    const char* name;
    int status;
    size_t missed;
  };
  const Case cases[] = {
      {"busy", StatusBusyHere, 0},
      {"terminated", StatusRequestTerminated, 0},
      {"server error", StatusInternalServerError, 0},
      {"accepted", StatusOK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The logger is the default one when the stack is built (the layer's and
    // its transactions' loggers are copied from it then).
    base::LogCapture cap;
    base::Logger prev = base::Default();
    base::SetDefault(cap.Logger());
    ScaleTimersForTest(1, 25);
    base::ScopeExit restore([&] {
      SetDefaultTimers();
      base::SetDefault(prev);
    });
    Stack stack;
    RawPeer peer;
    base::Signal answered;
    ServerTxPtr tx;
    stack.txl->OnRequest([&](const RequestPtr& req, const ServerTxPtr& t) {
      tx = t;
      EXPECT_TRUE(t->Respond(NewResponseFromRequest(*req, c.status, "Answer", std::nullopt)).ok());
      answered.Set();
    });
    ReqText inv = invite();
    peer.SendTo(stack.Addr(), inv.String());
    ASSERT_TRUE(answered.WaitFor(5s));
    ASSERT_TRUE(peer.WaitFor(fmt::format("SIP/2.0 {}", c.status), 1));
    peer.SendTo(stack.Addr(), ackFor(inv).String());
    peer.SendTo(stack.Addr(), ackFor(inv).String());  // absorbed once confirmed (non-2xx)
    ASSERT_TRUE(tx->Done().WaitFor(5s));              // Timer I (T4 = 200 ms here) or L
    // Withdrawn ACKs are logged before the layer lets go of the transaction.
    ASSERT_TRUE(base::Eventually([&] { return stack.txl->ServerTransactions() == 0; }));
    if (c.missed > 0) {
      EXPECT_TRUE(base::Eventually([&] { return cap.Find("ACK missed").size() >= c.missed; }));
      auto missed = cap.Find("ACK missed");
      ASSERT_FALSE(missed.empty());
      EXPECT_EQ(missed[0].Attr("callid"), inv.callID);
    } else {
      EXPECT_EQ(cap.Count("ACK missed"), 0u);
    }
    EXPECT_EQ(tx->Acks().Len(), 0u);
    stack.Stop();
  }
}

TEST_F(ServerTxTest, TryingIsSentAfter200msOfSilenceOnly) {
  base::Signal release;
  onRequest([this, &release](const RequestPtr& req, const ServerTxPtr& tx) {
    keep(tx);
    if (req->GetHeader("X-Quick")) {
      EXPECT_TRUE(tx->Respond(NewResponseFromRequest(*req, StatusRinging, "Ringing", std::nullopt)).ok());
    }
    release.WaitFor(3s);
    (void)tx->Respond(NewResponseFromRequest(*req, StatusBusyHere, "Busy Here", std::nullopt));
  });
  auto sent = base::Clock::now();
  peer.SendTo(stack.Addr(), invite().String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 100 Trying", 1, 2s));
  EXPECT_GE(peer.Matching("SIP/2.0 100")[0].at - sent, 150ms);

  // A handler that answers at once suppresses it.
  ReqText quick = invite();
  quick.branch = "z9hG4bKquick";
  quick.callID = "call-2@test";
  quick.extra = "X-Quick: 1\r\n";
  peer.SendTo(stack.Addr(), quick.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 180", 1));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(peer.Matching("SIP/2.0 100").size(), 1u);
  release.Set();
  // The 486 after the automatic 100 is what gets retransmitted.
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 486", 4));
  EXPECT_EQ(peer.Matching("SIP/2.0 100").size(), 1u);
}

TEST_F(ServerTxTest, CancelOfAPendingInviteIsAnswered487Then200) {
  std::atomic<bool> cancelled{false};
  base::Signal cancelSeen;
  base::Error lateRespond;
  base::Signal lateDone;
  onRequest([&](const RequestPtr& req, const ServerTxPtr& tx) {
    EXPECT_TRUE(tx->OnCancel([&](const RequestPtr& c) {
      EXPECT_EQ(c->Method, CANCEL);
      // Runs inside the CANCEL's step, before the 487 leaves.
      EXPECT_TRUE(peer.Matching("SIP/2.0 487").empty());
      cancelled = true;
      cancelSeen.Set();
    }));
    keep(tx);  // only now is the CANCEL sent: it cannot come before OnCancel
    cancelSeen.WaitFor(3s);
    // A 200 that raced the CANCEL is neither sent nor recorded.
    lateRespond = tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt)).error();
    lateDone.Set();
  });
  ReqText inv = invite();
  peer.SendTo(stack.Addr(), inv.String());
  auto tx = waitTx();
  ASSERT_NE(tx, nullptr);
  ReqText cancel = inv;
  cancel.method = "CANCEL";
  peer.SendTo(stack.Addr(), cancel.String());

  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200 OK", 1));
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 487", 3));  // 487 retransmitted until the ACK
  EXPECT_TRUE(cancelled);
  auto all = peer.Received();
  size_t first487 = all.size(), first200 = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].StartLine() == "SIP/2.0 487 Request Terminated" && first487 == all.size()) first487 = i;
    if (all[i].StartLine() == "SIP/2.0 200 OK" && first200 == all.size()) {
      first200 = i;
      EXPECT_NE(all[i].data.find("CSeq: 1 CANCEL"), std::string::npos);
    }
  }
  EXPECT_LT(first487, first200);
  ASSERT_TRUE(lateDone.WaitFor(3s));
  EXPECT_EQ(lateRespond, ErrTransactionCanceled());
  EXPECT_FALSE(tx->OnCancel([](const RequestPtr&) {}));
  std::this_thread::sleep_for(3 * T1.Get());
  for (const auto& d : peer.Matching("SIP/2.0 200")) {
    EXPECT_EQ(d.data.find("CSeq: 1 INVITE"), std::string::npos) << "a 200 for the cancelled INVITE was sent";
  }
  EXPECT_EQ(callCount(), 1u);  // the handler never saw the CANCEL

  peer.SendTo(stack.Addr(), ackFor(inv).String());
  ASSERT_TRUE(tx->Done().WaitFor(3s));
  EXPECT_EQ(tx->Err(), ErrTransactionCanceled());
}

TEST_F(ServerTxTest, CancelMatchingNoTransactionGoesToTheHandler) {
  onRequest([this](const RequestPtr& req, const ServerTxPtr& tx) {
    keep(tx);
    (void)tx->Respond(NewResponseFromRequest(*req, StatusCallTransactionDoesNotExists,
                                             "Call/Transaction Does Not Exist", std::nullopt));
  });
  ReqText cancel = invite();
  cancel.method = "CANCEL";
  peer.SendTo(stack.Addr(), cancel.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 481", 1));
  EXPECT_EQ(callCount(), 1u);
}

TEST_F(ServerTxTest, RetransmittedRequestGetsTheLastResponse) {
  base::Signal answer;
  std::atomic<int> answered{0};
  std::mutex seenMu;
  std::weak_ptr<Request> seen;
  onRequest([&](const RequestPtr& req, const ServerTxPtr& tx) {
    {
      std::lock_guard<std::mutex> lk(seenMu);
      if (seen.expired()) seen = req;
    }
    keep(tx);
    answer.WaitFor(3s);
    EXPECT_TRUE(tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt)).ok());
    ++answered;
  });
  ReqText t;
  peer.SendTo(stack.Addr(), t.String());
  auto tx = waitTx();
  ASSERT_NE(tx, nullptr);
  // Retransmitted before the answer: nothing is sent for it.
  peer.SendTo(stack.Addr(), t.String());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(peer.Received().empty());
  answer.Set();
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200 OK", 1));
  peer.SendTo(stack.Addr(), t.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200 OK", 2));
  auto oks = peer.Matching("SIP/2.0 200 OK");
  EXPECT_EQ(oks[0].data, oks[1].data);  // the same response, its To tag included
  EXPECT_EQ(callCount(), 1u);
  // It lingers with the response's bytes only: the request (and the
  // received message's memory) is gone once the handler is done with it.
  EXPECT_EQ(tx->Origin(), nullptr);
  EXPECT_TRUE(base::Eventually([&] {
    std::lock_guard<std::mutex> lk(seenMu);
    return answered == 1 && seen.expired();
  }));

  // Keep-alive datagrams are not answered and reach no handler.
  peer.SendTo(stack.Addr(), "\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer.Received().size(), 2u);
  EXPECT_EQ(callCount(), 1u);

  // Timer J (1.28 s here) ends it; the same request is then new again.
  ASSERT_TRUE(tx->Done().WaitFor(4s));
  for (int i = 0; i < 200 && stack.txl->ServerTransactions() > 0; ++i) std::this_thread::sleep_for(5ms);
  peer.SendTo(stack.Addr(), t.String());
  for (int i = 0; i < 200 && callCount() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(callCount(), 2u);
  // The handler of the second request uses this test's locals: let it finish.
  for (int i = 0; i < 400 && answered < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answered, 2);
}

TEST(ServerTxLinger, AnsweredNonInvitesLingerCompactUpToTheBoundAndGoAfterTimerJ) {
  // The SIP timers at their real values on a manual clock: nothing lingering
  // ends until the test moves the clock past Timer J (32 s).
  base::ManualClock clock;
  SetDefaultTimers();
  constexpr size_t kBound = 64;
  constexpr int kRequests = 200;
  const size_t prevBound = MaxLingeringServerTransactions.exchange(kBound);
  base::ScopeExit restore([&] { MaxLingeringServerTransactions = prevBound; });

  Stack stack;
  RawPeer peer;
  std::mutex mu;
  std::vector<std::weak_ptr<ServerTx>> seen;
  std::atomic<int> calls{0};
  base::Signal watchedEnded;
  stack.txl->OnRequest([&](const RequestPtr& req, const ServerTxPtr& tx) {
    if (req->GetHeader("X-Watch")) {
      // Watched, not held: its end is still seen, at Timer J.
      EXPECT_TRUE(tx->OnTerminate([&](const std::string&, const base::Error&) { watchedEnded.Set(); }));
    }
    EXPECT_TRUE(tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt)).ok());
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.push_back(tx);
    }
    ++calls;
  });
  auto request = [](int n) {
    ReqText t;
    t.branch = fmt::format("z9hG4bKlinger{}", n);
    t.callID = fmt::format("linger-{}@test", n);
    if (n == kRequests - 1) t.extra = "X-Watch: 1\r\n";
    return t.String();
  };
  auto answersTo = [&](int n) {
    std::vector<std::string> out;
    const std::string branch = fmt::format("branch=z9hG4bKlinger{}\r\n", n);
    for (const auto& d : peer.Matching("SIP/2.0 200")) {
      if (d.data.find(branch) != std::string::npos) out.push_back(d.data);
    }
    return out;
  };

  // A few at a time: a burst of them all could overrun the socket's buffer.
  for (int n = 0; n < kRequests; ++n) {
    peer.SendTo(stack.Addr(), request(n));
    if (n % 20 == 19) {
      ASSERT_TRUE(peer.WaitFor("SIP/2.0 200", n + 1));
    }
  }
  EXPECT_TRUE(Eventually([&] { return calls == kRequests; }));  // a handler counts after it answered
  // Every one answered lingers in the layer's table, the newest kBound of
  // them; the transactions themselves are gone (nobody holds them), and the
  // watched one lives on.
  EXPECT_TRUE(Eventually(
      [&] { return stack.txl->LingeringServerTransactions() == kBound && stack.txl->ServerTransactions() == 0; }));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return std::count_if(seen.begin(), seen.end(), [](const auto& w) { return !w.expired(); }) == 1;
  }));

  // A retransmission of a lingering one gets the same bytes again, without
  // the handler; one of an evicted one (the oldest) is a new request.
  const int newest = kRequests - 1;
  peer.SendTo(stack.Addr(), request(newest));
  ASSERT_TRUE(Eventually([&] { return answersTo(newest).size() == 2; }));
  auto again = answersTo(newest);
  EXPECT_EQ(again[0], again[1]);
  peer.SendTo(stack.Addr(), request(0));
  ASSERT_TRUE(Eventually([&] { return answersTo(0).size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return calls == kRequests + 1; }));
  EXPECT_TRUE(Eventually([&] { return stack.txl->LingeringServerTransactions() == kBound; }));

  // Timer J: all of them go, and the watched transaction ends with them.
  EXPECT_FALSE(watchedEnded.IsSet());
  clock.Advance(Timer_J.Get() - 1s);
  EXPECT_EQ(stack.txl->LingeringServerTransactions(), kBound);
  clock.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return stack.txl->LingeringServerTransactions() == 0; }));
  EXPECT_TRUE(watchedEnded.WaitFor(5s));
  // Now a new request again.
  peer.SendTo(stack.Addr(), request(newest));
  EXPECT_TRUE(Eventually([&] { return calls == kRequests + 2; }));
  stack.Stop();
}

TEST_F(ServerTxTest, OlderKeyFormMatchesRetransmissions) {
  onRequest([this](const RequestPtr& req, const ServerTxPtr& tx) {
    keep(tx);
    (void)tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt));
  });
  ReqText t;
  t.branch = "1234;rport";
  peer.SendTo(stack.Addr(), t.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200", 1));
  peer.SendTo(stack.Addr(), t.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200", 2));
  EXPECT_EQ(callCount(), 1u);
}

TEST_F(ServerTxTest, TerminateGracefully) {
  // Over UDP after a final response it waits for Timer J; with only a
  // provisional response it ends at once.
  std::atomic<int> done{0};
  base::TimePoint answeredAt{}, endedAt{};
  onRequest([&](const RequestPtr& req, const ServerTxPtr& tx) {
    keep(tx);
    if (req->GetHeader("X-Final")) {
      (void)tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt));
      answeredAt = base::Clock::now();
      tx->TerminateGracefully();
      endedAt = base::Clock::now();
    } else {
      (void)tx->Respond(NewResponseFromRequest(*req, StatusTrying, "Trying", std::nullopt));
      tx->TerminateGracefully();
      EXPECT_TRUE(tx->Done().IsSet());
      EXPECT_EQ(tx->Err(), ErrTransactionTerminated());
    }
    ++done;
  });
  ReqText a;
  peer.SendTo(stack.Addr(), a.String());
  ReqText b;
  b.branch = "z9hG4bKfinal";
  b.extra = "X-Final: 1\r\n";
  peer.SendTo(stack.Addr(), b.String());
  for (int i = 0; i < 600 && done < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, 2);
  EXPECT_GE(endedAt - answeredAt, Timer_J.Get() / 2);
}

TEST_F(ServerTxTest, TerminateGracefullyThenReturnsAtOnceAndRunsWhenTheTransactionEnds) {
  // The same ends as TerminateGracefully, without holding the caller: after
  // a final response over UDP the continuation runs when Timer J ends the
  // transaction; with only a provisional one the transaction ends at once.
  base::Signal lingered, endedAtOnce;
  std::atomic<bool> doneWhenReturned{true};
  onRequest([&](const RequestPtr& req, const ServerTxPtr& tx) {
    keep(tx);
    if (req->GetHeader("X-Final")) {
      (void)tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt));
      tx->TerminateGracefullyThen([&, tx] {
        EXPECT_TRUE(tx->Done().IsSet());
        lingered.Set();
      });
      doneWhenReturned = tx->Done().IsSet();
    } else {
      (void)tx->Respond(NewResponseFromRequest(*req, StatusTrying, "Trying", std::nullopt));
      tx->TerminateGracefullyThen([&] { endedAtOnce.Set(); });
      EXPECT_TRUE(endedAtOnce.IsSet());
      EXPECT_EQ(tx->Err(), ErrTransactionTerminated());
    }
  });
  ReqText a;
  peer.SendTo(stack.Addr(), a.String());
  ReqText b;
  b.branch = "z9hG4bKfinal";
  b.extra = "X-Final: 1\r\n";
  peer.SendTo(stack.Addr(), b.String());
  ASSERT_TRUE(endedAtOnce.WaitFor(5s));
  ASSERT_TRUE(lingered.WaitFor(Timer_J.Get() * 4 + 5s));
  EXPECT_FALSE(doneWhenReturned);
}

TEST_F(ServerTxTest, InviteAcceptedIsRetransmittedOnlyThroughRespond) {
  onRequest([this](const RequestPtr& req, const ServerTxPtr& tx) {
    keep(tx);
    if (req->Method != INVITE) return;  // the 2xx ACK: nothing to answer
    auto ok = NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt);
    EXPECT_TRUE(tx->Respond(ok).ok());
    EXPECT_TRUE(tx->Respond(ok).ok());  // each 2xx given is sent again
  });
  ReqText inv = invite();
  peer.SendTo(stack.Addr(), inv.String());
  auto tx = waitTx();
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200", 2));
  // A 2xx ACK has a branch of its own: a new transaction and a handler call.
  ReqText ack = ackFor(inv);
  ack.branch = "z9hG4bKack2xx";
  peer.SendTo(stack.Addr(), ack.String());
  for (int i = 0; i < 200 && callCount() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(callCount(), 2u);
  // A retransmitted INVITE in Accepted is ignored.
  peer.SendTo(stack.Addr(), inv.String());
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(peer.Matching("SIP/2.0 200").size(), 2u);
  EXPECT_FALSE(tx->Done().IsSet());
  ASSERT_TRUE(tx->Done().WaitFor(4s));  // Timer L
}

}  // namespace
}  // namespace braxo::sip
