/*
 * Exercises the provider on the real loopback interface and with made-up interface tables, then
 * the address resolver. Real sockets carry a datagram, time out and are closed under a reader.
 * Lambdas passed as listAddrs stand in for the system's table, so the choice of address and its
 * reuse can be checked without special interfaces. ConsoleCapture redirects the process-wide
 * logger, so tests that use it must not overlap in one process. Some tests wait on real time and
 * on the system resolver.
 */
#include "internal/utils/network.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/logging/logging.hpp"
#include "pkg/base/net.hpp"

namespace calvox::utils {
namespace {

using namespace std::chrono_literals;

// Captures the process-wide log's console lines through a pipe.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    // Non-blocking, so that reading an empty pipe returns at once instead of hanging the test.
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    logging::Options opts;
    opts.consoleFd = fds_[1];
    logging::InitLogger("", nullptr, "test", opts);
  }
  ~ConsoleCapture() {
    // The logger is given fresh options before the pipe is closed; otherwise it would go on
    // writing to a closed descriptor number, which a later open could reuse.
    logging::InitLogger("", nullptr, "test", logging::Options{});
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Drains what has been written so far, so a second call gives only newer lines.
  std::string Read() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      // Zero and -1 both end the loop; -1 is the usual case, as the write end stays open while the
      // pipe is empty.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A plain configuration in which only the interface name varies; tests change single fields
// afterwards.
config::Sip sipConfig(const std::string& iface) {
  config::Sip cfg;
  cfg.Interface = iface;
  cfg.MediaMinPort = 16384;
  cfg.MediaMaxPort = 32768;
  cfg.SipMinPort = 5060;
  cfg.SipMaxPort = 5460;
  return cfg;
}

// Uses a reversed media range and SIP ports outside 0 to 65535 to show that the getters give back
// the configured numbers untouched.
TEST(NetworkProviderTest, PortRangesAsConfigured) {
  auto cfg = sipConfig("lo");
  cfg.MediaMinPort = 40000;
  cfg.MediaMaxPort = 30000;  // not checked here
  cfg.SipMinPort = -1;
  cfg.SipMaxPort = 70000;
  auto np = NewNetworkProvider(cfg);
  EXPECT_EQ(np->GetMediaMinPort(), 40000);
  EXPECT_EQ(np->GetMediaMaxPort(), 30000);
  EXPECT_EQ(np->GetSipMinPort(), -1);
  EXPECT_EQ(np->GetSipMaxPort(), 70000);
  np->SetPacketCapture(nullptr);
}

// Runs one pair of sockets through its whole life: bind, send, cut read, time-out, and close under
// a blocked reader. The steps build on each other, so their order matters.
TEST(NetworkProviderTest, LoopbackInterface) {
  ConsoleCapture logs;
  auto np = NewNetworkProvider(sipConfig("lo"));
  auto ip = np->GetLocalIP();
  EXPECT_TRUE(ip.Err.ok()) << ip.Err.Message();
  EXPECT_EQ(ip.IP, "127.0.0.1");

  auto addr = np->GetLocalAddress(5062);
  ASSERT_TRUE(addr.ok()) << addr.error().Message();
  EXPECT_EQ(addr->String(), "127.0.0.1:5062");
  EXPECT_FALSE(np->GetLocalAddress(65536).ok());
  EXPECT_FALSE(np->GetLocalAddress(-1).ok());
  // The two refused ports above came before this read, so it also shows that a bad port is
  // returned as an error without a log line.
  EXPECT_EQ(logs.Read(), "");  // success logs nothing

  // Bind on the interface's address with a system-picked port, read it back,
  // and pass a datagram through the loopback.
  auto a = np->ListenUDP("udp", types::UDPAddr{base::IpAddr::V4Loopback(), 0});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // Port 0 goes through GetLocalAddress unchanged and leaves the choice to the system.
  auto b = np->ListenUDP("udp", *np->GetLocalAddress(0));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  auto pa = np->GetConnectionPort(*a);
  auto pb = np->GetConnectionPort(*b);
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_GT(*pa, 0);
  // Both sockets are bound to the same address, so the system must have picked two ports.
  EXPECT_NE(*pa, *pb);
  EXPECT_EQ((*a)->LocalAddr().port, *pa);

  // The same port again is refused by the socket layer.
  auto again = np->ListenUDP("udp", (*a)->LocalAddr());
  EXPECT_FALSE(again.ok());

  const std::string msg = "hello";
  auto w = (*a)->WriteTo(msg.data(), msg.size(), (*b)->LocalAddr());
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(*w, msg.size());
  char buf[3];  // shorter than the datagram: cut to the buffer
  // Bounds the wait, so a lost datagram fails the test after five seconds instead of hanging it.
  ASSERT_TRUE((*b)->SetReadDeadline(base::Clock::now() + 5s).ok());
  auto r = (*b)->ReadFromUDP(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Three of the five bytes of "hello" fit the buffer, and the count reports the stored part.
  EXPECT_EQ(r->N, 3u);
  EXPECT_EQ(std::string(buf, 3), "hel");
  // The sender's address is the one a was bound to, so a reply could go straight back.
  EXPECT_EQ(r->Addr, (*a)->LocalAddr());

  // A passed read deadline is a time-out error.
  ASSERT_TRUE((*b)->SetReadDeadline(base::Clock::now() + 20ms).ok());
  auto t = (*b)->ReadFrom(buf, sizeof buf);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::Is(t.error(), base::ErrIOTimeout())) << t.error().Message();

  // Close wakes a blocked reader; closing again reports an error; the local
  // address stays readable.
  ASSERT_TRUE((*b)->SetReadDeadline(base::TimePoint{}).ok());
  std::thread reader([&] {
    char rb[16];
    auto rr = (*b)->ReadFromUDP(rb, sizeof rb);
    EXPECT_FALSE(rr.ok());
  });
  // Gives the reader time to block. If it is late, its read meets a closed socket and fails as
  // well, so the test does not depend on the timing.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE((*b)->Close().ok());
  // Must come before the end of the test, since the thread uses b by reference; it also shows that
  // the reader did return.
  reader.join();
  EXPECT_FALSE((*b)->Close().ok());
  EXPECT_EQ((*b)->LocalAddr().port, *pb);
  // Shows the closed check in front of the deadline setter.
  EXPECT_FALSE((*b)->SetDeadline(base::TimePoint{}).ok());
  EXPECT_TRUE((*a)->Close().ok());
}

TEST(NetworkProviderTest, MissingInterfaceFallsBackAndLogs) {
  ConsoleCapture logs;
  // The name has 11 characters, short enough to pass the length check, so it is the system that
  // reports it missing.
  auto np = NewNetworkProvider(sipConfig("calvoxnone0"));
  auto ip = np->GetLocalIP();
  // The fallback address is there even though the error is set, which is why the two are checked
  // separately.
  EXPECT_EQ(ip.IP, "127.0.0.1");
  ASSERT_FALSE(ip.Err.ok());
  EXPECT_NE(ip.Err.Message().find("no such network interface"), std::string::npos) << ip.Err.Message();
  std::string line = logs.Read();
  EXPECT_NE(line.find("GetLocalIP err: "), std::string::npos) << line;
  EXPECT_NE(line.find("no such network interface"), std::string::npos) << line;
  EXPECT_NE(line.find("ERROR"), std::string::npos) << line;

  // GetLocalAddress does not use the fallback text.
  auto addr = np->GetLocalAddress(5060);
  ASSERT_FALSE(addr.ok());
  EXPECT_NE(addr.error().Message().find("no such network interface"), std::string::npos);

  // The empty name and an over-long name are no interfaces either.
  EXPECT_FALSE(NewNetworkProvider(sipConfig(""))->GetLocalIP().Err.ok());
  // 40 characters fail on length alone, before the system is asked.
  EXPECT_FALSE(NewNetworkProvider(sipConfig(std::string(40, 'x')))->GetLocalIP().Err.ok());
}

TEST(NetworkProviderTest, FirstIPv4Selection) {
  auto v6 = *base::IpAddr::Parse("fe80::1");
  auto v6b = *base::IpAddr::Parse("2001:db8::5");
  auto mapped = *base::IpAddr::Parse("::ffff:10.9.8.7");
  auto v4 = base::IpAddr::V4(192, 168, 1, 20);
  auto v4b = base::IpAddr::V4(10, 0, 0, 1);
  EXPECT_EQ(FirstIPv4({}), std::nullopt);
  EXPECT_EQ(FirstIPv4({v6, v6b}), std::nullopt);
  EXPECT_EQ(FirstIPv4({v6, v4, v4b}), "192.168.1.20");
  // Position decides, not form: the mapped address comes before the plain one and wins, printed
  // without its prefix.
  EXPECT_EQ(FirstIPv4({v6, mapped, v4}), "10.9.8.7");
  EXPECT_EQ(FirstIPv4({v4b, v4}), "10.0.0.1");
}

// Three made-up tables: one with only an IPv6 address, one that fails, and one whose IPv4 address
// is in mapped form. The port numbers 1 to 4 play no part.
TEST(NetworkProviderTest, InterfaceWithoutIPv4OrUnreadable) {
  ConsoleCapture logs;
  auto v6 = *base::IpAddr::Parse("fe80::1");
  std::vector<std::string> asked;
  // The lambda holds asked and v6 by reference, so both are declared before the provider that
  // calls it.
  NetworkProvider only6("eth7", 1, 2, 3, 4, [&](const std::string& name) -> base::Result<std::vector<base::IpAddr>> {
    asked.push_back(name);
    return std::vector<base::IpAddr>{v6};
  });
  auto ip = only6.GetLocalIP();
  EXPECT_EQ(ip.IP, "127.0.0.1");
  EXPECT_EQ(ip.Err.Message(), "no IPv4 address found for interface eth7");
  // Nothing is cached: every call looks again.
  (void)only6.GetLocalIP();
  // Two entries for two calls also show that the constructor does not look anything up.
  EXPECT_EQ(asked, (std::vector<std::string>{"eth7", "eth7"}));
  std::string lines = logs.Read();
  EXPECT_NE(lines.find("GetLocalIP err: "), std::string::npos) << lines;
  EXPECT_NE(lines.find("no IPv4 address found for interface eth7"), std::string::npos) << lines;

  NetworkProvider unreadable("eth8", 1, 2, 3, 4, [](const std::string&) -> base::Result<std::vector<base::IpAddr>> {
    return base::New("route ip+net: netlinkrib: permission denied");
  });
  auto u = unreadable.GetLocalIP();
  EXPECT_EQ(u.IP, "127.0.0.1");
  // The lister's error arrives unchanged, with no prefix added.
  EXPECT_EQ(u.Err.Message(), "route ip+net: netlinkrib: permission denied");
  EXPECT_FALSE(unreadable.GetLocalAddress(5060).ok());

  NetworkProvider mapped("eth9", 1, 2, 3, 4, [&](const std::string&) -> base::Result<std::vector<base::IpAddr>> {
    return std::vector<base::IpAddr>{v6, *base::IpAddr::Parse("::ffff:10.1.2.3")};
  });
  EXPECT_EQ(mapped.GetLocalIP().IP, "10.1.2.3");
  auto addr = mapped.GetLocalAddress(7000);
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(addr->String(), "10.1.2.3:7000");
  // The provider keeps the unmapped text, so parsing it again gives a true 4-byte address.
  EXPECT_TRUE(addr->ip.Is4());
}

// A found address serves the calls of the next second without a new look at
// the interface table, and a failed look is never kept (above); once the
// second has passed the table is read again.
TEST(NetworkProviderTest, AFoundAddressIsReusedForASecond) {
  // Counts the lookups; together with current, which changes under the provider, it tells a kept
  // address from a fresh one.
  int asked = 0;
  std::string current = "10.0.0.1";
  NetworkProvider np("eth3", 1, 2, 3, 4, [&](const std::string&) -> base::Result<std::vector<base::IpAddr>> {
    ++asked;
    return std::vector<base::IpAddr>{*base::IpAddr::Parse(current)};
  });
  // Taken before the first lookup, so the kept second ends no earlier than t0 plus one second. If
  // less than 900 ms have passed after the loop, all hundred calls fell inside it.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(np.GetLocalIP().IP, "10.0.0.1");
  current = "10.0.0.2";
  std::vector<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.push_back(np.GetLocalIP().IP);
  // A machine that stalled this thread for a second may have looked again.
  if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(900)) {
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(seen, std::vector<std::string>(100, "10.0.0.1"));
  }
  // Longer than the second of validity. It holds even if a stalled loop looked again, as that
  // lookup too was before this sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(np.GetLocalIP().IP, "10.0.0.2");
  // Follows the new address as well, since GetLocalAddress gets it from GetLocalIP.
  auto addr = np.GetLocalAddress(5060);
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(addr->String(), "10.0.0.2:5060");
}

TEST(NetworkProviderTest, ConnectionPortErrors) {
  auto np = NewNetworkProvider(sipConfig("lo"));
  // A null connection gives an error and is not dereferenced.
  EXPECT_FALSE(np->GetConnectionPort(nullptr).ok());
}

// Bad texts are matched by a part of the message, as the rest repeats the input or comes from the
// resolver. "-1" is a number and so an invalid port, while "nosuchservice" is tried as a service
// name and is unknown. The .invalid domain is reserved never to resolve, and localhost must give
// IPv4 even where ::1 is listed too.
TEST(ResolveUDPAddrTest, LiteralsNamesAndBadTexts) {
  struct Case {
    const char* text;
    const char* want;  // the address as host:port, or nullptr for an error
    const char* errPart;
  } cases[] = {
      {"127.0.0.1:4000", "127.0.0.1:4000", nullptr},
      {"[::1]:4000", "[::1]:4000", nullptr},
      {"localhost:4002", "127.0.0.1:4002", nullptr},
      {"10.1.2.3:0", "10.1.2.3:0", nullptr},
      {"::1:4000", nullptr, "too many colons"},
      {"127.0.0.1", nullptr, "missing port"},
      {"127.0.0.1:70000", nullptr, "invalid port"},
      {"127.0.0.1:-1", nullptr, "invalid port"},
      {"127.0.0.1:nosuchservice", nullptr, "unknown port"},
      {"no-such-host.invalid:4000", nullptr, "lookup no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    auto r = ResolveUDPAddr(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->String(), c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().Message().find(c.errPart), std::string::npos) << c.text << ": " << r.error().Message();
    }
  }
}

// Success does not promise a usable address: with no host the result holds an invalid IpAddr, and
// a caller that needs a destination has to test for it.
TEST(ResolveUDPAddrTest, EmptyHostGivesNoAddressButThePort) {
  auto r = ResolveUDPAddr(":5004");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->ip.IsValid());
  EXPECT_EQ(r->port, 5004);
}

}  // namespace
}  // namespace calvox::utils
