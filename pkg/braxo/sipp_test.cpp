// The client, server and dialogs against a real sipp on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "pkg/braxo/dialog_client.hpp"
#include "pkg/braxo/dialog_server.hpp"
#include "pkg/braxo/testing_peer.hpp"

namespace braxo {
namespace {

using namespace std::chrono_literals;

std::string testdata(const std::string& name) { return std::string(BRAXO_TESTDATA_DIR) + "/" + name; }

sip::Uri uriAt(const std::string& user, int port) {
  sip::Uri u;
  u.Scheme = "sip";
  u.User = user;
  u.Host = "127.0.0.1";
  u.Port = port;
  return u;
}

class SippTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    sip::ScaleTimersForTest(1, 10);  // T1 50 ms
  }
  void TearDown() override {}
  base::TempDir dir_;  // sipp's files, kept for a failed test
};

TEST_F(SippTest, RegisterAnswersOneDigestChallenge) {
  struct Case {
    const char* password;
    int want;
  } cases[] = {{"secret", 200}, {"wrong", 403}};
  for (const auto& c : cases) {
    auto peer = TestPeer::Start();
    ASSERT_TRUE(peer);
    int port = FreeUdpPort();
    Sipp sipp({"-sf", testdata("register_digest.xml")}, port, dir_.path());

    auto req = sip::NewRequest(sip::REGISTER, uriAt("alice", port));
    req->AppendHeader(peer->contact->Clone());
    auto from = std::make_shared<sip::FromHeader>();
    from->Address = uriAt("alice", 0);
    from->Params = sip::HeaderParams::New();
    from->Params.Add("tag", sip::GenerateTagN(16));
    req->AppendHeader(from);

    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto res = peer->client->Do(ctx, req, {ClientRequestRegisterBuild});
    ASSERT_TRUE(res.ok()) << res.error().Message();
    ASSERT_EQ((*res)->StatusCode, 401);
    EXPECT_EQ(req->Recipient.User, "");
    EXPECT_EQ(req->To()->Address.User, "alice");
    std::string branch1(req->Via()->Params.Get("branch").first);
    auto res2 = peer->client->DoDigestAuth(ctx, req, **res, DigestAuth{"alice", c.password});
    cancel();
    ASSERT_TRUE(res2.ok()) << res2.error().Message();
    EXPECT_EQ((*res2)->StatusCode, c.want) << c.password;
    EXPECT_EQ(req->CSeq()->SeqNo, 2u);
    EXPECT_NE(std::string(req->Via()->Params.Get("branch").first), branch1);
    EXPECT_EQ(req->GetHeaders("Via").size(), 1u);
    ASSERT_FALSE(req->Headers().empty());
    EXPECT_EQ(req->Headers().back()->Name(), "Authorization");
    EXPECT_EQ(sipp.Wait(), 0) << c.password;
  }
}

// The tests of the wait for an INVITE's answer, over both its forms.
class SippAnswerTest : public SippTest, public ::testing::WithParamInterface<AnswerWait> {};

TEST_P(SippAnswerTest, OutgoingCallRingsIsAnsweredAndHungUp) {
  auto peer = TestPeer::Start();
  ASSERT_TRUE(peer);
  int port = FreeUdpPort();
  Sipp sipp({"-sn", "uas"}, port, dir_.path());

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto s = peer->DUA().Invite(ctx, uriAt("service", port), std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::vector<int> seen;
  AnswerOptions opts;
  opts.OnResponse = [&](const sip::ResponsePtr& r) -> base::Result<void> {
    seen.push_back(r->StatusCode);
    return {};
  };
  base::Error e = WaitAnswerIn(GetParam(), **s, ctx, opts).error();
  ASSERT_TRUE(e.ok()) << e.Message();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 200);
  EXPECT_NE(std::find(seen.begin(), seen.end(), 180), seen.end());
  EXPECT_EQ((*s)->LoadState(), sip::DialogStateEstablished);
  auto res = (*s)->InviteResponse();
  EXPECT_EQ((*s)->ID(), res->CallID()->Text() + "__" + std::string(res->To()->Params.Get("tag").first) + "__" +
                            std::string(res->From()->Params.Get("tag").first));
  e = (*s)->Ack(ctx).error();
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ((*s)->LoadState(), sip::DialogStateConfirmed);
  std::this_thread::sleep_for(100ms);
  e = (*s)->Bye(ctx).error();
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ((*s)->LoadState(), sip::DialogStateEnded);
  EXPECT_TRUE((*s)->Context().Done().IsSet());
  cancel();
  EXPECT_EQ(sipp.Wait(), 0);
}

