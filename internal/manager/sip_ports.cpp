#include "internal/manager/sip_ports.hpp"

#include "internal/types/network.hpp"

#include <algorithm>

namespace calvox::manager {

SipPorts::SipPorts(std::shared_ptr<types::NetworkProvider> network)
    : ranged_(network != nullptr),
      lo_(network ? network->GetSipMinPort() : 1),
      hi_(network ? network->GetSipMaxPort() : 0) {}

int64_t SipPorts::Reserve(std::vector<int64_t>& excluded) {
  excluded.clear();
  const int64_t lo = std::max<int64_t>(lo_, 1);
  const int64_t hi = std::min<int64_t>(hi_, 65535);
  base::MutexLock lk(mu_);
  if (!ranged_) {
    // No range to choose from: the stack is told every port in use.
    excluded.reserve(inUse_.size());
    for (const auto& [port, holders] : inUse_) excluded.push_back(port);
    return 0;
  }
  if (!freeFilled_) {
    freeFilled_ = true;
    for (int64_t p = lo; p <= hi; ++p) {
      if (!inUse_.count(p)) free_.insert(free_.end(), p);
    }
    cursor_ = lo;
  }
  // The next free port from where the last search ended, round the range:
  // a port just given up is taken again only after the others.
  auto it = free_.lower_bound(cursor_);
  if (it == free_.end()) it = free_.begin();
  for (int64_t p : reserved_) excluded.push_back(p);
  if (it == free_.end()) return 0;  // none left: the stack finds out for itself and says so
  const int64_t port = *it;
  cursor_ = port + 1;
  reserved_.insert(port);
  holdLocked(port);
  return port;
}

void SipPorts::Unreserve(int64_t port) {
  if (port <= 0) return;
  base::MutexLock lk(mu_);
  if (reserved_.erase(port) > 0) releaseLocked(port);
}

void SipPorts::holdLocked(int64_t port) {
  if (port <= 0) return;
  if (++inUse_[port] == 1) free_.erase(port);
}

void SipPorts::releaseLocked(int64_t port) {
  auto it = inUse_.find(port);
  if (it == inUse_.end()) return;
  if (--it->second > 0) return;
  inUse_.erase(it);
  if (!freeFilled_ || !ranged_) return;
  if (port >= lo_ && port <= hi_) free_.insert(port);
}

void SipPorts::Record(const std::shared_ptr<types::CalVox>& cv) {
  auto stack = cv->GetSipStack();
  int64_t port = stack ? stack->GetPort() : 0;
  if (port <= 0) return;
  base::MutexLock lk(mu_);
  auto [it, added] = portOf_.emplace(cv.get(), port);
  if (added) holdLocked(port);
}

void SipPorts::Release(const std::shared_ptr<types::CalVox>& cv) {
  base::MutexLock lk(mu_);
  auto it = portOf_.find(cv.get());
  if (it == portOf_.end()) return;
  releaseLocked(it->second);
  portOf_.erase(it);
}

}  // namespace calvox::manager
