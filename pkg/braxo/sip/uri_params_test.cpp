#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pkg/braxo/sip/header_params.hpp"
#include "pkg/braxo/sip/textwrite.hpp"
#include "pkg/braxo/sip/uri.hpp"

namespace braxo::sip {
namespace {

std::map<std::string, std::string> asMap(const HeaderParams& p) {
  auto items = p.Items();
  return std::map<std::string, std::string>(items.begin(), items.end());
}

using M = std::map<std::string, std::string>;

TEST(UnmarshalParams, Table) {
  struct Case {
    std::string in;
    char sep, end;
    size_t n;
    M want;
  };
  const Case cases[] = {
      {"branch=z9hG4bK1;rport", ';', ',', 21, {{"branch", "z9hG4bK1"}, {"rport", ""}}},
      {"branch=z9hG4bK1;rport, SIP/2.0/UDP h", ';', ',', 21, {{"branch", "z9hG4bK1"}, {"rport", ""}}},
      {"a;", ';', '?', 2, {{"a", ""}}},
      {"  a=1", ';', '?', 3, {{"a", "1"}}},
      {"a=\"x y\";b=2", ';', '?', 11, {{"a", "x y"}, {"b", "2"}}},
      {"a=\"x;y", ';', '?', 6, {{"a", "\"x;y"}}},
      {"a = b", ';', '?', 5, {{"a ", " b"}}},
      {"a=1;a=2", ';', '?', 7, {{"a", "2"}}},
      {"a=\"q\"junk;b", ';', '?', 11, {{"a", "q"}, {"b", ""}}},
      {"a=\"q\"junk", ';', '?', 9, {{"a", "q"}}},
      {"x=1?y=2", ';', '?', 3, {{"x", "1"}}},
      {"a=\"x?y\"", ';', '?', 4, {{"a", "\"x"}}},  // the ending stops the scan inside quotes too
      {"", ';', '?', 0, {}},
      {"s=x&t", '&', '\0', 5, {{"s", "x"}, {"t", ""}}},
  };
  for (const auto& c : cases) {
    HeaderParams p = HeaderParams::New();
    EXPECT_EQ(UnmarshalParams(c.in, c.sep, c.end, p), c.n) << c.in;
    EXPECT_EQ(asMap(p), c.want) << c.in;
  }
}

// The word-at-a-time scanners find what a byte loop finds, whatever the
// bytes around (all 256 values) and wherever the match lies in a word.
TEST(TextScan, MatchesAByteLoop) {
  std::mt19937 rng(7);
  static constexpr ByteSet set{';', '?', '>', '\0'};
  for (int round = 0; round < 20000; round++) {
    std::string s(rng() % 40, 'x');
    for (auto& c : s) c = static_cast<char>(rng() % 4 == 0 ? ";?>"[rng() % 3] : rng() % 256);
    size_t from = s.empty() ? 0 : rng() % (s.size() + 1);
    size_t want = from;
    while (want < s.size() && s[want] != ';' && s[want] != '?' && s[want] != '\0') want++;
    ASSERT_EQ(FindAny3(s.data(), from, s.size(), ';', '?', '\0'), want) << round;
    want = from;
    while (want < s.size() && s[want] != ';' && s[want] != '?' && s[want] != '>' && s[want] != '\0') want++;
    ASSERT_EQ(set.Find(s, from), want) << round;
  }
}

TEST(HeaderParams, AbsentAndPresent) {
  HeaderParams absent;
  EXPECT_FALSE(absent.IsPresent());
  EXPECT_EQ(absent.Length(), 0u);
  EXPECT_FALSE(absent.Has("x"));
  EXPECT_EQ(absent.ToString(';'), "");
  EXPECT_TRUE(absent.Clone().IsPresent());
  EXPECT_TRUE(absent.Equals(HeaderParams::New()));

  HeaderParams p = HeaderParams::New();
  p.Add("a", "").Add("b", "1").Add("c", "x y");
  EXPECT_EQ(p.ToString(';'), "a;b=1;c=\"x y\"");
  EXPECT_EQ(p.String(), "a&b=1&c=\"x y\"");
  auto [v, ok] = p.Get("b");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, "1");
  p.Add("b", "2");
  EXPECT_EQ(p.Length(), 3u);
  EXPECT_EQ(p.Get("b").first, "2");
  p.Remove("b").Remove("zz");
  EXPECT_EQ(p.ToString(';'), "a;c=\"x y\"");

