// Many calls on the one media loop: real UDP legs and ringing tones relayed
// by the loop's wake-ups and tick, legs closed from other threads while
// their packets flow, a thread count that does not grow with the calls, a
// socket that cannot send holding up no call but its own, sinks changed
// on the loop and off it at once, and a tone whose bridge lets go of it last.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/media/bridge/bridge.hpp"
#include "internal/media/loop.hpp"
#include "internal/media/rtp.hpp"
#include "internal/media/stream/stream.hpp"
#include "internal/media/tone/tone.hpp"
#include "internal/utils/network.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/base/testing_net.hpp"

namespace calvox::media::bridge {
namespace {

using namespace std::chrono_literals;

base::Context loopBg() { return base::Context::Background(); }

std::vector<uint8_t> audioDatagram(uint16_t seq) {
  types::RtpPacket p;
  p.Header.PayloadType = 8;
  p.Header.SSRC = 0x1234;
  p.Header.SequenceNumber = seq;
  p.Header.Timestamp = seq * 160u;
  p.Payload.assign(160, 0xD5);
  return *MarshalRtp(p);
}

// Reads one datagram within a generous bound; false when none came.
bool receiveOne(base::UdpSocket& s) {
  char buf[2048];
  s.SetReadDeadline(base::Clock::now() + 10s);
  auto r = s.ReadFrom(buf, sizeof buf);
  return r.ok() && r->n > 12;
}

// One call: the PBX and the browser as plain sockets, a "sip" and a "webrtc"
// leg on sockets of their own, bridged.
struct udpCall {
  explicit udpCall(int i, base::Logger bridgeLog = base::Logger()) {
    pbx = base::LoopbackUdp();
    browser = base::LoopbackUdp();
    sipSock = base::LoopbackUdp();
    webSock = base::LoopbackUdp();
    const std::string call = "call-" + std::to_string(i);
    sip = stream::NewRtpStream(base::Logger(), std::make_shared<utils::UDPConn>(sipSock), "alice", "h", call, call);
    web = stream::NewRtpStream(base::Logger(), std::make_shared<utils::UDPConn>(webSock), "alice", "h", "webrtc", call);
    EXPECT_TRUE(sip->SetRemoteAddress(loopBg(), pbx->LocalAddr()).ok());
    EXPECT_TRUE(web->SetRemoteAddress(loopBg(), browser->LocalAddr()).ok());
    bridge = NewRtpBridge(std::move(bridgeLog), "alice", "h", call);
    EXPECT_TRUE(bridge->AddStream(loopBg(), "sip", sip, nullptr).ok());
    EXPECT_TRUE(bridge->AddStream(loopBg(), "webrtc", web, nullptr).ok());
  }
  // One packet each way through the bridge, sent again until it arrives (a
  // leg's reader joins on the loop shortly after AddStream).
  bool relayBothWays(uint16_t seq) {
    const auto d = audioDatagram(seq);
    return relay(*pbx, sipSock->LocalAddr(), *browser, d) && relay(*browser, webSock->LocalAddr(), *pbx, d);
  }
  static bool relay(base::UdpSocket& from, const base::HostAddr& to, base::UdpSocket& at,
                    const std::vector<uint8_t>& d) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      (void)from.WriteTo(reinterpret_cast<const char*>(d.data()), d.size(), to);
      char buf[2048];
      at.SetReadDeadline(base::Clock::now() + 200ms);
      if (auto r = at.ReadFrom(buf, sizeof buf); r.ok() && r->n > 12) return true;
    }
    return false;
  }
  void close() {
    bridge->Stop(loopBg());
    EXPECT_TRUE(sip->Close(loopBg()).ok());
    EXPECT_TRUE(web->Close(loopBg()).ok());
  }
  std::shared_ptr<base::UdpSocket> pbx, browser, sipSock, webSock;
  std::shared_ptr<stream::RtpStream> sip, web;
  std::shared_ptr<RtpBridge> bridge;
};

TEST(MediaLoop, TwentyCallsAreRelayedBothWaysWithoutAThreadPerCall) {
  constexpr int kCalls = 20;
  // One call first, so that the loop and the runtime's threads are up.
  {
    udpCall warm(-1);
    ASSERT_TRUE(warm.relayBothWays(1));
    warm.close();
  }
  const int before = base::ProcessThreads();
  std::vector<std::unique_ptr<udpCall>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(std::make_unique<udpCall>(i));
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    for (auto& c : calls) ASSERT_TRUE(c->relayBothWays(seq));
  }
  const int during = base::ProcessThreads();
  // Generous: a few pool threads may come and go, but not one per call or leg.
  EXPECT_LT(during - before, kCalls / 2) << "before " << before << ", with " << kCalls << " calls " << during;
  for (auto& c : calls) {
    EXPECT_GE(c->sip->GetStats()->PacketsReceived(), 3u);
    EXPECT_GE(c->web->GetStats()->PacketsSent(), 3u);
    c->close();
  }
}

