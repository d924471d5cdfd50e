#pragma once
// The I/O thread of a peer connection is its user's media loop
// (internal/media/loop): a GLib main context that runs the ICE agent, the
// DTLS steps and timers, SRTP decryption and the hand-over of received
// packets, beside the SIP side's sockets and the ringing tone of the user's
// calls, so that a packet from the browser is written on to the call's
// other leg in the wake-up that read it. The data channels' SCTP stack is
// one for the process; its timers tick on the first loop. Nothing on a loop
// blocks or takes a lock of the service's objects (WebRtc, softphone); the
// bridge's shared lock and the legs' own locks are the only ones taken
// there, and never across a wait.
#include <functional>

#include "internal/media/loop.hpp"

namespace calvox::webrtc::internal {

class IoLoop {
 public:
  explicit IoLoop(media::Loop& loop) : loop_(loop) {}
  // The first loop, started on first use; it lives until the process exits.
  static IoLoop& Get();
  media::Loop& Media() const { return loop_; }
  GMainContext* Context() const { return loop_.Context(); }
  // True on the loop's own thread.
  bool OnLoop() const { return loop_.OnLoop(); }
  // Runs fn on the loop thread, later.
  void Post(std::function<void()> fn) const { loop_.Post(std::move(fn)); }
  // Runs fn on the loop thread and waits for it; inline when already there.
  void Run(const std::function<void()>& fn) const { loop_.Run(fn); }
  // fd, to be polled by the loop, may name a new file (on the loop).
  void Renew(int fd) const { loop_.Renew(fd); }

 private:
  media::Loop& loop_;
};

}  // namespace calvox::webrtc::internal
