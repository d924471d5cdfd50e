// Counts the lock acquisitions the media loops make: an LD_PRELOAD shim over
// the pthread locks that std::mutex and std::shared_mutex (and so base::Mutex
// and base::SharedMutex) are made of. At exit it prints how many each kind of
// lock the threads named media-loop-* took, for dividing by the packets a
// benchmark forwarded:
//   LD_PRELOAD=build/bench/libcalvox_lock_count.so build/bench/calvox_media_bridge_bench
// GLib's own locks (futexes of its own) are not seen. LOCK_COUNT_FROM_MS and
// LOCK_COUNT_TO_MS (from the process's start) bound the window counted, to
// leave the set-up out. Threads started from a loop's thread (the task pool's
// first ones) inherit its name and are counted too.
//
// It counts the loops' copies of packet-sized memory too: the calls of
// memcpy and memmove (the calls that reach the C library; copies that the
// compiler inlines are not seen) of at least COPY_COUNT_MIN_BYTES (default
// 160, a 20 ms A-law payload; below the 128 of a socket address).
//
// A benchmark that knows its window asks the shim itself (bench/counted.hpp):
// calvox_counts gives what was counted so far, at the window's start and end.
//
// With LOCK_COUNT_CALLERS=1 the report also names where the counted locks were
// taken: the code addresses that called the lock functions, the most frequent
// first, as symbol+offset (addr2line -f -e on the binary with the offset turns
// them into lines).
#define _GNU_SOURCE
#include <stdint.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

static atomic_ulong gMutex, gRead, gWrite, gCopies;
static size_t gCopyMin = 160;
// 0: not known yet (the thread has the process's name), 1: a loop, 2: another.
static __thread int tKind;
static char gProcessName[16];
static long long gStartMs, gFromMs, gToMs = -1;

// The callers' table: open addressing on the return address, never emptied.
enum { kCallers = 4096 };
static int gCallers;
static _Atomic(uintptr_t) gCallerAt[kCallers];
static atomic_ulong gCallerCount[kCallers];

static void countCaller(uintptr_t at) {
  size_t i = (at >> 2) % kCallers;
  for (size_t probes = 0; probes < kCallers; probes++, i = (i + 1) % kCallers) {
    uintptr_t seen = atomic_load_explicit(&gCallerAt[i], memory_order_relaxed);
    if (seen == 0 && atomic_compare_exchange_strong(&gCallerAt[i], &seen, at)) seen = at;
    if (seen == at) {
      atomic_fetch_add_explicit(&gCallerCount[i], 1, memory_order_relaxed);
      return;
    }
  }
}

static void reportCallers(void) {
  for (int shown = 0; shown < 25; shown++) {
    size_t best = kCallers;
    for (size_t i = 0; i < kCallers; i++) {
      if (atomic_load(&gCallerCount[i]) > 0 && (best == kCallers || gCallerCount[i] > gCallerCount[best])) best = i;
    }
    if (best == kCallers) return;
    const uintptr_t at = atomic_load(&gCallerAt[best]);
    Dl_info info;
    memset(&info, 0, sizeof info);
    dladdr((void*)at, &info);
    fprintf(stderr, "  %8lu  %s+0x%lx (%s+0x%lx)\n", atomic_load(&gCallerCount[best]),
            info.dli_sname ? info.dli_sname : "?", info.dli_saddr ? (unsigned long)(at - (uintptr_t)info.dli_saddr) : 0UL,
            info.dli_fname ? info.dli_fname : "?", (unsigned long)(at - (uintptr_t)info.dli_fbase));
    atomic_store(&gCallerCount[best], 0);
  }
}

static long long nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int inWindow(void) {
  if (gFromMs == 0 && gToMs < 0) return 1;
  const long long at = nowMs() - gStartMs;
  return at >= gFromMs && (gToMs < 0 || at < gToMs);
}

static int onLoop(void) {
  if (tKind == 0) {
    char name[16] = {0};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    if (strncmp(name, "media-loop-", 11) == 0) {
      tKind = 1;
    } else if (gProcessName[0] != 0 && strcmp(name, gProcessName) != 0) {
      tKind = 2;
    }
  }
  return tKind == 1;
}

