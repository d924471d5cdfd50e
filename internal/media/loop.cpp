#include "internal/media/loop.hpp"

#include "internal/media/epoll_poll.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.hpp"

namespace calvox::media {

struct Loop::Queue {
  base::Mutex mu;
  std::deque<std::function<void()>> items GUARDED_BY(mu);
  bool scheduled GUARDED_BY(mu) = false;
  // Wakes the loop for the queue. A thread that posts touches no GLib
  // object: GLib's own locks are invisible to the race detector, and a
  // source made on one thread and freed on the loop reads as a race.
  int wakeFd = -1;
};

// The tickers and the tick's source (Loop::ticks_: the loop's).
struct Loop::Ticks {
  std::vector<std::shared_ptr<Ticker>> tickers;
  GSource* source = nullptr;
  // Set while the tickers run: a removal then only marks its entry.
  bool running = false;
};

namespace {
// The loop whose thread this is (set once, on that thread): the check per
// packet takes no lock.
thread_local Loop* tlsLoop = nullptr;

size_t loopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t n = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  return std::clamp<size_t>(n, 1, Loop::kMaxLoops);
}
}  // namespace

const std::vector<Loop*>& Loop::all() {
  // The set never changes once made.
  static const std::vector<Loop*>* loops = [] {
    auto* v = new std::vector<Loop*>();
    const size_t n = loopCount();
    for (size_t i = 0; i < n; ++i) v->push_back(new Loop(i));
    // Each loop chose its wait on its thread before its constructor
    // returned; they all chose alike.
    EpollPoll& first = *v->front()->poll_;
    if (first.Waits() == EpollPoll::Wait::kRing) {
      base::Default().Info("Media loops started", "loops", static_cast<int64_t>(n), "wait", "io_uring");
    } else {
      base::Default().Info("Media loops started", "loops", static_cast<int64_t>(n), "wait", "epoll", "reason",
                           first.NoRing());
    }
    return v;
  }();
  return *loops;
}

size_t Loop::Count() { return all().size(); }

Loop& Loop::At(size_t i) { return *all().at(i); }

Loop& Loop::For(std::string_view key) {
  // FNV-1a, its high half folded in: the low bits alone depend on the low
  // bits of the characters only.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  h ^= h >> 32;
  const auto& loops = all();
  return *loops[h % loops.size()];
}

Loop* Loop::Current() { return tlsLoop; }

// Owner-less polling: a change to the context's sources made on the loop's
// own thread, from a watch's callback inside the poll, wakes the poll as a
// change from another thread does (see epoll_poll.hpp).
Loop::Loop(size_t index)
    : ctx_(g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING)),
      q_(new Queue()),
      ticks_(new Ticks()) {
  poll_ = &EpollPoll::Install(ctx_);
  // Attached before the loop's thread starts, which orders it before the
  // thread's first look at the context.
  q_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (q_->wakeFd < 0) std::abort();  // no event descriptor left at start-up: nothing can run
  GSource* wake = g_unix_fd_source_new(q_->wakeFd, G_IO_IN);
  g_source_set_callback(wake, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&Loop::drain)), this, nullptr);
  g_source_attach(wake, ctx_);
  g_source_unref(wake);
  base::Mutex m;
  std::condition_variable cv;
  bool started = false;
  std::thread t([this, index, &m, &cv, &started] {
    const std::string name = "media-loop-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
    g_main_context_push_thread_default(ctx_);
    poll_->PollsHere();
    GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
    tlsLoop = this;
    {
      // Notified under the lock: the constructor's cv must outlive the call.
      base::MutexLock lock(m);
      started = true;
      cv.notify_all();
    }
    g_main_loop_run(loop);  // never quits
  });
  t.detach();
  base::UniqueLock lock(m);
  lock.Wait(cv, [&] { return started; });
}

bool Loop::OnLoop() const { return tlsLoop == this; }

void Loop::Renew(int fd) {
  onLoop_.AssertHere();
  poll_->Renew(fd);
}

void Loop::Forget(int fd) {
  onLoop_.AssertHere();
  poll_->Forget(fd);
}

int Loop::drain(int fd, unsigned, void* self) {
  auto* loop = static_cast<Loop*>(self);
  uint64_t n = 0;
  while (::read(fd, &n, sizeof n) < 0 && errno == EINTR) {
  }
  for (;;) {
    std::function<void()> fn;
    {
      base::MutexLock lock(loop->q_->mu);
      if (loop->q_->items.empty()) {
        loop->q_->scheduled = false;
        return G_SOURCE_CONTINUE;
      }
      fn = std::move(loop->q_->items.front());
      loop->q_->items.pop_front();
    }
    fn();
  }
}

