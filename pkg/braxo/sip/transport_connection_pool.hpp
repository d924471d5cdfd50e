#pragma once
// Connections and the reference-counted connection pool of a transport.
//
// Lock order: a pool's lock is always taken before a connection's own lock,
// never the reverse; a connection holds its lock only while its count changes.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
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
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ConnectionPtr> m_;
};

}  // namespace braxo::sip
