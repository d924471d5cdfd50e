#pragma once
// The media loops: a fixed set of threads, one per core the process may run
// on, that move every call's packets. Each runs a GLib main context, so the
// browser side's ICE agents run on it as they are, and the SIP side's
// sockets and the ringing tone are served on it too: a packet is read when
// it arrives and written to the other leg of its call in the same wake-up,
// with no thread per call or per leg and no hand-off between threads per
// packet. A user's media is pinned to one loop (For): the peer connection,
// every call's legs, its bridge and its tone, for their whole life. A 20 ms
// tick per loop, armed while anything asks for it, paces the tone and
// carries the bridge's per-leg book-keeping (empty windows, the idle limit,
// RTCP, the state line), one wake-up for all the loop's calls.
//
// Nothing on the loop blocks. Work reaches it through a queue of our own
// under a base::Mutex (ThreadSanitizer does not see GLib's futex locks, so
// every hand-over goes through it). Run waits for the loop: its caller
// must hold no lock that the loop's callbacks take (a stream's, a
// bridge's); only the loop's own queue lock is ever held on the loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/base/confined.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/time.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace calvox::media {

class EpollPoll;
struct Datagram;
struct Inbox;

class Loop {
 public:
  // At most this many loops, however many cores there are.
  static constexpr size_t kMaxLoops = 16;
  // The number of loops: the cores this process may run on when the loops
  // started (its affinity mask), at most kMaxLoops. The loops all start on
  // first use of any, and live until the process exits.
  static size_t Count();
  // The i-th loop, i < Count().
  static Loop& At(size_t i);
  // The first loop: what belongs to no user (the data channels' timers, tests).
  static Loop& Get() { return At(0); }
  // The loop of a user's media, key being the user's name: the same loop
  // for every call of the user and for its peer connection, so that a call
  // is relayed on one thread. Users are spread over the loops by a hash of
  // the key.
  static Loop& For(std::string_view key);
  // The loop whose thread this is; null off every loop.
  static Loop* Current();

  GMainContext* Context() const { return ctx_; }
  // True on the loop's own thread.
  bool OnLoop() const;
  // Runs fn on the loop thread, later, in the order posted.
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it; inline when already there.
  void Run(const std::function<void()>& fn);

  // The descriptor fd, to be polled by the loop, may name a new file (see
  // epoll_poll.hpp). On the loop; FdWatch needs none.
  void Renew(int fd);
  // fd is no longer polled and may be closed once this returns, its watch's
  // callback not run again (on the loop; FdWatch::Stop says so itself).
  void Forget(int fd);

  // One participant of the tick. OnTick runs on the loop about every kTick
  // (never sooner) with the time of the tick; false takes it off.
  class Ticker {
   public:
    virtual ~Ticker() = default;
    virtual bool OnTick(base::TimePoint now) = 0;
  };
  static constexpr base::Duration kTick = std::chrono::milliseconds(20);
  // Adds t from the next tick on (from any thread).
  void AddTicker(std::shared_ptr<Ticker> t);
  // Takes t off; returns once no OnTick of it runs (inline on the loop). Not
  // from inside t's own OnTick (return false there).
  void RemoveTicker(const Ticker* t);

 private:
  explicit Loop(size_t index);
  // The loops, started together before the first caller sees any.
  static const std::vector<Loop*>& all();
  // Runs what was posted, on the loop: the queue's wake-up descriptor is readable.
  static int drain(int fd, unsigned condition, void* self);
  static int tick(void* self);
  void armTick();
  friend class FdWatch;

  const base::Confined<Loop, &Loop::OnLoop> onLoop_{*this};
  GMainContext* ctx_ = nullptr;
  // Set by the constructor; what it points to is the loop's (the mode it
  // chose, which all() reads once the thread started, excepted).
  EpollPoll* poll_ = nullptr;
  struct Queue;
  Queue* q_ = nullptr;
  struct Ticks;
  Ticks* ticks_ PT_GUARDED_BY(onLoop_) = nullptr;
};

// Confinement to a media loop (see pkg/base/confined.hpp): held on the
// loop's thread, in what the loop runs.
using OnMediaLoop = base::Confined<Loop, &Loop::OnLoop>;

// Calls onReadable on the loop whenever a descriptor is readable, until it
// returns false or Stop. Start and Stop run on the loop (inline there).
class FdWatch {
 public:
  // The watch is live when Start returns.
  static std::unique_ptr<FdWatch> Start(Loop& loop, int fd, std::function<bool()> onReadable);
  // A datagram socket's watch: the loop reads each datagram fd receives
  // into a buffer of size bytes and calls onDatagram with it (see
  // epoll_poll.hpp), until it returns false or Stop. The loop's ring reads
  // them where it has one, with no system call per datagram.
  static std::unique_ptr<FdWatch> StartDatagrams(Loop& loop, int fd, size_t size,
                                                 std::function<bool(const Datagram&)> onDatagram);
  // Stops the watch: returns once onReadable does not run and will not run
  // again. Not from inside onReadable (return false there).
  void Stop();
  // Stops it.
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // The callback (on the loop): G_SOURCE_CONTINUE or G_SOURCE_REMOVE.
  static int Dispatch(void* self);

 private:
  FdWatch(Loop& loop, int fd, std::function<bool()> onReadable, std::function<bool(const Datagram&)> onDatagram,
          size_t size);
  static std::unique_ptr<FdWatch> start(std::unique_ptr<FdWatch> w);
  bool ready() REQUIRES(onLoop_);
  Loop& loop_;
  const OnMediaLoop onLoop_{loop_};
  const int fd_;
  const std::function<bool()> onReadable_;
  const std::function<bool(const Datagram&)> onDatagram_;  // instead of onReadable_
  const size_t size_;
  std::unique_ptr<Inbox> inbox_ GUARDED_BY(onLoop_);  // the GLib source's reads
  uint64_t served_ GUARDED_BY(onLoop_) = 0;           // the poll's watch
  GSource* source_ GUARDED_BY(onLoop_) = nullptr;     // a GLib source where the poll could not take it
};

}  // namespace calvox::media
