/*
 * Checks the RTP and RTCP streams that link a call to a browser's peer connection, with in-memory
 * fakes in place of the connection. Outgoing packets go through Write and are read back from
 * FakeLocalTrack. Incoming ones enter FakeRemoteTrack as serialized bytes and leave either through
 * Read or through a sink, depending on which of its two paths the test uses. Fixture joins the
 * fakes to a stream and keeps them reachable, so a test can change their behaviour while the
 * stream is in use.
 */
#include "internal/webrtc/track.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/media/rtp.hpp"
#include "internal/media/stats.hpp"

namespace calvox::webrtc {
namespace {

using namespace std::chrono_literals;

// Parses each datagram back into a packet, so the tests see what was serialized for the wire and
// not the packet handed to Write.
class FakeLocalTrack : public LocalTrack {
 public:
  base::Result<void> WriteRtp(uint8_t* d, size_t len, size_t) override {
    // Refuses before recording anything, so a failed write leaves sent as it was.
    if (fail) return base::New("track refused");
    sent.push_back(*media::UnmarshalRtp(d, len));
    return {};
  }
  uint32_t Ssrc() override { return 0xA1B2C3D4; }
  int TelephoneEventPayloadType() override { return te; }
  std::vector<types::RtpPacket> sent;
  // Tests set -1 for a browser that negotiated no telephone-event type.
  int te = 126;
  bool fail = false;
};

// Has two separate inputs: Push queues a datagram for ReadRtp, and Deliver hands one straight to
// the handler. Neither feeds the other, so a test picks pull or push by the call it makes.
class FakeRemoteTrack : public RemoteTrack {
 public:
  explicit FakeRemoteTrack(std::string mime = "audio/PCMA", uint32_t clock = 8000) : mime_(mime), clock_(clock) {}
  std::string Kind() override { return "audio"; }
  std::string MimeType() override { return mime_; }
  uint32_t ClockRate() override { return clock_; }
  int TelephoneEventPayloadType() override { return 126; }
  base::Result<std::optional<std::vector<uint8_t>>> ReadRtp(base::TimePoint deadline) override {
    std::unique_lock lock(mu_);
    // The predicate covers wakeups without cause and a Push or End that came before the wait. On
    // timeout both conditions are still false and the call falls through to the empty optional.
    cv_.wait_until(lock, deadline, [&] { return ended_ || !q_.empty(); });
    // The queue is looked at before ended_, so datagrams pushed before End are still handed out
    // and the error comes after the last one.
    if (!q_.empty()) {
      auto d = std::move(q_.front());
      q_.pop_front();
      return std::optional<std::vector<uint8_t>>(std::move(d));
    }
    if (ended_) return base::New("remote track ended");
    return std::optional<std::vector<uint8_t>>();
  }
  void Push(std::vector<uint8_t> d) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(d));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  bool SetDatagramHandler(DatagramHandler h) override {
    // A null handler is accepted even when pushes is false, so a stream can clear its handler on
    // either kind of track. A refused handler leaves the earlier one in place.
    if (h != nullptr && !pushes) return false;
    handler_ = std::move(h);
    return true;
  }
  // What the peer connection's I/O thread does with a datagram while a
  // handler is set: false without one.
  bool Deliver(std::vector<uint8_t> d) {
    if (handler_ == nullptr) return false;
    handler_(d.data(), d.size(), d.size());
    return true;
  }
  // Set to false to act as a track that can only be read with ReadRtp.
  bool pushes = true;