TEST(MediaLoop, ALegClosedFromAnotherThreadWhileItsPacketsFlowIsLetGo) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    udpCall c(round);
    ASSERT_TRUE(c.relayBothWays(1));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const auto d = audioDatagram(2);
      while (!stop.load()) {
        (void)c.pbx->WriteTo(reinterpret_cast<const char*>(d.data()), d.size(), c.sipSock->LocalAddr());
        std::this_thread::yield();
      }
    });
    ASSERT_TRUE(receiveOne(*c.browser));  // packets flow
    std::weak_ptr<stream::RtpStream> weakSip = c.sip;
    // Closed first, removed after: the loop's reader sees its socket shut down.
    ASSERT_TRUE(c.sip->Close(loopBg()).ok());
    c.bridge->RemoveStream(loopBg(), "sip");
    c.sip.reset();
    EXPECT_TRUE(base::Eventually([&] { return weakSip.expired(); }, 10s));
    stop = true;
    sender.join();
    // The other leg carries on: it still relays what the browser sends once a
    // new SIP leg joins.
    auto sipSock = base::LoopbackUdp();
    c.sipSock = sipSock;
    c.sip = stream::NewRtpStream(base::Logger(), std::make_shared<utils::UDPConn>(sipSock), "alice", "h", "call-2",
                                 std::string("call-2"));
    ASSERT_TRUE(c.sip->SetRemoteAddress(loopBg(), c.pbx->LocalAddr()).ok());
    ASSERT_TRUE(c.bridge->AddStream(loopBg(), "sip", c.sip, nullptr).ok());
    // What the flood left queued at the browser is read first.
    for (;;) {
      char buf[2048];
      c.browser->SetReadDeadline(base::Clock::now() + 50ms);
      if (!c.browser->ReadFrom(buf, sizeof buf).ok()) break;
    }
    EXPECT_TRUE(c.relayBothWays(3));
    c.close();
  }
}

// A call's browser side: a web leg that sends to browser, in a bridge of
// its own.
struct browserCall {
  std::shared_ptr<base::UdpSocket> browser, webSock;
  std::shared_ptr<stream::RtpStream> web;
  std::shared_ptr<RtpBridge> bridge;
};

void openBrowserCall(browserCall& r, const std::string& call) {
  r.browser = base::LoopbackUdp();
  r.webSock = base::LoopbackUdp();
  ASSERT_TRUE(r.browser != nullptr && r.webSock != nullptr);
  r.web =
      stream::NewRtpStream(base::Logger(), std::make_shared<utils::UDPConn>(r.webSock), "alice", "h", "webrtc", call);
  ASSERT_TRUE(r.web->SetRemoteAddress(loopBg(), r.browser->LocalAddr()).ok());
  r.bridge = NewRtpBridge(base::Logger(), "alice", "h", call);
  ASSERT_TRUE(r.bridge->AddStream(loopBg(), "webrtc", r.web, nullptr).ok());
}

TEST(MediaLoop, RingingCallsShareTheTickAndStopDuringItFromOtherThreads) {
  constexpr int kCalls = 20;
  struct ringing : browserCall {
    std::shared_ptr<tone::RtpStream> tone;
  };
  std::vector<ringing> calls(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto& r = calls[i];
    const std::string call = "ring-" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(openBrowserCall(r, call));
    auto t = tone::NewRingingStream("PCMA", "alice", "h", "tone", call);
    ASSERT_TRUE(t.ok());
    r.tone = *t;
    ASSERT_TRUE(r.bridge->AddStream(loopBg(), "tone", r.tone, nullptr).ok());
  }
  // Every browser hears its tone, numbered from 0 in its own sequence.
  for (auto& r : calls) {
    for (uint16_t seq = 0; seq < 3; ++seq) {
      char buf[2048];
      r.browser->SetReadDeadline(base::Clock::now() + 10s);
      auto got = r.browser->ReadFrom(buf, sizeof buf);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      auto p = UnmarshalRtp(reinterpret_cast<uint8_t*>(buf), got->n);
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->Header.SequenceNumber, seq);
      EXPECT_EQ(p->Payload.size(), 160u);
    }
  }
  // Half stop from one thread, half from another, while the tick runs; the
  // tones and their legs are let go.
  std::vector<std::weak_ptr<tone::RtpStream>> weakTones;
  for (auto& r : calls) weakTones.push_back(r.tone);
  auto stopRange = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      calls[i].bridge->Stop(loopBg());
      EXPECT_TRUE(calls[i].tone->Close(loopBg()).ok());
      calls[i].tone.reset();
      EXPECT_TRUE(calls[i].web->Close(loopBg()).ok());
    }
  };
  std::thread other([&] { stopRange(0, kCalls / 2); });
  stopRange(kCalls / 2, kCalls);
  other.join();
  for (auto& w : weakTones) EXPECT_TRUE(base::Eventually([&] { return w.expired(); }, 10s));
}

