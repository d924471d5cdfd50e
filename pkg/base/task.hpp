#pragma once
// Tasks: Go(fn) runs fn on an elastic pool for user work (request handlers,
// callbacks, anything that may block). Idle threads are reused, the one idle
// for the shortest time first; while fewer threads than cores exist a new one
// starts for a task that finds none idle; beyond that a task that finds
// every thread busy with a task held for a while (blocked, or long) gets a
// new thread at once, and a queue that made no progress for a tick gets one
// for each of its waiting tasks. So the count of threads follows the blocking
// work in flight, not the number of tasks submitted: a burst of short tasks
// is drained by the threads there are. Tasks may block and may wait for other
// tasks: the pool never runs out of threads. Threads idle for a while retire
// (the longest idle first), so after a peak the pool shrinks back.
//
// Protocol work (timer expiries of transactions, retransmissions, matching
// and handing over responses and ACKs) runs on its own executor, GoProtocol:
// a small fixed set of threads that only ever run functions that never
// block, so no handler, however many block, delays it.
//
// Locks: one pool mutex and one protocol-executor mutex, never held while a
// task runs; neither is taken while holding the other.
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace base {

void Go(std::function<void()> fn);

// Queues every function of fns at once (one lock for a batch); the same
// growth rule as Go.
void GoAll(std::vector<std::function<void()>>& fns);

// While a GoBatch lives on a thread, that thread's Go calls are held and
// queued together when the outermost batch ends (one lock, the threads to
// wake picked once): for a read task that hands on every message of one
// read. Code that runs inside a batch must not wait for a task it started
// there (it would start only after the batch).
class GoBatch {
 public:
  GoBatch();
  ~GoBatch();
  GoBatch(const GoBatch&) = delete;
  GoBatch& operator=(const GoBatch&) = delete;
};

// In a GoBatch: queues fn to run on the calling thread itself once the
// outermost batch there has ended (after the batch's tasks are queued), and
// returns true. For a short continuation of a message just read that never
// blocks nor waits for a task (a poller thread may be the caller): it then
// costs no hand-over to another thread. Outside a batch it returns false
// and leaves fn to the caller.
bool RunAfterBatch(std::function<void()>& fn);

// Threads the pool holds now (busy and idle), for tests and diagnostics.
size_t TaskThreads();

// How long a pool thread idles before it retires (default 2 s); for tests
// and for services that want a quicker return to the base after a peak.
void SetTaskIdleRetire(std::chrono::nanoseconds d);

// Runs fn on the protocol executor. fn must never block (no waits on other
// tasks, on users or on locks held across user work): it may send, arm
// timers and hand values over without waiting.
void GoProtocol(std::function<void()> fn);
// Queues every function of fns on the protocol executor at once.
void GoProtocolAll(std::vector<std::function<void()>>& fns);
// True on a thread of the protocol executor.
bool OnProtocolThread();
// Marks the calling thread as one that runs protocol functions (the timer
// thread runs a few of them itself).
void MarkProtocolThread();
// The protocol executor's threads (fixed; started by the first call of
// any of these).
size_t ProtocolThreads();

}  // namespace base
