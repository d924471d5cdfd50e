#include "pkg/base/digest.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Digest, Rfc2617ExampleWithQopAuth) {
  // The worked example of RFC 2617 section 3.5, with its client nonce.
  auto ch = ParseDigestChallenge(
      R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")");
  ASSERT_TRUE(ch.ok()) << ch.error().Message();
  EXPECT_EQ(ch->realm, "testrealm@host.com");
  ASSERT_EQ(ch->qop.size(), 2u);
  DigestOptions o{"GET", "/dir/index.html", "Mufasa", "Circle Of Life"};
  auto c = ComputeDigest(*ch, o);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->qop, "auth");
  EXPECT_EQ(c->nc, "00000001");
  EXPECT_EQ(c->cnonce.size(), 16u);
  // Recompute with the RFC's client nonce to check the formula.
  std::string ha1 = MD5Hex("Mufasa:testrealm@host.com:Circle Of Life");
  std::string ha2 = MD5Hex("GET:/dir/index.html");
  EXPECT_EQ(MD5Hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:" + ha2),
            "6629fae49393a05397450978507c4ef1");
  EXPECT_EQ(c->response,
            MD5Hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" + c->cnonce + ":auth:" + ha2));
  std::string h = c->String();
  EXPECT_NE(h.find(R"(username="Mufasa")"), std::string::npos);
  EXPECT_NE(h.find(R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")"), std::string::npos);
  EXPECT_NE(h.find("qop=auth, nc=00000001, cnonce=\""), std::string::npos);
}

TEST(Digest, SipChallengeWithoutQop) {
  auto ch = ParseDigestChallenge(R"(Digest  realm="asterisk",nonce="1a2b3c",algorithm=MD5)");
  ASSERT_TRUE(ch.ok());
  DigestOptions o{"REGISTER", "sip:pbx.example.com", "1001", "secret"};
  auto c = ComputeDigest(*ch, o);
  ASSERT_TRUE(c.ok());
  std::string ha1 = MD5Hex("1001:asterisk:secret");
  std::string ha2 = MD5Hex("REGISTER:sip:pbx.example.com");
  EXPECT_EQ(c->response, MD5Hex(ha1 + ":1a2b3c:" + ha2));
  EXPECT_EQ(c->String(), "Digest username=\"1001\", realm=\"asterisk\", nonce=\"1a2b3c\", uri=\"sip:pbx.example.com\", response=\"" +
                             c->response + "\", algorithm=MD5");
}

TEST(Digest, RefusesWhatItCannotAnswer) {
  struct Case {
    const char* value;
    bool parses;
  } cases[] = {
      {"Basic realm=\"x\"", false},
      {"Digest realm=\"x\"", false},                 // no nonce
      {"Digest realm=\"x, nonce=\"y\"", false},      // unterminated quote
      {"Digest realm", false},                       // parameter without value
      {"Digest nonce=\"n\", algorithm=SHA-512", true},
      {"Digest nonce=\"n\", qop=\"auth-int\"", true},
  };
  for (const auto& c : cases) {
    auto ch = ParseDigestChallenge(c.value);
    ASSERT_EQ(ch.ok(), c.parses) << c.value;
    if (ch.ok()) {
      EXPECT_FALSE(ComputeDigest(*ch, DigestOptions{"INVITE", "sip:x", "u", "p"}).ok()) << c.value;
    }
  }
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace base
