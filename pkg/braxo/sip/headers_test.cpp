#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/base/log.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/headers.hpp"
#include "pkg/braxo/sip/message.hpp"
#include "pkg/braxo/sip/request.hpp"

namespace braxo::sip {
namespace {

Uri mustUri(std::string_view s) {
  Uri u;
  EXPECT_TRUE(ParseUri(s, u).ok()) << s;
  return u;
}

std::shared_ptr<ViaHeader> via(std::string host, std::string branch) {
  auto v = std::make_shared<ViaHeader>();
  v->ProtocolName = "SIP";
  v->ProtocolVersion = "2.0";
  v->Transport = "UDP";
  v->Host = std::move(host);
  v->Params = HeaderParams::New();
  v->Params.Add("branch", branch);
  return v;
}

TEST(Headers, WrittenValues) {
  auto to = std::make_shared<ToHeader>();
  to->DisplayName = "Alice";
  to->Address = mustUri("sip:10.0.0.1");
  to->Params = HeaderParams::New();
  to->Params.Add("tag", "abc");
  EXPECT_EQ(to->String(), "To: \"Alice\" <sip:10.0.0.1>;tag=abc");
  to->DisplayName.clear();
  EXPECT_EQ(to->Value(), "<sip:10.0.0.1>;tag=abc");

  auto from = std::make_shared<FromHeader>();
  from->Address = mustUri("sip:10.0.0.1");
  EXPECT_EQ(from->String(), "From: <sip:10.0.0.1>");  // absent Params: no ";"
  from->Params = HeaderParams::New();
  EXPECT_EQ(from->String(), "From: <sip:10.0.0.1>");  // empty Params: no ";"
  from->Params.Add("lr", "");
  EXPECT_EQ(from->String(), "From: <sip:10.0.0.1>;lr");

  auto contact = std::make_shared<ContactHeader>();
  contact->DisplayName = "X";
  contact->Address.Wildcard = true;
  contact->Params = HeaderParams::New();
  contact->Params.Add("expires", "0");
  EXPECT_EQ(contact->String(), "Contact: *");

  auto v = via("host", "z9hG4bK.a1");
  EXPECT_EQ(v->String(), "Via: SIP/2.0/UDP host;branch=z9hG4bK.a1");
  v->Port = -1;
  EXPECT_EQ(v->Value(), "SIP/2.0/UDP host;branch=z9hG4bK.a1");
  v->Port = 5060;
  EXPECT_EQ(v->Value(), "SIP/2.0/UDP host:5060;branch=z9hG4bK.a1");
  v->Host = "10.0.0.5";
  v->Port = 5070;
  EXPECT_EQ(v->SentBy(), "10.0.0.5:5070");
  v->Port = 0;
  EXPECT_EQ(v->SentBy(), "10.0.0.5");

  EXPECT_EQ(CSeqHeader(2, "INVITE").String(), "CSeq: 2 INVITE");
  EXPECT_EQ(MaxForwardsHeader(70).String(), "Max-Forwards: 70");
  EXPECT_EQ(ContentLengthHeader(0).String(), "Content-Length: 0");
  EXPECT_EQ(CallIDHeader("abc@h").String(), "Call-ID: abc@h");
  EXPECT_EQ(ContentTypeHeader("application/sdp").String(), "Content-Type: application/sdp");

  RouteHeader r;
  r.Address = mustUri("sip:10.0.0.9;lr");
  EXPECT_EQ(r.String(), "Route: <sip:10.0.0.9;lr>");
  RecordRouteHeader rr;
  rr.Address = r.Address;
  EXPECT_EQ(rr.String(), "Record-Route: <sip:10.0.0.9;lr>");
  ReferToHeader rt;
  rt.Address = mustUri("sip:b@h");
  EXPECT_EQ(rt.String(), "Refer-To: <sip:b@h>");

  auto g = NewHeader("x-unique-id", "value");
  EXPECT_EQ(g->Name(), "x-unique-id");
  EXPECT_EQ(g->String(), "x-unique-id: value");
}

TEST(Headers, CloneDepth) {
  auto from = std::make_shared<FromHeader>();
  from->Address = mustUri("sip:a@h;x=1");
  from->Params = HeaderParams::New();
  from->Params.Add("tag", "1");
  auto fc = std::static_pointer_cast<FromHeader>(HeaderClone(from));
  fc->Params.Add("tag", "2");
  fc->Address.UriParams.Add("x", "2");
  EXPECT_EQ(from->Params.Get("tag").first, "1");
  EXPECT_EQ(from->Address.UriParams.Get("x").first, "1");

  auto v = via("h", "b1");
  auto vc = v->Clone();
  vc->Params.Add("branch", "b2");
  EXPECT_EQ(v->Params.Get("branch").first, "b1");

  auto noParams = std::make_shared<ToHeader>();
  EXPECT_FALSE(noParams->Clone()->Params.IsPresent());

  HeaderPtr cid = std::make_shared<CallIDHeader>("c1");
  EXPECT_EQ(HeaderClone(cid).get(), cid.get());
  HeaderPtr ct = std::make_shared<ContentTypeHeader>("a/b");
  EXPECT_EQ(HeaderClone(ct).get(), ct.get());
  HeaderPtr mf = std::make_shared<MaxForwardsHeader>(70);
  EXPECT_EQ(HeaderClone(mf).get(), mf.get());
  HeaderPtr cl = std::make_shared<ContentLengthHeader>(3);
  EXPECT_EQ(HeaderClone(cl).get(), cl.get());
  HeaderPtr cs = std::make_shared<CSeqHeader>(1, "INVITE");
  EXPECT_NE(HeaderClone(cs).get(), cs.get());
  EXPECT_EQ(HeaderClone(cs)->String(), "CSeq: 1 INVITE");
  EXPECT_EQ(HeaderClone(nullptr), nullptr);
}

TEST(Headers, AsFromAsTo) {
  ToHeader to;
  to.DisplayName = "A";
  to.Address = mustUri("sip:a@h");
  FromHeader f = to.AsFrom();
  EXPECT_TRUE(f.Params.IsPresent());
  EXPECT_EQ(f.Value(), to.Value());
  EXPECT_EQ(f.Name(), "From");
  f.Params.Add("tag", "x");
  ToHeader back = f.AsTo();
  EXPECT_EQ(back.Value(), "\"A\" <sip:a@h>;tag=x");
  EXPECT_FALSE(to.Params.IsPresent());
}

TEST(Container, QuickReferenceRules) {
  headers hs;
  auto v1 = via("h1", "b1");
  auto v2 = via("h2", "b2");
  hs.AppendHeader(v1);
  hs.AppendHeader(v2);
  EXPECT_EQ(hs.Via(), v1);  // first Via wins on append

  auto c1 = std::make_shared<ContactHeader>();
  auto c2 = std::make_shared<ContactHeader>();
  hs.AppendHeader(c1);
  hs.AppendHeader(c2);
  EXPECT_EQ(hs.Contact(), c2);  // last Contact wins

  auto v0 = via("h0", "b0");
  hs.PrependHeader(v0);
  EXPECT_EQ(hs.Via(), v0);
  EXPECT_EQ(hs.Headers().front(), v0);

  // Several Vias prepended at once: the first given is on top and is the reference.
  headers hp;
  auto pa = via("a", "1");
  auto pb = via("b", "2");
  hp.PrependHeader(pa, pb);
  EXPECT_EQ(hp.Headers()[0], pa);
  EXPECT_EQ(hp.Via(), pa);

  // Insert-after never makes a lower Via the top Via.
  headers ha;
  auto x1 = via("x1", "1");
  auto x2 = via("x2", "2");
  ha.AppendHeader(x1);
  ha.AppendHeader(x2);
  auto to = std::make_shared<ToHeader>();
  ha.AppendHeader(to);
  auto x3 = via("x3", "3");
  ha.AppendHeaderAfter(x3, "Via");
  ASSERT_EQ(ha.Headers().size(), 4u);
  EXPECT_EQ(ha.Headers()[2], x3);
  EXPECT_EQ(ha.Headers()[3], to);
  EXPECT_EQ(ha.Via(), x1);
  auto to2 = std::make_shared<ToHeader>();
  ha.AppendHeaderAfter(to2, "To");  // the match is the last header: appended
  EXPECT_EQ(ha.Headers().back(), to2);
  EXPECT_EQ(ha.To(), to2);
}

TEST(Container, RemoveReplace) {
  headers hs;
  auto v1 = via("h1", "b1");
  auto v2 = via("h2", "b2");
  hs.AppendHeader(v1);
  hs.AppendHeader(v2);
  EXPECT_FALSE(hs.RemoveHeader("via"));  // edits compare names exactly
  EXPECT_TRUE(hs.RemoveHeader("Via"));
  EXPECT_EQ(hs.Via(), v2);
  EXPECT_TRUE(hs.RemoveHeader("Via"));
  EXPECT_EQ(hs.Via(), nullptr);
  EXPECT_FALSE(hs.RemoveHeader("Via"));

  auto cl3 = std::make_shared<ContentLengthHeader>(3);
  hs.ReplaceHeader(cl3);
  EXPECT_EQ(hs.HeaderCount(), 0u);  // no match: not appended
  EXPECT_EQ(hs.ContentLength(), nullptr);
  auto cl1 = std::make_shared<ContentLengthHeader>(1);
  hs.AppendHeader(std::make_shared<CallIDHeader>("c"));
  hs.AppendHeader(cl1);
  hs.AppendHeader(std::make_shared<ContentLengthHeader>(2));
  hs.ReplaceHeader(cl3);
  EXPECT_EQ(hs.Headers()[1], cl3);
  EXPECT_EQ(hs.ContentLength(), cl3);
}

TEST(Container, LookupIgnoresCaseNotCompactNames) {
  headers hs;
  hs.AppendHeader(NewHeader("X-Unique-ID", "u1"));
  hs.AppendHeader(std::make_shared<CallIDHeader>("c1"));
  hs.AppendHeader(NewHeader("x-unique-id", "u2"));
  EXPECT_EQ(hs.GetHeader("x-unique-id")->Value(), "u1");
  EXPECT_EQ(hs.GetHeaders("X-UNIQUE-ID").size(), 2u);
  EXPECT_EQ(hs.GetHeader("i"), nullptr);
  EXPECT_TRUE(hs.GetHeaders("nothing").empty());

  headers compact;
  compact.AppendHeader(NewHeader("i", "c2"));
  ASSERT_NE(compact.CallID(), nullptr);
  EXPECT_EQ(compact.CallID()->Text(), "c2");
}

TEST(Container, WriteBlock) {
  headers hs;
  EXPECT_EQ(hs.String(), "\r\n");
  hs.AppendHeader(std::make_shared<CallIDHeader>("c"));
  hs.AppendHeader(std::make_shared<MaxForwardsHeader>(70));
  EXPECT_EQ(hs.String(), "Call-ID: c\r\nMax-Forwards: 70\r\n");
  auto clones = hs.CloneHeaders();
  ASSERT_EQ(clones.size(), 2u);
  EXPECT_EQ(clones[0], hs.Headers()[0]);  // Call-ID is shared
}

class LazyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::Default();
    base::SetDefault(cap_.Logger());
  }
  void TearDown() override { base::SetDefault(saved_); }
  base::Logger saved_;
  base::LogCapture cap_;  // the lazy-parse DEBUG records
};

