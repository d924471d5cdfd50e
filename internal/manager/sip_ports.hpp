#pragma once
// The SIP ports of one location's softphones: those the running stacks serve
// and those set aside for the starts in flight, and the search for a free one
// for the next start, so that two stacks never try the same port and a start
// never scans the users.
//
// Lock: mu_ guards every field and is held for one step only; nothing is
// called out of the object while it is held (a softphone's port is asked for
// before). The starts in flight call it side by side from the pool.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "internal/types/softphone.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::manager {

class SipPorts {
 public:
  // network: the range to choose from; null: no range, the stacks choose.
  explicit SipPorts(std::shared_ptr<types::NetworkProvider> network);
  SipPorts(const SipPorts&) = delete;
  SipPorts& operator=(const SipPorts&) = delete;

  // A SIP port for one start that no running softphone and no other start in
  // flight holds or is about to take (0: none, or no range to take it from);
  // excluded gets the ports the start must avoid: the other starts' in
  // flight, and without a network provider every port in use. The search
  // goes on from where the last one ended and costs O(log ports); it binds
  // nothing (the stack binds the port once, for good).
  int64_t Reserve(std::vector<int64_t>& excluded) EXCLUDES(mu_);
  // Gives back what Reserve reserved, once the start is over (a softphone
  // that runs holds its port itself).
  void Unreserve(int64_t port) EXCLUDES(mu_);
  // Records the port a softphone that has just joined the running set
  // serves, until Release after its stop.
  void Record(const std::shared_ptr<types::CalVox>& cv) EXCLUDES(mu_);
  void Release(const std::shared_ptr<types::CalVox>& cv) EXCLUDES(mu_);

 private:
  // The counts of inUse_, kept with free_.
  void holdLocked(int64_t port) REQUIRES(mu_);
  void releaseLocked(int64_t port) REQUIRES(mu_);

  const bool ranged_;      // a network provider gave the range
  const int64_t lo_, hi_;  // its SIP ports (read once: the range never changes)
  base::Mutex mu_;
  std::set<int64_t> reserved_ GUARDED_BY(mu_);  // the ports of the starts in flight
  // Ports held, by the running softphones (portOf_) and the starts in flight
  // (reserved_), with the number of holders; free_ is the rest of the network
  // provider's range (filled at the first reservation), searched from
  // cursor_ on.
  std::map<int64_t, int> inUse_ GUARDED_BY(mu_);
  std::map<const types::CalVox*, int64_t> portOf_ GUARDED_BY(mu_);
  std::set<int64_t> free_ GUARDED_BY(mu_);
  bool freeFilled_ GUARDED_BY(mu_) = false;
  int64_t cursor_ GUARDED_BY(mu_) = 0;
};

}  // namespace calvox::manager
