#pragma once
// The process-wide I/O thread of the WebRTC stack: one GLib main context that
// runs every ICE agent, the DTLS steps and timers, SRTP decryption and the
// hand-off of received packets. Nothing on it blocks or takes a lock of the
// service's objects (WebRtc, bridge, softphone).
//
// Work reaches the thread through a queue of our own under a base::Mutex (so
// that the hand-over is visible to ThreadSanitizer, which does not see
// GLib's futex locks).
#include <functional>

#include "pkg/base/mutex.hpp"

typedef struct _GMainContext GMainContext;

namespace calvox::webrtc::internal {

class IoLoop {
 public:
  // The loop, started on first use; it lives until the process exits.
  static IoLoop& Get();
  GMainContext* Context() const { return ctx_; }
  // True on the loop's own thread.
  bool OnLoop() const;
  // Runs fn on the loop thread, later.
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it; inline when already there.
  void Run(const std::function<void()>& fn);

 private:
  IoLoop();
  static int Drain(void* self);
  GMainContext* ctx_ = nullptr;
  struct Queue;
  Queue* q_ = nullptr;
};

}  // namespace calvox::webrtc::internal