__attribute__((constructor)) static void start(void) {
  prctl(PR_GET_NAME, gProcessName, 0, 0, 0);
  gStartMs = nowMs();
  if (getenv("LOCK_COUNT_FROM_MS") != NULL) gFromMs = atoll(getenv("LOCK_COUNT_FROM_MS"));
  if (getenv("LOCK_COUNT_TO_MS") != NULL) gToMs = atoll(getenv("LOCK_COUNT_TO_MS"));
  if (getenv("COPY_COUNT_MIN_BYTES") != NULL) gCopyMin = (size_t)atoll(getenv("COPY_COUNT_MIN_BYTES"));
  gCallers = getenv("LOCK_COUNT_CALLERS") != NULL && atoi(getenv("LOCK_COUNT_CALLERS")) != 0;
}

__attribute__((destructor)) static void report(void) {
  fprintf(stderr, "media loop lock acquisitions: mutex %lu, shared (read) %lu, shared (write) %lu, total %lu\n",
          atomic_load(&gMutex), atomic_load(&gRead), atomic_load(&gWrite),
          atomic_load(&gMutex) + atomic_load(&gRead) + atomic_load(&gWrite));
  fprintf(stderr, "media loop copies of %zu bytes or more: %lu\n", gCopyMin, atomic_load(&gCopies));
  if (gCallers) {
    fprintf(stderr, "media loop lock acquisitions by caller:\n");
    reportCallers();
  }
}

void calvox_counts(unsigned long* locks, unsigned long* copies) {
  *locks = atomic_load(&gMutex) + atomic_load(&gRead) + atomic_load(&gWrite);
  *copies = atomic_load(&gCopies);
}

#define FORWARD(name, counter, type)                                                          \
  int name(type* m) {                                                                         \
    static int (*real)(type*);                                                                \
    if (real == NULL) real = (int (*)(type*))dlsym(RTLD_NEXT, #name);                         \
    if (onLoop() && inWindow()) {                                                             \
      atomic_fetch_add_explicit(&counter, 1, memory_order_relaxed);                           \
      if (gCallers) countCaller((uintptr_t)__builtin_return_address(0));                      \
    }                                                                                         \
    return real(m);                                                                           \
  }

FORWARD(pthread_mutex_lock, gMutex, pthread_mutex_t)
FORWARD(pthread_mutex_trylock, gMutex, pthread_mutex_t)
FORWARD(pthread_rwlock_rdlock, gRead, pthread_rwlock_t)
FORWARD(pthread_rwlock_wrlock, gWrite, pthread_rwlock_t)

// The copies: the C library's own, found on first use. A call made while
// dlsym itself looks them up copies byte by byte.
static void* (*gMemcpy)(void*, const void*, size_t);
static void* (*gMemmove)(void*, const void*, size_t);
static __thread int tResolving;

static void* byteMove(void* d, const void* s, size_t n) {
  volatile unsigned char* to = d;
  const volatile unsigned char* from = s;
  if (to < from) {
    for (size_t i = 0; i < n; i++) to[i] = from[i];
  } else {
    for (size_t i = n; i > 0; i--) to[i - 1] = from[i - 1];
  }
  return d;
}

static void* (*resolve(void* (**slot)(void*, const void*, size_t), const char* name))(void*, const void*, size_t) {
  if (*slot == NULL && !tResolving) {
    tResolving = 1;
    *slot = (void* (*)(void*, const void*, size_t))dlsym(RTLD_NEXT, name);
    tResolving = 0;
  }
  return *slot;
}

static void countCopy(size_t n) {
  if (n >= gCopyMin && !tResolving && onLoop() && inWindow()) {
    atomic_fetch_add_explicit(&gCopies, 1, memory_order_relaxed);
  }
}

void* memcpy(void* d, const void* s, size_t n) {
  countCopy(n);
  void* (*real)(void*, const void*, size_t) = resolve(&gMemcpy, "memcpy");
  return real != NULL ? real(d, s, n) : byteMove(d, s, n);
}

void* memmove(void* d, const void* s, size_t n) {
  countCopy(n);
  void* (*real)(void*, const void*, size_t) = resolve(&gMemmove, "memmove");
  return real != NULL ? real(d, s, n) : byteMove(d, s, n);
}
