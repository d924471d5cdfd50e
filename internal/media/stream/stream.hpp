#pragma once
// The SIP-side media legs of a call: RTP and RTCP over the two UDP sockets
// the call binds towards the PBX.
//
// RtpStream is the "sip" leg of the call's bridge. Its Read gives the PBX's
// packets, its Write sends the audio that the bridge forwards from the other
// leg after restamping it with the stream's own synchronisation source and
// continuous sequence numbers, and WriteTelephoneEvent interleaves the DTMF
// sender's RFC 4733 packets with that audio. RtcpStream binds and remembers
// its peer; the service neither sends nor reads RTCP on it in practice.
//
// Every media port is reachable by anyone, so both take datagrams only from
// the remote address the far end's SDP named (SetRemoteAddress, again on each
// change): a datagram from another address or port, one that arrives before
// a remote address is set, and a STUN message (phones send ICE checks and
// keep-alives to their media ports) are dropped and never relayed; the RTP
// leg counts them as its dropped packets. What a received datagram makes the
// stream log (a datagram that is no RTP packet, a read or send error) goes
// through one rate limit per kind of line, shared by every leg.
//
// Lock order: mu_ comes before nothing of the service's: only Close takes
// other locks under it (the statistics', the socket's and the logger's).
// Users: the bridge's reader of this leg (Read, or SetSink: the datagrams
// are then read on the user's media loop as they arrive and handed to the sink
// there), the other leg's reader (Write), the DTMF task
// (WriteTelephoneEvent) and the call (SetRemoteAddress, SetCodec, Close).
// SetSink does its work on the media loop, with no lock of the stream's
// held while it waits for the loop; the receiver it makes is the loop's
// alone, and takes mu_ (shared, briefly) only to copy the remote address
// after it changed.
// All numbering state is read and updated in one write-locked section per
// packet; the socket is taken inside it by shared ownership and used after
// the lock is released, so a concurrent Close wakes a blocked read and makes
// an in-flight send fail with the socket's error, and the descriptor is
// released only when the last operation in flight has returned. Close holds
// mu_ for its whole run, logging included.
// A write made on the media loop never waits for room in the socket's send
// buffer: a packet that does not fit is not sent and the write fails.
// Per packet a leg takes one lock of its own (the numbering's): IsReady is
// an atomic, and a write on the leg's own loop while its receiver holds the
// socket's descriptor open sends under that hold, with no socket lock.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/media/loop.hpp"
#include "internal/media/stats.hpp"
#include "internal/otel/api/otel.hpp"
#include "internal/types/media.hpp"
#include "internal/types/network.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/log_limit.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/netaddr.hpp"

namespace calvox::media::stream {

// "no RTP connection established", "no RTCP connection established",
// "remote address not set" (compared by identity).
const base::Error& ErrNoRtpConnection();
const base::Error& ErrNoRtcpConnection();
const base::Error& ErrRemoteAddressNotSet();
// "rtp: datagram larger than 1500 bytes": a datagram that the read buffer
// would have cut is refused rather than forwarded cut.
const base::Error& ErrDatagramTooLarge();
// "sending is off: the far end takes no media now": a telephone event
// written while the call's direction lets nothing be sent.
const base::Error& ErrSendingOff();

// The payload type of telephone events between the legs of a bridge; the
// SIP leg turns it into the one negotiated with the PBX and back.
inline constexpr uint8_t kBridgeTelephoneEventPt = 101;

class RtpStream final : public types::RtpStream {
 public:
  // Use NewRtpStream. A taken sink is fed on loop.
  RtpStream(base::Logger log, std::shared_ptr<types::UDPConnection> connection, std::shared_ptr<StreamStats> stats,
            Loop& loop = Loop::Get());
  // Takes the sink back.
  ~RtpStream() override;

