#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/log.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/sip.hpp"

namespace braxo::sip {
namespace {

bool inAlphabet(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

TEST(Identifiers, Shapes) {
  std::string b = GenerateBranchN(16);
  ASSERT_EQ(b.size(), 24u);
  EXPECT_EQ(b.substr(0, 8), "z9hG4bK.");
  for (char c : b.substr(8)) EXPECT_TRUE(inAlphabet(c)) << b;
  std::string t = GenerateTagN(16);
  ASSERT_EQ(t.size(), 16u);
  for (char c : t) EXPECT_TRUE(inAlphabet(c)) << t;
  EXPECT_EQ(GenerateTagN(0), "");
  EXPECT_NE(GenerateTagN(16), GenerateTagN(16));

  std::string sb = "abc";
  const std::string& out = RandStringBytesMask(sb, 4);
  EXPECT_EQ(&out, &sb);
  EXPECT_EQ(out.size(), 7u);
  EXPECT_EQ(out.substr(0, 3), "abc");
}

// The six-bit groups map onto the alphabet in order; 62 and 63 are skipped,
// and one draw serves ten characters.
TEST(Identifiers, DrawingFromAFixedSource) {
  std::vector<int64_t> draws;
  // Groups (lowest first): 0, 9, 10, 35, 36, 61, 62, 63, 1, 2  -> "09azAZ12"
  const int64_t groups[] = {0, 9, 10, 35, 36, 61, 62, 63, 1, 2};
  int64_t v = 0;
  for (int i = 9; i >= 0; i--) v = (v << 6) | groups[i];
  int calls = 0;
  base::SetInt63SourceForTest([&] {
    calls++;
    return calls == 1 ? v : int64_t(5);  // the next draw: groups 5, 0, 0, ...
  });
  std::string s = GenerateTagN(10);
  base::SetInt63SourceForTest(nullptr);
  EXPECT_EQ(s, "09azAZ1250");
  EXPECT_EQ(calls, 2);
}

TEST(Identifiers, Uniform) {
  std::map<char, int> counts;
  std::string s;
  s.reserve(62 * 400);
  RandStringBytesMask(s, 62 * 400);
  for (char c : s) counts[c]++;
  EXPECT_EQ(counts.size(), 62u);
  for (auto [c, n] : counts) {
    EXPECT_GT(n, 250) << c;
    EXPECT_LT(n, 550) << c;
  }
}

// Tags come from the kernel's secure source, a 256-byte draw for every 32
// numbers on a thread (a seeded generator would draw nothing), and 100,000 of
// them never repeat.
std::atomic<size_t> secureDraws{0};
std::atomic<size_t> secureBytes{0};

TEST(Identifiers, TagsComeFromTheSecureSourceAndNeverRepeat) {
  base::SetSecureDrawHookForTest([](size_t len) {
    secureDraws++;
    secureBytes += len;
  });
  std::vector<std::string> tags;
  // A fresh thread starts with an empty buffer: its draws are all counted.
  std::thread([&] {
    tags.reserve(100000);
    for (int i = 0; i < 100000; ++i) tags.push_back(GenerateTagN(16));
  }).join();
  base::SetSecureDrawHookForTest(nullptr);
  // 16 characters take two numbers (ten six-bit groups each, few skipped).
  const size_t numbers = secureBytes / 8;
  EXPECT_GE(numbers, 200000u);
  EXPECT_LT(numbers, 200000u * 5 / 4);
  EXPECT_EQ(secureBytes, secureDraws * 256);  // buffered: one system call per 32 numbers
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end());
}

MessagePtr parse(const std::string& text) {
  auto m = NewParser()->ParseSIP(text);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return *m;
}

TEST(DialogID, Readers) {
  auto res = parse("SIP/2.0 200 OK\r\nCall-ID: c1\r\nTo: <sip:b@h>;tag=t1\r\nFrom: <sip:a@h>;tag=f1\r\n\r\n");
  EXPECT_EQ(*MakeDialogIDFromResponse(*res->AsResponse()), "c1__t1__f1");
  auto uas = parse("BYE sip:b@h SIP/2.0\r\nCall-ID: c1\r\nTo: <sip:b@h>;tag=t1\r\nFrom: <sip:a@h>;tag=f1\r\n\r\n");
  EXPECT_EQ(*UASReadRequestDialogID(*uas->AsRequest()), "c1__t1__f1");
  auto uac = parse("BYE sip:a@h SIP/2.0\r\nCall-ID: c1\r\nTo: <sip:a@h>;tag=f1\r\nFrom: <sip:b@h>;tag=t1\r\n\r\n");
  EXPECT_EQ(*UACReadRequestDialogID(*uac->AsRequest()), "c1__t1__f1");
  auto empty = parse("SIP/2.0 200 OK\r\nCall-ID: c1\r\nTo: <sip:b@h>;tag\r\nFrom: <sip:a@h>;tag=f1\r\n\r\n");
  EXPECT_EQ(*MakeDialogIDFromResponse(*empty->AsResponse()), "c1____f1");
  EXPECT_EQ(MakeDialogID("a", "b", "c"), "a__b__c");
  EXPECT_EQ(TxSeperator, "__");
}

TEST(DialogID, CheckOrder) {
  struct Case {
    std::string headers, err;
  };
  const Case cases[] = {
      {"", "missing Call-ID header"},
      {"From: <sip:a@h>\r\n", "missing Call-ID header"},
      {"Call-ID: c\r\n", "missing To header"},
      {"Call-ID: c\r\nTo: <sip:b@h>\r\n", "missing tag param in To header"},
      {"Call-ID: c\r\nTo: <sip:b@h>\r\nFrom: <sip:a@h>\r\n", "missing tag param in To header"},
      {"Call-ID: c\r\nTo: <sip:b@h>;tag=t\r\n", "missing From header"},
      {"Call-ID: c\r\nTo: <sip:b@h>;tag=t\r\nFrom: <sip:a@h>\r\n", "missing tag param in From header"},
  };
  for (const auto& c : cases) {
    auto m = parse("SIP/2.0 200 OK\r\n" + c.headers + "\r\n");
    auto id = MakeDialogIDFromResponse(*m->AsResponse());
    ASSERT_FALSE(id.ok()) << c.headers;
    EXPECT_EQ(id.error().Message(), c.err) << c.headers;
    std::string a = "x", b = "y", d = "z";
    EXPECT_FALSE(getDialogIDFromMessage(*m, a, b, d).ok());
    EXPECT_EQ(a + b + d, "xyz");  // nothing filled in
  }
}

class Recorder : public SIPTracer {
 public:
  void TraceRead(std::string_view t, std::string_view l, std::string_view r, std::string_view m) override {
    reads.push_back(std::string(t) + "|" + std::string(l) + "|" + std::string(r) + "|" + std::string(m));
  }
  void TraceWrite(std::string_view t, std::string_view l, std::string_view r, std::string_view m) override {
    writes.push_back(std::string(t) + "|" + std::string(l) + "|" + std::string(r) + "|" + std::string(m));
  }
  std::vector<std::string> reads, writes;
};

TEST(Trace, TracerOrDebugLog) {
  base::Logger saved = base::Default();
  base::LogCapture cap(base::Level::Debug);
  base::SetDefault(cap.Logger());
  EXPECT_FALSE(SIPDebug.load());

  logSIPRead("UDP", "1.1.1.1:5060", "2.2.2.2:5060", "OPTIONS x");
  logSIPWrite("UDP", "1.1.1.1:5060", "2.2.2.2:5060", "SIP/2.0 200 OK");
  auto logged = cap.Entries();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message, "UDP read from 1.1.1.1:5060 <- 2.2.2.2:5060:\nOPTIONS x");
  EXPECT_EQ(logged[1].message, "UDP write to 1.1.1.1:5060 -> 2.2.2.2:5060:\nSIP/2.0 200 OK");

  auto rec = std::make_shared<Recorder>();
  SetSIPTracer(rec);
  logSIPRead("TCP", "l", "r", "m1");
  logSIPWrite("TCP", "l", "r", "m2");
  SetSIPTracer(nullptr);
  EXPECT_EQ(rec->reads, std::vector<std::string>{"TCP|l|r|m1"});
  EXPECT_EQ(rec->writes, std::vector<std::string>{"TCP|l|r|m2"});
  EXPECT_EQ(cap.Entries().size(), 2u);  // nothing logged while a tracer is installed

  base::LogCapture info(base::Level::Info);
  base::SetDefault(info.Logger());
  logSIPRead("UDP", "l", "r", "m");
  EXPECT_TRUE(info.Entries().empty());
  base::SetDefault(saved);
}

}  // namespace
}  // namespace braxo::sip
