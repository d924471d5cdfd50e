// The SIP-side legs over real UDP on loopback: restamping, telephone events,
// reads with deadlines, bad datagrams, close and spans.
#include "internal/media/stream/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/media/rtp.hpp"
#include "internal/media/testing_meter.hpp"
#include "internal/media/testing_tracer.hpp"
#include "internal/utils/network.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/base/testing_net.hpp"

namespace calvox::media::stream {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The PBX side of a test: a socket the stream sends to and reads from (on
// 127.0.0.1, or on ip: a stranger on 127.0.0.2).
struct Peer {
  Peer() = default;
  explicit Peer(base::IpAddr ip) : sock(*base::UdpSocket::Listen("udp", base::HostAddr{ip, 0})) {}
  std::shared_ptr<base::UdpSocket> sock = base::LoopbackUdp();

  types::UDPAddr Addr() const { return sock->LocalAddr(); }

  // Waits at most 5 s, so a packet that the stream did not send shows as a failed test and not as
  // a hang. A read or parse failure is recorded without stopping the test, and the caller goes on
  // with an empty packet.
  types::RtpPacket Receive() {
    // Larger than the 1500 bytes a stream takes in one datagram, so the packets of these tests are
    // not cut.
    char buf[2048];
    sock->SetReadDeadline(base::Clock::now() + 5s);
    auto got = sock->ReadFrom(buf, sizeof buf);
    if (!got.ok()) {
      ADD_FAILURE() << "peer read: " << got.error().Message();
      return {};
    }
    auto p = UnmarshalRtp(reinterpret_cast<uint8_t*>(buf), got->n);
    if (!p.ok()) ADD_FAILURE() << "peer parse: " << p.error().Message();
    return p.ok() ? *p : types::RtpPacket{};
  }
  // ASSERT leaves the enclosing function by a plain return, so it needs a void one, and a failed
  // send ends Send but not the test that called it.
  void Send(const Bytes& b, const types::UDPAddr& to) {
    auto r = sock->WriteTo(reinterpret_cast<const char*>(b.data()), b.size(), to);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
};

// The address is kept beside the stream because the stream gives out its local port alone, and
// after Close that port reads 0.
struct Leg {
  std::shared_ptr<RtpStream> stream;
  types::UDPAddr addr;
};

// One id serves as both the stream's and the call's, so a test that looks the leg up in the
// statistics finds it under callID.
Leg newLeg(const std::string& callID = "call-1@pbx", base::Logger log = base::Logger()) {
  auto sock = base::LoopbackUdp();
  auto addr = sock->LocalAddr();
  return {NewRtpStream(std::move(log), std::make_shared<utils::UDPConn>(sock), "alice", "YWxpY2U", callID, callID),
          addr};
}

// A packet of 160 payload bytes, each the low byte of seq, so the payload alone tells which packet
// arrived even after its header was restamped. The steps of 160 between the tests' timestamps
// match that size.
types::RtpPacket audio(uint32_t ssrc, uint16_t seq, uint32_t ts, bool marker = false) {
  types::RtpPacket p;
  p.Header.PayloadType = 8;
  p.Header.SSRC = ssrc;
  p.Header.SequenceNumber = seq;
  p.Header.Timestamp = ts;
  p.Header.Marker = marker;
  // One contributing source shows whether the list survives the forwarding, and adds 4 bytes to
  // the 12 of the fixed header.
  p.Header.CSRC = {77};
  p.Payload = Bytes(160, static_cast<uint8_t>(seq));
  return p;
}

base::Context bg() { return base::Context::Background(); }

// With no telephone event in between, the output numbers equal the input ones, even where the own
// source changes. The marker follows change notices: the one set on the first input packet is
// cleared, and a new input source alone does not set it.
TEST(RtpStream, ForwardedAudioIsRestampedAcrossSourceChangesAndChangeNotices) {
  Peer pbx;
  auto leg = newLeg();
  ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
  EXPECT_TRUE(leg.stream->IsReady());

  struct Step {
    const char* name;
    bool notify;
    types::RtpPacket in;
    bool wantNewSource;
    bool wantMarker;
    uint16_t wantSeq;
  };
  const Step steps[] = {
      {"first packet keeps the own source, marker cleared", false, audio(0xA, 10, 1000, true), false, false, 10},
      {"same source continues", false, audio(0xA, 11, 1160), false, false, 11},
      {"a new input source draws a new own source, no marker", false, audio(0xB, 500, 9000), true, false, 500},
      {"a change notice draws a new source and sets the marker", true, audio(0xB, 501, 9160), true, true, 501},
      {"the notice is consumed", false, audio(0xB, 502, 9320), false, false, 502},
  };
  uint32_t lastSource = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Given just before the write, so it bears on this step's packet; the step after it has no
    // notice and must keep the source just drawn.
    if (s.notify) leg.stream->NotifyStreamChange();
    const auto before = s.in;
    ASSERT_TRUE(leg.stream->Write(bg(), s.in).ok());
    EXPECT_EQ(s.in, before);  // the caller's packet is untouched
    auto got = pbx.Receive();
    // Zero stands for no packet seen yet: the first step has nothing to compare with, so its
    // wantNewSource goes unchecked.
    if (lastSource != 0) {
      EXPECT_EQ(got.Header.SSRC != lastSource, s.wantNewSource);
    }
    lastSource = got.Header.SSRC;
    EXPECT_EQ(got.Header.Marker, s.wantMarker);
    EXPECT_EQ(got.Header.SequenceNumber, s.wantSeq);
    EXPECT_EQ(got.Header.Timestamp, s.in.Header.Timestamp);
    EXPECT_EQ(got.Header.PayloadType, 8);
    EXPECT_EQ(got.Header.CSRC, s.in.Header.CSRC);
    EXPECT_EQ(got.Payload, s.in.Payload);
  }
  EXPECT_EQ(leg.stream->GetStats()->PacketsSent(), 5u);
  // Each datagram is 12 bytes of fixed header, 4 for the one contributing source and 160 of
  // payload, 176 in all and 880 for the five.
  EXPECT_EQ(leg.stream->GetStats()->BytesTransferred(), 5u * (12 + 4 + 160));
}

// An event takes the next number and pushes later audio up by one. Audio 100 leaves as 100, the
// three events as 101 to 103, so input 101 leaves as 104 (three more); the next event is 105 and
// input 102 leaves as 106 (four more). An event repeats the timestamp of the audio sent before it:
// 8000, then 8160.
TEST(RtpStream, TelephoneEventsAreNumberedBetweenAudioPacketsWithTheEventsTimestamp) {
  Peer pbx;
  auto leg = newLeg();
  ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
  const Bytes ev = {1, 0x0A, 0x00, 0xA0};
  auto event = [&](bool marker) { ASSERT_TRUE(leg.stream->WriteTelephoneEvent(bg(), 101, ev, marker).ok()); };

  ASSERT_TRUE(leg.stream->Write(bg(), audio(0xA, 100, 8000)).ok());
  // Reading the first packet here gives the source that all later ones must share, and takes it
  // off the socket so that the table below starts at the first event.
  const uint32_t source = pbx.Receive().Header.SSRC;
  event(true);
  event(false);
  event(false);
  ASSERT_TRUE(leg.stream->Write(bg(), audio(0xA, 101, 8160)).ok());
  event(true);
  ASSERT_TRUE(leg.stream->Write(bg(), audio(0xA, 102, 8320)).ok());

  struct Want {
    uint8_t pt;
    uint16_t seq;
    uint32_t ts;
    bool marker;
  };
  const Want wants[] = {{101, 101, 8000, true}, {101, 102, 8000, false}, {101, 103, 8000, false},
                        {8, 104, 8160, false},  {101, 105, 8160, true},  {8, 106, 8320, false}};
  for (const auto& w : wants) {
    auto got = pbx.Receive();
    SCOPED_TRACE(w.seq);
    EXPECT_EQ(got.Header.PayloadType, w.pt);
    EXPECT_EQ(got.Header.SequenceNumber, w.seq);
    EXPECT_EQ(got.Header.Timestamp, w.ts);
    EXPECT_EQ(got.Header.Marker, w.marker);
    EXPECT_EQ(got.Header.SSRC, source);
    if (w.pt == 101) {
      EXPECT_EQ(got.Payload, ev);
      // The stream builds an event's header itself, so it lacks the contributing source that the
      // audio carries.
      EXPECT_TRUE(got.Header.CSRC.empty());
    }
  }
  EXPECT_EQ(leg.stream->GetStats()->PacketsSent(), 7u);
}

// The last sent number and timestamp both start at 0, so the event is numbered 0 + 1 and carries
// timestamp 0.
TEST(RtpStream, ATelephoneEventBeforeAnyAudioStartsAtOneWithTimestampZero) {
  Peer pbx;
  auto leg = newLeg();
  ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
  ASSERT_TRUE(leg.stream->WriteTelephoneEvent(bg(), 101, {5, 0x80, 0, 0}, true).ok());
  auto got = pbx.Receive();
  EXPECT_EQ(got.Header.SequenceNumber, 1);
  EXPECT_EQ(got.Header.Timestamp, 0u);
  EXPECT_TRUE(got.Header.Marker);
}

// A packet is numbered even when there is nowhere to send it. Audio 40 takes 40 and uses up the
// notice, the event takes 41, and so input 41 leaves as 42 with no marker.
TEST(RtpStream, WritesWithoutARemoteAddressFailButStillConsumeTheNotice) {
  Peer pbx;
  auto leg = newLeg();
  EXPECT_FALSE(leg.stream->IsReady());
  leg.stream->NotifyStreamChange();
  auto w = leg.stream->Write(bg(), audio(0xA, 40, 0));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(base::Is(w.error(), ErrRemoteAddressNotSet()));
  auto e = leg.stream->WriteTelephoneEvent(bg(), 101, {1, 0, 0, 0}, true);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(base::Is(e.error(), ErrRemoteAddressNotSet()));
  // Numbered but not sent: the counter follows what went out on the socket.
  EXPECT_EQ(leg.stream->GetStats()->PacketsSent(), 0u);

  ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
  EXPECT_EQ(leg.stream->GetRemotePort(), pbx.Addr().port);
  EXPECT_EQ(leg.stream->GetLocalPort(), leg.addr.port);
  ASSERT_TRUE(leg.stream->Write(bg(), audio(0xA, 41, 160)).ok());
  auto got = pbx.Receive();
  EXPECT_FALSE(got.Header.Marker);
  EXPECT_EQ(got.Header.SequenceNumber, 42);  // the failed event used a number
}

TEST(RtpStream, AReadOnASilentSocketEndsAtTheDeadlineWithNeitherPacketNorError) {
  auto leg = newLeg();
  auto [ctx, cancel] = base::WithTimeout(bg(), 100ms);
  const auto start = base::Clock::now();
  auto r = leg.stream->Read(ctx);
  const auto took = base::Clock::now() - start;
  cancel();
  // A deadline is no error: the result is ok and holds an empty optional, so a caller has to check
  // both before using the packet.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->has_value());
  // The lower bound leaves 10 ms for timer rounding; the upper one is loose, to catch a hang
  // without failing on a slow machine.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(leg.stream->GetStats()->PacketsReceived(), 0u);
}

// One read with its own time limit, with three outcomes: a packet, an empty optional when d ran
// out, or an error. The context is cancelled after the read has returned, so the cancel cannot be
// what ended it.
base::Result<std::optional<types::RtpPacket>> readWithin(RtpStream& s, base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  auto r = s.Read(ctx);
  cancel();
  return r;
}

// What a leg's sink on the media loop is handed: the sequence numbers, in order.
struct SeqSink final : types::RtpSink {
  // Runs on the media loop while the test's thread polls Count, hence the lock around seqs.
  void OnRtp(types::RtpPacket& p) override {
    base::MutexLock lock(mu);
    seqs.push_back(p.Header.SequenceNumber);
  }
  size_t Count() {
    base::MutexLock lock(mu);
    return seqs.size();
  }
  base::Mutex mu;
  std::vector<uint16_t> seqs;
};

// A STUN binding request, as a phone's ICE check or keep-alive.
Bytes stunBindingRequest() {
  // The 20 bytes of a STUN header: the type, a length of 0 as no attributes follow, the magic
  // cookie, and the 12-byte transaction id that the loop below appends.
  Bytes b = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// Both readers of the leg (Read, and the sink the bridge takes on the media
// loop) take the far end's datagrams only: from the address and port that
// SetRemoteAddress named last. Another address, another port of the far
// end's address, STUN, and anything before the first remote address are
// dropped and counted, without a log line.
TEST(RtpStream, OnlyTheRemoteAddressIsTakenAndEverythingElseIsDroppedAndCounted) {
  for (const bool onLoop : {false, true}) {
    SCOPED_TRACE(onLoop ? "sink on the media loop" : "Read");
    base::LogCapture logs;
    // Each differs from the far end in one way: sibling has its address but another port, stranger
    // another address, and moved is where the far end goes later.
    Peer pbx, sibling, moved, stranger(base::IpAddr::V4(127, 0, 0, 2));
    auto leg = newLeg("call-1@pbx", logs.Logger());
    auto sink = std::make_shared<SeqSink>();
    if (onLoop) {
      ASSERT_TRUE(leg.stream->SetSink(sink));
    }
    // The next packet the leg takes, or 0 when none came in 5 s.
    size_t taken = 0;
    // On the loop, taken is the index of the next unread entry in seqs. With Read, one call passes
    // over the dropped datagrams and comes back with the first packet it takes, so both ways give
    // the same answer.
    auto next = [&]() -> uint16_t {
      if (onLoop) {
        if (!base::Eventually([&] { return sink->Count() > taken; }, 5s)) return 0;
        base::MutexLock lock(sink->mu);
        return sink->seqs[taken++];
      }
      auto r = readWithin(*leg.stream, 5s);
      return r.ok() && r->has_value() ? (*r)->Header.SequenceNumber : 0;
    };
    auto send = [&](Peer& from, uint16_t seq) { from.Send(*MarshalRtp(audio(0x55, seq, 99)), leg.addr); };
    auto dropped = [&] { return leg.stream->GetStats()->PacketsDropped(); };

    // Before the far end is known nothing is taken.
    send(pbx, 1);
    // The drop has to be seen before the remote address is set, or packet 1 would come from a
    // known sender and be taken. The loop drops it unasked, so the count is polled; without a sink
    // nothing is read until a Read is made, so one is made and left to run out.
    if (onLoop) {
      EXPECT_TRUE(base::Eventually([&] { return dropped() == 1; }));
    } else {
      auto r = readWithin(*leg.stream, 100ms);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(dropped(), 1u);

    ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
    send(stranger, 2);
    send(sibling, 3);
    pbx.Send(stunBindingRequest(), leg.addr);
    send(pbx, 4);
    EXPECT_EQ(next(), 4);  // what came before it was read and dropped
    // Packet 1 from before, then the stranger's, the sibling's and the STUN message. Packet 4 was
    // sent last, so once it is in, these have been dealt with.
    EXPECT_EQ(dropped(), 4u);

    // The far end moves (a re-INVITE): the new address is taken, the old one dropped.
    ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), moved.Addr()).ok());
    send(pbx, 5);
    send(moved, 6);
    EXPECT_EQ(next(), 6);
    EXPECT_EQ(dropped(), 5u);

    EXPECT_EQ(leg.stream->GetStats()->PacketsReceived(), 2u);
    EXPECT_EQ(logs.Count(base::Level::Error), 0u);
    if (onLoop) {
      // Once this returns the sink is not called again, which is why seqs can be read next without
      // its lock.
      ASSERT_TRUE(leg.stream->SetSink(nullptr));
      EXPECT_EQ(sink->seqs, (std::vector<uint16_t>{4, 6}));
    }
    EXPECT_TRUE(leg.stream->Close(bg()).ok());
  }
}

// A flood of datagrams that are no RTP from the far end's own address: each
// is refused, and a few lines a second say so, not one line each.
TEST(RtpStream, AFloodOfGarbageWritesAFewLinesNotOneEach) {
  base::LogCapture logs;
  Peer pbx;
  auto leg = newLeg("call-1@pbx", logs.Logger());
  auto sink = std::make_shared<SeqSink>();
  ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
  ASSERT_TRUE(leg.stream->SetSink(sink));
  // 200 batches, each followed by one good packet. Waiting after each keeps the unread datagrams
  // few, so that the socket's buffer does not overflow and lose some.
  constexpr int kGarbage = 20000, kBatch = 100;
  const Bytes garbage = {0x80, 0x08, 0x00};  // shorter than a header
  for (int sent = 0; sent < kGarbage; sent += kBatch) {
    for (int i = 0; i < kBatch; ++i) pbx.Send(garbage, leg.addr);
    // A good packet after each batch: once it is in, the batch was read.
    const size_t before = sink->Count();
    pbx.Send(*MarshalRtp(audio(0x55, static_cast<uint16_t>(sent), 99)), leg.addr);
    ASSERT_TRUE(base::Eventually([&] { return sink->Count() > before; }));
  }
  // With the sink gone the loop reads no more for this leg, so the lines counted next are final.
  ASSERT_TRUE(leg.stream->SetSink(nullptr));
  const size_t lines = logs.Count("Failed to unmarshal RTP packet");
  EXPECT_GE(lines, 1u);
  // The limit works by time, so the number of lines grows with how long the run takes; 300 is
  // generous for that and still far below the 20000 datagrams refused.
  EXPECT_LE(lines, 300u);
  EXPECT_EQ(logs.Entries().size(), lines + 1);  // and the "Remote address set" line
  EXPECT_TRUE(leg.stream->Close(bg()).ok());
}

TEST(RtpStream, EachReadKeepsToItsOwnDeadlineWhateverTheReadsBeforeIt) {
  Peer pbx;
  auto leg = newLeg();
  ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
  const auto sent = *MarshalRtp(audio(0x55, 7, 99));
  // A short read first, then a long one that outlasts the short deadline:
  // the packet sent after that deadline still arrives in the long read.
  pbx.Send(sent, leg.addr);
  auto first = readWithin(*leg.stream, 200ms);
  ASSERT_TRUE(first.ok() && first->has_value());
  // Sent 400 ms on, past the 200 ms deadline that the first read left on the socket. The socket
  // may time out in the middle of the second read, which then has to set a later deadline and go
  // on waiting.
  std::thread late([&] {
    std::this_thread::sleep_for(400ms);
    pbx.Send(sent, leg.addr);
  });
  auto second = readWithin(*leg.stream, 20s);
  // Joined before the checks, because an ASSERT that returned with the thread still joinable would
  // end the whole program.
  late.join();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(second->has_value());
  // Then a read shorter than the one before ends by its own deadline.
  const auto start = base::Clock::now();
  // The socket may still hold the 20 s deadline of the read before, so this read has to bring it
  // forward; the 10 s bound below tells the two apart.
  auto third = readWithin(*leg.stream, 100ms);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third->has_value());
  EXPECT_LT(base::Clock::now() - start, 10s);
}

