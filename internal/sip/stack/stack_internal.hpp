#pragma once
// What the files of the stack package share beyond its face: the span guard,
// the refresh task's state and the small readers of request texts.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/otel/api/otel.hpp"
#include "internal/types/sip.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/timer.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"

namespace calvox::sip::stack {

class Stack;

namespace internal {

// A pace for sends shared by many senders: at most `rate` sends in any
// window of one second (the times of the last `rate` sends kept in a ring,
// O(1) a send). Thread-safe.
class RatePacer {
 public:
  explicit RatePacer(int64_t rate) { SetRate(rate); }
  // When one more send may go, at now or later; the send is counted at that
  // time. The times given out never go backwards.
  base::TimePoint Reserve(base::TimePoint now);
  void SetRate(int64_t rate);
  uint64_t Reserved() const {
    base::MutexLock lk(mu_);
    return reserved_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<base::TimePoint> ring_ GUARDED_BY(mu_);  // the last sends, oldest at next_ once full
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t filled_ GUARDED_BY(mu_) = 0;
  base::TimePoint last_ GUARDED_BY(mu_){};
  uint64_t reserved_ GUARDED_BY(mu_) = 0;
};

// The process's pace of REGISTERs (SetRegisterRate).
RatePacer& registerPacer();

// The refresh of one stack's registration: a timer that runs one exchange
// when due (on the poller thread that reads the stack's socket when the PBX
// is known by address, else on a pool task), then arms itself again (or for
// a retry). It ends on the stack's stop signal or when the binding has run
// out.
struct RefreshTask : std::enable_shared_from_this<RefreshTask> {
  std::weak_ptr<Stack> stack;
  base::Context ctx;                 // the refresh span's context
  std::shared_ptr<otel::Span> span;  // "stack.keep_alive", open for the task's life
  int64_t requested = 0;             // the expiry every refresh asks for

  base::Mutex mu;
  bool ended GUARDED_BY(mu) = false;
  std::shared_ptr<base::Timer> timer GUARDED_BY(mu);
  base::TimePoint bindingEnd GUARDED_BY(mu){};  // when the last granted binding runs out
  base::Duration backoff GUARDED_BY(mu){};      // the next retry's delay; zero until a refresh failed
  uint64_t stopSub GUARDED_BY(mu) = 0;

  // Arms the timer for d unless the task has ended.
  void arm(base::Duration d);
  // The timer's step: one exchange, then the next timer; release once the
  // exchange has ended.
  void fire(std::function<void()> release);
  // What the exchange's outcome makes next: the next refresh, a retry or the
  // end of the registration.
  void refreshed(const std::shared_ptr<Stack>& st, const base::Result<void>& r);
  // Ends the task (once); true for the call that ended it.
  bool end();
};

// Seconds of Call-Info's "answer-after=N"; -1 when there is none.
int64_t parseAutoAnswer(const braxo::sip::Request& req);

// True when the SDP's first audio section offers PCMA (payload type 8, or a
// dynamic type mapped to PCMA/8000); false for a body the SDP reader refuses.
bool offersPCMA(std::string_view sdp);

// The status code of a sipfrag body's status line ("SIP/2.0 200 OK"), or -1.
int sipfragStatus(std::string_view body);

// The granted expiry of a 2xx to a REGISTER: the first Contact's "expires"
// parameter, else the Expires header.
base::Result<int64_t> extractExpiresFromResponse(const braxo::sip::Response& res, const base::Logger* log = nullptr);

// Whole seconds of e x (80 + 10 r) / 100 for the uniform r in [0, 1).
int64_t refreshSeconds(int64_t expires, double r);

// Whether req belongs to the call's dialog (either side) by its tags, not by
// its Call-ID alone.
bool inCallDialog(const std::shared_ptr<types::SipCall>& call, const braxo::sip::Request& req);

}  // namespace internal
}  // namespace calvox::sip::stack
