/*
 * Keeps early candidates in a two-level map, by user hash and then handshake id. Each public call
 * is one blocking step on seq_, so a lookup and the change that follows it can't interleave with
 * another caller's.
 */
#include "internal/manager/candidate_buffer.hpp"

#include <iterator>

#include "pkg/base/timer.hpp"

namespace calvox::manager {

void CandidateBuffer::handlePendingCandidates(const std::string& userHash, const std::string& handshakeId,
                                              const std::vector<std::string>& cands) {
  seq_->PostAndWait([&] {
    auto& user = pendingCandidates_[userHash];
    auto it = user.find(handshakeId);
    // The deadline is set only here, when the buffer is made. With a ttl of 30 s, a buffer made at
    // 0 s and added to at 20 s still expires at 30 s.
    if (it == user.end()) it = user.emplace(handshakeId, candidateBuffer{{}, base::Now() + ttl_}).first;
    it->second.cands.insert(it->second.cands.end(), cands.begin(), cands.end());
    purgeExpired();
  });
}

std::vector<std::string> CandidateBuffer::drainPendingCandidates(const std::string& userHash,
                                                                 const std::string& handshakeId) {
  return seq_->PostAndWait([&] {
    std::vector<std::string> out;
    auto u = pendingCandidates_.find(userHash);
    if (u == pendingCandidates_.end()) return out;
    auto b = u->second.find(handshakeId);
    if (b != u->second.end()) {
      out = std::move(b->second.cands);
      u->second.erase(b);
    }
    // A user with no buffers left must go too, since pendingCandidateUsers counts the outer map's
    // entries.
    if (u->second.empty()) pendingCandidates_.erase(u);
    return out;
  });
}

void CandidateBuffer::purgeExpiredCandidates() {
  seq_->PostAndWait([&] { purgeExpired(); });
}

size_t CandidateBuffer::pendingCandidateUsers() {
  return seq_->PostAndWait([&] { return pendingCandidates_.size(); });
}

void CandidateBuffer::purgeExpired() {
  auto now = base::Now();
  for (auto u = pendingCandidates_.begin(); u != pendingCandidates_.end();) {
    for (auto b = u->second.begin(); b != u->second.end();) {
      b = b->second.expiresAt < now ? u->second.erase(b) : std::next(b);
    }
    u = u->second.empty() ? pendingCandidates_.erase(u) : std::next(u);
  }
}

}  // namespace calvox::manager
