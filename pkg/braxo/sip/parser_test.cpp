#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "pkg/braxo/sip/parser.hpp"

namespace braxo::sip {
namespace {

const std::string kInvite =
    "INVITE sip:bob@10.0.0.2 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.abc;rport\r\n"
    "From: \"Alice\" <sip:alice@10.0.0.1>;tag=f1\r\n"
    "To: <sip:bob@10.0.0.2>\r\n"
    "Call-ID: call-1@10.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@10.0.0.1:5060>\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 10\r\n"
    "\r\n"
    "v=0\r\no=x\r\n";

const std::string kOK =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.abc\r\n"
    "From: <sip:alice@10.0.0.1>;tag=f1\r\n"
    "To: <sip:bob@10.0.0.2>;tag=t1\r\n"
    "Call-ID: c2\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

Parser& parser() {
  static auto p = NewParser();
  return *p;
}

TEST(ParseSIP, Request) {
  auto m = parser().ParseSIP(kInvite);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto* req = (*m)->AsRequest();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->Method, INVITE);
  EXPECT_EQ(req->Recipient.String(), "sip:bob@10.0.0.2");
  EXPECT_EQ(req->SipVersion, "SIP/2.0");
  EXPECT_EQ(req->CallID()->Text(), "call-1@10.0.0.1");
  EXPECT_EQ(req->ContentLength()->Val(), 10u);
  EXPECT_EQ(req->BodyView(), "v=0\r\no=x\r\n");
  EXPECT_EQ(req->String(), kInvite);  // written back unchanged
}

// A datagram holds one message, framed by its Content-Length when it has
// one (RFC 3261 §18.3): extra bytes are dropped, missing ones refuse it.
TEST(ParseSIP, ContentLengthFramesTheBodyOfADatagram) {
  struct Case {
    std::string name;
    std::string headers;  // after the status line, before the empty line
    std::string tail;     // the bytes after the empty line
    bool refused;
    std::string body;  // when parsed
    uint32_t contentLength;
  };
  const Case cases[] = {
      {"without Content-Length the body is the tail", "Call-ID: c\r\n", "v=0", false, "v=0", 3},
      {"an exact Content-Length", "Content-Length: 3\r\n", "v=0", false, "v=0", 3},
      {"a smaller one cuts the body", "Content-Length: 2\r\n", "v=0\r\n", false, "v=", 2},
      {"the compact name too", "l: 1\r\n", "v=0", false, "v", 1},
      {"zero drops every byte", "Content-Length: 0\r\n", "junk", false, "", 0},
      {"no body and none announced", "Content-Length: 0\r\n", "", false, "", 0},
      {"a larger one refuses it", "Content-Length: 99\r\n", "v=0", true, "", 0},
      {"announced but missing", "Content-Length: 5\r\n", "", true, "", 0},
      {"the last of two counts", "Content-Length: 1\r\nContent-Length: 4\r\n", "v=0", true, "", 0},
  };
  for (const auto& c : cases) {
    auto m = parser().ParseSIP("SIP/2.0 200 OK\r\n" + c.headers + "\r\n" + c.tail);
    if (c.refused) {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_TRUE(base::Is(m.error(), ErrParseBodyTruncated())) << c.name << ": " << m.error().Message();
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().Message();
    EXPECT_EQ((*m)->BodyView(), c.body) << c.name;
    EXPECT_EQ((*m)->Body().has_value(), !c.body.empty()) << c.name;
    ASSERT_TRUE((*m)->ContentLength()) << c.name;
    EXPECT_EQ((*m)->ContentLength()->Val(), c.contentLength) << c.name;
  }
  EXPECT_EQ(parser().ParseSIP("SIP/2.0 200 OK\r\nContent-Length: 99\r\n\r\nv=0").error().Message(),
            "Content-Length 99 exceeds the 3 body bytes of the datagram");
}

TEST(ParseSIP, StartLines) {
  struct Case {
    std::string in;
    std::string err;  // empty: parses
    std::string method;
    int code;
    std::string reason;
  };
  const Case cases[] = {
      {"SIP/2.0 200 Very Fine\r\n\r\n", "", "", 200, "Very Fine"},
      {"SIP/2.0 180 \r\n\r\n", "", "", 180, ""},
      {"options sip:h SIP/2.0\r\n\r\n", "", "OPTIONS", 0, ""},
      {"SIP/2.0 abc OK\r\n\r\n", "strconv.ParseUint: parsing \"abc\": invalid syntax", "", 0, ""},
      {"SIP/2.0 70000 OK\r\n\r\n", "strconv.ParseUint: parsing \"70000\": value out of range", "", 0, ""},
      {"SIP/2.0 200\r\n\r\n", "transmission beginning 'SIP/2.0 200' is not a SIP message", "", 0, ""},
      {"SIP/2.0  200 OK\r\n\r\n", "transmission beginning 'SIP/2.0  200 OK' is not a SIP message", "", 0, ""},
      {"INVITE  sip:h SIP/2.0\r\n\r\n", "transmission beginning 'INVITE  sip:h SIP/2.0' is not a SIP message", "", 0,
       ""},
      {"INVITE * SIP/2.0\r\n\r\n", "wildcard URI '*' not permitted in request line: 'INVITE * SIP/2.0'", "", 0, ""},
      {"INVITE sip1:h SIP/2.0\r\n\r\n", "invalid uri scheme", "", 0, ""},
      {"\r\n\r\n", "transmission beginning '' is not a SIP message", "", 0, ""},
      {"INVITE sip:h SIP/2.0\n\n", "EOF", "", 0, ""},
      {"INVITE sip:h SIP/2.0\r\nVia: x", "EOF on reading line", "", 0, ""},
      {"INVITE sip:h SIP/2.0\r\n", "EOF on reading line", "", 0, ""},
      {"INVITE sip:h SIP/2.0\rX", "line has no CRLF", "", 0, ""},
      {"INVITE sip:h SIP/2.0\r\nA: b\rX\r\n\r\n", "line has no CRLF", "", 0, ""},
      {"", "EOF", "", 0, ""},
      {"\r", "EOF", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto m = parser().ParseSIP(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(m.ok()) << c.in;
      EXPECT_EQ(m.error().Message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.in << ": " << m.error().Message();
    if (auto* req = (*m)->AsRequest()) {
      EXPECT_EQ(req->Method, c.method);
    } else {
      EXPECT_EQ((*m)->AsResponse()->StatusCode, c.code);
      EXPECT_EQ((*m)->AsResponse()->Reason, c.reason);
    }
  }
  // The version is kept as written.
  for (std::string v : {"SIP/2.0", "sip/2.0", "SIP/3.0"}) {
    EXPECT_EQ((*parser().ParseSIP(v + " 200 OK\r\n\r\n"))->SipVersion, v);
    EXPECT_EQ((*parser().ParseSIP("INVITE sip:h " + v + "\r\n\r\n"))->SipVersion, v);
  }
  // Identities: the platform's end of data for the first line, ErrParseEOF later.
  EXPECT_EQ(parser().ParseSIP("").error(), base::ErrEOF());
  EXPECT_EQ(parser().ParseSIP("SIP/2.0 200 OK\r\n").error(), ErrParseEOF());
  EXPECT_EQ(parser().ParseSIP("SIP/2.0 200 OK\rX").error(), ErrParseLineNoCRLF());
}

TEST(ParseSIP, HeaderErrorWrapped) {
  auto m = parser().ParseSIP("SIP/2.0 200 OK\r\nNoColon\t\"x\r\n\r\n");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(),
            "parsing header failed line=\"NoColon\\t\\\"x\": field name with no value in header: NoColon\t\"x");
  auto cause = m.error().Unwrap();
  ASSERT_EQ(cause.size(), 1u);
  EXPECT_EQ(cause[0].Message(), "field name with no value in header: NoColon\t\"x");

  auto bad = parser().ParseSIP("SIP/2.0 200 OK\r\nRoute: <sip:p1;lr\r\n\r\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "parsing header failed line=\"Route: <sip:p1;lr\": invalid uri, missing end bracket");
}

// A stream fed in the given chunk sizes; returns the messages and the last error.
struct StreamRun {
  std::vector<MessagePtr> msgs;
  std::vector<base::Error> errs;
};
StreamRun feed(ParserStream& s, std::string_view data, size_t chunk) {
  StreamRun r;
  for (size_t i = 0; i < data.size(); i += chunk) {
    auto st = s.ParseSIPStreamEach(data.substr(i, chunk), [&](MessagePtr m) { r.msgs.push_back(std::move(m)); });
    r.errs.push_back(st.error());
  }
  return r;
}

// Header lines continued on the next line (RFC 3261 §7.3.1: a line that
// begins with SP or HT) are one header: the CRLF and the white space after it
// read as one SP. Each case is parsed as a datagram and as a stream fed one
// byte at a time and whole.
TEST(Folding, ContinuationLinesJoinTheirHeader) {
  struct Case {
    std::string name;
    std::string headers;  // header lines of an OPTIONS, each with its CRLF
    std::string header;   // the header to look at
    std::string value;    // its value as written back
  };
  const Case cases[] = {
      {"folded in a value", "Subject: lunch\r\n at noon\r\n", "Subject", "lunch at noon"},
      {"continued with a tab", "Subject: lunch\r\n\t\tat noon\r\n", "Subject", "lunch at noon"},
      {"over three lines", "Subject: a\r\n b\r\n  c\r\n", "Subject", "a b c"},
      {"the value on the next line", "To:\r\n <sip:bob@h>;tag=t1\r\n", "To", "<sip:bob@h>;tag=t1"},
      {"in the middle of an address", "From: \"Al\"\r\n\t<sip:al@h>;tag=f1\r\n", "From", "\"Al\" <sip:al@h>;tag=f1"},
      {"in a Via", "Via: SIP/2.0/UDP\r\n 10.0.0.1:5060;\r\n branch=z9hG4bK1\r\n", "Via",
       "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1"},
      {"a list folded after its commas", "Contact: <sip:a@h>,\r\n <sip:b@h>\r\n", "Contact", "<sip:a@h>"},
      {"a fold right before the empty line", "Subject: x\r\n \r\n", "Subject", "x"},
      {"the last header folded", "Call-ID: c1\r\n\tmore\r\n", "Call-ID", "c1 more"},
  };
  for (const auto& c : cases) {
    const std::string text = "OPTIONS sip:h SIP/2.0\r\n" + c.headers + "\r\n";
    std::vector<MessagePtr> parsed;
    auto m = parser().ParseSIP(text);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().Message();
    parsed.push_back(*m);
    for (size_t chunk : {size_t(1), text.size()}) {
      auto s = parser().NewSIPStream();
      auto r = feed(*s, text, chunk);
      ASSERT_EQ(r.msgs.size(), 1u) << c.name << " in chunks of " << chunk;
      EXPECT_TRUE(r.errs.back().ok()) << c.name << ": " << r.errs.back().Message();
      parsed.push_back(r.msgs[0]);
    }
    for (const auto& msg : parsed) {
      auto h = msg->GetHeader(c.header);
      ASSERT_NE(h, nullptr) << c.name;
      EXPECT_EQ(h->Value(), c.value) << c.name;
      EXPECT_EQ(msg->GetHeader("Subject") != nullptr, c.header == "Subject") << c.name << ": no stray header";
    }
  }
  // The empty line continues nothing: a body may begin with a space.
  auto m = parser().ParseSIP("SIP/2.0 200 OK\r\nCall-ID: c\r\n\r\n body");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->BodyView(), " body");
  EXPECT_EQ((*m)->CallID()->Text(), "c");
  // A folded line that fails is quoted joined.
  EXPECT_EQ(parser().ParseSIP("SIP/2.0 200 OK\r\nRoute: <sip:p1;lr\r\n x\r\n\r\n").error().Message(),
            "parsing header failed line=\"Route: <sip:p1;lr x\": invalid uri, missing end bracket");
}

std::string TortureMessage(const std::string& name) {
  std::ifstream f(std::string(BRAXO_SIP_TESTDATA_DIR) + "/rfc4475_" + name + ".sip", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Valid messages of RFC 4475 that fold header lines, as datagrams.
TEST(Folding, TortureMessagesParse) {
  auto ws = parser().ParseSIP(TortureMessage("wsinv"));
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  EXPECT_EQ((*ws)->CallID()->Text(), "wsinv.ndaksdj@192.0.2.1");
  EXPECT_EQ((*ws)->CSeq()->SeqNo, 9u);
  EXPECT_EQ((*ws)->CSeq()->MethodName, "INVITE");
  EXPECT_EQ((*ws)->MaxForwards()->Val(), 68u);
  EXPECT_EQ((*ws)->BodyView().size(), 150u);
  EXPECT_EQ((*ws)->ContentLength()->Val(), 150u);
  EXPECT_EQ((*ws)->GetHeader("NewFangledHeader")->Value(), "newfangled value continued newfangled value");
  EXPECT_EQ((*ws)->GetHeaders("Via").size(), 3u);
  EXPECT_EQ((*ws)->Via()->Host, "192.0.2.2");
  EXPECT_EQ((*ws)->Via()->Params.Get("branch").first, "390skdjuw");
  EXPECT_EQ((*ws)->Route()->Address.Host, "services.example.com");
  EXPECT_EQ((*ws)->From()->DisplayName, "J Rosenberg \\\\\\\"");
  EXPECT_EQ((*ws)->Contact()->Address.User, "jdrosen");
  EXPECT_EQ((*ws)->To()->Address.User, "vivekg");

  auto esc = parser().ParseSIP(TortureMessage("esc01"));
  ASSERT_TRUE(esc.ok()) << esc.error().Message();
  EXPECT_EQ((*esc)->CallID()->Text(), "esc01.239409asdfakjkn23onasd0-3234");
  EXPECT_EQ((*esc)->Contact()->Address.String(), "sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31");
  EXPECT_EQ((*esc)->ContentType()->Text(), "application/sdp");
  EXPECT_EQ((*esc)->BodyView().size(), 150u);

  auto semi = parser().ParseSIP(TortureMessage("semiuri"));
  ASSERT_TRUE(semi.ok()) << semi.error().Message();
  EXPECT_EQ((*semi)->AsRequest()->Recipient.User, "user;par=u%40example.net");
  EXPECT_EQ((*semi)->GetHeader("Accept")->Value(),
            "application/sdp, application/pkcs7-mime, multipart/mixed, multipart/signed, message/sip, message/sipfrag");
  EXPECT_EQ((*semi)->Via()->Params.Get("branch").first, "z9hG4bKkdjuw");
  EXPECT_FALSE((*semi)->Body().has_value());

  // The same bytes over a stream, one byte at a time.
  for (const std::string name : {"wsinv", "esc01", "semiuri"}) {
    const std::string text = TortureMessage(name);
    auto s = parser().NewSIPStream();
    auto r = feed(*s, text, 1);
    ASSERT_EQ(r.msgs.size(), 1u) << name;
    EXPECT_EQ(r.msgs[0]->String(), (*parser().ParseSIP(text))->String()) << name;
  }
}

TEST(Stream, TwoMessagesInOneRead) {
  auto s = parser().NewSIPStream();
  auto [msgs, err] = s->ParseSIPStream(kInvite + kOK);
  EXPECT_TRUE(err.ok()) << err.Message();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0]->IsRequest());
  EXPECT_EQ(msgs[0]->String(), kInvite);
  EXPECT_EQ(msgs[1]->String(), kOK);
  EXPECT_FALSE(s->HoldsBuffer());
}

TEST(Stream, AnyChunkSizeGivesTheSameMessages) {
  const std::string all = kInvite + "\r\n\r\n" + kOK + kInvite;  // CR LF keep-alives between messages
  for (size_t chunk : {1u, 2u, 3u, 7u, 16u, 100u, 512u, 4096u}) {
    auto s = parser().NewSIPStream();
    auto r = feed(*s, all, chunk);
    ASSERT_EQ(r.msgs.size(), 3u) << chunk;
    EXPECT_EQ(r.msgs[0]->String(), kInvite) << chunk;
    EXPECT_EQ(r.msgs[1]->String(), kOK) << chunk;
    EXPECT_EQ(r.msgs[2]->String(), kInvite) << chunk;
    for (size_t i = 0; i + 1 < r.errs.size(); i++) {
      EXPECT_TRUE(r.errs[i].ok() || r.errs[i] == ErrParseSipPartial()) << chunk << ": " << r.errs[i].Message();
    }
    EXPECT_TRUE(r.errs.back().ok()) << chunk;
    EXPECT_FALSE(s->HoldsBuffer()) << chunk;
  }
}

TEST(Stream, PartialThenRest) {
  auto s = parser().NewSIPStream();
  std::vector<MessagePtr> got;
  auto cb = [&](MessagePtr m) { got.push_back(std::move(m)); };
  const std::string head = "OPTIONS sip:h SIP/2.0\r\n";
  EXPECT_EQ(s->ParseSIPStreamEach(head, cb).error(), ErrParseSipPartial());
  EXPECT_EQ(s->State(), stateHeader);
  EXPECT_EQ(s->ParseSIPStreamEach("Call-ID: c\r\nContent-Length: 10\r\n\r\n", cb).error(), ErrParseSipPartial());
  EXPECT_EQ(s->State(), stateContent);
  EXPECT_EQ(s->ParseSIPStreamEach("0123", cb).error(), ErrParseSipPartial());
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(s->ParseSIPStreamEach("456789", cb).ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->BodyView(), "0123456789");
  EXPECT_EQ(got[0]->String(), "OPTIONS sip:h SIP/2.0\r\nCall-ID: c\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_FALSE(s->HoldsBuffer());
  EXPECT_EQ(s->State(), stateStartLine);
}

TEST(Stream, MaxMessageLength) {
  // Exactly ParseMaxMessageLength unparsed bytes are accepted.
  auto s = parser().NewSIPStream();
  std::string big = "OPTIONS sip:h SIP/2.0" + std::string(ParseMaxMessageLength - 21, 'a');
  ASSERT_EQ(big.size(), ParseMaxMessageLength);
  EXPECT_EQ(s->ParseSIPStreamEach(big, nullptr).error(), ErrParseSipPartial());
  EXPECT_EQ(s->Buffered(), ParseMaxMessageLength);
  // One byte more is refused, and the stream drops what it held (it would
  // otherwise refuse every later read).
  EXPECT_EQ(s->ParseSIPStreamEach("a", nullptr).error(), ErrParseMessageTooLarge());
  EXPECT_EQ(s->Buffered(), 0u);
  EXPECT_EQ(s->State(), stateStartLine);
  auto [msgs, err] = s->ParseSIPStream(kOK);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(msgs.size(), 1u);

  // 65000 held, 600 more: refused, and the connection is not wedged.
  auto t = parser().NewSIPStream();
  EXPECT_EQ(t->ParseSIPStreamEach(std::string(65000, 'a'), nullptr).error(), ErrParseSipPartial());
  EXPECT_EQ(t->ParseSIPStreamEach(std::string(600, 'b'), nullptr).error(), ErrParseMessageTooLarge());
  EXPECT_EQ(t->ParseSIPStream(kOK).first.size(), 1u);
}

// A full read behind a few held bytes is parsed, not refused: the limit is
// on what stays unparsed.
TEST(Stream, FullReadBehindHeldBytes) {
  auto s = parser().NewSIPStream();
  std::vector<MessagePtr> got;
  auto cb = [&](MessagePtr m) { got.push_back(m); };
  EXPECT_EQ(s->ParseSIPStreamEach(kOK.substr(0, 40), cb).error(), ErrParseSipPartial());
  std::string read = kOK.substr(40);
  size_t whole = 0;
  while (read.size() + kOK.size() <= ParseMaxMessageLength) {
    read += kOK;
    whole++;
  }
  read += kOK.substr(0, ParseMaxMessageLength - read.size());
  ASSERT_EQ(read.size(), ParseMaxMessageLength);
  EXPECT_EQ(s->ParseSIPStreamEach(read, cb).error(), ErrParseSipPartial());
  EXPECT_EQ(got.size(), whole + 1);
  EXPECT_LT(s->Buffered(), kOK.size());
}

TEST(Stream, ContentLengthAboveLimitIsRefused) {
  auto s = parser().NewSIPStream();
  std::vector<MessagePtr> got;
  auto st = s->ParseSIPStreamEach("SIP/2.0 200 OK\r\nContent-Length: 4294967295\r\n\r\nxx",
                                  [&](MessagePtr m) { got.push_back(m); });
  EXPECT_EQ(st.error(), ErrParseMessageTooLarge());
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(s->Buffered(), 0u);
  EXPECT_EQ(s->ParseSIPStream(kOK).first.size(), 1u);
  // The largest accepted body.
  auto t = parser().NewSIPStream();
  std::string msg = "SIP/2.0 200 OK\r\nContent-Length: 65535\r\n\r\n";
  auto r = feed(*t, msg + std::string(65535, 'z'), 4096);
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_EQ(r.msgs[0]->BodyView().size(), 65535u);
}

TEST(Stream, CRWithoutLFIsAHardError) {
  auto s = parser().NewSIPStream();
  auto st = s->ParseSIPStreamEach("OPTIONS sip:h SIP/2.0\r\nA: b\rX", nullptr);
  EXPECT_EQ(st.error(), ErrParseLineNoCRLF());
  EXPECT_EQ(s->Buffered(), 0u);
  EXPECT_EQ(s->ParseSIPStream(kOK).first.size(), 1u);
  // A CR as the last byte just waits.
  auto t = parser().NewSIPStream();
  EXPECT_EQ(t->ParseSIPStreamEach("OPTIONS sip:h SIP/2.0\r", nullptr).error(), ErrParseSipPartial());
  EXPECT_EQ(t->ParseSIPStreamEach("\n\r\n", nullptr).error(), base::Error());
}

// A header line that fails: its error is returned (ending in ": EOF on reading
// line" and matching ErrParseEOF), the damaged message is never delivered, and
// the messages behind it are.
TEST(Stream, FailedHeaderDropsOnlyThatMessage) {
  auto s = parser().NewSIPStream();
  std::vector<MessagePtr> got;
  const std::string bad = "SIP/2.0 200 OK\r\nCSeq: x OK\r\nContent-Length: 3\r\n\r\nabc";
  auto st = s->ParseSIPStreamEach(bad + kOK, [&](MessagePtr m) { got.push_back(m); });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrParseEOF()));
  EXPECT_EQ(st.error().Message(), "strconv.ParseUint: parsing \"x\": invalid syntax: EOF on reading line");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->String(), kOK);
  EXPECT_FALSE(s->HoldsBuffer());

  // Split over reads: the error comes with the read that ends the line, the
  // one with the byte after it (which could have continued the line).
  auto t = parser().NewSIPStream();
  got.clear();
  auto cb = [&](MessagePtr m) { got.push_back(m); };
  EXPECT_EQ(t->ParseSIPStreamEach("SIP/2.0 200 OK\r\nTo: <sip:a@h\r\n", cb).error(), ErrParseSipPartial());
  EXPECT_EQ(t->ParseSIPStreamEach("C", cb).error().Message(), "invalid uri, missing end bracket: EOF on reading line");
  EXPECT_EQ(t->ParseSIPStreamEach("all-ID: c\r\n\r\n", cb).error(), base::Error());
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(t->ParseSIPStreamEach(kOK, cb).ok());
  EXPECT_EQ(got.size(), 1u);
}

TEST(Stream, BadStartLineIsSkipped) {
  auto s = parser().NewSIPStream();
  std::vector<MessagePtr> got;
  auto st = s->ParseSIPStreamEach("garbage\r\n" + kOK, [&](MessagePtr m) { got.push_back(m); });
  EXPECT_EQ(st.error().Message(), "transmission beginning 'garbage' is not a SIP message");
  EXPECT_EQ(got.size(), 1u);
}

TEST(Stream, HeaderSectionTooLong) {
  auto s = parser().NewSIPStream();
  std::string line = "X: " + std::string(1000, 'a') + "\r\n";
  auto st = s->ParseSIPStreamEach("OPTIONS sip:h SIP/2.0\r\n", nullptr);
  base::Error err;
  for (int i = 0; i < 70 && err.ok(); i++) {
    auto r = s->ParseSIPStreamEach(line, nullptr);
    if (r.error() != ErrParseSipPartial()) err = r.error();
  }
  EXPECT_EQ(err, ErrParseMessageTooLarge());
  EXPECT_EQ(s->ParseSIPStream(kOK).first.size(), 1u);
}

// Random mutations of good messages: never a crash, always a message or an error.
// A parsed message and its headers share one block of memory, which must
// live as long as any of them: here headers outlive their message, are
// shared with a message built later and are dropped on other threads.
TEST(ParseSIP, HeadersOutliveTheirMessage) {
  std::vector<HeaderPtr> kept;
  RequestPtr reply;
  {
    auto m = parser().ParseSIP(kInvite);
    ASSERT_TRUE(m.ok());
    kept.assign((*m)->Headers().begin(), (*m)->Headers().end());
    reply = NewRequest(BYE, (*m)->AsRequest()->Recipient.Clone());
    CopyHeaders("Call-ID", **m, *reply);
  }
  ASSERT_EQ(kept.size(), 9u);
  EXPECT_EQ(kept[0]->String(), "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.abc;rport");
  EXPECT_EQ(reply->CallID()->Text(), "call-1@10.0.0.1");

  // The same from the stream parser, with a message split over reads.
  auto s = parser().NewSIPStream();
  MessagePtr got;
  for (size_t i = 0; i < kInvite.size(); i += 7) {
    (void)s->ParseSIPStreamEach(std::string_view(kInvite).substr(i, 7), [&](MessagePtr m) { got = std::move(m); });
  }
  ASSERT_NE(got, nullptr);
  HeaderPtr from = got->GetHeader("From");
  got.reset();
  s.reset();
  EXPECT_EQ(from->String(), "From: \"Alice\" <sip:alice@10.0.0.1>;tag=f1");

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    auto m = *parser().ParseSIP(kInvite);
    threads.emplace_back([hs = m->Headers(), m = std::move(m)]() mutable {
      m.reset();
      for (auto& h : hs) h.reset();
    });
  }
  for (auto& t : threads) t.join();
}

