// The manager against a real nats-server: buckets, keep-alive, reconciliation
// and failover between two locations, with fake softphones.
#include "internal/manager/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "internal/manager/testing_location.hpp"
#include "internal/nats/testing_server.hpp"
#include "internal/types/testing_mocks.hpp"
#include "internal/utils/entries.hpp"
#include "internal/utils/string.hpp"

namespace calvox::manager {
namespace {

using namespace std::chrono_literals;
using ::testing::NiceMock;

std::string entry(const std::string& ip, int64_t port = 5060) {
  return R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"udp","password":"s3cret","location":")" + ip + R"(","type":""})";
}

std::string hashOf(const std::string& user) { return utils::MakeUserHash(user); }

// The users listed by a location's alive entry as the bucket holds it.
std::set<std::string> listedBy(const std::shared_ptr<types::Bucket>& alive, const std::string& location) {
  auto all = alive->Get();
  auto it = all.find(location);
  if (it == all.end()) return {};
  auto p = utils::ParseKeepAlivePayload(it->second);
  if (!p.ok()) return {};
  return {p->RunningCalVoxs.begin(), p->RunningCalVoxs.end()};
}

void noSecretLogged(const base::LogCapture& logs) {
  for (const auto& e : logs.Entries()) {
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
    for (const auto& a : e.attrs) EXPECT_EQ(a.value.String().find("s3cret"), std::string::npos) << a.key;
  }
}