 private:
  DatagramHandler handler_;
  std::string mime_;
  uint32_t clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  bool ended_ = false;
};

class FakeSender : public RtpSender {
 public:
  std::optional<std::pair<uint16_t, uint16_t>> SelectedPorts() override { return ports; }
  // Empty until a test fills it, which the stream reports as port 0.
  std::optional<std::pair<uint16_t, uint16_t>> ports;
};

// The defaults make a PCMA packet (type 8) of 160 one-byte samples, 20 ms at 8000 Hz, which is why
// timestamps in these tests move in steps of 160.
types::RtpPacket Packet(uint32_t ssrc, uint16_t seq, uint32_t ts, bool marker = false, uint8_t pt = 8,
                        std::vector<uint8_t> payload = std::vector<uint8_t>(160, 0xd5)) {
  types::RtpPacket p;
  p.Header.SSRC = ssrc;
  p.Header.SequenceNumber = seq;
  p.Header.Timestamp = ts;
  p.Header.Marker = marker;
  p.Header.PayloadType = pt;
  p.Payload = std::move(payload);
  return p;
}

// The stream's initializer uses local and sender, so both must stay declared before it.
struct Fixture {
  std::shared_ptr<FakeLocalTrack> local = std::make_shared<FakeLocalTrack>();
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<RtpStream> stream = NewWebRtcRtpStream(local, sender, "alice", "YWxpY2U", "webrtc", std::nullopt);
  base::Context ctx;
};

TEST(TrackTest, WrittenPacketsAreRenumberedAndMarkedAtEverySourceChange) {
  Fixture f;
  struct Step {
    types::RtpPacket in;
    bool notify;  // NotifyStreamChange before this packet
    uint16_t seq;
    uint32_t ts;
    bool marker;
  };
  // Each row pairs an input with the header expected on the wire. Output numbering starts at 0 and
  // ignores the input's: from source 111 at timestamp 90320 to source 222 at timestamp 3, the wire
  // goes from 320 to 480.
  const Step steps[] = {
      {Packet(111, 5000, 90000), false, 0, 0, true},  // first packet
      {Packet(111, 5001, 90160), false, 1, 160, false},
      {Packet(111, 5002, 90320, true), false, 2, 320, true},  // the input's own marker is kept
      {Packet(222, 17, 3), false, 3, 480, true},              // tone → PBX: jumps are hidden
      {Packet(222, 18, 163), false, 4, 640, false},
      {Packet(222, 19, 323), true, 5, 800, true},  // change notice without a new SSRC
      {Packet(222, 20, 483), false, 6, 960, false},
  };
  for (const auto& s : steps) {
    // The notice must come before the write, because it is the next packet written that gets the
    // marker.
    if (s.notify) f.stream->NotifyStreamChange();
    ASSERT_TRUE(f.stream->Write(f.ctx, s.in).ok());
  }
  ASSERT_EQ(f.local->sent.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); i++) {
    const auto& h = f.local->sent[i].Header;
    EXPECT_EQ(h.SequenceNumber, steps[i].seq) << i;
    EXPECT_EQ(h.Timestamp, steps[i].ts) << i;
    EXPECT_EQ(h.Marker, steps[i].marker) << i;
    EXPECT_EQ(h.SSRC, 0xA1B2C3D4u) << "the wire carries the announced SSRC";
    EXPECT_EQ(h.PayloadType, 8);
    EXPECT_EQ(f.local->sent[i].Payload, steps[i].in.Payload);
  }
  EXPECT_EQ(f.stream->GetStats()->PacketsSent(), std::size(steps));
  // 172 is the 12-byte RTP header plus 160 bytes of payload, so headers count as transferred
  // bytes.
  EXPECT_EQ(f.stream->GetStats()->BytesTransferred(), std::size(steps) * 172);
}

TEST(TrackTest, SequenceNumbersWrapAndInputIsNotModified) {
  Fixture f;
  types::RtpPacket in = Packet(1, 0, 0);
  // The first call yields 0, so 65537 calls run through 0 to 65535 and end on 0 again. The call
  // after the loop therefore gives 1, while the 32-bit timestamp has gone on to 65537 * 160 =
  // 10485920.
  for (int i = 0; i < 65537; i++) (void)f.stream->updatePacket(in);
  auto st = f.stream->updatePacket(in);
  EXPECT_EQ(st.SequenceNumber, 1);
  EXPECT_EQ(st.Timestamp, 65537u * 160);
  ASSERT_TRUE(f.stream->Write(f.ctx, in).ok());
  // The caller's packet keeps its own header, since renumbering is done on another one.
  EXPECT_EQ(in.Header.SequenceNumber, 0);
  EXPECT_EQ(in.Header.SSRC, 1u);
}

