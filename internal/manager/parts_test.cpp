// The manager's parts driven on their own: the candidate buffer, the request
// router without a softphone, the alive writer's one write at a time, and the
// reconciler's close while starts wait.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/manager/alive_writer.hpp"
#include "internal/manager/candidate_buffer.hpp"
#include "internal/manager/reconciler.hpp"
#include "internal/manager/request_router.hpp"
#include "internal/manager/testing_calvox.hpp"
#include "internal/router/router.hpp"
#include "internal/types/testing_bucket.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/base/timer.hpp"

namespace calvox::manager {
namespace {

using namespace std::chrono_literals;
using Cands = std::vector<std::string>;

const std::string kAliceHash = utils::MakeUserHash("alice");
const std::string kHereEntry = R"({"host":"pbx","port":5060,"location":"10.0.0.1"})";

std::shared_ptr<types::Router> routerOver(const base::Logger& log, std::shared_ptr<types::FakeBucket> softphones,
                                          std::shared_ptr<types::FakeBucket> alive) {
  return router::NewRouter(log, std::make_shared<types::FakeBucket>(types::TextMap{{"0.0.0.0/0", "[main]"}}),
                           std::move(softphones), std::move(alive));
}

TEST(CandidateBufferTest, CandidatesAreHandedOverOncePerHandshakeAndExpireForEveryUser) {
  base::ManualClock clock;
  CandidateBuffer buf(10s);
  buf.handlePendingCandidates("u1", "hs-1", {"a", "b"});
  buf.handlePendingCandidates("u1", "hs-1", {"c"});
  buf.handlePendingCandidates("u1", "hs-2", {"z"});
  buf.handlePendingCandidates("u2", "hs-1", {"x"});
  EXPECT_EQ(buf.pendingCandidateUsers(), 2u);
  // Each buffer goes to the one that takes it, in arrival order, once.
  EXPECT_EQ(buf.drainPendingCandidates("u1", "hs-1"), (Cands{"a", "b", "c"}));
  EXPECT_EQ(buf.drainPendingCandidates("u1", "hs-1"), Cands{});
  EXPECT_EQ(buf.drainPendingCandidates("u3", "hs-1"), Cands{});
  EXPECT_EQ(buf.pendingCandidateUsers(), 2u);  // u1's other handshake stays

  // Past their time the buffers go whoever buffers next, and on a purge.
  clock.Advance(11s);
  buf.handlePendingCandidates("u3", "hs-9", {"n"});
  EXPECT_EQ(buf.pendingCandidateUsers(), 1u);
  EXPECT_EQ(buf.drainPendingCandidates("u2", "hs-1"), Cands{});
  EXPECT_EQ(buf.drainPendingCandidates("u1", "hs-2"), Cands{});
  clock.Advance(11s);
  buf.purgeExpiredCandidates();
  EXPECT_EQ(buf.pendingCandidateUsers(), 0u);
}

// A router whose softphone lookup the test sets.
struct RouterHarness {
  base::LogCapture logs;
  std::mutex mu;
  std::vector<std::shared_ptr<types::CalVox>> answers;  // what the next lookups give, then null
  std::shared_ptr<RequestRouter> router;

