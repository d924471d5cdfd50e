// A request and its response between two stacks (transport and transaction
// layers) over each stream transport on loopback.
#include <gtest/gtest.h>

#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/sip/testing_stream.hpp"

namespace braxo::sip {
namespace {

using namespace braxo::sip::testing;

class StreamRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(StreamRoundTrip, RequestAndResponseOverOneConnection) {
  std::string kind = GetParam();
  StreamStack server(kind, {.serve = true, .transactions = true});
  StreamStack client(kind, {.serve = false, .transactions = true});

  base::Chan<RequestPtr> seen(8);
  server.txl->OnRequest([&seen](const RequestPtr& req, const ServerTxPtr& tx) {
    (void)seen.TrySend(req);
    (void)tx->Respond(NewResponseFromRequest(*req, 200, "OK", std::nullopt));
  });

  std::string clientLocal;
  for (int i = 1; i <= 2; ++i) {
    ReqText t;
    t.branch = fmt::format("z9hG4bKround{}", i);
    t.cseq = i;
    auto req = client.Outgoing(server.Port(), t);
    auto tx = client.txl->Request(base::Context::Background(), req);
    ASSERT_TRUE(tx.ok()) << kind << ": " << tx.error().Message();
    auto res = (*tx)->Responses().ReceiveFor(5s);
    ASSERT_TRUE(res.ok()) << kind << ": no response";
    EXPECT_EQ((*res)->StatusCode, 200);
    EXPECT_EQ((*res)->Transport(), server.Upper());
    (*tx)->Terminate();

    auto got = seen.ReceiveFor(2s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)->Transport(), server.Upper());
    // The Via got the client connection's local port; the request's source
    // is that connection's remote address as the server sees it.
    auto via = (*got)->Via();
    ASSERT_NE(via, nullptr);
    EXPECT_GT(via->Port, 0);
    if (i == 1) clientLocal = (*got)->Source();
    // The second request reuses the first connection.
    EXPECT_EQ((*got)->Source(), clientLocal);
  }

  // The accepted connection is registered under the client's address only,
  // never under the listener's shared address.
  EXPECT_EQ(server.Pool().Get(server.Addr()), nullptr);
  auto accepted = server.Pool().Get(clientLocal);
  ASSERT_NE(accepted, nullptr);
  accepted->TryClose();
  // The dialled one under both of its addresses.
  auto dialled = client.Pool().Get(fmt::format("127.0.0.1:{}", server.Port()));
  ASSERT_NE(dialled, nullptr);
  EXPECT_EQ(dialled->LocalAddr().String(), clientLocal);
  auto byLocal = client.Pool().Get(clientLocal);
  EXPECT_EQ(byLocal, dialled);
  if (byLocal) byLocal->TryClose();
  dialled->TryClose();

  // Closing the client's layer ends both ends of the connection.
  client.Stop();
  EXPECT_TRUE(base::Eventually([&] { return server.Pool().Size() == 0; })) << kind;
  EXPECT_EQ(client.Pool().Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamRoundTrip, ::testing::Values("tcp", "tls", "ws", "wss"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace braxo::sip
