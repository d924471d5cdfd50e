#include "pkg/braxo/sip/transport.hpp"

namespace braxo::sip {

const base::Error& ErrTransportNotSuported() {
  return base::Sentinel([] { return "protocol not supported"; });
}

const base::Error& ErrUDPMTUCongestion() {
  return base::Sentinel([] { return "size of packet larger than MTU"; });
}

std::string bufPoolT::Get() {
  base::MutexLock lk(mu_);
  if (free_.empty()) return std::string();
  std::string b = std::move(free_.back());
  free_.pop_back();
  b.clear();
  return b;
}

void bufPoolT::Put(std::string b) {
  if (b.capacity() > 1 << 16) return;  // keep the pool small
  base::MutexLock lk(mu_);
  if (free_.size() < 256) free_.push_back(std::move(b));
}

bufPoolT& bufPool() {
  static bufPoolT* p = new bufPoolT();
  return *p;
}

}  // namespace braxo::sip
