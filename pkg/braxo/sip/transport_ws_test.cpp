// The WebSocket and secure WebSocket transports on loopback, against raw
// peers that write frames byte by byte and against the transports
// themselves.
#include "pkg/braxo/sip/transport_ws.hpp"

#include <gtest/gtest.h>

#include "pkg/base/websocket.hpp"
#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/sip/testing_stream.hpp"

namespace braxo::sip {
namespace {

using namespace braxo::sip::testing;

// One client frame, masked with a fixed key.
std::string Frame(uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
  }
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// A raw client of a served "ws" or "wss" stack: TCP (and TLS), then the
// upgrade written by hand.
struct RawWS {
  RawWS(StreamStack& s, const std::string& protocolHeader) {
    tcp = RawDial(s.Port());
    stream = tcp;
    if (s.Kind() == "wss") {
      auto t = base::TlsClient(base::Context::Background(), tcp, PKI().client, "127.0.0.1");
      if (!t.ok()) throw std::runtime_error(t.error().Message());
      stream = *t;
    }
    key = tcp->LocalAddr().String();
    std::string req = fmt::format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
        s.Port(), protocolHeader);
    Write(req);
    answer = ReadUntil(*stream, "\r\n\r\n");
    leftover = answer.substr(answer.find("\r\n\r\n") + 4);
    answer.resize(answer.find("\r\n\r\n") + 4);
  }
  void Write(std::string_view d) {
    auto r = stream->Write(d);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Exactly n bytes (fewer when the stream ends or time runs out).
  std::string Read(size_t n, base::Duration timeout = 5s) {
    std::string got = std::move(leftover);
    leftover.clear();
    char buf[4096];
    stream->SetReadDeadline(base::Clock::now() + timeout);
    while (got.size() < n) {
      auto r = stream->Read(buf, std::min(sizeof buf, n - got.size()));
      if (!r.ok()) break;
      got.append(buf, *r);
    }
    stream->SetReadDeadline(base::TimePoint{});
    return got;
  }
  std::shared_ptr<base::TcpConn> tcp;
  std::shared_ptr<base::Stream> stream;
  std::string key, answer, leftover;
};

class StreamWS : public ::testing::TestWithParam<const char*> {};

TEST_P(StreamWS, UpgradeAlwaysAnswersSipAndControlFramesAreHandled) {
  StreamStack s(GetParam());
  for (const char* offered : {"Sec-WebSocket-Protocol: foo\r\n", "", "Sec-WebSocket-Protocol: chat, sip\r\n"}) {
    SCOPED_TRACE(offered);
    RawWS c(s, offered);
    EXPECT_EQ(c.answer.rfind("HTTP/1.1 101", 0), 0u) << c.answer;
    EXPECT_NE(c.answer.find("\r\nSec-WebSocket-Protocol: sip\r\n"), std::string::npos) << c.answer;
    EXPECT_NE(c.answer.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);

    // A ping is answered with an unmasked pong that echoes its payload.
    c.Write(Frame(0x9, "hi"));
    EXPECT_EQ(c.Read(4), std::string("\x8a\x02hi", 4));

    // A request in one text frame reaches the layer; the response leaves
    // on the same connection as one unmasked text frame.
    c.Write(Frame(0x1, ReqText{}.String()));
    MessagePtr m = s.Next();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Transport(), s.Upper());
    EXPECT_EQ(m->Source(), c.key);
    auto res = NewResponseFromRequest(static_cast<Request&>(*m), 200, "OK", std::nullopt);
    ASSERT_TRUE(s.tpl->WriteMsg(*res).ok());
    std::string head = c.Read(4);
    ASSERT_EQ(head.size(), 4u);
    EXPECT_EQ(uint8_t(head[0]), 0x81);
    EXPECT_EQ(uint8_t(head[1]), 126);  // no mask bit, 16-bit length
    size_t len = (uint8_t(head[2]) << 8) | uint8_t(head[3]);
    EXPECT_EQ(c.Read(len).rfind("SIP/2.0 200 OK\r\n", 0), 0u);

    // A close frame ends the connection and unregisters it.
    size_t closed = s.cap.Count("Read connection closed");
    c.Write(Frame(0x8, std::string("\x03\xe8", 2)));
    EXPECT_TRUE(s.cap.WaitCount("Read connection closed", closed + 1));
    EXPECT_TRUE(base::Eventually([&] { return s.Pool().Size() == 0; }));
  }
}

TEST_P(StreamWS, TextFramesKeepAlivesBinaryAndFragments) {
  StreamStack s(GetParam());
  RawWS c(s, "Sec-WebSocket-Protocol: sip\r\n");
  ReqText a, b;
  a.callID = "a@test";
  b.callID = "b@test";

  // A keep-alive text frame: logged, not parsed, not answered.
  c.Write(Frame(0x1, "\r\n\r\n"));
  EXPECT_TRUE(s.cap.WaitCount("Keep alive CRLF received", 1));
  c.Write(Frame(0x1, std::string(3, '\0')));
  c.Write(Frame(0x1, ""));
  EXPECT_TRUE(s.cap.WaitCount("Got no bytes, sleeping", 1));

  // A binary message between two text messages is skipped.
  c.Write(Frame(0x1, a.String()) + Frame(0x2, "not sip") + Frame(0x1, b.String()));
  MessagePtr m = s.Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->CallID()->Text(), "a@test");
  m = s.Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->CallID()->Text(), "b@test");

  // A message in three fragments, a ping between them, written in small pieces.
  std::string text = a.String();
  std::string frames = Frame(0x1, text.substr(0, 10), false) + Frame(0x9, "p") +
                       Frame(0x0, text.substr(10, 50), false) + Frame(0x0, text.substr(60), true);
  for (size_t i = 0; i < frames.size(); i += 5) {
    c.Write(frames.substr(i, 5));
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  m = s.Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->CallID()->Text(), "a@test");
  EXPECT_EQ(c.Read(3), std::string("\x8a\x01p", 3));
  EXPECT_EQ(s.cap.Count("failed to parse"), 0u);
  EXPECT_EQ(s.Next(50ms), nullptr);
}

