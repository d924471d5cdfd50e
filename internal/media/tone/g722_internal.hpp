#pragma once
// spandsp's G.722 codec. Its headers need the C integer and math
// declarations ahead of them and telephony.h ahead of g722.h.
// clang-format off
#include <math.h>
#include <stdint.h>
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
// clang-format on
