#include "internal/router/router.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/nats/testing_log.hpp"
#include "internal/types/testing_bucket.hpp"

namespace calvox::router {
namespace {

using types::FakeBucket;

struct Fixture {
  std::shared_ptr<FakeBucket> routing;
  std::shared_ptr<FakeBucket> softphones = std::make_shared<FakeBucket>();
  std::shared_ptr<FakeBucket> alive;
  nats::LogCapture logs;
  std::shared_ptr<Router> router;
  Fixture(types::TextMap routes, types::TextMap aliveKeys, base::Duration aliveMaxAge = base::Duration::zero())
      : routing(std::make_shared<FakeBucket>(std::move(routes))), alive(std::make_shared<FakeBucket>(std::move(aliveKeys))) {
    router = NewRouter(logs.Logger(), routing, softphones, alive, aliveMaxAge);
  }
};

struct Case {
  const char* name;
  types::TextMap routes;
  types::TextMap alive;
  const char* ip;
  const char* want;
  const char* warn;  // the one WARN record expected, or nullptr for none
};

TEST(RouterTest, GetRunLocation) {
  const types::TextMap def = {{"0.0.0.0/0", "[main]"}};
  const types::TextMap withEight = {{"0.0.0.0/0", "[main]"}, {"10.0.0.0/8", "[ten]"}};
  const Case cases[] = {
      {"default route, main alive", def, {{"main", "x"}}, "192.0.2.7", "main", nullptr},
      {"default route, nothing alive", def, {}, "192.0.2.7", "", "no alive locations found"},
      {"IPv6 has no IPv4 route", def, {{"main", ""}}, "2001:db8::1", "", "no routing matches found"},
      {"IPv4-mapped IPv6 is IPv6", def, {{"main", ""}}, "::ffff:10.1.2.3", "", "no routing matches found"},
      {"/8 wins while alive", withEight, {{"main", ""}, {"ten", ""}}, "10.1.2.3", "ten", nullptr},
      {"/8 dead falls back to default", withEight, {{"main", ""}}, "10.1.2.3", "main", nullptr},
      {"outside the /8", withEight, {{"main", ""}, {"ten", ""}}, "11.1.2.3", "main", nullptr},
      {"longest of several prefixes",
       {{"10.0.0.0/8", "[a]"}, {"10.1.0.0/16", "[b]"}, {"10.1.2.0/24", "[c]"}, {"10.1.2.3/32", "[d]"}},
       {{"a", ""}, {"b", ""}, {"c", ""}},
       "10.1.2.3",
       "c",
       nullptr},
      {"host bits in the key are ignored", {{"10.1.2.3/8", "[a]"}}, {{"a", ""}}, "10.200.0.1", "a", nullptr},
      {"second listed location when first is dead", {{"0.0.0.0/0", "[one, two]"}}, {{"two", ""}}, "1.2.3.4", "two",
       nullptr},
      {"first listed wins when both alive", {{"0.0.0.0/0", "[one,two]"}}, {{"one", ""}, {"two", ""}}, "1.2.3.4", "one",
       nullptr},
      {"white space and empty names",
       {{"0.0.0.0/0", "[ , ,\t two ,]"}},
       {{"two", ""}},
       "1.2.3.4",
       "two",
       nullptr},
      {"runs of brackets count as brackets", {{"0.0.0.0/0", "[[x]]"}}, {{"x", ""}}, "1.2.3.4", "x", nullptr},
      {"quotes stay in names", {{"0.0.0.0/0", "[\"main\"]"}}, {{"main", ""}}, "1.2.3.4", "", "no alive locations found"},
      {"unbracketed value skipped", {{"0.0.0.0/0", "main"}}, {{"main", ""}}, "1.2.3.4", "", "no routing matches found"},
      {"half-bracketed value skipped", {{"0.0.0.0/0", "[main"}}, {{"main", ""}}, "1.2.3.4", "",
       "no routing matches found"},
      {"only brackets skipped", {{"0.0.0.0/0", "[]"}}, {{"main", ""}}, "1.2.3.4", "", "no routing matches found"},
      {"bare address key skipped", {{"1.2.3.4", "[main]"}}, {{"main", ""}}, "1.2.3.4", "", "no routing matches found"},
      {"bad prefix length skipped", {{"1.2.3.0/33", "[main]"}, {"1.2.3.0/024", "[main]"}}, {{"main", ""}}, "1.2.3.4", "",
       "no routing matches found"},
      {"malformed entry does not hide a good one",
       {{"junk", "[x]"}, {"1.0.0.0/8", "nobrackets"}, {"1.2.0.0/16", "[good]"}},
       {{"x", ""}, {"good", ""}},
       "1.2.3.4",
       "good",
       nullptr},
      {"IPv6 prefixes", {{"::/0", "[v6]"}, {"2001:db8::/32", "[doc]"}}, {{"v6", ""}, {"doc", ""}}, "2001:db8::5", "doc",
       nullptr},
      {"IPv6 outside the /32", {{"::/0", "[v6]"}, {"2001:db8::/32", "[doc]"}}, {{"v6", ""}, {"doc", ""}}, "2001:db9::5",
       "v6", nullptr},
      {"IPv6 prefix never holds IPv4", {{"::/0", "[v6]"}}, {{"v6", ""}}, "1.2.3.4", "", "no routing matches found"},
      {"mapped prefix holds the mapped address", {{"::ffff:0.0.0.0/96", "[mapped]"}}, {{"mapped", ""}},
       "::ffff:10.1.2.3", "mapped", nullptr},
      {"zoned address matches nothing", {{"::/0", "[v6]"}, {"fe80::/10", "[ll]"}}, {{"v6", ""}, {"ll", ""}},
       "fe80::1%eth0", "", "no routing matches found"},
      {"empty alive value still alive", def, {{"main", ""}}, "8.8.8.8", "main", nullptr},
      {"empty address", def, {{"main", ""}}, "", "", "invalid ip address"},
      {"host name", def, {{"main", ""}}, "pbx.example.com", "", "invalid ip address"},
      {"address with prefix length", def, {{"main", ""}}, "10.0.0.1/8", "", "invalid ip address"},
      {"IPv4 with a zone", def, {{"main", ""}}, "10.0.0.1%eth0", "", "invalid ip address"},
      {"IPv6 with an empty zone", def, {{"main", ""}}, "fe80::1%", "", "invalid ip address"},
      {"IPv4 with leading zero", def, {{"main", ""}}, "010.0.0.1", "", "invalid ip address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.routes, c.alive);
    EXPECT_EQ(f.router->GetRunLocation(c.ip), c.want);
    auto warns = f.logs.Entries();
    std::vector<std::string> lookupWarns;
    for (auto& e : warns) {
      if (e.level == base::Level::Warn && e.message != "skipping malformed routing entry") {
        lookupWarns.push_back(e.message);
        EXPECT_EQ(e.Attr("ip"), c.ip);
      }
    }
    if (c.warn) {
      ASSERT_EQ(lookupWarns.size(), 1u);
      EXPECT_EQ(lookupWarns[0], c.warn);
    } else {
      EXPECT_TRUE(lookupWarns.empty()) << lookupWarns[0];
    }
  }
}

TEST(RouterTest, MalformedEntriesAreReportedOnceAndSkipped) {
  Fixture f({{"junk", "[x]"}, {"1.0.0.0/8", "nobrackets"}, {"2.0.0.0/8", "[ , ]"}, {"0.0.0.0/0", "[main]"}},
            {{"main", ""}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.router->GetRunLocation("2.3.4.5"), "main");
  auto reports = f.logs.Find("skipping malformed routing entry");
  ASSERT_EQ(reports.size(), 3u);
  std::set<std::string> keys;
  for (auto& r : reports) keys.insert(r.Attr("key"));
  EXPECT_EQ(keys, (std::set<std::string>{"junk", "1.0.0.0/8", "2.0.0.0/8"}));
  // A changed value is a new entry and is reported again.
  ASSERT_TRUE(f.routing->Put("junk", "[y]").ok());
  EXPECT_EQ(f.router->GetRunLocation("2.3.4.5"), "main");
  EXPECT_EQ(f.logs.Count("skipping malformed routing entry"), 4u);
}

TEST(RouterTest, ChangesTakeEffectAtTheNextCall) {
  Fixture f({{"0.0.0.0/0", "[main]"}}, {});
  EXPECT_EQ(f.router->GetRunLocation("10.0.0.1"), "");
  ASSERT_TRUE(f.alive->Put("main", "[]").ok());
  EXPECT_EQ(f.router->GetRunLocation("10.0.0.1"), "main");
  ASSERT_TRUE(f.routing->Put("10.0.0.0/8", "[backup, ten]").ok());
  ASSERT_TRUE(f.alive->Put("ten", "").ok());
  EXPECT_EQ(f.router->GetRunLocation("10.0.0.1"), "ten");
  ASSERT_TRUE(f.alive->Del("ten").ok());
  EXPECT_EQ(f.router->GetRunLocation("10.0.0.1"), "main");
}

TEST(RouterTest, AnAliveEntryOlderThanTheMaximumAgeDoesNotCount) {
  using namespace std::chrono_literals;
  Fixture f({{"0.0.0.0/0", "[main, backup]"}}, {}, 20s);
  auto now = base::WallClock::now();
  f.alive->Set("main", "{}", now - 21s);  // crashed: its entry is never rewritten
  f.alive->Set("backup", "{}", now - 1s);
  EXPECT_EQ(f.router->GetRunLocation("10.0.0.1"), "backup");
  f.alive->Set("main", "{}", now);  // back again
  EXPECT_EQ(f.router->GetRunLocation("10.0.0.1"), "main");
  f.alive->Set("main", "{}", now - 1h);
  f.alive->Set("backup", "{}", now - 1h);
  EXPECT_EQ(f.router->GetRunLocation("10.0.0.1"), "");
  EXPECT_EQ(f.logs.Count("no alive locations found"), 1u);
  // Without a maximum age any entry counts.
  Fixture any({{"0.0.0.0/0", "[main]"}}, {});
  any.alive->Set("main", "{}", now - 24h);
  EXPECT_EQ(any.router->GetRunLocation("10.0.0.1"), "main");
}

TEST(RouterTest, AccessorsAndLogStateHidePasswords) {
  Fixture f({{"0.0.0.0/0", "[main]"}}, {{"main", "v"}});
  ASSERT_TRUE(f.softphones->Put("aGFzaA", R"({"password":"s3cret"})").ok());
  EXPECT_EQ(f.router->GetRoutingBucket(), f.routing);
  EXPECT_EQ(f.router->GetSoftphonesBucket(), f.softphones);
  EXPECT_EQ(f.router->GetAliveBucket(), f.alive);
  f.router->LogState();
  auto all = f.logs.Entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].message, "softphonesBucket bucket state");
  EXPECT_EQ(all[0].Attr("state"), "[aGFzaA]");
  EXPECT_EQ(all[1].Attr("state"), "map[0.0.0.0/0:[main]]");
  EXPECT_EQ(all[2].Attr("state"), "map[main:v]");
  for (auto& e : all) EXPECT_EQ(e.Attr("state").find("s3cret"), std::string::npos);
}

TEST(RouterTest, ParseLocations) {
  EXPECT_EQ(Router::parseLocations("[a, b ,c]"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Router::parseLocations("[]]"), std::vector<std::string>{});
  EXPECT_EQ(Router::parseLocations("[a\u00a0]"), std::vector<std::string>{"a"});
  EXPECT_EQ(Router::parseLocations("[a[b]"), std::vector<std::string>{"a[b"});
}

}  // namespace
}  // namespace calvox::router
