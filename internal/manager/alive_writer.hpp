#pragma once
// The writer of this location's alive entry: one write at a time, at once on
// mainLoop, then on every tick of the keep-alive interval and whenever a keep-alive
// signal comes (a one-slot token: a signal that finds one pending is dropped),
// until StopLoop. After Close no write happens any more; Delete then removes
// the entry.
//
// Sequences and locks:
// - sendingKeepAlive_ is the busy flag of the one writer: a write asked for while one
//   runs is refused at once, without waiting.
// - The writes, Close and Delete run on the writer's own sequence, which
//   alone touches closed_: Close comes after a write in flight, and no write
//   comes after Close.
// - loopMu_ guards the loop's wake-up reasons (token, tick, stop), set from
//   any thread without blocking; it is held for one step, never across a
//   write or a call out.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/manager/manager.hpp"
#include "internal/otel/api/otel.hpp"
#include "internal/types/bus.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/sequence.hpp"

namespace calvox::manager {

class AliveWriter : public std::enable_shared_from_this<AliveWriter> {
 public:
  struct Deps {
    base::Logger log;
    std::shared_ptr<types::Router> router;  // its alive bucket takes the entry
    std::string location;                   // the entry's key
    // The user names of the softphones running here, for the entry.
    std::function<std::vector<std::string>()> runningNames;
    std::shared_ptr<otel::Tracer> tracer;
  };
  static std::shared_ptr<AliveWriter> New(Deps deps);
  AliveWriter(const AliveWriter&) = delete;
  AliveWriter& operator=(const AliveWriter&) = delete;

  // One write of the entry (refused while another runs, and after Close).
  void SendKeepAlive(const base::Context& ctx);
  // The keep-alive signal: the loop writes once more soon. Never blocks.
  void signalKeepAlive();
  // The loop, on the calling thread, until StopLoop; false at once (nothing
  // written) when the interval is not positive.
  bool mainLoop(const base::Context& ctx, int64_t intervalSeconds);
  void StopLoop();
  // Waits for a write in flight; none runs after it.
  void Close();
  // Deletes the entry (after Close: nothing writes it again); done when
  // there is no alive bucket.
  base::Result<void> Delete();

 private:
  enum class wake { stop, signal, tick };  // why the loop wakes

  explicit AliveWriter(Deps deps);
  // Waits for the next reason to write, due at the latest (the steady
  // clock's backstop for a late tick), and takes it.
  wake nextWake(base::TimePoint due) EXCLUDES(loopMu_);
  std::string buildKeepAliveMessage(const base::Context& ctx);
  // The write itself, on seq_ (span: the write's; admit: the admission's,
  // ended here).
  void write(Manager::Span& span, std::optional<Manager::Span>& admit);

  const Deps deps_;
  const std::shared_ptr<base::Sequence> seq_ = base::Sequence::New();
  std::atomic<bool> sendingKeepAlive_{false};
  bool closed_ = false;  // on seq_ only

  base::Mutex loopMu_;
  std::condition_variable loopWake_;
  bool keepAliveToken_ GUARDED_BY(loopMu_) = false;  // the one-slot keep-alive signal
  bool tickDue_ GUARDED_BY(loopMu_) = false;         // the keep-alive timer has fired
  bool loopStop_ GUARDED_BY(loopMu_) = false;        // StopLoop has run
};

}  // namespace calvox::manager
