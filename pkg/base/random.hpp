#pragma once
// Process-wide random sources.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace base {

// A non-negative 63-bit number drawn from the system's secure source
// (BufferedRandomBytes: unpredictable, fit for tags, Call-IDs and branches);
// safe for concurrent use.
int64_t Int63();
// A number in [0, n), n > 0.
int64_t Int63n(int64_t n);

// Replaces the generator's output (tests only); an empty function restores it.
void SetInt63SourceForTest(std::function<int64_t()> source);

// Fills buf from the system's secure source (getrandom).
void SecureRandomBytes(void* buf, size_t len);

// Calls hook with the length of every draw from the system's secure source
// (tests only: counting the draws shows where identifiers come from); null
// removes it. The hook runs on the drawing thread.
void SetSecureDrawHookForTest(void (*hook)(size_t len));

// Bytes of the same source handed out from a per-thread buffer refilled 256
// bytes at a time: one system call per many identifiers or frame masks
// instead of one each. For keys and nonces use SecureRandomBytes.
void BufferedRandomBytes(void* buf, size_t len);

// A random version-4 UUID in its 36-character lower-case text form (from
// BufferedRandomBytes).
std::string UUIDv4();

}  // namespace base
