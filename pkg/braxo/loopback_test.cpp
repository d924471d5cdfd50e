// Two user agents of ours calling each other over UDP on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "pkg/base/scope.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/braxo/dialog_client.hpp"
#include "pkg/braxo/dialog_server.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/testing_peer.hpp"

namespace braxo {
namespace {

using namespace std::chrono_literals;

// The callee's side: a server dialog cache and what its handlers saw. The
// handlers hold it only while they run (a handler may still be finishing
// when the test ends).
struct Callee : std::enable_shared_from_this<Callee> {
  std::shared_ptr<DialogServerCache> cache;
  std::function<base::Result<void>(const sip::RequestPtr&, const ServerTxPtr&, DialogServerSession&)> answer;
  std::mutex mu;
  DialogServerSessionPtr session;
  base::Error answerErr;
  base::Duration answerTook{};
  base::Signal answered;
  base::Error byeErr;
  base::Signal byeRead;
  // When set, a BYE gets this answer instead of the dialog cache's (0: none).
  std::optional<int> byeStatus;
  std::atomic<int> byes{0};  // BYEs received

  void Serve(TestPeer& p) {
    std::weak_ptr<Callee> w = weak_from_this();
    p.server->OnInvite([w](const sip::RequestPtr& req, const ServerTxPtr& tx) {
      auto self = w.lock();
      if (!self || !self->cache) return;
      auto s = self->cache->ReadInvite(req, tx);
      if (!s.ok()) return;
      {
        std::lock_guard<std::mutex> lk(self->mu);
        self->session = *s;
      }
      decltype(answer) f;
      {
        std::lock_guard<std::mutex> lk(self->mu);
        f = self->answer;
      }
      auto t0 = base::Clock::now();
      base::Error e = f(req, tx, **s).error();
      {
        std::lock_guard<std::mutex> lk(self->mu);
        self->answerErr = e;
        self->answerTook = base::Clock::now() - t0;
      }
      self->answered.Set();
    });
    p.server->OnAck([w](const sip::RequestPtr& req, const ServerTxPtr& tx) {
      if (auto self = w.lock()) (void)self->cache->ReadAck(req, tx);
    });
    p.server->OnBye([w](const sip::RequestPtr& req, const ServerTxPtr& tx) {
      auto self = w.lock();
      if (!self) return;
      self->byes++;
      std::optional<int> status;
      {
        std::lock_guard<std::mutex> lk(self->mu);
        status = self->byeStatus;
      }
      if (status) {
        if (*status > 0) (void)tx->Respond(sip::NewResponseFromRequest(*req, *status, "Bye", std::nullopt));
        return;
      }
      base::Error e = self->cache->ReadBye(req, tx).error();
      {
        std::lock_guard<std::mutex> lk(self->mu);
        self->byeErr = e;
      }
      self->byeRead.Set();
    });
  }
  template <class F>
  void SetAnswer(F f) {
    std::lock_guard<std::mutex> lk(mu);
    answer = std::move(f);
  }
  void SetByeStatus(int status) {
    std::lock_guard<std::mutex> lk(mu);
    byeStatus = status;
  }
  DialogServerSessionPtr Session() {
    std::lock_guard<std::mutex> lk(mu);
    return session;
  }
};

class Loopback : public ::testing::TestWithParam<AnswerWait> {
 protected:
  void SetUp() override {
    sip::ScaleTimersForTest(1, 10);  // T1 50 ms
    callee_ = std::make_shared<Callee>();
    calleePeer_ = TestPeer::Start([this](TestPeer& p) { callee_->Serve(p); });
    ASSERT_TRUE(calleePeer_);
    callee_->cache = NewDialogServerCache(calleePeer_->client, calleePeer_->contact);
    callerPeer_ = TestPeer::Start([this](TestPeer& p) {
      p.server->OnInfo([this](const sip::RequestPtr& req, const ServerTxPtr& tx) {
        std::lock_guard<std::mutex> lk(infoMu_);
        infoCSeqs_.push_back(req->CSeq()->SeqNo);
        (void)tx->Respond(sip::NewResponseFromRequest(*req, 200, "OK", std::nullopt));
      });
      p.server->OnBye([this](const sip::RequestPtr& req, const ServerTxPtr& tx) {
        callerByes_++;
        if (int st = callerByeStatus_.load(); st > 0) {
          (void)tx->Respond(sip::NewResponseFromRequest(*req, st, "Bye", std::nullopt));
        }
      });
    });
    ASSERT_TRUE(callerPeer_);
  }
  void TearDown() override {
    callerPeer_.reset();
    calleePeer_.reset();
  }
  base::Result<void> waitAnswer(DialogClientSession& s, const base::Context& ctx, const AnswerOptions& opts) {
    return WaitAnswerIn(GetParam(), s, ctx, opts);
  }
  sip::Uri calleeUri() const {
    sip::Uri u;
    u.Scheme = "sip";
    u.User = "callee";
    u.Host = "127.0.0.1";
    u.Port = calleePeer_->port;
    return u;
  }