  // Closes the statistics and the socket; later reads fail with
  // ErrNoRtpConnection, writes with ErrRemoteAddressNotSet.
  base::Result<void> Close(const base::Context& ctx) override;
  void Drop() override;
  types::Codec GetCodec() override;
  int64_t GetLocalPort() override;
  int64_t GetRemotePort() override;
  std::shared_ptr<types::MediaStats> GetStats() override;
  // Socket present and remote address set.
  bool IsReady() override;
  // The next written packet starts a new source with the marker bit set.
  void NotifyStreamChange() override;
  // One datagram parsed as RTP, or no packet and no error when the
  // context's deadline passed first.
  base::Result<std::optional<types::RtpPacket>> Read(const base::Context& ctx) override;
  // The same into out, reusing its storage: no allocation per packet.
  base::Result<bool> ReadInto(const base::Context& ctx, types::RtpPacket& out) override;
  // Takes sink when the socket is the runtime's: its datagrams are then read
  // on the media loop as they arrive (one record reused, no allocation per
  // packet) until the sink is taken back or the socket closes. Once a call
  // that takes the sink back (another sink, or null) has returned, the sink
  // is not called again. From any thread, the loop's included.
  bool SetSink(std::shared_ptr<types::RtpSink> sink) override;
  base::Result<void> SetRemoteAddress(const base::Context& ctx, const types::UDPAddr& addr) override;
  // Sends a restamped copy of packet (the caller's packet is unchanged);
  // while sending is off, sends nothing and succeeds.
  base::Result<void> Write(const base::Context& ctx, const types::RtpPacket& packet) override;
  // The same, restamping the datagram in its own buffer and sending it from there.
  bool WritesDatagrams() override { return true; }
  base::Result<void> WriteDatagram(const base::Context& ctx, types::RtpDatagram& datagram) override;
  // Sends one RFC 4733 packet numbered between the forwarded audio packets.
  base::Result<void> WriteTelephoneEvent(const base::Context& ctx, uint8_t payloadType,
                                         const std::vector<uint8_t>& payload, bool marker) override;

  // The call's negotiated codec.
  void SetCodec(const types::Codec& codec);
  // Whether the call's direction lets media go to the PBX (on at first).
  void SetSending(bool on);
  // The telephone-event payload type negotiated with the PBX (101 at
  // first; negative for none): written packets of kBridgeTelephoneEventPt
  // leave with it, received ones of it arrive as kBridgeTelephoneEventPt.
  void SetTelephoneEventPayloadType(int pt);
  // Accepted and ignored.
  void SetErrorInjector(std::shared_ptr<types::ErrorInjector> injector);

 private:
  base::Result<void> send(const std::shared_ptr<types::UDPConnection>& conn, const types::UDPAddr& to,
                          const uint8_t* data, size_t len, base::LogLimit& failLines, const char* failMessage);
  // On the loop, the socket this leg's receiver holds open (null when none).
  base::UdpSocket* heldSocket(const std::shared_ptr<types::UDPConnection>& conn);

  // A reader's own copy of the remote address, renewed after each change.
  struct remoteView {
    uint64_t generation = 0;  // remoteGeneration_ when copied
    std::optional<types::UDPAddr> addr;
  };
  // Renews v when the remote address changed since it was copied (the
  // stream's lock is taken only then).
  void renew(remoteView& v);
  // One datagram a reader received from `from`: true when it is an RTP
  // packet of the remote (parsed into out, counted as received); false when
  // it is dropped and counted (another sender, no remote yet, STUN); the
  // parser's error, logged within the limit, when it is no RTP packet.
  base::Result<bool> take(const remoteView& remote, const base::HostAddr& from, const uint8_t* data, size_t n,
                          types::RtpPacket& out);
  // The same in place: the datagram at data (in a buffer of cap bytes)
  // checked as the parser would, its telephone events given the bridge's
  // payload type there, and out pointed at it.
  base::Result<bool> take(const remoteView& remote, const base::HostAddr& from, uint8_t* data, size_t n, size_t cap,
                          types::RtpDatagram& out);
  // take's checks before the packet itself: the sender, STUN, the size.
  base::Result<bool> admit(const remoteView& remote, const base::HostAddr& from, const uint8_t* data, size_t n);
  void received(size_t n);
  // How a written packet leaves: numbered under mu_ in one section.
  struct outgoing {
    std::shared_ptr<types::UDPConnection> conn;  // null: no remote address (said within the limit)
    std::optional<types::UDPAddr> to;
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    bool marker = false;
    int payloadType = -1;  // the PBX's telephone-event type, or -1 to keep the packet's
  };
  // The numbering of a written packet with these header fields; nothing
  // when it is not sent (sending off, telephone events the PBX did not take).
  std::optional<outgoing> number(uint8_t payloadType, uint32_t ssrc, uint16_t seq, uint32_t timestamp);
  // Rewrites the packet at buf as o says and sends it.
  base::Result<void> sendNumbered(const outgoing& o, uint8_t* buf, size_t len);