// These come from the set remote address and are not STUN, so they pass the sender's check and
// reach the size check or the parser. Unlike a datagram from a stranger, which a read passes over,
// each ends its read with an error.
TEST(RtpStream, BadDatagramsAreRefusedWithoutCounting) {
  Peer pbx;
  auto leg = newLeg();
  ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
  const Bytes good = *MarshalRtp(audio(1, 2, 3));
  Bytes padded = good;
  // Sets the padding bit, which makes the last byte the padding's length: 200, where the payload
  // has 160 bytes.
  padded[0] |= 0x20;
  padded.back() = 200;  // more padding than payload
  Bytes csrc = good;
  // A count of 15 asks for a header of 12 + 15 * 4 = 72 bytes, and the datagram is cut to 20.
  csrc[0] |= 0x0F;
  csrc.resize(20);  // claims 15 contributing sources
  Bytes random(64);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 37 + 11);  // version 0
  const std::pair<const char*, Bytes> cases[] = {
      {"two bytes", {0x80, 0x08}},
      {"truncated header", Bytes(good.begin(), good.begin() + 11)},
      {"bad padding", padded},
      {"contributing sources beyond the datagram", csrc},
      {"oversized datagram", Bytes(1600, 0x80)},
      {"random bytes", random},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    pbx.Send(data, leg.addr);
    auto r = readWithin(*leg.stream, 5s);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_EQ(leg.stream->GetStats()->PacketsReceived(), 0u);
  // A good datagram on the same leg shows that the errors before it left the stream able to read.
  pbx.Send(good, leg.addr);
  auto r = readWithin(*leg.stream, 5s);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(leg.stream->GetStats()->PacketsReceived(), 1u);
  // The byte count covers what was sent, so a received packet leaves it at 0.
  EXPECT_EQ(leg.stream->GetStats()->BytesTransferred(), 0u);
}