TEST(TrackTest, PayloadTypesTowardsTheBrowser) {
  Fixture f;
  ASSERT_TRUE(f.stream->Write(f.ctx, Packet(1, 1, 0, false, 8)).ok());
  ASSERT_TRUE(f.stream->Write(f.ctx, Packet(1, 2, 0, true, 101, {1, 0x8a, 0, 160})).ok());
  // A payload type that is not passed on still gives a successful Write, so the caller can't tell
  // a drop from its result.
  ASSERT_TRUE(f.stream->Write(f.ctx, Packet(1, 3, 0, false, 0)).ok());   // PCMU: dropped
  ASSERT_TRUE(f.stream->Write(f.ctx, Packet(1, 4, 0, false, 96)).ok());  // opus: dropped
  ASSERT_EQ(f.local->sent.size(), 2u);
  EXPECT_EQ(f.local->sent[0].Header.PayloadType, 8);
  EXPECT_EQ(f.local->sent[1].Header.PayloadType, 126) << "the browser's telephone-event type";
  EXPECT_EQ(f.local->sent[1].Header.SequenceNumber, 1) << "dropped packets leave no gap";
  EXPECT_EQ(f.stream->GetStats()->PacketsSent(), 2u);
  // The stream asks the track for the type on later writes too, so this change takes effect
  // without a new stream.
  f.local->te = -1;
  ASSERT_TRUE(f.stream->Write(f.ctx, Packet(1, 5, 0, false, 101, {1, 0, 0, 160})).ok());
  EXPECT_EQ(f.local->sent.size(), 2u) << "no telephone-event negotiated: not sent";
}

TEST(TrackTest, OpusTimestampStepsFromTheTableOfContents) {
  struct Case {
    std::vector<uint8_t> payload;
    uint32_t step;
  };
  // The first byte gives frame length and frame count. 0x0B means 20 ms frames with the count in
  // the next byte, here 3, so 3 * 960 = 2880 samples at 48 kHz. 0x03 means 10 ms frames but has no
  // count byte, and is taken as one frame of 480. An empty payload counts as 20 ms, or 960.
  const Case cases[] = {
      {{0xF8}, 960}, {{0x18}, 2880}, {{0x0B, 0x03}, 2880}, {{}, 960},        {{0x03}, 480},
      {{0x70}, 480}, {{0x71}, 960},  {{0x78}, 960},        {{0x72, 0}, 960}, {{0xE0}, 120},
  };
  // The failure message shows the first byte, or -1 for the empty payload, which has none.
  for (const auto& c : cases) EXPECT_EQ(OpusSamples(c.payload), c.step) << int(c.payload.empty() ? -1 : c.payload[0]);
  Fixture f;
  f.stream->SetClockRate(48000);
  (void)f.stream->updatePacket(Packet(1, 1, 0, false, 111, {0x18}));
  // A packet's timestamp moves on by the length of the packet before it: the 60 ms packet sent
  // first puts this one at 2880, and this one's own 20 ms show up only in the next, at 3840.
  EXPECT_EQ(f.stream->updatePacket(Packet(1, 2, 0, false, 111, {0xF8})).Timestamp, 2880u);
  EXPECT_EQ(f.stream->updatePacket(Packet(1, 3, 0, false, 111, {})).Timestamp, 2880u + 960);
  EXPECT_EQ(f.stream->updatePacket(Packet(1, 4, 0, false, 111, {})).Timestamp, 2880u + 960 + 960);
}

