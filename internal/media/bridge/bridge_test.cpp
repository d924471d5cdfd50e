// The RTP bridge: relaying over real UDP legs, the two-leg limit, the idle
// limit and its action, leaving pumps, the state line and the gauges.
#include "internal/media/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include "pkg/base/test_support.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "internal/media/rtp.hpp"
#include "internal/media/stats.hpp"
#include "internal/media/stream/stream.hpp"
#include "internal/media/testing_meter.hpp"
#include "internal/media/testing_tracer.hpp"
#include "internal/media/tone/tone.hpp"
#include "internal/utils/network.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/testing_net.hpp"

namespace calvox::media::bridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Drives the bridge through its public calls, with legs that are real UDP streams on loopback, the
// ringing tone, or scripted fakes whose reads, readiness, write failures and sinks the test sets.
// A leg given to AddStream is read by a pump, or pushes into a sink the bridge installs, and its
// packets come out at the other leg's Write. Results are seen in leg counters, captured log lines,
// spans and meter series. The pumps run beside the test, so state they change is awaited with
// Eventually or a Signal before exact values are checked. Ownership is checked with weak pointers
// that must expire once a leg is removed.
base::Context bg() { return base::Context::Background(); }

// The timestamp moves 160 units per sequence number, matching the 160 payload bytes: seq 3 gives
// 480. Payload type 8 is PCMA, and 0xD5 is A-law silence, which lets a test tell relayed silence
// from a tone.
types::RtpPacket audio(uint32_t ssrc, uint16_t seq) {
  types::RtpPacket p;
  p.Header.PayloadType = 8;
  p.Header.SSRC = ssrc;
  p.Header.SequenceNumber = seq;
  p.Header.Timestamp = seq * 160u;
  p.Payload = Bytes(160, 0xD5);
  return p;
}

// A scripted leg. Reads give queued packets (waiting up to the context's
// deadline), or fail at once in failing mode, where the reads whose numbers
// are in packetReads give a packet instead.
class fakeLeg final : public types::RtpStream {
 public:
  // The stats are built under statsID, which is separate from the id a leg joins the bridge under.
  // Ports and call id matter just to the tests of the state line and the gauges, so they have
  // defaults.
  explicit fakeLeg(std::string statsID, types::Codec codec = "", int64_t localPort = 0, int64_t remotePort = 0,
                   std::optional<std::string> callID = std::nullopt)
      : stats_(NewStreamStatsWithMetrics("alice", "YWxpY2U", statsID, callID)),
        codec_(std::move(codec)),
        localPort_(localPort),
        remotePort_(remotePort) {}

  base::Result<void> Close(const base::Context&) override { return base::Ok(); }
  void Drop() override { stats_->AddDropped(); }
  types::Codec GetCodec() override { return codec_; }
  int64_t GetLocalPort() override { return localPort_; }
  int64_t GetRemotePort() override { return remotePort_; }
  std::shared_ptr<types::MediaStats> GetStats() override { return stats_; }
  // Counting the calls lets a test show that the bridge keeps polling a leg it does not read.
  bool IsReady() override {
    ++readyChecks;
    return ready.load();
  }
  void NotifyStreamChange() override { ++notifies; }
  base::Result<std::optional<types::RtpPacket>> Read(const base::Context& ctx) override {
    // Numbers start at 1 and are taken when a read begins, so a read still waiting is already
    // counted.
    const int n = ++reads;
    // Failing mode returns before the lock and the wait, so thousands of reads pass quickly. A
    // packet given here carries its read number as sequence number and is not added to the
    // received counter.
    if (failing.load()) {
      if (packetReads.count(n) != 0) return std::optional<types::RtpPacket>(audio(1, static_cast<uint16_t>(n)));
      return base::New("read failed");
    }
    std::unique_lock<std::mutex> lock(mu_);
    // The wait ends on a packet or at the deadline, so the queue is looked at again afterwards.
    // Running out of time is a success with no packet, which is a different result from the error
    // of failing mode.
    cv_.wait_until(lock, ctx.DeadlineOr(), [&] { return !queue_.empty(); });
    if (queue_.empty()) return std::optional<types::RtpPacket>();
    auto p = std::move(queue_.front());
    queue_.pop_front();
    // Counted when the packet is taken, not when it is pushed, so a received count of 5 tells a
    // test that the pump has emptied a queue of five.
    stats_->AddReceived();
    return std::optional<types::RtpPacket>(std::move(p));
  }
  base::Result<void> SetRemoteAddress(const base::Context&, const types::UDPAddr&) override { return base::Ok(); }
  base::Result<void> Write(const base::Context&, const types::RtpPacket& p) override {
    // A failed write leaves both the sent counter and the written list as they were.
    if (failWrites.load()) return base::New("write failed");
    stats_->AddSent();
    std::lock_guard<std::mutex> lock(mu_);
    written_.push_back(p);
    return base::Ok();
  }
  base::Result<void> WriteTelephoneEvent(const base::Context&, uint8_t, const std::vector<uint8_t>&, bool) override {
    return base::Ok();
  }

