#pragma once
// The operation set of one transport kind and the values the transports
// share.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/braxo/sip/message.hpp"
#include "pkg/braxo/sip/transport_addr.hpp"
#include "pkg/braxo/sip/transport_connection_pool.hpp"

namespace braxo::sip {

// Called for every parsed message, on the task that read it.
using MessageHandler = std::function<void(MessagePtr)>;

// "protocol not supported"
const base::Error& ErrTransportNotSuported();
// "size of packet larger than MTU"
const base::Error& ErrUDPMTUCongestion();

class Transport {
 public:
  virtual ~Transport() = default;
  // Closes every connection of the pool.
  virtual base::Result<void> Close() = 0;
  // A connection from laddr (its IP may be absent) to the resolved raddr,
  // registered in the pool and read on a task of its own; it carries one
  // reference for the caller.
  virtual base::Result<ConnectionPtr> CreateConnection(const base::Context& ctx, const Addr& laddr, const Addr& raddr,
                                                       MessageHandler handler) = 0;
  // Pool lookup; takes a reference on a hit.
  virtual ConnectionPtr GetConnection(const std::string& addr) = 0;
  // The upper-case name stamped on received messages ("UDP").
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

// Reusable buffers for serialising outgoing messages.
class bufPoolT {
 public:
  std::string Get();
  void Put(std::string b);

 private:
  base::Mutex mu_;
  std::vector<std::string> free_ GUARDED_BY(mu_);
};
bufPoolT& bufPool();

// A buffer taken from bufPool and given back on every way out.
class PooledBuffer {
 public:
  PooledBuffer() : b_(bufPool().Get()) {}
  ~PooledBuffer() { bufPool().Put(std::move(b_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::string& operator*() { return b_; }
  std::string* operator->() { return &b_; }

 private:
  std::string b_;
};

}  // namespace braxo::sip
