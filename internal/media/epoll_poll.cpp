#include "internal/media/epoll_poll.hpp"

#include <liburing.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace calvox::media {
namespace {

// GLib's conditions are poll(2)'s, and epoll's are poll(2)'s on Linux.
constexpr uint32_t bits(unsigned v) { return v; }
static_assert(bits(G_IO_IN) == bits(EPOLLIN) && bits(G_IO_PRI) == bits(EPOLLPRI) && bits(G_IO_OUT) == bits(EPOLLOUT) &&
              bits(G_IO_ERR) == bits(EPOLLERR) && bits(G_IO_HUP) == bits(EPOLLHUP) &&
              bits(G_IO_NVAL) == bits(POLLNVAL));

// GLib's poll function has no argument of its own: each thread polls with
// the poller it was given (PollsHere).
thread_local EpollPoll* threadPoll = nullptr;

gint pollInstalled(GPollFD* fds, guint n, gint timeoutMs) {
  if (threadPoll == nullptr) std::abort();  // a context iterated by a thread it was not given to
  return threadPoll->Poll(fds, n, timeoutMs);
}

// At most this many ready descriptors per poll; the rest are still ready
// at the next one.
constexpr size_t kMaxEvents = 256;
constexpr gint64 kRecheckUs = 2'000'000;
// A registration that matches no events: the next poll registers anew.
constexpr uint32_t kNothing = ~uint32_t{0};
// An event's data: a GLib descriptor's is its registration's tag (31 bits)
// and the descriptor; a watch's has this bit, its generation (31 bits) and
// its slot.
constexpr uint64_t kServed = uint64_t{1} << 63;
constexpr uint32_t kLow31 = 0x7fffffffu;
uint64_t servedData(uint32_t generation, size_t slot) {
  return kServed | (static_cast<uint64_t>(generation & kLow31) << 32) | static_cast<uint32_t>(slot);
}
uint64_t glibData(uint32_t tag, int fd) {
  return (static_cast<uint64_t>(tag & kLow31) << 32) | static_cast<uint32_t>(fd);
}
// The ring's own requests: the epoll set's poll (with the set's generation)
// and cancellations, whose completions say nothing.
constexpr uint64_t kEpollSet = uint64_t{1} << 62;
constexpr uint64_t kCancel = kEpollSet | (uint64_t{1} << 61);

// A ring's completion queue is this many times its submission queue: a
// burst of more completions than it holds waits in the kernel (NODROP).
constexpr unsigned kCompletionsPerEntry = 8;

io_uring* openRing(unsigned entries, const char*& why) {
  auto* r = new io_uring;
  io_uring_params p{};
  // One thread submits and reaps; the kernel completes the reads when that
  // thread waits for them, not whenever it enters the kernel.
  p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  p.cq_entries = entries * kCompletionsPerEntry;
  int rc = io_uring_queue_init_params(entries, r, &p);
  if (rc == -EINVAL) {
    // A kernel before 6.1 knows neither of the last two.
    p = {};
    p.flags = IORING_SETUP_CQSIZE;
    p.cq_entries = entries * kCompletionsPerEntry;
    rc = io_uring_queue_init_params(entries, r, &p);
  }
  if (rc == 0 && (p.features & IORING_FEAT_NODROP) == 0) {
    io_uring_queue_exit(r);
    rc = -ENOTSUP;
  }
  if (rc == 0) return r;
  delete r;
  why = rc == -EPERM || rc == -EACCES ? "io_uring not permitted"
        : rc == -ENOSYS               ? "io_uring not in this kernel"
        : rc == -ENOTSUP              ? "io_uring may drop completions on this kernel"
                                      : "io_uring could not be set up";
  return nullptr;
}

}  // namespace

void Inbox::Prepare() {
  iov = {buf.get(), size};
  mh = {};
  mh.msg_name = &from;
  mh.msg_namelen = sizeof from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
}

Datagram Inbox::Got(ssize_t n) const {
  return {n, buf.get(), reinterpret_cast<const sockaddr*>(&from), n >= 0 ? mh.msg_namelen : 0};
}

