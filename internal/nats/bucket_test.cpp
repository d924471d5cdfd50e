#include "internal/nats/bucket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/nats/client.hpp"
#include "internal/nats/testing_server.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::nats {
namespace {

using namespace std::chrono_literals;
using base::Eventually;
using base::LogCapture;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Client> connect(const TestServer& srv, const LogCapture& logs, ClientTimings t = FastTestTimings()) {
  auto c = NewClient(logs.Logger(), srv.Url(), t);
  auto st = c->Start(3);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return c;
}

// Direct access to a bucket through the library, as another service would write it.
struct RawKV {
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  RawKV(natsConnection* nc, const std::string& name) {
    EXPECT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    EXPECT_EQ(js_KeyValue(&kv, js, name.c_str()), NATS_OK);
  }
  ~RawKV() {
    if (kv) kvStore_Destroy(kv);
    if (js) jsCtx_Destroy(js);
  }
  natsStatus put(const std::string& k, const std::string& v) {
    uint64_t rev = 0;
    return kvStore_PutString(&rev, kv, k.c_str(), v.c_str());
  }
  natsStatus del(const std::string& k) { return kvStore_Delete(kv, k.c_str()); }
  natsStatus purge(const std::string& k) { return kvStore_Purge(kv, k.c_str(), nullptr); }
  int64_t ttl() {
    kvStatus* st = nullptr;
    EXPECT_EQ(kvStore_Status(&st, kv), NATS_OK);
    int64_t v = kvStatus_TTL(st);
    kvStatus_Destroy(st);
    return v;
  }
  int64_t history() {
    kvStatus* st = nullptr;
    EXPECT_EQ(kvStore_Status(&st, kv), NATS_OK);
    int64_t v = kvStatus_History(st);
    kvStatus_Destroy(st);
    return v;
  }
  jsStorageType storage(const std::string& name) {
    jsStreamInfo* si = nullptr;
    EXPECT_EQ(js_GetStreamInfo(&si, js, ("KV_" + name).c_str(), nullptr, nullptr), NATS_OK);
    jsStorageType t = si ? si->Config->Storage : js_MemoryStorage;
    if (si) jsStreamInfo_Destroy(si);
    return t;
  }
};

// Records every callback run.
struct Recorder {
  struct Event {
    int cb;
    const types::Bucket* bucket;
    types::BucketChange change;
    types::TextMap snapshot;
    size_t sizeSeenInside;
  };
  std::mutex mu;
  std::vector<Event> events;

