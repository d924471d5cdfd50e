#pragma once
#include <chrono>
#include <string>

#include "pkg/base/signal.hpp"

namespace base {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// The Go text of a duration: "1h2m3.5s", "1.5s", "250ms", "10µs", "0s".
std::string FormatDuration(Duration d);

// Local time as "2006/01/02 15:04:05" (the plain log prefix).
std::string FormatLocalDateTime(WallTime t);

}  // namespace base
