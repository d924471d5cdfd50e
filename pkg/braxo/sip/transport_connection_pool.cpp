#include "pkg/braxo/sip/transport_connection_pool.hpp"

#include <mutex>

namespace braxo::sip {

void ConnectionPool::Add(const std::string& a, const ConnectionPtr& c) {
  if (c->Ref(0) <= 0) c->Ref(1);
  std::unique_lock<std::shared_mutex> lk(mu_);
  m_[a] = c;
}

void ConnectionPool::AddIfNotExists(const std::string& a, const ConnectionPtr& c) {
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    auto it = m_.find(a);
    if (it == m_.end()) return;
    it->second = c;
  }
  if (c->Ref(0) <= 0) c->Ref(1);
}

ConnectionPtr ConnectionPool::Get(const std::string& a) {
  ConnectionPtr c;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = m_.find(a);
    if (it == m_.end()) return nullptr;
    c = it->second;
  }
  c->Ref(1);
  return c;
}

base::Result<void> ConnectionPool::CloseAndDelete(const ConnectionPtr& c, const std::string& addr) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  m_.erase(addr);
  auto [n, err] = c->TryClose();
  (void)err;
  if (n > 0) return c->Close();
  return {};
}

void ConnectionPool::Delete(const std::string& addr) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  m_.erase(addr);
}

void ConnectionPool::DeleteMultiple(const std::vector<std::string>& addrs) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  for (const auto& a : addrs) m_.erase(a);
}

base::Result<void> ConnectionPool::Clear() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  base::Error out;
  for (auto& [key, c] : m_) {
    if (c->Ref(0) > 0) out = base::Join(out, c->Close().error());
  }
  m_.clear();
  return out;
}

size_t ConnectionPool::Size() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return m_.size();
}

}  // namespace braxo::sip