  types::BucketChangeCallback make(int id) {
    return [this, id](const std::shared_ptr<types::Bucket>& b, const types::BucketChange& c, const types::TextMap& s) {
      size_t inside = b->Get().size();  // callbacks run without the bucket's lock
      std::lock_guard<std::mutex> lk(mu);
      events.push_back(Event{id, b.get(), c, s, inside});
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return events.size();
  }
  std::vector<Event> take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(events, {});
  }
  // Waits for n runs and takes them.
  std::vector<Event> await(size_t n) {
    EXPECT_TRUE(Eventually([&] { return size() >= n; })) << "only " << size() << " of " << n << " callback runs";
    std::this_thread::sleep_for(50ms);  // nothing more may follow
    return take();
  }
};

types::BucketChange change(std::string k, std::string v, std::string op) {
  return {std::move(k), std::move(v), std::move(op)};
}

TEST(BucketTest, OpenOrCreate) {
  TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  LogCapture logs;
  auto c = connect(srv, logs);
  auto conn = c->SharedConn();

  auto routing = NewRoutingBucket(conn, logs.Logger());
  ASSERT_TRUE(routing.ok()) << routing.error().Message();
  EXPECT_TRUE((*routing)->WasCreated());
  auto created = logs.Find("Created KV bucket");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Attr("bucket"), "calvox-routing");
  EXPECT_EQ(created[0].Attr("ttl"), "0s");
  EXPECT_EQ(created[0].Attr("history"), "1");
  auto seed = logs.Find("Failed to seed bucket cache from NATS");
  ASSERT_EQ(seed.size(), 1u);
  EXPECT_EQ(seed[0].Attr("error"), "no keys found");
  auto added = logs.Find("Added default route to new routing bucket");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].Attr("route"), "0.0.0.0/0");
  EXPECT_EQ(added[0].Attr("value"), "[main]");
  EXPECT_EQ((*routing)->Get(), (types::TextMap{{"0.0.0.0/0", "[main]"}}));
  EXPECT_EQ((*routing)->GetName(), "calvox-routing");

  auto soft = NewSoftphonesBucket(conn, logs.Logger());
  ASSERT_TRUE(soft.ok());
  auto alive = NewAliveBucket(conn, 10, logs.Logger());
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(logs.Find("Created KV bucket").at(2).Attr("ttl"), "20s");
  EXPECT_EQ(logs.Count("Failed to seed bucket cache from NATS"), 3u);

  {
    RawKV r(conn.get(), "calvox-routing");
    EXPECT_EQ(r.history(), 1);
    EXPECT_EQ(r.ttl(), 0);
    EXPECT_EQ(r.storage("calvox-routing"), js_FileStorage);
    RawKV s(conn.get(), "calvox-softphones");
    EXPECT_EQ(s.ttl(), 0);
    EXPECT_EQ(s.storage("calvox-softphones"), js_FileStorage);
    RawKV a(conn.get(), "calvox-alive");
    EXPECT_EQ(a.ttl(), 20'000'000'000);
    EXPECT_EQ(a.history(), 1);
    EXPECT_EQ(a.storage("calvox-alive"), js_FileStorage);
    // An operator's default route.
    ASSERT_EQ(r.put("0.0.0.0/0", "[ops]"), NATS_OK);
    ASSERT_EQ(r.put("10.0.0.0/8", "[ten]"), NATS_OK);
  }

  // Opening what exists writes nothing and loads the contents.
  LogCapture again;
  auto c2 = connect(srv, again);
  auto routing2 = NewRoutingBucket(c2->SharedConn(), again.Logger());
  ASSERT_TRUE(routing2.ok());
  EXPECT_FALSE((*routing2)->WasCreated());
  EXPECT_EQ(again.Count("Created KV bucket"), 0u);
  EXPECT_EQ(again.Count("Added default route to new routing bucket"), 0u);
  EXPECT_EQ(again.Count("Failed to seed bucket cache from NATS"), 0u);
  EXPECT_EQ((*routing2)->Get(), (types::TextMap{{"0.0.0.0/0", "[ops]"}, {"10.0.0.0/8", "[ten]"}}));

  // Even an existing empty routing bucket gets no default route.
  ASSERT_TRUE((*routing2)->Del("0.0.0.0/0").ok());
  ASSERT_TRUE((*routing2)->Del("10.0.0.0/8").ok());
  again.Clear();
  auto routing3 = NewRoutingBucket(c2->SharedConn(), again.Logger());
  ASSERT_TRUE(routing3.ok());
  EXPECT_FALSE((*routing3)->WasCreated());
  EXPECT_EQ(again.Count("Added default route to new routing bucket"), 0u);
  EXPECT_EQ(again.Count("Failed to seed bucket cache from NATS"), 1u);
  EXPECT_TRUE((*routing3)->Get().empty());

  for (auto* b : {&*routing, &*soft, &*alive, &*routing2, &*routing3}) (*b)->ClearCallbacks();
  c2->Stop();
  c->Stop();
}

