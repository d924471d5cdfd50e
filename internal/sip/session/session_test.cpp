// The two dialog sessions against sipp on loopback as the PBX.
#include "internal/sip/session/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/utils/string.hpp"
#include "pkg/base/scope.hpp"
#include "pkg/braxo/testing_peer.hpp"

namespace calvox::sip::session {
namespace {

using namespace std::chrono_literals;
namespace bsip = braxo::sip;

std::string testdata(const std::string& name) { return std::string(SESSION_TESTDATA_DIR) + "/" + name; }

// The user part is "service" for sipp as the called side, "alice" for this side and "1003" for a
// transfer target; the host is loopback throughout, so the tests leave the machine's network
// alone.
bsip::Uri uriAt(const std::string& user, int port) {
  bsip::Uri u;
  u.User = user;
  u.Host = "127.0.0.1";
  u.Port = port;
  return u;
}

// A file that can't be opened gives an empty string and no error, so this can be streamed into a
// failure message even when sipp wrote no errors.log.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

const std::string kOffer =
    "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=pjmedia\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 101\r\na=sendrecv\r\n";
// The same session as kOffer put on hold: the version in the o= line goes from 1 to 2, as SDP
// wants for a changed description, and the direction from sendrecv to sendonly.
const std::string kHoldOffer =
    "v=0\r\no=alice 1 2 IN IP4 127.0.0.1\r\ns=pjmedia\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 101\r\na=sendonly\r\n";
// Passed to CloseWithReason as the complete value of the "Reason" header; Close takes no reason,
// so the tests use both forms of the BYE.
const std::string kNoRtpReason = "Q.850;cause=location;text=\"No RTP stream\"";

class SessionSippTest : public ::testing::Test {
 protected:
  // When sipp is absent the skip returns before the timers are touched. gtest then leaves out the
  // test body but still runs TearDown, which only sets the defaults again.
  void SetUp() override {
    if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    // A tenth of the usual 500 ms, so retransmissions come quickly and a transaction gives up
    // after 64 T1 = 3.2 s instead of 32 s. The setting belongs to the library and not to the
    // fixture, hence the reset in TearDown.
    bsip::ScaleTimersForTest(1, 10);  // T1 50 ms
  }
  void TearDown() override { bsip::SetDefaultTimers(); }
  base::TempDir dir_;  // sipp's files, kept for a failed test
};

// What the INVITE's callbacks saw, in order.
struct inviteLog {
  // Guards events and failure: the callbacks run on a pool task while the test reads from its own
  // thread.
  std::mutex mu;
  std::vector<std::string> events;
  base::Error failure;
  // Set by OnAnswered and OnFailed alike, and after the event has been added. A call that fails
  // therefore ends the wait at once, and the list is complete for a test woken by it.
  base::Signal done;

