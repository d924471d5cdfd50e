#include "internal/media/stream/stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/media/epoll_poll.hpp"
#include "internal/media/loop.hpp"
#include "internal/media/rtp.hpp"
#include "internal/media/span.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/net.hpp"

namespace calvox::media::stream {

namespace {

// The low 32 bits of the wall-clock time in nanoseconds since the epoch.
uint32_t clockSsrc() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count());
}

bool isTimeout(const base::Error& err) { return base::Is(err, base::ErrIOTimeout()); }

// The read deadline for ctx: its deadline, or none.
base::TimePoint readDeadline(const base::Context& ctx) {
  auto d = ctx.Deadline();
  return d.has_value() ? *d : base::TimePoint{};
}

// One more than the largest datagram, so that a longer one shows as cut.
constexpr size_t kReadBufferSize = kMaxDatagramSize + 1;
// The receiver's, with room after the largest datagram for the other leg's
// trailer (a longer datagram still shows as longer than the largest).
constexpr size_t kReceiveBufferSize = kMaxDatagramSize + kDatagramRoom;

// Whether a datagram's sender is addr; an IPv4-mapped sender is its IPv4
// address.
bool sameSender(const base::HostAddr& from, const base::HostAddr& addr) {
  return from.port == addr.port && from.ip.Unmap() == addr.ip.Unmap();
}

// The budgets of the lines that received datagrams and relayed packets can
// cause, one per kind, shared by every leg of the process.
base::LogLimit& unparsableLines() {
  static base::LogLimit limit;
  return limit;
}
base::LogLimit& readErrorLines() {
  static base::LogLimit limit;
  return limit;
}

// A received telephone event of the PBX's payload type goes on with the bridge's.
void toBridgeTelephoneEvent(const std::atomic<int>& pbxPt, types::RtpPacket& packet) {
  if (packet.Header.PayloadType == pbxPt.load(std::memory_order_relaxed)) {
    packet.Header.PayloadType = kBridgeTelephoneEventPt;
  }
}

}  // namespace

const base::Error& ErrNoRtpConnection() {
  return base::Sentinel([] { return "no RTP connection established"; });
}
const base::Error& ErrNoRtcpConnection() {
  return base::Sentinel([] { return "no RTCP connection established"; });
}
const base::Error& ErrRemoteAddressNotSet() {
  return base::Sentinel([] { return "remote address not set"; });
}
const base::Error& ErrDatagramTooLarge() {
  return base::Sentinel([] { return "rtp: datagram larger than 1500 bytes"; });
}
const base::Error& ErrSendingOff() {
  return base::Sentinel([] { return "sending is off: the far end takes no media now"; });
}

// ---------------------------------------------------------------- RtpStream

// The leg's reader on the media loop: each datagram, as the loop reads it,
// handed to the sink in the same wake-up: in the loop's buffer, where the
// sink may rewrite it (room for a trailer follows it), when the sink takes
// datagrams; parsed into one record that is reused otherwise. It holds the
// socket's descriptor open while it watches it, so a concurrent Close shuts
// the socket down (the watch sees it readable, finds it closed and stops)
// and the descriptor is closed only once the watch is gone.
struct RtpStream::receiver {
  receiver(RtpStream& o, std::shared_ptr<base::UdpSocket> s, std::shared_ptr<types::RtpSink> k)
      : owner(o), loop(o.loop_), socket(std::move(s)), sink(std::move(k)), datagrams(sink->TakesDatagrams()) {}