TEST(BucketTest, AliveWithoutTTLAndNoJetStream) {
  {
    TestServer srv;
    ASSERT_TRUE(srv.Running()) << srv.Error();
    LogCapture logs;
    auto c = connect(srv, logs);
    // The line shows the interval times 2 s; the bucket has no TTL.
    for (auto [interval, text] : {std::pair<int64_t, const char*>{0, "0s"}, {-3, "-6s"}}) {
      SCOPED_TRACE(interval);
      if (interval != 0) {
        jsCtx* js = nullptr;
        ASSERT_EQ(natsConnection_JetStream(&js, c->SharedConn().get(), nullptr), NATS_OK);
        EXPECT_EQ(js_DeleteKeyValue(js, "calvox-alive"), NATS_OK);
        jsCtx_Destroy(js);
      }
      logs.Clear();
      auto alive = NewAliveBucket(c->SharedConn(), interval, logs.Logger());
      ASSERT_TRUE(alive.ok());
      EXPECT_EQ(logs.Find("Created KV bucket").at(0).Attr("ttl"), text);
      RawKV a(c->SharedConn().get(), "calvox-alive");
      EXPECT_EQ(a.ttl(), 0);
      (*alive)->ClearCallbacks();
    }
    c->Stop();
  }
  {
    // Without JetStream the lookup fails for another reason than "not found":
    // nothing is created, the bucket is not had.
    TestServer srv(TestServer::Options{false, {}});
    ASSERT_TRUE(srv.Running()) << srv.Error();
    LogCapture logs;
    auto c = connect(srv, logs);
    auto routing = NewRoutingBucket(c->SharedConn(), logs.Logger());
    EXPECT_FALSE(routing.ok());
    EXPECT_EQ(logs.Count("Failed to ensure bucket exists"), 1u);
    EXPECT_EQ(logs.Find("Failed to ensure bucket exists").at(0).Attr("bucket"), "calvox-routing");
    EXPECT_EQ(logs.Count("Created KV bucket"), 0u);
    EXPECT_EQ(logs.Count("Added default route to new routing bucket"), 0u);
    c->Stop();
  }
  {
    // No connection at all.
    LogCapture logs;
    EXPECT_FALSE(NewSoftphonesBucket(nullptr, logs.Logger()).ok());
    EXPECT_EQ(logs.Count("Failed to ensure bucket exists"), 1u);
  }
}

TEST(BucketTest, MirrorAndCallbacksFollowOtherWriters) {
  TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  LogCapture logs;
  auto c = connect(srv, logs);
  LogCapture otherLogs;
  auto other = connect(srv, otherLogs);

  auto first = NewSoftphonesBucket(other->SharedConn(), otherLogs.Logger());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Put("pre", "p").ok());
  ASSERT_TRUE((*first)->Put("gone", "g").ok());
  ASSERT_TRUE((*first)->Del("gone").ok());

  auto opened = NewSoftphonesBucket(c->SharedConn(), logs.Logger());
  ASSERT_TRUE(opened.ok());
  auto b = *opened;
  EXPECT_EQ(b->Get(), (types::TextMap{{"pre", "p"}}));
  EXPECT_TRUE(b->WatcherRunning());
  std::this_thread::sleep_for(100ms);  // the initial values pass with no callback registered
  Recorder rec;
  b->OnChange(rec.make(1));
  b->OnChange(rec.make(2));

  RawKV raw(other->SharedConn().get(), "calvox-softphones");
  struct Step {
    std::function<natsStatus()> act;
    types::BucketChange want;
    types::TextMap snapshot;
  };
  std::vector<Step> steps = {
      {[&] { return raw.put("k1", "v1"); }, change("k1", "v1", "put"), {{"pre", "p"}, {"k1", "v1"}}},
      {[&] { return raw.put("k1", "v2"); }, change("k1", "v2", "put"), {{"pre", "p"}, {"k1", "v2"}}},
      {[&] { return raw.del("k1"); }, change("k1", "", "delete"), {{"pre", "p"}}},
      {[&] { return raw.purge("pre"); }, change("pre", "", "put"), {{"pre", ""}}},
      {[&] { return raw.del("never-seen"); }, change("never-seen", "", "delete"), {{"pre", ""}}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    ASSERT_EQ(steps[i].act(), NATS_OK);
    auto ev = rec.await(2);
    ASSERT_EQ(ev.size(), 2u);
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(ev[j].cb, j + 1);  // registration order
      EXPECT_EQ(ev[j].bucket, b.get());
      EXPECT_EQ(ev[j].change, steps[i].want);
      EXPECT_EQ(ev[j].snapshot, steps[i].snapshot);
      EXPECT_EQ(ev[j].sizeSeenInside, steps[i].snapshot.size());
    }
    EXPECT_EQ(b->Get(), steps[i].snapshot);
  }

  // Our own writes reach the mirror at once and come back once through the watcher.
  ASSERT_TRUE(b->Put("mine", "m").ok());
  EXPECT_EQ(b->Get().at("mine"), "m");
  auto ev = rec.await(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].change, change("mine", "m", "put"));
  EXPECT_EQ(ev[0].snapshot.at("mine"), "m");
  ASSERT_TRUE(b->Del("mine").ok());
  EXPECT_EQ(b->Get().count("mine"), 0u);
  ev = rec.await(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].change, change("mine", "", "delete"));

  // Get hands out a copy.
  auto copy = b->Get();
  copy["intruder"] = "x";
  copy.erase("pre");
  EXPECT_EQ(b->Get(), (types::TextMap{{"pre", ""}}));

  b->ClearCallbacks();
  (*first)->ClearCallbacks();
  other->Stop();
  c->Stop();
}

