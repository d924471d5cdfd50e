// Client transactions over real UDP on loopback, with the SIP timers scaled
// down 25 times (T1 20 ms, T2 160 ms, Timer B 1.28 s). The far side is a raw
// socket that records what arrives and answers by hand.
#include "pkg/braxo/sip/transaction_client_tx.hpp"

#include <gtest/gtest.h>

#include "pkg/braxo/sip/testing_transaction.hpp"

namespace braxo::sip {
namespace {

using namespace braxo::sip::testing;

class ClientTxTest : public ::testing::Test {
 protected:
  void SetUp() override { ScaleTimersForTest(1, 25); }
  void TearDown() override { SetDefaultTimers(); }

  ClientTxPtr start(ReqText t) {
    auto req = stack.Outgoing(t, peer.Addr());
    auto tx = stack.txl->Request(base::Context::Background(), req);
    EXPECT_TRUE(tx.ok()) << tx.error().Message();
    return tx.ok() ? *tx : nullptr;
  }
  // An INVITE's transaction, and the INVITE as the peer read it, answered 180.
  std::pair<ClientTxPtr, RawPeer::Datagram> ringingInvite() {
    ReqText t;
    t.method = "INVITE";
    auto tx = start(t);
    EXPECT_TRUE(peer.WaitFor("INVITE", 1));
    auto invite = peer.Matching("INVITE").at(0);
    peer.SendTo(invite.from, ResponseTo(invite.data, 180, "Ringing"));
    return {tx, invite};
  }
  double t1ms() const { return std::chrono::duration<double, std::milli>(T1.Get()).count(); }
  double t2ms() const { return std::chrono::duration<double, std::milli>(T2.Get()).count(); }

