#include "pkg/base/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/base/net.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/base/testing_cert.hpp"
#include "pkg/base/testing_net.hpp"
#include "pkg/base/timer.hpp"
#include "pkg/base/tls.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

// A raw frame as a peer writes it; mask {0x37, 0xfa, 0x21, 0x3d} when masked.
// declared overrides the payload length written in the header.
std::string frame(uint8_t b0, std::string_view payload, bool masked, uint64_t declared = UINT64_MAX) {
  static const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  uint64_t len = declared == UINT64_MAX ? payload.size() : declared;
  std::string out(1, static_cast<char>(b0));
  uint8_t m = masked ? 0x80 : 0;
  if (len < 126) {
    out.push_back(static_cast<char>(m | len));
  } else if (len <= 0xffff) {
    out.push_back(static_cast<char>(m | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len));
  } else {
    out.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(len >> (8 * i)));
  }
  if (masked) out.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<char>(masked ? payload[i] ^ mask[i % 4] : payload[i]));
  }
  return out;
}

std::string readExact(Stream& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(out.data() + got, n - got);
    if (!r.ok()) {
      ADD_FAILURE() << "raw read: " << r.error().Message();
      return out.substr(0, got);
    }
    got += *r;
  }
  return out;
}

struct RawFrame {
  uint8_t b0 = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

// Reads one frame as a raw peer sees it.
RawFrame readFrame(Stream& s) {
  RawFrame f;
  std::string h = readExact(s, 2);
  if (h.size() < 2) return f;
  f.b0 = static_cast<uint8_t>(h[0]);
  f.masked = (h[1] & 0x80) != 0;
  uint64_t len = static_cast<uint8_t>(h[1]) & 0x7f;
  if (len >= 126) {
    std::string ext = readExact(s, len == 126 ? 2 : 8);
    len = 0;
    for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
  }
  std::string mask = f.masked ? readExact(s, 4) : std::string(4, '\0');
  f.payload = readExact(s, static_cast<size_t>(len));
  for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

uint16_t closeCode(const RawFrame& f) {
  if (f.payload.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]));
}

std::string readHeadRaw(Stream& s) {
  std::string head;
  while (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
    char c;
    auto r = s.Read(&c, 1);
    if (!r.ok()) {
      ADD_FAILURE() << "raw head read: " << r.error().Message() << " after " << Quote(head);
      break;
    }
    head.push_back(c);
  }
  return head;
}

// Expects the peer to have ended the stream.
void expectEof(Stream& s) {
  char c;
  auto r = s.Read(&c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrEOF()) || HasPrefix(r.error().Message(), "read tcp")) << r.error().Message();
}