TEST(RtpStream, CloseWakesABlockedReadAndEndsEveryOperation) {
  testing::TestMeter meter;
  Peer pbx;
  auto leg = newLeg();
  ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
  EXPECT_EQ(meter.Collect().count("call-1@pbx"), 1u);

  base::Signal readDone;
  base::Error readErr;
  // readErr is written before the signal and read after the join, so the two threads do not touch
  // it at the same time.
  std::thread reader([&] {
    auto r = leg.stream->Read(bg());  // no deadline: only Close ends it
    if (!r.ok()) readErr = r.error();
    readDone.Set();
  });
  // Gives the reader time to block in the socket; a read that had already ended would make this
  // wait succeed.
  EXPECT_FALSE(readDone.WaitFor(50ms));
  ASSERT_TRUE(leg.stream->Close(bg()).ok());
  ASSERT_TRUE(readDone.WaitFor(5s));
  reader.join();
  // The woken read fails with the socket's own error, so its identity is not checked; reads begun
  // after Close fail with ErrNoRtpConnection.
  EXPECT_FALSE(readErr.ok());

  EXPECT_FALSE(leg.stream->IsReady());
  EXPECT_EQ(leg.stream->GetLocalPort(), 0);
  EXPECT_EQ(leg.stream->GetRemotePort(), 0);
  auto r = leg.stream->Read(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrNoRtpConnection()));
  auto w = leg.stream->Write(bg(), audio(1, 1, 1));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(base::Is(w.error(), ErrRemoteAddressNotSet()));
  auto e = leg.stream->WriteTelephoneEvent(bg(), 101, {1, 0, 0, 0}, true);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(base::Is(e.error(), ErrRemoteAddressNotSet()));
  auto a = leg.stream->SetRemoteAddress(bg(), pbx.Addr());
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(base::Is(a.error(), ErrNoRtpConnection()));
  EXPECT_TRUE(leg.stream->Close(bg()).ok());  // nothing left to close
  // Close ends the statistics too, so the entry found under the call's id at the start is gone.
  EXPECT_TRUE(meter.Collect().empty());
}