// The parameter tables of a parsed message sit in its memory; moved out,
// copied or edited after the parse they stay valid and hold what was read.
TEST(ParseSIP, ParameterTablesOutliveAndOutgrowTheirMessage) {
  HeaderParams moved, copied;
  {
    auto m = *parser().ParseSIP(kInvite);
    auto via = m->Via();
    ASSERT_NE(via, nullptr);
    moved = std::move(via->Params);
    copied = m->From()->Params;
    // Edited in place while the message lives: the new entries are written.
    auto to = m->To();
    to->Params.Add("tag", "t-0123456789abcdef").Add("x", "");
    to->Params.Add("tag", to->Params.Get("tag").first.substr(2));  // a view into the table itself
    EXPECT_EQ(to->String(), "To: <sip:bob@10.0.0.2>;tag=0123456789abcdef;x");
  }
  EXPECT_EQ(moved.ToString(';'), "branch=z9hG4bK.abc;rport");
  EXPECT_EQ(copied.ToString(';'), "tag=f1");

  // Growing a table read from a message: longer values, more entries, removals.
  moved.Add("rport", "5060").Add("received", "10.0.0.99");
  moved.Add("branch", std::string(300, 'b'));
  for (int i = 0; i < 40; i++) moved.Add("k" + std::to_string(i), std::to_string(i));
  moved.Remove("k0").Remove("received");
  ASSERT_EQ(moved.Length(), 2u + 39u);
  EXPECT_EQ(moved.Get("branch").first, std::string(300, 'b'));
  EXPECT_EQ(moved.Get("rport").first, "5060");
  EXPECT_EQ(moved.Get("k39").first, "39");
  EXPECT_FALSE(moved.Has("k0"));
  EXPECT_EQ(moved.Key(2), "k1");

  HeaderParams again = HeaderParams::New();
  UnmarshalParams(moved.ToString(';'), ';', '\0', again);
  EXPECT_TRUE(again.Equals(moved));
  HeaderParams& same = moved;
  moved = same;  // self-assignment keeps the table
  EXPECT_EQ(moved.Length(), 41u);
}

