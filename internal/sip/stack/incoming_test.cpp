#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "internal/sip/session/session.hpp"
#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/testing_stack.hpp"
#include "pkg/base/scope.hpp"

namespace calvox::sip::stack {

using namespace testing;  // NOLINT

namespace {

// The times at which sipp received the INVITE's responses with these codes.
double ResponseAt(const std::string& messagesLog, const std::string& statusLine) {
  for (const auto& m : SippReceived(messagesLog, "SIP/2.0")) {
    if (m.text.rfind(statusLine, 0) == 0 && m.Header("CSeq").find("INVITE") != std::string::npos) return m.at;
  }
  return 0;
}

std::string Invite(int peerPort, const std::string& callId) {
  const std::string sdp =
      "v=0\r\no=pbx 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
  return "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) +
         ";branch=z9hG4bK-" + callId + "\r\nFrom: <sip:pbx@127.0.0.1>;tag=t-" + callId +
         "\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: " + callId +
         "\r\nCSeq: 1 INVITE\r\nContact: <sip:pbx@127.0.0.1:" + std::to_string(peerPort) +
         ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
         "\r\n\r\n" + sdp;
}

// The auto-answer scenario asking for the given delay, written into dir.
std::string AutoAnswerScenario(const base::TempDir& dir, int delay) {
  return dir.Write("uac_autoanswer.xml",
                   ReplaceAll(ReadText(TestData("uac_autoanswer.xml")), "@DELAY@", std::to_string(delay)));
}

// The PBX gives up a ringing call: CANCEL of the INVITE built by Invite.
std::string Cancel(const std::string& invite) {
  std::string head = invite.substr(0, invite.find("Content-Type:"));
  head.replace(0, 6, "CANCEL");
  size_t cseq = head.find("CSeq: 1 INVITE");
  head.replace(cseq, 14, "CSeq: 1 CANCEL");
  return head + "Content-Length: 0\r\n\r\n";
}

// The header name's value in a SIP message's text ("" when absent).
std::string HeaderOf(const std::string& text, const std::string& name) { return SippRequest{0, text}.Header(name); }

// The ACK of the 2xx whose text is ok, for a call made by Invite.
std::string AckOf(int peerPort, const std::string& ok) {
  const std::string callId = HeaderOf(ok, "Call-ID");
  std::string contact = HeaderOf(ok, "Contact");
  contact = contact.substr(contact.find('<') + 1);
  contact = contact.substr(0, contact.find('>'));
  return "ACK " + contact + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) +
         ";branch=z9hG4bK-ack-" + callId + "\r\nFrom: " + HeaderOf(ok, "From") + "\r\nTo: " + HeaderOf(ok, "To") +
         "\r\nCall-ID: " + callId + "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// The 200 answering the request whose text is req.
std::string OkTo(const std::string& req) {
  std::string out = "SIP/2.0 200 OK\r\n";
  for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq"})
    out += std::string(h) + ": " + HeaderOf(req, h) + "\r\n";
  return out + "Content-Length: 0\r\n\r\n";
}

}  // namespace

class Incoming : public KamailioSuite {
 protected:
  void StartStack(const std::string& type = "") {
    auto o = Options();
    o.type = type;
    KamailioSuite::StartStack(o, [this](Stack& s) {
      s.OnStateChange([this](const std::shared_ptr<types::SipCall>& c) {
        const types::SipCallStatus st = c->GetStatus();
        {
          std::lock_guard<std::mutex> lk(mu);
          statuses.push_back(st);
        }
        if (types::IsFinalStatus(st)) ended.Set();
      });
    });
  }
  std::vector<types::SipCallStatus> Statuses() {
    std::lock_guard<std::mutex> lk(mu);
    return statuses;
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port); }

  std::mutex mu;
  std::vector<types::SipCallStatus> statuses;
  // Set once the stack's callbacks have seen a call end. A call leaves the
  // stack's registry before they run: an empty registry does not say they
  // have.
  base::Signal ended;
};