  RouterHarness() {
    RequestRouter::Deps d;
    d.log = logs.Logger();
    d.config = std::make_shared<config::Config>();
    d.find = [this](const std::string&) -> std::shared_ptr<types::CalVox> {
      std::lock_guard<std::mutex> lk(mu);
      if (answers.empty()) return nullptr;
      auto cv = answers.front();
      answers.erase(answers.begin());
      return cv;
    };
    d.candidates = std::make_shared<CandidateBuffer>(10s);
    router = RequestRouter::New(std::move(d));
  }
};

TEST(RequestRouterTest, WithoutItsSoftphoneARequestGetsNoReplyAndABadSubjectAFailure) {
  RouterHarness h;
  const std::string hold = "rpc.CalVox." + kAliceHash + ".hold";
  EXPECT_EQ(h.router->onNatsMessage(hold, ""), std::nullopt);
  std::atomic<int> replies{0};
  h.router->onNatsRequest(hold, "", [&](const std::string&) { ++replies; });
  EXPECT_EQ(h.logs.Count("calVox for this message is not found"), 2u);
  // A subject without a request type is answered by every location.
  std::string bad;
  h.router->onNatsRequest("rpc.CalVox." + kAliceHash, "", [&](const std::string& r) { bad = r; });
  EXPECT_EQ(bad, "[0, \"Cannot parse subject: rpc.CalVox." + kAliceHash + "\"]");

  // The softphone found when the request came is gone by its turn (a restart
  // stopped it): the request runs on nothing and gets no reply.
  auto phones = std::make_shared<FakeSoftphones>();
  auto stack = std::make_shared<FakeSipStack>(std::make_shared<types::SipConfig>(), 5060);
  {
    std::lock_guard<std::mutex> lk(h.mu);
    h.answers.push_back(std::make_shared<FakeCalVox>(stack, std::weak_ptr<types::Manager>(), base::Error()));
  }
  h.router->onNatsRequest(hold, "", [&](const std::string&) { ++replies; });
  ASSERT_TRUE(base::Eventually([&] { return h.logs.Count("calVox for this message is not found") == 3u; }));
  // A later request of the same user runs after it: once it has replied, the
  // one before has surely given up.
  auto cv = std::make_shared<FakeCalVox>(stack, std::weak_ptr<types::Manager>(), base::Error());
  {
    std::lock_guard<std::mutex> lk(h.mu);
    h.answers = {cv, cv};
  }
  std::promise<std::string> last;
  h.router->onNatsRequest(hold, "", [&](const std::string& r) { last.set_value(r); });
  EXPECT_EQ(last.get_future().get(), R"([0, "no active call"])");
  EXPECT_EQ(replies.load(), 0);
}

TEST(AliveWriterTest, OneWriteAtATimeAndNoneAfterClose) {
  base::LogCapture logs;
  auto alive = std::make_shared<types::FakeBucket>(types::TextMap{});
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> puts{0};
  alive->OnChange([&](const std::shared_ptr<types::Bucket>&, const types::BucketChange& c, const types::TextMap&) {
    if (c.Operation != types::BucketOperationPut) return;
    if (++puts == 1) {
      entered.set_value();
      released.wait();  // the first write takes its time
    }
  });
  AliveWriter::Deps d;
  d.log = logs.Logger();
  d.router = routerOver(logs.Logger(), std::make_shared<types::FakeBucket>(), alive);
  d.location = "main";
  d.runningNames = [] { return std::vector<std::string>{"alice"}; };
  auto w = AliveWriter::New(std::move(d));

  std::thread first([&] { w->SendKeepAlive(base::Context::Background()); });
  entered.get_future().wait();
  w->SendKeepAlive(base::Context::Background());  // refused at once: one is in flight
  std::promise<void> closed;
  std::thread closer([&] {
    w->Close();
    closed.set_value();
  });
  release.set_value();
  closed.get_future().wait();  // after the write in flight
  first.join();
  closer.join();
  EXPECT_EQ(puts.load(), 1);
  auto p = utils::ParseKeepAlivePayload(alive->Get().at("main"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->RunningCalVoxs, std::vector<std::string>{"alice"});

  w->SendKeepAlive(base::Context::Background());
  EXPECT_EQ(logs.Count("Calvox is stopping aborting send keep alive"), 1u);
  EXPECT_EQ(puts.load(), 1);
  ASSERT_TRUE(w->Delete().ok());
  EXPECT_EQ(alive->Get().count("main"), 0u);
}

// A softphone whose registration never gets an answer: its start waits until
// its context is cancelled.
class UnansweredCalVox : public FakeCalVox {
 public:
  using FakeCalVox::FakeCalVox;
  base::Result<void> Start(const base::Context& ctx, const std::vector<int64_t>& excluded) override {
    (void)FakeCalVox::Start(ctx, excluded);
    ctx.Done().Wait();
    return base::New("registration cancelled");
  }
};

TEST(ReconcilerTest, CloseDropsTheQueuedStartsAndCancelsTheOneInFlight) {
  base::LogCapture logs;
  types::TextMap phones;
  for (const char* u : {"ann", "ben", "cat"}) phones[utils::MakeUserHash(u)] = kHereEntry;
  auto cfg = std::make_shared<config::Config>();
  cfg->CalVox.Location = "main";
  cfg->CalVox.KeepAliveInterval = 10;
  std::mutex mu;
  std::vector<std::shared_ptr<UnansweredCalVox>> built;
  Reconciler::Deps d;
  d.log = logs.Logger();
  d.config = cfg;
  d.router = routerOver(logs.Logger(), std::make_shared<types::FakeBucket>(phones),
                        std::make_shared<types::FakeBucket>(types::TextMap{{"main", "{}"}}));
  d.options.startConcurrency = 1;
  d.factories.NewSipStack = [](const types::SipStackConfig& sc) -> base::Result<std::shared_ptr<types::SipStack>> {
    return std::shared_ptr<types::SipStack>(std::make_shared<FakeSipStack>(sc.SipConfig, 5060));
  };
  d.factories.NewCalVox = [&](const base::Logger&, std::shared_ptr<types::SipStack> stack,
                              std::shared_ptr<types::Manager>) -> std::shared_ptr<types::CalVox> {
    auto cv = std::make_shared<UnansweredCalVox>(std::static_pointer_cast<FakeSipStack>(stack),
                                                 std::weak_ptr<types::Manager>(), base::Error());
    std::lock_guard<std::mutex> lk(mu);
    built.push_back(cv);
    return cv;
  };
  auto r = Reconciler::New(std::move(d));

  r->Cycle(base::Context::Background(), false);  // queues three starts, one runs
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return built.size() == 1;
  }));
  r->Close();
  // The start in flight ended (failed and stopped) before Close returned; the
  // two queued never began, and no cycle runs any more.
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]->Stops(), 1);
  EXPECT_EQ(r->Count(), 0u);
  r->Cycle(base::Context::Background(), true);
  EXPECT_EQ(built.size(), 1u);
}

}  // namespace
}  // namespace calvox::manager
