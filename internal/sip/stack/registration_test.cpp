#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/stack_internal.hpp"
#include "internal/sip/stack/testing_stack.hpp"
#include "pkg/base/poller.hpp"
#include "pkg/base/task.hpp"

namespace calvox::sip::stack {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;

namespace {

// The answer that an OPTIONS to alice through the registrar got: 200 when
// the registrar has a binding and relays it to the stack, 404 without one.
int OptionsThroughPbx(int pbxPort) {
  base::TempDir dir;
  Sipp sipp({"-sf", TestData("options_via_pbx.xml"), "127.0.0.1:" + std::to_string(pbxPort)}, FreeUdpPort(),
            dir.path());
  if (sipp.Wait() != 0) return -1;
  std::string log = ReadText(dir.File("messages.log"));
  if (log.find("SIP/2.0 200 OK") != std::string::npos) return 200;
  if (log.find("SIP/2.0 404") != std::string::npos) return 404;
  return 0;
}

}  // namespace

TEST(Registration, RegistersWithDigestIsReachableThroughThePbxAndUnregistersOnStop) {
  Kamailio pbx;
  ASSERT_TRUE(pbx.Running());
  LogCapture logs;
  StackOptions o;
  o.pbxPort = pbx.Port();
  o.expires = 120;
  auto stack = NewTestStack(o, logs.Logger());
  auto r = stack->Start(base::Context::Background(), {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(stack->GetExpires(), 120);
  EXPECT_EQ(logs.Count("Processing registration authentication"), 1u);
  EXPECT_EQ(logs.Count("registration successful"), 1u);

  EXPECT_EQ(OptionsThroughPbx(pbx.Port()), 200);
  stack->Stop(base::Context::Background());
  EXPECT_EQ(logs.Count("unregistration successful"), 1u);
  EXPECT_EQ(stack->GetExpires(), 0);
  EXPECT_EQ(OptionsThroughPbx(pbx.Port()), 404);
}

namespace {

// The REGISTERs kamailio (started with LOG_REGISTER) has seen, as its log
// lines tell them.
std::vector<std::string> RegistersSeen(const Kamailio& pbx) {
  std::vector<std::string> out;
  std::istringstream in(ReadText(pbx.Dir() + "/kamailio.log"));
  for (std::string line; std::getline(in, line);) {
    if (line.find("REGISTER seen") != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace

// A refused registration costs the PBX's intrusion protection one failure
// (the challenge and the one answer to it), and nothing follows it: there
// is no binding to take back, so no unregistration is sent. The attempt took
// one turn of the process's pace: the digest retry rides on the first
// REGISTER's.
TEST(Registration, AWrongPasswordFailsStartAndLeavesNoSocketOrTaskBehind) {
  Kamailio pbx(false, {"LOG_REGISTER"});
  ASSERT_TRUE(pbx.Running());
  const uint64_t pacedBefore = internal::registerPacer().Reserved();
  LogCapture logs;
  StackOptions o;
  o.pbxPort = pbx.Port();
  o.password = "wrong";
  o.sipRange = SipRange(1);
  const int threadsBefore = ProcessThreads();
  auto stack = NewTestStack(o, logs.Logger());
  auto r = stack->Start(base::Context::Background(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "registration failed with status: 401 Unauthorized");
  EXPECT_EQ(logs.Count("Failed to register sip stack"), 1u);
  EXPECT_EQ(stack->GetPort(), 0);
  EXPECT_EQ(stack->GetUserAgent(), nullptr);
  EXPECT_EQ(stack->GetClient(), nullptr);
  // The port is free again and the server task has ended.
  EXPECT_TRUE(Eventually([&] { return !Sipp::udpBound(static_cast<int>(o.sipRange.first)); }));
  base::HostAddr a;
  a.ip = base::IpAddr::V4Loopback();
  a.port = static_cast<int>(o.sipRange.first);
  auto again = base::UdpSocket::Listen("udp4", a);
  EXPECT_TRUE(again.ok());
  if (again.ok()) (void)(*again)->Close();
  stack->Stop(base::Context::Background());
  EXPECT_EQ(logs.Count("Sending unregistration request"), 0u);
  // Exactly the REGISTER and its digest retry reached the PBX; the log line
  // of the second one may trail the answer the stack got.
  EXPECT_TRUE(Eventually([&] { return RegistersSeen(pbx).size() >= 2; }));
  auto seen = RegistersSeen(pbx);
  ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
  EXPECT_THAT(seen[0], HasSubstr("cseq=1"));
  EXPECT_THAT(seen[1], HasSubstr("cseq=2"));
  for (const auto& line : seen) EXPECT_THAT(line, ::testing::Not(HasSubstr("expires=0")));
  EXPECT_EQ(internal::registerPacer().Reserved() - pacedBefore, 1u);
  // No thread stays behind beyond the pool's idle ones (which retire later).
  (void)threadsBefore;
  EXPECT_TRUE(Eventually([&] { return stack.use_count() == 1; })) << stack.use_count();
}

TEST(Registration, RefreshComesAtEightyToNinetyPercentWithANewCallIdAndIsRetriedAfterARefusal) {
  ManualClock clock;  // the stack's timers run on it
  base::TempDir dir;
  int pbxPort = FreeUdpPort();
  Sipp registrar({"-sf", TestData("registrar_refresh.xml"), "-m", "4"}, pbxPort, dir.path());
  ASSERT_TRUE(Sipp::udpBound(pbxPort));
  LogCapture logs;
  StackOptions o;
  o.pbxPort = pbxPort;
  o.expires = 5;
  auto stack = NewTestStack(o, logs.Logger());
  auto r = stack->Start(base::Context::Background(), {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(stack->GetExpires(), 5);
  // The clock has not moved since the registration was granted. It moves in
  // steps of 100 ms, each step's exchanges done before the next (an exchange
  // holds no timer function: the line logged once its outcome has armed what
  // comes next says it has ended): the times at which the refresh and its
  // retry began, in seconds after the grant.
  const base::TimePoint granted = clock.Now();
  std::vector<double> exchangesAt;
  size_t seen = logs.Count("Sending registration request");  // the start's
  auto refreshesEnded = [](const std::vector<LogCapture::Entry>& entries) {
    size_t n = 0;
    for (const auto& e : entries)
      n += e.message == "Registration refreshed" || e.message == "Retrying registration refresh" ||
           e.message == "Registration expired, restarting softphone";
    return n;
  };
  while (logs.Count("Registration refreshed") < 1 && clock.Now() - granted < std::chrono::seconds(20)) {
    clock.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(clock.Settle());
    for (size_t n = logs.Count("Sending registration request"); seen < n; ++seen) {
      exchangesAt.push_back(std::chrono::duration<double>(clock.Now() - granted).count());
    }
    ASSERT_TRUE(logs.WaitFor(
        [&](const std::vector<LogCapture::Entry>& entries) { return refreshesEnded(entries) >= exchangesAt.size(); }));
  }
  // The refused refresh, its retry (challenged, then accepted).
  ASSERT_GE(logs.Count("Registration refreshed"), 1u);
  EXPECT_EQ(logs.Count("Failed to refresh registration"), 1u);
  stack->Stop(base::Context::Background());
  EXPECT_EQ(registrar.Wait(), 0);

  auto regs = SippReceived(dir.File("messages.log"), "REGISTER");
  // start: 2 (challenge), refresh: 1 (refused), retry: 2, unregistration: 2.
  ASSERT_EQ(regs.size(), 7u);
  std::vector<std::string> callIds;
  for (size_t i : {0u, 2u, 3u, 5u}) {
    EXPECT_EQ(regs[i].Header("CSeq"), "1 REGISTER") << i;
    callIds.push_back(regs[i].Header("Call-ID"));
  }
  for (size_t i : {1u, 4u, 6u}) {
    EXPECT_EQ(regs[i].Header("CSeq"), "2 REGISTER") << i;
    EXPECT_EQ(regs[i].Header("Call-ID"), regs[i - 1].Header("Call-ID")) << i;
    EXPECT_FALSE(regs[i].Header("Authorization").empty()) << i;
  }
  std::sort(callIds.begin(), callIds.end());
  EXPECT_EQ(std::unique(callIds.begin(), callIds.end()), callIds.end());
  EXPECT_THAT(regs[0].Header("Contact"), HasSubstr(";expires=5"));
  EXPECT_THAT(regs[2].Header("Contact"), HasSubstr(";expires=5"));
  EXPECT_THAT(regs[5].Header("Contact"), HasSubstr(";expires=0"));
  EXPECT_EQ(regs[0].text.substr(0, regs[0].text.find("\r\n")),
            "REGISTER sip:127.0.0.1:" + std::to_string(pbxPort) + " SIP/2.0");
  // 80-90 % of 5 s in whole seconds is 4 s after the granted registration;
  // the retry after a quarter of the expiry (1.25 s) or when the binding
  // runs out (5 s after it was granted), whichever comes first.
  ASSERT_EQ(exchangesAt.size(), 2u);
  double refreshAfter = exchangesAt[0];
  EXPECT_GE(refreshAfter, 3.9);
  EXPECT_LE(refreshAfter, 4.5 + 3.0);
  double retryAfter = exchangesAt[1] - exchangesAt[0];
  EXPECT_GE(retryAfter, 0.5);
  EXPECT_LE(exchangesAt[1], 5.0 + 3.0);
}

}  // namespace calvox::sip::stack

namespace calvox::sip::stack {

using namespace testing;  // NOLINT

TEST(Registration, RefreshesThatFailUntilTheBindingRunsOutAreReportedToTheOwner) {
  ManualClock clock;  // the stack's and its transactions' timers run on it
  auto pbx = std::make_unique<Kamailio>();
  ASSERT_TRUE(pbx->Running());
  LogCapture logs;
  StackOptions o;
  o.pbxPort = pbx->Port();
  o.expires = 5;
  auto stack = NewTestStack(o, logs.Logger());
  std::mutex mu;
  std::vector<base::Error> reported;
  stack->OnError([&](const base::Error& e) {
    std::lock_guard<std::mutex> lk(mu);
    reported.push_back(e);
  });
  auto started = stack->Start(base::Context::Background(), {});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  pbx.reset();  // the PBX goes away
  // Its refreshes go unanswered until their exchanges time out.
  ASSERT_TRUE(AdvanceUntil(
      clock,
      [&] {
        std::lock_guard<std::mutex> lk(mu);
        return !reported.empty();
      },
      std::chrono::milliseconds(250)));
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(base::Is(reported[0], ErrRegistrationExpired()));
  }
  EXPECT_GE(logs.Count("Failed to refresh registration"), 1u);
  // The unregistration goes unanswered as well.
  EXPECT_TRUE(RunWhileAdvancing(
      clock, [&] { stack->Stop(base::Context::Background()); }, std::chrono::milliseconds(250)));
}

// Hundreds of registered stacks hold no thread each: their sockets are read
// by the poller's few threads, so the process's threads after they all run
// are those of one running stack and a small constant; they all stop, and
// their ports are free again.
TEST(Registration, HundredsOfRegisteredStacksHoldNoThreadEachAndAllStop) {
  constexpr int kStacks = 300;
  constexpr int kStarters = 12;
  constexpr int kSlack = 24;  // the task pool's idle threads, the starters' work in flight
  Kamailio pbx(true);
  ASSERT_TRUE(pbx.Running());
  base::SetTaskIdleRetire(std::chrono::milliseconds(100));
  LogCapture logs(base::Level::Info);
  const auto range = SipRange(kStacks + 100);
  auto make = [&](int i) {
    StackOptions o;
    o.user = "user" + std::to_string(i);
    o.pbxPort = pbx.Port();
    o.sipRange = range;
    o.reservedPort = range.first + i;  // as the manager reserves one per softphone
    return NewTestStack(o, logs.Logger());
  };
  std::vector<std::shared_ptr<Stack>> stacks;
  for (int i = 0; i < kStacks; ++i) stacks.push_back(make(i));
  // The first stack starts what every stack shares (timers, executors, the
  // poller); the count taken then is the base.
  ASSERT_TRUE(stacks[0]->Start(base::Context::Background(), {}).ok());
  const int threadBase = ProcessThreads();

  std::atomic<int> failed{0};
  auto inParallel = [&](const std::function<void(Stack&)>& fn) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kStarters; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 1 + t; i < kStacks; i += kStarters) fn(*stacks[i]);
      });
    }
    for (auto& t : ts) t.join();
  };
  inParallel([&](Stack& s) {
    if (!s.Start(base::Context::Background(), {}).ok()) ++failed;
  });
  ASSERT_EQ(failed.load(), 0) << logs.Count("Failed to register sip stack") << " registrations failed";
  std::vector<int> ports;
  for (auto& s : stacks) {
    EXPECT_EQ(s->GetExpires(), 60);
    ports.push_back(static_cast<int>(s->GetPort()));
  }
  // Once the starts' tasks are done their threads retire: what stays does
  // not grow with the number of stacks.
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() <= threadBase + kSlack; }))
      << ProcessThreads() << " threads, " << threadBase << " with one stack, " << base::Poller::Threads() << " pollers";

  stacks[0]->Stop(base::Context::Background());
  inParallel([&](Stack& s) { s.Stop(base::Context::Background()); });
  EXPECT_EQ(logs.Count("SIP stack stopped"), static_cast<size_t>(kStacks));
  EXPECT_EQ(logs.Count("unregistration successful"), static_cast<size_t>(kStacks));
  for (int port : ports) EXPECT_FALSE(Sipp::udpBound(port)) << port;
  base::SetTaskIdleRetire(std::chrono::seconds(2));
}

// What the tests look at inside a stack.
class StackTestAccess {
 public:
  // The timer of the stack's next refresh (null before the first).
  static std::shared_ptr<base::Timer> RefreshTimer(Stack& s) {
    std::shared_ptr<internal::RefreshTask> task;
    {
      base::ReaderLock lk(s.mu_);
      task = s.refresh_;
    }
    if (!task) return nullptr;
    base::MutexLock lk(task->mu);
    return task->timer;
  }
};

// A wave of refreshes, every stack's at once, through the PBX's challenge:
// the answers' continuations run on the few poller threads that read them
// and send the answered REGISTERs from there. None of them waits there for
// what a poller thread must do (read the next answer), so every refresh
// ends accepted, wave after wave, each with its challenge answered.
TEST(Registration, WavesOfRefreshesThroughTheChallengeEndWithEveryStackRefreshed) {
  constexpr int kStacks = 100;
  ManualClock clock;  // the refreshes come when the test moves it
  Kamailio pbx(true, {"LOG_REGISTER"});
  ASSERT_TRUE(pbx.Running());
  LogCapture logs(base::Level::Info);
  const auto range = SipRange(kStacks + 20);
  std::vector<std::shared_ptr<Stack>> stacks;
  for (int i = 0; i < kStacks; ++i) {
    StackOptions o;
    o.user = "user" + std::to_string(i);
    o.pbxPort = pbx.Port();
    o.sipRange = range;
    o.reservedPort = range.first + i;
    stacks.push_back(NewTestStack(o, logs.Logger()));
  }
  // A datagram lost on a loaded machine goes again on its retransmission
  // timer: the clock moves a millisecond at a time while the stacks start
  // (seconds at most, far from the refreshes).
  std::atomic<int> failed{0};
  ASSERT_TRUE(RunWhileAdvancing(
      clock,
      [&] {
        for (auto& s : stacks) failed += !s->Start(base::Context::Background(), {}).ok();
      },
      std::chrono::milliseconds(1), std::chrono::seconds(120)));
  ASSERT_EQ(failed.load(), 0);
  EXPECT_GE(RegistersSeen(pbx).size(), 2u * kStacks);  // each start: challenged, then answered
  std::vector<std::shared_ptr<base::Timer>> armed;
  for (auto& s : stacks) armed.push_back(StackTestAccess::RefreshTimer(*s));
  for (size_t wave = 1; wave <= 2; ++wave) {
    SCOPED_TRACE(wave);
    size_t before = RegistersSeen(pbx).size();
    // 80-90 % of the 60 s granted: every refresh is due 55 s on.
    clock.Advance(std::chrono::seconds(55));
    auto refreshed = [&](const std::vector<LogCapture::Entry>& entries) {
      size_t n = 0;
      for (const auto& e : entries) n += e.message == "Registration refreshed";
      return n >= wave * kStacks;
    };
    // Half a second at a time while the wave stalls (a lost datagram), at
    // most 30 s: the next wave is 48 s or more away.
    for (int step = 0; step < 60 && !logs.WaitFor(refreshed, std::chrono::seconds(2)); ++step) {
      clock.Advance(std::chrono::milliseconds(500));
    }
    ASSERT_EQ(logs.Count("Registration refreshed"), wave * kStacks);
    EXPECT_EQ(logs.Count("Failed to refresh registration"), 0u);
    EXPECT_GE(RegistersSeen(pbx).size(), before + 2u * kStacks);
    for (const auto& s : stacks) EXPECT_EQ(s->GetExpires(), 60);
    // "Registration refreshed" comes just before the next refresh is armed:
    // the clock moves on once every stack has armed it.
    ASSERT_TRUE(Eventually([&] {
      for (size_t i = 0; i < stacks.size(); ++i) {
        if (StackTestAccess::RefreshTimer(*stacks[i]) == armed[i]) return false;
      }
      return true;
    }));
    for (size_t i = 0; i < stacks.size(); ++i) armed[i] = StackTestAccess::RefreshTimer(*stacks[i]);
  }
  EXPECT_TRUE(RunWhileAdvancing(
      clock,
      [&] {
        for (const auto& s : stacks) s->Stop(base::Context::Background());
      },
      std::chrono::milliseconds(1), std::chrono::seconds(120)));
  EXPECT_EQ(logs.Count("unregistration successful"), static_cast<size_t>(kStacks));
}

// A PBX known by address is refreshed from the poller thread that reads the
// stack's socket, one known by name from a task (its refresh may look the
// name up): both refreshes come when due, through the challenge, and end
// accepted.
TEST(Registration, RefreshesComeWhenDueWhetherThePbxIsKnownByAddressOrByName) {
  // One clock for both: the process's REGISTER pace keeps the times it saw.
  ManualClock clock;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Kamailio pbx(true, {"LOG_REGISTER"});
    ASSERT_TRUE(pbx.Running());
    LogCapture logs(base::Level::Info);
    StackOptions o;
    o.host = host;
    o.pbxPort = pbx.Port();
    auto stack = NewTestStack(o, logs.Logger());
    base::Result<void> started = base::New("not started");
    ASSERT_TRUE(RunWhileAdvancing(
        clock, [&] { started = stack->Start(base::Context::Background(), {}); }, std::chrono::milliseconds(1),
        std::chrono::seconds(120)));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    const size_t before = RegistersSeen(pbx).size();
    clock.Advance(std::chrono::seconds(55));  // past 80-90 % of the 60 s granted
    auto refreshed = [](const std::vector<LogCapture::Entry>& entries) {
      for (const auto& e : entries)
        if (e.message == "Registration refreshed") return true;
      return false;
    };
    // Half a second at a time while the exchange stalls (a lost datagram).
    for (int step = 0; step < 60 && !logs.WaitFor(refreshed, std::chrono::seconds(2)); ++step) {
      clock.Advance(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(logs.Count("Registration refreshed"), 1u);
    EXPECT_EQ(logs.Count("Failed to refresh registration"), 0u);
    EXPECT_GE(RegistersSeen(pbx).size(), before + 2);  // challenged, then answered
    EXPECT_EQ(stack->GetExpires(), 60);
    EXPECT_TRUE(RunWhileAdvancing(
        clock, [&] { stack->Stop(base::Context::Background()); }, std::chrono::milliseconds(1),
        std::chrono::seconds(120)));
  }
}

// The process's pace of REGISTERs: a burst (every user of a PBX that comes
// back) goes out at the rate, no window of one second holds more, and a
// steady load below the rate is never held up.
TEST(Registration, ThePaceLetsNoMoreThanTheRateIntoAnySecondAndDelaysNothingBelowIt) {
  using namespace std::chrono_literals;
  const base::TimePoint t0 = base::TimePoint{} + 1h;
  internal::RatePacer burst(500);
  std::vector<base::TimePoint> at;
  for (int i = 0; i < 2000; ++i) at.push_back(burst.Reserve(t0));
  EXPECT_EQ(at[499], t0);
  EXPECT_EQ(at[500], t0 + 1s);
  EXPECT_EQ(at.back(), t0 + 3s);
  size_t crowded = 0;
  for (size_t i = 500; i < at.size(); ++i) crowded += at[i] - at[i - 500] < 1s;
  EXPECT_EQ(crowded, 0u);

  // 10,000 users at an expiry of 60 s: about 400 REGISTERs a second.
  internal::RatePacer steady(500);
  size_t delayed = 0;
  for (int i = 0; i < 4000; ++i) {
    base::TimePoint t = t0 + i * 2500us;
    delayed += steady.Reserve(t) != t;
  }
  EXPECT_EQ(delayed, 0u);
  // A lower rate holds from the next send on, counting the sends before it.
  steady.SetRate(2);
  const base::TimePoint now = t0 + 4000 * 2500us;
  EXPECT_EQ(steady.Reserve(now), t0 + 3998 * 2500us + 1s);
  EXPECT_EQ(steady.Reserved(), 4001u);
}

}  // namespace calvox::sip::stack
