#pragma once
// Helpers for the transport and transaction tests: SIP texts, a raw UDP
// peer on loopback that records what it receives, and a served stack
// (transport layer + transaction layer on a served loopback socket).
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "pkg/base/net.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/transaction_layer.hpp"
#include "pkg/braxo/sip/transport_layer.hpp"

namespace braxo::sip::testing {

using namespace std::chrono_literals;

inline base::HostAddr Loopback(int port = 0) { return base::HostAddr{base::IpAddr::V4Loopback(), port}; }

struct ReqText {
  std::string method = "OPTIONS";
  std::string branch = "z9hG4bKtest1";
  std::string viaHost = "127.0.0.1";
  int viaPort = 0;  // 0: no port
  std::string callID = "call-1@test";
  std::string fromTag = "ft1";
  std::string toTag;
  uint32_t cseq = 1;
  std::string cseqMethod;  // empty: method
  std::string ruri = "sip:bob@127.0.0.1";
  std::string extra;  // extra header lines, each ending in CRLF

  std::string String() const {
    std::string via = viaPort > 0 ? fmt::format("{}:{}", viaHost, viaPort) : viaHost;
    std::string to = "<sip:bob@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag);
    return fmt::format(
        "{0} {1} SIP/2.0\r\n"
        "Via: SIP/2.0/UDP {2};branch={3}\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:alice@127.0.0.1>;tag={4}\r\n"
        "To: {5}\r\n"
        "Call-ID: {6}\r\n"
        "CSeq: {7} {8}\r\n"
        "{9}"
        "Content-Length: 0\r\n"
        "\r\n",
        method, ruri, via, branch, fromTag, to, callID, cseq, cseqMethod.empty() ? method : cseqMethod, extra);
  }
};

// The response text to a request text (Via, From, To, Call-ID, CSeq copied).
inline std::string ResponseTo(const std::string& request, int code, const std::string& reason,
                              const std::string& toTag = "tt1") {
  std::string out = fmt::format("SIP/2.0 {} {}\r\n", code, reason);
  size_t pos = request.find("\r\n") + 2;
  while (pos < request.size()) {
    size_t end = request.find("\r\n", pos);
    std::string line = request.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    auto starts = [&](const char* p) { return line.rfind(p, 0) == 0; };
    if (starts("To:") && line.find("tag=") == std::string::npos && code > 100) {
      out += line + ";tag=" + toTag + "\r\n";
    } else if (starts("Via:") || starts("From:") || starts("To:") || starts("Call-ID:") || starts("CSeq:")) {
      out += line + "\r\n";
    }
  }
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

inline RequestPtr ParseRequest(const std::string& text) {
  auto m = NewParser()->ParseSIP(text);
  if (!m.ok()) {
    ADD_FAILURE() << "parse: " << m.error().Message();
    return nullptr;
  }
  return std::static_pointer_cast<Request>(*m);
}

inline ResponsePtr ParseResponse(const std::string& text) {
  auto m = NewParser()->ParseSIP(text);
  if (!m.ok()) {
    ADD_FAILURE() << "parse: " << m.error().Message();
    return nullptr;
  }
  return std::static_pointer_cast<Response>(*m);
}

// A raw UDP socket on loopback that records every datagram it receives.
class RawPeer {
 public:
  struct Datagram {
    std::string data;
    base::HostAddr from;
    base::TimePoint at;
    std::string StartLine() const { return data.substr(0, data.find("\r\n")); }
  };

  RawPeer() {
    auto s = base::UdpSocket::Listen("udp4", Loopback());
    if (!s.ok()) throw std::runtime_error(s.error().Message());
    sock_ = *s;
    // The first query turns on the kernel's receive time stamps.
    timespec ts{};
    (void)::ioctl(sock_->Fd(), SIOCGSTAMPNS, &ts);
    reader_ = std::thread([this] {
      std::vector<char> buf(65535);
      for (;;) {
        auto p = sock_->ReadFrom(buf.data(), buf.size());
        if (!p.ok()) return;
        const base::TimePoint at = arrival();
        std::lock_guard<std::mutex> lk(mu_);
        got_.push_back(Datagram{std::string(buf.data(), p->n), p->from, at});
        cv_.notify_all();
      }
    });
  }

  // When the kernel received the datagram just read (not when this thread
  // got to read it: a reader held up by the scheduler must not make
  // intervals look shorter), on the steady clock.
  base::TimePoint arrival() const {
    const base::TimePoint now = base::Clock::now();
    timespec ts{};
    // Held while asked: the destructor's Close may come at any time.
    if (!sock_->HoldFd()) return now;
    const int asked = ::ioctl(sock_->Fd(), SIOCGSTAMPNS, &ts);
    sock_->ReleaseFd();
    if (asked != 0) return now;
    const auto wallNow = std::chrono::system_clock::now().time_since_epoch();
    const auto stamped = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    const auto age = std::chrono::duration_cast<base::Duration>(wallNow - stamped);
    if (age < base::Duration::zero() || age > std::chrono::seconds(10)) return now;
    return now - age;
  }
  ~RawPeer() {
    (void)sock_->Close();
    reader_.join();
  }

  base::HostAddr Addr() const { return sock_->LocalAddr(); }
  void SendTo(const base::HostAddr& to, const std::string& data) {
    auto r = sock_->WriteTo(data.data(), data.size(), to);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  std::vector<Datagram> Received() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }
  // Datagrams whose start line begins with prefix.
  std::vector<Datagram> Matching(const std::string& prefix) {
    std::vector<Datagram> out;
    for (auto& d : Received()) {
      if (d.data.rfind(prefix, 0) == 0) out.push_back(d);
    }
    return out;
  }
  // Waits until at least n datagrams start with prefix.
  bool WaitFor(const std::string& prefix, size_t n, base::Duration timeout = 5s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t c = 0;
      for (auto& d : got_) {
        if (d.data.rfind(prefix, 0) == 0) ++c;
      }
      return c >= n;
    });
  }

