/*
 * Tests the dialog base class and both of its sides without a peer. Messages are parsed from text
 * or built by hand, and sessions are put straight into the state a test needs, so the checks cover
 * state changes, CSeq numbering, the headers and routes of built requests, and which ACK or BYE is
 * accepted. Server sessions get no INVITE transaction, so these tests stay on paths that do not
 * use one. Most expected values go back to one INVITE with CSeq 7 and the tags fromtag1 and
 * totag9.
 */
#include "pkg/braxo/dialog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "pkg/braxo/client.hpp"
#include "pkg/braxo/dialog_client.hpp"
#include "pkg/braxo/dialog_server.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/transaction.hpp"

namespace braxo {

// Lets a test record an answer or an ID directly in a dialog, as if the exchange with the peer had
// taken place.
struct dialogTestAccess {
  static void setInviteResponse(Dialog& d, sip::ResponsePtr r) { d.setInviteResponse(std::move(r)); }
  static void setID(Dialog& d, std::string id) { d.setID(std::move(id)); }
};

namespace {

using sip::DialogStateConfirmed;
using sip::DialogStateEnded;
using sip::DialogStateEstablished;

// The cast is not checked at run time, so the text must be a request; a response belongs in
// parseResponse.
sip::RequestPtr parseRequest(const std::string& text) {
  auto m = sip::NewParser()->ParseSIP(text);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return std::static_pointer_cast<sip::Request>(*m);
}

sip::ResponsePtr parseResponse(const std::string& text) {
  auto m = sip::NewParser()->ParseSIP(text);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return std::static_pointer_cast<sip::Response>(*m);
}

// Its numbers return throughout: CSeq 7 makes 8 the first number of our own requests and 7 the one
// its ACK must carry. To has no tag yet, as in any INVITE that opens a dialog; bob's tag comes
// with the answer.
const char* kInvite =
    "INVITE sip:bob@127.0.0.1:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK.abcdefgh12345678\r\n"
    "From: \"Alice\" <sip:alice@127.0.0.1>;tag=fromtag1\r\n"
    "To: <sip:bob@127.0.0.1>\r\n"
    "Call-ID: call-1@test\r\n"
    "CSeq: 7 INVITE\r\n"
    "Contact: <sip:alice@127.0.0.1:5060>\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// bob's 200 to kInvite, with extra headers (a route set) after its Via.
sip::ResponsePtr answerToInvite(const std::string& extra = "") {
  // extra is spliced in between two header lines, so it must consist of whole lines that each end
  // in CRLF. The tag totag9 completes the dialog ID.
  return parseResponse(
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK.abcdefgh12345678\r\n" +
      extra +
      "From: \"Alice\" <sip:alice@127.0.0.1>;tag=fromtag1\r\n"
      "To: <sip:bob@127.0.0.1>;tag=totag9\r\n"
      "Call-ID: call-1@test\r\n"
      "CSeq: 7 INVITE\r\n"
      "Contact: <sip:bob@127.0.0.1:5070>\r\n"
      "Content-Length: 0\r\n\r\n");
}

// A session whose requests are only built, never sent.
class testDialog : public Dialog {
 public:
  explicit testDialog(sip::RequestPtr inv) : Dialog(std::move(inv)) {}
  // Both ways of sending give an error, so a test that strays into sending sees it fail.
  base::Result<ClientTxPtr> TransactionRequest(const base::Context&, const sip::RequestPtr&) override {
    return base::New("not sent");
  }
  base::Result<void> WriteRequest(const sip::RequestPtr&) override { return base::New("not sent"); }
  using Dialog::nextCSeq;
};

TEST(DialogState, Strings) {
  // The three real states are 1 to 3. The values on either side, 0 and 4, and a negative one must
  // fall back to the unknown text.
  struct {
    sip::DialogState s;
    const char* text;
  } cases[] = {{0, "Unknown Dialog State"}, {1, "Established"},          {2, "Confirmed"}, {3, "Ended"},
               {4, "Unknown Dialog State"}, {-1, "Unknown Dialog State"}};
  for (const auto& c : cases) EXPECT_EQ(sip::DialogStateString(c.s), c.text) << c.s;
}

TEST(Dialog, ListenersRunNewestFirstAndEndedIsFinal) {
  testDialog d(parseRequest(kInvite));
  d.Init();
  // Each listener writes its letter and the state's number, so one list shows both the order and
  // the number of calls: "C1" is the last listener added, told of Established.
  std::vector<std::string> seen;
  d.OnState([&](DialogState s) { seen.push_back("A" + std::to_string(s)); });
  d.OnState([&](DialogState s) { seen.push_back("B" + std::to_string(s)); });
  d.OnState([&](DialogState s) { seen.push_back("C" + std::to_string(s)); });
  d.setState(DialogStateEstablished);
  d.setState(DialogStateEstablished);  // the same state again: nothing runs
  EXPECT_EQ(seen, (std::vector<std::string>{"C1", "B1", "A1"}));
  seen.clear();

  base::Error cause = base::New("cause e");
  EXPECT_FALSE(d.Context().Done().IsSet());
  // Ending with a cause does three things at once: the state becomes Ended, the context is done
  // and err gives the cause.
  d.endWithCause(cause);
  EXPECT_TRUE(d.Context().Done().IsSet());
  EXPECT_EQ(d.err(), cause);
  // None of these three calls may change anything. The list still has one entry per listener, and
  // the first cause stays although another one is offered later.
  d.setState(DialogStateEnded);
  d.endWithCause(base::New("cause f"));
  d.setState(DialogStateConfirmed);  // a late ACK cannot revive an ended dialog
  EXPECT_EQ(seen, (std::vector<std::string>{"C3", "B3", "A3"}));
  EXPECT_EQ(d.LoadState(), DialogStateEnded);
  EXPECT_EQ(d.err(), cause);
}

TEST(Dialog, PlainEndAndInitWithState) {
  testDialog d(parseRequest(kInvite));
  // Starts the dialog in the middle of its life. Its context must still be open, since only Ended
  // closes it.
  d.InitWithState(DialogStateConfirmed);
  EXPECT_EQ(d.LoadState(), DialogStateConfirmed);
  EXPECT_FALSE(d.Context().Done().IsSet());
  d.setState(DialogStateEnded);
  EXPECT_TRUE(d.Context().Done().IsSet());
  // Without a cause of its own, an ended dialog reports plain cancellation.
  EXPECT_EQ(d.err(), base::ErrCanceled());
}

TEST(Dialog, StateQueueKeepsFiveAndNeverBlocks) {
  testDialog d(parseRequest(kInvite));
  d.Init();
  // The queue is taken before the first change, so it sees all six.
  auto q = d.StateRead();
  // Six changes without a reader (Ended last would be final, so stay below it).
  for (int i = 0; i < 3; i++) {
    d.setState(DialogStateEstablished);
    d.setState(DialogStateConfirmed);
  }
  EXPECT_EQ(q->Len(), 5u);
  std::vector<DialogState> got;
  while (auto s = q->TryReceive()) got.push_back(*s);
  // The changes are 1, 2, 1, 2, 1, 2 and the queue holds five. The last one is dropped: had the
  // oldest gone instead, the list would start with 2.
  EXPECT_EQ(got, (std::vector<DialogState>{1, 2, 1, 2, 1}));
}

TEST(Dialog, CSeqCounters) {
  // Local numbering: ACK and CANCEL take the counter, others counter + 1.
  // The peer's requests are checked against a counter of their own, so our
  // own re-INVITE never makes the peer's BYE look old.
  testDialog d(parseRequest(kInvite));
  d.Init();
  EXPECT_EQ(d.CSEQ(), 7u);
  EXPECT_EQ(d.RemoteCSEQ(), 7u);
  // Rows run in order on one counter that starts at 7. ACK reads 7 and leaves it, INFO moves it to
  // 8, CANCEL reads 8, and INVITE and BYE move it to 9 and 10.
  struct {
    const char* method;
    uint32_t want;
  } local[] = {{"ACK", 7}, {"INFO", 8}, {"CANCEL", 8}, {"INVITE", 9}, {"BYE", 10}};
  for (const auto& c : local) EXPECT_EQ(d.nextCSeq(c.method), c.want) << c.method;

  auto req = [](uint32_t n) {
    auto r = sip::NewRequest(sip::INFO, sip::Uri{});
    r->AppendHeader(std::make_shared<sip::CSeqHeader>(n, "INFO"));
    return r;
  };
  // The peer's counter also starts at 7. An equal number passes, 6 is refused, 9 passes although 8
  // was skipped, and 8 is then too old. A refused number must leave the counter where it was.
  struct {
    uint32_t n;
    bool ok;
    uint32_t after;
  } remote[] = {{7, true, 7}, {6, false, 7}, {9, true, 9}, {8, false, 9}};
  for (const auto& c : remote) {
    base::Error e = d.ReadRequest(req(c.n), nullptr).error();
    EXPECT_EQ(e.ok(), c.ok) << c.n;
    if (!e.ok()) {
      EXPECT_EQ(e, ErrDialogInvalidCseq());
    }
    EXPECT_EQ(d.RemoteCSEQ(), c.after);
  }
  // The peer's requests have not moved our own counter from the 10 that the BYE gave it.
  EXPECT_EQ(d.CSEQ(), 10u);
}

TEST(Dialog, Errors) {
  EXPECT_EQ(ErrDialogCanceled(), sip::ErrTransactionCanceled());
  auto res = std::make_shared<sip::Response>("SIP/2.0", 487, "Request Terminated");
  // The message carries the response's start line for logs, while As gives back the typed error,
  // so a caller can reach the very response that made the INVITE fail.
  base::Error e = NewErrDialogResponse(res);
  EXPECT_EQ(e.Message(), "Invite failed with response: SIP/2.0 487 Request Terminated");
  const ErrDialogResponse* p = base::As<ErrDialogResponse>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Res, res);
}

// Gives each test a real client on a user agent of its own and a Contact for the built requests.
// ASSERT in SetUp stops the test before it would use a client that could not be made.
class Builders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ua = NewUA();
    ASSERT_TRUE(ua.ok());
    ua_ = *ua;
    auto c = NewClient(ua_);
    ASSERT_TRUE(c.ok());
    dua_.Client = *c;
    dua_.ContactHDR = std::make_shared<sip::ContactHeader>();
    dua_.ContactHDR->Address.Host = "127.0.0.1";
    dua_.ContactHDR->Address.Port = 5060;
  }
  void TearDown() override { (void)ua_->Close(); }
  UserAgentPtr ua_;
  DialogUA dua_;
};