TEST(TrackTest, ReadsTheBrowsersPacketsWithinTheDeadline) {
  Fixture f;
  auto none = f.stream->Read(f.ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "remote track not initialized");
  EXPECT_FALSE(f.stream->IsReady());
  auto remote = std::make_shared<FakeRemoteTrack>("audio/pcma");
  f.stream->SetRemoteTrack(remote);
  EXPECT_TRUE(f.stream->IsReady());
  EXPECT_EQ(f.stream->GetCodec(), "PCMA");

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  auto empty = f.stream->Read(ctx);
  EXPECT_GE(base::Clock::now(), *ctx.Deadline()) << "an empty read waits out the deadline";
  cancel();
  // Running out of time is not an error: the result is ok and holds no packet.
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  remote->Push(*media::MarshalRtp(Packet(7, 70, 700, true)));
  remote->Push(*media::MarshalRtp(Packet(7, 71, 860, false, 126, {1, 0, 0, 160})));
  // Stays queued behind the two good packets, so it is the last Read of the test that first meets
  // it, ahead of the track's end.
  remote->Push({0x80});  // not RTP: dropped
  auto [ctx2, cancel2] = base::WithTimeout(base::Context(), 5s);
  auto got = f.stream->Read(ctx2);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, Packet(7, 70, 700, true));
  auto te = f.stream->Read(ctx2);
  ASSERT_TRUE(te.ok() && te->has_value());
  EXPECT_EQ((*te)->Header.PayloadType, kSipTelephoneEventPt) << "browser events go on as the SIP side's type";
  cancel2();
  EXPECT_EQ(f.stream->GetStats()->PacketsReceived(), 2u);
  remote->End();
  auto [ctx3, cancel3] = base::WithTimeout(base::Context(), 5s);
  EXPECT_FALSE(f.stream->Read(ctx3).ok()) << "the track's end is the track's error";
  cancel3();
}

class CollectingSink : public types::RtpSink {
 public:
  // Copies the packet, so the comparisons don't depend on what the stream does with p after the
  // call.
  void OnRtp(types::RtpPacket& p) override { got.push_back(p); }
  std::vector<types::RtpPacket> got;
};

TEST(TrackTest, ASinkGetsTheBrowsersPacketsAsTheyArriveAndFollowsTheTrack) {
  Fixture f;
  auto sink = std::make_shared<CollectingSink>();
  EXPECT_FALSE(f.stream->SetSink(sink)) << "no remote track yet";
  auto remote = std::make_shared<FakeRemoteTrack>();
  f.stream->SetRemoteTrack(remote);
  ASSERT_TRUE(f.stream->SetSink(sink));
  ASSERT_TRUE(remote->Deliver(*media::MarshalRtp(Packet(7, 70, 700, true))));
  ASSERT_TRUE(remote->Deliver(*media::MarshalRtp(Packet(7, 71, 860, false, 126, {1, 0, 0, 160}))));
  // Deliver tells whether a handler is set, not whether the datagram was usable, so it is true
  // even for a dropped one.
  ASSERT_TRUE(remote->Deliver({0x80}));  // not RTP: dropped
  ASSERT_EQ(sink->got.size(), 2u);
  EXPECT_EQ(sink->got[0], Packet(7, 70, 700, true));
  EXPECT_EQ(sink->got[1].Header.PayloadType, kSipTelephoneEventPt);
  EXPECT_EQ(f.stream->GetStats()->PacketsReceived(), 2u);

  // A new track that can push takes the sink over; one that cannot drops it.
  auto next = std::make_shared<FakeRemoteTrack>();
  // SetSink is not called again here: the stream itself moves the handler from the old track to
  // the new one.
  f.stream->SetRemoteTrack(next);
  EXPECT_FALSE(remote->Deliver({0x80})) << "the old track lets the sink go";
  ASSERT_TRUE(next->Deliver(*media::MarshalRtp(Packet(8, 1, 1))));
  EXPECT_EQ(sink->got.size(), 3u);
  auto pullOnly = std::make_shared<FakeRemoteTrack>();
  // Must be set before SetRemoteTrack, which is when the stream offers its handler to the track.
  pullOnly->pushes = false;
  f.stream->SetRemoteTrack(pullOnly);
  EXPECT_FALSE(next->Deliver({0x80}));
  EXPECT_FALSE(f.stream->SetSink(sink)) << "its reader learns it must read";

  // Close lets the track's handler go.
  f.stream->SetRemoteTrack(next);
  // The pull-only track cost the stream its sink, so it has to be set again before Close can be
  // seen to clear it.
  ASSERT_TRUE(f.stream->SetSink(sink));
  ASSERT_TRUE(f.stream->Close(f.ctx).ok());
  EXPECT_FALSE(next->Deliver({0x80}));
}