  bool SetSink(std::shared_ptr<types::RtpSink> sink) override {
    std::lock_guard<std::mutex> lock(sinkMu_);
    // A null sink is accepted even when the leg does not push, so the bridge can take its sink
    // back at any moment. A refused sink leaves the one already there in place.
    if (sink != nullptr && !pushes.load()) return false;
    sink_ = std::move(sink);
    ++sinkChanges;
    return true;
  }
  // Hands p to the sink on the calling thread, as a stream that pushes does:
  // false without a sink.
  bool Deliver(types::RtpPacket p) {
    // The lock is held across OnRtp, so once SetSink(nullptr) has returned no packet is still
    // inside the old sink. It also means that a sink must not call SetSink on the same leg from
    // OnRtp, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(sinkMu_);
    if (sink_ == nullptr) return false;
    stats_->AddReceived();
    sink_->OnRtp(p);
    return true;
  }
  bool HasSink() {
    std::lock_guard<std::mutex> lock(sinkMu_);
    return sink_ != nullptr;
  }
  // What a stream does whose new track cannot push: the sink is gone.
  void LoseSink() {
    // Both changes are made under one lock, so a SetSink running at the same time cannot put a
    // sink back between them. The bridge is not called, so its pump has to notice the loss by
    // itself.
    std::lock_guard<std::mutex> lock(sinkMu_);
    pushes = false;
    sink_ = nullptr;
  }

  void Push(types::RtpPacket p) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(p));
    }
    cv_.notify_all();
  }
  size_t Written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_.size();
  }
  const std::shared_ptr<StreamStats>& Stats() const { return stats_; }

  std::atomic<bool> ready{true};
  std::atomic<bool> failing{false};
  std::atomic<bool> failWrites{false};
  // The pump reads this plain set without a lock, so a change after the join would be a data race.
  std::set<int> packetReads;  // set before the leg joins
  std::atomic<int> reads{0};
  std::atomic<int> readyChecks{0};
  std::atomic<int> notifies{0};
  std::atomic<bool> pushes{false};  // takes a sink
  std::atomic<int> sinkChanges{0};

 private:
  // Guards sink_ alone, while mu_ guards the queue and the written packets. With one mutex for
  // both, two legs pushing at each other could deadlock: each would hold its own lock in Deliver
  // while its sink waits to write to the other.
  std::mutex sinkMu_;
  std::shared_ptr<types::RtpSink> sink_;
  std::shared_ptr<StreamStats> stats_;
  const types::Codec codec_;
  const int64_t localPort_;
  const int64_t remotePort_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<types::RtpPacket> queue_;
  std::vector<types::RtpPacket> written_;
};

// No back-off after an empty read, so that 9000 of them take little time.
Timings fastIdle() {
  Timings t;
  t.emptyReadBackoff = 0ms;
  return t;
}

