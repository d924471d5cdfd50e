// Transaction keys, inputs and error wrapping.
#include "pkg/braxo/sip/transaction.hpp"

#include <gtest/gtest.h>

#include "pkg/braxo/sip/testing_transaction.hpp"

namespace braxo::sip {
namespace {

using namespace braxo::sip::testing;

std::string msg(const std::string& startLine, const std::string& headers) {
  return startLine + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
}

TEST(TransactionKeys, ServerKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::string asMethod;
    std::string key;    // expected key ("" when an error is expected)
    std::string error;  // start of the expected error
  } cases[] = {
      {"rfc3261",
       msg("INVITE sip:b@h SIP/2.0", "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKa1b2\r\nCSeq: 1 INVITE\r\n"), "",
       "z9hG4bKa1b2__10.0.0.1__5060__INVITE", ""},
      {"ack keeps the INVITE key",
       msg("ACK sip:b@h SIP/2.0", "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKa1b2\r\nCSeq: 1 ACK\r\n"), "",
       "z9hG4bKa1b2__10.0.0.1__5060__INVITE", ""},
      {"cancel as INVITE",
       msg("CANCEL sip:b@h SIP/2.0", "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKa1b2\r\nCSeq: 1 CANCEL\r\n"),
       "INVITE", "z9hG4bKa1b2__10.0.0.1__5060__INVITE", ""},
      {"no port: default of the transport",
       msg("OPTIONS sip:b@h SIP/2.0", "Via: SIP/2.0/TLS h1;branch=z9hG4bKx\r\nCSeq: 2 OPTIONS\r\n"), "",
       "z9hG4bKx__h1__5061__OPTIONS", ""},
      {"bare cookie: older form",
       msg("OPTIONS sip:b@h SIP/2.0",
           "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK;rport\r\nFrom: <sip:a@h>;tag=ft\r\nCall-ID: c1\r\nCSeq: 7 "
           "OPTIONS\r\n"),
       "", "ft__Call-ID: c1__OPTIONS__7__Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK;rport__", ""},
      {"older form needs a From tag",
       msg("OPTIONS sip:b@h SIP/2.0",
           "Via: SIP/2.0/UDP 10.0.0.1;branch=1234\r\nFrom: <sip:a@h>\r\nCall-ID: c1\r\nCSeq: 7 "
           "OPTIONS\r\n"),
       "", "", "'tag' param not found in 'From' header of message 'request method=OPTIONS"},
      {"no Via", msg("OPTIONS sip:b@h SIP/2.0", "CSeq: 7 OPTIONS\r\n"), "", "",
       "'Via' header not found or empty in message 'request method=OPTIONS"},
      {"no CSeq", msg("OPTIONS sip:b@h SIP/2.0", "Via: SIP/2.0/UDP h;branch=z9hG4bKx\r\n"), "", "",
       "'CSeq' header not found in message '"},
  };
  for (const auto& c : cases) {
    auto m = NewParser()->ParseSIP(c.text);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().Message();
    auto key = makeServerTxKey(**m, c.asMethod);
    if (c.key.empty()) {
      ASSERT_FALSE(key.ok()) << c.name;
      EXPECT_EQ(key.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << key.error().Message();
    } else {
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().Message();
      EXPECT_EQ(*key, c.key) << c.name;
    }
  }
}

TEST(TransactionKeys, ClientKeysMatchRequestAndResponse) {
  ReqText t;
  t.method = "INVITE";
  t.branch = "z9hG4bK.abc";
  std::string req = t.String();
  auto r = NewParser()->ParseSIP(req);
  auto s = NewParser()->ParseSIP(ResponseTo(req, 486, "Busy Here"));
  ASSERT_TRUE(r.ok() && s.ok());
  EXPECT_EQ(*makeClientTxKey(**r, ""), "z9hG4bK.abc__INVITE");
  EXPECT_EQ(*makeClientTxKey(**s, ""), "z9hG4bK.abc__INVITE");

  t.branch = "z9hG4bK";
  auto bare = NewParser()->ParseSIP(t.String());
  auto k = makeClientTxKey(**bare, "");
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().Message().rfind("'branch' not found or empty in 'Via' header of message '", 0), 0u);
}

TEST(TransactionCore, InputNamesAndErrors) {
  EXPECT_EQ(fsmString(FsmInputNone), "none");
  EXPECT_EQ(fsmString(server_input_timer_g), "server_input_timer_g");
  EXPECT_EQ(fsmString(client_input_delete), "client_input_delete");
  EXPECT_EQ(fsmString(23), "unknown transaction state");
  EXPECT_EQ(fsmString(-1), "unknown transaction state");

  base::Error cause = base::New("write udp: connection refused");
  base::Error e = wrapTransportError(cause);
  EXPECT_EQ(e.Message(), "write udp: connection refused. transaction transport error");
  EXPECT_TRUE(base::Is(e, ErrTransactionTransport()));
  EXPECT_FALSE(base::Is(e, cause));
  EXPECT_TRUE(isUnreliable("UDP"));
  EXPECT_TRUE(isUnreliable("udp"));
  EXPECT_FALSE(isUnreliable("Udp"));
  EXPECT_FALSE(isUnreliable("TCP"));
}

}  // namespace
}  // namespace braxo::sip