std::string upgradeRequest(std::string extra = "Sec-WebSocket-Protocol: sip\r\n") {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

WsServerOptions sipServer() {
  WsServerOptions o;
  o.protocol = "sip";
  return o;
}

WsClientOptions sipClient() {
  WsClientOptions o;
  o.protocols = {"sip"};
  return o;
}

// A server-side WebSocket upgraded from a raw client that sent request.
struct RawClient {
  std::shared_ptr<TcpConn> raw;
  std::shared_ptr<WebSocket> ws;
  std::string response;
};

RawClient rawClient(std::string request = upgradeRequest()) {
  RawClient rc;
  TcpPair p = LoopbackTcpPair(10s);
  if (!p.client) return rc;
  rc.raw = p.client;
  Result<std::shared_ptr<WebSocket>> up = New("not run");
  std::thread srv([&] { up = WsServerUpgrade(TimeoutContext(10s), p.server, sipServer()); });
  EXPECT_TRUE(p.client->Write(request).ok());
  rc.response = readHeadRaw(*p.client);
  srv.join();
  if (!up.ok()) {
    ADD_FAILURE() << up.error().Message();
    return rc;
  }
  rc.ws = *up;
  return rc;
}

struct WsPair {
  std::shared_ptr<WebSocket> client, server;
};

// Both ends through their own upgrades, over s (client end) and t (server end).
WsPair upgradePair(std::shared_ptr<Stream> c, std::shared_ptr<Stream> s, const std::string& url,
                   WsClientOptions copts = sipClient()) {
  WsPair wp;
  Result<std::shared_ptr<WebSocket>> up = New("not run");
  std::thread srv([&] { up = WsServerUpgrade(TimeoutContext(10s), s, sipServer()); });
  auto cl = WsClientUpgrade(TimeoutContext(10s), c, url, copts);
  srv.join();
  if (!cl.ok()) ADD_FAILURE() << "client: " << cl.error().Message();
  if (!up.ok()) ADD_FAILURE() << "server: " << up.error().Message();
  if (cl.ok()) wp.client = *cl;
  if (up.ok()) wp.server = *up;
  return wp;
}

WsPair tcpWsPair() {
  TcpPair p = LoopbackTcpPair(10s);
  if (!p.client) return {};
  return upgradePair(p.client, p.server, "ws://" + p.client->RemoteAddr().String());
}

TEST(WebSocket, AcceptKeyAndTheFrameBytesOfTheRfc) {
  EXPECT_EQ(WsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  // A masked "Hello" from a client; the server's unmasked one.
  TcpPair p = LoopbackTcpPair(10s);
  ASSERT_TRUE(p.client);
  auto server = WebSocket::FromStream(p.server, WebSocket::Side::Server);
  ASSERT_TRUE(p.client->Write(std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11)).ok());
  auto m = server->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->opcode, WsOpcode::Text);
  EXPECT_EQ(m->data, "Hello");
  ASSERT_TRUE(server->WriteText("Hello").ok());
  EXPECT_EQ(readExact(*p.client, 7), std::string("\x81\x05\x48\x65\x6c\x6c\x6f", 7));

  // The client reads unmasked frames with 7-, 16- and 64-bit lengths.
  TcpPair q = LoopbackTcpPair(10s);
  ASSERT_TRUE(q.client);
  auto client = WebSocket::FromStream(q.client, WebSocket::Side::Client, 70000);
  std::string b256(256, 'x'), b66k(66000, 'y');
  ASSERT_TRUE(
      q.server->Write(std::string("\x81\x05Hello", 7) + frame(0x82, b256, false) + frame(0x82, b66k, false)).ok());
  std::string hello = "Hello";
  for (const std::string* want : {&hello, &b256, &b66k}) {
    auto r = client->ReadMessage();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->data, *want);
  }
  // Its own frames are masked with a fresh mask each time.
  ASSERT_TRUE(client->WriteText("Hello").ok());
  ASSERT_TRUE(client->WriteText("Hello").ok());
  std::string a = readExact(*q.server, 11), b = readExact(*q.server, 11);
  EXPECT_EQ(static_cast<uint8_t>(a[0]), 0x81);
  EXPECT_EQ(static_cast<uint8_t>(a[1]), 0x85);
  EXPECT_NE(a.substr(2, 4), b.substr(2, 4)) << "the same mask twice";
  auto server2 = WebSocket::FromStream(q.server, WebSocket::Side::Server);
  // (Another side's reader on the same stream reads those bytes back.)
  ASSERT_TRUE(q.client->Write(a).ok());
  m = server2->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, "Hello");
}

TEST(WebSocket, UpgradeNegotiatesSipAndCarriesMessagesBothWays) {
  WsPair wp = tcpWsPair();
  ASSERT_TRUE(wp.client && wp.server);
  EXPECT_EQ(wp.client->Protocol(), "sip");
  EXPECT_EQ(wp.server->Protocol(), "sip");
  EXPECT_TRUE(wp.client->IsClientSide());
  EXPECT_FALSE(wp.server->IsClientSide());
  EXPECT_EQ(wp.server->RequestTarget(), "/");
  EXPECT_EQ(WsHeaderValue(wp.server->HandshakeHeaders(), "sec-websocket-protocol"), "sip");
  EXPECT_EQ(WsHeaderValue(wp.client->HandshakeHeaders(), "Sec-WebSocket-Protocol"), "sip");

  std::string req = "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(wp.client->WriteText(req).ok());
  auto m = wp.server->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, req);
  ASSERT_TRUE(wp.server->WriteText("SIP/2.0 200 OK\r\n\r\n").ok());
  m = wp.client->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, "SIP/2.0 200 OK\r\n\r\n");
  // An empty message is a message.
  ASSERT_TRUE(wp.client->WriteText("").ok());
  m = wp.server->ReadMessage();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data, "");
}

