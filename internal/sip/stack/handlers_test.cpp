/*
 * Sends SIP requests over UDP on the loopback to a running stack and checks the status lines,
 * bodies, call states and logs that result. Each test gets a fresh stack from the fixture, then
 * sends hand-written text from a raw peer or runs a sipp scenario. Tests about known calls put a
 * fake call into the stack's registry directly, so a request finds it by Call-ID although no
 * INVITE ever set up a dialog. Call state may change after the reply is out, so it is polled where
 * a handler changes it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/testing_stack.hpp"
#include "pkg/base/task.hpp"

namespace calvox::sip::stack {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;

namespace {

// Shared by all tests so that no two requests carry the same Via branch: SIP matches transactions
// by branch, and a repeated one could be taken for a re-send and get the earlier answer.
std::atomic<int> branchSeq{0};

// A request from the raw peer to the stack; headers are the lines after the
// request line's Via (Call-ID, CSeq, ...), each ending in CR LF.
std::string Request(const std::string& method, int peerPort, const std::string& headers, const std::string& body = "") {
  // The Via names the peer's own port so that responses return to it. Content-Length is computed,
  // so callers must not pass it; leaving out Call-ID, CSeq or Contact is how the broken cases are
  // built. The To never has a tag, even for BYE and UPDATE.
  return method + " sip:alice@127.0.0.1 SIP/2.0\r\n" + "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) +
         ";branch=z9hG4bK-t" + std::to_string(++branchSeq) + "\r\n" +
         "From: <sip:pbx@127.0.0.1>;tag=p1\r\nTo: <sip:alice@127.0.0.1>\r\nMax-Forwards: 70\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Offers G.722 but no G.711. A fake call still answers it from its own streams, while a new INVITE
// with it is refused with 488.
const std::string kOffer =
    "v=0\r\no=pbx 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 9 101\r\na=rtpmap:9 G722/8000\r\n";

}  // namespace

class Handlers : public KamailioSuite {
 protected:
  // A skip in the base SetUp only returns from that function, so it has to be checked here before
  // a stack is started.
  void SetUp() override {
    KamailioSuite::SetUp();
    if (!IsSkipped()) StartStack(Options());
  }
};

TEST_F(Handlers, AnswerTheTableOfRequestsOutsideACall) {
  base::TempDir dir;
  Sipp sipp({"-sf", TestData("handlers_table.xml"), "127.0.0.1:" + std::to_string(port)}, FreeUdpPort(), dir.path());
  // sipp exits with 0 only if its calls succeeded; the error log is read only when this check
  // fails.
  EXPECT_EQ(sipp.Wait(), 0) << ReadText(dir.File("errors.log"));
}

TEST_F(Handlers, UpdateOnAKnownCallIsAnsweredWithTheCallsAnswerOrWithoutBody) {
  auto call = std::make_shared<FakeCall>("call-up", types::CallDirectionIncoming);
  stack->AddCall("call-up", call);
  RawPeer peer;
  EXPECT_EQ(peer.Exchange(port, Request("UPDATE", peer.Port(), "Call-ID: call-up\r\nCSeq: 5 UPDATE\r\n", kOffer)),
            "SIP/2.0 200 OK");
  EXPECT_EQ(peer.Last().find("m=audio"), std::string::npos) << "no streams yet, no SDP";
  call->SetStreams(20000, 20001);
  EXPECT_EQ(peer.Exchange(port, Request("UPDATE", peer.Port(), "Call-ID: call-up\r\nCSeq: 6 UPDATE\r\n", kOffer)),
            "SIP/2.0 200 OK");
  // The offer listed payloads 9 and 101, so the 8 here shows that the answer is built from the
  // call and does not echo the offer. The ports are the pair given to SetStreams.
  EXPECT_THAT(peer.Last(), HasSubstr("m=audio 20000 RTP/AVP 8 101\r\n"));
  EXPECT_THAT(peer.Last(), HasSubstr("a=rtcp:20001 IN IP4 127.0.0.1\r\n"));
  EXPECT_THAT(peer.Last(), HasSubstr("Content-Type: application/sdp\r\n"));
  EXPECT_THAT(peer.Last(), HasSubstr("Contact: <sip:alice@127.0.0.1:" + std::to_string(port) + ">\r\n"));
  // The streams are still set, but without an offer in the request the 200 must carry no SDP.
  EXPECT_EQ(peer.Exchange(port, Request("UPDATE", peer.Port(), "Call-ID: call-up\r\nCSeq: 7 UPDATE\r\n")),
            "SIP/2.0 200 OK");
  EXPECT_EQ(peer.Last().find("m=audio"), std::string::npos);
  EXPECT_EQ(call->GetStatus(), types::SipCallStatusIdle);
  // Of the three UPDATEs, CSeq 5 came before the streams and CSeq 7 had no body, so only CSeq 6
  // leaves an entry.
  EXPECT_EQ(call->Offers(), std::vector<std::string>{kOffer}) << "the call answered the offer with streams only";
}

TEST_F(Handlers, ReinviteOfAKnownCallGetsTheCallsAnswerAndLeavesItsStatus) {
  auto call = std::make_shared<FakeCall>("call-re", types::CallDirectionOutgoing);
  call->SetStreams(20010, 20011);
  stack->AddCall("call-re", call);
  call->SetStatus(types::SipCallStatusActive);
  RawPeer peer;
  peer.Send(port, Request("INVITE", peer.Port(),
                          "Call-ID: call-re\r\nCSeq: 9 INVITE\r\nContact: <sip:pbx@127.0.0.1:" +
                              std::to_string(peer.Port()) + ">\r\nContent-Type: application/sdp\r\n",
                          kOffer));
  // The provisional answer has to be read off first, or the next Receive would return it in place
  // of the 200.
  EXPECT_THAT(peer.Receive(), HasSubstr("SIP/2.0 100 Trying"));
  std::string ok = peer.Receive();
  EXPECT_THAT(ok, HasSubstr("SIP/2.0 200 OK"));
  EXPECT_THAT(ok, HasSubstr("m=audio 20010 RTP/AVP 8 101"));
  EXPECT_THAT(ok, HasSubstr("o=fake "));
  EXPECT_EQ(call->Offers(), std::vector<std::string>{kOffer});
  EXPECT_EQ(call->GetStatus(), types::SipCallStatusActive);
}

TEST_F(Handlers, ByeEndsAnOutgoingCallAndUnknownCallsGet481) {
  auto call = std::make_shared<FakeCall>("call-bye", types::CallDirectionOutgoing);
  stack->AddCall("call-bye", call);
  // Makes the call the active one, so that the later wait for a null active call proves the BYE
  // released it.
  stack->SetActiveCallId("call-bye");
  RawPeer peer;
  EXPECT_EQ(peer.Exchange(port, Request("BYE", peer.Port(), "Call-ID: call-bye\r\nCSeq: 10 BYE\r\n")),
            "SIP/2.0 200 OK");
  EXPECT_TRUE(Eventually([&] { return call->GetStatus() == types::SipCallStatusEnded; }));
  EXPECT_TRUE(Eventually([&] { return stack->GetActiveCall() == nullptr; }));
  // A higher CSeq and a new branch make this a new request, not a re-send that would get the
  // earlier 200 again.
  EXPECT_EQ(peer.Exchange(port, Request("BYE", peer.Port(), "Call-ID: call-bye\r\nCSeq: 11 BYE\r\n")),
            "SIP/2.0 481 Call/Transaction Does Not Exist");
}

TEST_F(Handlers, ByeOfAnIncomingCallWithoutItsDialogFailsTheCall) {
  auto call = std::make_shared<FakeCall>("call-in", types::CallDirectionIncoming);
  stack->AddCall("call-in", call);
  RawPeer peer;
  // The call was registered without an INVITE, so the BYE has no server dialog to match. The
  // outgoing call in the test above gets 200 in the same position.
  EXPECT_EQ(peer.Exchange(port, Request("BYE", peer.Port(), "Call-ID: call-in\r\nCSeq: 2 BYE\r\n")),
            "SIP/2.0 500 Internal Server Error");
  EXPECT_TRUE(Eventually([&] { return call->GetStatus() == types::SipCallStatusFailed; }));
  EXPECT_EQ(logs.Count("Failed to read BYE"), 1u);
}

TEST_F(Handlers, BrokenRequestsGetAnAnswerOrAreDroppedWithoutHarm) {
  struct Case {
    std::string name;
    std::string method;  // "" for a raw text
    std::string headers;
    std::string body;
    std::string want;  // the final status line, or "" for no answer
  } cases[] = {
      {"UPDATE without Call-ID", "UPDATE", "CSeq: 1 UPDATE\r\n", "", ""},
      {"BYE without CSeq", "BYE", "Call-ID: x1\r\n", "", ""},
      {"UPDATE with a broken CSeq", "UPDATE", "Call-ID: x2\r\nCSeq: abc UPDATE\r\n", "", ""},
      {"INVITE without Contact", "INVITE", "Call-ID: inv-nc\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n",
       "v=0\r\no=pbx 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\n",
       "SIP/2.0 500 Server Internal Error"},
      {"INVITE with broken SDP", "INVITE",
       "Call-ID: inv-bad\r\nCSeq: 1 INVITE\r\nContact: <sip:pbx@127.0.0.1>\r\nContent-Type: application/sdp\r\n",
       "\x01\x02 not sdp at all", "SIP/2.0 488 Not Acceptable Here"},
      {"INVITE offering G.722 only", "INVITE",
       "Call-ID: inv-g722\r\nCSeq: 1 INVITE\r\nContact: <sip:pbx@127.0.0.1>\r\nContent-Type: application/sdp\r\n",
       kOffer, "SIP/2.0 488 Not Acceptable Here"},
      {"garbage", "", std::string("\x00\x01 hello\r\n\r\n", 13), "", ""},
      {"a truncated request line", "", "OPTIONS sip:alice@127.0.0.1\r\n\r\n", "", ""},
  };
  for (const auto& c : cases) {
    // A refused INVITE keeps the line until its handler ends.
    ASSERT_TRUE(Eventually([&] { return stack->GetActiveCallId().empty(); })) << c.name;
    RawPeer peer;  // a refused INVITE's answer is repeated until an ACK that never comes
    // With no method, headers is the whole datagram and body is ignored.
    std::string text = c.method.empty() ? c.headers : Request(c.method, peer.Port(), c.headers, c.body);
    // Silence passes here, and so does an error reply; only a text starting with a 200 status
    // fails. rfind from position 0 matches at the start alone.
    if (c.want.empty()) {
      peer.Send(port, text);
      std::string got = peer.Receive(std::chrono::milliseconds(300));
      EXPECT_EQ(got.rfind("SIP/2.0 200", 0), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(peer.Exchange(port, text), c.want) << c.name;
    }
  }
  EXPECT_TRUE(stack->GetCalls().empty());
  EXPECT_EQ(stack->GetActiveCall(), nullptr);
  RawPeer peer;  // still serving
  EXPECT_EQ(peer.Exchange(port, Request("OPTIONS", peer.Port(), "Call-ID: o1\r\nCSeq: 1 OPTIONS\r\n")),
            "SIP/2.0 200 OK");
}

TEST_F(Handlers, AFloodOfOptionsIsAnsweredWithoutAThreadPerRequest) {
  // Taken once the stack is up but before the sampler starts, so the sampler's own thread counts
  // towards the peak.
  const int idle = ProcessThreads();
  base::TempDir dir;
  std::atomic<int> peak{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes peak, so the separate load and store lose no update.
      peak = std::max(peak.load(), ProcessThreads());
      base::Sleep(std::chrono::milliseconds(5));
    }
  });
  // 1000 calls at 500 per second, at most 20 open at once: about two seconds of load.
  Sipp sipp({"-sf", TestData("options_flood.xml"), "-m", "1000", "-r", "500", "-l", "20",
             "127.0.0.1:" + std::to_string(port)},
            FreeUdpPort(), dir.path());
  int rc = sipp.Wait();
  // The transactions linger after their answers; threads must not follow them.
  base::Sleep(std::chrono::seconds(1));
  // The sampler is stopped and joined before the result is checked, since destroying a joinable
  // std::thread terminates the process.
  done = true;
  sampler.join();
  EXPECT_EQ(rc, 0) << ReadText(dir.File("errors.log"));
  // The count may grow by at most 83: from 30 idle threads, a peak of 113 passes and 114 fails.
  // One thread for each of 1000 lingering transactions would go far beyond that.
  EXPECT_LT(peak.load() - idle, 64 + 20) << "idle " << idle << " peak " << peak.load();
}

}  // namespace calvox::sip::stack