  std::shared_ptr<Callee> callee_;
  std::unique_ptr<TestPeer> calleePeer_;
  std::unique_ptr<TestPeer> callerPeer_;
  std::mutex infoMu_;
  std::vector<uint32_t> infoCSeqs_;
  // The caller's answer to a BYE of the callee (0: none), and the BYEs it got.
  std::atomic<int> callerByeStatus_{405};
  std::atomic<int> callerByes_{0};
};

// A hang-up under way in one of the two forms: the blocking call on a
// thread of its own, or the asynchronous one with its end recorded.
class ByeUnderWay {
 public:
  ByeUnderWay(AnswerWait form, const std::function<base::Result<void>()>& blocking,
              const std::function<void(ByeDone)>& async)
      : caller_(std::this_thread::get_id()) {
    if (form == AnswerWait::Blocking) {
      thread_ = std::thread([this, blocking] { end(blocking()); });
      return;
    }
    async([this](base::Result<void> r) { end(std::move(r)); });
  }
  ~ByeUnderWay() {
    if (thread_.joinable()) thread_.join();
  }
  // Its outcome; ends must be one. onCaller: whether it ended on the thread that started it.
  base::Result<void> Wait(bool& onCaller) {
    done_.Wait();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    EXPECT_EQ(ends_, 1);
    onCaller = onCaller_;
    return out_;
  }

 private:
  void end(base::Result<void> r) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      out_ = std::move(r);
      ++ends_;
      onCaller_ = std::this_thread::get_id() == caller_;
    }
    done_.Set();
  }
  const std::thread::id caller_;
  std::thread thread_;
  std::mutex mu_;
  base::Result<void> out_;
  int ends_ = 0;
  bool onCaller_ = false;
  base::Signal done_;
};