TEST(WebSocket, ServerAnswersItsFixedProtocolWhateverTheClientOffered) {
  for (std::string offer : {"Sec-WebSocket-Protocol: other, xmpp\r\n", "", "Sec-WebSocket-Protocol: sip\r\n"}) {
    SCOPED_TRACE(offer);
    RawClient rc = rawClient(upgradeRequest(offer));
    ASSERT_TRUE(rc.ws);
    EXPECT_EQ(rc.response,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: sip\r\n\r\n");
    EXPECT_EQ(rc.ws->Protocol(), "sip");
  }

  // Our client refuses a protocol it did not offer.
  TcpPair p = LoopbackTcpPair(10s);
  ASSERT_TRUE(p.client);
  Result<std::shared_ptr<WebSocket>> up = New("not run");
  std::thread srv([&] { up = WsServerUpgrade(TimeoutContext(10s), p.server, sipServer()); });
  WsClientOptions other;
  other.protocols = {"other"};
  auto cl = WsClientUpgrade(TimeoutContext(10s), p.client, "ws://127.0.0.1/", other);
  srv.join();
  ASSERT_FALSE(cl.ok());
  EXPECT_TRUE(Is(cl.error(), ErrWsBadHandshake()));
  EXPECT_EQ(cl.error().Message(),
            "websocket: bad handshake: the server chose sub-protocol \"sip\", which was not offered");
}

TEST(WebSocket, BadUpgradeRequestsAreRefused) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string base = "Host: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "POST / HTTP/1.1\r\n" + base + key + "Sec-WebSocket-Version: 13\r\n\r\n", 400,
       "method \"POST\" is not GET"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n" + base + key + "Sec-WebSocket-Version: 13\r\n\r\n", 400,
       "version \"HTTP/1.0\" is not HTTP/1.1 or later"},
      {"no Host",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n",
       400, "no Host header"},
      {"no Upgrade", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n",
       400, "no \"Upgrade: websocket\" header"},
      {"Connection without upgrade",
       "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + key +
           "Sec-WebSocket-Version: 13\r\n\r\n",
       400, "no \"Connection: Upgrade\" header"},
      {"no version", "GET / HTTP/1.1\r\n" + base + key + "\r\n", 400, "no Sec-WebSocket-Version header"},
      {"version 8", "GET / HTTP/1.1\r\n" + base + key + "Sec-WebSocket-Version: 8\r\n\r\n", 426,
       "unsupported Sec-WebSocket-Version \"8\""},
      {"no key", "GET / HTTP/1.1\r\n" + base + "Sec-WebSocket-Version: 13\r\n\r\n", 400,
       "not exactly one Sec-WebSocket-Key"},
      {"two keys", "GET / HTTP/1.1\r\n" + base + key + key + "Sec-WebSocket-Version: 13\r\n\r\n", 400,
       "not exactly one Sec-WebSocket-Key"},
      {"short key", "GET / HTTP/1.1\r\n" + base + "Sec-WebSocket-Key: abc=\r\nSec-WebSocket-Version: 13\r\n\r\n", 400,
       "bad Sec-WebSocket-Key \"abc=\""},
      {"folded header", "GET / HTTP/1.1\r\n" + base + key + " folded\r\nSec-WebSocket-Version: 13\r\n\r\n", 400,
       "folded header line"},
      {"header without colon", "GET / HTTP/1.1\r\n" + base + key + "junk\r\n\r\n", 400,
       "malformed header line \"junk\""},
      {"space before colon", "GET / HTTP/1.1\r\n" + base + key + "Sec-WebSocket-Version : 13\r\n\r\n", 400,
       "malformed header name \"Sec-WebSocket-Version \""},
      {"bad request line", "GET /\r\n" + base + key + "\r\n", 400, "malformed request line \"GET /\""},
      {"head too long", "GET / HTTP/1.1\r\n" + base + key + "X-Pad: " + std::string(9000, 'p') + "\r\n\r\n", 400,
       "request head too long"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TcpPair p = LoopbackTcpPair(10s);
    ASSERT_TRUE(p.client);
    Result<std::shared_ptr<WebSocket>> up = New("not run");
    std::thread srv([&] { up = WsServerUpgrade(TimeoutContext(10s), p.server, sipServer()); });
    ASSERT_TRUE(p.client->Write(tc.request).ok());
    std::string head = readHeadRaw(*p.client);
    srv.join();
    ASSERT_FALSE(up.ok());
    EXPECT_TRUE(Is(up.error(), ErrWsBadHandshake()));
    EXPECT_EQ(up.error().Message(), "websocket: bad handshake: " + tc.error);
    ASSERT_NE(As<WsRefusal>(up.error()), nullptr);
    EXPECT_EQ(As<WsRefusal>(up.error())->status, tc.status);
    EXPECT_TRUE(HasPrefix(head, tc.status == 426 ? "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"
                                                 : "HTTP/1.1 400 Bad Request\r\n"))
        << head;
  }

  // Lists, case and extra headers are fine.
  auto ok = ParseWsUpgradeRequest(
      "GET /ws?x=1 HTTP/1.1\r\nhost: a\r\nUPGRADE: WebSocket\r\nConnection: keep-alive, Upgrade\r\n" + key +
      "sec-websocket-version: 13\r\nSec-WebSocket-Protocol: a, sip\r\nSec-WebSocket-Protocol: b\r\nX-Other:  v "
      "\r\n\r\n");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->target, "/ws?x=1");
  EXPECT_EQ(ok->protocols, (std::vector<std::string>{"a", "sip", "b"}));
  EXPECT_EQ(WsHeaderValue(ok->headers, "x-other"), "v");
}

