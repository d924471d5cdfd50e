#include "internal/media/epoll_poll.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

namespace calvox::media {
namespace {

// An eventfd: readable once written, until read.
struct Event {
  Event() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Event() {
    if (fd >= 0) ::close(fd);
  }
  void Raise() const {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  void Lower() const {
    uint64_t n;
    (void)!::read(fd, &n, sizeof n);
  }
  int fd;
};

std::vector<gushort> revents(const std::vector<GPollFD>& fds) {
  std::vector<gushort> r;
  for (const auto& f : fds) r.push_back(f.revents);
  return r;
}

// What GLib's array asks, the poller answers as poll(2) would: the ready
// entries (each entry of a descriptor listed twice), nothing for those that
// are not, the time-out when none is, and a descriptor gone from the array
// is no longer reported.
TEST(EpollPoll, AnswersGLibsArrayAsPollWould) {
  EpollPoll p;
  Event a, b, c;
  const auto in = static_cast<gushort>(G_IO_IN);
  std::vector<GPollFD> fds = {{a.fd, in, 0}, {b.fd, in, 0}, {a.fd, static_cast<gushort>(G_IO_IN | G_IO_PRI), 0}};
  EXPECT_EQ(p.Poll(fds.data(), static_cast<guint>(fds.size()), 0), 0);
  EXPECT_EQ(revents(fds), (std::vector<gushort>{0, 0, 0}));

  a.Raise();
  EXPECT_EQ(p.Poll(fds.data(), static_cast<guint>(fds.size()), 1000), 2);
  EXPECT_EQ(revents(fds), (std::vector<gushort>{in, 0, in}));
  EXPECT_EQ(p.Poll(fds.data(), static_cast<guint>(fds.size()), 0), 2) << "level-triggered, like poll";
  a.Lower();

  // b leaves the array, c joins: only c is asked of.
  fds = {{a.fd, in, 0}, {c.fd, in, 0}};
  b.Raise();
  c.Raise();
  EXPECT_EQ(p.Poll(fds.data(), static_cast<guint>(fds.size()), 1000), 1);
  EXPECT_EQ(revents(fds), (std::vector<gushort>{0, in}));

  // A descriptor that is not open is reported invalid, as poll reports it.
  const int closed = ::dup(c.fd);
  ::close(closed);
  fds = {{closed, in, 0}, {a.fd, in, 0}};
  EXPECT_EQ(p.Poll(fds.data(), static_cast<guint>(fds.size()), 1000), 1);
  EXPECT_EQ(revents(fds), (std::vector<gushort>{static_cast<gushort>(G_IO_NVAL), 0}));
}

// A descriptor closed and opened again under its number between two polls
// leaves the array as it was; the new file is watched once it is renewed
// (and a file that outlived its number in the set is not reported).
TEST(EpollPoll, ADescriptorOpenedAgainUnderItsNumberIsWatchedOnceRenewed) {
  EpollPoll p;
  auto first = std::make_unique<Event>();
  const int fd = first->fd;
  const auto in = static_cast<gushort>(G_IO_IN);
  std::vector<GPollFD> fds = {{fd, in, 0}};
  EXPECT_EQ(p.Poll(fds.data(), 1, 0), 0);
  first.reset();
  Event second;
  ASSERT_EQ(second.fd, fd) << "the lowest number free is the one just closed";
  p.Renew(fd);
  second.Raise();
  EXPECT_EQ(p.Poll(fds.data(), 1, 1000), 1);
  EXPECT_EQ(fds[0].revents, in);

  // The old file kept open under another number: its registration lingers
  // until the set starts over, and is never reported as the new one.
  const int kept = ::dup(second.fd);
  ::close(second.fd);
  Event third;
  ASSERT_EQ(third.fd, fd);
  p.Renew(fd);
  EXPECT_EQ(p.Poll(fds.data(), 1, 0), 0) << "the kept file is readable, the one at the number is not";
  third.Raise();
  EXPECT_EQ(p.Poll(fds.data(), 1, 1000), 1);
  ::close(kept);
  second.fd = -1;
}

// A watched descriptor is served inside the poll: the poll returns only
// when one of GLib's entries is ready, a callback that returns false is not
// called again, and a watch ended by another's callback in the same round
// does not run.
TEST(EpollPoll, ServesWatchesInsideThePollUntilGLibHasSomething) {
  EpollPoll p;
  Event a, b, c, d;
  struct Seen {
    EpollPoll* p;
    const Event* self;
    const Event* raise = nullptr;  // a GLib entry made ready from inside
    uint64_t other = 0;            // a watch ended from inside
    bool keep = true;
    int calls = 0;
  };
  const EpollPoll::Ready ready = [](void* arg) {
    auto* s = static_cast<Seen*>(arg);
    ++s->calls;
    s->self->Lower();
    if (s->raise != nullptr) s->raise->Raise();
    if (s->other != 0) s->p->Unwatch(s->other);
    return s->keep;
  };
  Seen sa{&p, &a, &b};
  ASSERT_NE(p.Watch(a.fd, ready, &sa), 0U);
  const auto in = static_cast<gushort>(G_IO_IN);
  std::vector<GPollFD> fds = {{b.fd, in, 0}};
  a.Raise();
  // a's wake-up alone does not return: the poll waits on until b is ready.
  EXPECT_EQ(p.Poll(fds.data(), 1, -1), 1);
  EXPECT_EQ(sa.calls, 1);
  EXPECT_EQ(fds[0].revents, in);
  b.Lower();

  // Its callback returns false: not called again.
  sa.raise = nullptr;
  sa.keep = false;
  a.Raise();
  EXPECT_EQ(p.Poll(fds.data(), 1, 1000), 0);
  a.Raise();
  EXPECT_EQ(p.Poll(fds.data(), 1, 0), 0);
  EXPECT_EQ(sa.calls, 2);

  // Two ready at once, each ending the other: one of them runs.
  Seen sc{&p, &c}, sd{&p, &d};
  sc.other = p.Watch(d.fd, ready, &sd);
  sd.other = p.Watch(c.fd, ready, &sc);
  ASSERT_NE(sc.other, 0U);
  ASSERT_NE(sd.other, 0U);
  c.Raise();
  d.Raise();
  EXPECT_EQ(p.Poll(fds.data(), 1, 0), 0);
  EXPECT_EQ(sc.calls + sd.calls, 1);
}

}  // namespace
}  // namespace calvox::media
