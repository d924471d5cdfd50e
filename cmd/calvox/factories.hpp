#pragma once
// The real builders of what the manager runs: the SIP library's objects and
// stack, the softphone and the WebRTC peer connection towards the browser.
#include "internal/manager/manager.hpp"

namespace calvox::entry {

manager::Factories RealFactories();

}  // namespace calvox::entry