void Loop::Post(std::function<void()> fn) {
  bool schedule = false;
  {
    base::MutexLock lock(q_->mu);
    q_->items.push_back(std::move(fn));
    if (!q_->scheduled) schedule = q_->scheduled = true;
  }
  if (schedule) {
    const uint64_t one = 1;
    while (::write(q_->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void Loop::Run(const std::function<void()>& fn) {
  if (OnLoop()) {
    fn();
    return;
  }
  base::Mutex m;
  std::condition_variable cv;
  bool done = false;
  Post([&] {
    fn();
    base::MutexLock lock(m);
    done = true;
    cv.notify_all();
  });
  base::UniqueLock lock(m);
  lock.Wait(cv, [&] { return done; });
}

// ---------------------------------------------------------------- the tick

void Loop::armTick() {
  onLoop_.AssertHere();
  if (ticks_->source != nullptr) return;
  ticks_->source = g_timeout_source_new(static_cast<guint>(kTick / std::chrono::milliseconds(1)));
  g_source_set_callback(ticks_->source, &Loop::tick, this, nullptr);
  g_source_attach(ticks_->source, ctx_);
}

int Loop::tick(void* self) {
  auto* loop = static_cast<Loop*>(self);
  loop->onLoop_.AssertHere();
  Ticks& t = *loop->ticks_;
  const auto now = base::Clock::now();
  t.running = true;
  // Tickers added by a ticker join at the end and run from the next tick.
  const size_t n = t.tickers.size();
  for (size_t i = 0; i < n; ++i) {
    if (t.tickers[i] != nullptr && !t.tickers[i]->OnTick(now)) t.tickers[i] = nullptr;
  }
  t.running = false;
  t.tickers.erase(std::remove(t.tickers.begin(), t.tickers.end(), nullptr), t.tickers.end());
  if (!t.tickers.empty()) return G_SOURCE_CONTINUE;
  g_source_unref(t.source);
  t.source = nullptr;
  return G_SOURCE_REMOVE;
}

void Loop::AddTicker(std::shared_ptr<Ticker> t) {
  if (OnLoop()) {
    // During a tick too: it joins at the end and runs from the next one.
    onLoop_.AssertHere();
    ticks_->tickers.push_back(std::move(t));
    armTick();
    return;
  }
  Post([this, t = std::move(t)]() mutable {
    onLoop_.AssertHere();
    ticks_->tickers.push_back(std::move(t));
    armTick();
  });
}

void Loop::RemoveTicker(const Ticker* t) {
  Run([this, t] {
    onLoop_.AssertHere();
    for (auto& e : ticks_->tickers) {
      if (e.get() == t) e = nullptr;
    }
    if (!ticks_->running) {
      ticks_->tickers.erase(std::remove(ticks_->tickers.begin(), ticks_->tickers.end(), nullptr),
                            ticks_->tickers.end());
    }
  });
}

// ---------------------------------------------------------------- FdWatch

namespace {
gboolean fdReady(gint, GIOCondition, gpointer self) { return FdWatch::Dispatch(self); }
bool served(void* self) { return FdWatch::Dispatch(self) != G_SOURCE_REMOVE; }
}  // namespace

FdWatch::FdWatch(Loop& loop, int fd, std::function<bool()> onReadable, std::function<bool(const Datagram&)> onDatagram,
                 size_t size)
    : loop_(loop), fd_(fd), onReadable_(std::move(onReadable)), onDatagram_(std::move(onDatagram)), size_(size) {}

std::unique_ptr<FdWatch> FdWatch::Start(Loop& loop, int fd, std::function<bool()> onReadable) {
  return start(std::unique_ptr<FdWatch>(new FdWatch(loop, fd, std::move(onReadable), nullptr, 0)));
}

std::unique_ptr<FdWatch> FdWatch::StartDatagrams(Loop& loop, int fd, size_t size,
                                                 std::function<bool(const Datagram&)> onDatagram) {
  return start(std::unique_ptr<FdWatch>(new FdWatch(loop, fd, nullptr, std::move(onDatagram), size)));
}

std::unique_ptr<FdWatch> FdWatch::start(std::unique_ptr<FdWatch> w) {
  FdWatch* raw = w.get();
  Loop& loop = w->loop_;
  const int fd = w->fd_;
  loop.Run([raw, fd, &loop] {
    raw->onLoop_.AssertHere();
    // Served by the loop's poll itself, where it takes it.
    if (raw->onDatagram_) {
      raw->served_ = loop.poll_->WatchDatagrams(
          fd, raw->size_,
          [](void* self, const Datagram& d) {
            auto* w = static_cast<FdWatch*>(self);
            w->onLoop_.AssertHere();
            if (w->onDatagram_(d)) return true;
            w->served_ = 0;  // the poll ends it
            return false;
          },
          raw);
    } else {
      raw->served_ = loop.poll_->Watch(fd, &served, raw);
    }
    if (raw->served_ != 0) return;
    if (raw->onDatagram_) raw->inbox_ = std::make_unique<Inbox>(raw->size_);
    loop.Renew(fd);
    raw->source_ = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
    // GLib takes a source that may not recurse off the poll set while it is
    // dispatched and puts it back after, waking the context through its
    // eventfd each time: a write and a read per packet. Nothing here runs
    // the context from inside the callback, so recursion is harmless.
    g_source_set_can_recurse(raw->source_, TRUE);
    g_source_set_callback(raw->source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&fdReady)), raw,
                          nullptr);
    g_source_attach(raw->source_, loop.Context());
  });
  return w;
}

bool FdWatch::ready() {
  if (onDatagram_) return onDatagram_(ReceiveDatagram(fd_, *inbox_));
  return onReadable_();
}

int FdWatch::Dispatch(void* self) {
  auto* w = static_cast<FdWatch*>(self);
  w->onLoop_.AssertHere();
  if (w->ready()) return G_SOURCE_CONTINUE;
  // Let go here; Stop finds nothing left to do. A served watch is ended by
  // the poll when this returns.
  w->served_ = 0;
  if (w->source_ != nullptr) {
    g_source_unref(w->source_);
    w->source_ = nullptr;
    w->loop_.Forget(w->fd_);
  }
  return G_SOURCE_REMOVE;
}

void FdWatch::Stop() {
  loop_.Run([this] {
    onLoop_.AssertHere();
    if (served_ != 0) {
      loop_.poll_->Unwatch(served_);
      served_ = 0;
    }
    if (source_ == nullptr) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
    loop_.Forget(fd_);
  });
}

FdWatch::~FdWatch() { Stop(); }

}  // namespace calvox::media
