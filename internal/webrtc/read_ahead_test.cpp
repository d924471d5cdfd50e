#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "internal/media/loop.hpp"
#include "internal/webrtc/read_ahead_internal.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/time.hpp"

namespace calvox::webrtc::internal {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 (or another loopback address: a stranger on
// 127.0.0.2) with a receive time-out, closed at the end.
struct LoopbackUdp {
  explicit LoopbackUdp(in_addr_t ip = INADDR_LOOPBACK) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LoopbackUdp() { ::close(fd); }
  void SendTo(const LoopbackUdp& to, uint8_t first) const {
    const uint8_t d[12] = {first, 8, 0, 1};
    ::sendto(fd, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr);
  }
  // The first byte of the next datagram, or -1 after the time-out.
  int Next() const {
    uint8_t d[64];
    return ::recv(fd, d, sizeof d, 0) > 0 ? d[0] : -1;
  }
  // True when nothing is queued.
  bool Empty() const {
    uint8_t d[64];
    return ::recv(fd, d, sizeof d, MSG_DONTWAIT) < 0;
  }
  int fd = -1;
  sockaddr_in addr{};
};

// What the reader handed on.
struct TakenPackets {
  void Add(uint8_t first) {
    base::MutexLock lock(mu);
    got.push_back(first);
    cv.notify_all();
  }
  // The first n taken, once there are n (or what there is after 5 s).
  std::vector<uint8_t> WaitFor(size_t n) {
    base::UniqueLock lock(mu);
    lock.WaitUntil(cv, base::Clock::now() + 5s, [&]() REQUIRES(mu) { return got.size() >= n; });
    return got;
  }
  base::Mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> got GUARDED_BY(mu);
};

uint64_t droppedOf(RtpReadAhead& r) {
  uint64_t n = 0;
  media::Loop::Get().Run([&] { n = r.Dropped(); });
  return n;
}

// The kernel steers the pair's RTP and RTCP to the reader and leaves STUN,
// DTLS and TURN's channel data (everything outside 128–191) on libnice's
// socket, as it does media from another address; once the reader is gone
// libnice's socket receives everything again.
TEST(RtpReadAhead, TakesThePairsRtpAndLeavesTheRestToLibnice) {
  LoopbackUdp nice, browser, stranger, otherHost(INADDR_LOOPBACK + 1);
  TakenPackets taken;
  std::unique_ptr<RtpReadAhead> reader;
  media::Loop::Get().Run([&] {
    auto r = RtpReadAhead::Start(media::Loop::Get(), nice.fd, reinterpret_cast<const sockaddr*>(&browser.addr),
                                 sizeof browser.addr, [&](uint8_t* d, size_t n, size_t) {
                                   ASSERT_EQ(n, 12u);
                                   taken.Add(d[0]);
                                 });
    ASSERT_TRUE(r.ok()) << r.error().Message();
    reader = std::move(*r);
  });
  ASSERT_NE(reader, nullptr);

  struct Case {
    uint8_t first;
    bool read_ahead;
  };
  const Case cases[] = {
      {0x00, false},  // STUN binding request (checks, consent)
      {0x01, false},  // STUN success response
      {0x80, true},   // RTP, version 2
      {0x17, false},  // DTLS application data
      {0x14, false},  // DTLS change cipher spec
      {0xbf, true},   // the last of RTP/RTCP's range
      {0x40, false},  // TURN channel data
      {0xc0, false},  // above RTP's range
      {0x90, true},   // RTP with an extension
  };
  std::vector<uint8_t> wantTaken, wantLeft;
  for (const auto& c : cases) {
    browser.SendTo(nice, c.first);
    (c.read_ahead ? wantTaken : wantLeft).push_back(c.first);
  }
  std::vector<uint8_t> left;
  for (size_t i = 0; i < wantLeft.size(); ++i) left.push_back(static_cast<uint8_t>(nice.Next()));
  EXPECT_EQ(left, wantLeft);
  EXPECT_EQ(taken.WaitFor(wantTaken.size()), wantTaken);

  // RTP and RTCP from an address other than the selected pair's remote
  // (another port of the browser's address, another host) is not taken but
  // left on libnice's socket, which takes media from any pair that passed
  // its checks and drops a stranger's: the browser may send on a validated
  // pair that is not the one selected here.
  stranger.SendTo(nice, 0x80);
  otherHost.SendTo(nice, 0x81);
  EXPECT_EQ(nice.Next(), 0x80);
  EXPECT_EQ(nice.Next(), 0x81);
  browser.SendTo(nice, 0x82);
  wantTaken.push_back(0x82);
  EXPECT_EQ(taken.WaitFor(wantTaken.size()), wantTaken);
  EXPECT_EQ(droppedOf(*reader), 0u);
  EXPECT_TRUE(nice.Empty());

  reader.reset();
  browser.SendTo(nice, 0x80);
  EXPECT_EQ(nice.Next(), 0x80);
  EXPECT_EQ(taken.WaitFor(0), wantTaken);
}

}  // namespace
}  // namespace calvox::webrtc::internal
