#include "internal/media/epoll_poll.hpp"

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

EpollPoll* installed = nullptr;  // set before the context is first iterated

gint pollInstalled(GPollFD* fds, guint n, gint timeoutMs) { return installed->Poll(fds, n, timeoutMs); }

// At most this many ready descriptors per poll; the rest are still ready
// at the next one.
constexpr size_t kMaxEvents = 256;
constexpr gint64 kRecheckUs = 2'000'000;
// A registration that matches no events: the next poll registers anew.
constexpr uint32_t kNothing = ~uint32_t{0};

}  // namespace

EpollPoll& EpollPoll::Install(GMainContext* ctx) {
  if (installed != nullptr) std::abort();  // one context per process
  installed = new EpollPoll();
  g_main_context_set_poll_func(ctx, &pollInstalled);
  return *installed;
}

EpollPoll::EpollPoll() : epfd_(::epoll_create1(EPOLL_CLOEXEC)), events_(kMaxEvents) {
  if (epfd_ < 0) std::abort();  // no descriptor left at start-up: nothing can run
}

EpollPoll::~EpollPoll() { ::close(epfd_); }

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
}

void EpollPoll::startOver() {
  ::close(epfd_);
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) std::abort();
  for (int fd : members_) regs_[static_cast<size_t>(fd)].in = false;
  members_.clear();
}

gint EpollPoll::Poll(GPollFD* fds, guint n, gint timeoutMs) {
  ++generation_;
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
  gint ready = 0;
  const auto report = [&](const Reg& r, uint32_t events) {
    for (int j = r.last; j >= 0; j = prev_[static_cast<size_t>(j)]) {
      auto rev = static_cast<gushort>(events & (fds[j].events | G_IO_ERR | G_IO_HUP | G_IO_NVAL));
      if (rev == 0) continue;
      if (fds[j].revents == 0) ++ready;
      fds[j].revents |= rev;
    }
  };
  for (guint i = 0; i < n; ++i) {
    const int fd = fds[i].fd;
    if (fd < 0) continue;
    Reg& r = regs_[static_cast<size_t>(fd)];
    if (r.last != static_cast<int>(i) || (r.in && r.registered == r.want)) continue;
    epoll_event ev{};
    ev.events = r.want;
    ev.data.u64 = (static_cast<uint64_t>(r.tag) << 32) | static_cast<uint32_t>(fd);
    int rc = r.in ? ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) : -1;
    if (!r.in || (rc != 0 && errno == ENOENT)) {
      // New, or closed and opened again without a Renew (the kernel let the
      // old registration go): a registration of its own.
      r.tag = ++tags_;
      ev.data.u64 = (static_cast<uint64_t>(r.tag) << 32) | static_cast<uint32_t>(fd);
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
    report(r, as);
  }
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

  const int got = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), ready > 0 ? 0 : timeoutMs);
  if (got < 0) return ready > 0 ? ready : -1;  // EINTR: GLib polls again
  for (int e = 0; e < got; ++e) {
    const uint64_t data = events_[static_cast<size_t>(e)].data.u64;
    const auto fd = static_cast<int>(static_cast<uint32_t>(data));
    const Reg* r = static_cast<size_t>(fd) < regs_.size() ? &regs_[static_cast<size_t>(fd)] : nullptr;
    if (r == nullptr || r->generation != generation_ || !r->in || r->tag != static_cast<uint32_t>(data >> 32)) {
      // A file that outlived its number in the set: only a fresh set is
      // rid of it. GLib polls again at once (nothing reported for it).
      startOver();
      break;
    }
    report(*r, events_[static_cast<size_t>(e)].events);
  }
  return ready;
}

}  // namespace calvox::media
