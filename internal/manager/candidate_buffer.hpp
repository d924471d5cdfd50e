#pragma once
// The buffer of WebRTC candidates that come before their offer: per user hash
// and handshake id, the candidates of every "candidate" request that found no
// peer connection, handed over when the "sdp" request with that handshake id
// (or a later candidate request, once a peer connection exists) takes them.
// A buffer lives pendingTTL from its first candidate; expired buffers, of
// every user, go whenever candidates are buffered or Purge is called, so a
// user who never comes back keeps nothing for ever.
//
// Every operation runs on the buffer's own sequence, which alone touches the
// buffers (no lock); callers on any thread wait for their step, which never
// blocks.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/sequence.hpp"
#include "pkg/base/time.hpp"

namespace calvox::manager {

class CandidateBuffer {
 public:
  explicit CandidateBuffer(base::Duration pendingTTL) : ttl_(pendingTTL) {}
  CandidateBuffer(const CandidateBuffer&) = delete;
  CandidateBuffer& operator=(const CandidateBuffer&) = delete;

  // Adds cands to the buffer of (userHash, handshakeId), made now when there
  // is none, and drops the expired buffers of every user.
  void handlePendingCandidates(const std::string& userHash, const std::string& handshakeId,
                               const std::vector<std::string>& cands);
  // Takes the buffer of (userHash, handshakeId): its candidates in arrival
  // order, none when there is no buffer (expired or not).
  std::vector<std::string> drainPendingCandidates(const std::string& userHash, const std::string& handshakeId);
  // Drops the expired buffers of every user.
  void purgeExpiredCandidates();
  // Users with a buffer.
  size_t pendingCandidateUsers();

 private:
  struct candidateBuffer {
    std::vector<std::string> cands;
    base::TimePoint expiresAt;
  };
  void purgeExpired();  // on seq_

  const base::Duration ttl_;
  const std::shared_ptr<base::Sequence> seq_ = base::Sequence::New();
  std::map<std::string, std::map<std::string, candidateBuffer>> pendingCandidates_;  // on seq_ only
};

}  // namespace calvox::manager