TEST(ManagerTest, OneLocationStartsWhatIsRoutedHereAndStopsWhatGoes) {
  nats::TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  Location main(srv.Url(), "main", 1, "carol");
  ASSERT_TRUE(main.ok);
  main.Start();

  // A fresh start: the three buckets exist, the default route is seeded and
  // this location's alive entry is written at once.
  ASSERT_TRUE(base::Eventually([&] { return main.alive->Get().count("main") == 1; }));
  EXPECT_EQ(main.routing->Get(), (types::TextMap{{"0.0.0.0/0", "[main]"}}));
  auto first = utils::ParseKeepAlivePayload(main.alive->Get()["main"]);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Version, utils::version);
  EXPECT_TRUE(first->RunningCalVoxs.empty());
  EXPECT_EQ(first->LastSeen.size(), 19u);
  EXPECT_NE(main.alive->Get()["main"].find(R"("running_calvoxs":[])"), std::string::npos);
  ASSERT_TRUE(base::Eventually([&] { return main.logs.Count("no running calVoxs") > 0; }));

  // An operator's writes through a client of its own.
  base::LogCapture opLogs;
  auto op = nats::NewClient(opLogs.Logger(), srv.Url(), fastNatsTimings());
  ASSERT_TRUE(op->Start(3).ok());
  auto ops = op->NewSoftphonesBucket();
  ASSERT_TRUE(ops.ok());
  ASSERT_TRUE((*ops)->Put(hashOf("alice"), entry("10.0.0.1")).ok());
  ASSERT_TRUE((*ops)->Put(hashOf("bob"), entry("2001:db8::1")).ok());  // no route for it
  ASSERT_TRUE((*ops)->Put(hashOf("carol"), entry("10.0.0.3")).ok());   // blacklisted
  ASSERT_TRUE((*ops)->Put(hashOf("dave"), R"({"password":"s3cret","port":)").ok());
  ASSERT_TRUE((*ops)->Put(hashOf("erin"), R"({"password":"s3cret","port":"5060","host":"h"})").ok());
  ASSERT_TRUE((*ops)->Put(hashOf("fay"), R"({"password":"s3cret","location":"10.0.0.6"})").ok());
  // Keys that name no real user: 0x00 0x01, a name with a line feed, one
  // that does not decode (the empty name) and one with a blank.
  ASSERT_TRUE((*ops)->Put("AAE", entry("10.0.0.8")).ok());
  ASSERT_TRUE((*ops)->Put(hashOf("hal\nx"), entry("10.0.0.9")).ok());
  ASSERT_TRUE((*ops)->Put("A", entry("10.0.0.10")).ok());
  ASSERT_TRUE((*ops)->Put(hashOf("ivy x"), entry("10.0.0.11")).ok());

  ASSERT_TRUE(base::Eventually([&] { return listedBy(main.alive, "main") == std::set<std::string>{"alice"}; }));
  EXPECT_EQ(main.Running(), std::set<std::string>{"alice"});
  // Every malformed entry is refused with the same ERROR, and nothing else is.
  const std::set<std::string> malformed{"dave", "erin", "fay", std::string("\0\1", 2), "hal\nx", "", "ivy x"};
  auto refused = [&] {
    std::set<std::string> who;
    for (const auto& e : main.logs.Find("Failed to get calVox info")) {
      who.insert(utils::DecodeUsername(e.Attr("userHash")));
    }
    return who;
  };
  ASSERT_TRUE(base::Eventually([&] { return refused().size() >= malformed.size(); }));
  EXPECT_EQ(refused(), malformed);
  EXPECT_GT(main.logs.Count("Skipping blacklisted calVox"), 0u);
  for (const auto& user : {std::string("bob"), std::string("carol"), std::string("\0\1", 2), std::string("hal\nx"),
                           std::string(), std::string("ivy x")}) {
    EXPECT_TRUE(main.phones->Built(user).empty()) << user;
  }

  // A second softphone gets the first one's SIP port excluded.
  ASSERT_TRUE((*ops)->Put(hashOf("gus"), entry("10.0.0.7")).ok());
  ASSERT_TRUE(base::Eventually([&] { return main.Running().count("gus") == 1; }));
  auto alice = main.phones->Built("alice").at(0);
  EXPECT_EQ(main.phones->Built("gus").at(0)->Excluded(), std::vector<int64_t>{alice->GetSipStack()->GetPort()});

  // This location's own alive entry deleted: it runs nowhere, so its idle
  // softphones stop (alice, in a call, stays), and once its keep-alive writes
  // the entry again they start again. The entry is deleted again whenever a
  // write comes before a cycle has seen it gone.
  auto call = std::make_shared<NiceMock<types::MockSipCall>>();
  alice->SetActiveCall(call);
  auto gus = main.phones->Built("gus").at(0);
  ASSERT_TRUE(base::Eventually([&] {
    if (gus->Stops() == 1) return true;
    if (main.alive->Get().count("main") == 1) {
      EXPECT_TRUE(main.alive->Del("main").ok());
    }
    return false;
  }));
  EXPECT_GT(main.logs.Count("no alive locations found"), 0u);
  ASSERT_TRUE(base::Eventually([&] {
    return main.Running() == std::set<std::string>{"alice", "gus"} &&
           listedBy(main.alive, "main") == std::set<std::string>{"alice", "gus"};
  }));
  EXPECT_EQ(alice->Stops(), 0);
  EXPECT_GE(main.phones->Built("gus").size(), 2u);
  EXPECT_EQ(main.phones->Built("alice").size(), 1u);
  alice->SetActiveCall(nullptr);

  // Deleting the entry stops the softphone.
  ASSERT_TRUE((*ops)->Del(hashOf("gus")).ok());
  ASSERT_TRUE(base::Eventually([&] { return main.phones->Built("gus").back()->Stops() == 1; }));
  EXPECT_EQ(main.Running(), std::set<std::string>{"alice"});
  ASSERT_TRUE(base::Eventually([&] { return listedBy(main.alive, "main") == std::set<std::string>{"alice"}; }));

  // A softphone in a call keeps running until the call ends.
  alice->SetActiveCall(call);
  ASSERT_TRUE((*ops)->Del(hashOf("alice")).ok());
  ASSERT_TRUE(base::Eventually([&] { return main.logs.Count("User is in call, not stopping calVox") > 0; }));
  EXPECT_EQ(alice->Stops(), 0);
  alice->SetActiveCall(nullptr);  // the call ends: a keep-alive write, then a cycle
  ASSERT_TRUE(base::Eventually([&] { return alice->Stops() == 1; }));
  ASSERT_TRUE(base::Eventually([&] { return listedBy(main.alive, "main").empty(); }));

  // A clean stop: the alive entry goes, every softphone is stopped, Start
  // returns.
  ASSERT_TRUE((*ops)->Put(hashOf("alice"), entry("10.0.0.1")).ok());
  ASSERT_TRUE(base::Eventually([&] { return main.Running().count("alice") == 1; }));
  auto again = main.phones->Built("alice").back();
  main.Stop();
  EXPECT_EQ(again->Stops(), 1);
  EXPECT_TRUE(main.Running().empty());
  auto raw = op->NewAliveBucket(1);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)->Get().count("main"), 0u);
  main.manager->SendKeepAlive(base::Context::Background());
  EXPECT_GE(main.logs.Count("Calvox is stopping aborting send keep alive"), 1u);
  noSecretLogged(main.logs);
  op->Stop();
}

