#pragma once
// Connections and the reference-counted connection pool of a transport.
//
// Lock order: a pool's lock is always taken before a connection's own lock,
// never the reverse; a connection holds its lock only while its count changes.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/netaddr.hpp"

namespace braxo::sip {

class Message;

// The base of the initial reference counts.
constexpr int64_t IdleConnection = 1;
// Size of the read buffer of every read loop.
constexpr uint16_t TransportBufferReadSize = 65535;

// A socket address with the network it belongs to ("udp", "tcp", ...).
struct NetAddr {
  std::string network;
  base::HostAddr addr;
  // host:port, IPv6 in brackets, IPv4-mapped IPv6 as IPv4.
  std::string String() const { return addr.String(); }
};

// One socket wrapper with an explicit reference count.
class Connection {
 public:
  virtual ~Connection() = default;
  // Hard close: the count becomes 0 and the socket is closed (a UDP
  // listening socket excepted).
  virtual base::Result<void> Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  // Adds delta to the count and returns the new count; 0 reads it.
  virtual int64_t Ref(int64_t delta) = 0;
  // Drops one reference; the socket closes when the count reaches exactly 0.
  virtual std::pair<int64_t, base::Error> TryClose() = 0;
  // Serialises msg and writes it to the socket.
  virtual base::Result<void> WriteMsg(const Message& msg) = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// The reference count the UDP, TCP and WebSocket connections share: Ref,
// TryClose and Close with their log lines, which go to the process default
// logger. A kind gives its log texts and attributes and closes its socket.
class CountedConnection : public Connection {
 public:
  // Hard close: the count becomes 0, then (unless ownsSocket says no) the
  // hard-close line and closeSocket.
  base::Result<void> Close() final;
  int64_t Ref(int64_t delta) final;
  // Drops one reference. At exactly 0 the socket closes: after the closing
  // line and closeSocket, or through Close when the kind has no closing line.
  // Below 0 a warning, and nothing is closed. After a hard close (Close) a
  // connection counts nothing more: the references still held then (a pool
  // cleared under a read loop or a transaction) come back as releases that
  // return 0 quietly. A release after the count reached 0 by releases is one
  // too many, and still warns.
  std::pair<int64_t, base::Error> TryClose() final;

  // The log lines of a kind; a null text is not written.
  struct LogTexts {
    const char* increment;  // Ref
    const char* decrement;  // TryClose
    const char* negative;   // TryClose below 0 (Warn)
    const char* closing;    // TryClose at 0
    const char* hardClose;  // Close
  };

 protected:
  CountedConnection(const LogTexts& texts, int64_t refcount) : texts_(texts), refcount_(refcount) {}

  // The attributes of a line about count n; hard for the hard-close line.
  virtual std::vector<base::Attr> logAttrs(int64_t n, bool hard) const = 0;
  virtual base::Result<void> closeSocket() = 0;
  // False for a socket that belongs to someone else (a served UDP socket):
  // the count still changes, but nothing is logged or closed.
  virtual bool ownsSocket() const { return true; }

 private:
  void say(base::Level l, const char* text, int64_t n, bool hard) const;
  // Close; whileHeld for a close that did not come from the count reaching 0.
  base::Result<void> hardClose(bool whileHeld);

  const LogTexts texts_;
  base::Mutex mu_;
  int64_t refcount_ GUARDED_BY(mu_);
  // Hard-closed by Close (never set for a socket owned elsewhere).
  bool closedWhileHeld_ GUARDED_BY(mu_) = false;
};

// Address text -> connection. One connection is usually present under
// several keys; the keys are compared exactly.
class ConnectionPool {
 public:
  // Takes a reference when c's count is 0 or less, then stores c under a.
  void Add(const std::string& a, const ConnectionPtr& c);
  // Replaces the entry under an existing key only (an absent key is left absent).
  void AddIfNotExists(const std::string& a, const ConnectionPtr& c);
  // The connection under a, with one more reference taken; null on a miss.
  ConnectionPtr Get(const std::string& a);
  // Removes addr, drops one reference of c and hard-closes c when references
  // are still held afterwards.
  base::Result<void> CloseAndDelete(const ConnectionPtr& c, const std::string& addr);
  void Delete(const std::string& addr);
  void DeleteMultiple(const std::vector<std::string>& addrs);
  // Closes every connection whose count is above 0 (each once) and empties the pool.
  base::Result<void> Clear();
  size_t Size() const;

 private:
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, ConnectionPtr> m_ GUARDED_BY(mu_);
};

}  // namespace braxo::sip
