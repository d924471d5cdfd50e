// A datagram's Content-Length over a real loopback UDP exchange: bytes
// behind it are dropped, a body shorter than it drops the datagram.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "pkg/braxo/sip/testing_transaction.hpp"

namespace braxo::sip {
namespace {

using namespace braxo::sip::testing;

// req with the header Content-Length: n and body as its body.
std::string WithBody(const ReqText& req, size_t n, const std::string& body) {
  std::string text = req.String();
  const std::string zero = "Content-Length: 0\r\n\r\n";
  text.replace(text.find(zero), zero.size(), "Content-Length: " + std::to_string(n) + "\r\n\r\n" + body);
  return text;
}

TEST(UDPFraming, ContentLengthCutsTheBodyOrDropsTheDatagram) {
  base::LogCapture cap;
  auto log = cap.Logger();
  Stack s(DefaultResolver(), {[log](TransportLayer& l) { l.SetLogger(log); }});
  std::mutex mu;
  std::map<std::string, std::string> bodies;  // branch -> body the handler saw
  s.txl->OnRequest([&](const RequestPtr& req, const ServerTxPtr& tx) {
    {
      std::lock_guard<std::mutex> lk(mu);
      bodies[std::string(req->Via()->Params.Get("branch").first)] = std::string(req->BodyView());
    }
    (void)tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt));
  });
  RawPeer peer;
  ReqText longer, shorter, exact;
  longer.branch = "z9hG4bKlonger";
  shorter.branch = "z9hG4bKshorter";
  exact.branch = "z9hG4bKexact";

  // Sent in this order on one socket, so the server reads them in this order.
  peer.SendTo(s.Addr(), WithBody(longer, 10, "abc"));
  peer.SendTo(s.Addr(), WithBody(shorter, 3, "abcXYZ"));
  peer.SendTo(s.Addr(), WithBody(exact, 3, "abc"));
  ASSERT_TRUE(peer.WaitFor("SIP/2.0 200", 2));

  // The first was dropped as it was read, before the others were: no answer
  // can follow for it.
  EXPECT_EQ(cap.Count("failed to parse"), 1u);
  EXPECT_NE(cap.Attr("failed to parse", "error").find("Content-Length 10 exceeds the 3 body bytes"), std::string::npos)
      << cap.Attr("failed to parse", "error");
  for (const auto& d : peer.Matching("SIP/2.0")) EXPECT_EQ(d.data.find(longer.branch), std::string::npos);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(bodies.count(longer.branch), 0u);
  EXPECT_EQ(bodies[shorter.branch], "abc");
  EXPECT_EQ(bodies[exact.branch], "abc");
}

}  // namespace
}  // namespace braxo::sip