TEST_F(Incoming, IsRungAnsweredAfterTheAskedDelayAndEndedByTheBye) {
  ManualClock clock;  // the delay's timer runs on it
  StartStack();
  base::TempDir dir;
  Sipp sipp({"-sf", AutoAnswerScenario(dir, 1), Target()}, FreeUdpPort(), dir.path());
  std::shared_ptr<types::SipCall> call;
  auto ringingCall = [&] {
    call = stack->GetActiveCall();
    return call && call->GetStatus() == types::SipCallStatusRinging;
  };
  ASSERT_TRUE(Eventually(ringingCall));
  auto in = std::dynamic_pointer_cast<session::IncomingSession>(call->GetSession());
  ASSERT_NE(in, nullptr);
  const std::shared_ptr<braxo::DialogServerSession> dialog = in->GetSession();
  // The clock moves only once the call rings: the answer comes after 1 s of
  // it. It stops once the 200 goes (the dialog is established just before):
  // the wait for the ACK runs on it too, and steps of 100 ms would end that
  // wait while the PBX's ACK is still on its way on a loaded machine.
  const base::TimePoint rang = clock.Now();
  ASSERT_TRUE(AdvanceUntil(
      clock, [&] { return dialog->LoadState() >= braxo::sip::DialogStateEstablished || !ringingCall(); },
      std::chrono::milliseconds(100)));
  const double answeredAfter = std::chrono::duration<double>(clock.Now() - rang).count();
  ASSERT_EQ(sipp.Wait(), 0) << ReadText(dir.File("errors.log"));
  double ringing = ResponseAt(dir.File("messages.log"), "SIP/2.0 180 Ringing");
  double answered = ResponseAt(dir.File("messages.log"), "SIP/2.0 200 OK");
  ASSERT_GT(ringing, 0);
  EXPECT_GE(answered, ringing);
  EXPECT_GE(answeredAfter, 0.9);
  EXPECT_EQ(logs.Count("Auto-answer requested"), 1u);
  ASSERT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
  EXPECT_EQ(stack->GetActiveCall(), nullptr);
  // Ringing is set before the call is recorded, so the stack's callbacks see
  // the answer and the end.
  ASSERT_TRUE(ended.WaitFor(std::chrono::seconds(15)));
  EXPECT_EQ(Statuses(), (std::vector<types::SipCallStatus>{types::SipCallStatusActive, types::SipCallStatusEnded}));
}

// The PBX moves an answered call's media with a re-INVITE, then with an
// UPDATE: each time the call's streams take their remote address from the
// new offer, so the far end's media is taken from where it now comes.
TEST_F(Incoming, ReinviteAndUpdateThatMoveTheMediaMoveTheStreamsRemote) {
  StartStack();
  base::TempDir dir;
  Sipp sipp({"-sf", TestData("uac_moves_media.xml"), Target()}, FreeUdpPort(), dir.path());
  ASSERT_EQ(sipp.Wait(), 0) << ReadText(dir.File("errors.log"));
  std::vector<std::string> remotes;
  for (const auto& e : logs.Find("Remote address set")) remotes.push_back(e.Attr("address"));
  EXPECT_EQ(remotes, (std::vector<std::string>{"127.0.0.1:40000", "127.0.0.1:40010", "127.0.0.3:40020"}));
  EXPECT_EQ(logs.Count("Remote SDP of re-INVITE not applied") + logs.Count("Remote SDP of UPDATE not applied"), 0u);
}

TEST_F(Incoming, ASecondInviteDuringACallIsRefusedBusy) {
  StartStack();
  base::TempDir dir1;
  Sipp first({"-sf", AutoAnswerScenario(dir1, 0), Target()}, FreeUdpPort(), dir1.path());
  ASSERT_TRUE(Eventually([&] {
    auto c = stack->GetActiveCall();
    return c && c->GetStatus() == types::SipCallStatusActive;
  }));
  base::TempDir dir2;
  Sipp second({"-sf", TestData("uac_busy.xml"), Target()}, FreeUdpPort(), dir2.path());
  EXPECT_EQ(second.Wait(), 0) << ReadText(dir2.File("errors.log"));
  EXPECT_EQ(logs.Count("Received INVITE request, but there is already an active call"), 1u);
  EXPECT_EQ(first.Wait(), 0) << ReadText(dir1.File("errors.log"));
}