TEST_P(StreamWS, OversizeFrameClosesWith1009WithoutReadingIt) {
  StreamStack s(GetParam());
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A header that declares 4 GiB: the server must not wait for (or keep)
  // the payload. And a fragmented message that grows past the bound.
  std::string huge = Frame(0x1, "");
  huge[1] = static_cast<char>(0x80 | 127);
  std::string len(8, '\0');
  len[3] = 1;  // 1 << 32
  huge.insert(2, len);
  // Only headers past the bound are sent: the refusal comes at the header,
  // and no unread bytes make the server's close a reset.
  std::string chunk(40000, 'x');
  std::string second = Frame(0x0, chunk, true).substr(0, 8);  // header and mask only
  const Case cases[] = {
      {"one huge frame", huge},
      {"fragments past the bound", Frame(0x1, chunk, false) + second},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawWS c(s, "");
    size_t errors = s.cap.Count("Got TCP error");
    c.Write(tc.bytes);
    EXPECT_EQ(c.Read(4), std::string("\x88\x02\x03\xf1", 4));  // close, status 1009
    EXPECT_TRUE(ReadsToEnd(*c.stream));
    EXPECT_TRUE(s.cap.WaitCount("Got TCP error", errors + 1));
    EXPECT_TRUE(base::Eventually([&] { return s.Pool().Size() == 0; }));
    EXPECT_EQ(s.Next(10ms), nullptr);
  }
}