TEST_F(LazyTest, GenericParsedOnDemandAndKept) {
  headers hs;
  auto g = NewHeader("Content-Type", "application/sdp");
  hs.AppendHeader(g);
  auto ct = hs.ContentType();
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(ct->Text(), "application/sdp");
  EXPECT_EQ(hs.ContentType(), ct);     // kept
  EXPECT_EQ(hs.Headers().front(), g);  // the list still holds the generic header
  EXPECT_TRUE(cap_.Entries().empty());

  hs.AppendHeader(NewHeader("Route", "<sip:p1;lr>"));
  ASSERT_NE(hs.Route(), nullptr);
  EXPECT_EQ(hs.Route()->Address.Host, "p1");
}

TEST_F(LazyTest, FailureLogsEveryTime) {
  headers hs;
  hs.AppendHeader(NewHeader("Content-Length", "abc"));
  EXPECT_EQ(hs.ContentLength(), nullptr);
  EXPECT_EQ(hs.ContentLength(), nullptr);
  auto records = cap_.Entries();
  ASSERT_EQ(records.size(), 2u);
  const auto& r = records[0].record;
  EXPECT_EQ(r.level, base::Level::Debug);
  EXPECT_EQ(r.message, "Lazy header parsing failed");
  ASSERT_EQ(r.attrs.size(), 2u);
  EXPECT_EQ(r.attrs[0].key, "header");
  EXPECT_EQ(r.attrs[0].value.String(), "Content-Length");
  EXPECT_EQ(r.attrs[1].key, "error");
  EXPECT_EQ(r.attrs[1].value.String(), "strconv.ParseUint: parsing \"abc\": invalid syntax");

  // A generic value holding two entries is a failure on this path.
  headers two;
  two.AppendHeader(NewHeader("Contact", "<sip:a@h>, <sip:b@h>"));
  EXPECT_EQ(two.Contact(), nullptr);
  EXPECT_EQ(cap_.Entries().back().record.attrs[1].value.String(), "comma detected");
}