  // On the loop: false ends the watch.
  bool onDatagram(const Datagram& d) REQUIRES(onLoop) {
    const ssize_t n = d.n;
    if (n < 0) {
      // A socket shut down reads as ready with nothing to take.
      if (socket->IsClosed()) return release();
      if (n == -EAGAIN || n == -EWOULDBLOCK || n == -EINTR) return true;
      // An ICMP error of an earlier send (the PBX's port not open yet) and the like.
      readErrorLines().Error(owner.log_, "RTP read error", "error", base::New(std::strerror(static_cast<int>(-n))));
      return true;
    }
    if (n == 0) return socket->IsClosed() ? release() : true;  // shut down, or an empty datagram
    owner.renew(remote);
    const base::HostAddr from = base::FromSockaddr(d.from);
    if (datagrams) {
      types::RtpDatagram datagram;
      if (auto taken = owner.take(remote, from, d.data, static_cast<size_t>(n), kReceiveBufferSize, datagram);
          taken.ok() && *taken) {
        sink->OnDatagram(datagram);
      }
    } else if (auto taken = owner.take(remote, from, d.data, static_cast<size_t>(n), packet); taken.ok() && *taken) {
      sink->OnRtp(packet);
    }
    return true;
  }
  // On the loop: lets the descriptor go (once), first out of the loop's
  // poll set, since letting it go may close it.
  bool release() REQUIRES(onLoop) {
    if (held) {
      loop.Forget(fd);
      socket->ReleaseFd();
    }
    held = false;
    return false;
  }

  // The stream that owns this receiver and outlives it.
  RtpStream& owner;
  Loop& loop;
  const OnMediaLoop onLoop{loop};
  const std::shared_ptr<base::UdpSocket> socket;
  const std::shared_ptr<types::RtpSink> sink;
  const bool datagrams;  // the sink's TakesDatagrams
  int fd GUARDED_BY(onLoop) = -1;
  bool held GUARDED_BY(onLoop) = false;
  remoteView remote GUARDED_BY(onLoop);
  types::RtpPacket packet GUARDED_BY(onLoop);
  std::unique_ptr<FdWatch> watch GUARDED_BY(onLoop);
};

RtpStream::RtpStream(base::Logger log, std::shared_ptr<types::UDPConnection> connection,
                     std::shared_ptr<StreamStats> stats, Loop& loop)
    : log_(std::move(log)),
      stats_(std::move(stats)),
      tracer_(otel::GetTracer("sip.rtp_stream")),
      loop_(loop),
      connection_(std::move(connection)),
      ssrc_(clockSsrc()) {}

RtpStream::~RtpStream() { (void)SetSink(nullptr); }

bool RtpStream::SetSink(std::shared_ptr<types::RtpSink> sink) {
  std::shared_ptr<base::UdpSocket> socket;
  if (sink != nullptr) {
    base::ReaderLock lock(mu_);
    if (connection_ != nullptr) socket = connection_->NativeSocket();
  }
  // All of it on the loop, which orders the calls and is where the receiver
  // lives: no lock of the stream's is held while the loop is waited for.
  bool taken = false;
  loop_.Run([&] {
    onLoop_.AssertHere();
    taken = setSinkOnLoop(std::move(sink), std::move(socket));
  });
  return taken;
}

bool RtpStream::setSinkOnLoop(std::shared_ptr<types::RtpSink> sink, std::shared_ptr<base::UdpSocket> socket) {
  if (receiver_ != nullptr) {
    receiver_->onLoop.AssertHere();
    // Still attached unless the socket closed under it.
    if (sink == receiver_->sink && receiver_->held) return true;
    if (receiver_->watch != nullptr) receiver_->watch->Stop();
    receiver_->watch = nullptr;
    (void)receiver_->release();
    receiver_ = nullptr;
  }
  if (sink == nullptr) return true;
  if (socket == nullptr || !socket->HoldFd()) return false;
  auto r = std::make_unique<receiver>(*this, socket, std::move(sink));
  r->onLoop.AssertHere();
  r->fd = socket->Fd();
  r->held = true;
  r->watch = FdWatch::StartDatagrams(loop_, r->fd, kReceiveBufferSize, [raw = r.get()](const Datagram& d) {
    raw->onLoop.AssertHere();
    return raw->onDatagram(d);
  });
  receiver_ = std::move(r);
  return true;
}