TEST(RtpBridge, TwoUdpLegsAreBridgedBothWaysWithCountersOnBoth) {
  // pbx <-> [sip leg | bridge | webrtc leg] <-> browser, all on loopback.
  auto pbx = base::LoopbackUdp(), browser = base::LoopbackUdp();
  // These two sockets belong to the bridge's legs; pbx and browser are the far ends, which the
  // test reads and writes directly.
  auto sipSock = base::LoopbackUdp(), webSock = base::LoopbackUdp();
  auto sip = stream::NewRtpStream(base::Logger(), std::make_shared<utils::UDPConn>(sipSock), "alice", "h", "call-1",
                                  std::string("call-1"));
  auto web = stream::NewRtpStream(base::Logger(), std::make_shared<utils::UDPConn>(webSock), "alice", "h", "webrtc",
                                  std::nullopt);
  ASSERT_TRUE(sip->SetRemoteAddress(bg(), pbx->LocalAddr()).ok());
  ASSERT_TRUE(web->SetRemoteAddress(bg(), browser->LocalAddr()).ok());

  base::LogCapture log;
  auto b = NewRtpBridge(log.Logger(), "alice", "h", std::string("call-1@pbx"));
  // This is the one test that calls Start, for its log line. The others add legs without it, and
  // those are pumped all the same.
  ASSERT_TRUE(b->Start(bg()).ok());
  ASSERT_TRUE(b->AddStream(bg(), "sip", sip, nullptr).ok());
  ASSERT_TRUE(b->AddStream(bg(), "webrtc", web, nullptr).ok());

  constexpr int kPackets = 20;
  // Sends one packet and waits for it at the far end before sending the next, so the order is
  // fixed and no socket buffer fills up. A failed ASSERT leaves the lambda, not the test.
  auto relay = [&](base::UdpSocket& from, const types::UDPAddr& to, base::UdpSocket& at, uint32_t ssrc) {
    std::vector<types::RtpPacket> got;
    for (int i = 0; i < kPackets; ++i) {
      auto bytes = *MarshalRtp(audio(ssrc, static_cast<uint16_t>(100 + i)));
      ASSERT_TRUE(from.WriteTo(reinterpret_cast<const char*>(bytes.data()), bytes.size(), to).ok());
      char buf[2048];
      at.SetReadDeadline(base::Clock::now() + 5s);
      auto r = at.ReadFrom(buf, sizeof buf);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      got.push_back(*UnmarshalRtp(reinterpret_cast<uint8_t*>(buf), r->n));
    }
    for (int i = 0; i < kPackets; ++i) {
      // Sequence numbers come out as they went in, 100 to 119, in both directions.
      EXPECT_EQ(got[i].Header.SequenceNumber, 100 + i);
      EXPECT_EQ(got[i].Header.Marker, i == 0);  // the join's change notice
      EXPECT_EQ(got[i].Payload, Bytes(160, 0xD5));
    }
  };
  relay(*pbx, sipSock->LocalAddr(), *browser, 0x1111);
  relay(*browser, webSock->LocalAddr(), *pbx, 0x2222);

  // A sender counts after its send returns, which may be after the peer got it.
  ASSERT_TRUE(base::Eventually([&] { return sip->GetStats()->PacketsSent() == uint64_t{kPackets}; }));
  // The sent count of sip is the one awaited above because sip carried the last packet; web's last
  // send lies a whole second relay earlier.
  EXPECT_EQ(sip->GetStats()->PacketsReceived(), uint64_t{kPackets});
  EXPECT_EQ(web->GetStats()->PacketsSent(), uint64_t{kPackets});
  EXPECT_EQ(web->GetStats()->PacketsReceived(), uint64_t{kPackets});
  EXPECT_EQ(sip->GetStats()->PacketsSent(), uint64_t{kPackets});
  // A packet is 172 bytes, a 12-byte RTP header and 160 of payload, so 20 of them make 3440. Each
  // leg both received and sent 20, so the expected total covers one direction and not the sum of
  // the two.
  EXPECT_EQ(sip->GetStats()->BytesTransferred(), uint64_t{kPackets * 172});
  EXPECT_EQ(web->GetStats()->BytesTransferred(), uint64_t{kPackets * 172});

  b->Stop(bg());
  EXPECT_EQ(b->GetStreamsCount(), 0);
  EXPECT_EQ(log.Find("RtpBridge started").size(), 1u);
  EXPECT_EQ(log.Find("RtpBridge stopped").size(), 1u);
  // The log shortens the Call-ID to its first eight characters: "call-1@pbx" becomes "call-1@p".
  EXPECT_EQ(log.Find("RtpBridge started")[0].Attr("callId"), "call-1@p");
  // Stop takes the legs out of the bridge, and the test then closes the streams it created.
  ASSERT_TRUE(sip->Close(bg()).ok());
  ASSERT_TRUE(web->Close(bg()).ok());
}

TEST(RtpBridge, TheRingingToneReachesTheBrowserLegAtItsOwnPace) {
  auto browser = base::LoopbackUdp(), webSock = base::LoopbackUdp();
  auto web = stream::NewRtpStream(base::Logger(), std::make_shared<utils::UDPConn>(webSock), "alice", "h", "webrtc",
                                  std::nullopt);
  ASSERT_TRUE(web->SetRemoteAddress(bg(), browser->LocalAddr()).ok());
  auto tone = tone::NewRingingStream("PCMA", "alice", "h", "tone", std::string("call-1@pbx"));
  ASSERT_TRUE(tone.ok());
  auto b = NewRtpBridge(base::Logger(), "alice", "h", std::string("call-1@pbx"));
  // The browser leg joins first because packets read from a lone leg are discarded, and a tone
  // that joined first could lose its opening ones.
  ASSERT_TRUE(b->AddStream(bg(), "webrtc", web, nullptr).ok());
  ASSERT_TRUE(b->AddStream(bg(), "tone", *tone, nullptr).ok());

  std::vector<types::RtpPacket> got;
  const auto start = base::Clock::now();
  for (int i = 0; i < 25; ++i) {
    char buf[2048];
    browser->SetReadDeadline(base::Clock::now() + 5s);
    auto r = browser->ReadFrom(buf, sizeof buf);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    got.push_back(*UnmarshalRtp(reinterpret_cast<uint8_t*>(buf), r->n));
  }
  // 25 packets have 24 gaps between them, so at least 480 ms less 5 ms of tolerance must pass.
  // There is no upper bound, since a busy machine may be slower.
  EXPECT_GE(base::Clock::now() - start, 24 * 20ms - 5ms);  // paced by the tone, not by the bridge
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Header.SequenceNumber, i);
    EXPECT_EQ(got[i].Header.Marker, i == 0);
    EXPECT_EQ(got[i].Header.PayloadType, 8);
    EXPECT_EQ(got[i].Payload.size(), 160u);
  }
  EXPECT_NE(got[0].Payload, Bytes(160, 0xD5));  // the tone, not silence
  b->Stop(bg());
  ASSERT_TRUE(web->Close(bg()).ok());
}

