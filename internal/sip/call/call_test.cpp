// The call's status machine and operations against fakes of its session.
#include "internal/sip/call/call.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "internal/media/rtp.hpp"
#include "internal/types/testing_mocks.hpp"
#include "internal/utils/network.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"

namespace calvox::sip::call {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
namespace bsip = braxo::sip;
using types::SipCallStatus;

// An empty body is left unset, so the response is one without SDP and not one with an empty text
// set on it.
bsip::ResponsePtr response(int code, const std::string& reason, const std::string& body = "") {
  auto r = std::make_shared<bsip::Response>("SIP/2.0", code, reason);
  if (!body.empty()) r->SetBody(body);
  return r;
}

// The text ends right after the media line, so a test can append attributes that then belong to
// the audio section, as in remoteSdp(port) + "a=sendonly\r\n". With no direction line, the SDP
// default of sendrecv applies.
std::string remoteSdp(int port, const std::string& formats = "8 101") {
  return "v=0\r\no=pbx 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
         " RTP/AVP " + formats + "\r\n";
}

// One call on a fake session and a real provider on the loopback interface.
class CallTest : public ::testing::Test {
 protected:
  // The callback writes into the fixture's seen, which gathers the statuses of all calls a test
  // makes. A test that loops over several calls and compares the list must clear it between
  // rounds.
  std::shared_ptr<Call> make(types::CallDirection dir) {
    types::CallConfig cfg;
    cfg.Log = logs.Logger();
    cfg.Direction = dir;
    cfg.UserName = "alice";
    cfg.Session = session;
    cfg.CallIDHeader = std::make_shared<bsip::CallIDHeader>("call-1");
    cfg.Provider = net;
    auto c = NewCall(cfg);
    c->OnStateChange([this](const std::shared_ptr<types::SipCall>& call) {
      std::lock_guard<std::mutex> lk(mu);
      seen.push_back(call->GetStatusString());
    });
    return c;
  }
  // A dialled call whose answer callbacks the test drives.
  std::shared_ptr<Call> dialled() {
    // The expectation has to be in place before Dial. The fake accepts the INVITE and only stores
    // the offer and the callbacks, so the call stays in Connecting until the test plays the PBX's
    // part. The expectation is good for one dial.
    EXPECT_CALL(*session, InviteAsync(_, _, _, _))
        .WillOnce([this](const base::Context&, const std::string& sdp, std::shared_ptr<bsip::CallIDHeader>,
                         types::InviteCallbacks cb) {
          offer = sdp;
          callbacks = std::move(cb);
          return base::Result<void>();
        });
    auto c = make(types::CallDirectionOutgoing);
    auto r = c->Dial(base::Context::Background());
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return c;
  }
  std::vector<std::string> statuses() {
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }
  // Rings incoming call c with offer in its INVITE and answers it: the
  // answer's SDP, or the error.
  base::Result<std::string> answerWith(const std::shared_ptr<Call>& c, const std::string& offer) {
    c->SetStatus(types::SipCallStatusRinging);
    bsip::Uri u;
    u.Host = "127.0.0.1";
    auto inv = bsip::NewRequest(bsip::INVITE, u);
    inv->SetBody(offer);
    EXPECT_CALL(*session, GetRequest()).WillOnce(Return(inv));
    std::string sdp;
    // Takes a copy of the SDP that the call would send. Accepting it stands for an answer that was
    // sent and acknowledged, which lets Answer go on to Active.
    EXPECT_CALL(*session, AnswerSDP(_, _)).WillOnce([&](const base::Context&, const std::string& body) {
      sdp = body;
      return base::Result<void>();
    });
    // The expectations are cleared right after this call, because the AnswerSDP action refers to
    // the local sdp and because loops use this helper again on the same session.
    auto r = c->Answer(ctx);
    ::testing::Mock::VerifyAndClearExpectations(session.get());
    if (!r.ok()) return r.error();
    return sdp;
  }

  base::LogCapture logs;
  // A NiceMock accepts calls that a test says nothing about and returns a default result. Many
  // tests depend on that default being success.
  std::shared_ptr<NiceMock<types::MockSipSession>> session = std::make_shared<NiceMock<types::MockSipSession>>();
  std::shared_ptr<utils::NetworkProvider> net =
      std::make_shared<utils::NetworkProvider>("lo", 42000, 42998, 5060, 5460);
  // Guards seen, since status callbacks may come from another thread than the one that reads the
  // list.
  std::mutex mu;
  std::vector<std::string> seen;
  std::string offer;
  types::InviteCallbacks callbacks;
  base::Context ctx = base::Context::Background();
};

TEST_F(CallTest, StatusTextsOfEveryStatus) {
  auto c = make(types::CallDirectionIncoming);
  EXPECT_EQ(c->GetStatusString(), "Idle");
  EXPECT_TRUE(c->IsIdle());
  // 10 and -1 lie just outside the known statuses on either side. Both must give a text rather
  // than read past a table.
  struct Case {
    int64_t status;
    const char* text;
  } cases[] = {{0, "Idle"},        {1, "Ringing"}, {2, "Failed"},   {3, "Connecting"},
               {4, "Early Media"}, {5, "Active"},  {6, "On Hold"},  {7, "Transferring"},
               {8, "Canceled"},    {9, "Ended"},   {10, "Unknown"}, {-1, "Unknown"}};
  for (const auto& k : cases) {
    // SetStatus checks no transitions: it takes any value after any other, which is also what lets
    // the tests below put a call straight into the state they need.
    c->SetStatus(static_cast<SipCallStatus>(k.status));
    EXPECT_EQ(c->GetStatusString(), k.text) << k.status;
    EXPECT_EQ(c->GetStatus(), static_cast<SipCallStatus>(k.status));
  }
  EXPECT_EQ(c->GetCodec(), "");
  EXPECT_EQ(c->GetID(), "call-1");
}

TEST_F(CallTest, PerStatusCallbacksRunBeforeGeneralOnesEveryTimeTheStatusIsSet) {
  auto c = make(types::CallDirectionIncoming);
  std::vector<std::string> order;
  c->On(types::SipCallStatusActive, [&](const std::shared_ptr<types::SipCall>&) { order.push_back("active 1"); });
  c->OnStateChange([&](const std::shared_ptr<types::SipCall>& call) {
    order.push_back("general " + call->GetStatusString());
    // Added while the callbacks run: first run at the next status.
    if (order.size() == 3) {
      // The third entry is the first "general Active", so this runs once, in the middle of a round
      // of callbacks. It needs On to be callable from within a callback, so the call cannot hold
      // its callback lock while it runs them.
      call->On(types::SipCallStatusActive, [&](const std::shared_ptr<types::SipCall>&) { order.push_back("late"); });
    }
  });
  c->On(types::SipCallStatusActive, [&](const std::shared_ptr<types::SipCall>&) { order.push_back("active 2"); });
  c->On(types::SipCallStatusRinging, [&](const std::shared_ptr<types::SipCall>&) { order.push_back("ringing"); });
  c->SetStatus(types::SipCallStatusActive);
  c->SetStatus(types::SipCallStatusActive);
  // First round: active 1, active 2, general. Second round, with the added one at the end of the
  // per-status list: active 1, active 2, late, general. The order in which On and OnStateChange
  // were called does not mix the two groups.
  EXPECT_EQ(order, (std::vector<std::string>{"active 1", "active 2", "general Active", "active 1", "active 2", "late",
                                             "general Active"}));
  // Setting the status a call already has is reported again and not swallowed.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Active", "Active"}));
}

TEST_F(CallTest, FinalStatusesCloseTheStreamsAfterTheirCallbacks) {
  for (auto final : {types::SipCallStatusFailed, types::SipCallStatusCanceled, types::SipCallStatusEnded}) {
    auto c = make(types::CallDirectionIncoming);
    auto rtp = std::make_shared<NiceMock<types::MockRtpStream>>();
    auto rtcp = std::make_shared<NiceMock<types::MockRtcpStream>>();
    c->SetRtpStream(rtp);
    c->SetRtcpStream(rtcp);
    bool sawStream = false;
    // Looks at the stream from inside the callback: a final status must still show it there, so
    // that callbacks can read its data, and drop it only afterwards.
    c->On(final, [&](const std::shared_ptr<types::SipCall>& call) { sawStream = call->GetRtpStream() != nullptr; });
    EXPECT_CALL(*rtp, Close(_)).WillOnce(Return(base::Result<void>()));
    EXPECT_CALL(*rtcp, Close()).WillOnce(Return(base::Result<void>()));
    c->SetStatus(final);
    EXPECT_TRUE(sawStream) << types::StatusString(final);
    EXPECT_EQ(c->GetRtpStream(), nullptr);
    EXPECT_EQ(c->GetRtcpStream(), nullptr);
    ::testing::Mock::VerifyAndClearExpectations(rtp.get());
  }
}

TEST_F(CallTest, AnswerRefusesWhatIsNotARingingIncomingCall) {
  // The direction is judged along with the state: an outgoing call is refused even while ringing,
  // with a message of its own. The messages carry both the text and the number of the state.
  struct Case {
    types::CallDirection dir;
    SipCallStatus status;
    const char* want;
  } cases[] = {
      {types::CallDirectionIncoming, types::SipCallStatusActive, "cannot answer call in state Active (5)"},
      {types::CallDirectionIncoming, types::SipCallStatusConnecting, "cannot answer call in state Connecting (3)"},
      {types::CallDirectionIncoming, types::SipCallStatusIdle, "cannot answer call in state Idle (0)"},
      {types::CallDirectionOutgoing, types::SipCallStatusRinging, "cannot answer outgoing call in state Ringing (1)"},
      {types::CallDirectionOutgoing, types::SipCallStatusEarlyMedia,
       "cannot answer outgoing call in state Early Media (4)"},
  };
  for (const auto& k : cases) {
    auto c = make(k.dir);
    c->SetStatus(k.status);
    EXPECT_CALL(*session, AnswerSDP(_, _)).Times(0);
    auto r = c->Answer(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), k.want);
    // A refused Answer leaves the call as it was.
    EXPECT_EQ(c->GetStatus(), k.status);
  }
}

