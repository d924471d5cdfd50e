#include "internal/calvox/calvox_internal.hpp"

namespace calvox::calvox::internal {

BridgeFactory defaultBridgeFactory() { return {}; }
ToneFactory defaultToneFactory() { return {}; }

}  // namespace calvox::calvox::internal