std::shared_ptr<RtpStream> NewRtpStream(base::Logger log, std::shared_ptr<types::UDPConnection> connection,
                                        const std::string& userName, const std::string& userHash,
                                        const std::string& streamID, const std::optional<std::string>& callID) {
  auto stats = NewStreamStatsWithMetrics(userName, userHash, streamID, callID);
  return std::make_shared<RtpStream>(std::move(log), std::move(connection), std::move(stats), Loop::For(userName));
}

void RtpStream::Drop() { stats_->AddDropped(); }

types::Codec RtpStream::GetCodec() {
  base::ReaderLock lock(mu_);
  return codec_;
}

void RtpStream::SetCodec(const types::Codec& codec) {
  base::WriterLock lock(mu_);
  codec_ = codec;
}

void RtpStream::SetSending(bool on) {
  base::WriterLock lock(mu_);
  sending_ = on;
}

void RtpStream::SetTelephoneEventPayloadType(int pt) { telephoneEventPt_.store(pt, std::memory_order_relaxed); }

void RtpStream::SetErrorInjector(std::shared_ptr<types::ErrorInjector>) {}

int64_t RtpStream::GetLocalPort() {
  base::ReaderLock lock(mu_);
  return connection_ != nullptr ? connection_->LocalAddr().port : 0;
}

int64_t RtpStream::GetRemotePort() {
  base::ReaderLock lock(mu_);
  return remoteAddress_.has_value() ? remoteAddress_->port : 0;
}

std::shared_ptr<types::MediaStats> RtpStream::GetStats() { return stats_; }

bool RtpStream::IsReady() { return ready_.load(std::memory_order_acquire); }

void RtpStream::NotifyStreamChange() {
  base::WriterLock lock(mu_);
  streamChanged_ = true;
}

base::Result<std::optional<types::RtpPacket>> RtpStream::Read(const base::Context& ctx) {
  std::optional<types::RtpPacket> packet(std::in_place);
  auto got = ReadInto(ctx, *packet);
  if (!got.ok()) return got.error();
  if (!*got) return std::optional<types::RtpPacket>();
  return packet;
}

void RtpStream::renew(remoteView& v) {
  if (remoteGeneration_.load(std::memory_order_acquire) == v.generation) return;
  base::ReaderLock lock(mu_);
  v.addr = remoteAddress_;
  v.generation = remoteGeneration_.load(std::memory_order_relaxed);
}

base::Result<bool> RtpStream::admit(const remoteView& remote, const base::HostAddr& from, const uint8_t* data,
                                    size_t n) {
  // Another sender's, or any before the far end is known; and the STUN
  // checks and keep-alives that phones send to their media ports.
  if (!remote.addr.has_value() || !sameSender(from, *remote.addr) || IsStun(data, n)) {
    stats_->AddDropped();
    return false;
  }
  if (n > kMaxDatagramSize) {
    unparsableLines().Error(log_, "Failed to unmarshal RTP packet", "error", ErrDatagramTooLarge());
    return ErrDatagramTooLarge();
  }
  return true;
}

void RtpStream::received(size_t n) {
  stats_->AddReceived();
  stats_->AddReceivedBytes(n);
}

base::Result<bool> RtpStream::take(const remoteView& remote, const base::HostAddr& from, const uint8_t* data, size_t n,
                                   types::RtpPacket& out) {
  if (auto admitted = admit(remote, from, data, n); !admitted.ok() || !*admitted) return admitted;
  if (auto parsed = ParseRtp(data, n, out); !parsed.ok()) {
    unparsableLines().Error(log_, "Failed to unmarshal RTP packet", "error", parsed.error());
    return parsed.error();
  }
  received(n);
  toBridgeTelephoneEvent(telephoneEventPt_, out);
  return true;
}

