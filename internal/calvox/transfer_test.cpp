/*
 * Tests a two-step call transfer, driving the phone's StartTransfer and FinishTransfer with fake
 * calls and a fake stack. The Transfer fixture sets up one active call and makes Dial hand out a
 * second one. A test then sets that second call's status, either inside Dial or from another task,
 * and checks the text returned, the state of the held call and which call the stack takes as
 * active. To reach FinishTransfer with a held call recorded, a test first runs StartTransfer, then
 * gives the consultation call a session and captures the URI passed to the held call's Transfer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/calvox/calvox.hpp"
#include "internal/calvox/testing_fakes.hpp"
#include "pkg/base/task.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"

namespace calvox::calvox {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using testing::Phone;
using ::testing::Return;
using testing::TestCall;

using DialResult = base::Result<std::shared_ptr<types::SipCall>>;

// The consultation call's INVITE as sent, and the latest response to it.
std::shared_ptr<NiceMock<types::MockSipSession>> consultationSession(const std::string& requestUri,
                                                                     const std::string& callId,
                                                                     const std::string& fromTag,
                                                                     const std::string& toTag) {
  braxo::sip::Uri uri;
  // EXPECT rather than ASSERT: a gtest ASSERT returns without a value, which a function returning
  // a session cannot do.
  EXPECT_TRUE(braxo::sip::ParseUri(requestUri, uri).ok());
  auto invite = braxo::sip::NewRequest(braxo::sip::INVITE, uri);
  invite->AppendHeader(std::make_shared<braxo::sip::CallIDHeader>(callId));
  auto from = std::make_shared<braxo::sip::FromHeader>();
  from->DisplayName = "calvox";
  EXPECT_TRUE(braxo::sip::ParseUri("sip:1001@127.0.0.1:5070", from->Address).ok());
  from->Params = braxo::sip::HeaderParams::New();
  from->Params.Add("tag", fromTag);
  invite->AppendHeader(from);
  auto to = std::make_shared<braxo::sip::ToHeader>();
  to->Address = uri;
  // This To header carries no tag, because in SIP the answering side chooses it. The tag reaches
  // the test through the response built below.
  invite->AppendHeader(to);

  // An empty toTag leaves this pointer null, so GetInviteResponse reports that no response has
  // arrived yet.
  std::shared_ptr<braxo::sip::Response> response;
  if (!toTag.empty()) {
    response = std::make_shared<braxo::sip::Response>("SIP/2.0", 180, "Ringing");
    auto rto = std::make_shared<braxo::sip::ToHeader>();
    rto->Address = uri;
    rto->Params = braxo::sip::HeaderParams::New();
    rto->Params.Add("tag", toTag);
    response->AppendHeader(rto);
  }
  auto session = std::make_shared<NiceMock<types::MockSipSession>>();
  // Return keeps its own copy of the shared_ptr, so the request outlives this function for as long
  // as the mock does.
  ON_CALL(*session, GetRequest()).WillByDefault(Return(invite));
  ON_CALL(*session, GetInviteResponse()).WillByDefault(Return(response));
  return session;
}

// A softphone in a call ("held", Active) whose stack dials "consult".
struct Transfer {
  // The ten seconds are an upper limit on the wait; a test that sets a status ends it earlier. The
  // phone p is declared first and so built first, which the body relies on when it creates the
  // held call through it.
  explicit Transfer(base::Duration wait = std::chrono::seconds(10)) : p(options(wait)) {
    held = p.Outgoing("held");
    held->SetStatusOnly(types::SipCallStatusActive);
    // These are default actions: an EXPECT_CALL that names no action of its own still runs them,
    // so a test can count Hold calls and still see the status change. The lambdas capture this, so
    // a Transfer must stay where it was built.
    ON_CALL(*held, Hold(_)).WillByDefault([this](const base::Context&) {
      held->Set(types::SipCallStatusOnHold);
      return base::Result<void>();
    });
    ON_CALL(*held, Resume(_)).WillByDefault([this](const base::Context&) {
      held->Set(types::SipCallStatusActive);
      return base::Result<void>();
    });
    consultation = std::make_shared<TestCall>("consult", types::CallDirectionOutgoing);
    ON_CALL(*p.stack, Dial(_, _)).WillByDefault([this](const base::Context&, const std::string&) -> DialResult {
      consultation->SetStatusOnly(types::SipCallStatusConnecting);
      p.stack->Record(consultation);
      // At this point the stack knows the call but StartTransfer does not have it yet, so a status
      // set here comes before its handlers are attached.
      if (beforeReturn) beforeReturn();
      return std::static_pointer_cast<types::SipCall>(consultation);
    });
  }
  static Options options(base::Duration wait) {
    Options o;
    o.TransferWait = wait;
    return o;
  }
  // Sets the consultation call's status from another task once StartTransfer
  // has attached its handlers (the Failed handler is the last one).
  void SetLater(types::SipCallStatus status) {
    // Call this before StartTransfer, which blocks until a status arrives. The task holds its own
    // shared_ptr to the call instead of the fixture, and polls every millisecond until five
    // handlers are attached.
    base::Go([c = consultation, status] {
      while (c->Handlers() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      c->Set(status);
    });
  }

  Phone p;
  std::shared_ptr<TestCall> held;
  std::shared_ptr<TestCall> consultation;
  std::function<void()> beforeReturn;  // runs inside the stack's Dial
};

// One row of the table test below. Where ok is false, want is compared with the error's message
// instead of the returned text.
struct StartCase {
  const char* name;
  types::SipCallStatus status;  // set after the handlers are attached
  const char* want;             // the status text, or the error's text
  bool ok;
  const char* active;  // the active call afterwards
};

// Ringing and early media both come back as "ringing". A call that ended is still a successful
// result, "ended", while a failed one is an error that carries the failure reason after "failed to
// dial: ".
TEST(StartTransfer, ReportsTheConsultationCallsFirstStatus) {
  const StartCase cases[] = {
      {"180 Ringing", types::SipCallStatusRinging, "ringing", true, "consult"},
      {"183 with SDP", types::SipCallStatusEarlyMedia, "ringing", true, "consult"},
      {"answered", types::SipCallStatusActive, "active", true, "consult"},
      {"ended", types::SipCallStatusEnded, "ended", true, "held"},
      {"refused", types::SipCallStatusFailed, "failed to dial: Invite failed with response: SIP/2.0 486 Busy Here",
       false, "held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps statuses apart and has the mock expectations checked at the
    // end of each pass.
    Transfer t;
    t.consultation->SetFailedReason("Invite failed with response: SIP/2.0 486 Busy Here");
    EXPECT_CALL(*t.held, Hold(_)).Times(1);
    // Once Dial has returned a call, its end or failure does not resume the held call: it stays on
    // hold, even in the rows where the stack names it as the active one.
    EXPECT_CALL(*t.held, Resume(_)).Times(0);
    t.SetLater(c.status);
    auto r = t.p.phone->StartTransfer(base::Context(), "1003");
    // This must stop the test on a mismatch, since the next line reads either the value or the
    // error depending on c.ok.
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want);
    EXPECT_EQ(t.p.phone->GetTransferCall(), t.held);
    EXPECT_EQ(t.held->GetStatus(), types::SipCallStatusOnHold);
    EXPECT_EQ(t.p.stack->ActiveId(), c.active);
  }
}

// Covers the gap between Dial returning and the handlers being attached. StartTransfer has to
// notice a status that is already there; relying on the handlers alone, it would wait the full ten
// seconds and time out.
TEST(StartTransfer, CountsAStatusSetBeforeTheHandlersWereAttached) {
  Transfer t;
  t.beforeReturn = [&] { t.consultation->Set(types::SipCallStatusRinging); };
  auto r = t.p.phone->StartTransfer(base::Context(), "1003");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "ringing");

  Transfer failed;
  failed.consultation->SetFailedReason("Invite failed with response: SIP/2.0 486 Busy Here");
  failed.beforeReturn = [&] { failed.consultation->Set(types::SipCallStatusFailed); };
  auto f = failed.p.phone->StartTransfer(base::Context(), "1003");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "failed to dial: Invite failed with response: SIP/2.0 486 Busy Here");
  EXPECT_EQ(failed.p.stack->ActiveId(), "held");
}

// No status is ever set here, so the short wait runs out. The timeout undoes nothing: the
// consultation call stays the active one and the held call stays on hold.
TEST(StartTransfer, SilentTargetTimesOut) {
  Transfer t(std::chrono::milliseconds(200));
  auto r = t.p.phone->StartTransfer(base::Context(), "1003");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "timeout");
  EXPECT_EQ(t.p.stack->ActiveId(), "consult");
  EXPECT_EQ(t.held->GetStatus(), types::SipCallStatusOnHold);
}

// StartTransfer returns on the ringing status, so the two statuses set afterwards reach the call
// with no caller waiting. Both Set calls must return, and ending the call must make the held one
// active again.
TEST(StartTransfer, LateStatusesAfterTheWaitAreHarmless) {
  Transfer t;
  t.SetLater(types::SipCallStatusRinging);
  ASSERT_TRUE(t.p.phone->StartTransfer(base::Context(), "1003").ok());
  t.consultation->Set(types::SipCallStatusActive);  // nobody waits any more
  t.consultation->Set(types::SipCallStatusEnded);
  EXPECT_EQ(t.p.stack->ActiveId(), "held");
}

// Here Dial itself fails and there is no consultation call at all. Unlike a call refused later,
// this resumes the held call, and the error is passed on without a prefix.
TEST(StartTransfer, FailedDialResumesTheHeldCall) {
  Transfer t;
  // The matcher also checks that the number reaches the stack unchanged.
  EXPECT_CALL(*t.p.stack, Dial(_, std::string("1003")))
      .WillOnce([](const base::Context&, const std::string&) -> DialResult { return base::New("dial refused"); });
  EXPECT_CALL(*t.held, Resume(_)).Times(1);
  auto r = t.p.phone->StartTransfer(base::Context(), "1003");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dial refused");
  EXPECT_EQ(t.held->GetStatus(), types::SipCallStatusActive);
  EXPECT_EQ(t.p.phone->GetTransferCall(), t.held);
}

TEST(StartTransfer, RefusesBeforeSendingAnything) {
  {
    Phone p;
    auto r = p.phone->StartTransfer(base::Context(), "1003");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrNoActiveCall()));
    EXPECT_EQ(p.phone->GetTransferCall(), nullptr);
  }
  // Each text breaks the number in its own way: nothing at all, a closing angle bracket, a blank,
  // a line break that would start a new header, an escape that is not hexadecimal, and an escape
  // cut short.
  for (const char* bad : {"", "1003>x", "10 03", "1003\r\nX: y", "1003%zz", "100%3"}) {
    SCOPED_TRACE(bad);
    Transfer t;
    // With zero Hold calls allowed, the number has to be checked before the held call is touched.
    EXPECT_CALL(*t.held, Hold(_)).Times(0);
    EXPECT_CALL(*t.p.stack, Dial(_, _)).Times(0);
    auto r = t.p.phone->StartTransfer(base::Context(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("invalid phone number"));
  }
  {
    Transfer t;
    EXPECT_CALL(*t.held, Hold(_)).WillOnce(Return(base::Result<void>(base::New("re-INVITE rejected with status 488"))));
    EXPECT_CALL(*t.p.stack, Dial(_, _)).Times(0);
    // A plus sign and a hyphen are accepted in a number: the error comes from Hold, not from the
    // number check.
    auto r = t.p.phone->StartTransfer(base::Context(), "+420-1003");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "failed to hold call: re-INVITE rejected with status 488");
  }
}

// ---------------------------------------------------------------- FinishTransfer

TEST(FinishTransfer, RefersTheHeldCallWithReplaces) {
  Transfer t;
  t.SetLater(types::SipCallStatusActive);
  ASSERT_TRUE(t.p.phone->StartTransfer(base::Context(), "1003").ok());
  // The host differs from the dialled number's, so the test shows that the URI comes from the
  // session's request and not from the argument of StartTransfer.
  auto session = consultationSession("sip:192.0.2.10:5060", "a1b2", "c3", "d4");
  ON_CALL(*t.consultation, GetSession()).WillByDefault(Return(session));

  braxo::sip::Uri sent;
  EXPECT_CALL(*t.held, Transfer(_, _)).WillOnce([&](const base::Context&, const braxo::sip::Uri& uri) {
    sent = uri;
    return base::Result<void>();
  });
  auto r = t.p.phone->FinishTransfer(base::Context());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "transferred");
  // The header value is a1b2;to-tag=d4;from-tag=c3, with each ";" written as %3B and each "=" as
  // %3D, so that it fits inside a URI.
  EXPECT_EQ(sent.String(), "sip:192.0.2.10:5060?Replaces=a1b2%3Bto-tag%3Dd4%3Bfrom-tag%3Dc3");
  // The value is stored already escaped and String writes it as it stands; escaping it again would
  // turn each % into %25.
  EXPECT_EQ(sent.Headers.Get("Replaces").first, "a1b2%3Bto-tag%3Dd4%3Bfrom-tag%3Dc3");
  EXPECT_EQ(t.p.phone->GetTransferCall(), nullptr);

  // Success clears the recorded call, so a second attempt finds nothing to transfer.
  auto again = t.p.phone->FinishTransfer(base::Context());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), ErrNoTransferCall()));
}

// The call is only ringing and has no response, yet the transfer goes ahead. The to-tag parameter
// stays in the value, with nothing between its "=" and the next ";".
TEST(FinishTransfer, WithoutAToTagLeavesItEmpty) {
  Transfer t;
  t.SetLater(types::SipCallStatusRinging);
  ASSERT_TRUE(t.p.phone->StartTransfer(base::Context(), "1003").ok());
  ON_CALL(*t.consultation, GetSession())
      .WillByDefault(Return(consultationSession("sip:1003@127.0.0.1:5060", "ff01", "abc", "")));
  braxo::sip::Uri sent;
  EXPECT_CALL(*t.held, Transfer(_, _)).WillOnce([&](const base::Context&, const braxo::sip::Uri& uri) {
    sent = uri;
    return base::Result<void>();
  });
  ASSERT_TRUE(t.p.phone->FinishTransfer(base::Context()).ok());
  EXPECT_EQ(sent.String(), "sip:1003@127.0.0.1:5060?Replaces=ff01%3Bto-tag%3D%3Bfrom-tag%3Dabc");
}

// The error from the held call's Transfer comes back unchanged, and the recorded call is cleared
// only on success.
TEST(FinishTransfer, RefusedReferKeepsTheHeldCallRecorded) {
  Transfer t;
  t.SetLater(types::SipCallStatusActive);
  ASSERT_TRUE(t.p.phone->StartTransfer(base::Context(), "1003").ok());
  ON_CALL(*t.consultation, GetSession())
      .WillByDefault(Return(consultationSession("sip:1003@127.0.0.1:5060", "ff01", "abc", "d4")));
  EXPECT_CALL(*t.held, Transfer(_, _))
      .WillOnce(Return(base::Result<void>(base::New("transfer failed with status code 603"))));
  auto r = t.p.phone->FinishTransfer(base::Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "transfer failed with status code 603");
  EXPECT_EQ(t.p.phone->GetTransferCall(), t.held);
}

TEST(FinishTransfer, NeverRefersTheHeldCallOntoItself) {
  {
    Phone p;
    auto r = p.phone->FinishTransfer(base::Context());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrNoTransferCall()));
  }
  // The consultation call ended: the held call is the active call again.
  Transfer t;
  t.SetLater(types::SipCallStatusActive);
  ASSERT_TRUE(t.p.phone->StartTransfer(base::Context(), "1003").ok());
  t.consultation->Set(types::SipCallStatusEnded);
  // Confirms the premise: the active call is now the held call itself, so taking the active call
  // as the target would refer it to itself.
  ASSERT_EQ(t.p.stack->ActiveId(), "held");
  EXPECT_CALL(*t.held, Transfer(_, _)).Times(0);
  auto r = t.p.phone->FinishTransfer(base::Context());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrNoConsultationCall()));

  // Another call became the active one meanwhile: still no consultation call.
  Transfer other;
  other.SetLater(types::SipCallStatusRinging);
  ASSERT_TRUE(other.p.phone->StartTransfer(base::Context(), "1003").ok());
  // In this half the active call differs from the held one, so comparing those two would not be
  // enough to detect that the consultation call is gone.
  other.consultation->Set(types::SipCallStatusFailed);
  other.p.Incoming("incoming");
  EXPECT_CALL(*other.held, Transfer(_, _)).Times(0);
  auto o = other.p.phone->FinishTransfer(base::Context());
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(base::Is(o.error(), ErrNoConsultationCall()));
}

}  // namespace
}  // namespace calvox::calvox
