#include "internal/webrtc/lane_internal.hpp"
#include "pkg/base/task.hpp"

namespace calvox::webrtc::internal {

void SerialLane::Post(std::function<void()> fn) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(fn));
    if (!running_) start = running_ = true;
  }
  if (start) base::Go([self = shared_from_this()] { self->Drain(); });
}

void SerialLane::Drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) {
        running_ = false;
        return;
      }
      fn = std::move(items_.front());
      items_.pop_front();
    }
    fn();
  }
}

}  // namespace calvox::webrtc::internal