// The header list of a parsed message starts in the message's memory and
// moves to the heap when edits outgrow it; copies of it live on their own.
TEST(ParseSIP, HeaderListOutgrowsItsMessage) {
  auto m = *parser().ParseSIP(kInvite);
  HeaderList copy = m->Headers();
  for (int i = 0; i < 40; i++) m->AppendHeader(NewHeader("X-" + std::to_string(i), std::to_string(i)));
  m->PrependHeader(NewHeader("X-First", "1"));
  EXPECT_TRUE(m->RemoveHeader("Max-Forwards"));
  ASSERT_EQ(m->HeaderCount(), copy.size() + 40);
  EXPECT_EQ(m->Headers().front()->Name(), "X-First");
  EXPECT_EQ(m->Headers().back()->String(), "X-39: 39");
  EXPECT_EQ(m->Via()->Host, "10.0.0.1");
  std::thread([m = std::move(m)]() mutable { m.reset(); }).join();
  ASSERT_EQ(copy.size(), 9u);
  EXPECT_EQ(copy[0]->String(), "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.abc;rport");
}

TEST(Mutations, NoCrash) {
  std::mt19937 rng(1234);
  const std::string seeds[] = {kInvite, kOK,
                               "REGISTER sip:h SIP/2.0\r\nVia: SIP/2.0/UDP [::1]:5060;branch=x, SIP/2.0/TCP h\r\n"
                               "Route: <sip:a;lr>, <sip:b>\r\nContact: \"x\\\"y\" <sip:c@[::1]:5>;q=1, *\r\n\r\n",
                               TortureMessage("wsinv"), TortureMessage("semiuri")};
  const size_t nSeeds = sizeof seeds / sizeof seeds[0];
  for (int i = 0; i < 5000; i++) {
    std::string m = seeds[i % nSeeds];
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; f++) {
      size_t pos = rng() % m.size();
      switch (rng() % 4) {
        case 0:
          m[pos] = static_cast<char>(rng());
          break;
        case 1:
          m.resize(pos);
          break;
        case 2:
          m.insert(pos, 1, "\r\n:;,<>\"@[] \t"[rng() % 13]);
          break;
        default:
          m.erase(pos, 1);
          break;
      }
      if (m.empty()) break;
    }
    auto r = parser().ParseSIP(m);
    if (r.ok()) (void)(*r)->String();
    auto s = parser().NewSIPStream();
    feed(*s, m, 1 + rng() % 64);
  }
}

}  // namespace
}  // namespace braxo::sip