TEST_F(Incoming, TwoInvitesArrivingTogetherMakeOneCall) {
  StartStack();
  RawPeer a, b;
  std::string ia = Invite(a.Port(), "together-a"), ib = Invite(b.Port(), "together-b");
  std::thread ta([&] { a.Send(port, ia); });
  std::thread tb([&] { b.Send(port, ib); });
  ta.join();
  tb.join();
  // Each gets 100; one rings, the other is refused.
  auto finalOf = [](RawPeer& p) {
    for (int i = 0; i < 5; ++i) {
      std::string got = p.Receive(std::chrono::seconds(3));
      if (got.empty()) return std::string();
      std::string line = got.substr(0, got.find("\r\n"));
      if (line != "SIP/2.0 100 Trying") return line;
    }
    return std::string();
  };
  std::vector<std::string> got = {finalOf(a), finalOf(b)};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"SIP/2.0 180 Ringing", "SIP/2.0 486 Busy Here"}));
  EXPECT_TRUE(Eventually([&] { return stack->GetCalls().size() == 1u; }));
  a.Send(port, Cancel(ia));
  b.Send(port, Cancel(ib));
  EXPECT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
}

// The BYE that ends the call frees the line before the next request is
// read: an INVITE right behind it rings instead of finding the line busy.
TEST_F(Incoming, AnInviteRightBehindTheByeOfTheLastCallRings) {
  StartStack();
  RawPeer a, b;
  const std::string ia = Invite(a.Port(), "behind-a"), ib = Invite(b.Port(), "behind-b");
  a.Send(port, ia);
  std::string ringing;
  for (int i = 0; i < 5 && ringing.empty(); ++i) {
    std::string got = a.Receive();
    if (got.rfind("SIP/2.0 180 Ringing", 0) == 0) ringing = got;
  }
  ASSERT_FALSE(ringing.empty());
  const size_t tag = ringing.find(";tag=", ringing.find("\r\nTo:"));
  ASSERT_NE(tag, std::string::npos) << ringing;
  const std::string toTag = ringing.substr(tag + 5, ringing.find_first_of(";\r", tag + 5) - tag - 5);
  const std::string bye = "BYE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(a.Port()) +
                          ";branch=z9hG4bK-behind-a-bye\r\nFrom: <sip:pbx@127.0.0.1>;tag=t-behind-a\r\n"
                          "To: <sip:alice@127.0.0.1>;tag=" +
                          toTag +
                          "\r\nCall-ID: behind-a\r\nCSeq: 2 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  a.Send(port, bye);
  b.Send(port, ib);
  auto finalOf = [](RawPeer& p) {
    for (int i = 0; i < 5; ++i) {
      std::string got = p.Receive();
      std::string line = got.substr(0, got.find("\r\n"));
      if (line != "SIP/2.0 100 Trying") return line;
    }
    return std::string();
  };
  EXPECT_EQ(finalOf(a), "SIP/2.0 200 OK");
  EXPECT_EQ(finalOf(b), "SIP/2.0 180 Ringing");
  EXPECT_EQ(logs.Count("Received INVITE request, but there is already an active call"), 0u);
  b.Send(port, Cancel(ib));
  EXPECT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
}

TEST_F(Incoming, WithTypeAiASecondCallIsAcceptedAndBecomesTheActiveCall) {
  StartStack("ai");
  RawPeer a, b;
  std::string ia = Invite(a.Port(), "ai-a"), ib = Invite(b.Port(), "ai-b");
  a.Send(port, ia);
  ASSERT_TRUE(Eventually([&] { return stack->GetActiveCallId() == "ai-a"; }));
  b.Send(port, ib);
  ASSERT_TRUE(Eventually([&] { return stack->GetActiveCallId() == "ai-b"; }));
  EXPECT_EQ(stack->GetCalls().size(), 2u);
  a.Send(port, Cancel(ia));
  b.Send(port, Cancel(ib));
  EXPECT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
}