TEST(TrackTest, CodecAndPortsAndClose) {
  Fixture f;
  EXPECT_EQ(f.stream->GetCodec(), "");
  EXPECT_EQ(f.stream->GetLocalPort(), 0);
  f.sender->ports = std::make_pair(uint16_t{40002}, uint16_t{61000});
  EXPECT_EQ(f.stream->GetLocalPort(), 40002);
  EXPECT_EQ(f.stream->GetRemotePort(), 61000);
  // Telephone events are not an audio codec, so such a track leaves the codec empty.
  f.stream->SetRemoteTrack(std::make_shared<FakeRemoteTrack>("audio/telephone-event"));
  EXPECT_EQ(f.stream->GetCodec(), "");
  f.stream->SetRemoteTrack(std::make_shared<FakeRemoteTrack>("AUDIO/OPUS", 48000));
  EXPECT_EQ(f.stream->GetCodec(), "opus");
  // Reports success but sends nothing, as the next line checks.
  EXPECT_TRUE(f.stream->WriteTelephoneEvent(f.ctx, 101, {1, 2, 3, 4}, true).ok());
  EXPECT_TRUE(f.local->sent.empty());
  ASSERT_TRUE(f.stream->Close(f.ctx).ok());
  EXPECT_FALSE(f.stream->IsReady());
  EXPECT_EQ(f.stream->Write(f.ctx, Packet(1, 1, 1)).error().Message(), "local track not initialized");
  EXPECT_EQ(f.stream->Read(f.ctx).error().Message(), "remote track not initialized");
  // The fake sender still has its ports, so the 0 comes from the closed stream having let go of
  // it.
  EXPECT_EQ(f.stream->GetLocalPort(), 0);
  EXPECT_EQ(f.stream->GetCodec(), "");
}

// The sent counter moves only once the track has accepted the packet.
TEST(TrackTest, RefusedWriteCountsNothing) {
  Fixture f;
  f.local->fail = true;
  EXPECT_EQ(f.stream->Write(f.ctx, Packet(1, 1, 1)).error().Message(), "track refused");
  EXPECT_EQ(f.stream->GetStats()->PacketsSent(), 0u);
}

class FakeRtcp : public RtcpTransport {
 public:
  base::Result<void> WriteRtcp(std::vector<uint8_t>& d) override {
    // Keeps a copy, as d belongs to the caller.
    written.push_back(d);
    return {};
  }
  std::vector<std::vector<uint8_t>> written;
};

TEST(TrackTest, RtcpStream) {
  auto conn = std::make_shared<FakeRtcp>();
  auto s = NewWebRtcRtcpStream(conn, std::make_shared<FakeSender>());
  base::Context ctx;
  EXPECT_TRUE(s->IsReady());
  // With a live context Read returns at once with an empty list, and only a finished context makes
  // it fail.
  auto r = s->Read(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(s->Read(done).ok());
  types::RtcpPacket rr{{0x80, 201, 0, 1, 0, 0, 0, 1}};
  ASSERT_TRUE(s->Write(ctx, {rr}).ok());
  ASSERT_EQ(conn->written.size(), 1u);
  EXPECT_EQ(conn->written[0], rr.Raw);
  // The fake sender has no selected ports. The address set below then supplies the port.
  EXPECT_EQ(s->GetRemotePort(), 0);
  ASSERT_TRUE(s->SetRemoteAddress(types::UDPAddr{base::IpAddr(), 5004}).ok());
  EXPECT_EQ(s->GetRemotePort(), 5004);
  ASSERT_TRUE(s->Close().ok());
  EXPECT_FALSE(s->IsReady());
  EXPECT_EQ(s->Write(ctx, {rr}).error().Message(), "connection not initialized");
}

}  // namespace
}  // namespace calvox::webrtc