TEST(RtpBridge, AThirdLegIsRefusedAndAPresentIdKeepsTheFirstStream) {
  testing::TestTracer tracer;
  auto b = NewRtpBridge(base::Logger(), "alice", "h", std::string("call-1@pbx"));
  auto sip = std::make_shared<fakeLeg>("sip"), sip2 = std::make_shared<fakeLeg>("sip2");
  auto web = std::make_shared<fakeLeg>("webrtc"), tone = std::make_shared<fakeLeg>("tone");
  ASSERT_TRUE(b->AddStream(bg(), "sip", sip, nullptr).ok());
  // Adding a present id succeeds but changes nothing: the first stream stays, and sip2 never gets
  // a change notice.
  ASSERT_TRUE(b->AddStream(bg(), "sip", sip2, nullptr).ok());
  EXPECT_EQ(b->GetRtpStream("sip"), sip);
  ASSERT_TRUE(b->AddStream(bg(), "webrtc", web, nullptr).ok());
  auto third = b->AddStream(bg(), "tone", tone, nullptr);
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(base::Is(third.error(), ErrTooManyStreams()));
  EXPECT_EQ(b->GetStreamsCount(), 2);
  EXPECT_EQ(b->GetRtpStream("tone"), nullptr);
  auto other = b->GetOtherRtpStream("sip");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->first, "webrtc");
  EXPECT_EQ(other->second, web);
  EXPECT_EQ(sip->notifies.load(), 2);  // its own join and the other's
  EXPECT_EQ(web->notifies.load(), 1);
  // The refused tone leg caused no notice either, or the counts of sip and web above would be
  // higher.
  EXPECT_EQ(sip2->notifies.load(), 0);
  b->Stop(bg());

  auto adds = tracer.Named("bridge.add_stream");
  // The repeated and the refused join have spans too. The repeat ends Ok like a real join, and
  // just the refusal is an error.
  ASSERT_EQ(adds.size(), 4u);
  EXPECT_EQ(adds[0].attributes[0].key, "component");
  EXPECT_EQ(testing::TestTracer::Attrs(adds[1]),
            (std::map<std::string, std::string>{{"component", "bridge"}, {"stream.id", "sip"}}));
  EXPECT_EQ(adds[1].status, otel::StatusCode::Ok);
  EXPECT_EQ(adds[3].status, otel::StatusCode::Error);
  EXPECT_EQ(adds[3].statusDescription, "rtpBridge supports only 2 streams");
  auto stops = tracer.Named("bridge.stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(testing::TestTracer::Attrs(stops[0])["streams.count"], "2");
  // The test never calls RemoveStream itself: these two spans come from Stop, which removes both
  // legs.
  EXPECT_EQ(tracer.Named("bridge.remove_stream").size(), 2u);
}

TEST(RtpBridge, TheIdleLimitRunsTheActionOnceOnATaskOfItsOwnAndKeepsTheLeg) {
  base::LogCapture log;
  auto b = NewRtpBridge(log.Logger(), "alice", "h", std::string("call-1@pbx"), fastIdle());
  std::weak_ptr<fakeLeg> weak;
  // Shared with the action, which may still be returning when the test ends.
  struct actionState {
    std::atomic<int> actions{0};
    base::Signal acted, release;
  };
  auto st = std::make_shared<actionState>();
  // The action stays blocked until the test releases it. If it ran on the pump's thread, the pump
  // would go on holding the leg and the expiry check further down would fail.
  b->OnIdleTimeout([st] {
    ++st->actions;
    st->acted.Set();
    st->release.WaitFor(30s);
  });
  {
    // The test's own reference ends with this block, so that afterwards the bridge and its pump
    // alone keep the leg alive.
    auto leg = std::make_shared<fakeLeg>("sip");
    leg->failing = true;
    weak = leg;
    ASSERT_TRUE(b->AddStream(bg(), "sip", leg, nullptr).ok());
  }
  ASSERT_TRUE(st->acted.WaitFor(60s));
  {
    auto leg = weak.lock();
    ASSERT_NE(leg, nullptr);
    // The number is exact because the pump ends at the read that reaches the limit: no read
    // follows while the action is running.
    EXPECT_EQ(leg->reads.load(), 9000);
    EXPECT_GE(leg->Stats()->PacketsDropped(), 9000u);  // empty reads count as dropped
  }
  auto warns = log.Find("RTP idle timeout, no data received");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].Attr("drops"), "9000");
  EXPECT_EQ(warns[0].Attr("stream"), "sip");
  // Reaching the limit ends the pump but does not take the leg out, so the id is still listed
  // until RemoveStream.
  EXPECT_EQ(b->GetStreamIds(), std::vector<std::string>{"sip"});

  // While the action still runs, the pump has already ended: once the leg is
  // removed nothing holds it any more.
  b->RemoveStream(bg(), "sip");
  EXPECT_TRUE(base::Eventually([&] { return weak.expired(); }, 5s));
  st->release.Set();
  b->Stop(bg());
  EXPECT_EQ(st->actions.load(), 1);
}