base::Result<bool> RtpStream::take(const remoteView& remote, const base::HostAddr& from, uint8_t* data, size_t n,
                                   size_t cap, types::RtpDatagram& out) {
  if (auto admitted = admit(remote, from, data, n); !admitted.ok() || !*admitted) return admitted;
  auto layout = ScanRtp(data, n);
  if (!layout.ok()) {
    unparsableLines().Error(log_, "Failed to unmarshal RTP packet", "error", layout.error());
    return layout.error();
  }
  received(n);
  if ((data[1] & 0x7F) == telephoneEventPt_.load(std::memory_order_relaxed)) {
    SetRtpPayloadType(data, kBridgeTelephoneEventPt);
  }
  out = types::RtpDatagram{data, n, cap, layout->PayloadOffset, layout->PayloadLen};
  return true;
}

base::Result<bool> RtpStream::ReadInto(const base::Context& ctx, types::RtpPacket& out) {
  static base::LogLimit noConnectionLines;
  std::shared_ptr<types::UDPConnection> conn;
  remoteView remote;
  {
    base::ReaderLock lock(mu_);
    conn = connection_;
    remote.addr = remoteAddress_;
    remote.generation = remoteGeneration_.load(std::memory_order_relaxed);
  }
  if (conn == nullptr) {
    noConnectionLines.Error(log_, "RTP read failed: no connection", "error", ErrNoRtpConnection());
    return ErrNoRtpConnection();
  }
  uint8_t buf[kReadBufferSize];
  const base::TimePoint want = readDeadline(ctx);
  const base::Clock::rep wantCount =
      want == base::TimePoint{} ? std::numeric_limits<base::Clock::rep>::max() : want.time_since_epoch().count();
  for (;;) {
    // A later deadline on the socket than this read's would let it overrun;
    // an earlier one only ends it early, which the retry below handles.
    if (const auto set = socketReadDeadline_.load(std::memory_order_relaxed);
        set == std::numeric_limits<base::Clock::rep>::min() || wantCount < set) {
      auto deadline = conn->SetReadDeadline(want);
      if (!deadline.ok()) {
        readErrorLines().Error(log_, "RTP read error", "error", deadline.error());
        return deadline.error();
      }
      socketReadDeadline_.store(wantCount, std::memory_order_relaxed);
    }
    auto got = conn->ReadFromUDP(reinterpret_cast<char*>(buf), sizeof buf);
    if (got.ok()) {
      renew(remote);
      auto taken = take(remote, got->Addr, buf, got->N, out);
      if (!taken.ok() || *taken) return taken;
      // Dropped: the read goes on, to its deadline.
      if (want == base::TimePoint{} || base::Clock::now() < want) continue;
      return false;
    }
    if (!isTimeout(got.error())) {
      readErrorLines().Error(log_, "RTP read error", "error", got.error());
      return got.error();
    }
    // The socket's deadline was an earlier read's: this one's goes on.
    if (socketReadDeadline_.load(std::memory_order_relaxed) < wantCount &&
        (want == base::TimePoint{} || base::Clock::now() < want)) {
      socketReadDeadline_.store(std::numeric_limits<base::Clock::rep>::min(), std::memory_order_relaxed);
      continue;
    }
    return false;
  }
}

base::Result<void> RtpStream::SetRemoteAddress(const base::Context& ctx, const types::UDPAddr& addr) {
  auto span = StartSpan(*tracer_, ctx, "rtp.set_remote_address", "sip.rtp_stream",
                        base::Attrs("address", addr.String(), "port", static_cast<int64_t>(addr.port)));
  bool connected = false;
  {
    base::WriterLock lock(mu_);
    connected = connection_ != nullptr;
    if (connected) {
      remoteAddress_ = addr;
      remoteGeneration_.fetch_add(1, std::memory_order_release);
      ready_.store(true, std::memory_order_release);
    }
  }
  if (!connected) {
    span.Fail(ErrNoRtpConnection());
    log_.Error("Failed to set remote address", "error", ErrNoRtpConnection());
    return ErrNoRtpConnection();
  }
  log_.Info("Remote address set", "address", addr.String(), "port", static_cast<int64_t>(addr.port));
  span.Ok("remote address set");
  return base::Ok();
}

