#pragma once
// Lock rules the compiler checks: Clang's thread-safety attributes behind
// macros. The clang build turns -Wthread-safety into errors for our own code;
// on other compilers the macros are empty.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;       // read or written with mu_ held
//   void bumpLocked() REQUIRES(mu_);      // called with mu_ held
//   base::Mutex outer_ ACQUIRED_BEFORE(mu_);
//
// The locks that carry these annotations are in pkg/base/mutex.hpp
// (std::mutex itself is not annotated).

#if defined(__clang__)
#define CALVOX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CALVOX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability named by its argument, e.g. "mutex").
#define CAPABILITY(x) CALVOX_THREAD_ANNOTATION(capability(x))
// A RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY CALVOX_THREAD_ANNOTATION(scoped_lockable)
// The field is read or written only with the lock held (shared for reads).
#define GUARDED_BY(x) CALVOX_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read or written only with the lock held.
#define PT_GUARDED_BY(x) CALVOX_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before (after) the named ones.
#define ACQUIRED_BEFORE(...) CALVOX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CALVOX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The function is called with the lock held (exclusively / at least shared).
#define REQUIRES(...) CALVOX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CALVOX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes (releases) the lock and returns with it held (released).
#define ACQUIRE(...) CALVOX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CALVOX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CALVOX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CALVOX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) CALVOX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) CALVOX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) CALVOX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The function must be called without the lock (it takes it itself).
#define EXCLUDES(...) CALVOX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the lock is held; the analysis trusts it.
#define ASSERT_CAPABILITY(x) CALVOX_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) CALVOX_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the named lock.
#define RETURN_CAPABILITY(x) CALVOX_THREAD_ANNOTATION(lock_returned(x))
// The analysis cannot follow this function; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS CALVOX_THREAD_ANNOTATION(no_thread_safety_analysis)