  const base::Logger log_;
  const std::shared_ptr<StreamStats> stats_;
  const std::shared_ptr<otel::Tracer> tracer_;
  Loop& loop_;

  const OnMediaLoop onLoop_{loop_};
  // SetSink's work, on the loop.
  bool setSinkOnLoop(std::shared_ptr<types::RtpSink> sink, std::shared_ptr<base::UdpSocket> socket) REQUIRES(onLoop_);
  // The reader on the media loop while a sink is taken.
  struct receiver;
  std::unique_ptr<receiver> receiver_ GUARDED_BY(onLoop_);

  base::SharedMutex mu_;
  std::shared_ptr<types::UDPConnection> connection_ GUARDED_BY(mu_);
  std::optional<types::UDPAddr> remoteAddress_ GUARDED_BY(mu_);
  bool streamChanged_ GUARDED_BY(mu_) = false;
  uint32_t ssrc_ GUARDED_BY(mu_) = 0;
  uint32_t lastWriteSsrc_ GUARDED_BY(mu_) = 0;
  types::Codec codec_ GUARDED_BY(mu_);
  uint16_t seqOffset_ GUARDED_BY(mu_) = 0;
  uint16_t lastSentSeq_ GUARDED_BY(mu_) = 0;
  uint32_t lastTimestamp_ GUARDED_BY(mu_) = 0;
  uint32_t dtmfEventTs_ GUARDED_BY(mu_) = 0;
  // Advanced under mu_ (held exclusively) on every change of remoteAddress_,
  // so that a reader sees a change without taking the lock per datagram.
  std::atomic<uint64_t> remoteGeneration_{0};
  // IsReady's answer, set under mu_ (held exclusively) with what it says of
  // connection_ and remoteAddress_, so that a writer asks it per packet
  // without the lock.
  std::atomic<bool> ready_{false};
  bool sending_ GUARDED_BY(mu_) = true;
  // Read on the receiving thread without the lock.
  std::atomic<int> telephoneEventPt_{kBridgeTelephoneEventPt};
  // The read deadline last given to the socket (the clock's count; max for
  // none, min before the first). Setting it wakes the socket's waiter, so a
  // read sets it only when it needs an earlier one, or again after the
  // socket timed out before the read's own deadline.
  std::atomic<base::Clock::rep> socketReadDeadline_{std::numeric_limits<base::Clock::rep>::min()};
};

// The RTP leg on a bound socket. Its statistics report as streamID for
// userName/userHash and callID; the source is drawn from the clock. It is
// read on the user's loop (Loop::For(userName)).
std::shared_ptr<RtpStream> NewRtpStream(base::Logger log, std::shared_ptr<types::UDPConnection> connection,
                                        const std::string& userName, const std::string& userHash,
                                        const std::string& streamID, const std::optional<std::string>& callID);

class RtcpStream final : public types::RtcpStream {
 public:
  RtcpStream(base::Logger log, std::shared_ptr<types::UDPConnection> connection);

  // Closes the socket and forgets it and the remote address.
  base::Result<void> Close() override;
  int64_t GetLocalPort() override;
  int64_t GetRemotePort() override;
  bool IsReady() override;
  // One datagram split into its RTCP packets; no packets and no error when
  // the context's deadline passed first.
  base::Result<std::vector<types::RtcpPacket>> Read(const base::Context& ctx) override;
  base::Result<void> SetRemoteAddress(const types::UDPAddr& addr) override;
  // The packets as one compound datagram.
  base::Result<void> Write(const base::Context& ctx, const std::vector<types::RtcpPacket>& packets) override;

  void SetErrorInjector(std::shared_ptr<types::ErrorInjector> injector);

 private:
  const base::Logger log_;
  base::SharedMutex mu_;
  std::shared_ptr<types::UDPConnection> connection_ GUARDED_BY(mu_);
  std::optional<types::UDPAddr> remoteAddress_ GUARDED_BY(mu_);
};

std::shared_ptr<RtcpStream> NewRtcpStream(base::Logger log, std::shared_ptr<types::UDPConnection> connection);

}  // namespace calvox::media::stream