base::Result<void> RtpStream::send(const std::shared_ptr<types::UDPConnection>& conn, const types::UDPAddr& to,
                                   const uint8_t* data, size_t len, base::LogLimit& failLines,
                                   const char* failMessage) {
  // On a media loop a send never waits for room in the socket's buffer
  // (every call on the loop would wait with it): the packet is not sent and
  // the write fails, which the bridge counts as a dropped packet.
  // On this leg's own loop, while its receiver holds the socket's descriptor
  // open, the hold covers the send too.
  base::Result<size_t> sent = 0;
  if (base::UdpSocket* held = heldSocket(conn); held != nullptr) {
    sent = held->TryWriteToHeld(reinterpret_cast<const char*>(data), len, to);
  } else if (Loop::Current() != nullptr) {
    auto native = conn->NativeSocket();
    sent = native != nullptr ? native->TryWriteTo(reinterpret_cast<const char*>(data), len, to)
                             : conn->WriteToUDP(reinterpret_cast<const char*>(data), len, to);
  } else {
    sent = conn->WriteToUDP(reinterpret_cast<const char*>(data), len, to);
  }
  if (!sent.ok()) {
    failLines.Error(log_, failMessage, "error", sent.error());
    return sent.error();
  }
  stats_->AddSent();
  stats_->AddSentBytes(*sent);
  return base::Ok();
}

base::UdpSocket* RtpStream::heldSocket(const std::shared_ptr<types::UDPConnection>& conn) {
  if (!onLoop_.Here()) return nullptr;
  onLoop_.AssertHere();
  if (receiver_ == nullptr) return nullptr;
  receiver_->onLoop.AssertHere();
  if (!receiver_->held || receiver_->socket != conn->NativeSocket()) return nullptr;
  return receiver_->socket.get();
}

std::optional<RtpStream::outgoing> RtpStream::number(uint8_t pt, uint32_t inSsrc, uint16_t inSeq, uint32_t inTs) {
  static base::LogLimit noRemoteLines;
  const int te = telephoneEventPt_.load(std::memory_order_relaxed);
  // Telephone events go only to a PBX that took them.
  if (te < 0 && pt == kBridgeTelephoneEventPt) return std::nullopt;
  outgoing o;
  {
    base::WriterLock lock(mu_);
    if (!sending_) return std::nullopt;
    o.to = remoteAddress_;
    o.conn = connection_;
    o.marker = streamChanged_;
    if (o.marker || (lastWriteSsrc_ != 0 && lastWriteSsrc_ != inSsrc)) ssrc_ = clockSsrc();
    streamChanged_ = false;
    lastWriteSsrc_ = inSsrc;
    o.seq = static_cast<uint16_t>(inSeq + seqOffset_);
    lastSentSeq_ = o.seq;
    lastTimestamp_ = inTs;
    o.ssrc = ssrc_;
  }
  o.payloadType = pt == kBridgeTelephoneEventPt ? te : -1;
  if (!o.to.has_value() || o.conn == nullptr) {
    noRemoteLines.Error(log_, "RTP write failed: no remote address", "error", ErrRemoteAddressNotSet());
    o.conn = nullptr;
  }
  return o;
}

base::Result<void> RtpStream::sendNumbered(const outgoing& o, uint8_t* buf, size_t len) {
  static base::LogLimit writeErrorLines;
  RestampRtp(buf, o.ssrc, o.seq, o.marker);
  if (o.payloadType >= 0) SetRtpPayloadType(buf, static_cast<uint8_t>(o.payloadType));
  return send(o.conn, *o.to, buf, len, writeErrorLines, "RTP write error");
}