  void add(std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(std::move(e));
  }
  // self must be the pointer that owns this object. Each callback keeps a copy of it, so the log
  // outlives a test body that returns early on a failed ASSERT.
  types::InviteCallbacks callbacks(const std::shared_ptr<inviteLog>& self) {
    types::InviteCallbacks cb;
    cb.OnRinging = [self](int code) { self->add("ringing " + std::to_string(code)); };
    cb.OnEarlyMedia = [self](const base::Context&, const bsip::ResponsePtr& r) {
      self->add("early media " + std::to_string(r->StatusCode));
    };
    cb.OnAnswered = [self](const base::Context&, const bsip::ResponsePtr& r) {
      self->add("answered " + std::to_string(r->StatusCode));
      self->done.Set();
    };
    cb.OnFailed = [self](const base::Context&, const base::Error& e) {
      {
        // The inner block releases mu before add() takes it again; std::mutex is not recursive, so
        // holding it across that call would deadlock.
        std::lock_guard<std::mutex> lk(self->mu);
        self->failure = e;
      }
      self->add("failed");
      self->done.Set();
    };
    return cb;
  }
};

// sipp plays its scenario step by step, so the requests below have to keep their order: INFO, two
// REFERs, the re-INVITE, then the BYE. Changing one means changing uas_dialog.xml too.
TEST_F(SessionSippTest, OutgoingDialogAnswersChallengeThenCarriesRequestsAndByeWithReason) {
  auto peer = braxo::TestPeer::Start();
  ASSERT_TRUE(peer);
  int port = braxo::FreeUdpPort();
  braxo::Sipp sipp({"-sf", testdata("uas_dialog.xml")}, port, dir_.path());

  auto cfg = std::make_shared<types::SipConfig>();
  // Needed for the digest retry that the checks on the INVITE rely on; the other outgoing tests
  // meet no challenge and pass a null config.
  cfg->UserName = "alice";
  cfg->Password = "secret";
  auto s = NewOutgoingSession(base::Logger(), peer->DUA(), uriAt("service", port), cfg);
  // Before InviteAsync there is no Call-ID, no INVITE to copy and no answer wait to end, so the
  // CANCEL has to be an error.
  EXPECT_EQ(s->GetId(), "");
  EXPECT_EQ(s->GetRequest(), nullptr);
  EXPECT_FALSE(s->SendRequest(base::Context::Background(), "CANCEL").ok());

  auto callId = std::make_shared<bsip::CallIDHeader>(utils::GenerateRandomTag());
  auto log = std::make_shared<inviteLog>();
  auto callbacks = log->callbacks(log);
  // When the ringing is reported, the ringing dialog's To tag is already
  // recorded: a REFER with Replaces sent at once can name it.
  auto tagAtRinging = std::make_shared<std::string>();
  // The init-capture copies the logging callback before the assignment replaces it, so the event
  // is still recorded. Asking the session from inside the callback can't deadlock, since mu_ is
  // not held while callbacks run.
  callbacks.OnRinging = [ringing = callbacks.OnRinging, s, tagAtRinging](int code) {
    if (auto res = s->GetInviteResponse(); res && res->To()) *tagAtRinging = res->To()->Params.Get("tag").first;
    ringing(code);
  };
  // Success here only means that the INVITE went out; how the call fares comes through the
  // callbacks.
  auto r = s->InviteAsync(base::Context::Background(), kOffer, callId, callbacks);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(s->GetId(), callId->Text());
  ASSERT_TRUE(log->done.WaitFor(10s));
  {
    std::lock_guard<std::mutex> lk(log->mu);
    // The whole list is compared, so this also shows that the digest challenge is handled inside
    // the session and reaches none of the callbacks.
    EXPECT_EQ(log->events, (std::vector<std::string>{"ringing 180", "early media 183", "answered 200"}));
  }
  EXPECT_NE(s->GetEarlyMediaSDP().find("s=early"), std::string::npos);
  // Written on the callback's task without a lock. Reading it is in order because callbacks run
  // one after another and done was set by a later one.
  EXPECT_NE(tagAtRinging->find("SIPpTag02"), std::string::npos) << *tagAtRinging;

  // The INVITE as last sent: the challenge's answer, CSeq 2, no To tag.
  auto inv = s->GetRequest();
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(inv->CSeq()->SeqNo, 2u);
  EXPECT_NE(inv->GetHeader("Proxy-Authorization"), nullptr);
  EXPECT_FALSE(inv->To()->Params.Get("tag").second);
  // The retry after the challenge raises the CSeq but stays in the same call, so the Call-ID given
  // to InviteAsync must survive it.
  EXPECT_EQ(inv->CallID()->Text(), callId->Text());
  // The answer carries the remote tag.
  auto answer = s->GetInviteResponse();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->StatusCode, 200);
  EXPECT_NE(std::string(answer->To()->Params.Get("tag").first).find("SIPpTag02"), std::string::npos);

