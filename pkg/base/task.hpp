#pragma once
// Tasks: Go(fn) runs fn on an elastic pool. Idle threads are reused, a new
// thread starts whenever every thread is busy, and threads idle for a while
// retire. Tasks may block and may wait for other tasks: the pool never
// runs out of threads.
#include <cstddef>
#include <functional>

namespace base {

void Go(std::function<void()> fn);

// Threads the pool holds now (busy and idle), for tests and diagnostics.
size_t TaskThreads();

}  // namespace base