  HeaderParams q = HeaderParams::New();
  q.Add("c", "x y").Add("a", "");
  EXPECT_TRUE(p.Equals(q));  // order does not matter
  q.Add("a", "1");
  EXPECT_FALSE(p.Equals(q));

  HeaderParams c = p.Clone();
  c.Add("z", "1");
  EXPECT_FALSE(p.Has("z"));
}

// What was received is written back unchanged: a value already in quotes
// stays as it is; one holding a separator is quoted.
TEST(HeaderParams, QuotingRoundTrips) {
  struct Case {
    std::string value, written;
  };
  const Case cases[] = {
      {"plain", "k=plain"}, {"x y", "k=\"x y\""}, {"\"a b\"", "k=\"a b\""},
      {"a;b", "k=\"a;b\""}, {"a,b", "k=\"a,b\""}, {"a=b", "k=\"a=b\""},
      {"a?b", "k=\"a?b\""}, {"a&b", "k=\"a&b\""}, {"a\tb", "k=\"a\tb\""},
  };
  for (const auto& c : cases) {
    HeaderParams p = HeaderParams::New();
    p.Add("k", c.value);
    EXPECT_EQ(p.ToString(';'), c.written) << c.value;
  }
  // A quoted Via/URI parameter holding ";" survives a round trip.
  HeaderParams p = HeaderParams::New();
  UnmarshalParams("x=\"a;b\";y", ';', '\r', p);
  std::string out = p.ToString(';');
  HeaderParams again = HeaderParams::New();
  UnmarshalParams(out, ';', '\r', again);
  EXPECT_TRUE(p.Equals(again)) << out;
}

TEST(ParseUri, Fields) {
  struct Case {
    std::string in;
    std::string scheme, user, password, host;
    int port;
    bool paramsPresent, headersPresent;
    M params, headers;
    std::string written;
  };
  const Case cases[] = {
      {"sip:alice@h:5070;transport=tcp?subject=x",
       "sip",
       "alice",
       "",
       "h",
       5070,
       true,
       true,
       {{"transport", "tcp"}},
       {{"subject", "x"}},
       "sip:alice@h:5070;transport=tcp?subject=x"},
      {"sip:alice:secret@h", "sip", "alice", "secret", "h", 0, true, true, {}, {}, "sip:alice:secret@h"},
      {"SIP:Bob@Host", "sip", "Bob", "", "Host", 0, true, true, {}, {}, "sip:Bob@Host"},
      {"sip:host", "sip", "", "", "host", 0, true, true, {}, {}, "sip:host"},
      {"sip:host?x=1", "sip", "", "", "host", 0, false, true, {}, {{"x", "1"}}, "sip:host?x=1"},
      {"sip:host;lr", "sip", "", "", "host", 0, true, false, {{"lr", ""}}, {}, "sip:host;lr"},
      {"sip:[2001:db8::1]:5060", "sip", "", "", "[2001:db8::1]", 5060, true, true, {}, {}, "sip:[2001:db8::1]:5060"},
      {"sip:[::1]x", "sip", "", "", "[::1]", 0, true, true, {}, {}, "sip:[::1]"},
      {"sip:[::1];lr?a=b", "sip", "", "", "[::1]", 0, true, true, {{"lr", ""}}, {{"a", "b"}}, "sip:[::1];lr?a=b"},
      {"sip:a:b:c@h", "sip", "a:b", "c", "h", 0, true, true, {}, {}, "sip:a:b:c@h"},
      {"sip:host;x=a@b", "sip", "host;x=a", "", "b", 0, true, true, {}, {}, "sip:host;x=a@b"},
      {"sip:", "sip", "", "", "", 0, true, true, {}, {}, "sip:"},
      {"sips:bob@h:5061;transport=tls",
       "sips",
       "bob",
       "",
       "h",
       5061,
       true,
       false,
       {{"transport", "tls"}},
       {},
       "sips:bob@h:5061;transport=tls"},
      {"sip:h; a?x=1", "sip", "", "", "h", 0, true, true, {{"a", ""}}, {{"x", "1"}}, "sip:h;a?x=1"},
      {"tel:+123", "tel", "", "", "+123", 0, true, true, {}, {}, "tel:+123"},
      {"sip://h", "sip", "", "", "h", 0, true, true, {}, {}, "sip://h"},
  };
  for (const auto& c : cases) {
    Uri u;
    ASSERT_TRUE(ParseUri(c.in, u).ok()) << c.in;
    EXPECT_EQ(u.Scheme, c.scheme) << c.in;
    EXPECT_EQ(u.User, c.user) << c.in;
    EXPECT_EQ(u.Password, c.password) << c.in;
    EXPECT_EQ(u.Host, c.host) << c.in;
    EXPECT_EQ(u.Port, c.port) << c.in;
    EXPECT_EQ(u.UriParams.IsPresent(), c.paramsPresent) << c.in;
    EXPECT_EQ(u.Headers.IsPresent(), c.headersPresent) << c.in;
    EXPECT_EQ(asMap(u.UriParams), c.params) << c.in;
    EXPECT_EQ(asMap(u.Headers), c.headers) << c.in;
    EXPECT_EQ(u.String(), c.written) << c.in;
  }
}

TEST(ParseUri, Wildcard) {
  Uri u;
  ASSERT_TRUE(ParseUri("*", u).ok());
  EXPECT_TRUE(u.Wildcard);
  EXPECT_EQ(u.Host, "*");
  EXPECT_EQ(u.Scheme, "");
  EXPECT_FALSE(u.UriParams.IsPresent());
  EXPECT_EQ(u.String(), "sip:*");
}

TEST(ParseUri, Errors) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"", "empty URI"},
      {"ab", "not valid sip uri"},
      {"sip1:x", "invalid uri scheme"},
      {"host.only", "invalid uri scheme"},
      {"hostonly", "missing protocol scheme"},
      {"sip:[2001:db8:0000:0000:0000:0000:0000:0000:0001]", "IPV6 no closing bracket"},
      {"sip:[::1", "IPV6 no closing bracket"},
      {"sip:host:abc", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"sip:host:", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"sip:host:99999999999", "strconv.ParseInt: parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    Uri u;
    u.Port = 7;
    auto st = ParseUri(c.in, u);
    ASSERT_FALSE(st.ok()) << c.in;
    EXPECT_EQ(st.error().Message(), c.err) << c.in;
    if (c.in.rfind("sip:host:", 0) == 0) {
      EXPECT_EQ(u.Port, 0) << c.in;
    }
  }
}

