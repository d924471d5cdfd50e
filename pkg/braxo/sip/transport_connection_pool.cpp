#include "pkg/braxo/sip/transport_connection_pool.hpp"

namespace braxo::sip {

void CountedConnection::say(base::Level l, const char* text, int64_t n, bool hard) const {
  if (text == nullptr) return;
  auto log = base::Default();
  if (log.Enabled(l)) log.Log(nullptr, l, text, logAttrs(n, hard));
}

base::Result<void> CountedConnection::Close() { return hardClose(true); }

base::Result<void> CountedConnection::hardClose(bool whileHeld) {
  const bool owns = ownsSocket();
  {
    base::MutexLock lk(mu_);
    refcount_ = 0;
    if (owns && whileHeld) closedWhileHeld_ = true;
  }
  if (!owns) return {};
  say(base::Level::Debug, texts_.hardClose, 0, true);
  return closeSocket();
}

int64_t CountedConnection::Ref(int64_t delta) {
  int64_t n;
  {
    base::MutexLock lk(mu_);
    refcount_ += delta;
    n = refcount_;
  }
  say(base::Level::Debug, texts_.increment, n, false);
  return n;
}

std::pair<int64_t, base::Error> CountedConnection::TryClose() {
  const bool owns = ownsSocket();
  int64_t n;
  {
    base::MutexLock lk(mu_);
    if (closedWhileHeld_) return {0, {}};
    n = --refcount_;
  }
  if (!owns) return {n, {}};
  say(base::Level::Debug, texts_.decrement, n, false);
  if (n > 0) return {n, {}};
  if (n < 0) {
    say(base::Level::Warn, texts_.negative, n, false);
    return {0, {}};
  }
  if (texts_.closing == nullptr) return {0, hardClose(false).error()};
  say(base::Level::Debug, texts_.closing, 0, false);
  return {0, closeSocket().error()};
}

void ConnectionPool::Add(const std::string& a, const ConnectionPtr& c) {
  if (c->Ref(0) <= 0) c->Ref(1);
  base::WriterLock lk(mu_);
  m_[a] = c;
}

void ConnectionPool::AddIfNotExists(const std::string& a, const ConnectionPtr& c) {
  {
    base::WriterLock lk(mu_);
    auto it = m_.find(a);
    if (it == m_.end()) return;
    it->second = c;
  }
  if (c->Ref(0) <= 0) c->Ref(1);
}

ConnectionPtr ConnectionPool::Get(const std::string& a) {
  ConnectionPtr c;
  {
    base::ReaderLock lk(mu_);
    auto it = m_.find(a);
    if (it == m_.end()) return nullptr;
    c = it->second;
  }
  c->Ref(1);
  return c;
}

base::Result<void> ConnectionPool::CloseAndDelete(const ConnectionPtr& c, const std::string& addr) {
  base::WriterLock lk(mu_);
  m_.erase(addr);
  auto [n, err] = c->TryClose();
  (void)err;
  if (n > 0) return c->Close();
  return {};
}

void ConnectionPool::Delete(const std::string& addr) {
  base::WriterLock lk(mu_);
  m_.erase(addr);
}

void ConnectionPool::DeleteMultiple(const std::vector<std::string>& addrs) {
  base::WriterLock lk(mu_);
  for (const auto& a : addrs) m_.erase(a);
}

base::Result<void> ConnectionPool::Clear() {
  base::WriterLock lk(mu_);
  base::Error out;
  for (auto& [key, c] : m_) {
    if (c->Ref(0) > 0) out = base::Join(out, c->Close().error());
  }
  m_.clear();
  return out;
}

size_t ConnectionPool::Size() const {
  base::ReaderLock lk(mu_);
  return m_.size();
}

}  // namespace braxo::sip