TEST_F(Builders, ClientRouteSetAckAndCancel) {
  auto invite = parseRequest(kInvite);
  auto s = std::make_shared<DialogClientSession>(dua_, invite);
  s->Init();
  // The caller uses Record-Route in reverse, so r2, the last one listed, must become the first
  // hop. r1 has lr and r2 does not, which brings strict routing into the test.
  auto ok = answerToInvite(
      "Record-Route: <sip:r1.example.com;lr>\r\n"
      "Record-Route: <sip:r2.example.com:5080>\r\n");
  dialogTestAccess::setInviteResponse(*s, ok);  // what WaitAnswer records for a 2xx

  auto ack = newAckRequestUAC(*invite, *ok, std::nullopt);
  s->buildReq(*ack);
  EXPECT_EQ(ack->Recipient.String(), "sip:r2.example.com:5080");  // strict routing: r2 has no lr
  auto routes = ack->GetHeaders("Route");
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0]->Value(), "<sip:r2.example.com:5080>");
  EXPECT_EQ(routes[1]->Value(), "<sip:r1.example.com;lr>");
  // The ACK takes the INVITE's 7 and does not use up a number, which is why the INFO below gets 8.
  EXPECT_EQ(ack->CSeq()->SeqNo, 7u);
  EXPECT_EQ(ack->CSeq()->MethodName, "ACK");
  EXPECT_EQ(ack->To()->Params.Get("tag").first, "totag9");
  EXPECT_EQ(ack->From()->Params.Get("tag").first, "fromtag1");

  // This request starts with nothing but its method and target, so every header checked below was
  // filled in by buildReq.
  auto info = sip::NewRequest(sip::INFO, ok->Contact()->Address);
  s->buildReq(*info);
  EXPECT_EQ(info->CSeq()->SeqNo, 8u);
  EXPECT_EQ(info->MaxForwards()->Val(), 70u);
  ASSERT_NE(info->Contact(), nullptr);
  EXPECT_EQ(info->CallID()->Text(), "call-1@test");

  // The CANCEL matches the INVITE: same branch, Request-URI and no route set.
  auto cancel = newCancelRequest(*invite);
  s->buildReq(*cancel);
  EXPECT_EQ(cancel->Recipient.String(), "sip:bob@127.0.0.1:5070");
  EXPECT_EQ(cancel->Via()->Params.Get("branch").first, "z9hG4bK.abcdefgh12345678");
  EXPECT_EQ(cancel->CSeq()->SeqNo, 8u);
  EXPECT_EQ(cancel->CSeq()->MethodName, "CANCEL");
  EXPECT_TRUE(cancel->GetHeaders("Route").empty());
  // The INVITE's To had no tag, and the CANCEL must repeat it as it was, even though bob's tag is
  // known by now.
  EXPECT_FALSE(cancel->To()->Params.Has("tag"));
}