TEST(WebSocket, ClientRefusesBadUpgradeResponses) {
  struct Case {
    std::string name, response, error;
  } cases[] = {
      {"not 101", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       "unexpected status \"HTTP/1.1 400 Bad Request\""},
      {"no Upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n\r\n",
       "no \"Upgrade: websocket\" header"},
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "Sec-WebSocket-Accept does not match the key"},
      {"extensions",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "ACCEPT\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "the server chose extensions that were not offered"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TcpPair p = LoopbackTcpPair(10s);
    ASSERT_TRUE(p.client);
    std::thread srv([&] {
      std::string req = readHeadRaw(*p.server);
      std::string key(WsHeaderValue(ParseWsUpgradeRequest(req)->headers, "Sec-WebSocket-Key"));
      std::string resp = tc.response;
      if (size_t at = resp.find("ACCEPT"); at != std::string::npos) resp.replace(at, 6, WsAcceptKey(key));
      (void)p.server->Write(resp);
    });
    auto cl = WsClientUpgrade(TimeoutContext(10s), p.client, "ws://127.0.0.1:5060/", sipClient());
    srv.join();
    ASSERT_FALSE(cl.ok());
    EXPECT_EQ(cl.error().Message(), "websocket: bad handshake: " + tc.error);
  }
}

TEST(WebSocket, MessagesSplitIntoManySmallWritesAndManyInOneWrite) {
  TcpPair p = LoopbackTcpPair(10s);
  ASSERT_TRUE(p.client);
  Result<std::shared_ptr<WebSocket>> up = New("not run");
  std::thread srv([&] { up = WsServerUpgrade(TimeoutContext(10s), p.server, sipServer()); });
  std::string body(300, 'b');
  // The request and the first frame, one byte per write; the frame follows
  // the request at once, before the answer came.
  std::string bytes = upgradeRequest() + frame(0x81, body, true);
  for (char c : bytes) {
    ASSERT_TRUE(p.client->Write(std::string_view(&c, 1)).ok());
  }
  srv.join();
  ASSERT_TRUE(up.ok()) << up.error().Message();
  auto ws = *up;
  auto m = ws->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, body);
  EXPECT_TRUE(HasPrefix(readHeadRaw(*p.client), "HTTP/1.1 101 "));

  // Three messages in one write.
  ASSERT_TRUE(p.client->Write(frame(0x81, "one", true) + frame(0x81, "two", true) + frame(0x81, "three", true)).ok());
  for (const char* want : {"one", "two", "three"}) {
    m = ws->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->data, want);
  }
}

