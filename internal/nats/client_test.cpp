#include "internal/nats/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/nats/testing_server.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::nats {
namespace {

using namespace std::chrono_literals;
using base::Eventually;
using base::LogCapture;
using Clock = std::chrono::steady_clock;

std::vector<std::string> messages(const LogCapture& logs) {
  std::vector<std::string> out;
  for (auto& e : logs.Entries()) out.push_back(e.message);
  return out;
}

TEST(ClientTest, StartGivesUpAfterItsAttempts) {
  {
    LogCapture logs;
    auto c = NewClient(logs.Logger(), "nats://127.0.0.1:1", FastTestTimings());
    auto st = c->Start(0);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "failed to connect to NATS after 0 attempts");
    EXPECT_EQ(logs.Count("NATS connection failed, retrying..."), 0u);
    auto errs = logs.Find("Failed to connect to NATS after all attempts");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].Attr("attempts"), "0");
    EXPECT_EQ(c->Conn(), nullptr);
  }
  {
    // Three attempts pause 1, 2 and 3 units, the last one included.
    LogCapture logs;
    auto c = NewClient(logs.Logger(), "nats://127.0.0.1:1", FastTestTimings());
    auto t0 = Clock::now();
    auto st = c->Start(3);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "failed to connect to NATS after 3 attempts");
    EXPECT_GE(took, 6 * FastTestTimings().retryPauseUnit);
    auto warns = logs.Find("NATS connection failed, retrying...");
    ASSERT_EQ(warns.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(warns[i].Attr("attempt"), std::to_string(i + 1));
      EXPECT_EQ(warns[i].Attr("maxAttempts"), "3");
    }
    EXPECT_EQ(logs.Find("Failed to connect to NATS after all attempts").at(0).Attr("error"),
              "failed to connect to NATS after 3 attempts");
  }
}

TEST(ClientTest, RequestsAndReplies) {
  TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  LogCapture logs;
  auto server = NewClient(logs.Logger(), srv.Url(), FastTestTimings());
  ASSERT_TRUE(server->Start(3).ok());
  EXPECT_EQ(logs.Find("NATS connected successfully").at(0).Attr("attempt"), "1");
  EXPECT_NE(server->Conn(), nullptr);

  // The callback answers per request type; it also checks that messages come
  // one at a time.
  std::atomic<int> inside{0}, maxInside{0}, calls{0};
  std::mutex seenMu;
  std::vector<std::string> seen;
  ASSERT_TRUE(
      server
          ->Subscribe("rpc.test.>",
                      [&](const std::string& subject, const std::string& payload) -> std::optional<std::string> {
                        int now = ++inside;
                        maxInside = std::max(maxInside.load(), now);
                        {
                          std::lock_guard<std::mutex> lk(seenMu);
                          seen.push_back(subject + "|" + payload);
                        }
                        std::this_thread::sleep_for(5ms);
                        ++calls;
                        --inside;
                        if (subject == "rpc.test.none") return std::nullopt;
                        if (subject == "rpc.test.empty") return std::string();
                        return "[1, \"" + payload + "\"]";
                      })
          .ok());
  EXPECT_EQ(logs.Find("Listening for messages").at(0).Attr("subject"), "rpc.test.>");

  LogCapture clientLogs;
  auto client = NewClient(clientLogs.Logger(), srv.Url(), FastTestTimings());
  ASSERT_TRUE(client->Start(1).ok());

  auto r = client->Request("rpc.test.echo", std::string("hi\0there", 8), 2s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "[1, \"" + std::string("hi\0there", 8) + "\"]");

  auto empty = client->Request("rpc.test.empty", "x", 2s);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(*empty, "");

  // No reply from the callback: no answer at all, the request times out.
  auto none = client->Request("rpc.test.none", "x", 300ms);
  EXPECT_FALSE(none.ok());
  auto fails = clientLogs.Find("Failed to send request");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].Attr("subject"), "rpc.test.none");

  // Nobody listens: a failure too.
  EXPECT_FALSE(client->Request("other.subject", "x", 2s).ok());
  EXPECT_EQ(clientLogs.Count("Failed to send request"), 2u);

  // Plain publications run the callback; with no reply subject nothing is sent.
  int before = calls.load();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->Publish("rpc.test.pub", std::to_string(i)).ok());
  EXPECT_TRUE(Eventually([&] { return calls.load() == before + 5; }));
  EXPECT_EQ(maxInside.load(), 1);
  {
    std::lock_guard<std::mutex> lk(seenMu);
    std::vector<std::string> tail(seen.end() - 5, seen.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"rpc.test.pub|0", "rpc.test.pub|1", "rpc.test.pub|2", "rpc.test.pub|3",
                                              "rpc.test.pub|4"}));
  }
  EXPECT_EQ(logs.Count("Failed to publish reply"), 0u);

  client->Stop();
  server->Stop();
}

