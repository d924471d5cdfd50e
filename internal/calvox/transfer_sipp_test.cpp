// Attended transfer with the real SIP stack registered at kamailio, which
// routes the first call to one sipp ("held") and the consultation call to
// another ("target").
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "internal/calvox/calvox.hpp"
#include "internal/calvox/testing_peers.hpp"

namespace calvox::calvox {

using namespace e2e;  // NOLINT

namespace {

std::string Data(const std::string& name) { return std::string(CALVOX_TESTDATA_DIR) + "/" + name; }

// kamailio, the held party's sipp, the target's sipp running targetScenario
// and a started softphone with its stack registered at kamailio.
// The held party runs heldScenario, with heldArgs added to its command line.
struct TransferRig {
  explicit TransferRig(const std::string& targetScenario, const std::string& heldScenario = "held.xml",
                       std::vector<std::string> heldArgs = {})
      : heldPort(FreeUdpPort()),
        targetPort(FreeUdpPort()),
        pbx(Data("kamailio.cfg.in"), {{"@HELD@", std::to_string(heldPort)}, {"@TARGET@", std::to_string(targetPort)}}),
        held(withArgs({"-sf", Data(heldScenario), "-key", "rtpport", std::to_string(FreeUdpPort()), "-timeout", "90s"},
                      std::move(heldArgs)),
             heldPort, heldDir.path()),
        target({"-sf", Data(targetScenario), "-timeout", "90s"}, targetPort, targetDir.path()) {}

  // Starts the softphone and dials the held party until that call is active.
  ::testing::AssertionResult Connect() {
    if (!pbx.Running()) return ::testing::AssertionFailure() << "kamailio did not start";
    sip::stack::testing::StackOptions o;
    o.pbxPort = pbx.Port();
    stack = sip::stack::testing::NewTestStack(o, logs.Logger());
    phone = NewCalVox(logs.Logger(), stack, nullptr);
    if (auto r = phone->Start(ctx, {}); !r.ok()) return ::testing::AssertionFailure() << r.error().Message();
    if (auto r = phone->Dial(ctx, "held"); !r.ok()) return ::testing::AssertionFailure() << r.error().Message();
    if (!Eventually([&] {
          auto c = phone->GetActiveCall();
          return c && c->GetStatus() == types::SipCallStatusActive;
        }))
      return ::testing::AssertionFailure() << "the held party did not answer\n" << ReadText(heldDir.File("errors.log"));
    heldCall = phone->GetActiveCall();
    return ::testing::AssertionSuccess();
  }

  // The INVITE the target received (its Call-ID is the consultation's).
  std::vector<sip::stack::testing::SippRequest> TargetInvites() {
    return sip::stack::testing::SippReceived(targetDir.File("messages.log"), "INVITE");
  }
  std::vector<sip::stack::testing::SippRequest> HeldReceived(const std::string& method) {
    return sip::stack::testing::SippReceived(heldDir.File("messages.log"), method);
  }

  // StartTransfer to the ringing target, then FinishTransfer: the held
  // party has accepted the REFER.
  ::testing::AssertionResult Transfer() {
    auto status = phone->StartTransfer(ctx, "target");
    if (!status.ok()) return ::testing::AssertionFailure() << status.error().Message();
    auto finished = phone->FinishTransfer(ctx);
    if (!finished.ok()) return ::testing::AssertionFailure() << finished.error().Message();
    return ::testing::AssertionSuccess();
  }

  ~TransferRig() {
    if (phone) phone->Stop(ctx);
  }

  static std::vector<std::string> withArgs(std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  base::Context ctx = base::Context::Background();
  int heldPort, targetPort;
  base::TempDir heldDir, targetDir;  // the sipps' files
  Kamailio pbx;
  braxo::Sipp held, target;
  base::LogCapture logs;
  std::shared_ptr<sip::stack::Stack> stack;
  std::shared_ptr<CalVox> phone;
  std::shared_ptr<types::SipCall> heldCall;
};

}  // namespace

TEST(TransferWithSipp, HoldsDialsTheTargetAndRefersTheHeldCallWithReplaces) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  TransferRig rig("target_rings.xml");
  ASSERT_TRUE(rig.Connect());