TEST_F(Builders, ServerRouteSetKeepsOrderAndSetsDestination) {
  auto invite = parseRequest(
      "INVITE sip:bob@127.0.0.1:5070 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK.abcdefgh12345678\r\n"
      "Record-Route: <sip:r1.example.com:5090;lr>\r\n"
      "Record-Route: <sip:r2.example.com;lr>\r\n"
      "From: <sip:alice@127.0.0.1>;tag=fromtag1\r\n"
      "To: <sip:bob@127.0.0.1>;tag=totag9\r\n"
      "Call-ID: call-2@test\r\n"
      "CSeq: 3 INVITE\r\n"
      "Contact: <sip:alice@10.1.1.1:5062>\r\n"
      "Content-Length: 0\r\n\r\n");
  // A null transaction will do, because buildReq reads only the INVITE, the recorded answer and
  // the user agent.
  auto s = std::make_shared<DialogServerSession>(dua_, invite, nullptr, "id");
  s->Init();
  auto bye = sip::NewRequest(sip::BYE, invite->Contact()->Address);
  s->buildReq(*bye);
  auto routes = bye->GetHeaders("Route");
  ASSERT_EQ(routes.size(), 2u);
  // Same order as in the INVITE, the opposite of the client's test, because this side is the
  // callee.
  EXPECT_EQ(routes[0]->Value(), "<sip:r1.example.com:5090;lr>");
  EXPECT_EQ(routes[1]->Value(), "<sip:r2.example.com;lr>");
  // Destination and Request-URI differ on purpose: the BYE travels to the first route but still
  // names alice's Contact. Her From tag now stands in To, and the INVITE's 3 makes the BYE's
  // number 4.
  EXPECT_EQ(bye->Destination(), "r1.example.com:5090");
  EXPECT_EQ(bye->Recipient.String(), "sip:alice@10.1.1.1:5062");
  EXPECT_EQ(bye->To()->Params.Get("tag").first, "fromtag1");
  EXPECT_EQ(bye->CSeq()->SeqNo, 4u);
  EXPECT_EQ(bye->CSeq()->MethodName, "BYE");
}

}  // namespace
}  // namespace braxo