TEST(MediaLoop, ATonesBridgeLetsGoOfItsLastReferenceWhileTheTickRuns) {
  // As the softphone does when a call is answered right after it rang: the
  // bridge holds the ringing tone alone, and its removal closes the tone,
  // which waits for the loop, while the loop's tick reads the bridges' legs.
  constexpr int kCalls = 40;
  constexpr int kRounds = 10;
  // Shared with the ringer, which a failure leaves blocked for good.
  struct state {
    std::vector<browserCall> calls{kCalls};
    std::vector<std::weak_ptr<tone::RtpStream>> tones;
    base::Signal done;
  };
  auto st = std::make_shared<state>();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_NO_FATAL_FAILURE(openBrowserCall(st->calls[i], "last-" + std::to_string(i)));
  }
  std::thread ringer([st] {
    for (int round = 0; round < kRounds; ++round) {
      for (auto& r : st->calls) {
        auto t = tone::NewRingingStream("PCMA", "alice", "h", "tone", "last");
        if (!t.ok()) continue;
        st->tones.push_back(*t);
        (void)r.bridge->AddStream(loopBg(), "tone", std::move(*t), nullptr);
        r.bridge->RemoveStream(loopBg(), "tone");
      }
    }
    st->done.Set();
  });
  if (!st->done.WaitFor(60s)) {
    ringer.detach();
    FAIL() << "a tone's removal waits for the loop while its tick waits for the removal";
  }
  ringer.join();
  EXPECT_EQ(st->tones.size(), static_cast<size_t>(kRounds * kCalls));
  for (auto& w : st->tones) EXPECT_TRUE(base::Eventually([&] { return w.expired(); }, 10s));
  for (auto& r : st->calls) {
    r.bridge->Stop(loopBg());
    EXPECT_TRUE(r.web->Close(loopBg()).ok());
  }
}

TEST(MediaLoop, ASocketThatCannotSendDropsItsCallsPacketsAndHoldsUpNoOtherCall) {
  base::LogCapture logs;
  udpCall stalled(0, logs.Logger()), other(1);
  ASSERT_TRUE(stalled.relayBothWays(1));
  ASSERT_TRUE(other.relayBothWays(1));
  {
    base::StalledSends full(*stalled.sipSock);
    // The browser's packets reach the loop, which cannot write them on to the PBX.
    std::atomic<bool> stop{false};
    std::thread browser([&] {
      const auto d = audioDatagram(2);
      while (!stop.load()) {
        (void)stalled.browser->WriteTo(reinterpret_cast<const char*>(d.data()), d.size(), stalled.webSock->LocalAddr());
        std::this_thread::sleep_for(1ms);
      }
    });
    const bool failed = logs.WaitFor("RtpBridge write error", 30s);
    // Meanwhile the loop serves the other call.
    const bool relayed = other.relayBothWays(2);
    stop = true;
    browser.join();
    ASSERT_TRUE(failed);
    EXPECT_NE(logs.Attr("RtpBridge write error", "err").find("write would block"), std::string::npos)
        << logs.Attr("RtpBridge write error", "err");
    EXPECT_TRUE(relayed);
    // The packet not sent is counted as dropped on the leg it came from.
    EXPECT_GE(stalled.web->GetStats()->PacketsDropped(), 1u);
    EXPECT_LT(stalled.sip->GetStats()->PacketsSent(), stalled.web->GetStats()->PacketsReceived());
    stalled.close();  // before the connection under the socket goes
  }
  other.close();
}

