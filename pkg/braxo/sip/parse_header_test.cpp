#include <gtest/gtest.h>

#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/parse_header.hpp"

namespace braxo::sip {
namespace {

// Parses one header line into a fresh container.
struct ParsedLine {
  std::unique_ptr<headers> hs = std::make_unique<headers>();
  base::Result<void> st;
};
ParsedLine parseLine(std::string_view line) {
  ParsedLine p;
  p.st = headersParsers().parseMsgHeader(*p.hs, line);
  return p;
}

// Each line is parsed and written back; the written lines joined by "|".
TEST(ParseMsgHeader, RoundTrip) {
  struct Case {
    std::string line, written;
  };
  const Case cases[] = {
      {"Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-1;rport, SIP/2.0/TCP h2;branch=z9hG4bK-2",
       "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-1;rport|Via: SIP/2.0/TCP h2;branch=z9hG4bK-2"},
      {"v: SIP/2.0/UDP h;branch=z9hG4bK-1", "Via: SIP/2.0/UDP h;branch=z9hG4bK-1"},
      {"Contact: <sip:a@h1>;expires=60, \"B\" <sip:b@h2>", "Contact: <sip:a@h1>;expires=60|Contact: \"B\" <sip:b@h2>"},
      {"m: *", "Contact: *"},
      {"To: Alice <sip:a@h>;tag=x", "To: \"Alice\" <sip:a@h>;tag=x"},
      {"t: sip:a@h;tag=x", "To: <sip:a@h>;tag=x"},
      {"From: \"A \\\"B\\\"\" <sip:a@h>;tag=1", "From: \"A \\\"B\\\"\" <sip:a@h>;tag=1"},
      {"From: <sip:a@h>;x=\"a b\"", "From: <sip:a@h>;x=\"a b\""},
      {"Via: SIP/2.0/UDP h;x=\"a;b\";rport", "Via: SIP/2.0/UDP h;x=\"a;b\";rport"},
      {"Route: <sip:p1;lr>, <sip:p2;lr>", "Route: <sip:p1;lr>|Route: <sip:p2;lr>"},
      {"Record-Route: <sip:p1;lr>", "Record-Route: <sip:p1;lr>"},
      {"Refer-To: <sip:b@h?Replaces=x>", "Refer-To: <sip:b@h?Replaces=x>"},
      {"Referred-By: <sip:a@h>", "Referred-By: <sip:a@h>"},
      {"Call-ID:  abc@h ", "Call-ID: abc@h"},
      {"i: abc", "Call-ID: abc"},
      {"CSeq: 1 INVITE", "CSeq: 1 INVITE"},
      {"CSeq: 1  INVITE", "CSeq: 1  INVITE"},
      {"Max-Forwards: 70", "Max-Forwards: 70"},
      {"Content-Length:  12 ", "Content-Length: 12"},
      {"l: 0", "Content-Length: 0"},
      {"c: application/sdp", "Content-Type: application/sdp"},
      {"X-Unique-ID: abc", "X-Unique-ID: abc"},
      // Names are matched without regard to case, and only so.
      {"VIA: SIP/2.0/UDP h;branch=z9hG4bK-1", "Via: SIP/2.0/UDP h;branch=z9hG4bK-1"},
      {"cAlL-iD: x", "Call-ID: x"},
      {"CONTENT-LENGTH: 0", "Content-Length: 0"},
      {"Call\rID: x", "Call\rID: x"},
      {"Call_ID: x", "Call_ID: x"},
      {"Contacts: <sip:a@h>", "Contacts: <sip:a@h>"},
      {"  x-custom  :  a b  ", "x-custom: a b"},
      // Written tight, with white space before the colon or a colon in the value.
      {"Call-ID:abc@h", "Call-ID: abc@h"},
      {"To:<sip:a@h>", "To: <sip:a@h>"},
      {"Route : <sip:p1;lr>", "Route: <sip:p1;lr>"},
      {"Content-Type:\tapplication/sdp", "Content-Type: application/sdp"},
      {"c:a:b", "Content-Type: a:b"},
      {"Vi:: x", "Vi: : x"},
      {"Via: SIP/2.0/UDP [2001:db8::1];branch=x", "Via: SIP/2.0/UDP [2001:db8::1];branch=x"},
      {"Via: SIP/2.0/UDP [2001:db8::1]:5062;branch=x", "Via: SIP/2.0/UDP [2001:db8::1]:5062;branch=x"},
  };
  for (const auto& c : cases) {
    auto p = parseLine(c.line);
    ASSERT_TRUE(p.st.ok()) << c.line << ": " << p.st.error().Message();
    std::string out;
    for (const auto& h : p.hs->Headers()) {
      if (!out.empty()) out += "|";
      out += h->String();
    }
    EXPECT_EQ(out, c.written) << c.line;
  }
}

TEST(ParseMsgHeader, Fields) {
  auto p = parseLine("Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-1;rport, SIP/2.0/TCP h2;branch=z9hG4bK-2");
  ASSERT_TRUE(p.st.ok());
  auto vias = p.hs->GetHeaders("via");
  ASSERT_EQ(vias.size(), 2u);
  auto v1 = HeaderAs<ViaHeader>(vias[0]);
  auto v2 = HeaderAs<ViaHeader>(vias[1]);
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(v1->Host, "10.0.0.1");
  EXPECT_EQ(v1->Port, 5060);
  EXPECT_EQ(v1->Params.Get("branch").first, "z9hG4bK-1");
  EXPECT_TRUE(v1->Params.Has("rport"));
  EXPECT_EQ(v1->Params.Get("rport").first, "");
  EXPECT_EQ(v2->Transport, "TCP");
  EXPECT_EQ(v2->Host, "h2");
  EXPECT_EQ(v2->Port, 0);
  EXPECT_EQ(p.hs->Via(), v1);

  auto ip6 = parseLine("Via: SIP/2.0/UDP [2001:db8::1]:5062;branch=x");
  ASSERT_TRUE(ip6.st.ok());
  EXPECT_EQ(ip6.hs->Via()->Host, "[2001:db8::1]");
  EXPECT_EQ(ip6.hs->Via()->Port, 5062);

  auto ct = parseLine("Contact: <sip:a@h1>;expires=60, \"B\" <sip:b@h2>");
  auto cs = ct.hs->GetHeaders("contact");
  ASSERT_EQ(cs.size(), 2u);
  auto c1 = HeaderAs<ContactHeader>(cs[0]);
  EXPECT_EQ(c1->Params.Length(), 1u);
  EXPECT_EQ(c1->Params.Get("expires").first, "60");
  EXPECT_EQ(HeaderAs<ContactHeader>(cs[1])->DisplayName, "B");
  EXPECT_EQ(ct.hs->Contact(), cs[1]);  // the last Contact is the reference

  auto star = parseLine("Contact: *");
  EXPECT_TRUE(star.hs->Contact()->Address.Wildcard);

  auto to = parseLine("To: Alice <sip:a@h>;tag=x");
  EXPECT_EQ(to.hs->To()->DisplayName, "Alice");
  EXPECT_EQ(to.hs->To()->Params.Get("tag").first, "x");
  auto bare = parseLine("To: sip:a@h;tag=x");
  EXPECT_EQ(bare.hs->To()->DisplayName, "");
  EXPECT_EQ(bare.hs->To()->Address.String(), "sip:a@h");
  EXPECT_EQ(bare.hs->To()->Params.Get("tag").first, "x");

  auto esc = parseLine("From: \"A \\\"B\\\"\" <sip:a@h>");
  EXPECT_EQ(esc.hs->From()->DisplayName, "A \\\"B\\\"");

  auto sp = parseLine("From: <sip:a@h>; tag=1;a=b=c");
  EXPECT_TRUE(sp.hs->From()->Params.Has(" tag"));
  EXPECT_EQ(sp.hs->From()->Params.Get("a=b").first, "c");

  auto q = parseLine("From: <sip:a@h>;x=\"a b\"");
  EXPECT_EQ(q.hs->From()->Params.Get("x").first, "\"a b\"");  // quotes stay part of the value

  auto cseq = parseLine("CSeq: 1  INVITE");
  EXPECT_EQ(cseq.hs->CSeq()->SeqNo, 1u);
  EXPECT_EQ(cseq.hs->CSeq()->MethodName, " INVITE");

  auto g = parseLine("X-Unique-ID: abc");
  EXPECT_EQ(g.hs->Headers()[0]->Kind(), HeaderKind::Generic);
  EXPECT_EQ(g.hs->Headers()[0]->Name(), "X-Unique-ID");
}

TEST(ParseMsgHeader, Errors) {
  struct Case {
    std::string line, err;
    size_t kept;  // headers appended before the failing value
  };
  const Case cases[] = {
      {"NoColonHere", "field name with no value in header: NoColonHere", 0},
      {"Via: SIP/2.0/UDP h:abc", "strconv.ParseInt: parsing \"abc\": invalid syntax", 0},
      {"Via: SIP", "Malformed protocol name in Via header", 0},
      {"Via: SIP/2.0", "Malformed protocol version in Via header", 0},
      {"Via: SIP/2.0/UDP", "Malformed transport in Via header", 0},
      {"Contact: sip:a@h, sip:b@h", "invalid uri scheme", 1},
      {"To: *", "wildcard uri not permitted in to: header: *", 0},
      {"From: *", "wildcard uri not permitted in from: header: *", 0},
      {"To:", "Empty Address", 0},
      {"To: <", "No URI present", 0},
      {"To: <sip:a@h", "invalid uri, missing end bracket", 0},
      {"To: \"Alice <sip:a@h>", "invalid uri display name inside quotes", 0},
      {"To: \"Alice\"", "no uri after display name", 0},
      {"To: \"Alice\";tag=1", "invalid uri scheme", 0},
      {"To: \"A\\\rB\" <sip:a@h>", "invalid display name, not allowed to escape '0x0D' in '\"A\\\rB\" <sip:a@h>'", 0},
      {"To: \"A\\\nB\" <sip:a@h>", "invalid display name, not allowed to escape '0x0A' in '\"A\\\nB\" <sip:a@h>'", 0},
      {"To: <>", "empty URI", 0},
      {"Call-ID:  ", "empty Call-ID body", 0},
      {"CSeq: INVITE", "CSeq field should have precisely one whitespace section: 'INVITE'", 0},
      {"CSeq: 1", "CSeq field should have precisely one whitespace section: '1'", 0},
      {"CSeq: 2147483648 INVITE", "invalid CSeq 2147483648: exceeds maximum permitted value 2**31 - 1", 0},
      {"CSeq: x INVITE", "strconv.ParseUint: parsing \"x\": invalid syntax", 0},
      {"Max-Forwards: -1", "strconv.ParseUint: parsing \"-1\": invalid syntax", 0},
      {"Content-Length: abc", "strconv.ParseUint: parsing \"abc\": invalid syntax", 0},
      {"Content-Length: 4294967296", "strconv.ParseUint: parsing \"4294967296\": value out of range", 0},
      {"Content-Type:", "empty Content-Type body", 0},
      // Route family: an unterminated or empty value is refused, never taken as an empty URI.
      {"Route: <sip:p1;lr", "invalid uri, missing end bracket", 0},
      {"Route: <sip:p1;lr>,", "Empty Address", 1},
      {"Route: ,<sip:p1>", "Empty Address", 0},
      {"Route:", "Empty Address", 0},
      {"Record-Route: <sip:p1;lr", "invalid uri, missing end bracket", 0},
      {"Refer-To: \"x <sip:p1>", "invalid uri display name inside quotes", 0},
      {"Route: <sip:>", "Empty Address", 0},
  };
  for (const auto& c : cases) {
    auto p = parseLine(c.line);
    ASSERT_FALSE(p.st.ok()) << c.line;
    EXPECT_EQ(p.st.error().Message(), c.err) << c.line;
    EXPECT_EQ(p.hs->HeaderCount(), c.kept) << c.line;
  }
}

TEST(ValueParsers, CommaSignal) {
  ViaHeader v;
  std::string text = "SIP/2.0/UDP h1;branch=b1, SIP/2.0/UDP h2;branch=b2";
  base::Error err = parseViaHeader(text, v).error();
  ASSERT_TRUE(base::Is(err, errComaDetected()));
  EXPECT_EQ(err.Message(), "comma detected");
  const ComaPosition* pos = base::As<ComaPosition>(err);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(text[pos->pos], ',');
  EXPECT_EQ(v.Params.Get("branch").first, "b1");

  size_t comma = 0;
  ContactHeader c;
  EXPECT_TRUE(parseContactHeader("\"a,b\" <sip:a@h;x=1,2>, <sip:b@h>", c, &comma).ok());
  EXPECT_EQ(comma, 21u);
  EXPECT_EQ(c.DisplayName, "a,b");

  // Via: a comma only counts in the parameter part.
  ViaHeader nv;
  EXPECT_TRUE(parseViaHeader("SIP/2.0/UDP h1, SIP/2.0/UDP h2", nv).ok());
  EXPECT_EQ(nv.Host, "h1, SIP/2.0/UDP h2");
}

TEST(ParseAddressValue, Table) {
  struct Case {
    std::string in, display, uri;
    std::string params;  // written with ";"
  };
  const Case cases[] = {
      {"\"Alice\" <sip:a@h>;tag=x", "Alice", "sip:a@h", "tag=x"},
      {"  Bob   <sip:b@h>", "Bob", "sip:b@h", ""},
      {"<sip:a@h;lr>;x", "", "sip:a@h;lr", "x"},
      {"sip:a@h;lr", "", "sip:a@h", "lr"},
      {"\"A\" ;sip:a@h", "A", "sip:a@h", ""},
      {"<sip:a@h>;=v", "", "sip:a@h", "=v"},
  };
  for (const auto& c : cases) {
    Uri u;
    HeaderParams p = HeaderParams::New();
    auto dn = ParseAddressValue(c.in, u, &p);
    ASSERT_TRUE(dn.ok()) << c.in << ": " << dn.error().Message();
    EXPECT_EQ(*dn, c.display) << c.in;
    EXPECT_EQ(u.String(), c.uri) << c.in;
    EXPECT_EQ(p.ToString(';'), c.params) << c.in;
  }
  Uri u;
  EXPECT_TRUE(ParseAddressValue("<sip:a@h>;tag=1", u, nullptr).ok());  // no table: parameters dropped
}

}  // namespace
}  // namespace braxo::sip