TEST(BucketTest, ClearCallbacksEndsTheWatcherAndShutdownStaysFast) {
  TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  LogCapture logs;
  auto c = connect(srv, logs, ClientTimings{});  // the service's stop limits
  auto opened = NewAliveBucket(c->SharedConn(), 10, logs.Logger());
  ASSERT_TRUE(opened.ok());
  auto b = *opened;
  Recorder rec;
  b->OnChange(rec.make(1));
  ASSERT_TRUE(b->Put("here", "1").ok());
  EXPECT_EQ(rec.await(1).size(), 1u);
  ASSERT_TRUE(b->WatcherRunning());

  b->ClearCallbacks();
  EXPECT_EQ(logs.Count("Cleared all bucket callbacks and stopped watcher"), 1u);
  EXPECT_TRUE(Eventually([&] { return !b->WatcherRunning(); }, 5s));
  EXPECT_TRUE(Eventually([&] { return logs.Count("Bucket watcher stopped") == 1; }));
  EXPECT_EQ(logs.Count("Received stop signal for bucket watcher"), 1u);

  // Writes go on and update the mirror; callbacks, also new ones, never run.
  b->OnChange(rec.make(2));
  ASSERT_TRUE(b->Put("after", "2").ok());
  EXPECT_EQ(b->Get().at("after"), "2");
  ASSERT_TRUE(b->Del("here").ok());
  EXPECT_EQ(b->Get(), (types::TextMap{{"after", "2"}}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.size(), 0u);
  b->ClearCallbacks();
  EXPECT_EQ(logs.Count("Cleared all bucket callbacks and stopped watcher"), 2u);

  // With the watcher gone the drain completes without the forced close.
  logs.Clear();
  auto t0 = Clock::now();
  c->Stop();
  EXPECT_LT(Clock::now() - t0, 4s);
  EXPECT_EQ(logs.Count("NATS cleanup completed successfully"), 1u);
  EXPECT_EQ(logs.Count("NATS cleanup timeout, forcing close"), 0u);
}

TEST(BucketTest, WatcherSurvivesServerRestartAndEndsWithTheConnection) {
  TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  LogCapture logs;
  Recorder rec;  // outlives the connection, whose watcher runs its callback
  auto timings = FastTestTimings();
  timings.closeWait = 300ms;  // a live watch holds the drain up: force the close soon
  auto c = connect(srv, logs, timings);
  auto opened = NewRoutingBucket(c->SharedConn(), logs.Logger());
  ASSERT_TRUE(opened.ok());
  auto b = *opened;
  b->OnChange(rec.make(1));

  srv.Stop();
  ASSERT_TRUE(Eventually([&] { return logs.Count("NATS disconnected") == 1; }));
  ASSERT_TRUE(srv.Restart()) << srv.Error();
  ASSERT_TRUE(Eventually([&] { return logs.Count("NATS reconnected") == 1; }));

  LogCapture otherLogs;
  auto other = connect(srv, otherLogs);
  // JetStream may need a moment to bring the stream back after the restart.
  ASSERT_TRUE(Eventually([&] {
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    bool ok = natsConnection_JetStream(&js, other->SharedConn().get(), nullptr) == NATS_OK &&
              js_KeyValue(&kv, js, "calvox-routing") == NATS_OK;
    if (ok) {
      uint64_t rev = 0;
      ok = kvStore_PutString(&rev, kv, "192.168.0.0/16", "[lan]") == NATS_OK;
    }
    if (kv) kvStore_Destroy(kv);
    if (js) jsCtx_Destroy(js);
    return ok;
  }));
  ASSERT_TRUE(Eventually([&] { return b->Get().count("192.168.0.0/16") == 1; })) << "the watcher did not go on";
  // The mirror is updated before the callbacks run: wait for the run too.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(rec.mu);
    return !rec.events.empty() && rec.events.back().change.Key == "192.168.0.0/16";
  }));
  auto ev = rec.take();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().change, change("192.168.0.0/16", "[lan]", "put"));
  EXPECT_EQ(ev.back().snapshot, (types::TextMap{{"0.0.0.0/0", "[main]"}, {"192.168.0.0/16", "[lan]"}}));

  // Closing the connection for good ends the watcher, without ClearCallbacks.
  c->Stop();
  EXPECT_TRUE(Eventually([&] { return !b->WatcherRunning(); }));
  EXPECT_TRUE(Eventually([&] { return logs.Count("Bucket watcher stopped") == 1; }));
  EXPECT_FALSE(b->Put("x", "y").ok());
  other->Stop();
}