namespace braxo {
namespace {

TEST_F(Builders, ClientSessionRefusesWhatItCannotSend) {
  auto s = std::make_shared<DialogClientSession>(dua_, parseRequest(kInvite));
  s->Init();
  auto ctx = base::Context::Background();
  // No answer has been recorded, so there is nothing to take the peer's tag and target from, and
  // both calls fail before sending.
  EXPECT_EQ(s->Ack(ctx).error().Message(), "dialog has no INVITE response");
  EXPECT_EQ(s->Bye(ctx).error().Message(), "dialog has no INVITE response");

  s->InitWithState(DialogStateEstablished);
  // Counts the runs of the close callback, which is the hook a cache uses to forget a session.
  int closed = 0;
  s->setOnClose([&] { closed++; });
  auto bye = sip::NewRequest(sip::BYE, sip::Uri{});
  // Established means that the 2xx came but our ACK did not go out, so a BYE is too early.
  EXPECT_EQ(s->WriteBye(ctx, bye).error().Message(), "Dialog not confirmed. ACK not send?");
  EXPECT_EQ(bye->HeaderCount(), 0u);  // nothing was built or sent
  EXPECT_EQ(closed, 1);               // a cache would forget it all the same
  s->setState(DialogStateEnded);
  // Once the dialog has ended, a BYE counts as done and gives no error, and the close callback
  // runs again.
  EXPECT_TRUE(s->WriteBye(ctx, bye).ok());
  EXPECT_EQ(closed, 2);
}

TEST_F(Builders, ServerSessionAckAndByeNumbers) {
  auto invite = parseRequest(kInvite);
  // Both transactions can be null here: ReadAck does not use them, and ReadBye refuses the low
  // number before it would answer.
  auto s = std::make_shared<DialogServerSession>(dua_, invite, nullptr, "id");
  s->InitWithState(DialogStateEstablished);
  auto ack = [](uint32_t n) {
    auto r = sip::NewRequest(sip::ACK, sip::Uri{});
    r->AppendHeader(std::make_shared<sip::CSeqHeader>(n, "ACK"));
    return r;
  };
  // The INVITE had 7, so 8 acknowledges nothing here and must not confirm the dialog.
  EXPECT_EQ(s->ReadAck(ack(8), nullptr).error(), ErrDialogInvalidCseq());
  EXPECT_EQ(s->LoadState(), DialogStateEstablished);
  // Our own in-dialog request before the ACK does not change what the ACK must carry.
  auto info = sip::NewRequest(sip::INFO, sip::Uri{});
  s->buildReq(*info);
  // Our counter is now at 8 while the peer's stays at 7. If the two shared one counter, the ACK
  // with 7 below would be refused.
  EXPECT_EQ(info->CSeq()->SeqNo, 8u);
  EXPECT_TRUE(s->ReadAck(ack(7), nullptr).ok());
  EXPECT_EQ(s->LoadState(), DialogStateConfirmed);
  auto bye = sip::NewRequest(sip::BYE, sip::Uri{});
  // 6 is below the peer's 7, so this counts as an old request and the confirmed dialog must
  // survive it.
  bye->AppendHeader(std::make_shared<sip::CSeqHeader>(6, "BYE"));
  EXPECT_EQ(s->ReadBye(bye, nullptr).error(), ErrDialogInvalidCseq());
  EXPECT_EQ(s->LoadState(), DialogStateConfirmed);
}

// The peer's re-INVITE answered 2xx: its ACK, a request of its own, carries
// the re-INVITE's number and is taken on either side of the dialog; an older
// or later number, or another dialog's ACK, is not.
TEST_F(Builders, AcksOfAnsweredReinvitesMatchTheirNumberOnBothSides) {
  auto invite = parseRequest(kInvite);
  auto server = std::make_shared<DialogServerSession>(dua_, invite, nullptr, "id");
  server->InitWithState(DialogStateConfirmed);
  auto client = std::make_shared<DialogClientSession>(dua_, parseRequest(kInvite));
  client->InitWithState(DialogStateConfirmed);
  // The client side needs the answer and the ID, because its ReadAck also checks which dialog an
  // ACK belongs to.
  auto ok = answerToInvite();
  dialogTestAccess::setInviteResponse(*client, ok);
  auto id = sip::MakeDialogIDFromResponse(*ok);
  ASSERT_TRUE(id.ok());
  dialogTestAccess::setID(*client, *id);
  // The peer of the client side (bob) acknowledges: its tag is in From.
  auto peerAck = [](const std::string& callId, uint32_t n) {
    return parseRequest(
        "ACK sip:alice@127.0.0.1:5060 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK.ack" +
        std::to_string(n) +
        "\r\n"
        "From: <sip:bob@127.0.0.1>;tag=totag9\r\n"
        "To: \"Alice\" <sip:alice@127.0.0.1>;tag=fromtag1\r\n"
        "Call-ID: " +
        callId + "\r\nCSeq: " + std::to_string(n) + " ACK\r\nContent-Length: 0\r\n\r\n");
  };
  // The server session looks only at the number, as finding the dialog is the cache's work, so an
  // ACK with a lone CSeq is enough.
  auto ack = [](uint32_t n) {
    auto r = sip::NewRequest(sip::ACK, sip::Uri{});
    r->AppendHeader(std::make_shared<sip::CSeqHeader>(n, "ACK"));
    return r;
  };

  // Nothing has been answered under 9 yet, so both sides must refuse it; the same ACK passes once
  // AnsweringReinvite has noted the number.
  EXPECT_EQ(server->ReadAck(ack(9), nullptr).error(), ErrDialogInvalidCseq());
  EXPECT_EQ(client->ReadAck(peerAck("call-1@test", 9), nullptr).error(), ErrDialogInvalidCseq());
  server->AnsweringReinvite(9);
  client->AnsweringReinvite(9);
  EXPECT_TRUE(server->ReadAck(ack(9), nullptr).ok());
  EXPECT_TRUE(client->ReadAck(peerAck("call-1@test", 9), nullptr).ok());
  EXPECT_TRUE(server->ReadAck(ack(7), nullptr).ok());  // the INVITE's own, again
  server->AnsweringReinvite(10);
  client->AnsweringReinvite(10);
  // Only the latest re-INVITE counts: after 10 is noted, 9 is too old and 11 was never answered.
  for (uint32_t n : {9u, 11u}) {
    EXPECT_EQ(server->ReadAck(ack(n), nullptr).error(), ErrDialogInvalidCseq()) << n;
    EXPECT_EQ(client->ReadAck(peerAck("call-1@test", n), nullptr).error(), ErrDialogInvalidCseq()) << n;
  }
  // The number 10 is right but the Call-ID is not, so the error is about the dialog and not about
  // the CSeq.
  EXPECT_EQ(client->ReadAck(peerAck("call-2@test", 10), nullptr).error(), ErrDialogDoesNotExists());
  EXPECT_TRUE(client->ReadAck(peerAck("call-1@test", 10), nullptr).ok());
  // None of these ACKs, taken or refused, may move a dialog that was confirmed from the start.
  EXPECT_EQ(server->LoadState(), DialogStateConfirmed);
  EXPECT_EQ(client->LoadState(), DialogStateConfirmed);
}

}  // namespace
}  // namespace braxo