  auto ctx = base::Context::Background();
  auto info = s->SendInfo(ctx, "application/dtmf-relay", "Signal=5\r\nDuration=200\r\n");
  EXPECT_TRUE(info.ok()) << info.error().Message();
  bsip::Uri target = uriAt("1003", 5060);
  auto t1 = s->Transfer(ctx, target);
  ASSERT_TRUE(t1.ok()) << t1.error().Message();
  EXPECT_EQ((*t1)->StatusCode, 202);
  // A refused REFER is still a successful exchange: Transfer returns the 603 as its value, and
  // ok() alone doesn't tell whether the transfer was accepted.
  auto t2 = s->Transfer(ctx, target);
  ASSERT_TRUE(t2.ok()) << t2.error().Message();
  EXPECT_EQ((*t2)->StatusCode, 603);
  auto re = s->SendReinvite(ctx, kHoldOffer);
  ASSERT_TRUE(re.ok()) << re.error().Message();
  EXPECT_EQ((*re)->StatusCode, 200);
  auto bye = s->CloseWithReason(ctx, kNoRtpReason);
  EXPECT_TRUE(bye.ok()) << bye.error().Message();
  EXPECT_EQ(s->GetSession()->LoadState(), bsip::DialogStateEnded);
  // A dialog that has ended takes no second BYE.
  EXPECT_TRUE(s->Close(ctx).ok());
  // sipp exits with 0 only when its scenario went through, so this covers what the session's own
  // results can't show, such as the requests as the far end received them.
  EXPECT_EQ(sipp.Wait(), 0) << readFile(dir_.File("errors.log"));
}

// A far end answering a retransmitted INVITE sends its provisional responses
// again: each is reported once, whenever the repeat comes, while a 183 with
// new early media is reported again.
TEST_F(SessionSippTest, OutgoingDialogReportsARepeatedProvisionalResponseOnce) {
  auto peer = braxo::TestPeer::Start();
  ASSERT_TRUE(peer);
  int port = braxo::FreeUdpPort();
  braxo::Sipp sipp({"-sf", testdata("uas_repeated_provisionals.xml")}, port, dir_.path());
  auto s = NewOutgoingSession(base::Logger(), peer->DUA(), uriAt("service", port), nullptr);
  auto log = std::make_shared<inviteLog>();
  auto callId = std::make_shared<bsip::CallIDHeader>(utils::GenerateRandomTag());
  auto ctx = base::Context::Background();
  auto r = s->InviteAsync(ctx, kOffer, callId, log->callbacks(log));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(log->done.WaitFor(10s));
  {
    std::lock_guard<std::mutex> lk(log->mu);
    // Two 183s are expected because their bodies differ ("s=early-2" in the later one), while a
    // 183 or 180 equal to the last of its status is dropped.
    EXPECT_EQ(log->events,
              (std::vector<std::string>{"ringing 180", "early media 183", "early media 183", "answered 200"}));
  }
  // New early media replaces the earlier body, so the getter must give the second one.
  EXPECT_NE(s->GetEarlyMediaSDP().find("s=early-2"), std::string::npos) << s->GetEarlyMediaSDP();
  EXPECT_TRUE(s->Close(ctx).ok());
  EXPECT_EQ(sipp.Wait(), 0) << readFile(dir_.File("errors.log"));
}

// The callee side: the INVITE handler of the peer drives an incoming session.
struct calleeRun {
  // Guards session and answerErr, which the INVITE handler writes and the test reads.
  std::mutex mu;
  std::shared_ptr<IncomingSession> session;
  base::Error answerErr;
  base::Signal answered;
  // Set after afterAnswer has returned, so whatever that function recorded is complete once this
  // is seen.
  base::Signal done;
};

// Makes the peer a called side: the INVITE handler rings, answers and then hands the session to
// afterAnswer on another task. The ACK and BYE handlers must use the same cache as the INVITE
// handler, as that is where the dialog is found.
void serveIncoming(braxo::TestPeer& p, const std::shared_ptr<calleeRun>& run,
                   std::function<void(IncomingSession&, calleeRun&)> afterAnswer) {
  // A pointer to the pointer: getCache is copied into three handlers, and every copy has to see
  // the cache that the first call creates.
  auto cache = std::make_shared<std::shared_ptr<braxo::DialogServerCache>>();
  auto cacheMu = std::make_shared<std::mutex>();
  braxo::TestPeer* peer = &p;
  // The cache is made on the first request, so the peer's client and contact are read then and not
  // while the handlers are being registered. The lock keeps handlers that run at once from making
  // two caches, which would split the dialogs between them.
  auto getCache = [peer, cache, cacheMu] {
    std::lock_guard<std::mutex> lk(*cacheMu);
    if (!*cache) *cache = braxo::NewDialogServerCache(peer->client, peer->contact);
    return *cache;
  };
  p.server->OnInvite([getCache, run, afterAnswer](const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
    // A tag in To marks a request inside an existing dialog; without this check a re-INVITE would
    // open a second session.
    if (req->To() && req->To()->Params.Get("tag").second) {
      // A re-INVITE from the PBX is not part of these runs.
      (void)tx->Respond(bsip::NewResponseFromRequest(*req, 488, "Not Acceptable Here", std::nullopt));
      return;
    }
    auto s = NewIncomingSession(base::Logger(), getCache(), req, tx);
    // The INVITE has already been answered with 500 at this point, so there is nothing left to
    // send.
    if (!s) return;
    {
      std::lock_guard<std::mutex> lk(run->mu);
      run->session = s;
    }
    auto ctx = base::Context::Background();
    (void)s->SendStatus(ctx, 180, "Ringing", "", {});
    // Blocks until the ACK has confirmed the dialog, which depends on the OnAck handler below
    // passing it to the cache.
    auto r = s->AnswerSDP(ctx, kOffer);
    {
      std::lock_guard<std::mutex> lk(run->mu);
      run->answerErr = r.error();
    }
    run->answered.Set();
    // A task of its own lets the INVITE handler return while the requests wait for their answers;
    // the captured s keeps the session alive meanwhile. It also runs after a failed answer, which
    // the test sees through answerErr.
    base::Go([s, run, afterAnswer] {
      afterAnswer(*s, *run);
      run->done.Set();
    });
  });
  // The ACK of a 2xx is a request of its own, outside the INVITE's transaction, so it arrives here
  // and has to be matched to its dialog.
  p.server->OnAck(
      [getCache](const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) { (void)getCache()->ReadAck(req, tx); });
  p.server->OnBye(
      [getCache](const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) { (void)getCache()->ReadBye(req, tx); });
}

TEST_F(SessionSippTest, IncomingDialogAnswersAfterRingingAndSendsTheCalledSidesRequests) {
  auto run = std::make_shared<calleeRun>();
  std::vector<std::string> failures;
  auto failuresMu = std::make_shared<std::mutex>();
  auto peer = braxo::TestPeer::Start([&](braxo::TestPeer& p) {
    serveIncoming(p, run, [&failures, failuresMu](IncomingSession& s, calleeRun&) {
      // Takes the error of every result, successful ones too, and drops those that are ok.
      // Failures are collected because this runs on another task; the test body checks them at the
      // end.
      auto note = [&](const char* what, const base::Error& e) {
        if (e.ok()) return;
        std::lock_guard<std::mutex> lk(*failuresMu);
        failures.push_back(std::string(what) + ": " + e.Message());
      };
      auto ctx = base::Context::Background();
      note("info", s.SendInfo(ctx, "application/dtmf-relay", "Signal=#\r\nDuration=200\r\n").error());
      auto re = s.SendReinvite(ctx, kHoldOffer);
      note("reinvite", re.error());
      auto t = s.Transfer(ctx, uriAt("1003", 5060));
      note("refer", t.error());
      // Transfer succeeds with whatever code came back, so the 202 needs a check of its own;
      // t.ok() comes first because a failed result holds no response.
      if (t.ok() && (*t)->StatusCode != 202) note("refer", base::New("status " + std::to_string((*t)->StatusCode)));
      note("bye", s.CloseWithReason(ctx, kNoRtpReason).error());
    });
  });
  ASSERT_TRUE(peer);
  int port = braxo::FreeUdpPort();
  // Here sipp is the caller and needs the peer's address as its target, so the peer is started
  // first, with its handlers in place.
  braxo::Sipp sipp({"-sf", testdata("uac_incoming.xml"), peer->HostPort()}, port, dir_.path());
  EXPECT_EQ(sipp.Wait(), 0) << readFile(dir_.File("errors.log"));
  ASSERT_TRUE(run->done.WaitFor(10s));
  std::lock_guard<std::mutex> lk(run->mu);
  EXPECT_TRUE(run->answerErr.ok()) << run->answerErr.Message();
  // front() is not reached on an empty vector: gtest evaluates the streamed message only when the
  // check fails.
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_NE(run->session, nullptr);
  EXPECT_EQ(run->session->GetId(), "u-42");
  EXPECT_EQ(run->session->GetInviteResponse(), nullptr);
  // The INVITE carries the local tag that every response of the dialog carried.
  auto inv = run->session->GetRequest();
  std::string tag(inv->To()->Params.Get("tag").first);
  // The same length that the pattern below captures, so the comparison covers the whole tag and
  // not a part of it.
  EXPECT_EQ(tag.size(), 36u);
  std::string messages = readFile(dir_.File("messages.log"));
  // Picks out messages addressed to alice, meaning the caller's requests once they carry the tag
  // and the responses to them. Requests sent by the called side have alice in From and don't
  // match.
  std::regex toTag("To: <sip:alice@[^>]*>;tag=([0-9a-f-]{36})");
  int seen = 0;
  for (auto it = std::sregex_iterator(messages.begin(), messages.end(), toTag); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[1].str(), tag);
    seen++;
  }
  // At least the 180 and the 200 carry the tag. Without this bound the loop would also pass when
  // the pattern matched nothing.
  EXPECT_GE(seen, 2);
  EXPECT_NE(inv->BodyView().find("m=audio"), std::string::npos);
}

