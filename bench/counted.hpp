#pragma once
// What bench/lock_count.c counts on the media loops (lock acquisitions, and
// calls that copy packet-sized memory), for a benchmark that divides them by
// its packets itself: read at the start and at the end of its window. The
// shim is there only when the benchmark runs with it preloaded:
//   LD_PRELOAD=build/bench/libcalvox_lock_count.so build/bench/<bench>
#include <dlfcn.h>

#include <optional>

namespace calvox::bench {

struct Counted {
  unsigned long locks = 0, copies = 0;
};

// What the shim counted so far; nothing without the shim.
inline std::optional<Counted> CountedSoFar() {
  using Fn = void (*)(unsigned long*, unsigned long*);
  static const Fn counts = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "calvox_counts"));
  if (counts == nullptr) return std::nullopt;
  Counted c;
  counts(&c.locks, &c.copies);
  return c;
}

}  // namespace calvox::bench
