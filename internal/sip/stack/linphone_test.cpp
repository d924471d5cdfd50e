// Calls between the softphone's stack and linphone, both registered at
// kamailio: the answers to linphone's offers follow their direction and
// telephone-event type, every body the softphone sends in a call has one
// origin whose version rises by one, and no media go out while linphone
// holds the call; an attended transfer of a linphone to another ends with
// no call of the softphone left up. Runs in a network namespace of its own
// (see testing_linphone.hpp).
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "internal/calvox/calvox.hpp"
#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/testing_linphone.hpp"
#include "internal/sip/stack/testing_stack.hpp"

namespace calvox::sip::stack {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

namespace {

// The first match of group 1 of pattern in text, or "".
std::string Find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// The body of a SIP message (after the blank line).
std::string Body(const std::string& message) {
  size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : message.substr(at + 4);
}

// Writes a PCMA packet every 20 ms into a call's RTP stream, as the bridge
// does with the browser's audio, until destroyed.
class Talker {
 public:
  explicit Talker(std::shared_ptr<types::RtpStream> stream)
      : stream_(std::move(stream)), thread_([this] {
          types::RtpPacket p;
          p.Header.PayloadType = 8;
          p.Header.SSRC = 4242;
          p.Payload.assign(160, 0xd5);
          for (uint16_t seq = 1; !stop_; ++seq) {
            p.Header.SequenceNumber = seq;
            p.Header.Timestamp = seq * 160u;
            (void)stream_->Write(base::Context::Background(), p);
            written_++;
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Talker() {
    stop_ = true;
    thread_.join();
  }
  // Waits until n more packets have been written.
  void WaitWrites(int n) const {
    const int until = written_ + n;
    ASSERT_TRUE(Eventually([&] { return written_ >= until; }));
  }
  uint64_t Sent() const { return stream_->GetStats()->PacketsSent(); }

 private:
  std::shared_ptr<types::RtpStream> stream_;
  std::atomic<bool> stop_{false};
  std::atomic<int> written_{0};
  std::thread thread_;
};

}  // namespace

class WithLinphone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without GRUUs linphone's Contact keeps its own port.
    if (HaveLinphone() && InOwnNetwork()) pbx_ = new Kamailio(false, {"NO_GRUU"});
  }
  static void TearDownTestSuite() {
    delete pbx_;
    pbx_ = nullptr;
  }
  void SetUp() override {
    if (!HaveLinphone()) GTEST_SKIP() << "linphonec is not installed";
    if (!InOwnNetwork()) GTEST_SKIP() << "linphone runs only in a network namespace of its own";
    ASSERT_TRUE(pbx_->Running()) << "kamailio did not start";
    StackOptions o;
    o.pbxPort = pbx_->Port();
    stack = NewTestStack(o, logs.Logger());
    auto r = stack->Start(base::Context::Background(), {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  void TearDown() override {
    if (stack) stack->Stop(base::Context::Background());
  }
  std::unique_ptr<Linphone> StartLinphone(bool autoAnswer, const std::string& user = "bob") {
    Linphone::Options lo;
    lo.user = user;
    lo.registrarPort = pbx_->Port();
    lo.autoAnswer = autoAnswer;
    auto phone = std::make_unique<Linphone>(lo);
    EXPECT_TRUE(phone->Running());
    EXPECT_TRUE(phone->WaitRegistered()) << phone->Console();
    return phone;
  }
  // The SDP bodies linphone received from the softphone in this call, in order.
  static std::vector<std::string> BodiesFromTheSoftphone(const Linphone& phone) {
    std::vector<std::string> out;
    for (const auto& m : phone.Messages(false)) {
      bool invite = m.rfind("INVITE ", 0) == 0;
      bool answer = m.rfind("SIP/2.0 200", 0) == 0 && std::regex_search(m, std::regex("\\nCSeq: *\\d+ +INVITE"));
      // A 200 re-sent until its ACK came is the same body.
      if ((invite || answer) && Body(m).find("o=alice ") != std::string::npos &&
          (out.empty() || out.back() != Body(m))) {
        out.push_back(Body(m));
      }
    }
    return out;
  }
  // The origins of bodies are one (user name and session id) and their
  // versions count up from 1 by one.
  static void ExpectOneOriginCountingUp(const std::vector<std::string>& bodies) {
    ASSERT_FALSE(bodies.empty());
    const std::string first = Find(bodies[0], "o=(alice \\d+) ");
    ASSERT_FALSE(first.empty()) << bodies[0];
    for (size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ(Find(bodies[i], "o=(alice \\d+) "), first) << bodies[i];
      EXPECT_EQ(Find(bodies[i], "o=alice \\d+ (\\d+) "), std::to_string(i + 1)) << bodies[i];
    }
  }

  static Kamailio* pbx_;
  LogCapture logs;
  std::shared_ptr<Stack> stack;
};
Kamailio* WithLinphone::pbx_ = nullptr;

TEST_F(WithLinphone, ItsHoldIsAnsweredRecvonlyWithNoMediaSentUntilItResumesAndItsDigitsTypeIsKept) {
  auto phone = StartLinphone(false);
  phone->Command("call sip:alice@127.0.0.1");
  std::shared_ptr<types::SipCall> call;
  ASSERT_TRUE(Eventually([&] {
    call = stack->GetActiveCall();
    return call && call->GetStatus() == types::SipCallStatusRinging;
  })) << phone->Console();
  ASSERT_TRUE(call->Answer(base::Context::Background()).ok());
  ASSERT_TRUE(phone->WaitConsole("Media streams established")) << phone->Console();

  // Its offer names telephone events 96; the answer takes that type.
  auto offers = phone->Messages(true, "INVITE ", "INVITE");
  ASSERT_EQ(offers.size(), 1u);
  const std::string te = Find(Body(offers[0]), "a=rtpmap:(\\d+) telephone-event/8000");
  EXPECT_EQ(te, "96") << Body(offers[0]);
  auto answers = phone->Messages(false, "SIP/2.0 200", "INVITE");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(std::regex_search(Body(answers[0]), std::regex("m=audio \\d+ RTP/AVP 8 " + te + "\r\n")))
      << Body(answers[0]);
  EXPECT_NE(Body(answers[0]).find("a=rtpmap:" + te + " telephone-event/8000\r\n"), std::string::npos);
  EXPECT_NE(Body(answers[0]).find("a=sendrecv\r\n"), std::string::npos);

  // Digits reach it as events of its type.
  const size_t digitsFrom = phone->Console().size();
  ASSERT_TRUE(call->SendDTMF(base::Context::Background(), "5", "2833").ok());
  EXPECT_TRUE(phone->WaitConsole("Receiving tone 5", 10s, digitsFrom)) << phone->Console();

  Talker talk(call->GetRtpStream());
  talk.WaitWrites(10);
  ASSERT_TRUE(Eventually([&] { return talk.Sent() > 0; }));

  // It holds the call: sendonly, answered recvonly, and nothing goes out.
  phone->Command("pause 1");
  ASSERT_TRUE(Eventually([&] { return phone->Messages(false, "SIP/2.0 200", "INVITE").size() == 2; }, 15s))
      << phone->Console();
  auto pauses = phone->Messages(true, "INVITE ", "INVITE");
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_NE(Body(pauses[1]).find("a=sendonly"), std::string::npos) << Body(pauses[1]);
  EXPECT_NE(Body(phone->Messages(false, "SIP/2.0 200", "INVITE")[1]).find("a=recvonly\r\n"), std::string::npos);
  const uint64_t held = talk.Sent();
  talk.WaitWrites(50);
  EXPECT_EQ(talk.Sent(), held) << "media sent to a far end that holds the call";

  // It resumes: sendrecv again, and the media flow.
  phone->Command("resume 1");
  ASSERT_TRUE(Eventually([&] { return phone->Messages(false, "SIP/2.0 200", "INVITE").size() == 3; }, 15s))
      << phone->Console();
  EXPECT_NE(Body(phone->Messages(false, "SIP/2.0 200", "INVITE")[2]).find("a=sendrecv\r\n"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return talk.Sent() > held + 10; }));

  // The softphone holds and resumes it in turn; media go on while it holds
  // (linphone answers recvonly).
  ASSERT_TRUE(call->Hold(base::Context::Background()).ok());
  auto ours = phone->Messages(false, "INVITE ", "INVITE");
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_NE(Body(ours[0]).find("a=sendonly\r\n"), std::string::npos) << Body(ours[0]);
  const uint64_t holding = talk.Sent();
  EXPECT_TRUE(Eventually([&] { return talk.Sent() > holding + 10; }));
  ASSERT_TRUE(call->Resume(base::Context::Background()).ok());

  // Every body the softphone sent in the call has its one origin.
  ExpectOneOriginCountingUp(BodiesFromTheSoftphone(*phone));
  ASSERT_TRUE(call->Hangup(base::Context::Background()).ok());
}

TEST_F(WithLinphone, ADialledLinphoneGetsEventsOfTheTypeItsAnswerNames) {
  auto phone = StartLinphone(true);
  auto dialled = stack->Dial(base::Context::Background(), "bob");
  ASSERT_TRUE(dialled.ok()) << dialled.error().Message();
  auto call = *dialled;
  ASSERT_TRUE(Eventually([&] { return call->GetStatus() == types::SipCallStatusActive; }, 20s)) << phone->Console();
  auto offers = phone->Messages(false, "INVITE ", "INVITE");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_TRUE(std::regex_search(Body(offers[0]), std::regex("m=audio \\d+ RTP/AVP 8 101\r\n"))) << Body(offers[0]);
  auto answers = phone->Messages(true, "SIP/2.0 200", "INVITE");
  ASSERT_EQ(answers.size(), 1u);
  const std::string te = Find(Body(answers[0]), "a=rtpmap:(\\d+) telephone-event/8000");
  ASSERT_FALSE(te.empty()) << Body(answers[0]);
  const size_t digitsFrom = phone->Console().size();
  ASSERT_TRUE(call->SendDTMF(base::Context::Background(), "7", "2833").ok());
  EXPECT_TRUE(phone->WaitConsole("Receiving tone 7", 10s, digitsFrom)) << phone->Console();
  ExpectOneOriginCountingUp(BodiesFromTheSoftphone(*phone));
  ASSERT_TRUE(call->Hangup(base::Context::Background()).ok());
}

// The softphone holds its call with one linphone, dials another and refers
// the first to it with a Replaces naming the consultation dialog. The
// referred linphone calls the target in place of the consultation, the
// target ends the consultation with its BYE, and the NOTIFY that reports
// the 200 makes the softphone end the held call with its own BYE.
TEST_F(WithLinphone, AnAttendedTransferOfItEndsTheHeldCallWithTheSoftphonesByeAndLeavesNoCallUp) {
  auto bob = StartLinphone(true);
  auto carol = StartLinphone(true, "carol");
  const base::Context ctx = base::Context::Background();
  auto phone = calvox::NewCalVox(logs.Logger(), stack, nullptr);
  ASSERT_TRUE(phone->Dial(ctx, "bob").ok());
  std::shared_ptr<types::SipCall> held;
  ASSERT_TRUE(Eventually(
      [&] {
        held = phone->GetActiveCall();
        return held && held->GetStatus() == types::SipCallStatusActive;
      },
      20s))
      << bob->Console();
  ASSERT_TRUE(bob->WaitConsole("Call 1 with .* connected")) << bob->Console();
  std::atomic<int> heldEnded{0};
  held->On(types::SipCallStatusEnded, [&](const auto&) { ++heldEnded; });

  auto status = phone->StartTransfer(ctx, "carol");
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(held->GetStatus(), types::SipCallStatusOnHold);
  EXPECT_TRUE(bob->WaitConsole("Call 1 has been paused")) << bob->Console();
  std::shared_ptr<types::SipCall> consultation;
  ASSERT_TRUE(Eventually(
      [&] {
        consultation = phone->GetActiveCall();
        return consultation && consultation != held && consultation->GetStatus() == types::SipCallStatusActive;
      },
      20s))
      << carol->Console();
  ASSERT_TRUE(carol->WaitConsole("Call 1 with .* connected")) << carol->Console();

  auto finished = phone->FinishTransfer(ctx);
  ASSERT_TRUE(finished.ok()) << finished.error().Message();

  // bob calls carol with the Replaces, and carol takes that call in place of
  // the consultation, which she ends.
  ASSERT_TRUE(Eventually([&] { return consultation->GetStatus() == types::SipCallStatusEnded; }, 20s))
      << carol->Console();
  // (A request may come again where its answer was slow: only the distinct ones count.)
  const auto callId = [](const std::string& m) { return Find(m, "\\nCall-ID: *([^\\r\\n]+)"); };
  const std::string consultationCallId = callId(carol->Messages(false, "INVITE ", "INVITE").at(0));
  std::set<std::string> replaces;
  for (const auto& m : carol->Messages(false, "INVITE ", "INVITE")) {
    if (callId(m) != consultationCallId) replaces.insert(Find(m, "\\nReplaces: *([^\\r\\n]+)"));
  }
  ASSERT_EQ(replaces.size(), 1u);
  EXPECT_EQ(replaces.begin()->rfind(consultationCallId + ";", 0), 0u) << *replaces.begin();
  EXPECT_TRUE(std::regex_search(*replaces.begin(), std::regex(";to-tag=[^;]+"))) << *replaces.begin();
  EXPECT_TRUE(std::regex_search(*replaces.begin(), std::regex(";from-tag=[^;]+"))) << *replaces.begin();
  EXPECT_TRUE(carol->WaitConsole("Call 1 with .* ended")) << carol->Console();
  EXPECT_TRUE(carol->WaitConsole("Call 2 with .*bob.* connected")) << carol->Console();

  // bob's NOTIFY says 200, and the softphone's BYE ends the held call.
  ASSERT_TRUE(Eventually([&] { return held->GetStatus() == types::SipCallStatusEnded; }, 20s)) << bob->Console();
  bool notified200 = false;
  for (const auto& m : bob->Messages(true, "NOTIFY ", "NOTIFY")) notified200 |= Body(m).rfind("SIP/2.0 200", 0) == 0;
  EXPECT_TRUE(notified200) << bob->Console();
  const std::string heldCallId = callId(bob->Messages(false, "INVITE ", "INVITE").at(0));
  std::set<std::string> byes;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : bob->Messages(false, "BYE ", "BYE"))
      byes.insert(callId(m) + " " + Find(m, "\\nCSeq: *(\\d+)"));
    return !byes.empty();
  }));
  EXPECT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes.begin()->substr(0, heldCallId.size() + 1), heldCallId + " ");
  for (const auto& m : bob->Messages(true, "BYE ", "BYE")) {
    EXPECT_NE(callId(m), heldCallId) << "bob hung up the held call itself";
  }
  EXPECT_TRUE(bob->WaitConsole("Call 1 with .*alice.* ended")) << bob->Console();
  EXPECT_EQ(logs.Count("Transfer completed, ending the transferred call"), 1u);
  EXPECT_EQ(heldEnded.load(), 1);
  EXPECT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
  EXPECT_EQ(logs.Count(base::Level::Error), 0u);
  phone->Stop(ctx);
}

}  // namespace calvox::sip::stack