  auto started = base::Clock::now();
  auto status = rig.phone->StartTransfer(rig.ctx, "target");
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(*status, "ringing");
  EXPECT_LT(base::Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(rig.heldCall->GetStatus(), types::SipCallStatusOnHold);

  // The hold re-INVITE was sendonly (the held party's scenario checks it too).
  auto reinvites = rig.HeldReceived("INVITE");
  ASSERT_EQ(reinvites.size(), 2u);
  EXPECT_NE(reinvites[1].text.find("a=sendonly"), std::string::npos) << reinvites[1].text;
  auto targetInvites = rig.TargetInvites();
  ASSERT_EQ(targetInvites.size(), 1u);
  const std::string consultationCallId = targetInvites[0].Header("Call-ID");
  ASSERT_FALSE(consultationCallId.empty());

  auto finished = rig.phone->FinishTransfer(rig.ctx);
  ASSERT_TRUE(finished.ok()) << finished.error().Message();
  EXPECT_EQ(*finished, "transferred");

  auto refers = rig.HeldReceived("REFER");
  ASSERT_EQ(refers.size(), 1u);
  // In the held call's dialog, naming the consultation dialog.
  EXPECT_EQ(refers[0].Header("Call-ID"), reinvites[0].Header("Call-ID"));
  std::string referTo = refers[0].Header("Refer-To");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(referTo, m,
                               std::regex(R"(<sip:target@127\.0\.0\.1(:[0-9]+)?\?Replaces=(.+)%3Bto-tag%3D([^%>]+))"
                                          R"(%3Bfrom-tag%3D([^%>]+)>)")))
      << referTo;
  EXPECT_EQ(m[2].str(), consultationCallId);
  std::string fromHeader = targetInvites[0].Header("From");
  EXPECT_NE(fromHeader.find("tag=" + m[4].str()), std::string::npos) << fromHeader;

  rig.phone->Stop(rig.ctx);
  EXPECT_EQ(rig.held.Wait(), 0) << ReadText(rig.heldDir.File("errors.log"));
  EXPECT_EQ(rig.target.Wait(), 0) << ReadText(rig.targetDir.File("errors.log"));
}

TEST(TransferWithSipp, ABusyTargetFailsTheTransferWithItsResponse) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  TransferRig rig("target_busy.xml");
  ASSERT_TRUE(rig.Connect());

  auto status = rig.phone->StartTransfer(rig.ctx, "target");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "failed to dial: Invite failed with response: SIP/2.0 486 Busy Here");
  // The held call is the active one again.
  EXPECT_TRUE(Eventually([&] { return rig.stack->GetActiveCallId() == rig.heldCall->GetID(); }));

  rig.phone->Stop(rig.ctx);
  EXPECT_EQ(rig.held.Wait(), 0) << ReadText(rig.heldDir.File("errors.log"));
  EXPECT_EQ(rig.target.Wait(), 0) << ReadText(rig.targetDir.File("errors.log"));
}

TEST(TransferWithSipp, ASilentTargetTimesOut) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  TransferRig rig("target_silent.xml");
  ASSERT_TRUE(rig.Connect());

  auto started = base::Clock::now();
  auto status = rig.phone->StartTransfer(rig.ctx, "target");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "timeout");
  EXPECT_GE(base::Clock::now() - started, std::chrono::seconds(9));
  // The target got the INVITE (kamailio retransmits it).
  EXPECT_FALSE(rig.TargetInvites().empty());

  rig.phone->Stop(rig.ctx);
  EXPECT_EQ(rig.held.Wait(), 0) << ReadText(rig.heldDir.File("errors.log"));
}

TEST(TransferWithSipp, AConsultationEndedBeforeTheFinishIsNotReferred) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  TransferRig rig("target_rings.xml");
  ASSERT_TRUE(rig.Connect());

  auto status = rig.phone->StartTransfer(rig.ctx, "target");
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(*status, "ringing");
  auto consultation = rig.phone->GetActiveCall();
  ASSERT_TRUE(consultation);
  ASSERT_NE(consultation, rig.heldCall);
  EXPECT_TRUE(consultation->Hangup(rig.ctx).ok());
  ASSERT_TRUE(Eventually([&] { return types::IsFinalStatus(consultation->GetStatus()); }));
  EXPECT_EQ(rig.target.Wait(), 0) << ReadText(rig.targetDir.File("errors.log"));

  auto finished = rig.phone->FinishTransfer(rig.ctx);
  ASSERT_FALSE(finished.ok());
  EXPECT_TRUE(base::Is(finished.error(), ErrNoConsultationCall()));
  EXPECT_TRUE(rig.HeldReceived("REFER").empty());

  rig.phone->Stop(rig.ctx);
  EXPECT_EQ(rig.held.Wait(), 0) << ReadText(rig.heldDir.File("errors.log"));
}

