#pragma once
// GLib's poll on an epoll set, for the media loop's context.
//
// GLib hands its poll function every descriptor of the context on every
// iteration, and poll(2) looks at each of them in the kernel: with a few
// descriptors per call, that was most of what a wake-up cost. This keeps one
// epoll set in step with the array instead: a descriptor is added when it
// first appears, changed when its events change and removed when it has
// gone from the array, and epoll_wait reports only what is ready.
//
// What the array cannot show is a descriptor closed and a new file opened
// under the same number between two polls: the kernel drops the old file's
// registration and the array looks the same. Whoever opens a descriptor
// that the context will poll says so with Renew, on the loop, before the
// loop polls again; a renewed descriptor is registered afresh. An event of
// a registration that is not its descriptor's current one (a file kept open
// under another number after its own was closed) makes the set start over
// from the array, and every registration is checked again every 2 s, so
// that a missed Renew costs a pause, not a descriptor never read.
//
// The media sockets themselves are not GLib sources at all: Watch puts a
// descriptor in the same set and its callback runs inside Poll, when the
// descriptor is ready. A wake-up for packets alone then costs one
// epoll_wait and the callbacks, not a turn of GLib over every source of the
// context (prepare, check and dispatch of each); Poll waits again, for the
// rest of GLib's time-out, until one of GLib's own descriptors is ready or
// the time-out is up. A callback that changes the context's sources (a
// timer added, a descriptor watched) wakes it as another thread would: the
// context is made with G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING, so that GLib
// signals its wake-up descriptor for changes made on its own thread too.
#include <glib.h>
#include <sys/epoll.h>

#include <cstdint>
#include <vector>

namespace calvox::media {

class EpollPoll {
 public:
  // Installs a poller as ctx's poll function, before ctx is first iterated.
  // The poller lives as long as the process.
  static EpollPoll& Install(GMainContext* ctx);
  // The calling thread is the one that iterates the installed context: its
  // polls are this poller's. Before its first iteration.
  void PollsHere();

  // fd may name a new file: it is registered afresh before the next poll.
  // On the thread that iterates the context.
  void Renew(int fd) { renew_.push_back(fd); }
  // fd is no longer polled (its source is gone) and may be closed once this
  // returns: it leaves the set now, not at the next poll, when its number
  // may be another file's already. On the thread that iterates the context.
  void Forget(int fd);

  // A poller of its own (Install makes the context's).
  EpollPoll();
  ~EpollPoll();
  EpollPoll(const EpollPoll&) = delete;
  EpollPoll& operator=(const EpollPoll&) = delete;

  // A descriptor served here: ready(arg) runs inside Poll whenever fd is
  // readable (or in error, or hung up), until it returns false or Unwatch.
  // Returns the watch's handle, never 0. On the thread that iterates the
  // context.
  using Ready = bool (*)(void* arg);
  uint64_t Watch(int fd, Ready ready, void* arg);
  // Ends a watch (a handle that ended already is ignored): its callback
  // does not run again, and its descriptor may be closed once this returns.
  void Unwatch(uint64_t handle);

  // poll(2)'s contract on GLib's array; the watches' callbacks run inside.
  gint Poll(GPollFD* fds, guint n, gint timeoutMs);

 private:
  struct Reg {
    uint64_t generation = 0;  // the poll that last saw the descriptor
    uint32_t want = 0;        // its events in that poll's array
    uint32_t registered = 0;  // its events in the epoll set
    bool in = false;          // in the epoll set
    uint32_t tag = 0;         // its registration's, in each event
    int last = -1;            // its last entry in that poll's array
    int watch = -1;           // its watch's slot, if Watch serves it
  };
  struct Served {
    int fd = -1;  // -1: a free slot
    Ready ready = nullptr;
    void* arg = nullptr;
    uint32_t generation = 0;  // in the handle and in each event
    bool in = false;          // in the epoll set
  };
  bool add(Served& w, uint64_t handle);
  // The watch a handle (or an event's data) names, if it is still current.
  Served* current(uint64_t data);
  // Runs a watch's callback for an event of it, if the watch is current and
  // in the set.
  void serve(uint64_t data);
  Reg& reg(int fd);
  void drop(int fd, Reg& r);
  void startOver();

  int epfd_ = -1;
  uint64_t generation_ = 0;
  uint32_t tags_ = 0;
  gint64 recheckAt_ = 0;      // monotonic µs
  std::vector<Reg> regs_;     // by descriptor
  std::vector<int> members_;  // the descriptors in the epoll set
  std::vector<int> renew_;    // see Renew
  std::vector<Served> watches_;
  std::vector<int> freeWatches_;
  std::vector<int> prev_;  // by array entry: the previous entry of the same descriptor
  std::vector<epoll_event> events_;
};

}  // namespace calvox::media
