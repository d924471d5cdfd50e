#include "internal/utils/string.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "pkg/base/random.hpp"

namespace calvox::utils {
namespace {

TEST(VersionTest, Text) { EXPECT_EQ(version, "2.16.0-0"); }

TEST(UserHashTest, Table) {
  struct Case {
    std::string name;
    std::string hash;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "YQ"},
      {"ab", "YWI"},
      {"abc", "YWJj"},
      {"alice", "YWxpY2U"},
      {"1001@pbx.example.com", "MTAwMUBwYnguZXhhbXBsZS5jb20"},
      {"\xff\xfe>?", "//4+Pw"},  // both non-letter characters of the standard alphabet
      {"žluťoučký kůň", "xb5sdcWlb3XEjWvDvSBrxa/FiA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeUserHash(c.name), c.hash) << c.name;
    EXPECT_EQ(DecodeUsername(c.hash), c.name) << c.hash;
  }
}

TEST(UserHashTest, DecodeRefusesWhatIsNotStandardBase64) {
  const char* bad[] = {
      "Y",       // length 1 modulo 4 cannot be padded into a quantum
      "YWxpY",   // the same, longer
      "__4-Pw",  // URL alphabet
      "YW I",    // blank
      "YWI\n",   // line break
      "YQ==YQ",  // padding inside
      "Y===",    // too much padding
      "=YWI",    // padding first
      "YW*j",    // not in the alphabet
  };
  for (const char* h : bad) EXPECT_EQ(DecodeUsername(h), "") << h;
  // Already padded hashes decode too, and trailing bits beyond the last byte are ignored.
  EXPECT_EQ(DecodeUsername("YQ=="), "a");
  EXPECT_EQ(DecodeUsername("YR"), "a");
}

TEST(UserHashTest, RoundTripOfAnyBytes) {
  std::string s;
  for (int len = 0; len < 64; len++) {
    std::string h = MakeUserHash(s);
    ASSERT_FALSE(!h.empty() && h.back() == '=') << h;
    ASSERT_NE(h.size() % 4, 1u) << h;
    ASSERT_EQ(DecodeUsername(h), s) << h;
    s.push_back(static_cast<char>(base::Int63n(256)));
  }
}

TEST(SubjectTest, ParseSubject) {
  struct Case {
    std::string subject;
    bool ok;
    std::string hash, type;
  };
  const Case cases[] = {
      {"rpc.CalVox.YWxpY2U.dial", true, "YWxpY2U", "dial"},
      {"rpc.CalVox.YWxpY2U.sdp.extra.more", true, "YWxpY2U", "sdp"},
      {"rpc.CalVox..hangup", true, "", "hangup"},
      {"a.b.c.", true, "c", ""},
      {"...", true, "", ""},
      {"rpc.CalVox.YWxpY2U", false, "", ""},
      {"", false, "", ""},
      {"rpc", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseSubject(c.subject);
    ASSERT_EQ(r.ok(), c.ok) << c.subject;
    if (c.ok) {
      EXPECT_EQ(r->UserHash, c.hash);
      EXPECT_EQ(r->RequestType, c.type);
    } else {
      EXPECT_EQ(r.error().Message(),
                "invalid subject (\"" + c.subject + "\") format: expected at least 4 parts separated by dots");
    }
  }
}

TEST(SubjectTest, ExtractUsername) {
  struct Case {
    std::string subject, hash, name;
  };
  const Case cases[] = {
      {"rpc.calvox.YWxpY2U.dial", "YWxpY2U", "alice"},
      {"rpc.calvox.YWxpY2U", "YWxpY2U", "alice"},
      {"rpc.calvox.Y.dial", "Y", ""},  // undecodable hash
      {"rpc.calvox..dial", "", ""},
      {"rpc.CalVox.YWxpY2U.dial", "", ""},  // exact case only
      {"RPC.calvox.YWxpY2U.dial", "", ""},
      {"x.calvox.YWxpY2U.dial", "", ""},
      {"rpc.calvox", "", ""},
  };
  for (const auto& c : cases) {
    auto [hash, name] = ExtractUsernameFromSubject(c.subject);
    EXPECT_EQ(hash, c.hash) << c.subject;
    EXPECT_EQ(name, c.name) << c.subject;
  }
}

TEST(RandomTagTest, Form) {
  const std::regex form("^(0|[1-9a-f][0-9a-f]{0,15})$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; i++) {
    std::string t = GenerateRandomTag();
    ASSERT_TRUE(std::regex_match(t, form)) << t;
    seen.insert(t);
  }
  EXPECT_GT(seen.size(), 1990u);

  base::SetInt63SourceForTest([] { return int64_t{0}; });
  EXPECT_EQ(GenerateRandomTag(), "0");
  base::SetInt63SourceForTest([] { return INT64_MAX; });
  EXPECT_EQ(GenerateRandomTag(), "7fffffffffffffff");
  base::SetInt63SourceForTest([] { return int64_t{0x0abc}; });
  EXPECT_EQ(GenerateRandomTag(), "abc");
  base::SetInt63SourceForTest(nullptr);
}

TEST(RandomTagTest, ConcurrentCallersGetSeparateDraws) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) got[t].push_back(GenerateRandomTag());
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // 63-bit draws: a collision among 4000 would point at shared state going wrong.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(SdpEnvelopeTest, Parses) {
  const std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    std::string body;
    std::string type, callId, handshakeId, sessionId;
  };
  nlohmann::json sdpJson = sdp;
  const std::string s = sdpJson.dump();
  const Case cases[] = {
      {"[[[\"offer\", " + s + ", \"c-1\", \"hs-12345678\"]]]", "offer", "c-1", "hs-12345678", "4611731400430051336"},
      {"[[[\"offer\", " + s + "]]]", "offer", "", "", "4611731400430051336"},
      {"[[[\"offer\", " + s + ", 5, null]]]", "offer", "", "", "4611731400430051336"},
      {"[[[\"answer\", " + s + ", \"c\", \"h\", \"extra\"], 1], 2]", "answer", "c", "h", "4611731400430051336"},
      {"[[[\"offer\", \"v=0\\no=x\\no=- 77 1 IN IP4 1.2.3.4\\n\"]]]", "offer", "", "", "77"},
      {"[[[\"offer\", \"v=0\\r\\ns=-\\r\\n\"]]]", "offer", "", "", ""},
      {"[[[\"offer\", \"o=-\\t 9 \\u00a0x\"]]]", "offer", "", "", "9"},
      {"[[[\"offer\", \" o=- 9 1\"]]]", "offer", "", "", ""},  // must begin with "o="
      {"[[[\"\", \"\"]]]", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseWebRtcSdpMessage(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().Message();
    const auto& m = **r;
    EXPECT_EQ(m.Type, c.type) << c.body;
    EXPECT_EQ(m.CallId, c.callId) << c.body;
    EXPECT_EQ(m.HandshakeId, c.handshakeId) << c.body;
    EXPECT_EQ(m.SessionId, c.sessionId) << c.body;
  }
  auto r = ParseWebRtcSdpMessage(cases[0].body);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Sdp, sdp);  // as received
}

TEST(SdpEnvelopeTest, Refuses) {
  struct Case {
    std::string body;
    std::string error;  // exact, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"", "failed to unmarshal JSON: "},
      {"[[[\"offer\", \"x\"]]", "failed to unmarshal JSON: "},
      {"[[[\"offer\", \"\xff\"]]]", "failed to unmarshal JSON: "},
      {"[]", "invalid outer array structure"},
      {"{}", "invalid outer array structure"},
      {"{\"a\": [[[\"offer\", \"x\"]]]}", "invalid outer array structure"},
      {"\"offer\"", "invalid outer array structure"},
      {"[[]]", "invalid inner array structure"},
      {"[{}]", "invalid inner array structure"},
      {"[[[\"offer\"]]]", "invalid SDP array structure"},
      {"[[\"offer\"]]", "invalid SDP array structure"},
      {"[[{\"0\":1, \"1\":2}]]", "invalid SDP array structure"},
      {"[[[1, \"x\"]]]", "SDP type is not a string"},
      {"[[[\"offer\", null]]]", "SDP value is not a string"},
      {"[[[\"offer\", [\"v=0\"]]]]", "SDP value is not a string"},
  };
  for (const auto& c : cases) {
    auto r = ParseWebRtcSdpMessage(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    const std::string& got = r.error().Message();
    if (c.error.size() > 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.body;
      EXPECT_GT(got.size(), c.error.size()) << c.body;
    } else {
      EXPECT_EQ(got, c.error) << c.body;
    }
  }
}

TEST(SdpEnvelopeTest, OversizedAndDeepBodiesAreRefusedOrParsedSafely) {
  std::string big = "[[[\"offer\", \"" + std::string(kMaxEnvelopeSize, 'a') + "\"]]]";
  auto r = ParseWebRtcSdpMessage(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("failed to unmarshal JSON: ", 0), 0u) << r.error().Message();

  // Deep nesting within the size limit is parsed without overflowing the stack.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  auto d = ParseWebRtcSdpMessage(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "invalid SDP array structure");
  auto dc = ParseWebRtcCandidatesFromJSON(deep);
  ASSERT_TRUE(dc.ok());
  EXPECT_TRUE(dc->Candidates.empty());
}

TEST(SdpEnvelopeTest, PackExactText) {
  struct Case {
    std::string type, sdp, reply;
  };
  const Case cases[] = {
      {"answer", "v=0\r\ns=-\r\n", R"([1, ["answer", "v=0\r\ns=-\r\n"]])"},
      {"answer", "v=0\ns=-\n", R"([1, ["answer", "v=0\r\ns=-\r\n"]])"},
      {"answer", "v=0\ns=-", R"([1, ["answer", "v=0\r\ns=-\r\n"]])"},
      {"answer", "", R"([1, ["answer", "\r\n"]])"},
      {"answer", "  v=0 \t\r\n\r\n a=x\u00a0\r\n", R"([1, ["answer", "v=0\r\n\r\na=x\r\n"]])"},
      {"answer", "v=0\n\n", R"([1, ["answer", "v=0\r\n\r\n"]])"},
      {"an\"swer", "s=\"q\" \\ \x01", R"([1, ["an\"swer", "s=\"q\" \\ \u0001\r\n"]])"},
      {"answer", "s=\xff", "[1, [\"answer\", \"s=\xef\xbf\xbd\\r\\n\"]]"},
      {"answer", "s=<a&b>", R"([1, ["answer", "s=<a&b>\r\n"]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(PackSdpJson(c.type, c.sdp), c.reply) << c.sdp;
  // The reply is JSON that gives the texts back.
  auto j = nlohmann::json::parse(PackSdpJson("answer", "v=0\no=- 1 2 IN IP4 1.2.3.4"));
  EXPECT_EQ(j[0], 1);
  EXPECT_EQ(j[1][1], "v=0\r\no=- 1 2 IN IP4 1.2.3.4\r\n");
}

TEST(CandidatesEnvelopeTest, Parses) {
  struct Case {
    std::string body;
    std::vector<std::string> candidates;
    std::string callId, handshakeId;
  };
  const Case cases[] = {
      {R"([[[[{"candidate":"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host","sdpMid":"0"},
              {"candidate":"candidate:2 1 udp 1 10.0.0.2 5001 typ host"}], "c-1", "hs-1"]]])",
       {"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host", "candidate:2 1 udp 1 10.0.0.2 5001 typ host"},
       "c-1",
       "hs-1"},
      {R"([[[[{"sdpMid":"0"}, 5, "candidate", {"candidate": 7}, {"candidate":"x"}], 1, "h"]]])", {"x"}, "", "h"},
      {R"([[[[], "c"]]])", {}, "c", ""},
      {R"([[["not an array", "c", "h"]]])", {}, "c", "h"},
      {R"([[]])", {}, "", ""},
      {R"([[[]]])", {}, "", ""},
      {R"([5])", {}, "", ""},
      {R"([[5]])", {}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseWebRtcCandidatesFromJSON(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().Message();
    EXPECT_EQ(r->Candidates, c.candidates) << c.body;
    EXPECT_EQ(r->CallId, c.callId) << c.body;
    EXPECT_EQ(r->HandshakeId, c.handshakeId) << c.body;
  }
}

