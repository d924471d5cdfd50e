/*
 * Runs real UDP and TCP sockets over loopback and checks delivery, deadlines, and how Close or a
 * moved deadline reaches a thread that is already blocked. Sockets bind to port 0 and the peer is
 * given the port from LocalAddr, so no fixed port has to be free. The blocking cases share one
 * pattern: a second thread enters the call, the main thread pauses, acts on the socket, then waits
 * on a Signal with a time limit before joining. A lost wake-up is thus reported before the join.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/base/net.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/testing_net.hpp"
#include "pkg/base/timer.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

HostAddr loopback(int port = 0) { return HostAddr{IpAddr::V4Loopback(), port}; }

TEST(Udp, RoundTripWithSenderAddress) {
  auto a = UdpSocket::Listen("udp", loopback());
  auto b = UdpSocket::Listen("udp4", loopback());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  // Port 0 was asked for, so a nonzero value shows that LocalAddr is the address actually bound;
  // the send below depends on it.
  ASSERT_NE((*a)->LocalAddr().port, 0);
  EXPECT_TRUE((*a)->SetReadBuffer(1 << 20).ok());
  std::string msg = "OPTIONS";
  // Sending before reading works on one thread because the datagram waits in a's receive buffer.
  // The read deadline only bounds a failing run.
  ASSERT_TRUE((*b)->WriteTo(msg.data(), msg.size(), (*a)->LocalAddr()).ok());
  char buf[64];
  (*a)->SetReadDeadline(Clock::now() + 5s);
  auto p = (*a)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(std::string(buf, p->n), msg);
  EXPECT_EQ(p->from, (*b)->LocalAddr());
  EXPECT_EQ(p->from.String(), "127.0.0.1:" + std::to_string((*b)->LocalAddr().port));
}

TEST(Udp, CloseWakesBlockedReader) {
  auto s = UdpSocket::Listen("udp", loopback());
  ASSERT_TRUE(s.ok());
  auto sock = *s;
  Signal done;
  Error got;
  std::thread reader([&] {
    char buf[16];
    auto r = sock->ReadFrom(buf, sizeof buf);
    // Written before done is set and read by the main thread after the join, so it needs no lock.
    got = r.error();
    done.Set();
  });
  Sleep(20ms);
  // Still unset after the pause: the read really waits instead of failing at once, so the Close
  // below has a reader to wake.
  EXPECT_FALSE(done.IsSet());
  ASSERT_TRUE(sock->Close().ok());
  EXPECT_TRUE(done.WaitFor(2s));
  reader.join();
  EXPECT_TRUE(Is(got, ErrNetClosed()));
  EXPECT_TRUE(Is(sock->Close().error(), ErrNetClosed()));
  char buf[4];
  EXPECT_TRUE(Is(sock->ReadFrom(buf, 4).error(), ErrNetClosed()));
  // The port is free again once closed.
  auto again = UdpSocket::Listen("udp", sock->LocalAddr());
  EXPECT_TRUE(again.ok()) << again.error().Message();
}

TEST(Udp, ReadDeadlineTimesOutAndCanBeMovedWhileWaiting) {
  auto s = UdpSocket::Listen("udp", loopback());
  ASSERT_TRUE(s.ok());
  char buf[16];
  (*s)->SetReadDeadline(Clock::now() + 20ms);
  auto r = (*s)->ReadFrom(buf, sizeof buf);
  EXPECT_TRUE(Is(r.error(), ErrIOTimeout()));

  (*s)->SetReadDeadline(Clock::now() + 30s);
  // The task holds its own shared_ptr copy, since the test body may finish while SetReadDeadline
  // is still returning here.
  Go([sock = *s] {
    Sleep(20ms);
    sock->SetReadDeadline(Clock::now());
  });
  auto start = Clock::now();
  r = (*s)->ReadFrom(buf, sizeof buf);
  EXPECT_TRUE(Is(r.error(), ErrIOTimeout()));
  // The old 30 s deadline would end in the same error; only the elapsed time shows that the moved
  // one ended the read.
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Udp, ReaderWithoutDeadlineWakesForADeadlineSetWhileItWaits) {
  // Sockets bound to the any-address too: the wake-up goes to loopback.
  for (const HostAddr& at : {loopback(), HostAddr{IpAddr::V4Any(), 0}}) {
    auto s = UdpSocket::Listen("udp4", at);
    ASSERT_TRUE(s.ok());
    auto sock = *s;
    Signal reading;
    Signal done;
    Error got;
    std::thread reader([&] {
      char buf[16];
      reading.Set();
      got = sock->ReadFrom(buf, sizeof buf).error();
      done.Set();
    });
    reading.Wait();
    Sleep(20ms);  // most likely blocked in the read by now; either order must work
    EXPECT_FALSE(done.IsSet());
    sock->SetReadDeadline(Clock::now());
    EXPECT_TRUE(done.WaitFor(10s));
    reader.join();
    EXPECT_TRUE(Is(got, ErrIOTimeout())) << got.Message();
    (void)sock->Close();
  }
}

TEST(Udp, EmptyDatagramFromAPeerIsReadAndTheWakeUpsAreNot) {
  auto a = UdpSocket::Listen("udp4", loopback());
  auto b = UdpSocket::Listen("udp4", loopback());
  ASSERT_TRUE(a.ok() && b.ok());
  // A deadline moved while nobody reads leaves nothing behind.
  (*a)->SetReadDeadline(Clock::now() + 30s);
  (*a)->SetReadDeadline(TimePoint{});
  // Empty like a wake-up, but sent from b's port rather than a's own, which is what tells the two
  // apart.
  ASSERT_TRUE((*b)->WriteTo("", 0, (*a)->LocalAddr()).ok());
  ASSERT_TRUE((*b)->WriteTo("x", 1, (*a)->LocalAddr()).ok());
  char buf[16];
  auto p = (*a)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // A successful read of 0 bytes is a real datagram here, not an end of stream as it would be on
  // TCP.
  EXPECT_EQ(p->n, 0u);
  EXPECT_EQ(p->from, (*b)->LocalAddr());
  p = (*a)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(std::string(buf, p->n), "x");
}

TEST(Udp, ReadManyTakesQueuedDatagramsInOrderAndCloseWakesIt) {
  auto a = UdpSocket::Listen("udp4", loopback());
  auto b = UdpSocket::Listen("udp4", loopback());
  ASSERT_TRUE(a.ok() && b.ok());
  const std::vector<std::string> sent = {"one", "", "three", "four"};
  for (const auto& m : sent) ASSERT_TRUE((*b)->WriteTo(m.data(), m.size(), (*a)->LocalAddr()).ok());
  constexpr size_t kEach = 16;
  char buf[kEach * 3];
  UdpSocket::Packet pkts[3];
  std::vector<std::string> got;
  // Four datagrams with room for three per call need at least two calls, and how they split is not
  // fixed, so the loop counts what has arrived.
  while (got.size() < sent.size()) {
    auto n = (*a)->ReadMany(buf, kEach, 3, pkts);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, 3u);
    for (size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(pkts[i].from, (*b)->LocalAddr());
      // Slots are kEach apart whatever the datagram lengths: when the first call takes three,
      // "one" is at offset 0, the empty one at 16 and "three" at 32.
      got.emplace_back(buf + i * kEach, pkts[i].n);
    }
  }
  EXPECT_EQ(got, sent);  // the empty datagram of a peer included

  // A blocked ReadMany skips the wake-ups a deadline change sends and ends
  // with the close.
  Signal done;
  Error err;
  // The reader borrows buf and pkts by reference, so the main thread leaves both alone until the
  // join.
  std::thread reader([&] {
    auto n = (*a)->ReadMany(buf, kEach, 3, pkts);
    err = n.error();
    done.Set();
  });
  (*a)->SetReadDeadline(TimePoint{});
  EXPECT_FALSE(done.WaitFor(20ms));
  ASSERT_TRUE((*a)->Close().ok());
  EXPECT_TRUE(done.WaitFor(5s));
  reader.join();
  EXPECT_TRUE(Is(err, ErrNetClosed()));
}

TEST(Udp, TryReadManyTakesWhatIsQueuedWithoutWaiting) {
  auto a = UdpSocket::Listen("udp4", loopback());
  auto b = UdpSocket::Listen("udp4", loopback());
  ASSERT_TRUE(a.ok() && b.ok());
  constexpr size_t kEach = 16;
  char buf[kEach * 4];
  UdpSocket::Packet pkts[4];
  auto none = (*a)->TryReadMany(buf, kEach, 4, pkts);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  // An empty queue is a success with 0, which an event loop can tell from the error a closed
  // socket gives at the end of this test.
  EXPECT_EQ(*none, 0u);

  // A wake-up (empty, from the socket's own port) among a peer's datagrams
  // is dropped; the peer's empty one is kept.
  ASSERT_TRUE((*b)->WriteTo("one", 3, (*a)->LocalAddr()).ok());
  // Sent by a to itself, this has the same form as a wake-up, without needing a blocked reader to
  // provoke one.
  ASSERT_TRUE((*a)->WriteTo("", 0, (*a)->LocalAddr()).ok());
  ASSERT_TRUE((*b)->WriteTo("", 0, (*a)->LocalAddr()).ok());
  ASSERT_TRUE((*b)->WriteTo("three", 5, (*a)->LocalAddr()).ok());
  std::vector<std::string> got;
  // This call does not wait, so the test relies on a loopback send having queued its datagram by
  // the time it returns.
  auto n = (*a)->TryReadMany(buf, kEach, 4, pkts);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // Four datagrams were queued but three are counted, and the kept ones must be contiguous:
  // "three" arrived fourth and is expected in slot 2, at offset 32.
  for (size_t i = 0; i < *n; ++i) got.emplace_back(buf + i * kEach, pkts[i].n);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "three"}));
  n = (*a)->TryReadMany(buf, kEach, 4, pkts);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);

  ASSERT_TRUE((*a)->Close().ok());
  EXPECT_TRUE(Is((*a)->TryReadMany(buf, kEach, 4, pkts).error(), ErrNetClosed()));
}

TEST(Udp, AFullSendBufferFailsATryAtOnceAndHoldsAWriteUntilItsDeadline) {
  auto a = UdpSocket::Listen("udp4", loopback());
  auto b = UdpSocket::Listen("udp4", loopback());
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string msg(160, 'x');
  // A try that succeeds while there is room shows that the later failure comes from the full
  // buffer and not from the call itself.
  auto sent = (*b)->TryWriteTo(msg.data(), msg.size(), (*a)->LocalAddr());
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_EQ(*sent, msg.size());
  char buf[256];
  (*a)->SetReadDeadline(Clock::now() + 5s);
  auto p = (*a)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(std::string(buf, p->n), msg);

  StalledSends stalled(**b);
  // Whatever room is left or comes free is taken; then the try fails without
  // waiting for more (which never comes).
  constexpr int kMaxSends = 100000;
  Result<size_t> tried = size_t{0};
  // Starts from a success so that the first turn runs, then stops at the first failure. The cap
  // ends the loop if the buffer never fills, and the assertion below reports that case.
  for (int i = 0; i < kMaxSends && tried.ok(); ++i) tried = (*b)->TryWriteTo(msg.data(), msg.size(), (*a)->LocalAddr());
  ASSERT_FALSE(tried.ok()) << "the send buffer never filled";
  EXPECT_TRUE(Is(tried.error(), ErrWouldBlock())) << tried.error().Message();
  // A write waits for room, until its deadline.
  Result<size_t> written = size_t{0};
  // Deadlines are points in time, so each turn sets a new one; writes that still find room succeed
  // until one has to wait the full 20 ms.
  for (int i = 0; i < kMaxSends && written.ok(); ++i) {
    (*b)->SetWriteDeadline(Clock::now() + 20ms);
    written = (*b)->WriteTo(msg.data(), msg.size(), (*a)->LocalAddr());
  }
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(Is(written.error(), ErrIOTimeout())) << written.error().Message();

  ASSERT_TRUE((*b)->Close().ok());
  tried = (*b)->TryWriteTo(msg.data(), msg.size(), (*a)->LocalAddr());
  ASSERT_FALSE(tried.ok());
  // The buffer was full a moment ago, yet the closed state is what must be reported, not
  // ErrWouldBlock.
  EXPECT_TRUE(Is(tried.error(), ErrNetClosed()));
}

TEST(Tcp, DialAcceptEchoAndEof) {
  auto l = TcpListener::Listen("tcp", loopback());
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto addr = (*l)->LocalAddr();
  // A failed ASSERT in this lambda returns from the lambda only; the client side of the test goes
  // on.
  std::thread server([lis = *l] {
    auto c = lis->Accept();
    ASSERT_TRUE(c.ok());
    char buf[64];
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE((*c)->Write(buf, *n).ok());
    (void)(*c)->Close();
  });
  // Connecting does not depend on Accept having run yet, as the listener's backlog completes the
  // handshake. The local address with port 0 covers the path that binds before dialing.
  auto c = TcpConn::Dial(Context::Background(), "tcp", addr, loopback());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr(), addr);
  ASSERT_TRUE((*c)->Write("REGISTER").ok());
  char buf[64];
  std::string got;
  (*c)->SetReadDeadline(Clock::now() + 5s);
  // TCP keeps no message boundaries, so the echo may come in pieces; they are gathered until the
  // server's Close ends the stream. One deadline covers the whole loop.
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_TRUE(Is(n.error(), ErrEOF()));
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "REGISTER");
  server.join();
}

TEST(Tcp, CloseWakesAcceptAndRefusedDialFails) {
  auto l = TcpListener::Listen("tcp", loopback());
  ASSERT_TRUE(l.ok());
  auto addr = (*l)->LocalAddr();
  Signal done;
  std::thread acceptor([&, lis = *l] {
    auto c = lis->Accept();
    EXPECT_TRUE(Is(c.error(), ErrNetClosed()));
    done.Set();
  });
  Sleep(20ms);
  ASSERT_TRUE((*l)->Close().ok());
  EXPECT_TRUE(done.WaitFor(2s));
  acceptor.join();
  // With the acceptor joined, no operation holds the listener's descriptor any more, so nothing
  // listens on addr and the dial is refused.
  auto c = TcpConn::Dial(Context::Background(), "tcp", addr);
  EXPECT_FALSE(c.ok());
}

TEST(Tcp, DialEndsWithItsContext) {
  // A listener whose backlog is never accepted still completes handshakes, so
  // use an address that drops packets: none exists on loopback. Instead check
  // that a canceled context refuses to dial at all.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto c = TcpConn::Dial(ctx, "tcp", loopback(9));
  ASSERT_FALSE(c.ok());
  // The kind of error matters: a dial that had really tried the port could fail too, but not with
  // ErrCanceled.
  EXPECT_TRUE(Is(c.error(), ErrCanceled()));
}

}  // namespace
}  // namespace base