TEST_P(SippAnswerTest, BackToBackRingingAndAnswerAreSeenInOrder) {
  // sipp sends 180, a tag-less 100 and the 200 in one go for every call:
  // each reaches the caller, in that order, and the 100 never hides the
  // early dialog's To tag.
  constexpr int kCalls = 20;
  auto peer = TestPeer::Start();
  ASSERT_TRUE(peer);
  int port = FreeUdpPort();
  Sipp sipp({"-sf", testdata("uas_ring_answer.xml"), "-m", std::to_string(kCalls)}, port, dir_.path());

  for (int i = 0; i < kCalls; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto s = peer->DUA().Invite(ctx, uriAt("service", port), std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    std::vector<int> seen;
    std::string tagAtTrying = "(no 100)";
    AnswerOptions opts;
    opts.OnResponse = [&, dialog = *s](const sip::ResponsePtr& r) -> base::Result<void> {
      seen.push_back(r->StatusCode);
      if (r->StatusCode == 100) {
        auto recorded = dialog->InviteResponse();
        tagAtTrying = recorded && recorded->To() ? std::string(recorded->To()->Params.Get("tag").first) : "";
      }
      return {};
    };
    base::Error e = WaitAnswerIn(GetParam(), **s, ctx, opts).error();
    ASSERT_TRUE(e.ok()) << e.Message();
    EXPECT_EQ(seen, (std::vector<int>{180, 100, 200})) << "call " << i;
    EXPECT_NE(tagAtTrying.find("SIPpTag01"), std::string::npos) << "call " << i << ": " << tagAtTrying;
    ASSERT_TRUE((*s)->Ack(ctx).ok());
    e = (*s)->Bye(ctx).error();
    ASSERT_TRUE(e.ok()) << e.Message();
    cancel();
  }
  EXPECT_EQ(sipp.Wait(), 0);
}

TEST_P(SippAnswerTest, OutgoingCallCancelledWhileRinging) {
  auto peer = TestPeer::Start();
  ASSERT_TRUE(peer);
  int port = FreeUdpPort();
  Sipp sipp({"-sf", testdata("uas_cancel.xml")}, port, dir_.path());

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto s = peer->DUA().Invite(ctx, uriAt("service", port), std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  AnswerOptions opts;
  opts.OnResponse = [&, cancel = cancel](const sip::ResponsePtr& r) -> base::Result<void> {
    if (r->StatusCode == 180) cancel();  // the caller hangs up while it rings
    return {};
  };
  base::Error e = WaitAnswerIn(GetParam(), **s, ctx, opts).error();
  EXPECT_EQ(e, base::ErrCanceled()) << e.Message();
  ASSERT_NE((*s)->InviteResponse(), nullptr);
  EXPECT_EQ((*s)->InviteResponse()->StatusCode, 487);
  EXPECT_EQ((*s)->LoadState(), 0);
  EXPECT_EQ(sipp.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothForms, SippAnswerTest, ::testing::Values(AnswerWait::Blocking, AnswerWait::Async),
                         AnswerWaitName);

// What the callee side's handlers saw.
struct calleeLog {
  std::mutex mu;
  base::Error answerErr;
  bool answered = false;
  base::Duration answerTook{};
  std::atomic<int> acksToHandler{0};
  std::atomic<int> byes{0};
  DialogServerSessionPtr session;
  base::Signal done;
};

void serveCallee(TestPeer& p, const std::shared_ptr<calleeLog>& log,
                 const std::function<base::Result<void>(DialogServerSession&)>& answer) {
  auto cache = std::make_shared<std::shared_ptr<DialogServerCache>>();
  TestPeer* peer = &p;
  p.server->OnInvite([peer, cache, log, answer](const sip::RequestPtr& req, const ServerTxPtr& tx) {
    if (!*cache) *cache = NewDialogServerCache(peer->client, peer->contact);
    auto s = (*cache)->ReadInvite(req, tx);
    if (!s.ok()) {
      (void)tx->Respond(sip::NewResponseFromRequest(*req, 500, "Server Internal Error", std::nullopt));
      return;
    }
    {
      std::lock_guard<std::mutex> lk(log->mu);
      log->session = *s;
    }
    auto t0 = base::Clock::now();
    base::Error e = answer(**s).error();
    std::lock_guard<std::mutex> lk(log->mu);
    log->answerErr = e;
    log->answered = true;
    log->answerTook = base::Clock::now() - t0;
    log->done.Set();
  });
  p.server->OnAck([cache, log](const sip::RequestPtr& req, const ServerTxPtr& tx) {
    log->acksToHandler++;
    if (*cache) (void)(*cache)->ReadAck(req, tx);
  });
  p.server->OnBye([cache, log](const sip::RequestPtr& req, const ServerTxPtr& tx) {
    log->byes++;
    if (*cache) (void)(*cache)->ReadBye(req, tx);
  });
}

TEST_F(SippTest, IncomingCallAnswerIsResentUntilAckThenHungUpByPeer) {
  auto log = std::make_shared<calleeLog>();
  auto peer = TestPeer::Start([&](TestPeer& p) {
    serveCallee(p, log, [](DialogServerSession& s) -> base::Result<void> {
      if (auto e = s.Respond(180, "Ringing", std::nullopt); !e.ok()) return e.error();
      return s.RespondSDP(std::string("v=0\r\n"));
    });
  });
  ASSERT_TRUE(peer);
  int port = FreeUdpPort();
  Sipp sipp({"-sf", testdata("uac_answered.xml"), peer->HostPort()}, port, dir_.path());
  EXPECT_EQ(sipp.Wait(), 0);
  ASSERT_TRUE(log->done.WaitFor(5s));
  std::lock_guard<std::mutex> lk(log->mu);
  EXPECT_TRUE(log->answerErr.ok()) << log->answerErr.Message();
  ASSERT_NE(log->session, nullptr);
  ASSERT_TRUE(log->session->Context().Done().WaitFor(5s));
  EXPECT_EQ(log->session->LoadState(), sip::DialogStateEnded);
  EXPECT_EQ(log->byes.load(), 1);
  // The 200 to the INVITE was sent more than once before sipp's ACK, plus the 200 to the BYE.
  EXPECT_GE(sipp.CountLines("SIP/2.0 200 OK"), 3);
}

TEST_F(SippTest, IncomingCallRefusedAndAckAbsorbed) {
  auto log = std::make_shared<calleeLog>();
  auto peer = TestPeer::Start([&](TestPeer& p) {
    serveCallee(p, log, [](DialogServerSession& s) { return s.Respond(486, "Busy Here", std::nullopt); });
  });
  ASSERT_TRUE(peer);
  int port = FreeUdpPort();
  Sipp sipp({"-sf", testdata("uac_refused.xml"), peer->HostPort()}, port, dir_.path());
  EXPECT_EQ(sipp.Wait(), 0);
  ASSERT_TRUE(log->done.WaitFor(5s));
  std::lock_guard<std::mutex> lk(log->mu);
  EXPECT_TRUE(log->answerErr.ok()) << log->answerErr.Message();
  EXPECT_EQ(log->session->LoadState(), sip::DialogStateEnded);
  EXPECT_EQ(log->acksToHandler.load(), 0);
  // Ended by the ACK, well before the transaction would have given up on it.
  EXPECT_LT(log->answerTook, 64 * sip::T1.Get());
}

TEST_F(SippTest, ARefusalReturnsOnceSentWhenTheCallerNeverAcks) {
  auto log = std::make_shared<calleeLog>();
  auto peer = TestPeer::Start(
      [&](TestPeer& p) { serveCallee(p, log, [](DialogServerSession& s) { return s.Refuse(486, "Busy Here"); }); });
  ASSERT_TRUE(peer);
  int port = FreeUdpPort();
  Sipp sipp({"-sf", testdata("uac_refused_no_ack.xml"), peer->HostPort()}, port, dir_.path());
  EXPECT_EQ(sipp.Wait(), 0);
  ASSERT_TRUE(log->done.WaitFor(5s));
  std::lock_guard<std::mutex> lk(log->mu);
  EXPECT_TRUE(log->answerErr.ok()) << log->answerErr.Message();
  // Not held until Timer H: the transaction waits for the ACK on its own.
  EXPECT_LT(log->answerTook, 64 * sip::T1.Get() / 2);
  EXPECT_NE(log->session->LoadState(), sip::DialogStateEnded);
  EXPECT_EQ(log->acksToHandler.load(), 0);
}

TEST_F(SippTest, OptionsWithoutHandlerIsRefused405) {
  auto peer = TestPeer::Start();
  ASSERT_TRUE(peer);
  int port = FreeUdpPort();
  Sipp sipp({"-sf", testdata("uac_options.xml"), peer->HostPort()}, port, dir_.path());
  EXPECT_EQ(sipp.Wait(), 0);
}

}  // namespace
}  // namespace braxo