TEST_F(LazyTest, ReferToNeverKept) {
  headers hs;
  hs.AppendHeader(NewHeader("Refer-To", "<sip:b@h>"));
  hs.AppendHeader(NewHeader("Referred-By", "\"A\" <sip:a@h>;x=1"));
  auto a = hs.ReferTo();
  auto b = hs.ReferTo();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->String(), b->String());
  auto rb = hs.ReferredBy();
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->DisplayName, "A");
  EXPECT_NE(rb, hs.ReferredBy());
}

// Several tasks may read one message through the lazy accessors at once.
TEST_F(LazyTest, ConcurrentFirstReads) {
  for (int round = 0; round < 20; round++) {
    auto req = NewRequest(INVITE, mustUri("sip:b@h"));
    req->AppendHeader(NewHeader("Call-ID", "c1"));
    req->AppendHeader(NewHeader("To", "<sip:b@h>;tag=t"));
    req->AppendHeader(NewHeader("From", "<sip:a@h>;tag=f"));
    req->AppendHeader(NewHeader("Route", "<sip:p;lr>"));
    std::vector<std::thread> ts;
    std::vector<const void*> seen(8);
    for (int i = 0; i < 8; i++) {
      ts.emplace_back([&, i] {
        auto c = req->CallID();
        auto t = req->To();
        auto f = req->From();
        auto r = req->Route();
        seen[i] = c.get();
        EXPECT_TRUE(c && t && f && r);
      });
    }
    for (auto& t : ts) t.join();
    for (int i = 1; i < 8; i++) EXPECT_EQ(seen[i], seen[0]);
  }
}