TEST_F(Incoming, ACancelBeforeTheAutomaticAnswerEndsTheCallWithoutAnAnswer) {
  ManualClock clock;  // the delay's timer runs on it
  StartStack();
  base::TempDir dir;
  Sipp sipp({"-sf", TestData("uac_cancel.xml"), Target()}, FreeUdpPort(), dir.path());
  // The clock runs far past the asked 3 s while sipp waits after its CANCEL
  // for an answer that must not come.
  int rc = -1;
  EXPECT_TRUE(RunWhileAdvancing(
      clock, [&] { rc = sipp.Wait(); }, std::chrono::milliseconds(100)));
  EXPECT_EQ(rc, 0) << ReadText(dir.File("errors.log"));
  EXPECT_EQ(ResponseAt(dir.File("messages.log"), "SIP/2.0 200 OK"), 0);
  EXPECT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
  EXPECT_EQ(stack->GetActiveCall(), nullptr);
  // A CANCEL that overtakes the recording of the call reaches none of the
  // stack's callbacks; otherwise they see Canceled and nothing after it.
  auto seen = Statuses();
  EXPECT_TRUE(seen.empty() || seen == std::vector<types::SipCallStatus>{types::SipCallStatusCanceled});
}

TEST_F(Incoming, MediaGoToTheAudioSectionsConnectionAddressOverTheSessions) {
  StartStack();
  base::HostAddr at;
  at.ip = *base::IpAddr::Parse("127.0.0.2");
  auto far = base::UdpSocket::Listen("udp4", at);
  ASSERT_TRUE(far.ok());
  const std::string media = std::to_string((*far)->LocalAddr().port);
  base::TempDir dir;
  std::string scenario = ReplaceAll(ReadText(TestData("uac_autoanswer.xml")), "@DELAY@", "0");
  const std::string from = "m=audio [media_port] RTP/AVP 8 101\n";
  ASSERT_NE(scenario.find(from), std::string::npos);
  scenario = ReplaceAll(scenario, from, "m=audio " + media + " RTP/AVP 8 101\n      c=IN IP4 127.0.0.2\n");
  Sipp sipp({"-sf", dir.Write("uac_two_connections.xml", scenario), Target()}, FreeUdpPort(), dir.path());
  std::shared_ptr<types::SipCall> call;
  ASSERT_TRUE(Eventually([&] {
    call = stack->GetActiveCall();
    return call && call->GetStatus() == types::SipCallStatusActive;
  }));
  types::RtpPacket p;
  p.Header.PayloadType = 8;
  p.Payload.assign(160, 0xd5);
  ASSERT_TRUE(call->GetRtpStream()->Write(base::Context::Background(), p).ok());
  (*far)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(5));
  char buf[1600];
  auto got = (*far)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(got.ok()) << "no RTP at the audio section's address";
  EXPECT_EQ(got->n, 172u);
  EXPECT_EQ(sipp.Wait(), 0) << ReadText(dir.File("errors.log"));
  (void)(*far)->Close();
}

// The PBX re-INVITEs an answered call twice and ACKs each 200: every ACK
// finds its dialog, and the dialog takes the next re-INVITE and the BYE.
TEST_F(Incoming, TheAcksOfTheReinvitesOfAnAnsweredCallFindTheirDialog) {
  StartStack();
  base::TempDir dir;
  Sipp sipp({"-sf", TestData("uac_reinvites.xml"), Target()}, FreeUdpPort(), dir.path());
  ASSERT_EQ(sipp.Wait(), 0) << ReadText(dir.File("errors.log"));
  EXPECT_EQ(logs.Count("Re-INVITE answered with 200 OK"), 2u);
  ASSERT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
  EXPECT_EQ(logs.Count("Failed to read ACK request"), 0u);
  EXPECT_EQ(logs.Count(base::Level::Error), 0u);
  ASSERT_TRUE(ended.WaitFor(std::chrono::seconds(15)));
  EXPECT_EQ(Statuses(), (std::vector<types::SipCallStatus>{types::SipCallStatusActive, types::SipCallStatusEnded}));
}