TEST(ClientTest, StopSequenceAndAfterwards) {
  TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  {
    // A client that never connected only writes the two lines.
    LogCapture logs;
    auto c = NewClient(logs.Logger(), srv.Url(), FastTestTimings());
    c->Stop();
    EXPECT_EQ(messages(logs), (std::vector<std::string>{"Stopping nats...", "Nats stoped"}));
  }
  LogCapture logs;
  auto c = NewClient(logs.Logger(), srv.Url(), ClientTimings{});  // the service's limits
  ASSERT_TRUE(c->Start(1).ok());
  ASSERT_TRUE(c->Subscribe("a.b", [](const std::string&, const std::string&) { return std::nullopt; }).ok());
  logs.Clear();
  auto t0 = Clock::now();
  c->Stop();
  EXPECT_LT(Clock::now() - t0, 4s);  // a drain with nothing pending needs no forced close
  EXPECT_EQ(c->Conn(), nullptr);
  auto got = messages(logs);
  EXPECT_EQ(got, (std::vector<std::string>{"Stopping nats...", "NATS connection closed",
                                           "NATS cleanup completed successfully", "Nats stoped"}));
  EXPECT_EQ(logs.Count("NATS disconnected"), 0u);  // our own close is no error

  logs.Clear();
  c->Stop();
  EXPECT_EQ(messages(logs), (std::vector<std::string>{"Stopping nats...", "Nats stoped"}));

  logs.Clear();
  EXPECT_FALSE(c->Publish("a.b", "x").ok());
  EXPECT_EQ(logs.Count("Failed to publish message"), 1u);
  EXPECT_FALSE(c->Subscribe("a.b", [](const std::string&, const std::string&) { return std::nullopt; }).ok());
  EXPECT_EQ(logs.Count("Failed to subscribe"), 1u);
  EXPECT_EQ(logs.Count("Failed to subscribe to rpc.calvox.>"), 1u);
  EXPECT_FALSE(c->Request("a.b", "x", 100ms).ok());
}

TEST(ClientTest, StopForcesCloseWhenDrainHangs) {
  TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  LogCapture logs;
  auto timings = FastTestTimings();
  timings.closeWait = 300ms;
  auto c = NewClient(logs.Logger(), srv.Url(), timings);
  ASSERT_TRUE(c->Start(1).ok());
  // The callback's state outlives the test's frame: the forced close leaves
  // the callback running on the library's thread.
  struct Slow {
    std::atomic<bool> entered{false};
    std::atomic<int> running{0};
    base::Signal release;
  };
  auto slow = std::make_shared<Slow>();
  ASSERT_TRUE(c->Subscribe("slow", [slow](const std::string&, const std::string&) -> std::optional<std::string> {
                 ++slow->running;
                 slow->entered = true;
                 slow->release.WaitFor(5s);
                 --slow->running;
                 return std::nullopt;
               }).ok());
  ASSERT_TRUE(c->Publish("slow", "1").ok());
  ASSERT_TRUE(c->Publish("slow", "2").ok());
  ASSERT_TRUE(Eventually([&] { return slow->entered.load(); }));
  auto t0 = Clock::now();
  c->Stop();
  auto took = Clock::now() - t0;
  slow->release.Set();
  EXPECT_TRUE(Eventually([&] { return slow->running.load() == 0; }));
  EXPECT_EQ(logs.Count("NATS cleanup timeout, forcing close"), 1u);
  EXPECT_EQ(logs.Count("NATS cleanup completed successfully"), 0u);
  EXPECT_GE(took, timings.closeWait);
  EXPECT_LT(took, timings.flushTimeout + timings.closeWait + 2s);
  EXPECT_EQ(c->Conn(), nullptr);
}

// A request handler returns at once and replies when it likes: a message
// whose reply waits does not hold up the next one.
TEST(ClientTest, ARequestHandlerRepliesLaterWithoutHoldingUpTheNextMessage) {
  TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  LogCapture logs;
  auto c = NewClient(logs.Logger(), srv.Url(), FastTestTimings());
  ASSERT_TRUE(c->Start(1).ok());
  std::mutex mu;
  types::NatsReplyFunc held;
  ASSERT_TRUE(c->SubscribeRequests("later", [&](const std::string&, const std::string& p, types::NatsReplyFunc reply) {
                 std::lock_guard<std::mutex> lk(mu);
                 if (p == "hold") {
                   held = std::move(reply);
                   return;
                 }
                 reply(p);
                 reply("twice");  // a reply goes once
                 // The held one is answered from another task, after the handler returned.
                 std::thread([r = held] { r("held"); }).detach();
               }).ok());
  base::Result<std::string> first = base::New("none");
  std::thread t([&] { first = c->Request("later", "hold", 10s); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return held != nullptr;
  }));
  auto second = c->Request("later", "go", 10s);
  t.join();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "go");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "held");
  c->Stop();
}