TEST(WebSocket, FragmentsAreReassembledAroundControlFrames) {
  RawClient rc = rawClient();
  ASSERT_TRUE(rc.ws);
  ASSERT_TRUE(rc.raw
                  ->Write(frame(0x01, "INVITE ", true) + frame(0x89, "p1", true) + frame(0x00, "sip:a ", true) +
                          frame(0x8a, "unsolicited", true) + frame(0x80, "SIP/2.0", true))
                  .ok());
  auto m = rc.ws->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->opcode, WsOpcode::Text);
  EXPECT_EQ(m->data, "INVITE sip:a SIP/2.0");
  // The ping was answered with its payload, unmasked; the pong got no answer.
  RawFrame pong = readFrame(*rc.raw);
  EXPECT_EQ(pong.b0, 0x8a);
  EXPECT_FALSE(pong.masked);
  EXPECT_EQ(pong.payload, "p1");

  // Frame level: a binary frame skipped without reading its payload.
  ASSERT_TRUE(rc.raw->Write(frame(0x82, std::string(5000, 'z'), true) + frame(0x81, "after", true)).ok());
  auto h = rc.ws->NextFrame();
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->opcode, WsOpcode::Binary);
  EXPECT_EQ(h->length, 5000u);
  char buf[3];
  auto n = rc.ws->ReadPayload(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "zzz");
  ASSERT_TRUE(rc.ws->DiscardPayload().ok());
  EXPECT_EQ(*rc.ws->ReadPayload(buf, sizeof buf), 0u);
  m = rc.ws->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, "after");

  // NextFrame skips what is left of a frame by itself.
  ASSERT_TRUE(rc.raw->Write(frame(0x82, "skipped", true) + frame(0x81, "next", true)).ok());
  ASSERT_TRUE(rc.ws->NextFrame().ok());
  h = rc.ws->NextFrame();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->opcode, WsOpcode::Text);
  char b4[4];
  EXPECT_EQ(std::string(b4, *rc.ws->ReadPayload(b4, 4)), "next");
}

