#include "internal/webrtc/io_internal.hpp"

namespace calvox::webrtc::internal {

IoLoop& IoLoop::Get() {
  static IoLoop* loop = new IoLoop();
  return *loop;
}

}  // namespace calvox::webrtc::internal
