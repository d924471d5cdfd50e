#pragma once
// The browser's RTP and RTCP, read ahead of libnice on the selected pair's
// local socket.
//
// libnice reads each of its sockets until it would block, so every datagram
// that wakes the loop alone costs two reads, and every one goes through the
// agent's lock and its STUN screening. Once ICE has selected a pair, a second
// socket bound to the same local address joins libnice's socket in a
// SO_REUSEPORT group whose classic BPF program steers by the datagram's
// first byte (RFC 7983): 128–191 (RTP, RTCP) to the second socket, whose
// datagrams the media loop reads as they come (FdWatch::StartDatagrams);
// everything else (STUN checks and consent, DTLS, TURN channel data) to
// libnice's socket as before, so ICE, consent freshness and DTLS stay
// libnice's and the peer connection's.
//
// The steering sends the reader only the selected pair's remote's RTP and
// RTCP; media from any other address stays on libnice's socket, where libnice
// takes it from a remote that has passed a connectivity check with us (the
// browser may send on such a pair while another one is selected here) and
// drops a stranger's. Stopping the
// reader (or the reader's socket closing) leaves libnice's socket alone in
// the group, which then receives everything again; a datagram already queued
// on the reader's socket at that moment is dropped, like one in flight.
//
// The connection's own SRTP and SRTCP go out the same way, from the reader's
// socket (the same local address) to the pair's remote, in place of libnice's
// send with its lock and its GSocket layers. The connection stops the reader
// when libnice would stop sending: a change of pair, ICE failed (consent
// lost), the close.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/media/loop.hpp"
#include "pkg/base/error.hpp"

namespace calvox::webrtc::internal {

class RtpReadAhead {
 public:
  // Called on the loop with each datagram taken (first byte 128–191 by the
  // kernel's steering, or anything that arrived in the instant before it
  // was in place), in the reader's buffer of cap bytes: the sink may change
  // it there.
  using Sink = std::function<void(uint8_t* data, size_t len, size_t cap)>;

  // Joins the socket niceFd (bound, libnice's) and starts reading it on
  // loop (from there). remote is the selected pair's remote address. An
  // error (a kernel without reuseport steering, no descriptor left) leaves
  // niceFd as it was apart from SO_REUSEPORT, and libnice reading everything.
  static base::Result<std::unique_ptr<RtpReadAhead>> Start(media::Loop& loop, int niceFd, const sockaddr* remote,
                                                           socklen_t remoteLen, Sink sink);
  // Stops reading and closes the socket (on the loop, or from another thread
  // while the loop does not run the sink).
  ~RtpReadAhead();
  RtpReadAhead(const RtpReadAhead&) = delete;
  RtpReadAhead& operator=(const RtpReadAhead&) = delete;

  // The reader's own socket: its SIOCGSTAMP tells when it last read.
  int Fd() const { return fd_; }
  // Sends one datagram to the selected pair's remote (on the loop); false
  // with errno set where the kernel did not take it.
  bool Send(const uint8_t* data, size_t len) const;
  // Datagrams from another address than the selected pair's remote that
  // reached the reader before its steering was in place, dropped.
  uint64_t Dropped() const { return dropped_; }

 private:
  RtpReadAhead(int fd, const sockaddr* remote, socklen_t remoteLen, Sink sink);
  bool onDatagram(const media::Datagram& d);

  const int fd_;
  sockaddr_storage remote_{};
  socklen_t remoteLen_ = 0;
  const Sink sink_;
  uint64_t dropped_ = 0;  // loop-confined
  std::unique_ptr<media::FdWatch> watch_;
};

}  // namespace calvox::webrtc::internal
