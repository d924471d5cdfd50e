// What a registered softphone takes from its SIP port: new requests only
// from its PBX (kamailio on 127.0.0.1), nothing from a stranger on another
// loopback address, however many it sends, and a few log lines for a flood.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>

#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/testing_stack.hpp"

namespace calvox::sip::stack {

using namespace testing;  // NOLINT

namespace {

std::atomic<int> admissionSeq{0};

const base::IpAddr kStranger = base::IpAddr::V4(127, 0, 0, 2);

const std::string kStrangerOffer =
    "v=0\r\no=x 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";

// A request to uri from the peer at host:peerPort; headers follow Via,
// From, Max-Forwards and CSeq, each ending in CR LF; toTag "" for none.
std::string RequestFrom(const std::string& host, int peerPort, const std::string& method, const std::string& uri,
                        const std::string& callId, const std::string& toTag, const std::string& headers = "",
                        const std::string& body = "") {
  const int n = ++admissionSeq;
  return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + host + ":" + std::to_string(peerPort) +
         ";branch=z9hG4bK-adm" + std::to_string(n) + "\r\nFrom: <sip:caller@" + host + ">;tag=f" + std::to_string(n) +
         "\r\nTo: <" + uri + ">" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId + "\r\nCSeq: 1 " +
         method + "\r\nContact: <sip:caller@" + host + ":" + std::to_string(peerPort) + ">\r\nMax-Forwards: 70\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Lines a LogLimit of burst 5 a second lets through over elapsed, for kinds of lines.
size_t RateBound(base::TimePoint since, size_t kinds) {
  double secs = std::chrono::duration<double>(base::Clock::now() - since).count();
  return kinds * 5 * (static_cast<size_t>(std::ceil(secs)) + 1);
}

}  // namespace

class Admission : public KamailioSuite {
 protected:
  void StartStack(const std::string& host = "127.0.0.1") {
    auto o = Options();
    o.host = host;
    KamailioSuite::StartStack(o);
    contact = "sip:alice@127.0.0.1:" + std::to_string(port);
  }
  // An OPTIONS from the PBX's address is answered: the stack still serves,
  // and has read every datagram sent before it (one socket, read in order).
  void ExpectPbxServed() {
    RawPeer pbx;
    EXPECT_EQ(pbx.Exchange(port, RequestFrom("127.0.0.1", pbx.Port(), "OPTIONS", contact,
                                             "pbx-" + std::to_string(++admissionSeq), "")),
              "SIP/2.0 200 OK");
  }
  // Live server transactions and those lingering in their compact form.
  size_t ServerTransactions() {
    auto txl = stack->GetUserAgent()->TransactionLayer();
    return txl->HeldServerTransactions();
  }

  std::string contact;
};

TEST_F(Admission, AStrangerGetsNoAnswerNoCallNoTransactionAndAFewLogLines) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  // A call of the stack: its Call-ID alone lets nobody in.
  auto live = std::make_shared<FakeCall>("call-live", types::CallDirectionOutgoing);
  live->SetStreams(20000, 20001);
  stack->AddCall("call-live", live);
  RawPeer stranger(kStranger);
  struct Case {
    const char* name;
    std::string method, uri, callId, toTag, headers = "", body = "";
  } cases[] = {
      {"INVITE asking for an answer at once", "INVITE", contact, "s-inv", "",
       "Call-Info: <sip:x>;answer-after=0\r\nContent-Type: application/sdp\r\n", kStrangerOffer},
      {"a scanner's INVITE", "INVITE", "sip:100@127.0.0.1:" + std::to_string(port), "s-scan", "",
       "Content-Type: application/sdp\r\n", kStrangerOffer},
      {"OPTIONS", "OPTIONS", contact, "s-opt", ""},
      {"re-INVITE naming a live call", "INVITE", contact, "call-live", "guess", "Content-Type: application/sdp\r\n",
       kStrangerOffer},
      {"BYE naming a live call", "BYE", contact, "call-live", "guess"},
      {"ACK of no dialog", "ACK", contact, "s-ack", "guess"},
      {"CANCEL of no INVITE", "CANCEL", contact, "s-cancel", ""},
      {"UPDATE", "UPDATE", contact, "call-live", "guess"},
      {"INFO", "INFO", contact, "s-info", "guess"},
      {"NOTIFY", "NOTIFY", contact, "s-notify", ""},
  };
  constexpr int kEach = 50;
  logs.Clear();
  const base::TimePoint start = base::Clock::now();
  for (int i = 0; i < kEach; ++i) {
    for (const auto& c : cases) {
      stranger.Send(port,
                    RequestFrom("127.0.0.2", stranger.Port(), c.method, c.uri, c.callId, c.toTag, c.headers, c.body));
    }
    if (i % 10 == 9) ExpectPbxServed();  // and the socket's buffer never fills
  }
  const size_t sent = kEach * std::size(cases);
  EXPECT_EQ(stack->DroppedRequests(), sent);
  // Nothing was kept for a stranger: the PBX's OPTIONS are the only transactions.
  EXPECT_EQ(ServerTransactions(), static_cast<size_t>(kEach / 10));
  EXPECT_EQ(stranger.Receive(std::chrono::milliseconds(300)), "") << "a stranger was answered";
  EXPECT_EQ(stack->GetCalls().size(), 1u);
  EXPECT_EQ(stack->GetActiveCall(), nullptr);
  EXPECT_EQ(live->GetStatus(), types::SipCallStatusIdle);
  EXPECT_EQ(logs.Count("Received INVITE request"), 0u);
  EXPECT_EQ(logs.Count("Auto-answer requested"), 0u);
  const size_t lines = logs.Count("Dropped request from unknown source");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, RateBound(start, 1));
  EXPECT_LE(logs.Entries().size(), lines + kEach / 10) << "besides the drops, one line per PBX OPTIONS";
  auto first = logs.Find("Dropped request from unknown source").front();
  EXPECT_EQ(first.Attr("method"), "INVITE");
  EXPECT_EQ(first.Attr("source"), "127.0.0.2:" + std::to_string(stranger.Port()));
  EXPECT_FALSE(first.Attr("dropped").empty());

