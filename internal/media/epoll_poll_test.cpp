#include "internal/media/epoll_poll.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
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

// A UDP socket on loopback.
struct Udp {
  Udp() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "udp: " << std::strerror(errno);
    }
  }
  ~Udp() {
    if (fd >= 0) ::close(fd);
  }
  void SendTo(const Udp& to, const std::string& what) const {
    ASSERT_EQ(::sendto(fd, what.data(), what.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr),
              static_cast<ssize_t>(what.size()));
  }
  // Closes the socket: true when its port is free at once (nothing holds
  // the socket open behind its descriptor).
  bool CloseFreesPort() {
    ::close(fd);
    fd = -1;
    const int again = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool freed = ::bind(again, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(again);
    return freed;
  }
  int fd;
  sockaddr_in addr{};
};

// Each poller kind: the ring (where the kernel gives one) and plain epoll.
class EpollPollTest : public ::testing::TestWithParam<EpollPoll::Wait> {
 protected:
  void SetUp() override {
    if (GetParam() == EpollPoll::Wait::kRing && p.Waits() != EpollPoll::Wait::kRing) {
      GTEST_SKIP() << "no ring here: " << p.NoRing();
    }
  }
  EpollPoll p{GetParam()};
};

// As GLib polls: again when interrupted (a ring torn down on this thread
// can interrupt its next wait).
gint pollOnce(EpollPoll& p, std::vector<GPollFD>& fds, gint timeoutMs) {
  for (;;) {
    const gint n = p.Poll(fds.data(), static_cast<guint>(fds.size()), timeoutMs);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::vector<gushort> revents(const std::vector<GPollFD>& fds) {
  std::vector<gushort> r;
  for (const auto& f : fds) r.push_back(f.revents);
  return r;
}

// What GLib's array asks, the poller answers as poll(2) would: the ready
// entries (each entry of a descriptor listed twice), nothing for those that
// are not, the time-out when none is, and a descriptor gone from the array
// is no longer reported.
TEST_P(EpollPollTest, AnswersGLibsArrayAsPollWould) {
  Event a, b, c;
  const auto in = static_cast<gushort>(G_IO_IN);
  std::vector<GPollFD> fds = {{a.fd, in, 0}, {b.fd, in, 0}, {a.fd, static_cast<gushort>(G_IO_IN | G_IO_PRI), 0}};
  EXPECT_EQ(pollOnce(p, fds, 0), 0);
  EXPECT_EQ(revents(fds), (std::vector<gushort>{0, 0, 0}));

  a.Raise();
  EXPECT_EQ(pollOnce(p, fds, 1000), 2);
  EXPECT_EQ(revents(fds), (std::vector<gushort>{in, 0, in}));
  EXPECT_EQ(pollOnce(p, fds, 0), 2) << "level-triggered, like poll";
  a.Lower();

  // b leaves the array, c joins: only c is asked of.
  fds = {{a.fd, in, 0}, {c.fd, in, 0}};
  b.Raise();
  c.Raise();
  EXPECT_EQ(pollOnce(p, fds, 1000), 1);
  EXPECT_EQ(revents(fds), (std::vector<gushort>{0, in}));

  // A descriptor that is not open is reported invalid, as poll reports it.
  const int closed = ::dup(c.fd);
  ::close(closed);
  fds = {{closed, in, 0}, {a.fd, in, 0}};
  EXPECT_EQ(pollOnce(p, fds, 1000), 1);
  EXPECT_EQ(revents(fds), (std::vector<gushort>{static_cast<gushort>(G_IO_NVAL), 0}));
}

// A descriptor closed and opened again under its number between two polls
// leaves the array as it was; the new file is watched once it is renewed
// (and a file that outlived its number in the set is not reported).
TEST_P(EpollPollTest, ADescriptorOpenedAgainUnderItsNumberIsWatchedOnceRenewed) {
  auto first = std::make_unique<Event>();
  const int fd = first->fd;
  const auto in = static_cast<gushort>(G_IO_IN);
  std::vector<GPollFD> fds = {{fd, in, 0}};
  EXPECT_EQ(pollOnce(p, fds, 0), 0);
  first.reset();
  Event second;
  ASSERT_EQ(second.fd, fd) << "the lowest number free is the one just closed";
  p.Renew(fd);
  second.Raise();
  EXPECT_EQ(pollOnce(p, fds, 1000), 1);
  EXPECT_EQ(fds[0].revents, in);

  // The old file kept open under another number: its registration lingers
  // until the set starts over, and is never reported as the new one.
  const int kept = ::dup(second.fd);
  ::close(second.fd);
  Event third;
  ASSERT_EQ(third.fd, fd);
  p.Renew(fd);
  EXPECT_EQ(pollOnce(p, fds, 0), 0) << "the kept file is readable, the one at the number is not";
  third.Raise();
  EXPECT_EQ(pollOnce(p, fds, 1000), 1);
  ::close(kept);
  second.fd = -1;
}

// A watched descriptor is served inside the poll: the poll returns only
// when one of GLib's entries is ready, a callback that returns false is not
// called again, and a watch ended by another's callback in the same round
// does not run.
TEST_P(EpollPollTest, ServesWatchesInsideThePollUntilGLibHasSomething) {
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
  EXPECT_EQ(pollOnce(p, fds, -1), 1);
  EXPECT_EQ(sa.calls, 1);
  EXPECT_EQ(fds[0].revents, in);
  b.Lower();

  // Its callback returns false: not called again.
  sa.raise = nullptr;
  sa.keep = false;
  a.Raise();
  EXPECT_EQ(pollOnce(p, fds, 1000), 0);
  a.Raise();
  EXPECT_EQ(pollOnce(p, fds, 0), 0);
  EXPECT_EQ(sa.calls, 2);

  // Two ready at once, each ending the other: one of them runs.
  Seen sc{&p, &c}, sd{&p, &d};
  sc.other = p.Watch(d.fd, ready, &sd);
  sd.other = p.Watch(c.fd, ready, &sc);
  ASSERT_NE(sc.other, 0U);
  ASSERT_NE(sd.other, 0U);
  c.Raise();
  d.Raise();
  EXPECT_EQ(pollOnce(p, fds, 0), 0);
  EXPECT_EQ(sc.calls + sd.calls, 1);
}

// A datagram watch is handed every datagram with its sender, inside the
// poll, which returns only once one of GLib's entries is ready; a datagram
// longer than the buffer comes cut; a socket shut down is reported; a watch
// ended from a callback is not called again, and its socket, once closed, is
// let go at once (its port can be bound again).
TEST_P(EpollPollTest, HandsEachDatagramToItsWatchWithItsSender) {
  struct Seen {
    EpollPoll* p = nullptr;
    std::vector<std::string> got;
    std::vector<uint16_t> ports;
    std::vector<ssize_t> errors;
    const Event* raise = nullptr;  // a GLib entry made ready at the second datagram
    uint64_t other = 0;            // a watch ended from inside
    bool keep = true;
  };
  const EpollPoll::Received received = [](void* arg, const Datagram& d) {
    auto* s = static_cast<Seen*>(arg);
    if (d.n < 0) {
      s->errors.push_back(d.n);
    } else {
      s->got.emplace_back(reinterpret_cast<const char*>(d.data), static_cast<size_t>(d.n));
      EXPECT_EQ(d.fromLen, sizeof(sockaddr_in));
      s->ports.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(d.from)->sin_port));
    }
    if (s->got.size() == 2 && s->raise != nullptr) s->raise->Raise();
    if (s->other != 0) s->p->Unwatch(s->other);
    return s->keep;
  };
  Udp a, b, sender, other;
  Event glib;
  Seen sa, sb;
  sa.p = sb.p = &p;
  sa.raise = &glib;
  const uint64_t wa = p.WatchDatagrams(a.fd, 8, received, &sa);
  ASSERT_NE(wa, 0U);
  const uint64_t wb = p.WatchDatagrams(b.fd, 8, received, &sb);
  ASSERT_NE(wb, 0U);
  const auto in = static_cast<gushort>(G_IO_IN);
  std::vector<GPollFD> fds = {{glib.fd, in, 0}};
  sender.SendTo(a, "one");
  other.SendTo(b, "to b");
  sender.SendTo(a, "two, and cut");
  // The datagrams alone do not return: the poll waits on until the second
  // to a makes GLib's entry ready.
  EXPECT_EQ(pollOnce(p, fds, -1), 1);
  EXPECT_EQ(fds[0].revents, in);
  glib.Lower();
  EXPECT_EQ(sa.got, (std::vector<std::string>{"one", "two, and"}));
  EXPECT_EQ(sa.ports, (std::vector<uint16_t>{ntohs(sender.addr.sin_port), ntohs(sender.addr.sin_port)}));
  // b's came in the same wake-up or comes in the next.
  if (sb.got.empty()) {
    EXPECT_EQ(pollOnce(p, fds, 100), 0);
  }
  EXPECT_EQ(sb.got, (std::vector<std::string>{"to b"}));
  EXPECT_EQ(sb.ports, (std::vector<uint16_t>{ntohs(other.addr.sin_port)}));

  // a's callback ends b's watch, then returns false: neither is called
  // again, and a's port is free once its socket is closed.
  sa.raise = nullptr;
  sa.keep = false;
  sa.other = wb;
  sb.got.clear();
  sender.SendTo(a, "three");
  EXPECT_EQ(pollOnce(p, fds, 100), 0);
  EXPECT_EQ(sa.got.size(), 3U);
  sender.SendTo(a, "four");
  other.SendTo(b, "to b");
  EXPECT_EQ(pollOnce(p, fds, 50), 0);
  EXPECT_EQ(sa.got.size(), 3U) << "ended by its callback";
  EXPECT_TRUE(sb.got.empty()) << "ended by another's callback";
  EXPECT_TRUE(a.CloseFreesPort());

  // Shut down, a socket with nothing to read calls back (an error here,
  // which ends the watch).
  Udp d;
  Seen sd;
  sd.p = &p;
  sd.keep = false;
  ASSERT_NE(p.WatchDatagrams(d.fd, 8, received, &sd), 0U);
  EXPECT_EQ(pollOnce(p, fds, 0), 0);
  ::shutdown(d.fd, SHUT_RD);
  EXPECT_EQ(pollOnce(p, fds, 100), 0);
  EXPECT_EQ(sd.errors.size(), 1U);

  // Ended while its read is under way, the same.
  Udp c;
  Seen sc;
  sc.p = &p;
  const uint64_t wc = p.WatchDatagrams(c.fd, 8, received, &sc);
  ASSERT_NE(wc, 0U);
  EXPECT_EQ(pollOnce(p, fds, 0), 0);
  p.Unwatch(wc);
  EXPECT_TRUE(c.CloseFreesPort());
  EXPECT_EQ(pollOnce(p, fds, 0), 0);
  EXPECT_TRUE(sc.got.empty());
}