TEST(ClientTest, SurvivesServerRestartAndHidesThePassword) {
  TestServer srv(TestServer::Options{true, {"--user", "svc", "--pass", "s3cret"}});
  ASSERT_TRUE(srv.Running()) << srv.Error();
  std::string url = "nats://svc:s3cret@127.0.0.1:" + std::to_string(srv.Port());
  LogCapture logs;
  auto c = NewClient(logs.Logger(), url, FastTestTimings());
  ASSERT_TRUE(c->Start(1).ok());
  ASSERT_TRUE(c->Subscribe("echo", [](const std::string&, const std::string& p) -> std::optional<std::string> {
                 return p;
               }).ok());

  srv.Stop();
  ASSERT_TRUE(Eventually([&] { return logs.Count("NATS disconnected") == 1; })) << "no disconnect record";
  EXPECT_FALSE(logs.Find("NATS disconnected")[0].Attr("error").empty());
  ASSERT_TRUE(srv.Restart()) << srv.Error();
  ASSERT_TRUE(Eventually([&] { return logs.Count("NATS reconnected") == 1; })) << "no reconnect record";
  EXPECT_EQ(logs.Find("NATS reconnected")[0].Attr("server"),
            "nats://svc:xxxxx@127.0.0.1:" + std::to_string(srv.Port()));
  for (auto& e : logs.Entries()) {
    for (auto& a : e.attrs) EXPECT_EQ(a.value.String().find("s3cret"), std::string::npos) << e.message;
  }

  // The subscription came back with the connection.
  LogCapture otherLogs;
  auto other = NewClient(otherLogs.Logger(), url, FastTestTimings());
  ASSERT_TRUE(other->Start(1).ok());
  base::Result<std::string> r = base::New("not yet");
  EXPECT_TRUE(Eventually([&] {
    r = other->Request("echo", "again", 500ms);
    return r.ok();
  }));
  if (r.ok()) {
    EXPECT_EQ(*r, "again");
  }
  other->Stop();
  c->Stop();
  EXPECT_EQ(logs.Count("NATS disconnected"), 1u);
}

// A cluster's URLs as operators write them: every listed server is tried
// within one attempt, whatever order the library picks.
TEST(ClientTest, ConnectsThroughAnyServerOfAURLList) {
  TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  const std::string live = srv.Url();
  const std::string dead = "nats://127.0.0.1:1";
  struct Case {
    std::string url;
    std::vector<std::string> servers;
  } cases[] = {
      {live, {live}},
      {dead + "," + live, {dead, live}},
      {" " + live + " ,\t" + dead + " ", {live, dead}},
      {dead + ", , " + live + ",", {dead, live}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SplitServerURLs(c.url), c.servers);
    LogCapture logs;
    auto client = NewClient(logs.Logger(), c.url, FastTestTimings());
    ASSERT_TRUE(client->Start(1).ok()) << messages(logs).back();
    ASSERT_TRUE(client
                    ->Subscribe("ping",
                                [](const std::string&, const std::string&) -> std::optional<std::string> {
                                  return std::string("pong");
                                })
                    .ok());
    auto r = client->Request("ping", "", 5s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, "pong");
    client->Stop();
  }
  // A list that names no server connects nowhere.
  LogCapture logs;
  auto none = NewClient(logs.Logger(), " , ", FastTestTimings());
  EXPECT_FALSE(none->Start(1).ok());
  EXPECT_EQ(logs.Count("Failed to connect to NATS after all attempts"), 1u);
}

TEST(RedactURLTest, HidesCredentials) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://u:p@h:4222", "nats://u:xxxxx@h:4222"},
      {"nats://tok3n@h:4222", "nats://xxxxx@h:4222"},
      {"nats://u:p@a:1,nats://v:q@b:2", "nats://u:xxxxx@a:1,nats://v:xxxxx@b:2"},
      {"tls://u:p%40ss@h/path?x=a@b", "tls://u:xxxxx@h/path?x=a@b"},
      {"no url here", "no url here"},
  };
  for (auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace calvox::nats