 private:
  std::shared_ptr<base::UdpSocket> sock_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> got_;
};

// A transport layer and a transaction layer serving one loopback UDP socket.
class Stack {
 public:
  explicit Stack(DNSResolverPtr resolver = DefaultResolver(), const std::vector<TransportLayerOption>& opts = {}) {
    tpl = NewTransportLayer(std::move(resolver), NewParser(), nullptr, opts);
    txl = NewTransactionLayer(tpl);
    auto s = base::UdpSocket::Listen("udp4", Loopback());
    if (!s.ok()) throw std::runtime_error(s.error().Message());
    sock = *s;
    auto ready = std::make_shared<base::Signal>();
    server_ = std::thread([this, ready] { serveErr = tpl->ServeUDP(sock, [ready] { ready->Set(); }).error(); });
    // The socket is in the pool from the ready notice on.
    ready->Wait();
  }
  ~Stack() { Stop(); }
  void Stop() {
    if (!server_.joinable()) return;
    txl->Close();
    (void)sock->Close();
    server_.join();
    (void)tpl->Close();
  }
  base::HostAddr Addr() const { return sock->LocalAddr(); }
  // A request text made into a request that leaves from this stack's socket.
  RequestPtr Outgoing(ReqText t, const base::HostAddr& to) {
    t.ruri = fmt::format("sip:bob@{}", to.String());
    t.viaPort = Addr().port;
    RequestPtr r = ParseRequest(t.String());
    r->Laddr.IP = Addr().ip;
    r->Laddr.Port = Addr().port;
    return r;
  }

  TransportLayerPtr tpl;
  TransactionLayerPtr txl;
  std::shared_ptr<base::UdpSocket> sock;
  base::Error serveErr;

 private:
  std::thread server_;
};

// A transaction leaves its store just after its done signal is raised, so
// counts are polled (Eventually), not read once.
using base::Eventually;

// Intervals between the arrival times of datagrams.
inline std::vector<double> IntervalsMs(const std::vector<RawPeer::Datagram>& d) {
  std::vector<double> out;
  for (size_t i = 1; i < d.size(); ++i) {
    out.push_back(std::chrono::duration<double, std::milli>(d[i].at - d[i - 1].at).count());
  }
  return out;
}

// Checks a retransmission schedule: each interval is at least (about) its
// planned value, first*2^i, capped at cap when cap > 0 (a late timer only
// lengthens an interval); with a cap, the typical interval once it is
// reached is the cap, not more.
inline void ExpectSchedule(const std::vector<double>& iv, double first, double cap) {
  double planned = first;
  std::vector<double> atCap;
  for (size_t i = 0; i < iv.size(); ++i) {
    // A send held up by the scheduler (or a late read of its arrival) makes
    // the interval before it longer and the one after it shorter by as much,
    // so each interval gets a fixed slack besides the proportional one.
    constexpr double kSlackMs = 15;
    EXPECT_GE(iv[i], 0.85 * planned - kSlackMs) << "interval " << i << " shorter than planned " << planned;
    if (cap > 0 && planned >= cap) atCap.push_back(iv[i]);
    planned *= 2;
    if (cap > 0 && planned > cap) planned = cap;
  }
  if (cap > 0) {
    ASSERT_FALSE(atCap.empty()) << "the schedule never reached its cap";
    std::sort(atCap.begin(), atCap.end());
    EXPECT_LT(atCap[atCap.size() / 2], 1.5 * cap) << "intervals grew past the cap";
  }
}

}  // namespace braxo::sip::testing