// A phone that was referred reports the outcome in a NOTIFY and leaves the
// end of the call to the transferor: a 200 ends the held call with the
// service's BYE, once; a refusal leaves it held until it is hung up. A
// NOTIFY before it with the opposite outcome, the call's Call-ID and tags
// of another dialog changes nothing.
TEST(TransferWithSipp, TheNotifyOfTheReferEndsTheHeldCallOnSuccessAndKeepsItHeldOnFailure) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  struct Case {
    const char* frag;
    const char* forged;
    bool ends;
  };
  for (const Case& c : {Case{"200 OK", "486 Busy Here", true}, Case{"486 Busy Here", "200 OK", false}}) {
    SCOPED_TRACE(c.frag);
    TransferRig rig("target_rings.xml", "held_notify.xml", {"-key", "frag", c.frag, "-key", "forged", c.forged});
    ASSERT_TRUE(rig.Connect());
    std::atomic<int> ended{0};
    rig.heldCall->On(types::SipCallStatusEnded, [&](const auto&) { ++ended; });
    ASSERT_TRUE(rig.Transfer());

    if (c.ends) {
      // The held party's scenario ends with the 200 to the service's BYE.
      EXPECT_EQ(rig.held.Wait(), 0) << ReadText(rig.heldDir.File("errors.log"));
      ASSERT_TRUE(Eventually([&] { return rig.heldCall->GetStatus() == types::SipCallStatusEnded; }));
      EXPECT_EQ(rig.logs.Count("Transfer completed, ending the transferred call"), 1u);
      EXPECT_EQ(rig.stack->GetCall(rig.heldCall->GetID()), nullptr);
    } else {
      ASSERT_TRUE(Eventually([&] { return rig.logs.Count("Transfer failed, the call stays on hold") == 1; }));
      EXPECT_EQ(rig.heldCall->GetStatus(), types::SipCallStatusOnHold);
      EXPECT_TRUE(rig.HeldReceived("BYE").empty());
      EXPECT_TRUE(rig.heldCall->Hangup(rig.ctx).ok());
      EXPECT_EQ(rig.held.Wait(), 0) << ReadText(rig.heldDir.File("errors.log"));
    }
    EXPECT_EQ(rig.HeldReceived("BYE").size(), 1u);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(rig.logs.Count("Failed to close session"), 0u);
    rig.phone->Stop(rig.ctx);
    EXPECT_EQ(rig.target.Wait(), 0) << ReadText(rig.targetDir.File("errors.log"));
  }
}

// The held party hangs up itself before its NOTIFY says 200: the call ends
// by that BYE alone, and the NOTIFY that follows sends nothing more.
TEST(TransferWithSipp, AHeldPartysOwnByeBeforeTheNotifyEndsTheCallOnce) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  TransferRig rig("target_rings.xml", "held_bye_then_notify.xml");
  ASSERT_TRUE(rig.Connect());
  std::atomic<int> ended{0};
  rig.heldCall->On(types::SipCallStatusEnded, [&](const auto&) { ++ended; });
  ASSERT_TRUE(rig.Transfer());

  // The scenario ends with the 200 to its NOTIFY, which comes after its BYE's 200.
  EXPECT_EQ(rig.held.Wait(), 0) << ReadText(rig.heldDir.File("errors.log"));
  ASSERT_TRUE(Eventually([&] { return rig.heldCall->GetStatus() == types::SipCallStatusEnded; }));
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(rig.HeldReceived("BYE").empty());
  EXPECT_EQ(rig.logs.Count("Transfer completed, ending the transferred call"), 0u);
  EXPECT_EQ(rig.logs.Count("Failed to close session"), 0u);
  rig.phone->Stop(rig.ctx);
  EXPECT_EQ(rig.target.Wait(), 0) << ReadText(rig.targetDir.File("errors.log"));
}

}  // namespace calvox::calvox