TEST(MediaLoop, ASinkChangedOnTheLoopAndFromAnotherThreadAtOnceIsTakenBackForGood) {
  struct countingSink final : types::RtpSink {
    void OnRtp(types::RtpPacket&) override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
  };
  // Raised at its second tick: a whole tick has run since it was added.
  struct twoTicks final : Loop::Ticker {
    bool OnTick(base::TimePoint) override {
      if (++seen < 2) return true;
      passed.Set();
      return false;
    }
    int seen = 0;  // loop-confined
    base::Signal passed;
  };
  auto pbx = base::LoopbackUdp(), sipSock = base::LoopbackUdp();
  auto sip = stream::NewRtpStream(base::Logger(), std::make_shared<utils::UDPConn>(sipSock), "alice", "h", "sink",
                                  std::nullopt);
  ASSERT_TRUE(sip->SetRemoteAddress(loopBg(), pbx->LocalAddr()).ok());
  auto ringing = tone::NewRingingStream("PCMA", "alice", "h", "tone", std::nullopt);
  ASSERT_TRUE(ringing.ok());
  const std::vector<std::pair<std::string, std::shared_ptr<types::RtpStream>>> cases = {{"sip", sip},
                                                                                        {"tone", *ringing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const auto s = c.second;
    auto onLoop = std::make_shared<countingSink>(), offLoop = std::make_shared<countingSink>();
    constexpr int kRounds = 300;
    std::thread other([&] {
      for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(s->SetSink(i % 2 == 0 ? offLoop : nullptr));
    });
    Loop& loop = Loop::For("alice");  // the stream's
    for (int i = 0; i < kRounds; ++i) loop.Post([&] { EXPECT_TRUE(s->SetSink(onLoop)); });
    other.join();
    loop.Run([] {});  // after every call posted before
    ASSERT_TRUE(s->SetSink(nullptr));
    const int seenOn = onLoop->calls.load(), seenOff = offLoop->calls.load();
    auto ticks = std::make_shared<twoTicks>();
    loop.AddTicker(ticks);
    if (c.first == "sip") {
      // A datagram that arrives now is the stream's reader's.
      const auto d = audioDatagram(9);
      ASSERT_TRUE(pbx->WriteTo(reinterpret_cast<const char*>(d.data()), d.size(), sipSock->LocalAddr()).ok());
      auto got = s->Read(base::TimeoutContext(10s));
      ASSERT_TRUE(got.ok() && got->has_value());
      EXPECT_EQ((*got)->Header.SequenceNumber, 9);
    }
    ASSERT_TRUE(ticks->passed.WaitFor(10s));
    EXPECT_EQ(onLoop->calls.load(), seenOn);
    EXPECT_EQ(offLoop->calls.load(), seenOff);
  }
  EXPECT_TRUE(sip->Close(loopBg()).ok());
}

// Every user's media is served on the user's own loop, whichever it is, and
// the users are spread over all of them.
TEST(MediaLoop, EachUsersStreamsAndToneAreServedOnThatUsersLoop) {
  struct whereSink final : types::RtpSink {
    explicit whereSink(Loop& l) : loop(l) {}
    void OnRtp(types::RtpPacket&) override {
      if (Loop::Current() != &loop) wrong.store(true);
      if (calls.fetch_add(1) == 0) first.Set();
    }
    Loop& loop;
    std::atomic<bool> wrong{false};
    std::atomic<int> calls{0};
    base::Signal first;
  };
  const size_t users = 2 * Loop::Count();
  std::vector<bool> used(Loop::Count());
  for (size_t u = 0; u < users; ++u) {
    const std::string user = "user" + std::to_string(u);
    SCOPED_TRACE(user);
    Loop& loop = Loop::For(user);
    for (size_t i = 0; i < Loop::Count(); ++i) used[i] = used[i] || &Loop::At(i) == &loop;
    auto pbx = base::LoopbackUdp(), sock = base::LoopbackUdp();
    auto sip =
        stream::NewRtpStream(base::Logger(), std::make_shared<utils::UDPConn>(sock), user, "h", "sip", std::nullopt);
    ASSERT_TRUE(sip->SetRemoteAddress(loopBg(), pbx->LocalAddr()).ok());
    auto ringing = tone::NewRingingStream("PCMA", user, "h", "tone", std::nullopt);
    ASSERT_TRUE(ringing.ok());
    auto fromSip = std::make_shared<whereSink>(loop), fromTone = std::make_shared<whereSink>(loop);
    ASSERT_TRUE(sip->SetSink(fromSip));
    ASSERT_TRUE((*ringing)->SetSink(fromTone));
    const auto d = audioDatagram(1);
    while (!fromSip->first.WaitFor(100ms)) {
      ASSERT_TRUE(pbx->WriteTo(reinterpret_cast<const char*>(d.data()), d.size(), sock->LocalAddr()).ok());
    }
    ASSERT_TRUE(fromTone->first.WaitFor(10s));
    ASSERT_TRUE(sip->SetSink(nullptr));
    ASSERT_TRUE((*ringing)->SetSink(nullptr));
    EXPECT_FALSE(fromSip->wrong.load());
    EXPECT_FALSE(fromTone->wrong.load());
    EXPECT_TRUE(sip->Close(loopBg()).ok());
  }
  if (Loop::Count() > 1) {
    EXPECT_GE(std::count(used.begin(), used.end(), true), 2);
  }
}

}  // namespace
}  // namespace calvox::media::bridge
