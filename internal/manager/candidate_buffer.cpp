#include "internal/manager/candidate_buffer.hpp"

#include <iterator>

#include "pkg/base/timer.hpp"

namespace calvox::manager {

void CandidateBuffer::Add(const std::string& userHash, const std::string& handshakeId,
                          const std::vector<std::string>& cands) {
  seq_->PostAndWait([&] {
    auto& user = buffers_[userHash];
    auto it = user.find(handshakeId);
    if (it == user.end()) it = user.emplace(handshakeId, pending{{}, base::Now() + ttl_}).first;
    it->second.cands.insert(it->second.cands.end(), cands.begin(), cands.end());
    purgeExpired();
  });
}

std::vector<std::string> CandidateBuffer::Take(const std::string& userHash, const std::string& handshakeId) {
  return seq_->PostAndWait([&] {
    std::vector<std::string> out;
    auto u = buffers_.find(userHash);
    if (u == buffers_.end()) return out;
    auto b = u->second.find(handshakeId);
    if (b != u->second.end()) {
      out = std::move(b->second.cands);
      u->second.erase(b);
    }
    if (u->second.empty()) buffers_.erase(u);
    return out;
  });
}

void CandidateBuffer::Purge() {
  seq_->PostAndWait([&] { purgeExpired(); });
}

size_t CandidateBuffer::Users() {
  return seq_->PostAndWait([&] { return buffers_.size(); });
}

void CandidateBuffer::purgeExpired() {
  auto now = base::Now();
  for (auto u = buffers_.begin(); u != buffers_.end();) {
    for (auto b = u->second.begin(); b != u->second.end();) {
      b = b->second.expiresAt < now ? u->second.erase(b) : std::next(b);
    }
    u = u->second.empty() ? buffers_.erase(u) : std::next(u);
  }
}

}  // namespace calvox::manager