TEST(RtpBridge, SilentBrowserAndToneLegsNeverReachTheIdleLimit) {
  // The legs fail just as in the idle test above; the id they join under is what exempts them.
  for (const char* id : {"webrtc", "tone"}) {
    SCOPED_TRACE(id);
    base::LogCapture log;
    auto b = NewRtpBridge(log.Logger(), "alice", "h", std::string("call-1@pbx"), fastIdle());
    auto leg = std::make_shared<fakeLeg>(id);
    leg->failing = true;
    auto actions = std::make_shared<std::atomic<int>>(0);
    b->OnIdleTimeout([actions] { ++*actions; });
    ASSERT_TRUE(b->AddStream(bg(), id, leg, nullptr).ok());
    // 12000 is well past the limit of 9000 that ends a sip leg. A read is counted when it begins,
    // so more than 12000 begun means at least 12000 finished and counted as dropped.
    ASSERT_TRUE(base::Eventually([&] { return leg->reads.load() > 12000; }, 60s));
    b->Stop(bg());
    EXPECT_TRUE(log.Find("RTP idle timeout, no data received").empty());
    EXPECT_GE(leg->Stats()->PacketsDropped(), 12000u);
    EXPECT_EQ(actions->load(), 0);
  }
}

TEST(RtpBridge, APacketReadStartsTheIdleCountAgain) {
  auto b = NewRtpBridge(base::Logger(), "alice", "h", std::string("call-1@pbx"), fastIdle());
  auto leg = std::make_shared<fakeLeg>("sip");
  leg->failing = true;
  leg->packetReads = {8000};  // a lone leg: read, discarded, not counted as dropped
  struct actionState {
    std::atomic<int> readsAtAction{0};
    base::Signal acted;
  };
  auto st = std::make_shared<actionState>();
  // The bridge keeps the action, so the action holds the leg weakly and does not prolong its life.
  std::weak_ptr<fakeLeg> weakLeg = leg;
  b->OnIdleTimeout([st, weakLeg] {
    if (auto l = weakLeg.lock()) st->readsAtAction = l->reads.load();
    st->acted.Set();
  });
  ASSERT_TRUE(b->AddStream(bg(), "sip", leg, nullptr).ok());
  ASSERT_TRUE(st->acted.WaitFor(60s));
  // Reads 1 to 7999 are empty, read 8000 gives a packet and sets the count back to zero, and 9000
  // more empty reads lead to the action at read 17000. Without the reset it would have come at
  // read 9001.
  EXPECT_EQ(st->readsAtAction.load(), 8000 + 9000);
  EXPECT_EQ(leg->Stats()->PacketsDropped(), uint64_t{7999 + 9000});
  b->Stop(bg());
}

TEST(RtpBridge, ALegRemovedWhileItsPumpIsBlockedInAReadIsLetGoWithinOneReadTimeout) {
  testing::TestMeter meter;
  auto sipSock = base::LoopbackUdp(), pbx = base::LoopbackUdp();
  // Held as the interface type, and tested with a real stream, because a real socket read can
  // block where a failing fake returns at once.
  std::weak_ptr<types::RtpStream> weak;
  auto b = NewRtpBridge(base::Logger(), "alice", "h", std::string("call-1@pbx"));
  {
    auto sip = stream::NewRtpStream(base::Logger(), std::make_shared<utils::UDPConn>(sipSock), "alice", "h", "call-1",
                                    std::string("call-1"));
    ASSERT_TRUE(sip->SetRemoteAddress(bg(), pbx->LocalAddr()).ok());
    weak = sip;
    ASSERT_TRUE(b->AddStream(bg(), "sip", sip, std::make_shared<stream::RtcpStream>(base::Logger(), nullptr)).ok());
  }
  // The series goes by the id the stream was built with, "call-1", not by "sip", under which it
  // joined the bridge.
  EXPECT_EQ(meter.Collect().count("call-1"), 1u);
  std::this_thread::sleep_for(30ms);  // most likely inside a read now
  b->RemoveStream(bg(), "sip");
  EXPECT_TRUE(meter.Collect().empty());  // the leg's gauges end with the leg
  // The pump and the drain let the stream go: nothing else holds it.
  EXPECT_TRUE(base::Eventually([&] { return weak.expired(); }, 5s));
  EXPECT_EQ(b->GetStreamsCount(), 0);
}

// An RTCP leg that counts the drain's reads and whether each was one that
// may not wait (its context's deadline passed when the read began).
class drainedRtcp final : public types::RtcpStream {
 public:
  base::Result<void> Close() override { return {}; }
  int64_t GetLocalPort() override { return 0; }
  int64_t GetRemotePort() override { return 0; }
  bool IsReady() override { return true; }
  base::Result<std::vector<types::RtcpPacket>> Read(const base::Context& ctx) override {
    const auto d = ctx.Deadline();
    // A read passes when its context has a deadline, that deadline is over and the context already
    // reports an error. Missing one of the three counts as a read that may wait.
    if (!d.has_value() || *d > base::Clock::now() || ctx.Err().ok()) mayWait.fetch_add(1);
    // fetch_add gives the old value, so exactly one read sees 5 and sets the signal. mayWait is
    // raised before that, so a test woken by the signal sees the verdict on all five reads.
    if (reads.fetch_add(1) + 1 == 5) fifth.Set();
    return std::vector<types::RtcpPacket>();
  }
  base::Result<void> SetRemoteAddress(const types::UDPAddr&) override { return {}; }
  base::Result<void> Write(const base::Context&, const std::vector<types::RtcpPacket>&) override { return {}; }