TEST_F(CallTest, AnswerWithoutAUsableOfferOpensNoPorts) {
  auto mockNet = std::make_shared<NiceMock<types::MockNetworkProvider>>();
  EXPECT_CALL(*mockNet, ListenUDP(_, _)).Times(0);
  // Drops the fixture's real provider, so that the calls here can only open ports through the
  // mock, which expects none.
  net = nullptr;
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  } cases[] = {
      {"no body", "", "failed to extract SDP from remote request"},
      {"no PCMA", remoteSdp(30000, "0 101"), "failed to setup remote media: offer does not include PCMA"},
      {"not SDP", "hello", "failed to setup remote media: sdp"},
  };
  for (const auto& k : cases) {
    types::CallConfig cfg;
    cfg.Direction = types::CallDirectionIncoming;
    cfg.UserName = "alice";
    cfg.Session = session;
    cfg.CallIDHeader = std::make_shared<bsip::CallIDHeader>("call-2");
    cfg.Provider = mockNet;
    auto c = NewCall(cfg);
    c->SetStatus(types::SipCallStatusRinging);
    bsip::Uri u;
    u.Host = "127.0.0.1";
    auto inv = bsip::NewRequest(bsip::INVITE, u);
    // With no body set, the request is an INVITE without an offer, which is the first case.
    if (!k.body.empty()) inv->SetBody(k.body);
    EXPECT_CALL(*session, GetRequest()).WillOnce(Return(inv));
    auto r = c->Answer(ctx);
    ASSERT_FALSE(r.ok()) << k.name;
    // rfind with position 0 matches only at the start, so this is a prefix check. It leaves the
    // rest of a parse error open.
    EXPECT_EQ(r.error().Message().rfind(k.want, 0), 0u) << k.name << ": " << r.error().Message();
    // The offer is checked before the call changes, so it goes on ringing and can still be hung
    // up.
    EXPECT_EQ(c->GetStatus(), types::SipCallStatusRinging) << k.name;
  }
  // Parsing alone accepts an SDP without PCMA. The refusal above comes from setting up the answer,
  // not from the parser.
  auto noPcma = ParseRemoteSDP(remoteSdp(30000, "0"));
  ASSERT_TRUE(noPcma.ok());
}