// More sockets than the ring has room for, and more datagrams at once than
// its completion queue holds: every read is armed all the same, and every
// datagram comes, each to its own watch.
TEST_P(EpollPollTest, ManyMoreSocketsThanTheRingHoldsGetEveryDatagram) {
  EpollPoll small(GetParam(), 4);  // room for 4 requests and 32 completions
  constexpr int kSockets = 40;
  constexpr int kEach = 3;
  struct Count {
    int got = 0;
    bool mixed = false;  // a datagram meant for another socket
    int self = 0;
  };
  const EpollPoll::Received received = [](void* arg, const Datagram& d) {
    auto* c = static_cast<Count*>(arg);
    if (d.n == sizeof c->self) {
      int to;
      std::memcpy(&to, d.data, sizeof to);
      if (to != c->self) c->mixed = true;
      ++c->got;
    }
    return true;
  };
  std::vector<std::unique_ptr<Udp>> socks;
  std::vector<Count> counts(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    socks.push_back(std::make_unique<Udp>());
    counts[static_cast<size_t>(i)].self = i;
    ASSERT_NE(small.WatchDatagrams(socks.back()->fd, 64, received, &counts[static_cast<size_t>(i)]), 0U);
  }
  Event glib;
  std::vector<GPollFD> fds = {{glib.fd, static_cast<gushort>(G_IO_IN), 0}};
  EXPECT_EQ(pollOnce(small, fds, 0), 0);  // every read armed before the datagrams come
  Udp sender;
  for (int k = 0; k < kEach; ++k) {
    for (int i = 0; i < kSockets; ++i) {
      sender.SendTo(*socks[static_cast<size_t>(i)], std::string(reinterpret_cast<const char*>(&i), sizeof i));
    }
  }
  const auto all = [&] {
    for (const Count& c : counts) {
      if (c.got < kEach) return false;
    }
    return true;
  };
  for (int round = 0; round < 100 && !all(); ++round) EXPECT_EQ(pollOnce(small, fds, 100), 0);
  for (const Count& c : counts) {
    EXPECT_EQ(c.got, kEach) << "socket " << c.self;
    EXPECT_FALSE(c.mixed) << "socket " << c.self;
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, EpollPollTest, ::testing::Values(EpollPoll::Wait::kRing, EpollPoll::Wait::kEpoll),
                         [](const auto& info) { return info.param == EpollPoll::Wait::kRing ? "Ring" : "Epoll"; });

}  // namespace
}  // namespace calvox::media