  std::atomic<int> reads{0}, mayWait{0};
  base::Signal fifth;
};

TEST(RtpBridge, ALegsRtcpIsDrainedEachIntervalByReadsThatDoNotWaitUntilTheLegGoes) {
  Timings t;
  t.rtcpInterval = 5ms;
  auto b = NewRtpBridge(base::Logger(), "alice", "h", std::nullopt, t);
  auto rtcp = std::make_shared<drainedRtcp>();
  std::weak_ptr<types::RtcpStream> weak = rtcp;
  ASSERT_TRUE(b->AddStream(bg(), "sip", std::make_shared<fakeLeg>("sip"), rtcp).ok());
  ASSERT_TRUE(rtcp->fifth.WaitFor(30s));
  EXPECT_EQ(rtcp->mayWait.load(), 0);
  b->RemoveStream(bg(), "sip");
  // The test drops its own reference, so the expiry depends on the bridge and the drain alone.
  rtcp.reset();
  // The drain lets the stream go with its leg.
  EXPECT_TRUE(base::Eventually([&] { return weak.expired(); }, 5s));
  b->Stop(bg());
}

TEST(RtpBridge, ALegThatPushesIsRelayedOnItsOwnThreadAndReadAgainWhenItStopsPushing) {
  testing::TestMeter meter;
  Timings t;
  // Also the length of a window in which a pushing leg is expected to deliver: at 20 ms, the two
  // empty windows awaited below pass quickly.
  t.readTimeout = 20ms;
  t.emptyReadBackoff = 0ms;
  auto b = NewRtpBridge(base::Logger(), "alice", "h", std::nullopt, t);
  auto web = std::make_shared<fakeLeg>("webrtc"), sip = std::make_shared<fakeLeg>("sip");
  // Set before the join, so that the pump's first offer of a sink is accepted and the leg is not
  // read at all.
  web->pushes = true;
  ASSERT_TRUE(b->AddStream(bg(), "webrtc", web, nullptr).ok());
  ASSERT_TRUE(b->AddStream(bg(), "sip", sip, nullptr).ok());
  // Deliver returns false while there is no sink, so the pushing thread may start once the pump
  // has installed it.
  ASSERT_TRUE(base::Eventually([&] { return web->HasSink(); }, 5s));

  // Pushed from a thread of the stream's own: written to the other leg there.
  std::thread receiver([&] {
    for (uint16_t i = 0; i < 20; ++i) ASSERT_TRUE(web->Deliver(audio(7, i)));
  });
  receiver.join();
  EXPECT_TRUE(base::Eventually([&] { return sip->Written() == 20; }, 5s));
  EXPECT_EQ(web->reads.load(), 0);  // the pump never read it
  // Windows without a packet count as empty reads.
  EXPECT_TRUE(base::Eventually([&] { return web->Stats()->PacketsDropped() >= 2; }, 5s));

  // The track changed to one that cannot push: the leg is read again.
  web->LoseSink();
  ASSERT_TRUE(base::Eventually([&] { return web->reads.load() > 0; }, 5s));
  // This goes through the read queue instead of the sink. It is the 21st packet written to sip,
  // after the 20 pushed ones.
  web->Push(audio(7, 20));
  EXPECT_TRUE(base::Eventually([&] { return sip->Written() == 21; }, 5s));

  // A leg that pushes again and is removed gets its sink taken back.
  web->pushes = true;
  b->RemoveStream(bg(), "webrtc");
  ASSERT_TRUE(b->AddStream(bg(), "webrtc", web, nullptr).ok());
  ASSERT_TRUE(base::Eventually([&] { return web->HasSink(); }, 5s));
  b->RemoveStream(bg(), "webrtc");
  // RemoveStream may return before the pump has taken its sink back, so this is awaited. After
  // that a delivery finds no sink, and the count of sip stays at 21.
  EXPECT_TRUE(base::Eventually([&] { return !web->HasSink(); }, 5s));
  EXPECT_FALSE(web->Deliver(audio(7, 21)));
  EXPECT_EQ(sip->Written(), 21u);
  b->Stop(bg());
}

TEST(RtpBridge, StopRacingTheIdleActionLeavesNoLegAndNoTask) {
  for (int round = 0; round < 10; ++round) {
    auto b = NewRtpBridge(base::Logger(), "alice", "h", std::string("call-1@pbx"), fastIdle());
    std::weak_ptr<fakeLeg> weakSip;
    {
      auto sip = std::make_shared<fakeLeg>("sip"), web = std::make_shared<fakeLeg>("webrtc");
      sip->failing = true;
      weakSip = sip;
      // A strong pointer in the action would make the bridge own itself through its own callback,
      // and it would never be destroyed.
      std::weak_ptr<RtpBridge> wb = b;
      b->OnIdleTimeout([wb] {
        if (auto bridge = wb.lock()) bridge->Stop(base::Context::Background());
      });
      ASSERT_TRUE(b->AddStream(bg(), "sip", sip, nullptr).ok());
      ASSERT_TRUE(b->AddStream(bg(), "webrtc", web, nullptr).ok());
      // Waiting until ten reads short of the limit makes the Stop below and the Stop in the action
      // fall close together, in either order. Ten rounds give the two orders a chance to occur.
      ASSERT_TRUE(base::Eventually([&] { return sip->reads.load() >= 8990; }, 60s));
    }
    b->Stop(bg());
    EXPECT_EQ(b->GetStreamsCount(), 0);
    // The action may hold the bridge for a moment longer through its locked pointer, hence the
    // wait for the leg to expire.
    b.reset();
    EXPECT_TRUE(base::Eventually([&] { return weakSip.expired(); }, 5s));
  }
}

