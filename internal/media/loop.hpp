#pragma once
// The media loop: the one thread that moves every call's packets. It runs a
// GLib main context, so the browser side's ICE agents run on it as they
// are, and the SIP side's sockets and the ringing tone are served on it too:
// a packet is read when it arrives and written to the other leg of its call
// in the same wake-up, with no thread per call or per leg and no hand-off
// between threads per packet. A 20 ms tick, armed while anything asks for
// it, paces the tone and carries the bridge's per-leg book-keeping (empty
// windows, the idle limit, RTCP, the state line), one wake-up for all calls.
//
// Nothing on the loop blocks. Work reaches it through a queue of our own
// under a base::Mutex (ThreadSanitizer does not see GLib's futex locks, so
// every hand-over goes through it). Run waits for the loop: its caller
// must hold no lock that the loop's callbacks take (a stream's, a
// bridge's); only the loop's own queue lock is ever held on the loop.
#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/base/mutex.hpp"
#include "pkg/base/time.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace calvox::media {

class EpollPoll;

class Loop {
 public:
  // The loop, started on first use; it lives until the process exits.
  static Loop& Get();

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
  Loop();
  // Runs what was posted, on the loop: the queue's wake-up descriptor is readable.
  static int drain(int fd, unsigned condition, void* self);
  static int tick(void* self);
  void armTick();
  friend class FdWatch;

  GMainContext* ctx_ = nullptr;
  EpollPoll* poll_ = nullptr;  // loop-confined after the constructor
  struct Queue;
  Queue* q_ = nullptr;
  struct Ticks;
  Ticks* ticks_ = nullptr;  // loop-confined
};

// Calls onReadable on the loop whenever a descriptor is readable, until it
// returns false or Stop. Start and Stop run on the loop (inline there).
class FdWatch {
 public:
  // The watch is live when Start returns.
  static std::unique_ptr<FdWatch> Start(Loop& loop, int fd, std::function<bool()> onReadable);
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
  FdWatch(Loop& loop, int fd, std::function<bool()> onReadable)
      : loop_(loop), fd_(fd), onReadable_(std::move(onReadable)) {}
  Loop& loop_;
  const int fd_;
  const std::function<bool()> onReadable_;
  uint64_t served_ = 0;        // the poll's watch (loop-confined)
  GSource* source_ = nullptr;  // a GLib source where the poll could not take it (loop-confined)
};

}  // namespace calvox::media
