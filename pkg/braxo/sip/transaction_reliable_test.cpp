// Transactions over a reliable transport (TCP on loopback), real timer
// values: one send each, no retransmission, and the lingering timers that
// are 0 on reliable transports (D, I, J) end the transactions at once.
#include <gtest/gtest.h>

#include "pkg/braxo/sip/testing_transaction.hpp"

namespace braxo::sip {
namespace {

using namespace braxo::sip::testing;

struct TcpServer {
  TcpServer() {
    tpl = NewTransportLayer(DefaultResolver(), NewParser());
    txl = NewTransactionLayer(tpl);
    listener = *base::TcpListener::Listen("tcp4", Loopback());
    server = std::thread([this] { (void)tpl->ServeTCP(listener); });
    while (tpl->GetListenPort("tcp") == 0) std::this_thread::sleep_for(1ms);
  }
  ~TcpServer() {
    txl->Close();
    (void)listener->Close();
    server.join();
    (void)tpl->Close();
  }
  TransportLayerPtr tpl;
  TransactionLayerPtr txl;
  std::shared_ptr<base::TcpListener> listener;
  std::thread server;
};

struct TcpClient {
  TcpClient() {
    tpl = NewTransportLayer(DefaultResolver(), NewParser());
    txl = NewTransactionLayer(tpl);
  }
  ~TcpClient() {
    txl->Close();
    (void)tpl->Close();
  }
  RequestPtr request(const std::string& method, const std::string& branch, const base::HostAddr& to) {
    std::string text = fmt::format(
        "{0} sip:bob@{1};transport=tcp SIP/2.0\r\n"
        "Via: SIP/2.0/TCP 127.0.0.1;branch={2}\r\n"
        "From: <sip:alice@127.0.0.1>;tag=ft\r\n"
        "To: <sip:bob@{1}>\r\n"
        "Call-ID: {2}@test\r\n"
        "CSeq: 1 {0}\r\n"
        "Content-Length: 0\r\n\r\n",
        method, to.String(), branch);
    return ParseRequest(text);
  }
  TransportLayerPtr tpl;
  TransactionLayerPtr txl;
};

TEST(ReliableTransactions, NonInviteEndsRightAfterTheFinalResponse) {
  TcpServer srv;
  base::Signal serverDone;
  std::atomic<int> calls{0};
  srv.txl->OnRequest([&](const RequestPtr& req, const ServerTxPtr& tx) {
    ++calls;
    EXPECT_TRUE(tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt)).ok());
    tx->Done().WaitFor(2s);  // Timer J is 0 on TCP
    if (tx->Done().IsSet()) serverDone.Set();
  });
  TcpClient cli;
  auto tx =
      cli.txl->Request(base::Context::Background(), cli.request("OPTIONS", "z9hG4bKtcp1", srv.listener->LocalAddr()));
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto r = (*tx)->Responses().ReceiveFor(3s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->StatusCode, 200);
  ASSERT_TRUE((*tx)->Done().WaitFor(2s));  // no Timer D over TCP
  EXPECT_EQ((*tx)->Err(), ErrTransactionTerminated());
  EXPECT_TRUE(serverDone.WaitFor(3s));
  EXPECT_EQ(calls, 1);
}

TEST(ReliableTransactions, InviteBusyIsAckedAndBothSidesEndAtOnce) {
  TcpServer srv;
  base::Signal serverDone;
  srv.txl->OnRequest([&](const RequestPtr& req, const ServerTxPtr& tx) {
    EXPECT_TRUE(tx->Respond(NewResponseFromRequest(*req, StatusBusyHere, "Busy Here", std::nullopt)).ok());
    auto ack = tx->Acks().ReceiveFor(3s);  // the client transaction's own ACK
    EXPECT_TRUE(ack.ok());
    if (tx->Done().WaitFor(2s)) serverDone.Set();  // Timer I is 0 on TCP
  });
  TcpClient cli;
  auto tx =
      cli.txl->Request(base::Context::Background(), cli.request("INVITE", "z9hG4bKtcp2", srv.listener->LocalAddr()));
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  for (;;) {
    auto r = (*tx)->Responses().ReceiveFor(3s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    if ((*r)->StatusCode >= 200) {
      EXPECT_EQ((*r)->StatusCode, 486);
      break;
    }
  }
  ASSERT_TRUE((*tx)->Done().WaitFor(2s));  // Timer D is 0 on TCP
  EXPECT_TRUE(serverDone.WaitFor(3s));
  EXPECT_TRUE(Eventually([&] { return srv.txl->ServerTransactions() == 0; }));
}

}  // namespace
}  // namespace braxo::sip
