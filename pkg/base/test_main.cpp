// The main of every test binary: runs the tests, then leaves without running
// static destructors. Tasks and timers of the code under test (lingering
// transactions, read loops) may still be running at that point, and must not
// race with the destruction of the process's statics. Under AddressSanitizer
// the leak check runs first and counts as a failure. It tells the test helpers
// how to see that the running test has failed (TempDir keeps a failed test's
// folder).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "pkg/base/test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define CALVOX_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CALVOX_LSAN 1
#endif
#endif
#ifdef CALVOX_LSAN
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  base::CurrentTestFailed = [] { return testing::Test::HasFailure(); };
  int rc = RUN_ALL_TESTS();
#ifdef CALVOX_LSAN
  if (__lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = 1;
#endif
  std::fflush(nullptr);
  _exit(rc);
}