TEST_F(CallTest, AnswerOfARingingIncomingCallAnswersPcmaAndBecomesActive) {
  auto c = make(types::CallDirectionIncoming);
  // Type 0 comes first in this offer, so a call that simply took the first format would fail the
  // checks below.
  auto r = answerWith(c, remoteSdp(30000, "0 8 101"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string& answer = *r;
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusActive);
  EXPECT_NE(answer.find("m=audio " + std::to_string(c->GetRtpStream()->GetLocalPort()) + " RTP/AVP 8 101\r\n"),
            std::string::npos);
  EXPECT_NE(answer.find("a=sendrecv\r\n"), std::string::npos);
  // The answer's codec wins over the offer's first one.
  EXPECT_EQ(c->GetCodec(), "PCMA");
  EXPECT_EQ(c->GetRtpStream()->GetRemotePort(), 30000);
  // The offer names no RTCP port, so it is the RTP port plus one.
  EXPECT_EQ(c->GetRtcpStream()->GetRemotePort(), 30001);
  // A final status closes the real sockets, which gives their ports back to the range.
  c->SetStatus(types::SipCallStatusEnded);
}

// The PBX's media socket on a loopback address.
class FarMedia {
 public:
  // Only the address is given, so the system picks the port. Sockets on different loopback
  // addresses let a test tell which connection line the call followed.
  explicit FarMedia(const char* ip) {
    base::HostAddr a;
    a.ip = *base::IpAddr::Parse(ip);
    sock_ = *base::UdpSocket::Listen("udp4", a);
  }
  ~FarMedia() { (void)sock_->Close(); }
  int Port() const { return sock_->LocalAddr().port; }
  // The next RTP packet within 5 s.
  std::optional<types::RtpPacket> Next() {
    sock_->SetReadDeadline(base::Clock::now() + 5s);
    char buf[1600];
    auto r = sock_->ReadFrom(buf, sizeof buf);
    types::RtpPacket p;
    // A timeout and a packet that is not RTP both give nullopt, so a test has to check the value
    // before using it.
    if (!r.ok() || !media::ParseRtp(reinterpret_cast<const uint8_t*>(buf), r->n, p).ok()) return std::nullopt;
    return p;
  }

 private:
  std::shared_ptr<base::UdpSocket> sock_;
};

// The mark goes into the sequence number and into the first payload byte. Tests read the payload
// byte to tell which of their packets arrived. Four bytes are also the length of a telephone
// event, so the same packet can be sent as one.
types::RtpPacket packet(uint8_t pt, uint8_t mark) {
  types::RtpPacket p;
  p.Header.PayloadType = pt;
  p.Header.SequenceNumber = mark;
  p.Header.SSRC = 77;
  p.Payload = {mark, 0, 0, 0};
  return p;
}

TEST_F(CallTest, AnswersFollowTheOffersDirectionTelephoneEventsAndConnectionLines) {
  // The answer mirrors the offer's direction: sendonly becomes recvonly, recvonly becomes
  // sendonly, and inactive stays. The type of the telephone events is the offer's own, and an
  // offer without them gets none. sends says whether the call may put media on the wire under that
  // answer.
  struct Case {
    const char* name;
    std::string session;  // lines after the session's connection line
    std::string formats;
    std::string media;  // lines after the media line
    const char* farIp;  // where the call's RTP must go
    const char* answerDir;
    const char* answerFormats;  // of the answer's media line
    int telephoneEvent;         // the answer's, -1 for none
    bool sends;
  } cases[] = {
      {"sendrecv", "", "8 101", "a=rtpmap:101 telephone-event/8000\r\n", "127.0.0.1", "sendrecv", "8 101", 101, true},
      {"sendonly holds the call", "", "8 101", "a=sendonly\r\n", "127.0.0.1", "recvonly", "8 101", 101, false},
      {"recvonly", "", "8 101", "a=recvonly\r\n", "127.0.0.1", "sendonly", "8 101", 101, true},
      {"inactive", "a=inactive\r\n", "8 101", "", "127.0.0.1", "inactive", "8 101", 101, false},
      {"telephone events on 96", "", "8 96", "a=rtpmap:8 PCMA/8000\r\na=rtpmap:96 telephone-event/8000\r\n",
       "127.0.0.1", "sendrecv", "8 96", 96, true},
      {"no telephone events", "", "8 0", "", "127.0.0.1", "sendrecv", "8", -1, true},
      {"the section's connection line", "", "8 101", "c=IN IP4 127.0.0.2\r\n", "127.0.0.2", "sendrecv", "8 101", 101,
       true},
      {"opus first", "", "96 8 101", "a=rtpmap:96 opus/48000/2\r\n", "127.0.0.1", "sendrecv", "8 101", 101, true},
  };
  for (const auto& k : cases) {
    // The log check further down must find this round's entry and not one left by the round
    // before.
    logs.Clear();
    FarMedia far(k.farIp);
    auto c = make(types::CallDirectionIncoming);
    std::string offer = "v=0\r\no=pbx 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + k.session +
                        "m=audio " + std::to_string(far.Port()) + " RTP/AVP " + k.formats + "\r\n" + k.media;
    auto r = answerWith(c, offer);
    ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().Message();
    const std::string& answer = *r;
    const std::string port = std::to_string(c->GetRtpStream()->GetLocalPort());
    EXPECT_NE(answer.find("m=audio " + port + " RTP/AVP " + k.answerFormats + "\r\n"), std::string::npos)
        << k.name << "\n"
        << answer;
    EXPECT_NE(answer.find(std::string("a=") + k.answerDir + "\r\n"), std::string::npos) << k.name << "\n" << answer;
    const std::string te = "a=rtpmap:" + std::to_string(k.telephoneEvent) + " telephone-event/8000\r\n";
    // With no events agreed, the answer may not mention them at all, so the search is for the bare
    // word. Otherwise it is for the full line with the offer's type, such as 96.
    EXPECT_EQ(answer.find(k.telephoneEvent < 0 ? "telephone-event" : te) != std::string::npos, k.telephoneEvent >= 0)
        << k.name << "\n"
        << answer;
    // The codec the call runs is the answer's, and the log names it.
    EXPECT_EQ(c->GetCodec(), "PCMA") << k.name;
    EXPECT_EQ(logs.Attr("SDP codec selected from remote SDP", "codec"), "PCMA") << k.name;

    // Media go out only where the answer lets them; a later offer of
    // sendrecv opens them again, from the same origin one version up. The
    // bridge's telephone events leave with the negotiated type.
    auto rtp = c->GetRtpStream();
    // The write succeeds even when the direction forbids sending; the packet is then dropped
    // without an error, so success here does not prove that anything was sent.
    ASSERT_TRUE(rtp->Write(ctx, packet(8, 1)).ok()) << k.name;
    if (k.sends) {
      auto got = far.Next();
      ASSERT_TRUE(got.has_value()) << k.name;
      EXPECT_EQ(got->Payload[0], 1) << k.name;
      EXPECT_EQ(got->Header.PayloadType, 8) << k.name;
    }
    std::string reoffer = offer;
    for (const char* d : {"a=sendonly\r\n", "a=recvonly\r\n", "a=inactive\r\n"}) {
      // Without its direction line the offer means sendrecv, whether the line stood at session or
      // at media level.
      if (size_t at = reoffer.find(d); at != std::string::npos) reoffer.erase(at, std::strlen(d));
    }
    auto again = c->AnswerOffer(ctx, reoffer);
    ASSERT_TRUE(again.ok()) << k.name;
    EXPECT_NE(again->find("a=sendrecv\r\n"), std::string::npos) << k.name << "\n" << *again;
    const size_t o = answer.find("o=");
    std::string origin = answer.substr(o, answer.find("\r\n", o) - o);
    ASSERT_NE(origin.find(" 1 IN IP4 "), std::string::npos) << origin;
    // The second answer must repeat the origin line with just the version raised from 1 to 2. The
    // searched text " 1 IN IP4 " is 10 characters long, which is the 10 that replace takes.
    EXPECT_NE(again->find(origin.replace(origin.find(" 1 IN IP4 "), 10, " 2 IN IP4 ")), std::string::npos)
        << k.name << "\n"
        << *again;
    // Events are written as 101 whatever was negotiated. In the case of 96 the packet must arrive
    // as 96, so the stream has to rewrite the type.
    const uint8_t pt = k.telephoneEvent >= 0 ? 101 : 8;
    ASSERT_TRUE(rtp->Write(ctx, packet(pt, 2)).ok()) << k.name;
    auto got = far.Next();
    ASSERT_TRUE(got.has_value()) << k.name;
    // Packets arrive in the order sent, so finding 2 first also proves that packet 1 was held back
    // in the rounds where sends is false. Where it was true, packet 1 has already been read.
    EXPECT_EQ(got->Payload[0], 2) << k.name << ": nothing went out before";
    EXPECT_EQ(got->Header.PayloadType, k.telephoneEvent >= 0 ? k.telephoneEvent : 8) << k.name;
    c->SetStatus(types::SipCallStatusEnded);
  }
}

TEST_F(CallTest, DtmfGoesOutWithTheTypeTheOfferGaveAndNotWhileTheFarEndHolds) {
  FarMedia far("127.0.0.1");
  auto c = make(types::CallDirectionIncoming);
  const std::string offer = "v=0\r\no=pbx 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                            std::to_string(far.Port()) +
                            " RTP/AVP 8 96\r\na=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-15\r\n";
  ASSERT_TRUE(answerWith(c, offer).ok());
  // The appended line turns the offer into a hold: the far end only sends, so the call may not.
  ASSERT_TRUE(c->AnswerOffer(ctx, offer + "a=sendonly\r\n").ok());
  // Reports success although the digit cannot go out, since SendDTMF only checks and queues it.
  // The failure shows up in the log alone.
  ASSERT_TRUE(c->SendDTMF(ctx, "4", "2833").ok());
  // Has to come before the next offer. If sending were allowed again while the 4 was still queued,
  // it would go out after all.
  ASSERT_TRUE(logs.WaitFor("Failed to send DTMF via RFC2833"));
  ASSERT_TRUE(c->AnswerOffer(ctx, offer).ok());
  ASSERT_TRUE(c->SendDTMF(ctx, "5", "2833").ok());
  auto got = far.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Header.PayloadType, 96);
  EXPECT_EQ(got->Payload[0], 5) << "nothing of the 4 went out";
  c->SetStatus(types::SipCallStatusEnded);
}