TEST(RtpStream, SpansCarryTheComponentAddressAndStatus) {
  // A stream keeps the tracer it was built with, so this one has to exist before the leg is made.
  testing::TestTracer tracer;
  Peer pbx;
  auto leg = newLeg();
  ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
  ASSERT_TRUE(leg.stream->Close(bg()).ok());
  ASSERT_TRUE(leg.stream->Close(bg()).ok());
  ASSERT_FALSE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());

  auto set = tracer.Named("rtp.set_remote_address");
  ASSERT_EQ(set.size(), 2u);
  ASSERT_FALSE(set[0].attributes.empty());
  // Checked by position, since the map compared next loses the order of the attributes.
  EXPECT_EQ(set[0].attributes[0].key, "component");
  EXPECT_EQ(testing::TestTracer::Attrs(set[0]),
            (std::map<std::string, std::string>{{"component", "sip.rtp_stream"},
                                                {"address", pbx.Addr().String()},
                                                {"port", std::to_string(pbx.Addr().port)}}));
  EXPECT_EQ(set[0].status, otel::StatusCode::Ok);
  EXPECT_EQ(set[1].status, otel::StatusCode::Error);
  EXPECT_EQ(set[1].statusDescription, "no RTP connection established");
  ASSERT_FALSE(set[1].events.empty());  // the recorded error

  auto closes = tracer.Named("rtp.close");
  // The second Close had nothing left to close and still leaves a span of its own, with status Ok.
  ASSERT_EQ(closes.size(), 2u);
  for (const auto& c : closes) {
    EXPECT_EQ(c.status, otel::StatusCode::Ok);
    EXPECT_EQ(testing::TestTracer::Attrs(c), (std::map<std::string, std::string>{{"component", "sip.rtp_stream"}}));
  }
}