// A server transaction that records the responses handed to it.
class recordingTx : public bsip::ServerTransaction {
 public:
  base::Chan<bsip::RequestPtr>& Acks() override { return acks_; }
  const base::Signal& Done() const override { return done_; }
  base::Error Err() override { return {}; }
  // The callback is not kept, so no cancel is ever reported through this transaction; the same
  // goes for OnTerminate.
  bool OnCancel(bsip::FnTxCancel) override { return true; }
  bool OnTerminate(bsip::FnTxTerminate) override { return true; }
  // Reports success without sending, so a test can check the number and content of the responses.
  base::Result<void> Respond(const bsip::ResponsePtr& res) override {
    responses.push_back(res);
    return {};
  }
  void Terminate() override { done_.Set(); }
  std::vector<bsip::ResponsePtr> responses;

 private:
  base::Chan<bsip::RequestPtr> acks_{1};
  base::Signal done_;
};

TEST(IncomingSessionTest, UnusableInviteIsRefusedWith500AndGivesNoSession) {
  // No client and no contact: these tests stop before any request would have to be sent.
  auto cache = braxo::NewDialogServerCache(nullptr, nullptr);
  struct Case {
    const char* name;
    // Whether the header is put in the INVITE; of Contact and CSeq each case leaves out one, so
    // the refusal can be traced to it.
    bool contact;
    bool cseq;
  } cases[] = {{"no Contact", false, true}, {"no CSeq", true, false}};
  for (const auto& c : cases) {
    auto req = bsip::NewRequest(bsip::INVITE, uriAt("alice", 5060));
    req->AppendHeader(std::make_shared<bsip::CallIDHeader>("abc"));
    if (c.cseq) req->AppendHeader(std::make_shared<bsip::CSeqHeader>(1, bsip::INVITE));
    if (c.contact) {
      auto contact = std::make_shared<bsip::ContactHeader>();
      contact->Address = uriAt("pbx", 5070);
      req->AppendHeader(contact);
    }
    auto tx = std::make_shared<recordingTx>();
    EXPECT_EQ(NewIncomingSession(base::Logger(), cache, req, tx), nullptr) << c.name;
    // An ASSERT because the next lines index the first response; exactly one also rules out a
    // second answer to the same INVITE.
    ASSERT_EQ(tx->responses.size(), 1u) << c.name;
    EXPECT_EQ(tx->responses[0]->StatusCode, 500) << c.name;
    EXPECT_EQ(tx->responses[0]->Reason, "Server Internal Error") << c.name;
  }
}

