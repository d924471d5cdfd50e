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
//
// A datagram socket is best watched with WatchDatagrams: the poller reads
// each datagram itself and hands it to the callback. Where the kernel gives
// the poller an io_uring (Waits), each such socket has a read armed in the
// ring, the kernel fills its buffer when a datagram comes, and one
// io_uring_enter per wake-up re-arms the reads served last time, waits, and
// brings every datagram that came: no recvmsg and no epoll_wait per wake-up.
// The epoll set then holds GLib's descriptors and the plain watches only,
// and is itself polled through the ring; epoll_wait runs only when one of
// them is ready. Without a ring (an older kernel, a sandbox that forbids
// it) the socket is in the epoll set and read with recvmsg when ready, and
// the callback sees the same datagrams.
#include <glib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

struct io_uring;
struct io_uring_sqe;

namespace calvox::media {

// A datagram as a watch is handed it: n is what recvmsg returned (its
// length, or -errno: -EAGAIN where there was none after all), from its
// sender. data is the watch's buffer, valid during the callback.
struct Datagram {
  ssize_t n = 0;
  uint8_t* data = nullptr;
  const sockaddr* from = nullptr;
  socklen_t fromLen = 0;
};

// Where a datagram is read to: a buffer and its sender's address. Left
// uninitialised, a datagram touches only the pages it fills.
struct Inbox {
  explicit Inbox(size_t n) : buf(new uint8_t[n]), size(n) {}
  std::unique_ptr<uint8_t[]> buf;
  size_t size;
  sockaddr_storage from;
  msghdr mh;
  iovec iov;
  // Points mh at the buffer and the address, for one read.
  void Prepare();
  // The datagram that a read of n (recvmsg's result) left here.
  Datagram Got(ssize_t n) const;
};
// One non-blocking read of fd into in.
Datagram ReceiveDatagram(int fd, Inbox& in);

class EpollPoll {
 public:
  // What a poller waits with: see the top of this file.
  enum class Wait { kRing, kEpoll };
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

  // A poller of its own (Install makes the context's). It waits with a ring
  // where want is kRing and the kernel gives it one, on the thread that
  // first uses it (PollsHere, Watch, WatchDatagrams or Poll), which is then
  // the only one to use it.
  // The ring has room for ringEntries requests between two waits (more are
  // submitted as they come) and for eight times as many completions.
  static constexpr unsigned kRingEntries = 1024;
  explicit EpollPoll(Wait want = Wait::kRing, unsigned ringEntries = kRingEntries);
  ~EpollPoll();
  EpollPoll(const EpollPoll&) = delete;
  EpollPoll& operator=(const EpollPoll&) = delete;

  // A descriptor served here: ready(arg) runs inside Poll whenever fd is
  // readable (or in error, or hung up), until it returns false or Unwatch.
  // Returns the watch's handle, never 0. On the thread that iterates the
  // context.
  using Ready = bool (*)(void* arg);
  uint64_t Watch(int fd, Ready ready, void* arg);
  // A datagram socket served here: received(arg, d) runs inside Poll for
  // each datagram fd receives, read by the poller into a buffer of size
  // bytes (a longer datagram is cut to size), until it returns false or
  // Unwatch. Returns the watch's handle, never 0 (0: fd cannot be watched).
  // On the thread that iterates the context.
  using Received = bool (*)(void* arg, const Datagram& d);
  uint64_t WatchDatagrams(int fd, size_t size, Received received, void* arg);
  // Ends a watch (a handle that ended already is ignored): its callback
  // does not run again, and its descriptor may be closed once this returns.
  void Unwatch(uint64_t handle);

  // poll(2)'s contract on GLib's array; the watches' callbacks run inside.
  gint Poll(GPollFD* fds, guint n, gint timeoutMs);

  // What this poller waits with (once used on its thread), and why it has
  // no ring where it wanted one (empty otherwise).
  Wait Waits();
  const char* NoRing() const { return noRing_; }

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
    Received received = nullptr;  // a datagram watch's, instead of ready
    void* arg = nullptr;
    uint32_t generation = 0;  // in the handle and in each event
    bool in = false;          // in the epoll set, or (ring) read
    bool armed = false;       // a ring read is under way into the inbox
    std::unique_ptr<Inbox> inbox;
  };
  bool ring();
  // A datagram watch of a poller with a ring: read there, not in the epoll set.
  bool readsInRing(const Served& w) const { return w.received != nullptr && ring_ != nullptr; }
  io_uring_sqe* sqe();  // a free entry of the ring, submitting to make room
  void arm(Served& w, uint64_t data);
  // Cancels the ring request of data and submits now, so that the ring
  // lets the request's file go before this returns.
  void cancel(uint64_t data);
  // Submits what is queued and waits up to waitMs (-1: no limit) for the
  // ring's completions, then serves them; false: interrupted. epReady_
  // says whether the epoll set is ready; came counts the completions.
  bool waitRing(gint waitMs, int& came);
  void completed(uint64_t data, int res);
  // Hands a datagram watch the result of its read.
  void deliver(uint64_t data, ssize_t n);
  uint64_t watch(int fd, Ready ready, Received received, size_t size, void* arg);
  bool add(Served& w, uint64_t handle);
  // The watch a handle (or an event's data) names, if it is still current.
  Served* current(uint64_t data);
  // Runs a watch's callback for an event of it, if the watch is current and
  // in the set.
  void serve(uint64_t data);
  Reg& reg(int fd);
  void drop(int fd, Reg& r);
  void startOver();
  // Poll's steps: the registrations to check anew (the periodic recheck,
  // Renew's); GLib's array, one registration per descriptor; the set brought
  // to it (what cannot be registered reported ready at once); the
  // descriptors gone from it out of the set; the wait, serving the watches,
  // until one of GLib's is ready or the time-out is up.
  void renewRegistrations();
  void collect(GPollFD* fds, guint n);
  void registerAll(GPollFD* fds, guint n, gint& ready);
  void dropGone();
  gint waitReady(GPollFD* fds, gint timeoutMs, gint ready);
  // Adds the events of r's entries in fds (ready counts the entries newly ready).
  void report(GPollFD* fds, const Reg& r, uint32_t events, gint& ready);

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

  const Wait want_;
  const unsigned ringEntries_;
  bool tried_ = false;  // whether the ring was asked for
  io_uring* ring_ = nullptr;
  const char* noRing_ = "";
  uint32_t epGeneration_ = 0;  // the epoll set's, in its ring poll's data
  bool epArmed_ = false;       // the set is polled in the ring
  bool epReady_ = false;
  std::vector<uint64_t> unarmed_;  // watches whose read found no room in the ring
  // Inboxes of watches that ended while their read was under way: the
  // kernel's until its completion comes.
  std::vector<std::pair<uint64_t, std::unique_ptr<Inbox>>> retired_;
  struct Done {
    uint64_t data;
    int res;
  };
  std::vector<Done> done_;
};

}  // namespace calvox::media