TEST_P(StreamWS, SilentClientDoesNotHoldUpAcceptsAndIsDroppedAtTheHandshakeLimit) {
  StreamHandshakeTimeout = 300ms;
  StreamStack s(GetParam());
  auto silent = RawDial(s.Port());
  {
    RawWS c(s, "");
    EXPECT_EQ(c.answer.rfind("HTTP/1.1 101", 0), 0u) << c.answer;
  }
  EXPECT_TRUE(ReadsToEnd(*silent));
  EXPECT_TRUE(s.cap.WaitCount("Fail to upgrade", 1));
  StreamHandshakeTimeout = std::chrono::seconds(10);
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamWS, ::testing::Values("ws", "wss"),
                         [](const auto& info) { return std::string(info.param); });

TEST(WSTransport, DialsOfferSipMaskAndCount) {
  for (const char* kind : {"ws", "wss"}) {
    SCOPED_TRACE(kind);
    StreamStack server(kind);
    StreamStack client(kind, {.serve = false});
    auto t = client.Transport();
    EXPECT_EQ(t->String(), std::string(kind) == "ws" ? "transport<WS>" : "transport<WSS>");
    EXPECT_EQ(t->Network(), std::string(kind) == "ws" ? "WS" : "WSS");

    Addr raddr{base::IpAddr::V4Loopback(), server.Port(), ""};
    auto c = t->CreateConnection(base::Context::Background(), Addr{}, raddr, [](MessagePtr) {});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->Ref(0), 3);
    auto ws = std::static_pointer_cast<WSConnection>(*c);
    EXPECT_TRUE(ws->clientSide);
    EXPECT_EQ(ws->Conn->Protocol(), "sip");
    // The server demands masked frames: it reads this one.
    ASSERT_TRUE((*c)->WriteMsg(*ParseRequest(ReqText{}.String())).ok());
    EXPECT_NE(server.Next(), nullptr);
    EXPECT_EQ((*c)->TryClose().first, 2);
  }
}

TEST(WSTransport, DialFailuresCloseAndRegisterNothing) {
  StreamStack client("ws", {.serve = false});
  auto l = *base::TcpListener::Listen("tcp4", Loopback());
  int dead = l->LocalAddr().port;
  (void)l->Close();
  auto c = client.Transport()->CreateConnection(base::Context::Background(), Addr{},
                                                Addr{base::IpAddr::V4Loopback(), dead, ""}, [](MessagePtr) {});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().rfind("transport<WS> dial err=", 0), 0u) << c.error().Message();

  // A peer that accepts but never upgrades: the dial ends with its context
  // and the stream is closed (the peer sees the end).
  StreamStack mute("tcp");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  Addr local{base::IpAddr::V4Loopback(), 0, ""};
  c = client.Transport()->CreateConnection(ctx, local, Addr{base::IpAddr::V4Loopback(), mute.Port(), ""},
                                           [](MessagePtr) {});
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(client.cap.Count("Dialing with local IP is not supported on ws"), 1u);
  EXPECT_TRUE(mute.cap.WaitCount("connection was closed", 1));
  EXPECT_EQ(client.Pool().Size(), 0u);

  // WSS: refused peers, and addresses without IP.
  StreamStack foreign("wss", {.serverTLS = PKI().foreign});
  StreamStack wss("wss", {.serve = false});
  c = wss.Transport()->CreateConnection(base::Context::Background(), Addr{},
                                        Addr{base::IpAddr::V4Loopback(), foreign.Port(), ""}, [](MessagePtr) {});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().rfind("failed to upgrade: TLS handshake error: ", 0), 0u) << c.error().Message();
  EXPECT_TRUE(base::Is(c.error(), base::ErrTlsVerify()));
  EXPECT_TRUE(foreign.cap.WaitCount("Fail to upgrade", 1));
  c = wss.Transport()->CreateConnection(base::Context::Background(), Addr{}, Addr{std::nullopt, 5061, "example.com"},
                                        [](MessagePtr) {});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "remote address IP not resolved");
  EXPECT_EQ(wss.Pool().Size(), 0u);
}

}  // namespace
}  // namespace braxo::sip