TEST_P(Loopback, CallWithRequestsFromBothSidesEndsByCallersBye) {
  callee_->SetAnswer([](const sip::RequestPtr&, const ServerTxPtr&, DialogServerSession& s) -> base::Result<void> {
    if (auto e = s.Respond(180, "Ringing", std::nullopt); !e.ok()) return e.error();
    return s.RespondSDP(std::string("v=0\r\n"));
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto s = callerPeer_->DUA().Invite(ctx, calleeUri(), std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(waitAnswer(**s, ctx, {}).ok());
  ASSERT_TRUE((*s)->Ack(ctx).ok());
  ASSERT_TRUE(callee_->answered.WaitFor(5s));
  auto srv = callee_->Session();
  ASSERT_NE(srv, nullptr);
  EXPECT_TRUE(callee_->answerErr.ok()) << callee_->answerErr.Message();
  EXPECT_EQ(srv->LoadState(), sip::DialogStateConfirmed);
  EXPECT_EQ(srv->ID(), (*s)->ID());
  EXPECT_EQ(callee_->cache->Len(), 1u);

  // The callee sends two INFOs: its own numbering, which must not make the
  // caller's BYE look old.
  for (int i = 0; i < 2; i++) {
    auto info = sip::NewRequest(sip::INFO, srv->InviteRequest()->Contact()->Address);
    auto r = srv->Do(ctx, info);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->StatusCode, 200);
  }
  {
    std::lock_guard<std::mutex> lk(infoMu_);
    EXPECT_EQ(infoCSeqs_, (std::vector<uint32_t>{2, 3}));
  }
  base::Error e = (*s)->Bye(ctx).error();
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ((*s)->LoadState(), sip::DialogStateEnded);
  ASSERT_TRUE(callee_->byeRead.WaitFor(5s));
  EXPECT_TRUE(callee_->byeErr.ok()) << callee_->byeErr.Message();
  EXPECT_EQ(srv->LoadState(), sip::DialogStateEnded);
  EXPECT_EQ(callee_->cache->Len(), 0u);
  cancel();
}

TEST_P(Loopback, CalleeHangsUpAndCallersCacheReadsTheBye) {
  callee_->SetAnswer([](const sip::RequestPtr&, const ServerTxPtr&, DialogServerSession& s) {
    return s.RespondSDP(std::string("v=0\r\n"));
  });
  auto cache = NewDialogClientCache(callerPeer_->client, callerPeer_->contact);
  std::atomic<int> byes{0};
  base::Signal byeRead;
  base::Error byeErr;
  callerPeer_->server->OnBye([&](const sip::RequestPtr& req, const ServerTxPtr& tx) {
    byes++;
    byeErr = cache->ReadBye(req, tx).error();
    byeRead.Set();
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto s = cache->Invite(ctx, calleeUri(), std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(cache->Len(), 0u);  // only an Established dialog is kept
  ASSERT_TRUE(waitAnswer(**s, ctx, {}).ok());
  EXPECT_EQ(cache->Len(), 1u);
  ASSERT_TRUE((*s)->Ack(ctx).ok());
  ASSERT_TRUE(callee_->answered.WaitFor(5s));
  auto srv = callee_->Session();
  ASSERT_NE(srv, nullptr);

  base::Error e = srv->Bye(ctx).error();
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ(srv->LoadState(), sip::DialogStateEnded);
  EXPECT_EQ(callee_->cache->Len(), 0u);
  ASSERT_TRUE(byeRead.WaitFor(5s));
  EXPECT_TRUE(byeErr.ok()) << byeErr.Message();
  EXPECT_EQ((*s)->LoadState(), sip::DialogStateEnded);
  EXPECT_EQ(cache->Len(), 0u);
  cancel();

  // A BYE of no known dialog is not answered by the cache.
  auto stray = sip::NewRequest(sip::BYE, calleeUri());
  stray->AppendHeader(std::make_shared<sip::CallIDHeader>("nope"));
  auto from = std::make_shared<sip::FromHeader>();
  from->Params = sip::HeaderParams::New();
  from->Params.Add("tag", "a");
  stray->AppendHeader(from);
  auto to = std::make_shared<sip::ToHeader>();
  to->Params = sip::HeaderParams::New();
  to->Params.Add("tag", "b");
  stray->AppendHeader(to);
  EXPECT_EQ(cache->ReadBye(stray, nullptr).error(), ErrDialogDoesNotExists());
  EXPECT_EQ(byes.load(), 1);
}

// A BYE on its way ends the dialog however it is answered: a refusal or no
// answer at all is still reported, marked as a BYE left unanswered.
TEST_P(Loopback, AByeEndsTheDialogHoweverItIsAnswered) {
  callee_->SetAnswer([](const sip::RequestPtr&, const ServerTxPtr&, DialogServerSession& s) {
    return s.RespondSDP(std::string("v=0\r\n"));
  });
  struct Case {
    const char* name;
    int status;  // the callee's answer to the caller's BYE; 0: none
  };
  for (const Case& c : {Case{"answered 200", 200}, Case{"refused 481", 481}, Case{"never answered", 0}}) {
    SCOPED_TRACE(c.name);
    // Set on the callee, not as a new handler: the server is serving, and a
    // late request of the case before may be reading its handlers.
    callee_->SetByeStatus(c.status);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto s = callerPeer_->DUA().Invite(ctx, calleeUri(), std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE(waitAnswer(**s, ctx, {}).ok());
    ASSERT_TRUE((*s)->Ack(ctx).ok());
    // Without an answer the hang-up gives up at its deadline.
    auto [bctx, bcancel] = base::WithTimeout(base::Context::Background(), c.status > 0 ? 10s : 300ms);
    base::Error e = (*s)->Bye(bctx).error();
    bcancel();
    cancel();
    EXPECT_EQ((*s)->LoadState(), sip::DialogStateEnded);
    EXPECT_EQ(e.ok(), c.status == 200) << e.Message();
    EXPECT_EQ(base::As<ErrDialogByeUnanswered>(e) != nullptr, c.status != 200) << e.Message();
    const ErrDialogResponse* refused = base::As<ErrDialogResponse>(e);
    EXPECT_EQ(refused ? refused->Res->StatusCode : 0, c.status == 481 ? 481 : 0);
    EXPECT_EQ(base::Is(e, base::ErrDeadlineExceeded()), c.status == 0) << e.Message();
  }

  // The callee's BYE, refused by a caller that serves no BYE (405): its
  // dialog ends too, and leaves the callee's cache.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto s = callerPeer_->DUA().Invite(ctx, calleeUri(), std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(waitAnswer(**s, ctx, {}).ok());
  ASSERT_TRUE((*s)->Ack(ctx).ok());
  DialogServerSessionPtr srv;
  ASSERT_TRUE(base::Eventually([&] {
    srv = callee_->Session();
    return srv && srv->ID() == (*s)->ID() && srv->LoadState() == sip::DialogStateConfirmed;
  }));
  const size_t cached = callee_->cache->Len();
  base::Error e = srv->Bye(ctx).error();
  cancel();
  EXPECT_NE(base::As<ErrDialogByeUnanswered>(e), nullptr) << e.Message();
  EXPECT_EQ(srv->LoadState(), sip::DialogStateEnded);
  EXPECT_EQ(callee_->cache->Len(), cached - 1);
}

// Either side's BYE, in the form of the suite's parameter (the blocking
// call, or its continuation form): the dialog ends however the BYE is
// answered, the outcome says how, and a continuation never holds the
// caller's thread. A BYE of an ended dialog sends nothing; the callee's BYE
// waits for the ACK of its 2xx.
TEST_P(Loopback, AByeInEitherFormEndsTheDialogAndReportsItsAnswer) {
  callee_->SetAnswer([](const sip::RequestPtr&, const ServerTxPtr&, DialogServerSession& s) {
    return s.RespondSDP(std::string("v=0\r\n"));
  });
  constexpr int kEnded = -1;
  struct Case {
    const char* name;
    bool callee;     // the callee's BYE (else the caller's)
    int status;      // the far end's answer; 0: none, so the BYE's transaction times out; kEnded: ended before
    bool beforeAck;  // the callee hangs up before the caller's ACK
  };
  const Case cases[] = {
      {"caller, answered 200", false, 200, false}, {"caller, refused 481", false, 481, false},
      {"caller, never answered", false, 0, false}, {"caller, dialog ended before", false, kEnded, false},
      {"callee, answered 200", true, 200, false},  {"callee, refused 481", true, 481, false},
      {"callee, never answered", true, 0, false},  {"callee, dialog ended before", true, kEnded, false},
      {"callee, before the ACK", true, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = c.status == kEnded ? 200 : c.status;
    if (c.callee) {
      callerByeStatus_ = status;
    } else {
      callee_->SetByeStatus(status);
    }
    auto timed = base::WithTimeout(base::Context::Background(), 20s);
    const base::Context ctx = timed.first;  // a binding the lambdas below can name
    base::ScopeExit end(timed.second);
    auto s = callerPeer_->DUA().Invite(ctx, calleeUri(), std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE(waitAnswer(**s, ctx, {}).ok());
    if (!c.beforeAck) ASSERT_TRUE((*s)->Ack(ctx).ok());
    const sip::DialogState answered = c.beforeAck ? sip::DialogStateEstablished : sip::DialogStateConfirmed;
    DialogServerSessionPtr srv;
    ASSERT_TRUE(base::Eventually([&] {
      srv = callee_->Session();
      return srv && srv->ID() == (*s)->ID() && srv->LoadState() == answered;
    }));
    Dialog& hangingUp = c.callee ? static_cast<Dialog&>(*srv) : static_cast<Dialog&>(**s);
    if (c.status == kEnded) {
      base::Error first = c.callee ? srv->Bye(ctx).error() : (*s)->Bye(ctx).error();
      ASSERT_TRUE(first.ok()) << first.Message();
    }
    std::atomic<int>& farByes = c.callee ? callerByes_ : callee_->byes;
    const int byesBefore = farByes.load();

    ByeUnderWay bye(
        GetParam(), [&] { return c.callee ? srv->Bye(ctx) : (*s)->Bye(ctx); },
        [&](ByeDone done) {
          if (c.callee) return srv->ByeThen(ctx, std::move(done));
          (*s)->ByeThen(ctx, std::move(done));
        });
    if (c.beforeAck) {
      EXPECT_EQ(farByes.load(), byesBefore);  // held until the ACK
      ASSERT_TRUE((*s)->Ack(ctx).ok());
    }
    bool onCaller = false;
    base::Error e = bye.Wait(onCaller).error();

    EXPECT_EQ(hangingUp.LoadState(), sip::DialogStateEnded);
    EXPECT_EQ(e.ok(), status == 200) << e.Message();
    EXPECT_EQ(base::As<ErrDialogByeUnanswered>(e) != nullptr, status != 200) << e.Message();
    const ErrDialogResponse* refused = base::As<ErrDialogResponse>(e);
    EXPECT_EQ(refused ? refused->Res->StatusCode : 0, status == 200 ? 0 : status);
    EXPECT_EQ(base::Is(e, sip::ErrTransactionTimeout()), status == 0) << e.Message();
    if (c.status == kEnded) {
      EXPECT_EQ(farByes.load(), byesBefore);  // nothing sent
    } else {
      EXPECT_TRUE(base::Eventually([&] { return farByes.load() >= byesBefore + 1; }));
      EXPECT_FALSE(GetParam() == AnswerWait::Async && onCaller);
    }
  }
}

TEST_P(Loopback, AnswerWithoutAckGivesUpWithError) {
  callee_->SetAnswer([](const sip::RequestPtr&, const ServerTxPtr&, DialogServerSession& s) {
    return s.RespondSDP(std::string("v=0\r\n"));
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto s = callerPeer_->DUA().Invite(ctx, calleeUri(), std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(waitAnswer(**s, ctx, {}).ok());  // and no ACK
  ASSERT_TRUE(callee_->answered.WaitFor(10s));
  std::lock_guard<std::mutex> lk(callee_->mu);
  EXPECT_EQ(callee_->answerErr.Message(), "No ACK received");
  EXPECT_GE(callee_->answerTook, 60 * sip::T1.Get());
  EXPECT_EQ(callee_->session->LoadState(), sip::DialogStateEstablished);
  cancel();
}

TEST_P(Loopback, LateAnswerAfterCallerGaveUpIsAcknowledgedAndEnded) {
  // The caller waits 64 T1 after its CANCEL for the INVITE's final answer:
  // at the full T1 a loaded machine's late 2xx still comes within it.
  sip::SetDefaultTimers();
  callee_->SetAnswer([](const sip::RequestPtr&, const ServerTxPtr&, DialogServerSession& s) {
    return s.RespondSDP(std::string("v=0\r\n"));
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = callerPeer_->DUA().Invite(ctx, calleeUri(), std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  cancel();  // given up before any answer
  base::Error e = waitAnswer(**s, ctx, {}).error();
  if (e.ok()) {
    // The 2xx was taken before the context's end (either may be taken first).
    EXPECT_EQ((*s)->LoadState(), sip::DialogStateEstablished);
    auto [c2, cancel2] = base::WithTimeout(base::Context::Background(), 5s);
    EXPECT_TRUE((*s)->Ack(c2).ok());
    EXPECT_TRUE((*s)->Bye(c2).ok());
    cancel2();
  } else if (base::HasPrefix(e.Message(), "non provisional response received during CANCEL. resp=SIP/2.0 200 OK")) {
    // The 2xx came first: it was acknowledged and the call ended with a BYE.
    EXPECT_EQ((*s)->LoadState(), 0);
    ASSERT_TRUE(callee_->byeRead.WaitFor(30s));
    EXPECT_TRUE(callee_->byeErr.ok()) << callee_->byeErr.Message();
  } else {
    // The automatic 100 Trying came first, so the INVITE was cancelled.
    EXPECT_EQ(e, base::ErrCanceled()) << e.Message();
    EXPECT_EQ((*s)->LoadState(), 0);
  }
  ASSERT_NE(callee_->Session(), nullptr);
  EXPECT_TRUE(callee_->Session()->Context().Done().WaitFor(30s));
  EXPECT_EQ(callee_->Session()->LoadState(), sip::DialogStateEnded);
  EXPECT_TRUE(callee_->answered.WaitFor(30s));
}

TEST_P(Loopback, InviteAnswersOneDigestChallenge) {
  struct Case {
    bool alwaysChallenge;
    std::string password;
    int wantStatus;  // 0: answered
  } cases[] = {{false, "secret", 0}, {true, "secret", 401}, {false, "", 401}};
  for (const auto& c : cases) {
    std::atomic<int> invites{0};
    callee_->SetAnswer(
        [&](const sip::RequestPtr& req, const ServerTxPtr& tx, DialogServerSession& s) -> base::Result<void> {
          invites++;
          if (c.alwaysChallenge || !req->GetHeader("Authorization")) {
            auto res = sip::NewResponseFromRequest(*req, 401, "Unauthorized", std::nullopt);
            res->AppendHeader(
                sip::NewHeader("WWW-Authenticate", R"(Digest realm="calvox.test", nonce="n0nce", qop="auth")"));
            return tx->Respond(res);
          }
          return s.RespondSDP(std::string("v=0\r\n"));
        });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto s = callerPeer_->DUA().Invite(ctx, calleeUri(), std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    std::string branch1 =
        (*s)->WithInviteRequest([](sip::Request& r) { return std::string(r.Via()->Params.Get("branch").first); });
    AnswerOptions opts;
    opts.Username = "alice";
    opts.Password = c.password;
    base::Error e = waitAnswer(**s, ctx, opts).error();
    if (c.wantStatus == 0) {
      ASSERT_TRUE(e.ok()) << e.Message();
      EXPECT_EQ(invites.load(), 2);
      (*s)->WithInviteRequest([&](sip::Request& r) {
        EXPECT_EQ(r.CSeq()->SeqNo, 2u);
        EXPECT_EQ(r.GetHeaders("Via").size(), 1u);
        EXPECT_NE(std::string(r.Via()->Params.Get("branch").first), branch1);
        EXPECT_NE(r.GetHeader("Authorization"), nullptr);
      });
      EXPECT_TRUE((*s)->Ack(ctx).ok());
      EXPECT_TRUE((*s)->Bye(ctx).ok());
    } else {
      const ErrDialogResponse* dr = base::As<ErrDialogResponse>(e);
      ASSERT_NE(dr, nullptr) << e.Message();
      EXPECT_EQ(dr->Res->StatusCode, c.wantStatus);
      EXPECT_EQ(invites.load(), c.password.empty() ? 1 : 2);
    }
    cancel();
  }
}

// How the wait ends, for each way the callee or the caller ends it.
TEST_P(Loopback, TheWaitEndsAsTheAnswerOrTheCallerSays) {
  enum class Callee { Busy, RingsAndHolds };
  enum class OnRinging { Nothing, Refuse, Cancel, ForceCancel };
  struct Case {
    const char* name;
    Callee callee;
    OnRinging onRinging;
    int wantStatus;           // the ErrDialogResponse's, or 0
    const base::Error* want;  // matched with base::Is when not null
    bool wantCancel;          // the callee saw a CANCEL
    int wantLast;             // the INVITE's last recorded answer
  };
  const base::Error refused = base::New("not this call");
  const Case cases[] = {
      {"busy", Callee::Busy, OnRinging::Nothing, 486, nullptr, false, 486},
      {"ringing refused by OnResponse", Callee::RingsAndHolds, OnRinging::Refuse, 0, &refused, false, 180},
      {"cancelled while ringing", Callee::RingsAndHolds, OnRinging::Cancel, 0, &base::ErrCanceled(), true, 487},
      {"force-cancelled while ringing", Callee::RingsAndHolds, OnRinging::ForceCancel, 0, &base::ErrCanceled(), false,
       180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancels = std::make_shared<std::atomic<int>>(0);
    callee_->SetAnswer([this, c, cancels](const sip::RequestPtr& req, const ServerTxPtr& tx,
                                          DialogServerSession& s) -> base::Result<void> {
      if (c.callee == Callee::Busy)
        return tx->Respond(sip::NewResponseFromRequest(*req, 486, "Busy Here", std::nullopt));
      tx->OnCancel([cancels](const sip::RequestPtr&) { (*cancels)++; });
      calleePeer_->server->KeepTransaction(tx);
      return s.Respond(180, "Ringing", std::nullopt);
    });
    auto [parent, cancelAll] = base::WithTimeout(base::Context::Background(), 10s);
    auto [ctx, cancel] =
        c.onRinging == OnRinging::ForceCancel ? WithWaitAnswerForceCancel(parent) : base::WithCancel(parent);
    auto s = callerPeer_->DUA().Invite(ctx, calleeUri(), std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    AnswerOptions opts;
    opts.OnResponse = [&c, &refused, cancel = cancel](const sip::ResponsePtr& r) -> base::Result<void> {
      if (r->StatusCode != 180) return {};
      if (c.onRinging == OnRinging::Refuse) return refused;
      if (c.onRinging != OnRinging::Nothing) cancel();
      return {};
    };
    base::Error e = waitAnswer(**s, ctx, opts).error();
    const ErrDialogResponse* dr = base::As<ErrDialogResponse>(e);
    EXPECT_EQ(dr ? dr->Res->StatusCode : 0, c.wantStatus) << e.Message();
    if (c.want) EXPECT_TRUE(base::Is(e, *c.want)) << e.Message();
    EXPECT_EQ((*s)->LoadState(), 0);
    ASSERT_NE((*s)->InviteResponse(), nullptr);
    EXPECT_EQ((*s)->InviteResponse()->StatusCode, c.wantLast);
    // The INVITE's transaction ended with the wait.
    EXPECT_TRUE((*s)->InviteTx()->Done().WaitFor(5s));
    EXPECT_EQ(cancels->load() > 0, c.wantCancel);
    cancel();
    cancelAll();
  }
}

// A far end that takes the INVITE and never answers: the wait ends with the
// transaction (Timer B).
TEST_P(Loopback, AnInviteNobodyAnswersEndsWithItsTransaction) {
  base::HostAddr la;
  la.ip = base::IpAddr::V4Loopback();
  auto mute = base::UdpSocket::Listen("udp4", la);
  ASSERT_TRUE(mute.ok());
  sip::Uri target = calleeUri();
  target.Port = (*mute)->LocalAddr().port;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto s = callerPeer_->DUA().Invite(ctx, target, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  base::Error e = waitAnswer(**s, ctx, {}).error();
  EXPECT_TRUE(base::Is(e, sip::ErrTransactionTerminated())) << e.Message();
  EXPECT_TRUE(base::Is(e, sip::ErrTransactionTimeout())) << e.Message();
  EXPECT_EQ((*s)->InviteResponse(), nullptr);
  cancel();
}

INSTANTIATE_TEST_SUITE_P(BothForms, Loopback, ::testing::Values(AnswerWait::Blocking, AnswerWait::Async),
                         AnswerWaitName);

}  // namespace
}  // namespace braxo

namespace braxo {
namespace {

// Many calls ringing at once hold no thread each: neither the callers'
// asynchronous waits nor the callee's kept INVITE transactions.
TEST(LoopbackRinging, ManyCallsRingingAtOnceAddNoThreadPerCall) {
  // At the full T1: the CANCELs of many calls on a loaded machine still come
  // back within their transactions' 64 T1.
  sip::SetDefaultTimers();
  constexpr int kCalls = 64;
  base::SetTaskIdleRetire(std::chrono::milliseconds(100));
  base::ScopeExit restoreRetire([] { base::SetTaskIdleRetire(std::chrono::seconds(2)); });
  auto callee = TestPeer::Start([](TestPeer& p) {
    Server* server = p.server.get();
    p.server->OnInvite([server](const sip::RequestPtr& req, const ServerTxPtr& tx) {
      server->KeepTransaction(tx);
      (void)tx->Respond(sip::NewResponseFromRequest(*req, 180, "Ringing", std::nullopt));
    });
  });
  ASSERT_TRUE(callee);
  auto caller = TestPeer::Start();
  ASSERT_TRUE(caller);

  struct tally {
    std::atomic<int> ringing{0};
    std::atomic<int> ended{0};
    std::atomic<int> canceled{0};
    std::mutex mu;
    std::string other;  // the first other end
    base::Signal allRinging;
    base::Signal allEnded;
  };
  auto t = std::make_shared<tally>();
  const int before = base::ProcessThreads();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<DialogClientSessionPtr> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto s = caller->DUA().Invite(ctx, callee->Target(), std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    AnswerOptions opts;
    opts.OnResponse = [t](const sip::ResponsePtr& r) -> base::Result<void> {
      if (r->StatusCode == 180 && ++t->ringing == kCalls) t->allRinging.Set();
      return {};
    };
    (*s)->WaitAnswerAsync(ctx, opts, [t](base::Result<void> r) {
      if (base::Is(r.error(), base::ErrCanceled())) {
        t->canceled++;
      } else {
        std::lock_guard<std::mutex> lk(t->mu);
        if (t->other.empty()) t->other = r.ok() ? "answered" : r.error().Message();
      }
      if (++t->ended == kCalls) t->allEnded.Set();
    });
    calls.push_back(*s);
  }
  ASSERT_TRUE(t->allRinging.WaitFor(20s)) << t->ringing.load();
  int ringing = 0;
  EXPECT_TRUE(ThreadsSettleBelow(before + kCalls / 2, ringing))
      << "threads before " << before << ", while ringing " << ringing;
  // Hanging up cancels every call; each ends as cancelled.
  cancel();
  ASSERT_TRUE(t->allEnded.WaitFor(20s)) << t->ended.load();
  EXPECT_EQ(t->canceled.load(), kCalls) << t->other;
  for (const auto& s : calls) EXPECT_EQ(s->InviteResponse()->StatusCode, 487);
}

// An answer given on the read task (RespondSDPThen) holds no thread while it
// waits: its 2xx is re-sent by timers, and it is settled once, by the ACK or
// by giving up after 64 T1 without one.
TEST(LoopbackAnswerThen, AnAnswerOnTheReadTaskIsSettledOnceByItsAckOrGivesUp) {
  sip::ScaleTimersForTest(1, 10);  // T1 50 ms
  // What one call's answer came to.
  struct outcome {
    std::mutex mu;
    std::vector<base::Error> results;
    DialogServerSessionPtr session;
    base::Signal settled;
  };
  std::mutex curMu;
  std::shared_ptr<outcome> cur;
  std::shared_ptr<DialogServerCache> cache;
  auto callee = TestPeer::Start([&](TestPeer& p) {
    Server* server = p.server.get();
    p.server->OnRequestNonBlocking(sip::INVITE, [&, server](const sip::RequestPtr& req, const ServerTxPtr& tx) {
      std::shared_ptr<outcome> out;
      {
        std::lock_guard<std::mutex> lk(curMu);
        out = cur;
      }
      auto s = cache->ReadInvite(req, tx);
      if (!out || !s.ok()) return;
      {
        std::lock_guard<std::mutex> lk(out->mu);
        out->session = *s;
      }
      server->KeepTransaction(tx);
      (*s)->RespondSDPThen(std::string("v=0\r\n"), [out](base::Result<void> r) {
        {
          std::lock_guard<std::mutex> lk(out->mu);
          out->results.push_back(r.error());
        }
        out->settled.Set();
      });
    });
    p.server->OnRequestNonBlocking(
        sip::ACK, [&](const sip::RequestPtr& req, const ServerTxPtr& tx) { (void)cache->ReadAck(req, tx); });
  });
  ASSERT_TRUE(callee);
  cache = NewDialogServerCache(callee->client, callee->contact);
  auto caller = TestPeer::Start();
  ASSERT_TRUE(caller);

  for (bool ack : {true, false}) {
    SCOPED_TRACE(ack ? "acknowledged" : "never acknowledged");
    auto out = std::make_shared<outcome>();
    {
      std::lock_guard<std::mutex> lk(curMu);
      cur = out;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto s = caller->DUA().Invite(ctx, callee->Target(), std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE((*s)->WaitAnswer(ctx, {}).ok());
    auto again = std::make_shared<std::atomic<int>>(0);
    (*s)->InviteTx()->OnRetransmission([again](const sip::ResponsePtr& r) {
      if (r->StatusCode == 200) (*again)++;
    });
    if (ack) {
      ASSERT_TRUE((*s)->Ack(ctx).ok());
    }
    ASSERT_TRUE(out->settled.WaitFor(20s));
    std::lock_guard<std::mutex> lk(out->mu);
    ASSERT_EQ(out->results.size(), 1u);
    if (ack) {
      EXPECT_TRUE(out->results[0].ok()) << out->results[0].Message();
      EXPECT_EQ(out->session->LoadState(), sip::DialogStateConfirmed);
    } else {
      EXPECT_EQ(out->results[0].Message(), "No ACK received");
      EXPECT_EQ(out->session->LoadState(), sip::DialogStateEstablished);
      EXPECT_GE(again->load(), 2) << "the 2xx is re-sent until the wait gives up";
    }
    cancel();
  }
}

class LoopbackRaw : public ::testing::TestWithParam<AnswerWait> {};

// A bare UDP peer that answers the INVITE with 200, and after the ACK sends
// the very same 200 again: the caller must send the same ACK again.
TEST_P(LoopbackRaw, RetransmittedAnswerGetsTheSameAck) {
  sip::ScaleTimersForTest(1, 10);
  base::HostAddr la;
  la.ip = base::IpAddr::V4Loopback();
  auto sock = base::UdpSocket::Listen("udp4", la);
  ASSERT_TRUE(sock.ok());
  int port = (*sock)->LocalAddr().port;
  (*sock)->SetReadDeadline(base::Clock::now() + 10s);
  std::vector<std::string> acks;
  std::thread uas([&] {
    std::vector<char> buf(65535);
    auto parser = sip::NewParser();
    auto read = [&](const std::string& method, base::HostAddr& from) -> sip::RequestPtr {
      for (;;) {
        auto p = (*sock)->ReadFrom(buf.data(), buf.size());
        if (!p.ok()) return nullptr;
        from = p->from;
        auto m = parser->ParseSIP(std::string_view(buf.data(), p->n));
        if (!m.ok() || !(*m)->IsRequest()) continue;
        auto r = std::static_pointer_cast<sip::Request>(*m);
        if (r->Method == method) {
          if (method == sip::ACK) acks.emplace_back(buf.data(), p->n);
          return r;
        }
      }
    };
    base::HostAddr from;
    auto inv = read(sip::INVITE, from);
    if (!inv) return;
    auto res = sip::NewResponseFromRequest(*inv, 200, "OK", std::nullopt);
    auto contact = std::make_shared<sip::ContactHeader>();
    contact->Address.Host = "127.0.0.1";
    contact->Address.Port = port;
    res->AppendHeader(contact);
    std::string wire = res->String();
    (void)(*sock)->WriteTo(wire.data(), wire.size(), from);
    if (!read(sip::ACK, from)) return;
    (void)(*sock)->WriteTo(wire.data(), wire.size(), from);
    (void)read(sip::ACK, from);
  });

  auto caller = TestPeer::Start();
  ASSERT_TRUE(caller);
  sip::Uri target;
  target.Scheme = "sip";
  target.User = "callee";
  target.Host = "127.0.0.1";
  target.Port = port;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto s = caller->DUA().Invite(ctx, target, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  base::Error e = WaitAnswerIn(GetParam(), **s, ctx, {}).error();
  EXPECT_TRUE(e.ok()) << e.Message();
  EXPECT_TRUE((*s)->Ack(ctx).ok());
  uas.join();
  cancel();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0], acks[1]);
  EXPECT_NE(acks[0].find("CSeq: 1 ACK"), std::string::npos) << acks[0];
  EXPECT_EQ((*s)->LoadState(), sip::DialogStateConfirmed);
}

INSTANTIATE_TEST_SUITE_P(BothForms, LoopbackRaw, ::testing::Values(AnswerWait::Blocking, AnswerWait::Async),
                         AnswerWaitName);

}  // namespace
}  // namespace braxo
