#pragma once
// What the client and the server dialog caches share: the sessions of one
// side of a dialog, kept by dialog identifier under one lock, and the step
// that hands an in-dialog request to the session it was matched to. Which
// dialog identifier a side reads from a request stays with that side.
#include <memory>
#include <string>
#include <unordered_map>

#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/braxo/dialog.hpp"

namespace braxo {

template <typename Session>
class DialogSessions {
 public:
  using SessionPtr = std::shared_ptr<Session>;

  // The session kept under id, or null.
  SessionPtr Load(const std::string& id) const {
    base::MutexLock lk(mu_);
    auto it = dialogs_.find(id);
    return it == dialogs_.end() ? nullptr : it->second;
  }

  // The session kept under id, or ErrDialogDoesNotExists.
  base::Result<SessionPtr> Find(const std::string& id) const {
    auto s = Load(id);
    if (!s) return ErrDialogDoesNotExists();
    return s;
  }

  // Keeps s under id, in place of any session kept there before.
  void Store(const std::string& id, SessionPtr s) {
    base::MutexLock lk(mu_);
    dialogs_[id] = std::move(s);
  }

  // Forgets id when s is the session kept under it; a newer one stays.
  void Forget(const std::string& id, const Session* s) {
    base::MutexLock lk(mu_);
    auto it = dialogs_.find(id);
    if (it != dialogs_.end() && it->second.get() == s) dialogs_.erase(it);
  }

  size_t Len() const {
    base::MutexLock lk(mu_);
    return dialogs_.size();
  }

 private:
  mutable base::Mutex mu_;
  std::unordered_map<std::string, SessionPtr> dialogs_ GUARDED_BY(mu_);
};

// Hands req and tx to read (e.g. &Session::ReadBye) on the matched session,
// or returns the error that matching gave.
template <typename Session>
base::Result<void> readInDialog(const base::Result<std::shared_ptr<Session>>& matched,
                                base::Result<void> (Session::*read)(const sip::RequestPtr&, const ServerTxPtr&),
                                const sip::RequestPtr& req, const ServerTxPtr& tx) {
  if (!matched.ok()) return matched.error();
  return ((**matched).*read)(req, tx);
}

}  // namespace braxo