Datagram ReceiveDatagram(int fd, Inbox& in) {
  in.Prepare();
  ssize_t n;
  do {
    n = ::recvmsg(fd, &in.mh, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return in.Got(n >= 0 ? n : -errno);
}

EpollPoll& EpollPoll::Install(GMainContext* ctx) {
  auto* p = new EpollPoll();
  g_main_context_set_poll_func(ctx, &pollInstalled);
  return *p;
}

void EpollPoll::PollsHere() {
  threadPoll = this;
  (void)ring();
}

EpollPoll::EpollPoll(Wait want, unsigned ringEntries)
    : epfd_(::epoll_create1(EPOLL_CLOEXEC)), events_(kMaxEvents), want_(want), ringEntries_(ringEntries) {
  if (epfd_ < 0) std::abort();  // no descriptor left at start-up: nothing can run
}

EpollPoll::~EpollPoll() {
  if (ring_ != nullptr) {
    io_uring_queue_exit(ring_);  // its reads end with it, before their inboxes go
    delete ring_;
  }
  ::close(epfd_);
}

bool EpollPoll::ring() {
  if (!tried_) {
    tried_ = true;
    if (want_ == Wait::kRing) ring_ = openRing(ringEntries_, noRing_);
  }
  return ring_ != nullptr;
}

EpollPoll::Wait EpollPoll::Waits() { return ring() ? Wait::kRing : Wait::kEpoll; }

io_uring_sqe* EpollPoll::sqe() {
  io_uring_sqe* s = io_uring_get_sqe(ring_);
  while (s == nullptr) {
    if (io_uring_submit(ring_) < 0) return nullptr;
    s = io_uring_get_sqe(ring_);
  }
  return s;
}

void EpollPoll::arm(Served& w, uint64_t data) {
  io_uring_sqe* s = sqe();
  if (s == nullptr) {
    unarmed_.push_back(data);  // armed at the next wait
    return;
  }
  w.inbox->Prepare();
  io_uring_prep_recvmsg(s, w.fd, &w.inbox->mh, 0);
  io_uring_sqe_set_data64(s, data);
  w.armed = true;
}

void EpollPoll::cancel(uint64_t data) {
  io_uring_sqe* s = sqe();
  if (s == nullptr) return;  // the ring is gone wrong: the request ends when it completes
  io_uring_prep_cancel64(s, data, 0);
  io_uring_sqe_set_data64(s, kCancel);
  // The cancelled request lets its file go when it completes, which the
  // kernel does when asked for completions: they wait in the queue for the
  // next poll.
  (void)io_uring_submit_and_get_events(ring_);
}

EpollPoll::Reg& EpollPoll::reg(int fd) {
  if (static_cast<size_t>(fd) >= regs_.size()) regs_.resize(static_cast<size_t>(fd) + 1);
  return regs_[static_cast<size_t>(fd)];
}

void EpollPoll::drop(int fd, Reg& r) {
  // Fails harmlessly where the kernel dropped it already (closed).
  (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  r.in = false;
}

void EpollPoll::Forget(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= regs_.size()) return;
  Reg& r = regs_[static_cast<size_t>(fd)];
  if (r.in) drop(fd, r);  // it leaves the members at the next poll
  if (r.watch >= 0 && watches_[static_cast<size_t>(r.watch)].in) {
    // Out of the set, its callback is not run for an event already taken
    // either (serve); the watch itself ends with Unwatch.
    Served& w = watches_[static_cast<size_t>(r.watch)];
    if (readsInRing(w)) {
      if (w.armed) cancel(servedData(w.generation, static_cast<size_t>(r.watch)));
    } else {
      (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    }
    w.in = false;
  }
}

bool EpollPoll::add(Served& w, uint64_t data) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
  ev.data.u64 = data;
  int rc = ::epoll_ctl(epfd_, EPOLL_CTL_ADD, w.fd, &ev);
  if (rc != 0 && errno == EEXIST) {
    // The number's registration from GLib's array: this is the file now.
    Reg& r = reg(w.fd);
    r.in = false;
    r.registered = kNothing;
    rc = ::epoll_ctl(epfd_, EPOLL_CTL_MOD, w.fd, &ev);
  }
  w.in = rc == 0;
  return w.in;
}

uint64_t EpollPoll::Watch(int fd, Ready ready, void* arg) {
  (void)ring();
  return watch(fd, ready, nullptr, 0, arg);
}

uint64_t EpollPoll::WatchDatagrams(int fd, size_t size, Received received, void* arg) {
  (void)ring();
  return watch(fd, nullptr, received, size, arg);
}

uint64_t EpollPoll::watch(int fd, Ready ready, Received received, size_t size, void* arg) {
  if (fd < 0) return 0;
  size_t slot;
  if (!freeWatches_.empty()) {
    slot = static_cast<size_t>(freeWatches_.back());
    freeWatches_.pop_back();
  } else {
    slot = watches_.size();
    watches_.emplace_back();
  }
  Served& w = watches_[slot];
  w.fd = fd;
  w.ready = ready;
  w.received = received;
  w.arg = arg;
  if (received != nullptr && (w.inbox == nullptr || w.inbox->size != size)) w.inbox = std::make_unique<Inbox>(size);
  const uint64_t handle = servedData(w.generation, slot);
  if (readsInRing(w)) {
    w.in = true;
    arm(w, handle);
  } else if (!add(w, handle)) {
    w.fd = -1;
    ++w.generation;
    freeWatches_.push_back(static_cast<int>(slot));
    return 0;
  }
  reg(fd).watch = static_cast<int>(slot);
  return handle;
}

EpollPoll::Served* EpollPoll::current(uint64_t data) {
  const size_t slot = static_cast<uint32_t>(data);
  if ((data & kServed) == 0 || slot >= watches_.size()) return nullptr;
  Served& w = watches_[slot];
  if (w.fd < 0 || (w.generation & kLow31) != ((data >> 32) & kLow31)) return nullptr;
  return &w;
}

void EpollPoll::Unwatch(uint64_t handle) {
  Served* w = current(handle);
  if (w == nullptr) return;
  const auto slot = static_cast<int>(static_cast<uint32_t>(handle));
  if (w->armed) {
    // The kernel may still fill the inbox: it is kept until the read's
    // completion comes, and the slot takes a new one.
    cancel(handle);
    retired_.emplace_back(handle, std::move(w->inbox));
  } else if (w->in && !readsInRing(*w)) {
    (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, w->fd, nullptr);
  }
  if (Reg& r = reg(w->fd); r.watch == slot) r.watch = -1;
  w->fd = -1;
  w->ready = nullptr;
  w->received = nullptr;
  w->arg = nullptr;
  ++w->generation;
  w->in = false;
  w->armed = false;
  freeWatches_.push_back(slot);
}

void EpollPoll::serve(uint64_t data) {
  // Not for an event taken before its watch ended (or left the set) in this
  // same round.
  const Served* w = current(data);
  if (w == nullptr || !w->in) return;
  // The callback may add watches (and move the vector).
  if (w->received != nullptr) {
    deliver(data, ReceiveDatagram(w->fd, *w->inbox).n);
    return;
  }
  const Ready ready = w->ready;
  if (!ready(w->arg)) Unwatch(data);
}

void EpollPoll::deliver(uint64_t data, ssize_t n) {
  Served* w = current(data);
  const Received received = w->received;
  if (!received(w->arg, w->inbox->Got(n))) {
    Unwatch(data);
    return;
  }
  // Read again unless the callback let the socket go (Forget, Unwatch).
  if (Served* again = current(data); again != nullptr && again->in && !again->armed && readsInRing(*again)) {
    arm(*again, data);
  }
}

void EpollPoll::completed(uint64_t data, int res) {
  if ((data & kServed) == 0) {
    if ((data & kCancel) == kCancel) return;
    if (static_cast<uint32_t>(data) == epGeneration_) {
      epArmed_ = false;
      epReady_ = true;
    }
    return;
  }
  Served* w = current(data);
  if (w == nullptr || !w->armed) {
    // A read of a watch that has ended: its inbox is free now.
    auto it = std::find_if(retired_.begin(), retired_.end(), [&](const auto& r) { return r.first == data; });
    if (it != retired_.end()) {
      *it = std::move(retired_.back());
      retired_.pop_back();
    }
    return;
  }
  w->armed = false;
  if (!w->in) return;  // forgotten: the watch ends with Unwatch
  deliver(data, res);
}

bool EpollPoll::waitRing(gint waitMs, int& came) {
  for (uint64_t data : unarmed_) {
    if (Served* w = current(data); w != nullptr && w->in && !w->armed) arm(*w, data);
  }
  unarmed_.clear();
  if (!epArmed_) {
    if (io_uring_sqe* s = sqe(); s != nullptr) {
      io_uring_prep_poll_add(s, epfd_, POLLIN);
      io_uring_sqe_set_data64(s, kEpollSet | epGeneration_);
      epArmed_ = true;
    }
  }
  epReady_ = !epArmed_;  // not polled in the ring: looked at every time
  int rc;
  if (waitMs == 0) {
    rc = io_uring_submit_and_get_events(ring_);
  } else if (waitMs < 0) {
    rc = io_uring_submit_and_wait(ring_, 1);
  } else {
    __kernel_timespec ts{waitMs / 1000, static_cast<long long>(waitMs % 1000) * 1'000'000};
    io_uring_cqe* cqe = nullptr;
    rc = io_uring_submit_and_wait_timeout(ring_, &cqe, 1, &ts, nullptr);
  }
  if (rc == -EINTR) {
    errno = EINTR;
    return false;
  }
  // Taken off the queue first: a callback may submit (a cancellation).
  done_.clear();
  io_uring_cqe* cqe;
  unsigned head;
  unsigned seen = 0;
  io_uring_for_each_cqe(ring_, head, cqe) {
    done_.push_back({cqe->user_data, cqe->res});
    ++seen;
  }
  io_uring_cq_advance(ring_, seen);
  came = static_cast<int>(seen);
  for (const Done& d : done_) completed(d.data, d.res);
  return true;
}

void EpollPoll::startOver() {
  ::close(epfd_);
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) std::abort();
  for (int fd : members_) regs_[static_cast<size_t>(fd)].in = false;
  members_.clear();
  for (size_t slot = 0; slot < watches_.size(); ++slot) {
    Served& w = watches_[slot];
    if (w.fd >= 0 && w.in && !readsInRing(w)) (void)add(w, servedData(w.generation, slot));
  }
  if (ring_ != nullptr && epArmed_) {
    // The ring polls the old set's file until told not to.
    cancel(kEpollSet | epGeneration_);
    epArmed_ = false;
  }
  ++epGeneration_;
}

gint EpollPoll::Poll(GPollFD* fds, guint n, gint timeoutMs) {
  ++generation_;
  renewRegistrations();
  collect(fds, n);
  gint ready = 0;
  registerAll(fds, n, ready);
  dropGone();
  return waitReady(fds, timeoutMs, ready);
}

void EpollPoll::renewRegistrations() {
  // Now and then every registration is checked anew: a descriptor that
  // was opened again under its number without a Renew is watched again
  // within kRecheck, not never.
  if (const gint64 now = g_get_monotonic_time(); now >= recheckAt_) {
    recheckAt_ = now + kRecheckUs;
    for (int fd : members_) regs_[static_cast<size_t>(fd)].registered = kNothing;
  }
  for (int fd : renew_) {
    if (fd < 0) continue;
    if (Reg& r = reg(fd); r.in) {
      // Whatever the set holds under the number goes; the file there now is
      // added below (a change that finds nothing registered adds).
      (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
      r.registered = kNothing;
    }
  }
  renew_.clear();
}

void EpollPoll::collect(GPollFD* fds, guint n) {
  // One registration per descriptor, with the events of all its entries.
  prev_.resize(n);
  for (guint i = 0; i < n; ++i) {
    fds[i].revents = 0;
    prev_[i] = -1;
    if (fds[i].fd < 0) continue;
    Reg& r = reg(fds[i].fd);
    if (r.generation != generation_) {
      r.generation = generation_;
      r.want = fds[i].events;
    } else {
      r.want |= fds[i].events;
      prev_[i] = r.last;
    }
    r.last = static_cast<int>(i);
  }
}

void EpollPoll::report(GPollFD* fds, const Reg& r, uint32_t events, gint& ready) {
  for (int j = r.last; j >= 0; j = prev_[static_cast<size_t>(j)]) {
    auto rev = static_cast<gushort>(events & (fds[j].events | G_IO_ERR | G_IO_HUP | G_IO_NVAL));
    if (rev == 0) continue;
    if (fds[j].revents == 0) ++ready;
    fds[j].revents |= rev;
  }
}

void EpollPoll::registerAll(GPollFD* fds, guint n, gint& ready) {
  for (guint i = 0; i < n; ++i) {
    const int fd = fds[i].fd;
    if (fd < 0) continue;
    Reg& r = regs_[static_cast<size_t>(fd)];
    if (r.last != static_cast<int>(i) || (r.in && r.registered == r.want)) continue;
    epoll_event ev{};
    ev.events = r.want;
    ev.data.u64 = glibData(r.tag, fd);
    int rc = r.in ? ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) : -1;
    if (!r.in || (rc != 0 && errno == ENOENT)) {
      // New, or closed and opened again without a Renew (the kernel let the
      // old registration go): a registration of its own.
      r.tag = ++tags_ & kLow31;
      ev.data.u64 = glibData(r.tag, fd);
      rc = ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }
    if (rc == 0) {
      if (!r.in) members_.push_back(fd);
      r.in = true;
      r.registered = r.want;
      continue;
    }
    // As poll(2) reports them, at every poll: a descriptor that is not open,
    // and one that epoll cannot watch (a regular file), which is always ready.
    const uint32_t as = errno == EPERM ? (r.want & bits(G_IO_IN | G_IO_OUT)) : bits(G_IO_NVAL);
    r.in = false;  // not in the set (it leaves the members below)
    r.registered = kNothing;
    report(fds, r, as, ready);
  }
}

void EpollPoll::dropGone() {
  // Descriptors gone from the array leave the set.
  for (size_t k = 0; k < members_.size();) {
    const int fd = members_[k];
    Reg& r = regs_[static_cast<size_t>(fd)];
    if (r.generation == generation_ && r.in) {
      ++k;
      continue;
    }
    if (r.in) drop(fd, r);
    members_[k] = members_.back();
    members_.pop_back();
  }
}

gint EpollPoll::waitReady(GPollFD* fds, gint timeoutMs, gint ready) {
  // Until one of GLib's descriptors is ready or its time-out is up: a wake-up
  // for watches alone runs their callbacks and waits again.
  const gint64 deadline = timeoutMs > 0 ? g_get_monotonic_time() + gint64{timeoutMs} * 1000 : 0;
  gint wait = ready > 0 ? 0 : timeoutMs;
  const bool ringWaits = ring();
  for (;;) {
    bool served = false;
    int got;
    if (ringWaits) {
      int came = 0;
      if (!waitRing(wait, came)) return ready > 0 ? ready : -1;  // EINTR: GLib polls again
      if (came == 0 && !epReady_) return ready;                  // the time-out
      served = came > 0;
      // The set itself only when the ring says it is ready.
      got = epReady_ ? ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), 0) : 0;
      if (got < 0) got = 0;
      if (got == 0 && !served) return ready;
    } else {
      got = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), wait);
      if (got < 0) return ready > 0 ? ready : -1;  // EINTR: GLib polls again
    }
    bool stale = false;
    for (int e = 0; e < got; ++e) {
      const uint64_t data = events_[static_cast<size_t>(e)].data.u64;
      if ((data & kServed) != 0) {
        serve(data);
        served = true;
        continue;
      }
      const auto fd = static_cast<int>(static_cast<uint32_t>(data));
      const Reg* r = static_cast<size_t>(fd) < regs_.size() ? &regs_[static_cast<size_t>(fd)] : nullptr;
      if (r == nullptr || r->generation != generation_ || !r->in || r->tag != ((data >> 32) & kLow31)) {
        // A file that outlived its number in the set: only a fresh set is
        // rid of it. GLib polls again at once (nothing reported for it).
        startOver();
        stale = true;
        break;
      }
      report(fds, *r, events_[static_cast<size_t>(e)].events, ready);
    }
    // A callback that renewed a descriptor hands back to GLib, which polls
    // again with it registered afresh.
    if (ready > 0 || (got == 0 && !ringWaits) || stale || !served || !renew_.empty() || timeoutMs == 0) return ready;
    if (timeoutMs > 0) {
      const gint64 left = deadline - g_get_monotonic_time();
      if (left <= 0) return 0;
      wait = static_cast<gint>((left + 999) / 1000);
    }
  }
}

}  // namespace calvox::media