// Numbers are given in one locked section per packet, so two writers cannot draw the same one.
// Which thread goes first varies from run to run, so the test checks that the numbers differ and
// not their order.
TEST(RtpStream, ConcurrentAudioAndTelephoneEventsNeverShareASequenceNumber) {
  Peer pbx;
  auto leg = newLeg();
  ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
  constexpr int kAudio = 150, kEvents = 50;
  std::thread audioTask([&] {
    for (int i = 0; i < kAudio; ++i) EXPECT_TRUE(leg.stream->Write(bg(), audio(0xA, 1000 + i, i * 160)).ok());
  });
  std::thread dtmfTask([&] {
    for (int i = 0; i < kEvents; ++i)
      EXPECT_TRUE(leg.stream->WriteTelephoneEvent(bg(), 101, {1, 0, 0, 0}, i % 5 == 0).ok());
  });
  audioTask.join();
  dtmfTask.join();
  std::set<uint16_t> seqs;
  for (int i = 0; i < kAudio + kEvents; ++i) seqs.insert(pbx.Receive().Header.SequenceNumber);
  // 150 audio packets and 50 events must leave 200 different numbers; a shared one would make the
  // set smaller.
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kAudio + kEvents));
}

TEST(RtpStream, TelephoneEventsCrossWithThePbxsTypeAndNothingLeavesWhileSendingIsOff) {
  Peer pbx;
  auto leg = newLeg();
  ASSERT_TRUE(leg.stream->SetRemoteAddress(bg(), pbx.Addr()).ok());
  leg.stream->SetTelephoneEventPayloadType(96);
  // Out: the bridge's events leave with the PBX's type.
  types::RtpPacket event = audio(0x55, 1, 160);
  event.Header.PayloadType = kBridgeTelephoneEventPt;
  ASSERT_TRUE(leg.stream->Write(bg(), event).ok());
  EXPECT_EQ(pbx.Receive().Header.PayloadType, 96);
  // In: the PBX's events arrive with the bridge's type, read or pushed.
  types::RtpPacket theirs = audio(0x66, 9, 900);
  theirs.Header.PayloadType = 96;
  pbx.Send(*MarshalRtp(theirs), leg.addr);
  auto r = readWithin(*leg.stream, 5s);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->Header.PayloadType, kBridgeTelephoneEventPt);
  struct Sink : types::RtpSink {
    void OnRtp(types::RtpPacket& p) override {
      // Stored before the signal is set, so the test's thread finds the type in place once its
      // wait ends.
      pt = p.Header.PayloadType;
      got.Set();
    }
    std::atomic<int> pt{-1};
    base::Signal got;
  };
  auto sink = std::make_shared<Sink>();
  ASSERT_TRUE(leg.stream->SetSink(sink));
  pbx.Send(*MarshalRtp(theirs), leg.addr);
  ASSERT_TRUE(sink->got.WaitFor(5s));
  EXPECT_EQ(sink->pt.load(), kBridgeTelephoneEventPt);
  ASSERT_TRUE(leg.stream->SetSink(nullptr));

  // Sending off: audio is dropped quietly, an event is refused; then on again.
  leg.stream->SetSending(false);
  EXPECT_TRUE(leg.stream->Write(bg(), audio(0x55, 2, 320)).ok());
  EXPECT_TRUE(base::Is(leg.stream->WriteTelephoneEvent(bg(), 96, {1, 0, 0, 160}, true).error(), ErrSendingOff()));
  leg.stream->SetSending(true);
  // A PBX that took no events gets none of the bridge's.
  leg.stream->SetTelephoneEventPayloadType(-1);
  // Succeeds although nothing is sent: the bridge forwards events without knowing whether the PBX
  // took them.
  EXPECT_TRUE(leg.stream->Write(bg(), event).ok());
  ASSERT_TRUE(leg.stream->Write(bg(), audio(0x55, 3, 480)).ok());
  // Had audio 2 or either refused event gone out, it would be first in the socket; the payload,
  // filled with the packet's number, shows it is packet 3.
  auto next = pbx.Receive();
  EXPECT_EQ(next.Header.PayloadType, 8);
  EXPECT_EQ(next.Payload, Bytes(160, 3)) << "the first packet after the pause is the third";
  (void)leg.stream->Close(bg());
}