TEST(RtpBridge, PacketsForALegThatIsNotReadyAreDroppedUncountedAndANotReadyLegIsOnlyPolled) {
  Timings t;
  // A short pause between readiness checks makes the wait for more than 20 of them brief.
  t.notReadyWait = 5ms;
  auto b = NewRtpBridge(base::Logger(), "alice", "h", std::string("call-1@pbx"), t);
  auto sip = std::make_shared<fakeLeg>("sip"), web = std::make_shared<fakeLeg>("webrtc");
  web->ready = false;
  ASSERT_TRUE(b->AddStream(bg(), "sip", sip, nullptr).ok());
  ASSERT_TRUE(b->AddStream(bg(), "webrtc", web, nullptr).ok());
  for (int i = 0; i < 5; ++i) sip->Push(audio(1, static_cast<uint16_t>(i)));
  // The received count rises when a packet is dequeued, before the bridge has dealt with it. The
  // wait for readiness checks that follows gives the last packet time to be dropped before the
  // zero counts are checked.
  ASSERT_TRUE(base::Eventually([&] { return sip->Stats()->PacketsReceived() == 5; }));
  ASSERT_TRUE(base::Eventually([&] { return web->readyChecks.load() > 20; }));
  EXPECT_EQ(web->reads.load(), 0);
  EXPECT_EQ(web->Written(), 0u);
  EXPECT_EQ(web->Stats()->PacketsDropped(), 0u);

  // Ready again: forwarded; a failing write counts a drop on the reading leg.
  web->ready = true;
  sip->Push(audio(1, 10));
  ASSERT_TRUE(base::Eventually([&] { return web->Written() == 1; }));
  web->failWrites = true;
  const auto dropsBefore = sip->Stats()->PacketsDropped();
  sip->Push(audio(1, 11));
  ASSERT_TRUE(base::Eventually([&] { return sip->Stats()->PacketsDropped() > dropsBefore; }));
  b->Stop(bg());
}

TEST(RtpBridge, TheStateLineShowsTheLegsPresent) {
  struct Case {
    const char* name;
    std::string callID;
    std::vector<std::string> legs;
    std::string want;  // empty: no line
  };
  // In the first line the webrtc leg has remote port 5002 and local port 5001, with 3 packets sent
  // and 4 received; the sip leg has local port 6001 and remote port 6002, with 7 received and 8
  // sent. The brackets hold the first eight characters of the Call-ID, and stay empty for one of
  // five. The tone's 9 received packets appear just when a browser leg is there to hear them.
  const Case cases[] = {
      {"browser and PBX",
       "abcdefgh-1234",
       {"webrtc", "sip"},
       "Media bridge: [abcdefgh] W:5002<==3|4==>5001:C:6001<==7|8==>6002:A"},
      {"browser alone", "abcdefgh-1234", {"webrtc"}, "Media bridge: [abcdefgh] W:5002<==3|4==>5001:C"},
      {"PBX alone", "abcdefgh-1234", {"sip"}, "Media bridge: [abcdefgh] C:6001<==7|8==>6002:A"},
      {"tone alone", "abcdefgh-1234", {"tone"}, "Media bridge: [abcdefgh] C<==T"},
      {"browser and tone",
       "abcdefgh-1234",
       {"webrtc", "tone"},
       "Media bridge: [abcdefgh] W:5002<==3|4==>5001:C<==9==T"},
      {"tone beside PBX is not shown",
       "abcdefgh-1234",
       {"sip", "tone"},
       "Media bridge: [abcdefgh] C:6001<==7|8==>6002:A"},
      {"short Call-ID", "short", {"sip"}, "Media bridge: [] C:6001<==7|8==>6002:A"},
      {"no leg", "abcdefgh-1234", {}, ""},
  };
  auto makeLeg = [](const std::string& id) {
    std::shared_ptr<fakeLeg> l;
    if (id == "webrtc") {
      // The counts differ from one another, so a swapped direction or leg shows up in the line.
      l = std::make_shared<fakeLeg>(id, "", 5001, 5002);
      for (int i = 0; i < 3; ++i) l->Stats()->AddSent();
      for (int i = 0; i < 4; ++i) l->Stats()->AddReceived();
    } else if (id == "sip") {
      l = std::make_shared<fakeLeg>(id, "", 6001, 6002);
      for (int i = 0; i < 7; ++i) l->Stats()->AddReceived();
      for (int i = 0; i < 8; ++i) l->Stats()->AddSent();
    } else {
      l = std::make_shared<fakeLeg>(id);
      for (int i = 0; i < 9; ++i) l->Stats()->AddReceived();
    }
    l->ready = false;  // keeps the counters as set
    return l;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    auto b = NewRtpBridge(log.Logger(), "alice", "h", c.callID);
    for (const auto& id : c.legs) ASSERT_TRUE(b->AddStream(bg(), id, makeLeg(id), nullptr).ok());
    // The joins log lines of their own, so the test looks just at what is logged from here on.
    const size_t before = log.Entries().size();
    b->RemoveStream(bg(), "absent");  // logs the state line, changes nothing
    auto records = log.Entries();
    std::vector<std::string> lines;
    for (size_t i = before; i < records.size(); ++i) {
      if (records[i].level == base::Level::Debug) lines.push_back(records[i].message);
    }
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.want});
    }
    b->Stop(bg());
  }
}

