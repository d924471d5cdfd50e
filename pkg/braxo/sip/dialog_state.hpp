#pragma once
// The state of an INVITE dialog.
#include <cstdint>
#include <string>

namespace braxo::sip {

// 0 is the initial state (no name); there is no early state.
using DialogState = int32_t;

inline constexpr DialogState DialogStateEstablished = 1;
inline constexpr DialogState DialogStateConfirmed = 2;
inline constexpr DialogState DialogStateEnded = 3;

// "Established", "Confirmed", "Ended"; "Unknown Dialog State" for every other value.
std::string DialogStateString(DialogState s);

}  // namespace braxo::sip