TEST(RtcpStream, CompoundPacketsTravelBetweenTwoStreams) {
  auto sa = base::LoopbackUdp(), sb = base::LoopbackUdp();
  auto a = NewRtcpStream(base::Logger(), std::make_shared<utils::UDPConn>(sa));
  auto b = NewRtcpStream(base::Logger(), std::make_shared<utils::UDPConn>(sb));
  EXPECT_FALSE(a->IsReady());
  // The missing address is reported even for an empty list of packets.
  auto w = a->Write(bg(), {});
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(base::Is(w.error(), ErrRemoteAddressNotSet()));
  ASSERT_TRUE(a->SetRemoteAddress(sb->LocalAddr()).ok());
  ASSERT_TRUE(b->SetRemoteAddress(sa->LocalAddr()).ok());
  EXPECT_TRUE(a->IsReady());
  EXPECT_EQ(a->GetRemotePort(), sb->LocalAddr().port);
  EXPECT_EQ(b->GetLocalPort(), sb->LocalAddr().port);

  // The third and fourth bytes give a packet's length in 32-bit words less one: 1 means 8 bytes
  // and 2 means 12. Read relies on them to split the 20-byte datagram back into these two.
  const std::vector<types::RtcpPacket> packets = {{{0x80, 201, 0x00, 0x01, 1, 2, 3, 4}},
                                                  {{0x81, 202, 0x00, 0x02, 1, 2, 3, 4, 1, 1, 'x', 0}}};
  ASSERT_TRUE(a->Write(bg(), packets).ok());
  auto [ctx, cancel] = base::WithTimeout(bg(), 5s);
  auto got = b->Read(ctx);
  cancel();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, packets);

  // A silent socket: no packets, no error, at the deadline.
  auto [ctx2, cancel2] = base::WithTimeout(bg(), 50ms);
  got = b->Read(ctx2);
  cancel2();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  // Only the far end's: a stranger's compound packet is dropped.
  auto stranger = base::LoopbackUdp();
  // The same well-formed packets as before, so the sender's address is the one reason left to drop
  // them.
  auto strangers = *MarshalRtcp(packets);
  ASSERT_TRUE(
      stranger->WriteTo(reinterpret_cast<const char*>(strangers.data()), strangers.size(), sb->LocalAddr()).ok());
  auto [ctx4, cancel4] = base::WithTimeout(bg(), 100ms);
  got = b->Read(ctx4);
  cancel4();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  // Bytes that are not RTCP.
  const char junk[] = {0x00, 0x01, 0x02};
  ASSERT_TRUE(sa->WriteTo(junk, sizeof junk, sb->LocalAddr()).ok());
  auto [ctx3, cancel3] = base::WithTimeout(bg(), 5s);
  got = b->Read(ctx3);
  cancel3();
  EXPECT_FALSE(got.ok());

  ASSERT_TRUE(b->Close().ok());
  // A second Close finds no socket and succeeds.
  EXPECT_TRUE(b->Close().ok());
  EXPECT_FALSE(b->IsReady());
  EXPECT_EQ(b->GetLocalPort(), 0);
  auto r = b->Read(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrNoRtcpConnection()));
  auto s = b->SetRemoteAddress(sa->LocalAddr());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), ErrNoRtcpConnection()));
}

}  // namespace
}  // namespace calvox::media::stream