base::Result<void> RtpStream::Write(const base::Context&, const types::RtpPacket& packet) {
  static base::LogLimit unmarshalableLines;
  const auto& h = packet.Header;
  auto o = number(h.PayloadType, h.SSRC, h.SequenceNumber, h.Timestamp);
  if (!o.has_value()) return base::Ok();
  if (o->conn == nullptr) return ErrRemoteAddressNotSet();
  // The copy is made on the wire form: the record is written as it is, then
  // its source, sequence number and marker are replaced in the buffer.
  uint8_t stackBuf[kMaxDatagramSize];
  std::vector<uint8_t> heapBuf;
  uint8_t* buf = stackBuf;
  size_t cap = sizeof stackBuf;
  if (const size_t need = RtpMarshalSize(packet); need > cap) {
    heapBuf.resize(need);
    buf = heapBuf.data();
    cap = need;
  }
  auto n = MarshalRtpTo(packet, buf, cap);
  if (!n.ok()) {
    unmarshalableLines.Error(log_, "Failed to marshal RTP packet", "error", n.error());
    return n.error();
  }
  return sendNumbered(*o, buf, *n);
}

base::Result<void> RtpStream::WriteDatagram(const base::Context&, types::RtpDatagram& d) {
  auto o = number(d.PayloadType(), d.SSRC(), d.SequenceNumber(), d.Timestamp());
  if (!o.has_value()) return base::Ok();
  if (o->conn == nullptr) return ErrRemoteAddressNotSet();
  return sendNumbered(*o, d.Data, d.Len);
}

base::Result<void> RtpStream::WriteTelephoneEvent(const base::Context&, uint8_t payloadType,
                                                  const std::vector<uint8_t>& payload, bool marker) {
  static base::LogLimit noRemoteLines, unmarshalableLines, writeErrorLines;
  std::shared_ptr<types::UDPConnection> conn;
  std::optional<types::UDPAddr> to;
  types::RtpPacket packet;
  {
    base::WriterLock lock(mu_);
    if (!sending_) return ErrSendingOff();
    to = remoteAddress_;
    conn = connection_;
    if (marker) dtmfEventTs_ = lastTimestamp_;
    ++seqOffset_;
    lastSentSeq_ = static_cast<uint16_t>(lastSentSeq_ + 1);
    packet.Header.SequenceNumber = lastSentSeq_;
    packet.Header.Timestamp = dtmfEventTs_;
    packet.Header.SSRC = ssrc_;
  }
  if (!to.has_value() || conn == nullptr) {
    noRemoteLines.Error(log_, "RTP telephone-event write failed: no remote address", "error", ErrRemoteAddressNotSet());
    return ErrRemoteAddressNotSet();
  }
  packet.Header.PayloadType = payloadType;
  packet.Header.Marker = marker;
  packet.Payload = payload;
  uint8_t buf[kMaxDatagramSize];
  auto n = MarshalRtpTo(packet, buf, sizeof buf);
  if (!n.ok()) {
    unmarshalableLines.Error(log_, "Failed to marshal telephone-event packet", "error", n.error());
    return n.error();
  }
  return send(conn, *to, buf, *n, writeErrorLines, "RTP telephone-event write error");
}

base::Result<void> RtpStream::Close(const base::Context& ctx) {
  auto span = StartSpan(*tracer_, ctx, "rtp.close", "sip.rtp_stream");
  base::WriterLock lock(mu_);
  stats_->Close();
  if (connection_ == nullptr) {
    span.Ok("no connection to close");
    return base::Ok();
  }
  auto closed = connection_->Close();
  connection_.reset();
  remoteAddress_.reset();
  remoteGeneration_.fetch_add(1, std::memory_order_release);
  ready_.store(false, std::memory_order_release);
  if (!closed.ok()) {
    span.Fail(closed.error());
    log_.Error("Failed to close RTP connection", "error", closed.error());
    return closed.error();
  }
  log_.Info("RTP stream closed");
  span.Ok("connection closed");
  return base::Ok();
}