TEST(IncomingSessionTest, SessionIdIsTheUniqueIdElseTheCallIdAndInviteAsyncSendsNothing) {
  auto cache = braxo::NewDialogServerCache(nullptr, nullptr);
  for (bool unique : {true, false}) {
    auto req = bsip::NewRequest(bsip::INVITE, uriAt("alice", 5060));
    req->AppendHeader(std::make_shared<bsip::CallIDHeader>("call-1"));
    req->AppendHeader(std::make_shared<bsip::CSeqHeader>(1, bsip::INVITE));
    auto to = std::make_shared<bsip::ToHeader>();
    to->Address = uriAt("alice", 5060);
    req->AppendHeader(to);
    auto from = std::make_shared<bsip::FromHeader>();
    from->Address = uriAt("pbx", 5070);
    from->Params = bsip::HeaderParams::New(1);
    from->Params.Add("tag", "ftag");
    req->AppendHeader(from);
    auto contact = std::make_shared<bsip::ContactHeader>();
    contact->Address = uriAt("pbx", 5070);
    req->AppendHeader(contact);
    // Lower case on purpose for the lookup of "X-Unique-ID": SIP header names are compared without
    // regard to case.
    if (unique) req->AppendHeader(bsip::NewHeader("x-unique-id", "u-42"));
    auto tx = std::make_shared<recordingTx>();
    auto s = NewIncomingSession(base::Logger(), cache, req, tx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetId(), unique ? "u-42" : "call-1");
    EXPECT_EQ(s->GetDialogServer(), cache);
    EXPECT_TRUE(s->InviteAsync(base::Context::Background(), "v=0", nullptr, {}).ok());
    // Covers the creation of the session as well: a usable INVITE is not answered until the caller
    // asks for it.
    EXPECT_TRUE(tx->responses.empty());
    // Nothing has answered the INVITE yet: no request can go in the dialog.
    auto r = s->SendRequest(base::Context::Background(), bsip::ACK);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "missing call session information");
  }
}

