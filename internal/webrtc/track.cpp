/*
 * Carries call audio between a bridge and the browser's tracks, and RTCP out to its transport.
 * Incoming datagrams are pulled by Read and ReadInto or pushed to a sink; both ways pass through
 * acceptDatagram, which checks, retypes and counts them. Outgoing packets go through number, which
 * picks the payload type and takes the next sequence number and timestamp, then through send,
 * which rewrites the header and hands the bytes to the local track. Methods copy the shared
 * pointers they need under mu_ and call tracks, senders and transports after releasing it, so a
 * concurrent Close cannot free an object in use.
 */
#include "internal/webrtc/track.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "internal/media/rtp.hpp"
#include "internal/media/stats.hpp"
#include "pkg/base/strings.hpp"

namespace calvox::webrtc {

// What the SIP side's reader leaves after each datagram is room enough.
static_assert(media::kDatagramRoom >= kRtpTrailerRoom);

uint32_t OpusSamples(const std::vector<uint8_t>& payload) { return OpusSamples(payload.data(), payload.size()); }

// The top five bits of the first byte choose the frame length at 48 kHz, the low two the frame
// count, and the result is their product. For 0xFC, config is 31 and the count code 0: one frame
// of 960 samples. For 0x0B followed by 0x03, config is 1 (960) and the code 3, so the second byte
// gives 3 frames and the result is 2880.
uint32_t OpusSamples(const uint8_t* payload, size_t len) {
  if (len == 0) return 960;
  uint8_t toc = payload[0];
  unsigned config = toc >> 3;
  uint32_t frame;
  if (config < 12) {
    static const uint32_t silk[] = {480, 960, 1920, 2880};
    frame = silk[config % 4];
  } else if (config < 16) {
    // Configs 12 to 15 know just two lengths, 10 ms and 20 ms, so parity decides.
    frame = config % 2 == 0 ? 480 : 960;
  } else {
    static const uint32_t celt[] = {120, 240, 480, 960};
    frame = celt[config % 4];
  }
  uint32_t frames;
  switch (toc & 0x3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      // Code 3 keeps its count in the low six bits of the second byte; the upper two are flags and
      // are masked off. A packet cut short after the first byte counts as one frame.
      frames = len > 1 ? (payload[1] & 0x3f) : 1;
      break;
  }
  return frame * frames;
}

RtpStream::RtpStream(std::shared_ptr<LocalTrack> localTrack, std::shared_ptr<RtpSender> sender,
                     std::shared_ptr<types::MediaStats> stats)
    : localTrack_(std::move(localTrack)), sender_(std::move(sender)), stats_(std::move(stats)) {}

std::shared_ptr<RtpStream> NewWebRtcRtpStream(std::shared_ptr<LocalTrack> localTrack, std::shared_ptr<RtpSender> sender,
                                              const std::string& userName, const std::string& userHash,
                                              const std::string& streamID, const std::optional<std::string>& callID) {
  return std::make_shared<RtpStream>(std::move(localTrack), std::move(sender),
                                     media::NewStreamStatsWithMetrics(userName, userHash, streamID, callID));
}

// Can be called again: the references are empty by then and the detach has nothing to do. stats_
// is closed but kept, so GetStats still returns it afterwards.
base::Result<void> RtpStream::Close(const base::Context&) {
  base::MutexLock order(sinkMu_);
  std::shared_ptr<RemoteTrack> track;
  {
    base::WriterLock lock(mu_);
    if (stats_) stats_->Close();
    localTrack_.reset();
    track = std::move(remoteTrack_);
    remoteTrack_.reset();
    ready_.store(false, std::memory_order_release);
    sender_.reset();
    receiver_.reset();
  }
  // Runs after mu_ is released because taking the handler off waits for a call still inside it,
  // and a sink that calls back into this stream at that moment may need mu_.
  if (sink_ != nullptr) (void)attachSink(track, nullptr);
  sink_ = nullptr;
  return {};
}

void RtpStream::Drop() {
  base::ReaderLock lock(mu_);
  if (stats_) stats_->AddDropped();
}

// Matches the track's MIME type against the supported names without regard to case, so
// "audio/pcma" and "audio/PCMA" give the same codec. Empty without a remote track or for an
// unlisted type.
types::Codec RtpStream::GetCodec() {
  std::shared_ptr<RemoteTrack> track;
  {
    base::ReaderLock lock(mu_);
    track = remoteTrack_;
  }
  if (track == nullptr) return "";
  const std::string mime = track->MimeType();
  for (const auto& c : types::SupportedCodecs) {
    if (base::EqualFoldASCII(mime, "audio/" + c)) return c;
  }
  return "";
}

// Asks the sender each time instead of storing the port, as the selected pair can change; 0 means
// no sender or no pair yet.
int64_t RtpStream::GetLocalPort() {
  std::shared_ptr<RtpSender> sender;
  {
    base::ReaderLock lock(mu_);
    sender = sender_;
  }
  if (sender == nullptr) return 0;
  auto ports = sender->SelectedPorts();
  return ports.has_value() ? ports->first : 0;
}

int64_t RtpStream::GetRemotePort() {
  std::shared_ptr<RtpSender> sender;
  {
    base::ReaderLock lock(mu_);
    sender = sender_;
  }
  if (sender == nullptr) return 0;
  auto ports = sender->SelectedPorts();
  return ports.has_value() ? ports->second : 0;
}

std::shared_ptr<types::MediaStats> RtpStream::GetStats() {
  base::ReaderLock lock(mu_);
  return stats_;
}

bool RtpStream::IsReady() { return ready_.load(std::memory_order_acquire); }

// The flag waits for the next stamped packet, which gets the marker bit even if its SSRC is
// unchanged. The numbering itself goes on without a jump.
void RtpStream::NotifyStreamChange() {
  base::WriterLock lock(mu_);
  streamChanged_ = true;
}

// An empty optional stands for a passed deadline or a cancelled context, as ReadInto's false does;
// errors are passed on.
base::Result<std::optional<types::RtpPacket>> RtpStream::Read(const base::Context& ctx) {
  types::RtpPacket p;
  auto got = ReadInto(ctx, p);
  if (!got.ok()) return got.error();
  if (!*got) return std::optional<types::RtpPacket>();
  return std::optional<types::RtpPacket>(std::move(p));
}

base::Result<bool> RtpStream::ReadInto(const base::Context& ctx, types::RtpPacket& out) {
  std::shared_ptr<RemoteTrack> track;
  std::shared_ptr<types::MediaStats> stats;
  {
    base::ReaderLock lock(mu_);
    track = remoteTrack_;
    stats = stats_;
  }
  // The track is looked up once per call, so a track set while this call waits is seen by the next
  // call.
  if (track == nullptr) return base::New("remote track not initialized");
  const base::TimePoint deadline = ctx.DeadlineOr();
  for (;;) {
    // Slices of at most 100 ms, so that a cancelled context is noticed too.
    base::TimePoint now = base::Clock::now();
    if (now >= deadline || !ctx.Err().ok()) return false;
    // With 250 ms left, the waits are 100, 100 and 50 ms, and the context is asked again before
    // each.
    base::TimePoint until = std::min(deadline, now + std::chrono::milliseconds(100));
    auto got = track->ReadRtp(until);
    if (!got.ok()) return got.error();
    if (!got->has_value()) continue;
    const std::vector<uint8_t>& d = **got;
    // A datagram that does not parse is skipped and the wait goes on towards the same deadline, so
    // one bad datagram does not end the read.
    if (acceptDatagram(*track, d.data(), d.size(), out, stats.get())) return true;
  }
}

bool RtpStream::acceptDatagram(RemoteTrack& track, const uint8_t* data, size_t len, types::RtpPacket& out,
                               types::MediaStats* stats) {
  if (!media::ParseRtp(data, len, out).ok()) return false;  // not RTP after all: dropped
  // The browser's telephone events go on with the SIP side's payload type.
  int te = track.TelephoneEventPayloadType();
  // Changes the parsed record alone; the received bytes stay as they were. A type of -1 means the
  // browser has no telephone events and nothing is mapped.
  if (te >= 0 && out.Header.PayloadType == te) out.Header.PayloadType = kSipTelephoneEventPt;
  if (stats != nullptr) {
    stats->AddReceived();
    stats->AddReceivedBytes(len);
  }
  return true;
}

bool RtpStream::acceptDatagram(RemoteTrack& track, uint8_t* data, size_t len, size_t cap, types::RtpDatagram& out,
                               types::MediaStats* stats) {
  auto layout = media::ScanRtp(data, len);
  if (!layout.ok()) return false;  // not RTP after all: dropped
  int te = track.TelephoneEventPayloadType();
  // The second header byte holds the marker in its top bit, so it is masked before comparing: 0xFE
  // is type 126 with the marker set.
  if (te >= 0 && (data[1] & 0x7F) == te) media::SetRtpPayloadType(data, kSipTelephoneEventPt);
  if (stats != nullptr) {
    stats->AddReceived();
    stats->AddReceivedBytes(len);
  }
  // The record points into data without copying, so it is valid only as long as that buffer.
  out = types::RtpDatagram{data, len, cap, layout->PayloadOffset, layout->PayloadLen};
  return true;
}

// Called with sinkMu_ held and mu_ free. Without a track a null sink succeeds and a real one is
// refused, which is why SetSink before SetRemoteTrack returns false and remembers nothing.
bool RtpStream::attachSink(const std::shared_ptr<RemoteTrack>& track, const std::shared_ptr<types::RtpSink>& sink) {
  if (track == nullptr) return sink == nullptr;
  if (sink == nullptr) return track->SetDatagramHandler(nullptr);
  std::shared_ptr<types::MediaStats> stats;
  {
    base::ReaderLock lock(mu_);
    // The handler keeps this object for its whole life, so the receiving thread counts packets
    // without taking mu_.
    stats = stats_;
  }
  // The handler runs on one thread at a time. It holds the track only
  // weakly, as the track holds it.
  auto weak = std::weak_ptr<RemoteTrack>(track);
  if (sink->TakesDatagrams()) {
    // The datagram goes on in the buffer it was unprotected in.
    return track->SetDatagramHandler([weak, sink, stats](uint8_t* d, size_t n, size_t cap) {
      auto t = weak.lock();
      types::RtpDatagram datagram;
      if (t != nullptr && acceptDatagram(*t, d, n, cap, datagram, stats.get())) sink->OnDatagram(datagram);
    });
  }
  // Its record is reused for every packet.
  return track->SetDatagramHandler(
      [weak, sink, stats, packet = std::make_shared<types::RtpPacket>()](uint8_t* d, size_t n, size_t) {
        // The record is held through a shared pointer, so copies of the handler use the same one.
        // The next packet overwrites it: a sink that needs it after OnRtp returns must copy it.
        auto t = weak.lock();
        if (t != nullptr && acceptDatagram(*t, d, n, *packet, stats.get())) sink->OnRtp(*packet);
      });
}

bool RtpStream::SetSink(std::shared_ptr<types::RtpSink> sink) {
  // Held to the end so that SetRemoteTrack and Close cannot swap the track between its lookup here
  // and the attach, which would leave the sink on a track no longer in use.
  base::MutexLock order(sinkMu_);
  std::shared_ptr<RemoteTrack> track;
  {
    base::ReaderLock lock(mu_);
    track = remoteTrack_;
  }
  if (sink == nullptr) {
    sink_ = nullptr;
    return attachSink(track, nullptr);
  }
  if (sink == sink_) return true;  // still attached: SetRemoteTrack drops a sink it cannot move
  // On refusal sink_ stays unchanged; it is set only after the handler is in place.
  if (!attachSink(track, sink)) return false;
  sink_ = std::move(sink);
  return true;
}

base::Result<void> RtpStream::SetRemoteAddress(const base::Context&, const types::UDPAddr& addr) {
  base::WriterLock lock(mu_);
  remoteAddr_ = addr;
  return {};
}

RtpStream::Stamp RtpStream::updatePacket(const types::RtpPacket& in) {
  base::WriterLock lock(mu_);
  return updatePacketLocked(in.Header.SSRC, in.Header.Marker, in.Payload.data(), in.Payload.size());
}

// Ignores the source's own sequence number and timestamp and hands out the stream's, so a switch
// from one source to another leaves no gap. At 8000 Hz packets get timestamps 0, 160, 320 and so
// on, with sequence numbers 0, 1, 2.
RtpStream::Stamp RtpStream::updatePacketLocked(uint32_t ssrc, bool marker, const uint8_t* payload, size_t payloadLen) {
  if (!initialized_ || ssrc != prevSsrc_ || streamChanged_) {
    ssrc_ = ssrc;
    prevSsrc_ = ssrc;
    initialized_ = true;
    streamChanged_ = false;
    marker = true;
  }
  // Taken before the counters move: the step added below is this packet's duration and so places
  // the next one. Both counters wrap, the sequence number from 65535 to 0, as RTP expects.
  Stamp st{ssrc_, SeqNum, Timestamp, marker};
  SeqNum = static_cast<uint16_t>(SeqNum + 1);
  // One fiftieth of the rate is 20 ms: 160 at 8000, 960 at 48000. At 48000 the payload itself
  // tells the duration, unless it is empty.
  uint32_t step = clockRate_ == 48000 && payloadLen != 0 ? OpusSamples(payload, payloadLen) : clockRate_ / 50;
  Timestamp = Timestamp + step;
  return st;
}

base::Result<std::optional<RtpStream::Outgoing>> RtpStream::number(uint8_t pt, uint32_t ssrc, bool marker,
                                                                   const uint8_t* payload, size_t payloadLen) {
  // Towards the browser: A-law as 8, the SIP side's telephone events with the
  // browser's payload type; anything else would be noise to it.
  Outgoing o;
  int outPt = -1;
  std::optional<Stamp> stamped;
  {
    // Audio is numbered in the same section: one lock per packet.
    base::WriterLock lock(mu_);
    o.track = localTrack_;
    o.stats = stats_;
    if (o.track != nullptr && pt == 8) {
      outPt = 8;
      stamped = updatePacketLocked(ssrc, marker, payload, payloadLen);
    }
  }
  if (o.track == nullptr) return base::New("local track not initialized");
  // Asked outside mu_, which is a leaf lock, so events need a second locked section for their
  // stamp.
  if (pt == kSipTelephoneEventPt) outPt = o.track->TelephoneEventPayloadType();
  // Returns before a stamp is taken, so a packet that is left out uses up no sequence number and
  // the browser sees no loss.
  if (outPt < 0) return std::optional<Outgoing>();
  if (!stamped.has_value()) {
    base::WriterLock lock(mu_);
    stamped = updatePacketLocked(ssrc, marker, payload, payloadLen);
  }
  o.payloadType = static_cast<uint8_t>(outPt);
  o.stamp = *stamped;
  return std::optional<Outgoing>(std::move(o));
}

base::Result<void> RtpStream::send(const Outgoing& o, uint8_t* buf, size_t len, size_t cap) {
  // On the wire: the one SSRC the answer announced.
  media::RestampRtp(buf, o.track->Ssrc(), o.stamp.SequenceNumber, o.stamp.Timestamp, o.stamp.Marker);
  media::SetRtpPayloadType(buf, o.payloadType);
  // Counted only once the track has accepted the packet, and by its plain length, without the
  // protection added after it.
  if (auto r = o.track->WriteRtp(buf, len, cap); !r.ok()) return r.error();
  if (o.stats) {
    o.stats->AddSent();
    o.stats->AddSentBytes(len);
  }
  return {};
}

namespace {
// A writer thread's buffer for a packet that has no room of its own.
std::vector<uint8_t>& writeBuffer(size_t len) {
  thread_local std::vector<uint8_t> buf;
  // Grows to the largest packet this thread has written and does not shrink. A 172-byte packet
  // needs 188 bytes. The contents last until the same thread's next write.
  if (buf.size() < len + kRtpTrailerRoom) buf.resize(len + kRtpTrailerRoom);
  return buf;
}
}  // namespace

base::Result<void> RtpStream::Write(const base::Context&, const types::RtpPacket& packet) {
  const auto& h = packet.Header;
  auto o = number(h.PayloadType, h.SSRC, h.Marker, packet.Payload.data(), packet.Payload.size());
  if (!o.ok()) return o.error();
  // A payload type the browser does not take is success, not an error, so the bridge carries on.
  if (!o->has_value()) return {};
  std::vector<uint8_t>& buf = writeBuffer(media::RtpMarshalSize(packet));
  auto n = media::MarshalRtpTo(packet, buf.data(), buf.size());
  if (!n.ok()) return n.error();
  return send(**o, buf.data(), *n, buf.size());
}

base::Result<void> RtpStream::WriteDatagram(const base::Context&, types::RtpDatagram& d) {
  auto o = number(d.PayloadType(), d.SSRC(), d.Marker(), d.Payload(), d.PayloadLen);
  if (!o.ok()) return o.error();
  if (!o->has_value()) return {};
  // The subtraction is unsigned and relies on Cap being at least Len. With 172 bytes in a buffer
  // of 188 the packet is just able to go out in place, and the caller's bytes are changed; with
  // less room they stay intact.
  if (d.Cap - d.Len >= kRtpTrailerRoom) return send(**o, d.Data, d.Len, d.Cap);
  std::vector<uint8_t>& buf = writeBuffer(d.Len);
  std::memcpy(buf.data(), d.Data, d.Len);
  return send(**o, buf.data(), d.Len, buf.size());
}

// Sends nothing and reports success; telephone events reach the browser as packets of type 101
// through Write or WriteDatagram.
base::Result<void> RtpStream::WriteTelephoneEvent(const base::Context&, uint8_t, const std::vector<uint8_t>&, bool) {
  return {};
}

void RtpStream::SetRemoteTrack(std::shared_ptr<RemoteTrack> track) {
  base::MutexLock order(sinkMu_);
  std::shared_ptr<RemoteTrack> old;
  {
    base::WriterLock lock(mu_);
    // A track that reports no rate leaves the earlier one in force, as a zero would stop the
    // timestamps.
    if (track != nullptr && track->ClockRate() != 0) clockRate_ = track->ClockRate();
    old = std::exchange(remoteTrack_, track);
    ready_.store(localTrack_ != nullptr && remoteTrack_ != nullptr, std::memory_order_release);
  }
  // The old track is detached before the new one is attached, so the sink is not fed by two
  // threads at once.
  if (sink_ == nullptr || old == track) return;
  (void)attachSink(old, nullptr);
  // A track that cannot push leaves the sink without packets: its reader
  // sees no packet and goes back to reading.
  if (!attachSink(track, sink_)) sink_ = nullptr;
}

// Only keeps the object alive until Close or the next call; nothing here looks inside it.
void RtpStream::SetReceiver(std::shared_ptr<void> receiver) {
  base::WriterLock lock(mu_);
  receiver_ = std::move(receiver);
}

void RtpStream::SetLocalAddress(const types::UDPAddr& addr) {
  base::WriterLock lock(mu_);
  localAddr_ = addr;
}

void RtpStream::SetClockRate(uint32_t clockRate) {
  base::WriterLock lock(mu_);
  clockRate_ = clockRate;
}

// Track, sender and readiness change in one section, so number sees either the old track or the
// new. The counters are left alone and the numbering continues across the swap.
void RtpStream::ReplaceLocalTrack(std::shared_ptr<LocalTrack> track, std::shared_ptr<RtpSender> sender) {
  base::WriterLock lock(mu_);
  localTrack_ = std::move(track);
  ready_.store(localTrack_ != nullptr && remoteTrack_ != nullptr, std::memory_order_release);
  sender_ = std::move(sender);
}

RtcpStream::RtcpStream(std::shared_ptr<RtcpTransport> connection, std::shared_ptr<RtpSender> sender)
    : connection_(std::move(connection)), sender_(std::move(sender)) {}

std::shared_ptr<RtcpStream> NewWebRtcRtcpStream(std::shared_ptr<RtcpTransport> connection,
                                                std::shared_ptr<RtpSender> sender) {
  return std::make_shared<RtcpStream>(std::move(connection), std::move(sender));
}

// From here on IsReady is false and Write returns an error, while a Write that already copied the
// connection can finish.
base::Result<void> RtcpStream::Close() {
  base::WriterLock lock(mu_);
  connection_.reset();
  sender_.reset();
  return {};
}

int64_t RtcpStream::GetLocalPort() {
  base::ReaderLock lock(mu_);
  return localAddr_.has_value() ? localAddr_->port : 0;
}

int64_t RtcpStream::GetRemotePort() {
  base::ReaderLock lock(mu_);
  return remoteAddr_.has_value() ? remoteAddr_->port : 0;
}

bool RtcpStream::IsReady() {
  base::ReaderLock lock(mu_);
  return connection_ != nullptr && sender_ != nullptr;
}

// Incoming RTCP is not delivered here: the result is an empty list at once, without waiting, or
// the context's error if it has ended.
base::Result<std::vector<types::RtcpPacket>> RtcpStream::Read(const base::Context& ctx) {
  if (auto err = ctx.Err(); !err.ok()) return err;
  return std::vector<types::RtcpPacket>();
}

base::Result<void> RtcpStream::SetRemoteAddress(const types::UDPAddr& addr) {
  base::WriterLock lock(mu_);
  remoteAddr_ = addr;
  return {};
}

void RtcpStream::SetLocalAddress(const types::UDPAddr& addr) {
  base::WriterLock lock(mu_);
  localAddr_ = addr;
}

base::Result<void> RtcpStream::Write(const base::Context&, const std::vector<types::RtcpPacket>& packets) {
  std::shared_ptr<RtcpTransport> conn;
  {
    base::ReaderLock lock(mu_);
    conn = connection_;
  }
  if (conn == nullptr) return base::New("connection not initialized");
  // Marshalled into a local buffer with no lock held, which the transport may then change, as
  // WriteRtcp takes it by non-const reference.
  auto d = media::MarshalRtcp(packets);
  if (!d.ok()) return d.error();
  return conn->WriteRtcp(*d);
}

}  // namespace calvox::webrtc