TEST(WebSocket, OversizedFramesAndMessagesCloseWith1009) {
  struct Case {
    std::string name, bytes;
  } cases[] = {
      // Only the header is sent: the reader must not wait for (or store) the payload.
      {"one frame over the bound", frame(0x81, "", true, 65536)},
      {"a huge declared length", frame(0x82, "", true, uint64_t{1} << 62)},
      {"fragments over the bound in all", frame(0x01, std::string(40000, 'a'), true) + frame(0x80, "", true, 30000)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient rc = rawClient();
    ASSERT_TRUE(rc.ws);
    ASSERT_TRUE(rc.raw->Write(tc.bytes).ok());
    auto m = rc.ws->ReadMessage();
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(Is(m.error(), ErrWsTooBig())) << m.error().Message();
    RawFrame close = readFrame(*rc.raw);
    EXPECT_EQ(close.b0, 0x88);
    EXPECT_EQ(closeCode(close), WsCloseMessageTooBig);
    expectEof(*rc.raw);
    // The failure stays: later reads give the same error.
    EXPECT_TRUE(Is(rc.ws->ReadMessage().error(), ErrWsTooBig()));
    EXPECT_TRUE(rc.ws->Close().ok());
  }
  auto again = rawClient();
  ASSERT_TRUE(again.ws);
  EXPECT_EQ(again.ws->MaxPayload(), 65535u);
  ASSERT_TRUE(again.raw->Write(frame(0x81, "", true, 65536)).ok());
  EXPECT_EQ(again.ws->ReadMessage().error().Message(),
            "websocket: message too big: frame of 65536 bytes, the limit is 65535");
}

TEST(WebSocket, ProtocolViolationsCloseWith1002) {
  struct Case {
    std::string name;
    bool serverSide;
    std::string bytes, error;
  } cases[] = {
      {"unmasked frame to a server", true, frame(0x81, "x", false), "unmasked frame from a client"},
      {"masked frame to a client", false, frame(0x81, "x", true), "masked frame from a server"},
      {"reserved bits", true, frame(0xc1, "x", true), "reserved bits set"},
      {"unknown opcode", true, frame(0x83, "x", true), "unknown opcode 3"},
      {"fragmented ping", true, frame(0x09, "x", true), "fragmented control frame"},
      {"long ping", true, frame(0x89, std::string(126, 'p'), true), "control frame longer than 125 bytes"},
      {"stray continuation", true, frame(0x80, "x", true), "continuation frame outside a fragmented message"},
      {"text inside a fragmented message", true, frame(0x01, "a", true) + frame(0x81, "b", true),
       "new data frame inside a fragmented message"},
      {"one-byte close", true, frame(0x88, "x", true), "close frame with a 1-byte payload"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TcpPair p = LoopbackTcpPair(10s);
    ASSERT_TRUE(p.client);
    auto ws = WebSocket::FromStream(tc.serverSide ? p.server : p.client,
                                    tc.serverSide ? WebSocket::Side::Server : WebSocket::Side::Client);
    auto& raw = tc.serverSide ? *p.client : *p.server;
    raw.SetReadDeadline(Clock::now() + 10s);
    ASSERT_TRUE(raw.Write(tc.bytes).ok());
    auto m = ws->ReadMessage();
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(Is(m.error(), ErrWsProtocol()));
    EXPECT_EQ(m.error().Message(), "websocket: protocol error: " + tc.error);
    RawFrame close = readFrame(raw);
    EXPECT_EQ(close.b0, 0x88);
    EXPECT_EQ(close.masked, !tc.serverSide);
    EXPECT_EQ(closeCode(close), WsCloseProtocolError);
    expectEof(raw);
  }
}

TEST(WebSocket, PingGetsPongAndCloseIsAnsweredAndReadAsEof) {
  RawClient rc = rawClient();
  ASSERT_TRUE(rc.ws);
  ASSERT_TRUE(rc.raw->Write(frame(0x89, "hi", true) + frame(0x8a, "dropped", true) + frame(0x81, "msg", true)).ok());
  auto m = rc.ws->ReadMessage();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data, "msg");
  RawFrame pong = readFrame(*rc.raw);
  EXPECT_EQ(pong.b0, 0x8a);
  EXPECT_EQ(pong.payload, "hi");

  std::string closePayload(
      "\x03\xe8"
      "bye",
      5);
  ASSERT_TRUE(rc.raw->Write(frame(0x88, closePayload, true)).ok());
  m = rc.ws->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), ErrEOF());
  EXPECT_EQ(rc.ws->PeerCloseCode(), WsCloseNormal);
  RawFrame answer = readFrame(*rc.raw);
  EXPECT_EQ(answer.b0, 0x88);
  EXPECT_EQ(closeCode(answer), WsCloseNormal);
  EXPECT_EQ(rc.ws->ReadMessage().error(), ErrEOF());
  EXPECT_TRUE(Is(rc.ws->WriteText("late").error(), ErrNetClosed()));
  EXPECT_TRUE(rc.ws->Close().ok());
  EXPECT_TRUE(Is(rc.ws->Close().error(), ErrNetClosed()));

  // The client side answers a ping with a masked pong; a close without a
  // code reads as 1005 and is answered with an empty close.
  TcpPair p = LoopbackTcpPair(10s);
  ASSERT_TRUE(p.client);
  p.server->SetReadDeadline(Clock::now() + 10s);
  auto client = WebSocket::FromStream(p.client, WebSocket::Side::Client);
  ASSERT_TRUE(p.server->Write(frame(0x89, "k", false) + frame(0x88, "", false)).ok());
  EXPECT_EQ(client->ReadMessage().error(), ErrEOF());
  EXPECT_EQ(client->PeerCloseCode(), WsCloseNoStatus);
  pong = readFrame(*p.server);
  EXPECT_EQ(pong.b0, 0x8a);
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(pong.payload, "k");
  answer = readFrame(*p.server);
  EXPECT_EQ(answer.b0, 0x88);
  EXPECT_EQ(answer.payload, "");

  // A code that a peer may not send is answered with a protocol error.
  RawClient odd = rawClient();
  ASSERT_TRUE(odd.ws);
  ASSERT_TRUE(odd.raw->Write(frame(0x88, std::string("\x03\xed", 2), true)).ok());
  EXPECT_EQ(odd.ws->ReadMessage().error(), ErrEOF());
  EXPECT_EQ(odd.ws->PeerCloseCode(), 1005);
  EXPECT_EQ(closeCode(readFrame(*odd.raw)), WsCloseProtocolError);

  // The stream ending between frames is ErrEOF; inside one, an unexpected EOF.
  RawClient mid = rawClient();
  ASSERT_TRUE(mid.ws);
  ASSERT_TRUE(mid.raw->Write(frame(0x81, "abc", true).substr(0, 5)).ok());
  ASSERT_TRUE(mid.raw->Close().ok());
  auto r = mid.ws->ReadMessage();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrEOF()));
  EXPECT_EQ(r.error().Message(), "websocket: unexpected EOF");
}