// Outgoing calls ringing at once hold no thread each while the far end (in
// the same process, keeping its INVITE transactions) lets them ring; the
// caller's cancel ends each one through OnFailed.
TEST(OutgoingSessionTest, CallsRingingAtOnceAddNoThreadPerCall) {
  // At the full T1: the CANCELs of many calls on a loaded machine still come
  // back within their transactions' 64 T1.
  bsip::SetDefaultTimers();
  constexpr int kCalls = 48;
  // Pool threads left idle after the burst of INVITEs go away after 100 ms, so the count soon
  // shows only what the ringing calls hold. The scope guard restores 2 s even when an ASSERT
  // returns early.
  base::SetTaskIdleRetire(std::chrono::milliseconds(100));
  base::ScopeExit restoreRetire([] { base::SetTaskIdleRetire(std::chrono::seconds(2)); });
  auto pbx = braxo::TestPeer::Start([](braxo::TestPeer& p) {
    braxo::Server* server = p.server.get();
    p.server->OnInvite([server](const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
      // The handler returns right after the 180 while the call goes on ringing; the transaction
      // has to outlast it for the later CANCEL to find it.
      server->KeepTransaction(tx);
      (void)tx->Respond(bsip::NewResponseFromRequest(*req, 180, "Ringing", std::nullopt));
    });
  });
  ASSERT_TRUE(pbx);
  auto peer = braxo::TestPeer::Start();
  ASSERT_TRUE(peer);
  struct tally {
    std::atomic<int> ringing{0};
    std::atomic<int> failed{0};
    base::Signal allRinging;
    base::Signal allFailed;
  };
  auto t = std::make_shared<tally>();
  types::InviteCallbacks cb;
  cb.OnRinging = [t](int) {
    // Callbacks of different calls may run at once. The atomic increment gives each a different
    // value, so exactly one sees 48 and sets the signal; a repeated 180 isn't reported again and
    // can't inflate the count.
    if (++t->ringing == kCalls) t->allRinging.Set();
  };
  cb.OnFailed = [t](const base::Context&, const base::Error&) {
    if (++t->failed == kCalls) t->allFailed.Set();
  };
  // Taken once both peers are running, so their own threads are part of the baseline and not of
  // the growth.
  const int before = base::ProcessThreads();
  std::vector<std::shared_ptr<OutgoingSession>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto s = NewOutgoingSession(base::Logger(), peer->DUA(), uriAt("service", pbx->port), nullptr);
    auto callId = std::make_shared<bsip::CallIDHeader>(utils::GenerateRandomTag());
    ASSERT_TRUE(s->InviteAsync(base::Context::Background(), kOffer, callId, cb).ok());
    calls.push_back(s);
  }
  ASSERT_TRUE(t->allRinging.WaitFor(20s)) << t->ringing.load();
  int ringing = 0;
  // The limit is 24 threads over the baseline for 48 calls. From a baseline of 20 that is 44,
  // while a thread per call would give at least 68.
  EXPECT_TRUE(braxo::ThreadsSettleBelow(before + kCalls / 2, ringing))
      << "threads before " << before << ", while ringing " << ringing;
  // Each CANCEL only ends the wait and returns, so the outcome has to be awaited through OnFailed.
  for (const auto& s : calls) EXPECT_TRUE(s->SendRequest(base::Context::Background(), bsip::CANCEL).ok());
  ASSERT_TRUE(t->allFailed.WaitFor(20s)) << t->failed.load();
  // 487 is the final answer to a cancelled INVITE; finding it here shows that it replaced the 180
  // as the latest response.
  for (const auto& s : calls) EXPECT_EQ(s->GetInviteResponse()->StatusCode, 487);
}

}  // namespace
}  // namespace calvox::sip::session