// ACKs that match no dialog, from anyone: each is refused, and however many
// come the lines they cause are a few per second (the clock stands still:
// the first five of the flood are written, the rest counted).
TEST_F(Incoming, StrayAcksAreLoggedAFewTimesForMany) {
  ManualClock clock;
  StartStack();
  clock.Advance(std::chrono::seconds(2));  // a window of the limit's own
  RawPeer stranger;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "stray-" + std::to_string(i);
    stranger.Send(port, "ACK sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                            std::to_string(stranger.Port()) + ";branch=z9hG4bK-" + id +
                            "\r\nFrom: <sip:x@127.0.0.1>;tag=f-" + id + "\r\nTo: <sip:alice@127.0.0.1>;tag=t-" + id +
                            "\r\nCall-ID: " + id + "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
  }
  ASSERT_TRUE(logs.WaitCount("Failed to read ACK request", 5));
  // Read after the flood, in order: its answer comes once every ACK before
  // it has been handed to its handler.
  EXPECT_EQ(stranger.Exchange(port, "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                        std::to_string(stranger.Port()) +
                                        ";branch=z9hG4bK-after\r\nFrom: <sip:x@127.0.0.1>;tag=f-after\r\nTo: "
                                        "<sip:alice@127.0.0.1>\r\nCall-ID: after\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: "
                                        "70\r\nContent-Length: 0\r\n\r\n"),
            "SIP/2.0 200 OK");
  EXPECT_EQ(logs.Count("Failed to read ACK request"), 5u);
  EXPECT_LE(logs.Count("Handling ACK"), 5u);
  EXPECT_TRUE(stack->GetCalls().empty());
}

// Incoming calls ringing at once keep their INVITE transactions with no
// thread waiting for each; the PBX's CANCELs end them all.
TEST_F(Incoming, CallsRingingAtOnceAddNoThreadPerCall) {
  constexpr int kCalls = 48;
  base::SetTaskIdleRetire(std::chrono::milliseconds(100));
  base::ScopeExit restoreRetire([] { base::SetTaskIdleRetire(std::chrono::seconds(2)); });
  StartStack("ai");  // takes every call
  RawPeer pbx;
  auto allRinging = [&] {
    auto calls = stack->GetCalls();
    if (calls.size() != kCalls) return false;
    for (const auto& [id, c] : calls) {
      if (c->GetStatus() != types::SipCallStatusRinging) return false;
    }
    return true;
  };
  const int before = ProcessThreads();
  std::vector<std::string> invites;
  for (int i = 0; i < kCalls; ++i) {
    invites.push_back(Invite(pbx.Port(), "ring-" + std::to_string(i)));
    pbx.Send(port, invites.back());
  }
  ASSERT_TRUE(Eventually(allRinging)) << stack->GetCalls().size();
  int ringing = 0;
  EXPECT_TRUE(braxo::ThreadsSettleBelow(before + kCalls / 2, ringing))
      << "threads before " << before << ", while ringing " << ringing;
  for (const auto& inv : invites) pbx.Send(port, Cancel(inv));
  EXPECT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
}

