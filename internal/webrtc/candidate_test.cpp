#include <gtest/gtest.h>

#include "internal/webrtc/candidate_internal.hpp"

namespace calvox::webrtc::internal {
namespace {

TEST(CandidateTest, ReadsWhatBrowsersTrickle) {
  struct Case {
    const char* text;
    Candidate want;
  };
  const Case cases[] = {
      {"candidate:1467250027 1 udp 2122260223 127.0.0.1 46243 typ host generation 0 ufrag Qp0z network-id 1",
       {"1467250027", 1, "udp", 2122260223u, "127.0.0.1", 46243, CandidateType::Host, "", 0, ""}},
      {"a=candidate:842163049 1 UDP 1686052607 198.51.100.7 61000 typ srflx raddr 10.0.0.5 rport 50123",
       {"842163049", 1, "udp", 1686052607u, "198.51.100.7", 61000, CandidateType::Srflx, "10.0.0.5", 50123, ""}},
      {"candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0",
       {"2", 1, "tcp", 1518280447u, "127.0.0.1", 9, CandidateType::Host, "", 0, "active"}},
      {"candidate:3 1 udp 41885439 2001:db8::1 3478 typ relay raddr 0.0.0.0 rport 0",
       {"3", 1, "udp", 41885439u, "2001:db8::1", 3478, CandidateType::Relay, "0.0.0.0", 0, ""}},
      {"candidate:4 2 udp 2122260222 1f4712db-ea17-4bcf-a596-105139dfd8bf.local 54400 typ host",
       {"4", 2, "udp", 2122260222u, "1f4712db-ea17-4bcf-a596-105139dfd8bf.local", 54400, CandidateType::Host, "", 0,
        ""}},
  };
  for (const auto& c : cases) {
    auto got = ParseCandidate(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_TRUE(IsMdnsAddress("1f4712db-ea17-4bcf-a596-105139dfd8bf.local"));
  EXPECT_FALSE(IsMdnsAddress("127.0.0.1"));
}

TEST(CandidateTest, RefusesMalformedTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "malformed ICE candidate: does not start with \"candidate:\""},
      {"1 1 udp 1 1.2.3.4 5 typ host", "malformed ICE candidate: does not start with \"candidate:\""},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ", "malformed ICE candidate: fewer than 8 fields"},
      {"candidate:1 0 udp 1 1.2.3.4 5 typ host", "malformed ICE candidate: invalid component"},
      {"candidate:1 1 udp x 1.2.3.4 5 typ host", "malformed ICE candidate: invalid priority"},
      {"candidate:1 1 udp 4294967296 1.2.3.4 5 typ host", "malformed ICE candidate: invalid priority"},
      {"candidate:1 1 udp 1 1.2.3.4 65536 typ host", "malformed ICE candidate: invalid port"},
      {"candidate:1 1 udp 1 1.2.3.4 5 type host", "malformed ICE candidate: missing \"typ\""},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ local", "malformed ICE candidate: unknown candidate type"},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ host raddr", "malformed ICE candidate: extension without a value"},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ host rport x", "malformed ICE candidate: invalid rport"},
      {"candidate:1 1 udp 1 1.2.3.4\r\na=x 5 typ host", "malformed ICE candidate: control character"},
      {"candidate:1 1 udp 1 \"1.2.3.4\" 5 typ host", "malformed ICE candidate: invalid address"},
      {"candidate:f@o 1 udp 1 1.2.3.4 5 typ host", "malformed ICE candidate: invalid foundation"},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ host " + std::string(1100, 'x'),
       "malformed ICE candidate: longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto got = ParseCandidate(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
}

TEST(CandidateTest, WritesLowerCaseUdpWithRelatedAddress) {
  Candidate host{"1", 1, "udp", 2130706431u, "127.0.0.1", 40002, CandidateType::Host, "", 0, ""};
  EXPECT_EQ(FormatCandidate(host), "candidate:1 1 udp 2130706431 127.0.0.1 40002 typ host");
  Candidate srflx{"2", 1, "udp", 1694498815u, "198.51.100.7", 61000, CandidateType::Srflx, "10.0.0.5", 40002, ""};
  EXPECT_EQ(FormatCandidate(srflx),
            "candidate:2 1 udp 1694498815 198.51.100.7 61000 typ srflx raddr 10.0.0.5 rport 40002");
  auto again = ParseCandidate(FormatCandidate(srflx));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, srflx);
}

}  // namespace
}  // namespace calvox::webrtc::internal
