#pragma once
// Helpers shared by the softphone's sources (calvox.cpp, transfer.cpp).
#include <memory>

#include "internal/calvox/calvox.hpp"

namespace calvox::calvox::internal {

bool hasLeg(const std::shared_ptr<types::MediaRouter>& bridge, const char* id);

// The media packages' RTP bridge (with the idle-timeout action set) and ringing tone.
BridgeFactory defaultBridgeFactory();
ToneFactory defaultToneFactory();

}  // namespace calvox::calvox::internal