TEST(WebSocket, CloseWakesBlockedReaderAndTimeoutsKeepThePartialMessage) {
  RawClient rc = rawClient();
  ASSERT_TRUE(rc.ws);
  // A time-out in the middle of a fragmented message loses nothing.
  ASSERT_TRUE(rc.raw->Write(frame(0x01, "first ", true) + frame(0x00, "sec", true).substr(0, 8)).ok());
  rc.ws->SetReadDeadline(Clock::now() + 50ms);
  auto m = rc.ws->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), ErrIOTimeout())) << m.error().Message();
  rc.ws->SetReadDeadline(TimePoint{});
  ASSERT_TRUE(rc.raw->Write(frame(0x00, "sec", true).substr(8) + frame(0x80, "last", true)).ok());
  m = rc.ws->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, "first seclast");

  Signal done;
  Error got;
  std::thread reader([&] {
    auto r = rc.ws->ReadMessage();
    got = r.error();
    done.Set();
  });
  Sleep(30ms);
  EXPECT_FALSE(done.IsSet());
  ASSERT_TRUE(rc.ws->Close().ok());
  EXPECT_TRUE(done.WaitFor(5s));
  reader.join();
  EXPECT_TRUE(Is(got, ErrNetClosed())) << got.Message();
  expectEof(*rc.raw);
}

