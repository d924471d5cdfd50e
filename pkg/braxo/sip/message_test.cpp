/*
 * Checks how SIP requests and responses are built, how their transport and addresses are derived,
 * and how they are written out. Small helpers turn a URI and a list of header lines into a request
 * through the real header parser, so parser and message code are exercised together. The tests
 * then read derived values from that request, or hand it to the response, ACK and clone functions
 * and compare the result. Header order matters, because lines are appended as given and several
 * tests compare positions or whole wire texts.
 */
#include <gtest/gtest.h>

#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/sip/utils.hpp"

namespace braxo::sip {
namespace {

// EXPECT is used because a fatal ASSERT may only stand in a function that returns void. A URI that
// fails to parse is reported, and the test goes on with whatever u holds.
Uri messageUri(std::string_view s) {
  Uri u;
  EXPECT_TRUE(ParseUri(s, u).ok()) << s;
  return u;
}

// A request with the given header lines (parsed as a receiver would).
RequestPtr request(std::string_view uri, std::initializer_list<std::string_view> lines,
                   const RequestMethod& method = INVITE) {
  auto req = NewRequest(method, messageUri(uri));
  // Lines are applied in list order, which becomes the header order. A Via, Route or Contact line
  // that lists several values parted by commas adds one header per value.
  for (auto l : lines) EXPECT_TRUE(headersParsers().parseMsgHeader(*req, l).ok()) << l;
  return req;
}

TEST(Request, DerivedTransportAndDestination) {
  struct Case {
    std::string uri;
    // Views are enough here, as they point at string literals, which live as long as the program.
    std::vector<std::string_view> lines;
    std::string transport, destination;
  };
  // The target is the first Route if there is one, else the request URI. Its transport parameter
  // beats the Via, and with neither the result is UDP. A sips URI raises TCP to TLS and WS to WSS.
  // A written port is kept, otherwise the transport's default is taken: "sips:bob@h;transport=ws"
  // gives WSS and so h:443.
  const Case cases[] = {
      {"sip:bob@h", {"Via: SIP/2.0/UDP 10.0.0.1;branch=b"}, "UDP", "h:5060"},
      {"sip:bob@h;transport=tcp", {"Via: SIP/2.0/UDP 10.0.0.1;branch=b"}, "TCP", "h:5060"},
      {"sips:bob@h;transport=tcp", {"Via: SIP/2.0/UDP 10.0.0.1;branch=b"}, "TLS", "h:5061"},
      {"sips:bob@h;transport=ws", {}, "WSS", "h:443"},
      {"sip:bob@h", {"Route: <sip:proxy:5080;transport=ws>", "Via: SIP/2.0/UDP 10.0.0.1;branch=b"}, "WS", "proxy:5080"},
      {"sip:bob@h:5070", {"Via: SIP/2.0/TCP 10.0.0.1;branch=b"}, "TCP", "h:5070"},
      {"sip:bob@h", {}, "UDP", "h:5060"},
      {"sip:bob@h", {"Via: SIP/2.0/TLS 10.0.0.1;branch=b"}, "TLS", "h:5061"},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(INVITE, messageUri(c.uri));
    for (auto l : c.lines) ASSERT_TRUE(headersParsers().parseMsgHeader(*req, l).ok()) << l;
    EXPECT_EQ(req->Transport(), c.transport) << c.uri;
    EXPECT_EQ(req->Destination(), c.destination) << c.uri;
  }
  // Values set by hand win over derived ones: this request would otherwise give UDP and h:5060.
  auto req = request("sip:bob@h", {"Via: SIP/2.0/UDP 10.0.0.1;branch=b"});
  req->SetTransport("TCP");
  req->SetDestination("1.2.3.4:9");
  EXPECT_EQ(req->Transport(), "TCP");
  EXPECT_EQ(req->Destination(), "1.2.3.4:9");
}

TEST(Request, DerivedSource) {
  struct Case {
    std::string via, source;
  };
  // The received parameter replaces the Via host and a numeric rport replaces its port. An rport
  // that is empty or not a number is passed over, so "rport=abc" falls back to the default 5060
  // and a bare rport keeps the written 5070. An IPv6 received value has no brackets in the header
  // but gets them in the source.
  const Case cases[] = {
      {"Via: SIP/2.0/UDP 10.0.0.1;rport=40000;received=192.0.2.1", "192.0.2.1:40000"},
      {"Via: SIP/2.0/UDP 10.0.0.1;rport=abc", "10.0.0.1:5060"},
      {"Via: SIP/2.0/UDP 10.0.0.1:5070;rport", "10.0.0.1:5070"},
      {"Via: SIP/2.0/TLS h", "h:5061"},
      {"Via: SIP/2.0/UDP [2001:db8::1]:5062", "[2001:db8::1]:5062"},
      {"Via: SIP/2.0/UDP [2001:db8::1]:5062;received=2001:db8::7", "[2001:db8::7]:5062"},
  };
  for (const auto& c : cases) {
    auto req = request("sip:bob@h", {c.via});
    EXPECT_EQ(req->Source(), c.source) << c.via;
  }
  // Without a Via there is nothing to derive from, and the source is empty rather than an error.
  EXPECT_EQ(request("sip:bob@h", {})->Source(), "");
  // A response goes back along its Via, so here the Via yields the destination. The first call
  // answers empty, and that answer must not stick once the Via has been added.
  auto res = std::make_shared<Response>("SIP/2.0", 200, "OK");
  EXPECT_EQ(res->Destination(), "");
  EXPECT_TRUE(headersParsers().parseMsgHeader(*res, "Via: SIP/2.0/UDP 10.0.0.1;rport=4;received=1.1.1.1").ok());
  EXPECT_EQ(res->Destination(), "1.1.1.1:4");
  EXPECT_EQ(res->Transport(), "UDP");
  // The Via says nothing about where a response was sent from, so its source stays empty until one
  // is set.
  EXPECT_EQ(res->Source(), "");
}

// An INVITE with two Vias, with a Record-Route before and after them, and with headers that a
// response does not take over. Its To has no tag, so a response has to supply one.
RequestPtr sampleInvite() {
  auto req = request("sip:bob@pbx", {
                                        "Record-Route: <sip:rr1;lr>",
                                        "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK.1;rport",
                                        "Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK.2",
                                        "Record-Route: <sip:rr2;lr>",
                                        "From: <sip:alice@pbx>;tag=f1",
                                        "To: <sip:bob@pbx>",
                                        "Call-ID: c1",
                                        "CSeq: 7 INVITE",
                                        "Timestamp: 1",
                                        "Contact: <sip:alice@10.0.0.1>",
                                        "Max-Forwards: 70",
                                    });
  req->SetSource("192.0.2.7:5062");
  return req;
}

TEST(Response, FromRequest) {
  auto req = sampleInvite();
  auto res = NewResponseFromRequest(*req, 180, "Ringing", std::nullopt);
  std::vector<std::string> names;
  for (const auto& h : res->Headers()) names.emplace_back(h->Name());
  // Headers come out grouped by kind, not in request order: both Record-Routes move ahead of the
  // Vias. Contact and Max-Forwards are not taken over, nor is Timestamp for a 180.
  EXPECT_EQ(names, (std::vector<std::string>{"Record-Route", "Record-Route", "Via", "Via", "From", "To", "Call-ID",
                                             "CSeq", "Content-Length"}));
  auto via = res->Via();
  EXPECT_EQ(via->Params.Get("rport").first, "5062");
  EXPECT_EQ(via->Params.Get("received").first, "192.0.2.7");
  EXPECT_EQ(req->Via()->Params.Get("rport").first, "");  // the request's own Via is unchanged
  // The request's To had no tag, so one of 36 characters is generated. It goes on the response's
  // own To, and the request must stay untagged.
  EXPECT_EQ(res->To()->Params.Get("tag").first.size(), 36u);
  EXPECT_FALSE(req->To()->Params.Has("tag"));
  EXPECT_EQ(res->CallID(), req->CallID());  // shared
  EXPECT_NE(res->From(), req->From());      // copied
  EXPECT_EQ(res->CSeq()->String(), "CSeq: 7 INVITE");
  EXPECT_EQ(res->ContentLength()->Val(), 0u);
  EXPECT_EQ(res->Transport(), "UDP");
  // The destination follows the received and rport values just filled in. The source is the
  // request's own destination, pbx with the default port.
  EXPECT_EQ(res->Destination(), "192.0.2.7:5062");
  EXPECT_EQ(res->Source(), "pbx:5060");
  EXPECT_EQ(res->SipVersion, "SIP/2.0");

  // Status 100 is treated apart: it gets no To tag, and it does take over the request's Timestamp.
  // That header follows the eight copied ones, at index 8, and pushes Content-Length to index 9.
  auto trying = NewResponseFromRequest(*req, 100, "Trying", std::nullopt);
  EXPECT_FALSE(trying->To()->Params.Has("tag"));
  ASSERT_NE(trying->GetHeader("timestamp"), nullptr);
  EXPECT_EQ(trying->Headers()[8]->Name(), "Timestamp");
  EXPECT_EQ(trying->Headers()[9]->Name(), "Content-Length");

  // A tag already present is kept, as it identifies the dialog and must not be replaced by a new
  // one.
  req->To()->Params.Add("tag", "t0");
  auto ok = NewResponseFromRequest(*req, 200, "OK", std::string("v=0"));
  EXPECT_EQ(ok->To()->Params.Get("tag").first, "t0");
  EXPECT_EQ(ok->ContentLength()->Val(), 3u);

  auto sdp = NewSDPResponseFromRequest(*req, std::string("v=0\r\n"));
  EXPECT_EQ(sdp->StatusCode, 200);
  EXPECT_EQ(sdp->Reason, "OK");
  // Content-Type is appended after the headers that come from the request, so it is the last one.
  EXPECT_EQ(sdp->Headers().back()->String(), "Content-Type: application/sdp");
  ASSERT_NE(sdp->ContentType(), nullptr);
  EXPECT_EQ(sdp->ContentType()->Text(), "application/sdp");
}

TEST(Response, FromRequestUnsplittableSource) {
  auto req = sampleInvite();
  // Text without a port cannot be split into host and port. The response is still built, with
  // received present but empty, which is why Has is checked besides Get.
  req->SetSource("nonsense");
  auto res = NewResponseFromRequest(*req, 200, "OK", std::nullopt);
  EXPECT_EQ(res->Via()->Params.Get("rport").first, "");
  EXPECT_TRUE(res->Via()->Params.Has("received"));
  EXPECT_EQ(res->Via()->Params.Get("received").first, "");
}

TEST(Message, SetBody) {
  auto req = NewRequest(INVITE, messageUri("sip:b@h"));
  req->SetBody(std::string("abc"));
  ASSERT_NE(req->ContentLength(), nullptr);
  EXPECT_EQ(req->ContentLength()->String(), "Content-Length: 3");
  // The pointer is kept so that the check below compares identity: a new header with the same
  // value would fail it.
  auto before = req->ContentLength();
  req->SetBody(std::string("xyz"));
  EXPECT_EQ(req->ContentLength(), before);  // equal value: unchanged
  // Removing the body sets the length to 0 but keeps the header. The count of 1 shows that each
  // change updated the one header instead of adding another.
  req->SetBody(std::nullopt);
  EXPECT_EQ(req->ContentLength()->Val(), 0u);
  EXPECT_FALSE(req->Body().has_value());
  EXPECT_EQ(req->HeaderCount(), 1u);
}

TEST(Message, WireForm) {
  auto req = NewRequest(OPTIONS, messageUri("sip:b@h"));
  req->AppendHeader(std::make_shared<CallIDHeader>("c"));
  // The length is put in by hand before the body, so SetBody finds a matching header and the text
  // shows it once, in its place.
  req->AppendHeader(std::make_shared<ContentLengthHeader>(2));
  req->SetBody(std::string("hi"));
  EXPECT_EQ(req->String(), "OPTIONS sip:b@h SIP/2.0\r\nCall-ID: c\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(req->StartLine(), "OPTIONS sip:b@h SIP/2.0");
  // StringWrite appends to the buffer and must leave what is already there.
  std::string buf = "keep:";
  req->StringWrite(buf);
  EXPECT_EQ(buf, "keep:" + req->String());

  Response res("SIP/2.0", 486, "Busy Here");
  EXPECT_EQ(res.String(), "SIP/2.0 486 Busy Here\r\n\r\n\r\n");
  EXPECT_TRUE(res.IsClientError());
  // There is no CSeq header to take a method from, and the question is still answered with false.
  EXPECT_FALSE(res.IsAck());
}

TEST(Message, ShortTexts) {
  auto req = request("sip:b@h", {"Via: SIP/2.0/UDP 10.0.0.1:5070;branch=b"});
  // No source was set, so the one derived from the Via is shown.
  EXPECT_EQ(req->Short(), "request method=INVITE Recipient=sip:b@h transport=UDP source=10.0.0.1:5070");
  EXPECT_EQ(RequestShort(nullptr), "<nil>");
  EXPECT_EQ(ResponseShort(nullptr), "<nil>");
  Response res("SIP/2.0", 200, "OK");
  res.SetSource("1.2.3.4:5");
  // With neither a Via nor a set transport, the text falls back to UDP.
  EXPECT_EQ(res.Short(), "response status=200 reason=OK transport=UDP source=1.2.3.4:5");
  EXPECT_EQ(MessageShortString(&res), res.Short());
  // The cast gives the null pointer a message type, which a bare nullptr lacks.
  EXPECT_EQ(MessageShortString(static_cast<const Message*>(nullptr)), "Unknown message type");
}

TEST(Message, Predicates) {
  struct Case {
    int code;
    bool prov, succ, redir, client, server, global;
  };
  // The hundreds digit decides, so exactly one flag is true in each row.
  const Case cases[] = {
      {100, true, false, false, false, false, false}, {200, false, true, false, false, false, false},
      {302, false, false, true, false, false, false}, {404, false, false, false, true, false, false},
      {503, false, false, false, false, true, false}, {603, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    Response r("SIP/2.0", c.code, "x");
    EXPECT_EQ(r.IsProvisional(), c.prov) << c.code;
    EXPECT_EQ(r.IsSuccess(), c.succ) << c.code;
    EXPECT_EQ(r.IsRedirection(), c.redir) << c.code;
    EXPECT_EQ(r.IsClientError(), c.client) << c.code;
    EXPECT_EQ(r.IsServerError(), c.server) << c.code;
    EXPECT_EQ(r.IsGlobalError(), c.global) << c.code;
  }
  Response cancel("SIP/2.0", 200, "OK");
  // A response has no method of its own, so the predicate reads it from CSeq: a 200 to a CANCEL
  // counts as a CANCEL message.
  cancel.AppendHeader(std::make_shared<CSeqHeader>(1, CANCEL));
  EXPECT_TRUE(cancel.IsCancel());
  EXPECT_TRUE(NewRequest(ACK, messageUri("sip:h"))->IsAck());
  EXPECT_TRUE(NewRequest(CANCEL, messageUri("sip:h"))->IsCancel());
  EXPECT_TRUE(NewRequest(INVITE, messageUri("sip:h"))->IsInvite());
}

TEST(Ack, Non2xx) {
  auto req = request("sip:bob@pbx", {
                                        "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK.1",
                                        "From: <sip:alice@pbx>;tag=f1",
                                        "To: <sip:bob@pbx>",
                                        "Call-ID: c1",
                                        "CSeq: 7 INVITE",
                                        "Contact: <sip:alice@10.0.0.1>",
                                    });
  auto res = NewResponseFromRequest(*req, 486, "Busy Here", std::nullopt);
  // Route headers of the ACK are taken from the response's Record-Routes in reverse, so r1, r2
  // here must come out as r2, r1.
  ASSERT_TRUE(headersParsers().parseMsgHeader(*res, "Record-Route: <sip:r1;lr>").ok());
  ASSERT_TRUE(headersParsers().parseMsgHeader(*res, "Record-Route: <sip:r2;lr>").ok());
  auto ack = newAckRequestNon2xx(*req, *res, std::nullopt);
  // Via, From, Call-ID and Contact come from the request, but To comes from the response, as only
  // that one carries the tag. The tag is generated, so it is spliced into the expected text. CSeq
  // keeps the number 7 and changes its method to ACK, and Max-Forwards is supplied though the
  // request has none.
  EXPECT_EQ(ack->String(),
            "ACK sip:bob@pbx SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK.1\r\n"
            "Route: <sip:r2;lr>\r\n"
            "Route: <sip:r1;lr>\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:alice@pbx>;tag=f1\r\n"
            "To: <sip:bob@pbx>;tag=" +
                std::string(res->To()->Params.Get("tag").first) +
                "\r\n"
                "Call-ID: c1\r\n"
                "CSeq: 7 ACK\r\n"
                "Contact: <sip:alice@10.0.0.1>\r\n"
                "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(ack->CallID(), req->CallID());
  EXPECT_EQ(ack->Destination(), "r2:5060");  // routed by its own first Route
  EXPECT_EQ(ack->Transport(), "UDP");
}

TEST(Clone, RequestCarriesBody) {
  auto req = sampleInvite();
  req->SetBody(std::string("v=0"));
  auto c = req->Clone();
  EXPECT_EQ(c->String(), req->String());
  ASSERT_TRUE(c->Body().has_value());
  EXPECT_EQ(*c->Body(), "v=0");
  // The Call-ID header is shared between the two messages, while the Via is a copy, so changing
  // the clone's Via leaves the request alone.
  EXPECT_EQ(c->CallID(), req->CallID());
  EXPECT_NE(c->Via(), req->Via());
  // Only the source was set by hand. The clone also holds the destination and transport that the
  // request derives from its URI and Via.
  EXPECT_EQ(c->StoredSource(), "192.0.2.7:5062");
  EXPECT_EQ(c->StoredDestination(), "pbx:5060");
  EXPECT_EQ(c->StoredTransport(), "UDP");

  auto res = NewResponseFromRequest(*req, 200, "OK", std::string("abc"));
  auto rc = res->Clone();
  EXPECT_EQ(rc->String(), res->String());
  EXPECT_EQ(rc->Destination(), res->Destination());
}

TEST(Addr, TextAndParse) {
  Addr a;
  // An IPv6 address is put in brackets, so that its colons cannot be taken for the one before the
  // port.
  a.IP = base::IpAddr::Parse("2001:db8::1");
  a.Port = 5060;
  EXPECT_EQ(a.String(), "[2001:db8::1]:5060");
  Addr b;
  b.Hostname = "pbx";
  EXPECT_EQ(b.String(), "pbx:0");
  Addr d;
  d.IP = base::IpAddr::V4(1, 2, 3, 4);
  // Copy writes from the object it is called on into its argument, so d is the target here. The
  // port is copied even when it is 0.
  b.Copy(d);
  EXPECT_EQ(d.String(), "1.2.3.4:0");  // an absent IP leaves the target's
  a.Copy(d);
  EXPECT_EQ(d.String(), "[2001:db8::1]:5060");

  auto hp = ParseAddr("[::1]:5060");
  ASSERT_TRUE(hp.ok());
  // The brackets are dropped from the host, the reverse of what String adds.
  EXPECT_EQ(hp->host, "::1");
  EXPECT_EQ(hp->port, 5060);
  // A port is required: a host alone is an error, not a host with a default port.
  EXPECT_FALSE(ParseAddr("h").ok());
  EXPECT_EQ(ParseAddr("h:x").error().Message(), "strconv.Atoi: parsing \"x\": invalid syntax");

  // Names are compared without regard to case, and an unknown or empty transport gets 5060.
  EXPECT_EQ(DefaultPort("WSS"), 443);
  EXPECT_EQ(DefaultPort("ws"), 80);
  EXPECT_EQ(DefaultPort("Tls"), 5061);
  EXPECT_EQ(DefaultPort("sctp"), 5060);
  EXPECT_EQ(DefaultPort(""), 5060);
}

}  // namespace
}  // namespace braxo::sip