// Stacks stopping with answered calls hang them all up at once and hold no
// thread while the BYEs wait for their answers: each stop ends once the PBX
// has answered its BYEs, or once they have timed out (the clock is the
// test's, so neither happens before the test says).
TEST_F(Incoming, StacksStoppingWithAnsweredCallsHoldNoThreadWhileTheByesAreUnanswered) {
  constexpr int kStacks = 8;
  constexpr int kCallsEach = 4;
  constexpr int kCalls = kStacks * kCallsEach;
  base::SetTaskIdleRetire(std::chrono::milliseconds(100));
  base::ScopeExit restoreRetire([] { base::SetTaskIdleRetire(std::chrono::seconds(2)); });
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "the PBX answers the BYEs" : "the BYEs time out");
    ManualClock clock;  // before the stacks: their timers and the BYEs' deadlines run on it
    LogCapture stackLogs;
    std::vector<std::shared_ptr<Stack>> stacks;
    std::atomic<int> stopped{0};
    base::Signal allStopped;
    // A case that fails half-way still stops its stacks.
    base::ScopeExit stopAll([&] {
      (void)RunWhileAdvancing(
          clock,
          [&] {
            for (auto& s : stacks) s->Stop(base::Context::Background());
          },
          std::chrono::seconds(1), std::chrono::seconds(60));
    });
    auto o = Options();
    o.type = "ai";  // takes every call
    for (int i = 0; i < kStacks; ++i) {
      o.sipRange = SipRange();
      stacks.push_back(NewTestStack(o, stackLogs.Logger()));
      ASSERT_TRUE(Started(*stacks.back()));
    }
    RawPeer pbx;
    std::map<std::string, int> portOf;  // by Call-ID
    for (int i = 0; i < kCalls; ++i) {
      const std::string callId = std::string(answered ? "a-" : "t-") + std::to_string(i);
      const int port = static_cast<int>(stacks[i % kStacks]->GetPort());
      portOf[callId] = port;
      pbx.Send(port, ReplaceAll(Invite(pbx.Port(), callId), "Max-Forwards: 70\r\n",
                                "Max-Forwards: 70\r\nCall-Info: <sip:127.0.0.1>;answer-after=0\r\n"));
    }
    // Every 2xx is acknowledged (its re-sends wait for the clock).
    std::set<std::string> acked;
    while (acked.size() < kCalls) {
      std::string got = pbx.Receive();
      ASSERT_FALSE(got.empty()) << acked.size() << " calls answered";
      if (got.rfind("SIP/2.0 200", 0) != 0 || HeaderOf(got, "CSeq").find("INVITE") == std::string::npos) continue;
      const std::string callId = HeaderOf(got, "Call-ID");
      pbx.Send(portOf[callId], AckOf(pbx.Port(), got));
      acked.insert(callId);
    }
    auto allActive = [&] {
      for (auto& s : stacks) {
        auto calls = s->GetCalls();
        if (calls.size() != kCallsEach) return false;
        for (const auto& [id, c] : calls) {
          if (c->GetStatus() != types::SipCallStatusActive) return false;
        }
      }
      return true;
    };
    ASSERT_TRUE(Eventually(allActive));

    for (auto& s : stacks) {
      s->StopThen(base::Context::Background(), [&] {
        if (++stopped == kStacks) allStopped.Set();
      });
    }
    // Every BYE is out at once, none answered yet.
    std::map<std::string, std::string> byes;  // by Call-ID
    while (byes.size() < kCalls) {
      std::string got = pbx.Receive();
      ASSERT_FALSE(got.empty()) << byes.size() << " BYEs received";
      if (got.rfind("BYE ", 0) == 0) byes[HeaderOf(got, "Call-ID")] = got;
    }
    // The pool's threads retire once idle: none is held by a stop or a BYE.
    size_t waiting = 0;
    EXPECT_TRUE(Eventually([&] {
      waiting = base::TaskThreads();
      return waiting < kStacks / 2;
    })) << "pool threads while the BYEs wait: "
        << waiting;
    EXPECT_FALSE(allStopped.IsSet());

    if (answered) {
      for (const auto& [callId, bye] : byes) pbx.Send(portOf[callId], OkTo(bye));
      ASSERT_TRUE(allStopped.WaitFor(std::chrono::seconds(15)));
    } else {
      ASSERT_TRUE(AdvanceUntil(
          clock, [&] { return allStopped.IsSet(); }, std::chrono::milliseconds(500)));
    }
    for (auto& s : stacks) EXPECT_TRUE(s->GetCalls().empty());
    EXPECT_EQ(stackLogs.Count("Failed to hangup"), answered ? 0u : static_cast<size_t>(kCalls));
    EXPECT_EQ(stackLogs.Count("SIP stack stopped"), static_cast<size_t>(kStacks));
  }
}

}  // namespace calvox::sip::stack
