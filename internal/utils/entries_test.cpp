/*
 * Checks the entry readers, the alive writer, the JSON reader's errors and the SIP user check
 * through their public functions. Tables of inputs are compared with exact error texts, so a
 * change of wording in the code fails here. Inputs that must be refused often carry the marker
 * "s3cret", and the tests search the error for it to show that input text does not leak. The tests
 * share no state and can run in any order.
 */
#include "internal/utils/entries.hpp"

#include <gtest/gtest.h>

#include "internal/utils/string.hpp"

namespace calvox::utils {
namespace {

TEST(EntriesTest, SoftphoneEntries) {
  struct Case {
    const char* name;
    const char* value;
    const char* err;  // nullptr: readable
    PhoneInfo want;
  };
  // The out-of-range port is 2^64 - 1, which fits uint64_t but not int64_t. The text that is not
  // JSON is 21 bytes long, so offset 22 is the end of input, where the parser still wanted a key.
  const Case cases[] = {
      {"all keys",
       R"({"host":"pbx","port":5060,"protocol":"udp","password":"pw","location":"10.0.0.1","type":"ai"})",
       nullptr,
       {"pbx", 5060, "udp", "pw", "10.0.0.1", "ai"}},
      {"keys in any case, unknown keys ignored",
       R"({"HOST":"a","Port":7,"Extra":[1,{}],"tYpE":"x"})",
       nullptr,
       {"a", 7, "", "", "", "x"}},
      {"a later key wins", R"({"host":"a","Host":"b"})", nullptr, {"b", 0, "", "", "", ""}},
      {"missing keys and nulls", R"({"host":null,"port":null})", nullptr, {}},
      {"port as a string",
       R"({"port":"5060","password":"s3cret"})",
       "invalid value for field port: want an integer",
       {}},
      {"port with a fraction", R"({"port":5060.5})", "invalid value for field port: want an integer", {}},
      {"port out of range", R"({"port":18446744073709551615})", "invalid value for field port: want an integer", {}},
      {"host as a number", R"({"host":1})", "invalid value for field host: want a string", {}},
      {"not an object", R"(["pbx"])", "softphone entry is not a JSON object", {}},
      {"not JSON", R"({"password":"s3cret",)", "failed to unmarshal JSON: invalid JSON at offset 22", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePhoneInfo(c.value);
    // The error text decides the branch; for these cases the want column is left empty and is not
    // compared.
    if (c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      // Matters most for the port given as a string, where the password sits in the same entry as
      // the bad value.
      EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Protocol, c.want.Protocol);
    EXPECT_EQ(got->Password, c.want.Password);
    EXPECT_EQ(got->Location, c.want.Location);
    EXPECT_EQ(got->Type, c.want.Type);
  }
}

// Writes a payload, compares the exact text, then reads it back. The name b"ob holds a quote, so
// escaping is covered in both directions.
TEST(EntriesTest, AliveEntriesReadAndWritten) {
  KeepAlivePayload p{"2025-03-07 14:05:09", "2.16.0-0", {"alice", "b\"ob"}};
  auto text = MarshalKeepAlivePayload(p);
  EXPECT_EQ(text, R"({"last_seen":"2025-03-07 14:05:09","version":"2.16.0-0","running_calvoxs":["alice","b\"ob"]})");
  // A default payload still has all three keys, with [] for the list.
  EXPECT_EQ(MarshalKeepAlivePayload({}), R"({"last_seen":"","version":"","running_calvoxs":[]})");
  auto back = ParseKeepAlivePayload(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->RunningCalVoxs, p.RunningCalVoxs);
  EXPECT_EQ(back->LastSeen, p.LastSeen);