TEST(RtpBridge, DifferentCodecsAreWarnedAboutAndTheLegJoinsAllTheSame) {
  struct Case {
    types::Codec a, b;
    bool warn;
  };
  for (const auto& c : {Case{"PCMA", "PCMU", true}, Case{"PCMA", "PCMA", false}, Case{"PCMA", "", false}}) {
    base::LogCapture log;
    auto b = NewRtpBridge(log.Logger(), "alice", "h", std::string("call-1@pbx"));
    // The comparison happens when the second leg joins, so the warning names sip as the stream and
    // webrtc's codec as the other one.
    ASSERT_TRUE(b->AddStream(bg(), "webrtc", std::make_shared<fakeLeg>("webrtc", c.a), nullptr).ok());
    ASSERT_TRUE(b->AddStream(bg(), "sip", std::make_shared<fakeLeg>("sip", c.b), nullptr).ok());
    auto warns = log.Find("Codec mismatch in bridge — audio will not flow correctly");
    ASSERT_EQ(warns.size(), c.warn ? 1u : 0u);
    if (c.warn) {
      EXPECT_EQ(warns[0].Attr("stream"), "sip");
      EXPECT_EQ(warns[0].Attr("codec"), "PCMU");
      EXPECT_EQ(warns[0].Attr("other.codec"), "PCMA");
    }
    // A mismatch is a warning and not a refusal: both legs are in the bridge in each case.
    EXPECT_EQ(b->GetStreamsCount(), 2);
    b->Stop(bg());
  }
}

TEST(RtpBridge, ALegThatJoinsAgainIsReportedAgainUnderTheBridgesCallID) {
  testing::TestMeter meter;
  auto b = NewRtpBridge(base::Logger(), "alice", "h", std::string("call-9@pbx"));
  auto web = std::make_shared<fakeLeg>("webrtc");
  ASSERT_TRUE(b->AddStream(bg(), "webrtc", web, nullptr).ok());
  auto series = meter.Collect();
  ASSERT_EQ(series.count("webrtc"), 1u);
  // The leg was built without a call id, so this value comes from the bridge, whole and not
  // shortened as in the logs.
  EXPECT_EQ(series["webrtc"].attrs["call.id"], "call-9@pbx");
  b->RemoveStream(bg(), "webrtc");
  // Removal ends the series although the test still holds the leg, so the second join has to
  // register the same stats again.
  EXPECT_TRUE(meter.Collect().empty());
  ASSERT_TRUE(b->AddStream(bg(), "webrtc", web, nullptr).ok());  // a browser reconnect
  EXPECT_EQ(meter.Collect().count("webrtc"), 1u);
  b->Stop(bg());
  EXPECT_TRUE(meter.Collect().empty());
}

TEST(RtpBridge, ABridgeWithoutACallIDLeavesTheLegsOwn) {
  testing::TestMeter meter;
  auto b = NewRtpBridge(base::Logger(), "alice", "h", std::string());
  auto sip = std::make_shared<fakeLeg>("sip", "", 0, 0, std::string("own@pbx"));
  ASSERT_TRUE(b->AddStream(bg(), "sip", sip, nullptr).ok());
  // The leg was built with this id and the bridge has none to put in its place.
  EXPECT_EQ(meter.Collect()["sip"].attrs["call.id"], "own@pbx");
  b->Stop(bg());
}

TEST(RtpBridge, StopWithoutLegsLogsAndCountsZero) {
  testing::TestTracer tracer;
  base::LogCapture log;
  auto b = NewRtpBridge(log.Logger(), "alice", "h", std::nullopt);
  // Stop works on a bridge that was never started and has no legs: it still logs once and ends its
  // span Ok.
  b->Stop(bg());
  auto stops = tracer.Named("bridge.stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(testing::TestTracer::Attrs(stops[0])["streams.count"], "0");
  EXPECT_EQ(stops[0].status, otel::StatusCode::Ok);
  ASSERT_EQ(log.Find("RtpBridge stopped").size(), 1u);
  EXPECT_EQ(log.Find("RtpBridge stopped")[0].Attr("callId"), "");
}

}  // namespace
}  // namespace calvox::media::bridge
