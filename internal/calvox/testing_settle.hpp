#pragma once
// Waiting in tests until a softphone has settled: every reaction posted so
// far has run, and so have the outcomes of the re-INVITEs it sent meanwhile.
// A Settler counts the softphone's blocking tasks through
// Options::RunBlocking (they still run on pool tasks) until their outcomes
// have run on the softphone's sequence, and waits on that count and on the
// sequence.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/calvox/calvox.hpp"
#include "pkg/base/sequence.hpp"
#include "pkg/base/task.hpp"

namespace calvox::calvox::testing {

class Settler {
 public:
  // Makes the softphone built with opts run its blocking tasks through this
  // settler; Watch it once it is made.
  void Track(Options& opts) const {
    opts.RunBlocking = [state = state_](std::function<void()> fn) {
      {
        std::lock_guard lk(state->mu);
        ++state->running;
      }
      base::Go([state, fn = std::move(fn)] {
        inside_ = state.get();
        fn();
        inside_ = nullptr;
        // The task has posted its outcome: it counts until that has run.
        std::shared_ptr<base::Sequence> seq;
        {
          std::lock_guard lk(state->mu);
          seq = state->seq.lock();
        }
        if (seq) {
          seq->Post([state] { state->end(); });
        } else {
          state->end();
        }
      });
    };
  }
  void Watch(const CalVox& phone) const {
    std::lock_guard lk(state_->mu);
    state_->seq = phone.Sequence();
  }

  // Waits until phone has settled. Returns at once on the softphone's
  // sequence and inside one of its blocking tasks, which cannot wait for
  // their own outcome.
  void Settle(CalVox& phone) const {
    for (;;) {
      if (phone.Sequence()->RunsHere()) return;
      phone.Sequence()->PostAndWait([] {});
      if (inside_ == state_.get()) return;
      std::unique_lock lk(state_->mu);
      if (state_->running == 0) return;
      state_->done.wait(lk, [this] { return state_->running == 0; });
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;  // running went down
    int running = 0;               // tasks started whose outcome has not run yet
    std::weak_ptr<base::Sequence> seq;

    void end() {
      {
        std::lock_guard lk(mu);
        --running;
      }
      done.notify_all();
    }
  };
  static inline thread_local const State* inside_ = nullptr;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace calvox::calvox::testing