  EXPECT_EQ(ParseKeepAlivePayload(R"({"RUNNING_CALVOXS":["a"]})")->RunningCalVoxs, std::vector<std::string>{"a"});
  EXPECT_TRUE(ParseKeepAlivePayload(R"({"running_calvoxs":null})")->RunningCalVoxs.empty());
  EXPECT_TRUE(ParseKeepAlivePayload(R"({})")->RunningCalVoxs.empty());
  // A wrong element and a wrong container give the same message, so the caller learns the wanted
  // type but not which of the two failed.
  EXPECT_EQ(ParseKeepAlivePayload(R"({"running_calvoxs":[1]})").error().Message(),
            "invalid value for field running_calvoxs: want an array of strings");
  EXPECT_EQ(ParseKeepAlivePayload(R"({"running_calvoxs":"a"})").error().Message(),
            "invalid value for field running_calvoxs: want an array of strings");
  EXPECT_EQ(ParseKeepAlivePayload("[]").error().Message(), "alive entry is not a JSON object");
  // After 'n' the parser expects the literal null, so the 'o' at byte 2 is the first mismatch.
  EXPECT_EQ(ParseKeepAlivePayload("nope").error().Message(), "failed to unmarshal JSON: invalid JSON at offset 2");
}

// The marker is placed where a parser would be likely to quote it: in an unclosed array, as a key
// without a value, as a bare word, inside a list, and in a string ending with an invalid UTF-8
// byte.
TEST(EntriesTest, JsonErrorsNeverQuoteTheirInput) {
  for (const char* bad : {R"([[["pw=s3cret")", R"({"s3cret")", "s3cret", R"([1, s3cret])", "\"s3cret\xff\""}) {
    SCOPED_TRACE(bad);
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 matches only at the start, so this is a prefix test; the offset after
    // it is left open.
    EXPECT_EQ(r.error().Message().rfind("failed to unmarshal JSON: invalid JSON at offset ", 0), 0u);
    EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos);
  }
  // One byte over the limit, and all blanks: the size error shows that the length is judged before
  // the content.
  std::string huge(kMaxEnvelopeSize + 1, ' ');
  EXPECT_EQ(ParseJSON(huge).error().Message(),
            "failed to unmarshal JSON: body of 1048577 bytes is larger than the limit of 1048576 bytes");
  // Nesting depth alone is no error. 200000 open brackets fail because they are never closed; with
  // the closing ones the text is 400000 bytes, still under the size limit, and parses.
  std::string deep(200000, '[');
  EXPECT_FALSE(ParseJSON(deep).ok());
  deep += std::string(200000, ']');
  EXPECT_TRUE(ParseJSON(deep).ok());
}

// "#" is refused but its escape "%23" passes. "a:b" fails because a colon ends the user part and
// starts the password in a SIP URI, and a line break would start a new header line.
TEST(EntriesTest, SipUserCharacters) {
  for (const char* good : {"1002", "+420123", "alice.b", "a%20b", "*21", "%23"}) EXPECT_TRUE(IsSipUser(good)) << good;
  for (const char* bad : {"", "a b", "a@b", "a>b", "a\r\nVia: x", "a%2", "a%zz", "#", "a\"b", "a<b", "a:b"}) {
    EXPECT_FALSE(IsSipUser(bad)) << bad;
  }
}

// Whole dial strings rather than single characters: "*21#" fails only for its last character, and
// "1002:pw" only for the colon.
TEST(EntriesTest, PhoneNumbersHoldOnlyUserPartCharacters) {
  struct Case {
    const char* number;
    bool ok;
  } cases[] = {
      {"1002", true},   {"+420123456789", true}, {"alice.smith", true}, {"*21#", false},
      {"a%20b", true},  {"a%2", false},          {"a%zz", false},       {"", false},
      {"10 02", false}, {"10\r\nVia: x", false}, {"bob@evil", false},   {"<sip:x>", false},
      {"a;b=c", true},  {"\"quoted\"", false},   {"1002:pw", false},    {"x~y!z*(1)'", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSipUser(c.number), c.ok) << c.number;
}

}  // namespace
}  // namespace calvox::utils