TEST_F(CallTest, ItsOwnHoldFollowsTheFarEndsHoldAndTheAnswersDirection) {
  FarMedia far("127.0.0.1");
  auto d = dialled();
  EXPECT_NE(offer.find("a=sendrecv\r\n"), std::string::npos);
  callbacks.OnAnswered(ctx, response(200, "OK", remoteSdp(far.Port())));
  ASSERT_EQ(d->GetStatus(), types::SipCallStatusActive);
  auto rtp = d->GetRtpStream();
  std::vector<std::string> sent;
  // The first answer belongs to the hold, the second, which means sendrecv, to the resume.
  std::vector<std::string> answers = {remoteSdp(far.Port()) + "a=inactive\r\n", remoteSdp(far.Port())};
  EXPECT_CALL(*session, SendReinvite(_, _)).Times(2).WillRepeatedly([&](const base::Context&, const std::string& sdp) {
    sent.push_back(sdp);
    // sent already holds this offer, so its size less one is the index of the matching answer: 0
    // for the hold, 1 for the resume.
    return base::Result<bsip::ResponsePtr>(response(200, "OK", answers[sent.size() - 1]));
  });
  // The far end holds the call: the softphone's hold then offers inactive.
  auto held = d->AnswerOffer(ctx, remoteSdp(far.Port()) + "a=sendonly\r\n");
  ASSERT_TRUE(held.ok());
  EXPECT_NE(held->find("a=recvonly\r\n"), std::string::npos) << *held;
  // The offer combines both holds. The far end's leaves the call recvonly, its own takes away the
  // receiving, and inactive remains.
  ASSERT_TRUE(d->Hold(ctx).ok());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("a=inactive\r\n"), std::string::npos) << sent[0];
  // While it holds, a sendrecv offer of the far end is answered sendonly.
  auto during = d->AnswerOffer(ctx, remoteSdp(far.Port()));
  ASSERT_TRUE(during.ok());
  EXPECT_NE(during->find("a=sendonly\r\n"), std::string::npos) << *during;
  // The latest answer was sendonly, so this packet goes out although the call holds.
  ASSERT_TRUE(rtp->Write(ctx, packet(8, 1)).ok());
  // Resumed with sendrecv answered sendrecv: media go out again.
  ASSERT_TRUE(d->Resume(ctx).ok());
  EXPECT_NE(sent[1].find("a=sendrecv\r\n"), std::string::npos) << sent[1];
  ASSERT_TRUE(rtp->Write(ctx, packet(8, 2)).ok());
  auto got = far.Next();
  ASSERT_TRUE(got.has_value());
  // Read in the order written, so 1 followed by 2 shows that no packet was lost on the way through
  // the hold.
  EXPECT_EQ(got->Payload[0], 1) << "a hold of its own still sends";
  got = far.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Payload[0], 2);
  d->SetStatus(types::SipCallStatusEnded);
}

TEST_F(CallTest, AHoldAnsweredInactiveSendsNothingUntilTheResume) {
  FarMedia far("127.0.0.1");
  auto d = dialled();
  callbacks.OnAnswered(ctx, response(200, "OK", remoteSdp(far.Port())));
  auto rtp = d->GetRtpStream();
  EXPECT_CALL(*session, SendReinvite(_, _))
      .WillOnce(Return(base::Result<bsip::ResponsePtr>(response(200, "OK", remoteSdp(far.Port()) + "a=inactive\r\n"))))
      .WillOnce(Return(base::Result<bsip::ResponsePtr>(response(200, "OK", remoteSdp(far.Port())))));
  ASSERT_TRUE(d->Hold(ctx).ok());
  // Dropped without an error, since the far end answered the hold with inactive. The check for
  // packet 2 at the end is what proves it.
  ASSERT_TRUE(rtp->Write(ctx, packet(8, 1)).ok());
  ASSERT_TRUE(d->Resume(ctx).ok());
  ASSERT_TRUE(rtp->Write(ctx, packet(8, 2)).ok());
  auto got = far.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Payload[0], 2) << "nothing went out while the answer said inactive";
  d->SetStatus(types::SipCallStatusEnded);
}

TEST_F(CallTest, AnswerWhoseAckNeverComesEndsTheCallWithByeAndFailed) {
  auto c = make(types::CallDirectionIncoming);
  c->SetStatus(types::SipCallStatusRinging);
  bsip::Uri u;
  auto inv = bsip::NewRequest(bsip::INVITE, u);
  inv->SetBody(remoteSdp(30000));
  EXPECT_CALL(*session, GetRequest()).WillOnce(Return(inv));
  EXPECT_CALL(*session, AnswerSDP(_, _)).WillOnce(Return(base::Result<void>(base::New("No ACK received"))));
  // The 200 may have reached the PBX, so failing the call is not enough: the session has to be
  // closed too, once.
  EXPECT_CALL(*session, Close(_)).WillOnce(Return(base::Result<void>()));
  auto r = c->Answer(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to send answer: No ACK received");
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusFailed);
  // The reason kept on the call is the same text that Answer returned.
  EXPECT_EQ(c->GetFailedReason(), "failed to send answer: No ACK received");
  EXPECT_EQ(c->GetRtpStream(), nullptr);
  // Active is not set before the ACK, so it must not appear between the two.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Ringing", "Failed"}));
}

TEST_F(CallTest, HangupCancelsUnansweredCallsAndByesAnsweredOnes) {
  // What decides is whether the call was answered. Before that an outgoing call is cancelled and
  // an incoming one refused, and both become Canceled. After it both directions end with a BYE and
  // become Ended. An incoming call that is still Idle is refused like a ringing one.
  struct Case {
    types::CallDirection dir;
    SipCallStatus status;
    const char* path;  // "cancel", "refuse" (486 to the INVITE) or "bye"
    SipCallStatus after;
  } cases[] = {
      {types::CallDirectionOutgoing, types::SipCallStatusConnecting, "cancel", types::SipCallStatusCanceled},
      {types::CallDirectionOutgoing, types::SipCallStatusRinging, "cancel", types::SipCallStatusCanceled},
      {types::CallDirectionOutgoing, types::SipCallStatusEarlyMedia, "cancel", types::SipCallStatusCanceled},
      {types::CallDirectionIncoming, types::SipCallStatusRinging, "refuse", types::SipCallStatusCanceled},
      {types::CallDirectionIncoming, types::SipCallStatusIdle, "refuse", types::SipCallStatusCanceled},
      {types::CallDirectionOutgoing, types::SipCallStatusActive, "bye", types::SipCallStatusEnded},
      {types::CallDirectionOutgoing, types::SipCallStatusOnHold, "bye", types::SipCallStatusEnded},
      {types::CallDirectionIncoming, types::SipCallStatusActive, "bye", types::SipCallStatusEnded},
  };
  const std::string reason = "Q.850;cause=16";
  for (const auto& k : cases) {
    auto c = make(k.dir);
    c->SetStatus(k.status);
    std::string p = k.path;
    // Each round expects one of the three requests and forbids the other two. No action is given,
    // so the mock returns its default result, which counts as success.
    EXPECT_CALL(*session, SendRequest(_, "CANCEL")).Times(p == "cancel" ? 1 : 0);
    EXPECT_CALL(*session, SendStatus(_, 486, "Busy Here", "", _)).Times(p == "refuse" ? 1 : 0);
    // The reason goes along with the BYE alone; the other two paths have no argument for it here.
    EXPECT_CALL(*session, CloseWithReason(_, reason)).Times(p == "bye" ? 1 : 0);
    auto r = c->HangupWithReason(ctx, reason);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(c->GetStatus(), k.after) << types::StatusString(k.status) << " " << p;
    ::testing::Mock::VerifyAndClearExpectations(session.get());
  }
}

