#pragma once
// Locks the clang build checks (see thread_annotations.hpp): std::mutex and
// friends with Clang's capability attributes, and their scoped holders. Each
// is an inline shell around the standard type, so at -O2 it compiles to the
// same code as the standard lock it wraps.
//
//   base::Mutex mu_;
//   std::condition_variable cv_;
//   bool ready_ GUARDED_BY(mu_) = false;
//
//   base::MutexLock lock(mu_);               // std::lock_guard
//   base::UniqueLock lock(mu_);              // std::unique_lock: Unlock()/Lock(),
//   while (!ready_) lock.Wait(cv_);          // and waits on a std::condition_variable
//   base::ReaderLock lock(shared_mu_);       // std::shared_lock
//   base::WriterLock lock(shared_mu_);       // std::lock_guard on a std::shared_mutex
//
// Write waits as loops over the guarded condition (as above): the analysis
// does not see that a predicate lambda runs with the lock held.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/thread_annotations.hpp"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it (no run-time check).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // BasicLockable, for std::condition_variable_any and standard algorithms.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// A std::mutex that the holding thread may take again (count of takes and
// releases must match).
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

// A reader/writer lock (std::shared_mutex) for read-mostly fields.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope: std::lock_guard.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~RecursiveMutexLock() RELEASE() { mu_.Unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope: std::shared_lock.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ~ReaderLock() RELEASE() { mu_.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a Mutex for its scope, may let it go and take it again, and waits on
// a std::condition_variable: std::unique_lock<std::mutex>. The destructor
// releases the lock only if it is held.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

  // Waits for a notification (or a spurious wake-up): the lock is let go
  // while waiting and held again on return.
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // Waits until pred() holds. Annotate the predicate with the lock it reads
  // under: [this]() REQUIRES(mu_) { return ready_; }. (The analysis cannot
  // tie the lambda's lock to this holder; the holder has the lock by its type.)
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) cv.wait(lock_);
  }
  // As Wait, ending at the latest at the deadline (or after the duration).
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline);
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lock_, d);
  }
  // As Wait(cv, pred) with a deadline: returns pred() at the end.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                 Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_until(lock_, deadline, pred);
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d,
               Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_for(lock_, d, pred);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base
