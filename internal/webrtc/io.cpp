#include "internal/webrtc/io_internal.hpp"

namespace calvox::webrtc::internal {

IoLoop& IoLoop::Get() {
  static IoLoop* loop = new IoLoop(media::Loop::Get());
  return *loop;
}

}  // namespace calvox::webrtc::internal
