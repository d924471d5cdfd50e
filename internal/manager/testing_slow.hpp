#pragma once
// Test support: how much slower the build under test runs than a plain one,
// for the functional time bounds of the manager's tests with real peers.

namespace calvox::manager {

#if defined(__SANITIZE_THREAD__)
#define CALVOX_MANAGER_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CALVOX_MANAGER_TEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define CALVOX_MANAGER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CALVOX_MANAGER_TEST_ASAN 1
#endif
#endif

#if defined(CALVOX_MANAGER_TEST_TSAN)
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif
#if defined(CALVOX_MANAGER_TEST_ASAN)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// Under ThreadSanitizer everything runs several times slower, under
// AddressSanitizer about twice as slow; a bound gets the factor and some more.
constexpr double kSlow = kTsan ? 5 : (kAsan ? 3 : 1);

}  // namespace calvox::manager