TEST(BucketTest, AWatcherBehindOurOwnWritesNeverTakesAKeyBackToAnOlderValue) {
  TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  LogCapture logs;
  auto c = connect(srv, logs);
  auto opened = NewAliveBucket(c->SharedConn(), 10, logs.Logger());
  ASSERT_TRUE(opened.ok());
  auto b = *opened;

  // A callback holds the watcher up while two writes of ours go through; the
  // watcher then brings the first of them after the mirror has the second.
  base::Signal held, release;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // the update's value, the mirror's value
  b->OnChange([&](const std::shared_ptr<types::Bucket>& self, const types::BucketChange& ch, const types::TextMap&) {
    if (ch.Key == "hold") {
      held.Set();
      release.Wait();
      return;
    }
    auto mirror = self->Get();
    std::lock_guard lk(mu);
    seen.emplace_back(ch.Value, mirror.count(ch.Key) ? mirror.at(ch.Key) : "");
  });
  ASSERT_TRUE(b->Put("hold", "x").ok());
  ASSERT_TRUE(held.WaitFor(10s));
  ASSERT_TRUE(b->Put("main", "first").ok());
  ASSERT_TRUE(b->Put("main", "second").ok());
  EXPECT_EQ(b->Get().at("main"), "second");
  release.Set();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() == 2;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"first", "second"}))
        << "the older update leaves the mirror";
    EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"second", "second"}));
  }
  auto entries = b->GetEntries();
  EXPECT_EQ(entries.at("main").Value, "second");
  b->ClearCallbacks();
  c->Stop();
}

TEST(BucketTest, EntriesCarryTheServersTimeOfTheirLastWrite) {
  TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  LogCapture logs;
  auto c = connect(srv, logs);
  auto conn = c->SharedConn();
  {
    auto first = NewAliveBucket(conn, 10, logs.Logger());
    ASSERT_TRUE(first.ok());
    RawKV raw(conn.get(), "calvox-alive");
    ASSERT_EQ(raw.put("main", "{}"), NATS_OK);
    (*first)->ClearCallbacks();
  }
  auto before = base::WallClock::now();
  auto alive = NewAliveBucket(conn, 10, logs.Logger());
  ASSERT_TRUE(alive.ok());
  auto b = *alive;
  // Loaded from the server: the time of the write above, not of the load.
  auto loaded = b->GetEntries();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded["main"].Value, "{}");
  EXPECT_LE(loaded["main"].Updated, before);
  EXPECT_GT(loaded["main"].Updated, before - 30s);

  // Another writer's later put reaches the mirror with its own, later time.
  std::this_thread::sleep_for(20ms);
  RawKV raw(conn.get(), "calvox-alive");
  ASSERT_EQ(raw.put("backup", "{}"), NATS_OK);
  ASSERT_TRUE(Eventually([&] { return b->GetEntries().count("backup") == 1; }));
  auto e = b->GetEntries();
  EXPECT_GT(e["backup"].Updated, e["main"].Updated);
  EXPECT_EQ(b->Get(), (types::TextMap{{"backup", "{}"}, {"main", "{}"}}));
  EXPECT_EQ(b->GetKeyTimes(),
            (std::map<std::string, base::WallTime>{{"backup", e["backup"].Updated}, {"main", e["main"].Updated}}));
  EXPECT_TRUE(types::IsFreshEntry(e["backup"], 10s, base::WallClock::now()));
  EXPECT_FALSE(types::IsFreshEntry(e["backup"], 1ns, base::WallClock::now() + 1s));
  b->ClearCallbacks();
}

}  // namespace
}  // namespace calvox::nats