TEST_F(CallTest, FailedByeLeavesStatusAndStreams) {
  auto c = make(types::CallDirectionOutgoing);
  auto rtp = std::make_shared<NiceMock<types::MockRtpStream>>();
  c->SetRtpStream(rtp);
  c->SetStatus(types::SipCallStatusActive);
  EXPECT_CALL(*session, CloseWithReason(_, "")).WillOnce(Return(base::Result<void>(base::New("bye refused"))));
  // A BYE that failed leaves the call running, so the media must stay open and the hang-up can be
  // tried again.
  EXPECT_CALL(*rtp, Close(_)).Times(0);
  auto r = c->Hangup(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "bye refused");
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusActive);
  EXPECT_EQ(c->GetRtpStream(), rtp);
  // Takes the mock out of the call while Close is still expected not to run, so that nothing done
  // at the call's end can reach it.
  c->SetRtpStream(nullptr);
}

TEST_F(CallTest, TransferSucceedsOn202Only) {
  auto c = make(types::CallDirectionOutgoing);
  bsip::Uri target;
  target.User = "1003";
  // A 200 is a success in SIP but not for this request, where only 202 counts. The last case has
  // no error and no response either, and must give a message rather than a crash.
  struct Case {
    bsip::ResponsePtr res;
    const char* want;  // empty: success
  } cases[] = {{response(202, "Accepted"), ""},
               {response(200, "OK"), "transfer failed with status code 200"},
               {response(603, "Decline"), "transfer failed with status code 603"},
               {nullptr, "nil response"}};
  for (const auto& k : cases) {
    EXPECT_CALL(*session, Transfer(_, _)).WillOnce(Return(base::Result<bsip::ResponsePtr>(k.res)));
    auto r = c->Transfer(ctx, target);
    EXPECT_EQ(r.ok(), std::string(k.want).empty());
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message(), k.want);
    }
  }
  // Neither an accepted nor a refused transfer touches the status. An accepted one is finished
  // later by ReadTransferProgress.
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusIdle);
}

// A NOTIFY of 200 ends a transferred call with a BYE, unless the PBX's own
// BYE for the call is being read: its handler may not yet have set the
// final status when the NOTIFY sent after the BYE's 200 is read.
TEST_F(CallTest, TransferSuccessEndsTheCallUnlessItsByeIsBeingRead) {
  bsip::Uri target;
  target.User = "1003";
  for (bool byeRead : {false, true}) {
    SCOPED_TRACE(byeRead ? "BYE being read" : "no BYE");
    auto c = make(types::CallDirectionOutgoing);
    EXPECT_CALL(*session, Transfer(_, _)).WillOnce(Return(base::Result<bsip::ResponsePtr>(response(202, "Accepted"))));
    ASSERT_TRUE(c->Transfer(ctx, target).ok());
    EXPECT_CALL(*session, CloseWithReason(_, _)).Times(byeRead ? 0 : 1);
    // Marks that the BYE is being read, and has to come before the progress report. From then on
    // the call leaves its own end to the BYE's handler.
    if (byeRead) c->ReadingBye();
    c->ReadTransferProgress(ctx, 200);
    // Idle is simply the state this call was in from the start. It shows that the progress report
    // set nothing when a BYE was being read.
    EXPECT_EQ(c->GetStatus(), byeRead ? types::SipCallStatusIdle : types::SipCallStatusEnded);
    ::testing::Mock::VerifyAndClearExpectations(session.get());
  }
}

TEST_F(CallTest, HoldAndResumeSendReinvitesAndReturnTheirFailure) {
  auto c = make(types::CallDirectionIncoming);
  // Without streams nothing is sent.
  EXPECT_CALL(*session, SendReinvite(_, _)).Times(0);
  // This call was neither dialled nor answered, so it has no streams to describe in an offer.
  auto r = c->Hold(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "session or streams not initialized");
  ::testing::Mock::VerifyAndClearExpectations(session.get());

  auto d = dialled();
  callbacks.OnAnswered(ctx, response(200, "OK", remoteSdp(30000)));
  ASSERT_EQ(d->GetStatus(), types::SipCallStatusActive);
  std::vector<std::string> sent;
  // The three answers are used up in order: the hold accepted, the first resume refused, the
  // second accepted. The accepted ones carry no SDP, which must not make the hold or the resume
  // fail.
  EXPECT_CALL(*session, SendReinvite(_, _))
      .WillOnce([&](const base::Context&, const std::string& sdp) {
        sent.push_back(sdp);
        return base::Result<bsip::ResponsePtr>(response(200, "OK"));
      })
      .WillOnce([&](const base::Context&, const std::string& sdp) {
        sent.push_back(sdp);
        return base::Result<bsip::ResponsePtr>(base::New("SendReinvite failed, status: 488 Not Acceptable Here"));
      })
      .WillOnce([&](const base::Context&, const std::string& sdp) {
        sent.push_back(sdp);
        return base::Result<bsip::ResponsePtr>(response(200, "OK"));
      });
  EXPECT_TRUE(d->Hold(ctx).ok());
  EXPECT_EQ(d->GetStatus(), types::SipCallStatusOnHold);
  auto failed = d->Resume(ctx);
  ASSERT_FALSE(failed.ok());
  // A refused resume leaves the call on hold, so the same operation can be repeated.
  EXPECT_EQ(d->GetStatus(), types::SipCallStatusOnHold);
  EXPECT_TRUE(d->Resume(ctx).ok());
  EXPECT_EQ(d->GetStatus(), types::SipCallStatusActive);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("a=sendonly\r\n"), std::string::npos);
  EXPECT_NE(sent[0].find(" 2 IN IP4 "), std::string::npos);  // the offer was version 1
  EXPECT_NE(sent[2].find("a=sendrecv\r\n"), std::string::npos);
  // Versions go up with each offer, even a refused one: 1 for the INVITE, 2 for the hold, 3 for
  // the failed resume and 4 here. A reused number would tell the PBX that nothing had changed.
  EXPECT_NE(sent[2].find(" 4 IN IP4 "), std::string::npos);
  d->SetStatus(types::SipCallStatusEnded);
}

