#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pkg/base/netaddr.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/time.hpp"

namespace base {
namespace {

TEST(Quote, MatchesPercentQForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},   // printable UTF-8 kept
      {"bad\xff\xc3", R"("bad\xff\xc3")"},  // invalid UTF-8 bytes
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},  // non-printable space
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Strconv, SignedConversions) {
  struct Case {
    std::string in;
    int bits;
    bool ok;
    int64_t want;
    const Error* err;
  } cases[] = {
      {"5060", 64, true, 5060, nullptr},
      {"+5060", 64, true, 5060, nullptr},
      {"-1", 64, true, -1, nullptr},
      {"0", 64, true, 0, nullptr},
      {"99999", 64, true, 99999, nullptr},
      {"9223372036854775807", 64, true, INT64_MAX, nullptr},
      {"-9223372036854775808", 64, true, INT64_MIN, nullptr},
      {"9223372036854775808", 64, false, 0, &ErrRange()},
      {"127", 8, true, 127, nullptr},
      {"128", 8, false, 0, &ErrRange()},
      {"-128", 8, true, -128, nullptr},
      {"", 64, false, 0, &ErrSyntax()},
      {"+", 64, false, 0, &ErrSyntax()},
      {"--1", 64, false, 0, &ErrSyntax()},
      {" 1", 64, false, 0, &ErrSyntax()},
      {"1 ", 64, false, 0, &ErrSyntax()},
      {"12a", 64, false, 0, &ErrSyntax()},
      {"0x10", 64, false, 0, &ErrSyntax()},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.bits);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_TRUE(Is(r.error(), *c.err)) << c.in << ": " << r.error().Message();
    }
  }
  EXPECT_EQ(ParseInt("abc").error().Message(), R"(strconv.ParseInt: parsing "abc": invalid syntax)");
}

TEST(Strconv, UnsignedConversions) {
  struct Case {
    std::string in;
    int bits;
    bool ok;
    uint64_t want;
    const Error* err;
  } cases[] = {
      {"70", 32, true, 70, nullptr},
      {"4294967295", 32, true, 4294967295u, nullptr},
      {"4294967296", 32, false, 0, &ErrRange()},
      {"65535", 16, true, 65535, nullptr},
      {"70000", 16, false, 0, &ErrRange()},
      {"18446744073709551615", 64, true, UINT64_MAX, nullptr},
      {"18446744073709551616", 64, false, 0, &ErrRange()},
      {"-1", 32, false, 0, &ErrSyntax()},
      {"+1", 32, false, 0, &ErrSyntax()},
      {"", 32, false, 0, &ErrSyntax()},
  };
  for (const auto& c : cases) {
    auto r = ParseUint(c.in, c.bits);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_TRUE(Is(r.error(), *c.err)) << c.in;
    }
  }
  EXPECT_EQ(ParseUint("70000", 16).error().Message(), R"(strconv.ParseUint: parsing "70000": value out of range)");
}

TEST(SplitHostPort, FollowsThePlatformRules) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"127.0.0.1:5060", "127.0.0.1", "5060", ""},
      {"[::1]:5060", "::1", "5060", ""},
      {"example.com:", "example.com", "", ""},
      {":5060", "", "5060", ""},
      {"[fe80::1%eth0]:5060", "fe80::1%eth0", "5060", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:5060", "", "", "address ::1:5060: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]5060", "", "", "address [::1]5060: missing port in address"},
      {"[::1]:50:60", "", "", "address [::1]:50:60: too many colons in address"},
      {"[::1:5060", "", "", "address [::1:5060: missing ']' in address"},
      {"a[b:5060", "", "", "address a[b:5060: unexpected '[' in address"},
      {"a]b:5060", "", "", "address a]b:5060: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", 5060), "[::1]:5060");
  EXPECT_EQ(JoinHostPort("host", "5060"), "host:5060");
}

TEST(IpAddr, ParsesAndPrints) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"192.168.1.10", true, "192.168.1.10"},
      {"::1", true, "::1"},
      {"2001:db8:0:0:0:0:0:1", true, "2001:db8::1"},
      {"::ffff:10.0.0.1", true, "10.0.0.1"},  // IPv4-mapped prints as IPv4
      {"010.0.0.1", false, ""},
      {"10.00.0.1", false, ""},
      {"10.0.0.01", false, ""},
      {"0.0.0.0", true, "0.0.0.0"},
      {"10.0.0.0", true, "10.0.0.0"},
      {"1.2.3", false, ""},
      {"256.0.0.1", false, ""},
      {"example.com", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto ip = IpAddr::Parse(c.in);
    ASSERT_EQ(ip.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(ip->String(), c.out);
    }
  }
  EXPECT_TRUE(IpAddr::Parse("::ffff:10.0.0.1")->Is4In6());
  EXPECT_EQ(IpAddr().String(), "");
}

TEST(IpPrefix, ContainmentKeepsFamiliesApart) {
  auto p = IpPrefix::Parse("10.1.0.0/16");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->Contains(*IpAddr::Parse("10.1.200.3")));
  EXPECT_FALSE(p->Contains(*IpAddr::Parse("10.2.0.1")));
  EXPECT_FALSE(p->Contains(*IpAddr::Parse("::ffff:10.1.0.1")));
  auto all = IpPrefix::Parse("0.0.0.0/0");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->Contains(*IpAddr::Parse("203.0.113.9")));
  EXPECT_FALSE(all->Contains(*IpAddr::Parse("::1")));
  auto odd = IpPrefix::Parse("192.168.1.130/25");
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(odd->Contains(*IpAddr::Parse("192.168.1.200")));
  EXPECT_FALSE(odd->Contains(*IpAddr::Parse("192.168.1.100")));
  EXPECT_EQ(odd->Masked().String(), "192.168.1.128/25");
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "x/8", "::/129"}) {
    EXPECT_FALSE(IpPrefix::Parse(bad).ok()) << bad;
  }
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80value\xe2\x80\xa9"), "value");  // U+00A0, U+3000, U+2029
  EXPECT_EQ(TrimSpace("\xc3\xa9"), "\xc3\xa9");                            // é is not space
  EXPECT_EQ(TrimSpace("x\xff"), "x\xff");                                  // invalid byte kept
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToUpper("invite\xc3\xa9"), "INVITE\xc3\x89");
}

TEST(Duration, PrintsLikeGo) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(seconds(0)), "0s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(FormatDuration(hours(2) + seconds(1)), "2h0m1s");
  EXPECT_EQ(FormatDuration(nanoseconds(42)), "42ns");
  EXPECT_EQ(FormatDuration(microseconds(10)), "10\xc2\xb5s");
  EXPECT_EQ(FormatDuration(-seconds(1)), "-1s");
}

TEST(Random, NonNegativeAndUuidForm) {
  for (int i = 0; i < 1000; ++i) ASSERT_GE(Int63(), 0);
  SetInt63SourceForTest([] { return int64_t(-1); });
  EXPECT_EQ(Int63(), INT64_MAX);
  SetInt63SourceForTest(nullptr);
  std::string u = UUIDv4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
  EXPECT_NE(UUIDv4(), u);
}

// The per-thread buffer hands every byte out once: across refills, odd
// sizes and threads no identifier repeats.
TEST(Random, BufferedBytesNeverRepeat) {
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 3000; ++i) {
        unsigned char odd[7];
        BufferedRandomBytes(odd, sizeof odd);  // keeps the buffer unaligned to 16
        mine.push_back(UUIDv4());
      }
      std::lock_guard<std::mutex> lk(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 12000u);
}

}  // namespace
}  // namespace base
