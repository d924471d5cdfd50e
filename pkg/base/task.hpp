#pragma once
// Tasks: Go(fn) runs fn on an elastic pool. Idle threads are reused; while
// fewer threads than cores exist a new one starts for a task that finds none
// idle; beyond that the pool grows only when the queued tasks make no
// progress (every thread blocked), so the count of threads follows the
// blocking work in flight, not the number of tasks submitted: a burst of
// short tasks (timer expiries, requests answered at once) is drained by the
// threads there are. Tasks may block and may wait for other tasks: the pool
// never runs out of threads. Threads idle for a while retire.
//
// Lock: one pool mutex, never held while a task runs.
#include <cstddef>
#include <functional>
#include <vector>

namespace base {

void Go(std::function<void()> fn);

// Queues every function of fns at once (one lock for a batch, e.g. timers
// that expire together); the same growth rule as Go.
void GoAll(std::vector<std::function<void()>>& fns);

// Threads the pool holds now (busy and idle), for tests and diagnostics.
size_t TaskThreads();

}  // namespace base