TEST_F(CallTest, CodecReinviteAppliesTheAnswerOrNamesTheRefusal) {
  auto d = dialled();
  callbacks.OnAnswered(ctx, response(200, "OK", remoteSdp(30000)));
  types::NegotiatedCodecParams opus{111, "audio/opus", 48000, "minptime=10"};
  EXPECT_CALL(*session, SendReinvite(_, _))
      .WillOnce([&](const base::Context&, const std::string& sdp) {
        // The "audio/" of the MIME type must not end up in the SDP line, where the media line
        // already says it.
        EXPECT_NE(sdp.find("a=rtpmap:111 opus/48000\r\n"), std::string::npos);
        return base::Result<bsip::ResponsePtr>(response(200, "OK", remoteSdp(30010, "111 101")));
      })
      .WillOnce(Return(base::Result<bsip::ResponsePtr>(response(488, "Not Acceptable Here"))))
      .WillOnce(Return(base::Result<bsip::ResponsePtr>(response(200, "OK", "garbage"))));
  EXPECT_TRUE(d->ReinviteWithCodec(ctx, opus).ok());
  // The answer lists 111 without an rtpmap line, so the name cannot be read from it and has to
  // come from the codec that was offered.
  EXPECT_EQ(d->GetCodec(), "opus");
  EXPECT_EQ(d->GetRtpStream()->GetRemotePort(), 30010);
  auto refused = d->ReinviteWithCodec(ctx, opus);
  ASSERT_FALSE(refused.ok());
  // The session hands the 488 over as a normal response, not as an error, so the call has to look
  // at the code itself.
  EXPECT_EQ(refused.error().Message(), "re-INVITE rejected with status 488");
  auto bad = d->ReinviteWithCodec(ctx, opus);
  ASSERT_FALSE(bad.ok());
  // The PBX accepted this one but its SDP could not be parsed. The message tells this apart from a
  // refusal, and the call stays Active in both cases.
  EXPECT_EQ(bad.error().Message().rfind("re-INVITE succeeded but failed to apply remote SDP: sdp", 0), 0u);
  EXPECT_EQ(d->GetStatus(), types::SipCallStatusActive);
  d->SetStatus(types::SipCallStatusEnded);
}

TEST_F(CallTest, OutgoingAnswersDriveTheStatus) {
  auto c = dialled();
  EXPECT_NE(offer.find("a=sendrecv\r\n"), std::string::npos);
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusConnecting);
  callbacks.OnRinging(180);
  // A second 180 is passed on as a second Ringing and not filtered out.
  callbacks.OnRinging(180);
  callbacks.OnEarlyMedia(ctx, response(183, "Session Progress"));  // no body: nothing
  callbacks.OnEarlyMedia(ctx, response(183, "Session Progress", remoteSdp(30000)));
  // The final answer replaces the media address of the early media, so the remote port ends up at
  // 30002 and not at 30000.
  callbacks.OnAnswered(ctx, response(200, "OK", remoteSdp(30002)));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting", "Ringing", "Ringing", "Early Media", "Active"}));
  EXPECT_EQ(c->GetRtpStream()->GetRemotePort(), 30002);
  c->SetStatus(types::SipCallStatusEnded);
}

TEST_F(CallTest, RefusedInviteFailsWithTheReasonVisibleToFailedCallbacks) {
  auto c = dialled();
  std::string reasonSeen;
  bool streamsOpen = true;
  // The reason must be stored before the status is set, and the streams closed only after the
  // callbacks have run. Both are checked from inside the callback.
  c->On(types::SipCallStatusFailed, [&](const std::shared_ptr<types::SipCall>& call) {
    reasonSeen = call->GetFailedReason();
    streamsOpen = call->GetRtpStream() != nullptr;
  });
  callbacks.OnFailed(ctx, base::New("Invite failed with response: SIP/2.0 486 Busy Here"));
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusFailed);
  EXPECT_EQ(reasonSeen, "Invite failed with response: SIP/2.0 486 Busy Here");
  EXPECT_TRUE(streamsOpen);
  EXPECT_EQ(c->GetRtpStream(), nullptr);
}

TEST_F(CallTest, AnswerWithoutUsableSdpIsByedAndFails) {
  // No SDP, text that is not SDP, and an SDP with port 0, which means a refused media line. None
  // of them gives the call a place to send media.
  for (std::string body : {std::string(), std::string("garbage"), remoteSdp(0)}) {
    // The fixture's list runs on from call to call, and the comparison below wants this round's
    // statuses alone.
    seen.clear();
    auto c = dialled();
    // The PBX takes the call as answered once it has sent the 200, so it must be ended there too
    // and not just given up here.
    EXPECT_CALL(*session, Close(_)).WillOnce(Return(base::Result<void>()));
    callbacks.OnAnswered(ctx, response(200, "OK", body));
    EXPECT_EQ(c->GetStatus(), types::SipCallStatusFailed) << body;
    // No reason is stored on this path, unlike the one through OnFailed.
    EXPECT_EQ(c->GetFailedReason(), "");
    EXPECT_EQ(c->GetRtpStream(), nullptr);
    EXPECT_EQ(c->GetRtcpStream(), nullptr);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting", "Failed"}));
    ::testing::Mock::VerifyAndClearExpectations(session.get());
  }
}

TEST_F(CallTest, AnswerAfterHangupIsByedAndNeverActive) {
  auto c = dialled();
  callbacks.OnRinging(180);
  EXPECT_CALL(*session, SendRequest(_, "CANCEL")).WillOnce(Return(base::Result<void>()));
  // The fake answers the CANCEL at once, so the call is Canceled here while the callbacks of its
  // INVITE can still arrive. The rest of the test plays those late arrivals.
  ASSERT_TRUE(c->Hangup(ctx).ok());
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusCanceled);
  // A late provisional answer changes nothing; a late 2xx is ended with a BYE.
  callbacks.OnRinging(180);
  EXPECT_CALL(*session, Close(_)).WillOnce(Return(base::Result<void>()));
  // The call has lost its streams by now and may not come back to life. Its status stays Canceled
  // while the dialog that the 200 opened is closed.
  callbacks.OnAnswered(ctx, response(200, "OK", remoteSdp(30000)));
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusCanceled);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting", "Ringing", "Canceled"}));
  // The wait's end reports the cancelled INVITE as failed, as a later status.
  callbacks.OnFailed(ctx, base::ErrCanceled());
  // Canceled is not the last word: the end of the INVITE is still reported after it. Code that
  // acts on final statuses has to expect two of them for one call.
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusFailed);
}

TEST_F(CallTest, CancelOfAnAnsweredCallEndsItWithBye) {
  auto c = dialled();
  callbacks.OnAnswered(ctx, response(200, "OK", remoteSdp(30000)));
  EXPECT_CALL(*session, SendRequest(_, _)).Times(0);
  EXPECT_CALL(*session, CloseWithReason(_, "")).WillOnce(Return(base::Result<void>()));
  // Cancel goes by the state of the call and not by its name, because an answered INVITE can no
  // longer be cancelled. It then takes the same path as a hang-up without a reason.
  ASSERT_TRUE(c->Cancel(ctx).ok());
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusEnded);
}

TEST_F(CallTest, DialFailuresCloseTheStreams) {
  EXPECT_CALL(*session, InviteAsync(_, _, _, _)).WillOnce(Return(base::Result<void>(base::New("no route"))));
  auto c = make(types::CallDirectionOutgoing);
  auto r = c->Dial(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no route");
  // Only the streams are undone. The status stays where Dial had put it, and the caller learns of
  // the failure from the returned error.
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusConnecting);
  EXPECT_EQ(c->GetRtpStream(), nullptr);

  types::CallConfig cfg;
  cfg.Direction = types::CallDirectionOutgoing;
  // With neither a session nor a Call-ID in its configuration the call can still be created. Dial
  // then reports an error and GetID gives an empty text.
  auto noSession = NewCall(cfg);
  auto r2 = noSession->Dial(ctx);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Message(), "session not initialized");
  EXPECT_EQ(noSession->GetID(), "");
}