TEST(WebSocket, UpgradesAreBoundedByTheContext) {
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "client");
    TcpPair p = LoopbackTcpPair(10s);
    ASSERT_TRUE(p.client);
    auto start = Clock::now();
    auto r = server ? WsServerUpgrade(TimeoutContext(200ms), p.server, sipServer())
                    : WsClientUpgrade(TimeoutContext(200ms), p.client, "ws://127.0.0.1/", sipClient());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), server ? "websocket: read upgrade request: context deadline exceeded"
                                          : "websocket: read upgrade response: context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST(WebSocket, SecureWebSocketOverTls) {
  testcert::Pem ca = testcert::MakeCA("ws test CA");
  testcert::Pem leaf = testcert::MakeLeaf(ca, "localhost", "DNS:localhost");
  TlsServerOptions so;
  so.cert_pem = leaf.cert;
  so.key_pem = leaf.key;
  TlsClientOptions co;
  co.ca_pem = ca.cert;
  auto scfg = NewTlsServerConfig(so);
  auto ccfg = NewTlsClientConfig(co);
  ASSERT_TRUE(scfg.ok() && ccfg.ok());
  TcpPair p = LoopbackTcpPair(10s);
  ASSERT_TRUE(p.client);
  Result<std::shared_ptr<TlsConn>> st = New("not run");
  std::thread srv([&] { st = TlsServer(TimeoutContext(10s), p.server, *scfg); });
  auto ct = TlsClient(TimeoutContext(10s), p.client, *ccfg, "localhost");
  srv.join();
  ASSERT_TRUE(ct.ok()) << ct.error().Message();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto url = "wss://localhost:" + std::to_string(p.client->RemoteAddr().port);
  WsPair wp = upgradePair(*ct, *st, url);
  ASSERT_TRUE(wp.client && wp.server);
  EXPECT_EQ(WsHeaderValue(wp.server->HandshakeHeaders(), "Host"),
            "localhost:" + std::to_string(p.client->RemoteAddr().port));
  std::string big(60000, 'm');
  ASSERT_TRUE(wp.client->WriteText(big).ok());
  auto m = wp.server->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, big);
  ASSERT_TRUE(wp.server->WriteText("SIP/2.0 200 OK\r\n\r\n").ok());
  m = wp.client->ReadMessage();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data, "SIP/2.0 200 OK\r\n\r\n");
  ASSERT_TRUE(wp.client->WriteClose().ok());
  EXPECT_EQ(wp.server->ReadMessage().error(), ErrEOF());
  EXPECT_EQ(wp.client->ReadMessage().error(), ErrEOF());
  EXPECT_TRUE(wp.client->Close().ok());
  EXPECT_TRUE(wp.server->Close().ok());
}

TEST(WebSocket, ConcurrentWritersKeepFramesWhole) {
  WsPair wp = tcpWsPair();
  ASSERT_TRUE(wp.client && wp.server);
  constexpr int kWriters = 4, kEach = 100;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string msg(1000 + 37 * i, static_cast<char>('a' + w));
        if (!wp.client->WriteText(msg).ok()) failures++;
        // A ping from the other side now and then: its pong goes through the same lock.
        if (w == 0 && i % 10 == 0) (void)wp.server->Ping("x");
      }
    });
  }
  int counts[kWriters] = {};
  for (int i = 0; i < kWriters * kEach; ++i) {
    auto m = wp.server->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_FALSE(m->data.empty());
    ASSERT_EQ(m->data, std::string(m->data.size(), m->data[0]));
    counts[m->data[0] - 'a']++;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int n : counts) EXPECT_EQ(n, kEach);
  // The client's pongs arrive when it reads.
  wp.client->SetReadDeadline(Clock::now() + 100ms);
  EXPECT_TRUE(Is(wp.client->ReadMessage().error(), ErrIOTimeout()));
}

TEST(WebSocket, Urls) {
  struct Case {
    std::string url;
    bool secure;
    std::string host, hostname;
    int port;
    std::string target;
  } cases[] = {
      {"ws://127.0.0.1:5066", false, "127.0.0.1:5066", "127.0.0.1", 5066, "/"},
      {"wss://sip.example.com", true, "sip.example.com", "sip.example.com", 443, "/"},
      {"WS://host/path/x?q=1#frag", false, "host", "host", 80, "/path/x?q=1"},
      {"wss://[::1]:7443?x", true, "[::1]:7443", "::1", 7443, "/?x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto u = ParseWsURL(tc.url);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->secure, tc.secure);
    EXPECT_EQ(u->host, tc.host);
    EXPECT_EQ(u->hostname, tc.hostname);
    EXPECT_EQ(u->port, tc.port);
    EXPECT_EQ(u->target, tc.target);
  }
  for (std::string bad : {"http://host/", "ws://", "ws://:80/", "ws://host:0/", "ws://host:99999/", "ws://host:+1/",
                          "ws://host:/", "ws://user@host/", "ws://[::1/", "ws://[nope]/", "ws://host/a b", "host:80"}) {
    SCOPED_TRACE(bad);
    auto u = ParseWsURL(bad);
    ASSERT_FALSE(u.ok());
    EXPECT_TRUE(HasPrefix(u.error().Message(), "websocket: bad URL \"" + bad + "\": ")) << u.error().Message();
  }
}

}  // namespace
}  // namespace base
