#pragma once
// Waiting for the first of several events on a client transaction: a
// response, the end of the transaction, one of a few stop signals (a
// context's Done) or a deadline.
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/sip/transaction.hpp"

namespace braxo {

// A signal set when any of the watched signals is set.
class anySignal {
 public:
  anySignal() = default;
  anySignal(const anySignal&) = delete;
  anySignal& operator=(const anySignal&) = delete;
  ~anySignal() {
    for (auto& [s, id] : subs_) s->Unsubscribe(id);
  }
  void Watch(const base::Signal* s) {
    if (!s) return;
    uint64_t id = s->Subscribe([this] { sig_.Set(); });
    if (id != 0) subs_.emplace_back(s, id);
  }
  const base::Signal& Sig() const { return sig_; }

 private:
  base::Signal sig_;
  std::vector<std::pair<const base::Signal*, uint64_t>> subs_;
};

enum class waitEvent { Response, TxDone, Stop, Timeout };

struct waitOutcome {
  waitEvent ev;
  sip::ResponsePtr res;  // for Response
  int stop = -1;         // for Stop: the index of the stop signal that was set
};

inline waitOutcome waitTx(sip::ClientTransaction& tx, std::initializer_list<const base::Signal*> stops,
                          base::TimePoint deadline = base::TimePoint::max()) {
  anySignal any;
  any.Watch(&tx.Done());
  for (const base::Signal* s : stops) any.Watch(s);
  auto r = tx.Responses().ReceiveUntil(&any.Sig(), deadline);
  if (r.ok()) return waitOutcome{waitEvent::Response, std::move(*r), -1};
  if (r.error() == base::ErrWaitTimeout()) return waitOutcome{waitEvent::Timeout, nullptr, -1};
  int i = 0;
  for (const base::Signal* s : stops) {
    if (s && s->IsSet()) return waitOutcome{waitEvent::Stop, nullptr, i};
    ++i;
  }
  return waitOutcome{waitEvent::TxDone, nullptr, -1};
}

// Waits past provisional responses for tx's first final response: ctx's
// error when ctx ends first, the transaction's end error (or "transaction
// terminated") when it ends without one. Terminating tx is the caller's.
inline base::Result<sip::ResponsePtr> waitFinalResponse(const base::Context& ctx, sip::ClientTransaction& tx) {
  for (;;) {
    waitOutcome w = waitTx(tx, {&ctx.Done()});
    switch (w.ev) {
      case waitEvent::Stop:
      case waitEvent::Timeout:
        return !ctx.Err().ok() ? ctx.Err() : base::ErrCanceled();
      case waitEvent::TxDone: {
        base::Error e = tx.Err();
        return !e.ok() ? e : sip::ErrTransactionTerminated();
      }
      case waitEvent::Response:
        if (w.res->StatusCode < 200) continue;  // provisional answers are skipped
        return std::move(w.res);
    }
  }
}

// waitFinalResponse without a waiting thread: done gets the same outcome
// once, on a task of the pool (never on the transaction's sequence, so it may
// call into the transaction) through run (base::Go when null; done may block
// then). Terminating tx is the caller's.
using FinalDone = std::function<void(base::Result<sip::ResponsePtr>)>;
using Executor = std::function<void(std::function<void()>)>;
void whenFinalResponse(const base::Context& ctx, const std::shared_ptr<sip::ClientTransaction>& tx, FinalDone done,
                       const Executor& run = nullptr);

}  // namespace braxo