// ---------------------------------------------------------------------------
// Port allocation

TEST(PortAllocationTest, RangesDrawEvenOffsetsAndGiveUpAfterFiftyAttempts) {
  struct Case {
    const char* name;
    // The upper bound is not itself handed out: 20000 to 20002 holds the one pair 20000 and 20001,
    // and 20000 to 20001 holds none.
    int64_t min, max;
    bool rtcpTaken;  // every RTCP bind fails
    // With RTCP taken, 50 attempts of two binds each make 100. A range without room for a pair
    // must be refused before any bind.
    int wantBinds;   // ListenUDP calls
    bool ok;
  } cases[] = {
      {"two ports", 20000, 20002, false, 2, true}, {"two ports, RTCP taken", 20000, 20002, true, 100, false},
      {"one port", 20000, 20001, false, 0, false}, {"no port", 20000, 20000, false, 0, false},
      {"inverted", 20010, 20000, false, 0, false},
  };
  for (const auto& k : cases) {
    auto net = std::make_shared<NiceMock<types::MockNetworkProvider>>();
    ON_CALL(*net, GetMediaMinPort()).WillByDefault(Return(k.min));
    ON_CALL(*net, GetMediaMaxPort()).WillByDefault(Return(k.max));
    std::vector<int> ports;
    int rtpCloses = 0;
    if (k.wantBinds == 0) EXPECT_CALL(*net, ListenUDP(_, _)).Times(0);
    ON_CALL(*net, ListenUDP("udp", _))
        .WillByDefault(
            [&](const std::string&, const types::UDPAddr& a) -> base::Result<std::shared_ptr<types::UDPConnection>> {
              ports.push_back(a.port);
              EXPECT_TRUE(a.ip.IsUnspecified());
              // RTCP ports are the odd ones here, as RTP is drawn at even offsets from an even
              // minimum. Only the second bind of a pair fails.
              if (k.rtcpTaken && a.port % 2 == 1) return base::New("address in use");
              auto conn = std::make_shared<NiceMock<types::MockUDPConnection>>();
              ON_CALL(*conn, Close()).WillByDefault([&rtpCloses] {
                // In the case with RTCP taken only RTP binds succeed, so this counts the RTP
                // sockets given back.
                rtpCloses++;
                return base::Result<void>();
              });
              return std::shared_ptr<types::UDPConnection>(conn);
            });
    types::CallConfig cfg;
    cfg.Direction = types::CallDirectionOutgoing;
    cfg.Provider = net;
    cfg.Session = std::make_shared<NiceMock<types::MockSipSession>>();
    auto c = NewCall(cfg);
    auto r = c->Dial(base::Context::Background());
    if (k.wantBinds > 0) {
      EXPECT_EQ(ports.size(), static_cast<size_t>(k.wantBinds)) << k.name;
    }
    if (k.ok) {
      // The streams were set up; the fake session accepted the INVITE.
      EXPECT_TRUE(r.ok()) << k.name << ": " << r.error().Message();
      // The order matters as well: RTP is bound first, then RTCP on the next port.
      EXPECT_EQ(ports, (std::vector<int>{20000, 20001})) << k.name;
    } else {
      ASSERT_FALSE(r.ok()) << k.name;
      EXPECT_EQ(r.error().Message(), "failed to find consecutive ports") << k.name;
    }
    if (k.rtcpTaken) {
      // Every attempt that got its RTP port but not the RTCP one has to close the first again, or
      // each failed attempt would leak a port.
      EXPECT_EQ(rtpCloses, 50) << k.name;
    }
    // Lets go of the streams, whose connections count into a local of this round.
    c->SetRtpStream(nullptr);
    c->SetRtcpStream(nullptr);
  }
}

// A host whose range is taken but for one pair: the call gets that pair
// however many random tries miss it; with no pair free every pair is tried.
TEST(PortAllocationTest, ABusyRangeStillGivesItsLastFreePair) {
  // The second round uses 0 to mean that no pair is free: ports 0 and 1 lie outside the range, so
  // the condition below refuses every bind.
  for (int freeRtp : {20124, 0}) {
    auto net = std::make_shared<NiceMock<types::MockNetworkProvider>>();
    ON_CALL(*net, GetMediaMinPort()).WillByDefault(Return(20000));
    ON_CALL(*net, GetMediaMaxPort()).WillByDefault(Return(20200));
    // A set, because random tries may hit the same port more than once and only the distinct ports
    // are of interest.
    std::set<int> tried;
    ON_CALL(*net, ListenUDP(_, _))
        .WillByDefault(
            [&](const std::string&, const types::UDPAddr& a) -> base::Result<std::shared_ptr<types::UDPConnection>> {
              tried.insert(a.port);
              if (a.port != freeRtp && a.port != freeRtp + 1) return base::New("address in use");
              return std::shared_ptr<types::UDPConnection>(std::make_shared<NiceMock<types::MockUDPConnection>>());
            });
    types::CallConfig cfg;
    cfg.Provider = net;
    cfg.Session = std::make_shared<NiceMock<types::MockSipSession>>();
    auto c = NewCall(cfg);
    auto r = c->Dial(base::Context::Background());
    if (freeRtp) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(tried.count(freeRtp + 1), 1u);  // its RTCP port follows the one RTP bind that worked
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "failed to find consecutive ports");
      // 20000 to 20200 has 100 even ports. No odd one is among them, since RTCP is tried only
      // after an RTP bind has worked. Random tries alone could miss some, so a full pass over the
      // range is needed to reach this number.
      EXPECT_EQ(tried.size(), 100u);  // every RTP port of the range
    }
    c->SetRtpStream(nullptr);
    c->SetRtcpStream(nullptr);
  }
}

TEST(PortAllocationTest, WideRangeGivesEvenRtpAndOddRtcpPortsInside) {
  auto net = std::make_shared<NiceMock<types::MockNetworkProvider>>();
  ON_CALL(*net, GetMediaMinPort()).WillByDefault(Return(16384));
  ON_CALL(*net, GetMediaMaxPort()).WillByDefault(Return(32768));
  std::vector<int> ports;
  ON_CALL(*net, ListenUDP(_, _))
      .WillByDefault(
          [&](const std::string&, const types::UDPAddr& a) -> base::Result<std::shared_ptr<types::UDPConnection>> {
            ports.push_back(a.port);
            return std::shared_ptr<types::UDPConnection>(std::make_shared<NiceMock<types::MockUDPConnection>>());
          });
  // The ports are drawn at random, so 200 calls are made to give a draw outside the range or at an
  // odd offset a good chance to show.
  for (int i = 0; i < 200; i++) {
    types::CallConfig cfg;
    cfg.Provider = net;
    cfg.Session = std::make_shared<NiceMock<types::MockSipSession>>();
    auto c = NewCall(cfg);
    ASSERT_TRUE(c->Dial(base::Context::Background()).ok());
    c->SetRtpStream(nullptr);
    c->SetRtcpStream(nullptr);
  }
  ASSERT_EQ(ports.size(), 400u);
  // Binds are recorded in pairs, RTP then RTCP, as the mock refuses none of them. The highest RTP
  // port is 32766, which leaves 32767 for its RTCP.
  for (size_t i = 0; i < ports.size(); i += 2) {
    EXPECT_EQ(ports[i] % 2, 0);
    EXPECT_LE(ports[i], 32766);
    EXPECT_GE(ports[i], 16384);
    EXPECT_EQ(ports[i + 1], ports[i] + 1);
  }
}