TEST(CandidatesEnvelopeTest, Refuses) {
  EXPECT_EQ(ParseWebRtcCandidatesFromJSON("[]").error().Message(), "invalid JSON structure");
  EXPECT_EQ(ParseWebRtcCandidatesFromJSON("{}").error().Message(), "invalid JSON structure");
  EXPECT_EQ(ParseWebRtcCandidatesFromJSON("\"x\"").error().Message(), "invalid JSON structure");
  EXPECT_EQ(ParseWebRtcCandidatesFromJSON("null").error().Message(), "invalid JSON structure");
  auto r = ParseWebRtcCandidatesFromJSON("[[[");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("failed to unmarshal JSON: ", 0), 0u);
}

TEST(CandidatesEnvelopeTest, PackExactText) {
  EXPECT_EQ(PackWebRtcCandidatesJson({}), "[1, []]");
  types::IceCandidateInit full{"candidate:1 1 udp 5 10.0.0.1 5000 typ host", "0", 0, "uf\"rag"};
  types::IceCandidateInit bare{"candidate:2", std::nullopt, std::nullopt, std::nullopt};
  types::IceCandidateInit mid{"c3", "audio", 65535, std::nullopt};
  EXPECT_EQ(PackWebRtcCandidatesJson({full, bare, mid}),
            R"([1, [{"candidate":"candidate:1 1 udp 5 10.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0",)"
            R"("usernameFragment":"uf\"rag"},{"candidate":"candidate:2"},)"
            R"({"candidate":"c3","sdpMLineIndex":65535,"sdpMid":"audio"}]])");
}

TEST(FieldsTest, UnicodeWhiteSpace) {
  EXPECT_EQ(Fields("  a \t b\u3000c\r\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \u00a0 ").empty());
  EXPECT_EQ(Fields("x"), (std::vector<std::string_view>{"x"}));
}

}  // namespace
}  // namespace calvox::utils