// ---------------------------------------------------------------- RtcpStream

RtcpStream::RtcpStream(base::Logger log, std::shared_ptr<types::UDPConnection> connection)
    : log_(std::move(log)), connection_(std::move(connection)) {}

std::shared_ptr<RtcpStream> NewRtcpStream(base::Logger log, std::shared_ptr<types::UDPConnection> connection) {
  return std::make_shared<RtcpStream>(std::move(log), std::move(connection));
}

void RtcpStream::SetErrorInjector(std::shared_ptr<types::ErrorInjector>) {}

base::Result<void> RtcpStream::Close() {
  base::WriterLock lock(mu_);
  if (connection_ == nullptr) return base::Ok();
  auto closed = connection_->Close();
  connection_.reset();
  remoteAddress_.reset();
  return closed;
}

int64_t RtcpStream::GetLocalPort() {
  base::ReaderLock lock(mu_);
  return connection_ != nullptr ? connection_->LocalAddr().port : 0;
}

int64_t RtcpStream::GetRemotePort() {
  base::ReaderLock lock(mu_);
  return remoteAddress_.has_value() ? remoteAddress_->port : 0;
}

bool RtcpStream::IsReady() {
  base::ReaderLock lock(mu_);
  return connection_ != nullptr && remoteAddress_.has_value();
}

base::Result<void> RtcpStream::SetRemoteAddress(const types::UDPAddr& addr) {
  base::WriterLock lock(mu_);
  if (connection_ == nullptr) return ErrNoRtcpConnection();
  remoteAddress_ = addr;
  return base::Ok();
}

base::Result<std::vector<types::RtcpPacket>> RtcpStream::Read(const base::Context& ctx) {
  std::shared_ptr<types::UDPConnection> conn;
  std::optional<types::UDPAddr> remote;
  {
    base::ReaderLock lock(mu_);
    conn = connection_;
    remote = remoteAddress_;
  }
  if (conn == nullptr) return ErrNoRtcpConnection();
  const base::TimePoint want = readDeadline(ctx);
  auto deadline = conn->SetReadDeadline(want);
  if (!deadline.ok()) return deadline.error();
  uint8_t buf[kReadBufferSize];
  size_t n = 0;
  for (;;) {
    auto got = conn->ReadFromUDP(reinterpret_cast<char*>(buf), sizeof buf);
    if (!got.ok()) {
      if (isTimeout(got.error())) return std::vector<types::RtcpPacket>();
      return got.error();
    }
    n = got->N;
    // Only the far end's, as on the RTP leg; anything else is dropped and
    // the read goes on to its deadline.
    if (remote.has_value() && sameSender(got->Addr, *remote) && !IsStun(buf, n)) break;
    if (want != base::TimePoint{} && base::Clock::now() >= want) return std::vector<types::RtcpPacket>();
  }
  if (n > kMaxDatagramSize) return ErrDatagramTooLarge();
  std::vector<types::RtcpPacket> packets;
  auto split = SplitRtcp(buf, n, packets);
  if (!split.ok()) return split.error();
  return packets;
}

base::Result<void> RtcpStream::Write(const base::Context&, const std::vector<types::RtcpPacket>& packets) {
  std::shared_ptr<types::UDPConnection> conn;
  std::optional<types::UDPAddr> to;
  {
    base::ReaderLock lock(mu_);
    conn = connection_;
    to = remoteAddress_;
  }
  if (!to.has_value() || conn == nullptr) return ErrRemoteAddressNotSet();
  auto bytes = MarshalRtcp(packets);
  if (!bytes.ok()) return bytes.error();
  auto sent = conn->WriteToUDP(reinterpret_cast<const char*>(bytes->data()), bytes->size(), *to);
  if (!sent.ok()) return sent.error();
  return base::Ok();
}

}  // namespace calvox::media::stream