// ---------------------------------------------------------------------------
// DTMF

TEST(DtmfTest, EventsPayloadsAndInfoBodies) {
  const char* digits = "0123456789*#ABCDabcd";
  // The letters follow the star, 10, and the pound sign, 11. Lower case gives the same events as
  // upper case, which is why 12 to 15 appear twice.
  int want[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 12, 13, 14, 15};
  for (int i = 0; digits[i]; i++) EXPECT_EQ(dtmfEvent(digits[i]), want[i]) << digits[i];
  // The length is given so that the zero byte at the end is part of the string. E is the letter
  // just past the last valid one.
  for (char c : std::string("xE e!\0", 6)) EXPECT_EQ(dtmfEvent(c), -1) << int(c);
  // The duration takes two bytes, high one first: 160 is 0x00A0 and 1600 is 0x0640. The end flag
  // adds 0x80 to the volume byte, which turns 0x0A into 0x8A.
  EXPECT_EQ(encodeTelephoneEvent(5, false, 10, 160), (std::vector<uint8_t>{5, 0x0A, 0x00, 0xA0}));
  EXPECT_EQ(encodeTelephoneEvent(11, true, 10, 1600), (std::vector<uint8_t>{11, 0x8A, 0x06, 0x40}));
  EXPECT_EQ(dtmfInfoBody('#'), "Signal=#\r\nDuration=200\r\n");
  // The INFO body keeps the digit as it was typed, while the event code above ignores its case.
  EXPECT_EQ(dtmfInfoBody('a'), "Signal=a\r\nDuration=200\r\n");
}

TEST_F(CallTest, SendDtmfChecksEveryDigitBeforeSendingAny) {
  auto c = make(types::CallDirectionOutgoing);
  EXPECT_CALL(*session, SendInfo(_, _, _)).Times(0);
  struct Case {
    std::string digits;
    const char* want;
  } cases[] = {{"", "no DTMF digits provided"},
               {"1x", "invalid DTMF digit 'x'"},
               {"12 ", "invalid DTMF digit ' '"},
               {std::string("1\n"), "invalid DTMF digit '\\n'"},
               {"1'", "invalid DTMF digit '\\''"}};
  for (const auto& k : cases) {
    auto r = c->SendDTMF(ctx, k.digits, "all");
    ASSERT_FALSE(r.ok()) << k.digits;
    EXPECT_EQ(r.error().Message(), k.want);
  }
}

TEST_F(CallTest, DtmfModesPickTheMethods) {
  struct Case {
    const char* mode;
    int rtpWrites;  // per digit
    int infos;
  } cases[] = {{"2833", 13, 0}, {"info", 0, 1}, {"all", 13, 1}, {"INFO", 13, 0}, {"", 13, 0}, {"rfc2833", 13, 0}};
  for (const auto& k : cases) {
    auto c = make(types::CallDirectionOutgoing);
    auto rtp = std::make_shared<NiceMock<types::MockRtpStream>>();
    c->SetRtpStream(rtp);
    std::atomic<int> writes{0};
    std::atomic<int> infos{0};
    base::Signal done;
    // The call passes 101 here as its own type for events; the stream replaces it with the
    // negotiated one. The lambda takes any arguments, since only the number of writes counts.
    ON_CALL(*rtp, WriteTelephoneEvent(_, 101, _, _)).WillByDefault([&](auto&&...) {
      writes++;
      // In the modes with an INFO the signal is left to the INFO, which in "all" is sent after the
      // events. Setting it here would end the wait too early.
      if (k.infos == 0 && writes == k.rtpWrites) done.Set();
      return base::Result<void>();
    });
    if (k.infos == 0) {
      EXPECT_CALL(*session, SendInfo(_, _, _)).Times(0);
    } else {
      EXPECT_CALL(*session, SendInfo(_, "application/dtmf-relay", "Signal=a\r\nDuration=200\r\n"))
          .WillOnce([&](auto&&...) {
            infos++;
            done.Set();
            return base::Result<void>();
          });
    }
    ASSERT_TRUE(c->SendDTMF(ctx, "a", k.mode).ok());
    ASSERT_TRUE(done.WaitFor(5s)) << k.mode;
    // The worker is done with the digit once its last method has run.
    for (int i = 0; i < 500 && (writes < k.rtpWrites || infos < k.infos); i++) std::this_thread::sleep_for(2ms);
    // The writes come from a worker and not from SendDTMF, so they are counted only after the
    // signal and the short loop above.
    EXPECT_EQ(writes.load(), k.rtpWrites) << k.mode;
    EXPECT_EQ(infos.load(), k.infos) << k.mode;
    ::testing::Mock::VerifyAndClearExpectations(session.get());
  }
}

TEST_F(CallTest, DtmfFailuresAreLoggedAndTheNextDigitIsTried) {
  auto c = make(types::CallDirectionOutgoing);
  auto rtp = std::make_shared<NiceMock<types::MockRtpStream>>();
  c->SetRtpStream(rtp);
  std::mutex m;
  std::vector<std::pair<std::vector<uint8_t>, bool>> writes;
  base::Signal last;
  ON_CALL(*rtp, WriteTelephoneEvent(_, 101, _, _))
      .WillByDefault([&](const base::Context&, uint8_t, const std::vector<uint8_t>& payload, bool marker) {
        std::lock_guard<std::mutex> lk(m);
        writes.push_back({payload, marker});
        // Fails the first packet of the 1. The worker must give up on that digit, not send its
        // other 12 packets, and go on to the 2.
        if (payload[0] == 1) return base::Result<void>(base::New("remote address not set"));
        // 14 is the one failed write and the 13 packets of the 2, so this is the last end packet.
        // The earlier end packets carry the same flag, which is why the count is needed.
        if (payload[0] == 2 && (payload[1] & 0x80) && writes.size() == 14) last.Set();
        return base::Result<void>();
      });
  ASSERT_TRUE(c->SendDTMF(ctx, "12", "2833").ok());
  ASSERT_TRUE(last.WaitFor(5s));
  // Held for the checks, as the write action runs on the worker's thread and takes the same lock.
  std::lock_guard<std::mutex> lk(m);
  // The 1 stopped at its first packet; the 2 was sent whole.
  ASSERT_EQ(writes.size(), 14u);
  EXPECT_EQ(writes[0].first[0], 1);
  for (size_t i = 1; i < writes.size(); i++) {
    EXPECT_EQ(writes[i].first[0], 2);
    // Entry 1 is the first packet of the 2, and only that one is marked as the start of an event.
    EXPECT_EQ(writes[i].second, i == 1);
  }
}

TEST_F(CallTest, DtmfWithoutStreamsStillQueues) {
  auto c = make(types::CallDirectionOutgoing);
  // Success means that the digit is valid and queued. That there is no stream to send it on
  // matters only later, when its turn comes.
  EXPECT_TRUE(c->SendDTMF(ctx, "1", "2833").ok());
}

}  // namespace
}  // namespace calvox::sip::call
