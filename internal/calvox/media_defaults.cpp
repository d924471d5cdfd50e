#include "internal/calvox/calvox_internal.hpp"
#include "internal/media/bridge/bridge.hpp"
#include "internal/media/tone/tone.hpp"

namespace calvox::calvox::internal {

BridgeFactory defaultBridgeFactory() {
  return [](const base::Logger& log, const std::string& userName, const std::string& userHash,
            const std::string& callId, std::function<void()> onIdleTimeout) -> std::shared_ptr<types::MediaRouter> {
    auto bridge = media::bridge::NewRtpBridge(log, userName, userHash, callId);
    bridge->OnIdleTimeout(std::move(onIdleTimeout));
    return bridge;
  };
}

ToneFactory defaultToneFactory() {
  return [](const types::Codec& codec, const std::string& userName, const std::string& userHash,
            const std::string& streamId, const std::string& callId) -> base::Result<std::shared_ptr<types::RtpStream>> {
    auto tone = media::tone::NewRingingStream(codec, userName, userHash, streamId, callId);
    if (!tone.ok()) return tone.error();
    return std::static_pointer_cast<types::RtpStream>(*tone);
  };
}

}  // namespace calvox::calvox::internal
