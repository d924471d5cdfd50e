#pragma once
// The connection's serial lanes are the runtime's sequences: functions posted
// to one run one at a time, in posting order, on the task pool; a function that
// blocks (a NATS flush) holds up only its own lane.
#include "pkg/base/sequence.hpp"

namespace calvox::webrtc::internal {

using SerialLane = base::Sequence;

}  // namespace calvox::webrtc::internal