TEST(ManagerTest, TwoLocationsShareUsersAndTakeThemOverOnStopAndAfterACrash) {
  nats::TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  auto main = std::make_unique<Location>(srv.Url(), "main", 1, "", 5060);
  ASSERT_TRUE(main->ok);
  ASSERT_TRUE(main->routing->Put("0.0.0.0/0", "[main, backup]").ok());
  ASSERT_TRUE(main->routing->Put("10.2.0.0/16", "[backup, main]").ok());
  Location backup(srv.Url(), "backup", 1, "", 6060);
  ASSERT_TRUE(backup.ok);
  main->Start();
  backup.Start();
  ASSERT_TRUE(main->softphones->Put(hashOf("alice"), entry("10.1.0.1")).ok());
  ASSERT_TRUE(main->softphones->Put(hashOf("bob"), entry("10.2.0.1")).ok());

  ASSERT_TRUE(base::Eventually([&] {
    return main->Running() == std::set<std::string>{"alice"} && backup.Running() == std::set<std::string>{"bob"};
  }));

  // A clean stop of main: its entry goes and backup takes alice.
  main->Stop();
  ASSERT_TRUE(base::Eventually([&] { return backup.Running() == std::set<std::string>{"alice", "bob"}; }));
  EXPECT_EQ(main->phones->Built("alice").at(0)->Stops(), 1);
  main.reset();

  // main comes back: backup lets alice go, then main starts her.
  main = std::make_unique<Location>(srv.Url(), "main", 1, "", 5060);
  ASSERT_TRUE(main->ok);
  main->Start();
  ASSERT_TRUE(base::Eventually([&] {
    return main->Running() == std::set<std::string>{"alice"} && backup.Running() == std::set<std::string>{"bob"};
  }));

  // main crashes: no delete, no more writes. Its alive entry stays on the
  // server (the watchers hear nothing of its expiry), but once it is older
  // than two keep-alive intervals backup no longer counts it.
  natsConnection_Close(main->client->Conn());
  ASSERT_TRUE(base::Eventually([&] { return backup.Running() == std::set<std::string>{"alice", "bob"}; }));
  EXPECT_TRUE(base::Eventually([&] {
    return listedBy(backup.alive, "backup") == std::set<std::string>{"alice", "bob"};
  }));
  EXPECT_GE(backup.logs.Count("Ignoring stale alive entry"), 1u);
  backup.Stop();
  main->Stop();
}

TEST(ManagerTest, AFailedStartIsRetriedAfterABackOffOrWhenItsEntryChanges) {
  nats::TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  base::ManualClock clock;  // the keep-alive ticks and the back-off run on it
  Options opts;
  opts.startRetryFirst = 1h;
  Location main(srv.Url(), "main", 1, "", 5060, opts);
  ASSERT_TRUE(main.ok);
  main.phones->FailStart("alice");
  main.Start();
  ASSERT_TRUE(main.softphones->Put(hashOf("alice"), entry("10.0.0.1")).ok());
  // A change that comes while a cycle runs is left to the next keep-alive
  // tick, so the clock moves (by far less than the back-off).
  ASSERT_TRUE(base::AdvanceUntil(
      clock, [&] { return main.phones->Built("alice").size() == 1; }, 250ms));
  // A failed start is stopped (the softphone is recorded as built before its
  // start runs, so the stop comes a little later).
  EXPECT_TRUE(base::Eventually([&] { return main.phones->Built("alice").at(0)->Stops() == 1; }));
  // Several keep-alive ticks, each a cycle: no second attempt.
  ASSERT_TRUE(base::AdvanceUntil(
      clock, [&] { return main.logs.Count("CalVox start postponed after a failed start") >= 2; }, 250ms));
  EXPECT_EQ(main.phones->Built("alice").size(), 1u);
  // A changed entry (a new password) is tried at once.
  main.phones->FailStart("alice", false);
  ASSERT_TRUE(main.softphones->Put(hashOf("alice"), entry("10.0.0.1", 5061)).ok());
  ASSERT_TRUE(base::AdvanceUntil(
      clock, [&] { return main.Running() == std::set<std::string>{"alice"}; }, 250ms));
  ASSERT_EQ(main.phones->Built("alice").size(), 2u);
  EXPECT_EQ(main.phones->Built("alice").at(1)->GetConfig()->Port, 5061);  // read from the changed entry
  main.Stop();
}

TEST(ManagerTest, ANonPositiveKeepAliveIntervalEndsStartWithoutAnAliveEntry) {
  nats::TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  Location main(srv.Url(), "main", -1);
  ASSERT_TRUE(main.ok);
  main.manager->Start(base::Context::Background());  // returns by itself
  EXPECT_EQ(main.logs.Count("Manager task panicked"), 1u);
  EXPECT_EQ(main.alive->Get().count("main"), 0u);
}

TEST(ManagerTest, StopWaitsForARunningCycleSoNoSoftphoneOutlivesIt) {
  nats::TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  Location main(srv.Url(), "main", 1);
  ASSERT_TRUE(main.ok);
  std::promise<void> entered, release;
  auto releasedFuture = release.get_future().share();
  std::atomic<bool> first{true};
  main.phones->SetStartGate([&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    releasedFuture.wait();  // a REGISTER that takes its time
  });
  main.Start();
  ASSERT_TRUE(main.softphones->Put(hashOf("alice"), entry("10.0.0.1")).ok());
  entered.get_future().wait();

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    main.manager->Stop(base::Context::Background());
    stopped = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(stopped.load());  // held by the cycle in flight
  release.set_value();
  stopper.join();
  // The softphone that the cycle started was stopped by Stop, and nothing
  // wrote the alive entry again after Stop deleted it.
  auto alice = main.phones->Built("alice").at(0);
  EXPECT_EQ(alice->Stops(), 1);
  EXPECT_TRUE(main.Running().empty());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(main.alive->Get().count("main"), 0u);
  main.Stop();
}

}  // namespace
}  // namespace calvox::manager