  Stack stack;
  RawPeer peer;
};

TEST_F(ClientTxTest, UnansweredInviteDoublesWithoutCapUntilTimerB) {
  ReqText t;
  t.method = "INVITE";
  auto tx = start(t);
  ASSERT_TRUE(tx->Done().WaitFor(5s));
  base::Error err = tx->Err();
  EXPECT_EQ(err.Message(), "Timer_B timed out. transaction timeout");
  EXPECT_TRUE(base::Is(err, ErrTransactionTimeout()));

  auto sends = peer.Matching("INVITE");
  ASSERT_GE(sends.size(), 5u);  // 7 on time: 0, 20, 60, 140, 300, 620, 1260 ms
  EXPECT_LE(sends.size(), 7u);
  auto iv = IntervalsMs(sends);
  ExpectSchedule(iv, t1ms(), 0);       // doubling from T1 ...
  EXPECT_GT(iv.back(), 1.5 * t2ms());  // ... and past T2: no cap
  EXPECT_TRUE(Eventually([&] { return stack.txl->ClientTransactions() == 0; }));
}

TEST_F(ClientTxTest, UnansweredNonInviteIsCappedAtT2) {
  auto tx = start(ReqText{});
  ASSERT_TRUE(tx->Done().WaitFor(5s));
  EXPECT_EQ(tx->Err().Message(), "Timer_B timed out. transaction timeout");

  auto sends = peer.Matching("OPTIONS");
  ASSERT_GE(sends.size(), 8u);  // 11 on time
  ExpectSchedule(IntervalsMs(sends), t1ms(), t2ms());
}

TEST_F(ClientTxTest, ProvisionalThenBusyIsAckedAndHandedOver) {
  auto [tx, invite] = ringingInvite();

  auto r1 = tx->Responses().ReceiveFor(2s);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ((*r1)->StatusCode, 180);
  // A provisional response stops the retransmissions (and Timer B for INVITE).
  size_t invites = peer.Matching("INVITE").size();
  std::this_thread::sleep_for(8 * T1.Get());
  EXPECT_LE(peer.Matching("INVITE").size(), invites + 1);

  peer.SendTo(invite.from, ResponseTo(invite.data, 486, "Busy Here"));
  auto r2 = tx->Responses().ReceiveFor(2s);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ((*r2)->StatusCode, 486);
  // The ACK left before the 486 was handed over.
  ASSERT_TRUE(peer.WaitFor("ACK", 1));
  auto ack = peer.Matching("ACK")[0];
  EXPECT_NE(ack.data.find("CSeq: 1 ACK"), std::string::npos);
  EXPECT_NE(ack.data.find("tag=tt1"), std::string::npos);
  EXPECT_NE(ack.data.find("branch=z9hG4bKtest1"), std::string::npos);

  // A retransmitted 486 is answered by a new ACK after T2.
  peer.SendTo(invite.from, ResponseTo(invite.data, 486, "Busy Here"));
  ASSERT_TRUE(peer.WaitFor("ACK", 2));
  auto acks = peer.Matching("ACK");
  EXPECT_GE(acks[1].at - acks[0].at, T2.Get() / 2);
  EXPECT_FALSE(tx->Done().IsSet());  // Timer D (1.28 s here) keeps it
  ASSERT_TRUE(tx->Done().WaitFor(5s));
  EXPECT_EQ(tx->Err(), ErrTransactionTerminated());
}

TEST_F(ClientTxTest, BackToBackAnswersAreHandedOverInArrivalOrder) {
  // 100, 180 and 200 sent together, read only once all have arrived: the
  // provisional answers are not lost behind the 2xx, nor reordered.
  for (int i = 0; i < 40; ++i) {
    ReqText t;
    t.method = "INVITE";
    t.branch = fmt::format("z9hG4bKorder{}", i);
    t.callID = fmt::format("order-{}@test", i);
    auto tx = start(t);
    ASSERT_TRUE(tx);
    // This call's INVITE (an earlier one may have been retransmitted meanwhile).
    RawPeer::Datagram invite;
    ASSERT_TRUE(Eventually([&] {
      for (auto& d : peer.Matching("INVITE")) {
        if (d.data.find(t.branch) != std::string::npos) {
          invite = d;
          return true;
        }
      }
      return false;
    }));
    peer.SendTo(invite.from, ResponseTo(invite.data, 100, "Trying"));
    peer.SendTo(invite.from, ResponseTo(invite.data, 180, "Ringing"));
    peer.SendTo(invite.from, ResponseTo(invite.data, 200, "OK"));
    std::vector<int> codes;
    while (codes.size() < 3) {
      auto r = tx->Responses().ReceiveFor(2s);
      if (!r.ok()) break;
      codes.push_back((*r)->StatusCode);
    }
    EXPECT_EQ(codes, (std::vector<int>{100, 180, 200})) << "call " << i;
    tx->Terminate();
  }
}

TEST_F(ClientTxTest, AResponseCallbackTakesTheResponseOnOfferAndEveryLaterOneInOrder) {
  auto [tx, invite] = ringingInvite();
  // The 180 is on offer to a reader by now (or comes after the callback:
  // either way it reaches the callback first).
  std::this_thread::sleep_for(50ms);
  struct seen {
    std::mutex mu;
    std::vector<int> codes;
    base::Signal final;
  };
  auto got = std::make_shared<seen>();
  ASSERT_TRUE(tx->OnResponse([got](const ResponsePtr& r) {
    {
      std::lock_guard<std::mutex> lk(got->mu);
      got->codes.push_back(r->StatusCode);
    }
    if (r->StatusCode >= 200) got->final.Set();
  }));
  EXPECT_FALSE(tx->OnResponse([](const ResponsePtr&) {}));  // one callback
  peer.SendTo(invite.from, ResponseTo(invite.data, 183, "Session Progress"));
  peer.SendTo(invite.from, ResponseTo(invite.data, 486, "Busy Here"));
  ASSERT_TRUE(got->final.WaitFor(2s));
  {
    std::lock_guard<std::mutex> lk(got->mu);
    EXPECT_EQ(got->codes, (std::vector<int>{180, 183, 486}));
  }
  EXPECT_FALSE(tx->Responses().ReceiveFor(50ms).ok());
  ASSERT_TRUE(peer.WaitFor("ACK", 1));  // the transaction's own ACK of the 486
  tx->Terminate();
  EXPECT_FALSE(tx->OnResponse([](const ResponsePtr&) {}));
}

TEST_F(ClientTxTest, NonInviteFinalIsHandedOverAndRetransmissionsAbsorbed) {
  auto tx = start(ReqText{});
  ASSERT_TRUE(peer.WaitFor("OPTIONS", 1));
  auto req = peer.Matching("OPTIONS")[0];
  peer.SendTo(req.from, ResponseTo(req.data, 200, "OK"));
  auto r = tx->Responses().ReceiveFor(2s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->StatusCode, 200);
  size_t sends = peer.Matching("OPTIONS").size();
  peer.SendTo(req.from, ResponseTo(req.data, 200, "OK"));  // absorbed in Completed
  EXPECT_FALSE(tx->Responses().ReceiveFor(100ms).ok());
  EXPECT_LE(peer.Matching("OPTIONS").size(), sends + 1);
  EXPECT_EQ(stack.txl->ClientTransactions(), 1u);
  ASSERT_TRUE(tx->Done().WaitFor(5s));  // Timer D
  EXPECT_EQ(tx->Err(), ErrTransactionTerminated());
  EXPECT_TRUE(Eventually([&] { return stack.txl->ClientTransactions() == 0; }));
}

TEST_F(ClientTxTest, TerminateReleasesAPendingHandOver) {
  auto tx = start(ReqText{});
  std::atomic<int> terminated{0};
  std::string endErr;
  ASSERT_TRUE(tx->OnTerminate([&](const std::string&, const base::Error& e) {
    endErr = e.Message();
    ++terminated;
  }));
  ASSERT_TRUE(peer.WaitFor("OPTIONS", 1));
  auto req = peer.Matching("OPTIONS")[0];
  peer.SendTo(req.from, ResponseTo(req.data, 200, "OK"));
  std::this_thread::sleep_for(50ms);  // the 200 now waits for a reader, holding the state machine
  tx->Terminate();
  EXPECT_TRUE(tx->Done().IsSet());
  EXPECT_EQ(tx->Err(), ErrTransactionCanceled());
  EXPECT_EQ(endErr, "transaction terminated");
  EXPECT_EQ(terminated, 1);
  tx->Terminate();
  EXPECT_EQ(terminated, 1);
  EXPECT_FALSE(tx->OnTerminate([](const std::string&, const base::Error&) {}));
  EXPECT_FALSE(tx->OnRetransmission([](const ResponsePtr&) {}));
  EXPECT_TRUE(Eventually([&] { return stack.txl->ClientTransactions() == 0; }));
  // The withdrawn response is not handed to a late reader.
  EXPECT_FALSE(tx->Responses().ReceiveFor(50ms).ok());
}

TEST_F(ClientTxTest, Retransmitted2xxReachesTheRetransmissionCallbacks) {
  ReqText t;
  t.method = "INVITE";
  auto tx = start(t);
  std::atomic<int> calls{0};
  ASSERT_TRUE(tx->OnRetransmission([&](const ResponsePtr& r) {
    EXPECT_EQ(r->StatusCode, 200);
    ++calls;
  }));
  ASSERT_TRUE(peer.WaitFor("INVITE", 1));
  auto invite = peer.Matching("INVITE")[0];
  peer.SendTo(invite.from, ResponseTo(invite.data, 200, "OK"));
  auto r = tx->Responses().ReceiveFor(2s);
  ASSERT_TRUE(r.ok());
  peer.SendTo(invite.from, ResponseTo(invite.data, 200, "OK"));
  for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(peer.Matching("ACK").empty());  // a 2xx is acknowledged by the dialog, not the transaction
  tx->Terminate();
}

TEST_F(ClientTxTest, RequestRefusals) {
  ReqText t;
  t.method = "ACK";
  auto ack = stack.Outgoing(t, peer.Addr());
  EXPECT_EQ(stack.txl->Request(base::Context::Background(), ack).error().Message(),
            "ACK request must be sent directly through transport");

  auto tx = start(ReqText{});
  auto dup = stack.Outgoing(ReqText{}, peer.Addr());
  auto again = stack.txl->Request(base::Context::Background(), dup);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "client transaction \"z9hG4bKtest1__OPTIONS\" already exists");
  tx->Terminate();

  // A first send that fails: the error names the request, the store stays empty.
  ReqText big;
  big.branch = "z9hG4bKbig";
  big.extra = "X-Pad: " + std::string(1400, 'p') + "\r\n";
  auto bigReq = stack.Outgoing(big, peer.Addr());
  auto failed = stack.txl->Request(base::Context::Background(), bigReq);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), ErrTransactionTransport()));
  EXPECT_EQ(failed.error().Message().rfind(
                "failed to create client transaction: fail to write request on init req=\"OPTIONS ", 0),
            0u)
      << failed.error().Message();
  EXPECT_NE(failed.error().Message().find("size of packet larger than MTU. transaction transport error"),
            std::string::npos);
  EXPECT_TRUE(Eventually([&] { return stack.txl->ClientTransactions() == 0; }));
}

}  // namespace
}  // namespace braxo::sip