  // The PBX's own INVITE asking for an answer at once is answered at once.
  stack->RemoveCall("call-live");
  base::TempDir dir;
  std::string scenario =
      dir.Write("autoanswer.xml", ReplaceAll(ReadText(TestData("uac_autoanswer.xml")), "@DELAY@", std::to_string(0)));
  Sipp sipp({"-sf", scenario, "127.0.0.1:" + std::to_string(port)}, FreeUdpPort(), dir.path());
  EXPECT_EQ(sipp.Wait(), 0) << ReadText(dir.File("errors.log"));
  EXPECT_EQ(logs.Count("Auto-answer requested"), 1u);
  EXPECT_EQ(stack->DroppedRequests(), sent);
}

// The PBX named by a host name: its requests are known by the addresses the
// name resolves to; a stranger's are still dropped.
TEST_F(Admission, APbxNamedByItsHostNameIsKnownByTheAddressesOfTheName) {
  ASSERT_NO_FATAL_FAILURE(StartStack("localhost"));
  ExpectPbxServed();
  RawPeer stranger(kStranger);
  stranger.Send(port, RequestFrom("127.0.0.2", stranger.Port(), "OPTIONS", contact, "s-name", ""));
  ExpectPbxServed();
  EXPECT_EQ(stack->DroppedRequests(), 1u);
  EXPECT_EQ(stranger.Receive(std::chrono::milliseconds(300)), "");
}

// 20,000 datagrams that are no SIP (or no request of anybody's) and 20,000
// stranger OPTIONS: the PBX is served all along, and each kind of line is
// written a few times a second, on the stack's logger and on the process's.
TEST_F(Admission, AFloodOfGarbageAndStrangerOptionsAddsAFewLinesWhileThePbxIsServed) {
  LogCapture process;
  const base::Logger before = base::Default();
  base::SetDefault(process.Logger());
  struct Restore {
    base::Logger l;
    ~Restore() { base::SetDefault(l); }
  } restore{before};
  ASSERT_NO_FATAL_FAILURE(StartStack());
  RawPeer stranger(kStranger);
  const std::string from = "127.0.0.2:" + std::to_string(stranger.Port());
  const std::string garbage[] = {
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not sip", 20),
      "OPTIONS sip:x SIP/2.0\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",  // no Via
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP " + from +
          ";branch=z9hG4bK-stray\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:a@b>;tag=2\r\nCall-ID: stray\r\n"
          "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
  };
  // A round stays well inside the socket's receive buffer.
  constexpr int kRounds = 400, kPerRound = 50;
  logs.Clear();
  const base::TimePoint start = base::Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kPerRound; ++i) stranger.Send(port, garbage[i % std::size(garbage)]);
    for (int i = 0; i < kPerRound; ++i) {
      stranger.Send(port, RequestFrom("127.0.0.2", stranger.Port(), "OPTIONS", contact, "flood", ""));
    }
    ExpectPbxServed();
    if (HasFailure()) break;
  }
  EXPECT_EQ(stack->DroppedRequests(), static_cast<uint64_t>(kRounds * kPerRound));
  EXPECT_LE(ServerTransactions(), static_cast<size_t>(kRounds)) << "only the PBX's OPTIONS linger";
  size_t lines = 0;
  for (const auto& e : logs.Entries()) lines += e.level >= base::Level::Info ? 1 : 0;
  for (const auto& e : process.Entries()) lines += e.level >= base::Level::Info ? 1 : 0;
  // Four kinds: unparsable, no key, stray response, stranger dropped.
  EXPECT_LE(lines, RateBound(start, 4));
  EXPECT_GE(logs.Count("failed to parse"), 1u);
  EXPECT_GE(logs.Count("Dropped request from unknown source"), 1u);
  EXPECT_EQ(stranger.Receive(std::chrono::milliseconds(300)), "");
  std::cout << lines << " lines for " << 2 * kRounds * kPerRound << " datagrams in "
            << std::chrono::duration<double>(base::Clock::now() - start).count() << " s\n";
}

}  // namespace calvox::sip::stack