TEST(Uri, AddrEndpointHostPort) {
  Uri u;
  ASSERT_TRUE(ParseUri("sips:bob:pw@h:5061;transport=tls?x=y", u).ok());
  EXPECT_EQ(u.Addr(), "sips:bob@h:5061");
  EXPECT_TRUE(u.IsEncrypted());
  EXPECT_EQ(u.Endpoint(), "bob@h:5061");
  Uri v;
  ASSERT_TRUE(ParseUri("sip:h", v).ok());
  EXPECT_EQ(v.HostPort(), "h:0");
  EXPECT_EQ(v.Endpoint(), "@h");
  EXPECT_EQ(v.Addr(), "sip:h");
  EXPECT_FALSE(v.IsEncrypted());
  Uri w;
  w.Host = "h";
  w.Password = "pw";  // a password without a user is not written
  EXPECT_EQ(w.String(), "sip:h");
}

TEST(Uri, CloneIsDeep) {
  Uri u;
  ASSERT_TRUE(ParseUri("sip:a@h;lr", u).ok());
  Uri c = u.Clone();
  c.UriParams.Add("x", "1");
  c.Headers.Add("y", "2");
  EXPECT_FALSE(u.UriParams.Has("x"));
  EXPECT_FALSE(u.Headers.IsPresent());
  EXPECT_TRUE(c.Headers.IsPresent());
}

}  // namespace
}  // namespace braxo::sip
