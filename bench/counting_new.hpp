#pragma once
// Every heap allocation of a benchmark's process through operator new,
// counted: include in one source file of the benchmark's executable (it
// replaces the global operator new and delete).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace calvox::bench {
inline std::atomic<uint64_t> gAllocations{0};
// The allocations so far.
inline uint64_t Allocations() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace calvox::bench

void* operator new(size_t n) {
  calvox::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
// The replacements pair with each other; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
