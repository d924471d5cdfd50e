#pragma once
// The poller: a fixed set of threads (the cores this process may run on, at
// most kMaxThreads, at least one), each with an epoll set of its own, that
// call a function when a descriptor becomes readable. A descriptor is given
// to one thread for its whole watch (round robin), so its callbacks run one
// at a time and in the order its events come. Sockets served this way hold
// no thread of their own: a thousand idle sockets are a thousand entries in
// a few epoll sets.
//
// Callbacks never block: no waits on other tasks, no locks held across
// network I/O, no DNS, no send that waits for room (use the non-waiting
// sends, UdpSocket::TryWriteTo). Work that may wait goes to base::Go.
// A poller thread sleeps in epoll_wait with no timeout: nothing wakes it
// but its descriptors and the watches it is given.
//
// Locks: one mutex per poller thread, for its table of watches; it is never
// held while a callback runs. Watch and Stop take it briefly. Posted
// functions (PollWatch::Post) queue under a second one and wake the thread
// through an eventfd in its epoll set.
#include <cstddef>
#include <functional>
#include <memory>

namespace base {

class PollerThread;

// A descriptor's watch, live from Poller::Watch until Stop, its destructor,
// or its callback returning false.
class PollWatch {
 public:
  // Returns once the callback does not run and will not run again, and the
  // watch's onEnd (when the watch had not ended yet) has run. From any
  // thread: from another thread while the callback runs, it waits for it to
  // return; from inside a callback on the watch's own poller thread (its
  // own, or another watch's of that thread whose event is already fetched)
  // it does not wait. A second Stop does nothing.
  void Stop();
  // Runs fn on the watch's poller thread, after the callbacks of the events
  // that thread has already fetched, in the order of the posts; also once
  // the watch has ended (the thread outlives it). fn follows the callbacks'
  // rules (it never blocks); base::RunAfterBatch works in it. For work that
  // belongs with the descriptor's reads: what it allocates is freed where
  // its answers are read, by the same thread.
  void Post(std::function<void()> fn) const;
  // Stops the watch.
  ~PollWatch();
  PollWatch(const PollWatch&) = delete;
  PollWatch& operator=(const PollWatch&) = delete;

  struct Entry;  // the poller's record of the watch

 private:
  friend class Poller;
  PollWatch(PollerThread* thread, std::shared_ptr<Entry> entry) : thread_(thread), entry_(std::move(entry)) {}
  PollerThread* const thread_;
  const std::shared_ptr<Entry> entry_;
};

class Poller {
 public:
  // At most this many poller threads, however many cores there are.
  static constexpr size_t kMaxThreads = 4;

  // Watches fd for readability (level-triggered: onReadable is called again
  // while data is queued) on one of the poller threads. onReadable returns
  // false to end the watch. onEnd, when set, runs once the descriptor is out
  // of the epoll set and onReadable will not run again: on the poller
  // thread after onReadable returned false, or in Stop. The descriptor must
  // stay open until then (a socket held with Socket::HoldFd, released in
  // onEnd). Null when the descriptor cannot be watched (errno tells why).
  static std::unique_ptr<PollWatch> Watch(int fd, std::function<bool()> onReadable,
                                          std::function<void()> onEnd = nullptr);

  // The number of poller threads (all start on the first call of either).
  static size_t Threads();
  // True on a poller thread: code reached from a callback may not wait.
  static bool OnPollerThread();
};

}  // namespace base
