#include "pkg/base/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"

namespace base {

namespace {

// The replacement of Int63's output that tests install; `installed` keeps
// the lock off the common path.
struct TestSource {
  std::atomic<bool> installed{false};
  base::Mutex mu;
  std::function<int64_t()> fn GUARDED_BY(mu);
};

TestSource& testSource() {
  static TestSource* t = new TestSource();  // lives for the whole process
  return *t;
}

std::atomic<void (*)(size_t)> drawHook{nullptr};

}  // namespace

void SetSecureDrawHookForTest(void (*hook)(size_t len)) { drawHook.store(hook); }

void SecureRandomBytes(void* buf, size_t len) {
  if (auto hook = drawHook.load(std::memory_order_relaxed)) hook(len);
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fatal("getrandom failed");
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

void BufferedRandomBytes(void* buf, size_t len) {
  struct pool {
    unsigned char bytes[256];
    size_t used = sizeof bytes;
  };
  thread_local pool p;
  auto* out = static_cast<unsigned char*>(buf);
  while (len > 0) {
    if (p.used == sizeof p.bytes) {
      SecureRandomBytes(p.bytes, sizeof p.bytes);
      p.used = 0;
    }
    size_t n = std::min(len, sizeof p.bytes - p.used);
    std::memcpy(out, p.bytes + p.used, n);
    std::memset(p.bytes + p.used, 0, n);  // handed out once only
    p.used += n;
    out += n;
    len -= n;
  }
}

int64_t Int63() {
  TestSource& t = testSource();
  if (t.installed.load(std::memory_order_acquire)) {
    base::MutexLock lk(t.mu);
    if (t.fn) return t.fn() & INT64_MAX;
  }
  uint64_t v;
  BufferedRandomBytes(&v, sizeof v);
  return static_cast<int64_t>(v >> 1);
}

int64_t Int63n(int64_t n) {
  if (n <= 0) Fatal("invalid argument to Int63n");
  if ((n & (n - 1)) == 0) return Int63() & (n - 1);
  int64_t max = INT64_MAX - (INT64_MAX % n) - 1;
  int64_t v = Int63();
  while (v > max) v = Int63();
  return v % n;
}

void SetInt63SourceForTest(std::function<int64_t()> source) {
  TestSource& t = testSource();
  base::MutexLock lk(t.mu);
  t.installed.store(static_cast<bool>(source), std::memory_order_release);
  t.fn = std::move(source);
}

std::string UUIDv4() {
  unsigned char b[16];
  BufferedRandomBytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

}  // namespace base
