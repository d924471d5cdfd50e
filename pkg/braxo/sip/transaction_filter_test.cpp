// The transaction layer's request filter over real UDP on loopback: what it
// refuses leaves nothing behind and gets no answer, and what a live
// transaction takes (retransmissions, CANCEL, ACK) never reaches it.
#include <gtest/gtest.h>

#include "pkg/base/test_support.hpp"
#include "pkg/braxo/sip/testing_transaction.hpp"
#include "pkg/braxo/sip/transaction_server_tx.hpp"

namespace braxo::sip {
namespace {

using namespace braxo::sip::testing;

class RequestFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probes of SendAndSettle pass and are answered; the rest is recorded.
    stack.txl->OnRequestFilter([this](const Request& req) {
      if (isProbe(req)) return true;
      std::lock_guard<std::mutex> lk(mu);
      shown.push_back(req.Method);
      return admit;
    });
    stack.txl->OnRequest([this](const RequestPtr& req, const ServerTxPtr& tx) {
      if (isProbe(*req)) {
        (void)tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt));
        return;
      }
      TransactionRequestHandler h;
      {
        std::lock_guard<std::mutex> lk(mu);
        handled.push_back(req->Method);
        h = handler;
      }
      if (h) h(req, tx);
    });
  }
  static bool isProbe(const Request& req) {
    auto cid = req.CallID();
    return cid && cid->Text().rfind("probe-", 0) == 0;
  }
  void TearDown() override {
    stack.Stop();
    SetDefaultTimers();
  }
  void Admit(bool a) {
    std::lock_guard<std::mutex> lk(mu);
    admit = a;
  }
  std::vector<std::string> Shown() {
    std::lock_guard<std::mutex> lk(mu);
    return shown;
  }
  std::vector<std::string> Handled() {
    std::lock_guard<std::mutex> lk(mu);
    return handled;
  }
  // Sends text, then an OPTIONS probe from a second peer, and returns once
  // that is answered: the layer has read text by then (one socket, read in order).
  void SendAndSettle(const std::string& text) {
    peer.SendTo(stack.Addr(), text);
    RawPeer other;
    ReqText probe;
    probe.callID = "probe-" + std::to_string(++probes);
    probe.branch = "z9hG4bKprobe" + std::to_string(probes);
    other.SendTo(stack.Addr(), probe.String());
    ASSERT_TRUE(other.WaitFor("SIP/2.0 200", 1));
  }

  Stack stack;
  RawPeer peer;
  std::mutex mu;
  bool admit = false;
  int probes = 0;
  std::vector<std::string> shown, handled;
  TransactionRequestHandler handler;
};

TEST_F(RequestFilterTest, ARefusedRequestGetsNoTransactionNoHandlerAndNoAnswer) {
  for (const char* method : {"INVITE", "OPTIONS", "BYE", "ACK", "CANCEL"}) {
    SCOPED_TRACE(method);
    ReqText t;
    t.method = method;
    t.branch = std::string("z9hG4bKrefused-") + method;
    SendAndSettle(t.String());
  }
  EXPECT_EQ(Shown(), (std::vector<std::string>{"INVITE", "OPTIONS", "BYE", "ACK", "CANCEL"}));
  EXPECT_TRUE(Handled().empty());
  EXPECT_TRUE(peer.Received().empty());
  // Only the probes' OPTIONS linger (Timer J, 32 s), in their compact form.
  EXPECT_EQ(stack.txl->HeldServerTransactions(), 5u);
}

TEST_F(RequestFilterTest, WhatALiveTransactionTakesIsNeverShownToTheFilter) {
  ScaleTimersForTest(1, 25);  // the INVITEs end within the test
  // An admitted INVITE rings; from then on the filter refuses everything.
  base::Signal ringing;
  ServerTxPtr ringingTx;
  {
    std::lock_guard<std::mutex> lk(mu);
    admit = true;
    handler = [&](const RequestPtr& req, const ServerTxPtr& tx) {
      if (req->Method != INVITE) return;
      (void)tx->Respond(NewResponseFromRequest(*req, StatusRinging, "Ringing", std::nullopt));
      ringingTx = tx;
      ringing.Set();
      tx->Done().WaitFor(5s);
    };
  }
  ReqText inv;
  inv.method = "INVITE";
  inv.branch = "z9hG4bKlive1";
  peer.SendTo(stack.Addr(), inv.String());
  ASSERT_TRUE(ringing.WaitFor(3s));
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 180", 1));
  Admit(false);

  // Its retransmission gets the last response again.
  SendAndSettle(inv.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 180", 2));
  // Its CANCEL is answered 200 and the INVITE 487; the ACK of the 487 ends it.
  ReqText cancel = inv;
  cancel.method = "CANCEL";
  SendAndSettle(cancel.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200", 1));
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 487", 1));
  ReqText ack = inv;
  ack.method = "ACK";
  ack.toTag = "tt1";
  SendAndSettle(ack.String());
  EXPECT_TRUE(ringingTx->Done().WaitFor(3s));

  // A second INVITE admitted and answered 200: the ACK of its 2xx (a new
  // branch) is taken by the INVITE that waits for it, and is not shown either.
  base::Signal acked;
  {
    std::lock_guard<std::mutex> lk(mu);
    admit = true;
    handler = [&](const RequestPtr& req, const ServerTxPtr& tx) {
      if (req->Method != INVITE) return;
      tx->WantAck2xx();
      (void)tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt));
      if (tx->Acks().ReceiveFor(3s).ok()) acked.Set();
    };
  }
  ReqText inv2;
  inv2.method = "INVITE";
  inv2.branch = "z9hG4bKlive2";
  inv2.callID = "call-2@test";
  inv2.fromTag = "ft2";
  peer.SendTo(stack.Addr(), inv2.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200 OK", 2));
  Admit(false);
  ReqText ack2 = inv2;
  ack2.method = "ACK";
  ack2.branch = "z9hG4bKlive2ack";
  ack2.toTag = "tt2";
  SendAndSettle(ack2.String());
  EXPECT_TRUE(acked.WaitFor(3s));

  // An admitted BYE answered 200 lingers; once its dialog is gone the filter
  // refuses, yet the far end's retransmission gets the 200 again.
  {
    std::lock_guard<std::mutex> lk(mu);
    admit = true;
    handler = [&](const RequestPtr& req, const ServerTxPtr& tx) {
      if (req->Method == BYE) (void)tx->Respond(NewResponseFromRequest(*req, StatusOK, "Bye", std::nullopt));
    };
  }
  ReqText bye = inv2;
  bye.method = "BYE";
  bye.branch = "z9hG4bKlive2bye";
  bye.toTag = "tt2";
  peer.SendTo(stack.Addr(), bye.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200 Bye", 1));
  Admit(false);
  SendAndSettle(bye.String());
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200 Bye", 2));

  EXPECT_EQ(Shown(), (std::vector<std::string>{"INVITE", "INVITE", "BYE"}));
  EXPECT_EQ(Handled(), (std::vector<std::string>{"INVITE", "INVITE", "ACK", "BYE"}));
}

}  // namespace
}  // namespace braxo::sip