TEST(CaseFunctions, Table) {
  EXPECT_EQ(HeaderToLower("MAX-FORWARDS"), "max-forwards");
  EXPECT_EQ(HeaderToLower("Max-Forwards"), "max-forwards");
  EXPECT_EQ(HeaderToLower("CSEQ"), "cseq");
  EXPECT_EQ(HeaderToLower("X-Unique-ID"), "x-unique-id");
  EXPECT_EQ(ASCIIToLower("ÄbC"), "Äbc");
  EXPECT_EQ(ASCIIToUpper("md5-sess"), "MD5-SESS");
  EXPECT_EQ(ASCIIToUpper("ä"), "ä");
  EXPECT_EQ(ASCIIToLower(""), "");
  std::string scratch;
  EXPECT_EQ(HeaderToLower("Via", scratch).data(), HeaderToLower("via", scratch).data());
}

TEST(CopyHeaders, AllCasesInOrder) {
  auto from = NewRequest(INVITE, mustUri("sip:b@h"));
  auto v1 = via("h1", "b1");
  from->AppendHeader(v1);
  from->AppendHeader(NewHeader("via", "SIP/2.0/UDP h2;branch=b2"));
  from->AppendHeader(via("h3", "b3"));
  auto to = NewRequest(ACK, mustUri("sip:b@h"));
  CopyHeaders("via", *from, *to);
  ASSERT_EQ(to->HeaderCount(), 3u);
  EXPECT_EQ(to->Headers()[1]->Name(), "via");
  ASSERT_NE(to->Via(), nullptr);
  EXPECT_EQ(to->Via()->Host, "h1");
  EXPECT_NE(to->Via(), v1);  // a copy
}

}  // namespace
}  // namespace braxo::sip
