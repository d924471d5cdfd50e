#include <glib.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "internal/webrtc/io_internal.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::webrtc::internal {

struct IoLoop::Queue {
  base::Mutex mu;
  std::deque<std::function<void()>> items GUARDED_BY(mu);
  bool scheduled GUARDED_BY(mu) = false;
  std::thread::id loopThread GUARDED_BY(mu);
};

IoLoop& IoLoop::Get() {
  static IoLoop* loop = new IoLoop();
  return *loop;
}

IoLoop::IoLoop() : ctx_(g_main_context_new()), q_(new Queue()) {
  base::Mutex m;
  std::condition_variable cv;
  bool started = false;
  std::thread t([this, &m, &cv, &started] {
    pthread_setname_np(pthread_self(), "webrtc-io");
    g_main_context_push_thread_default(ctx_);
    GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
    {
      base::MutexLock lock(q_->mu);
      q_->loopThread = std::this_thread::get_id();
    }
    {
      // Notified under the lock: the constructor's cv must outlive the call.
      base::MutexLock lock(m);
      started = true;
      cv.notify_all();
    }
    g_main_loop_run(loop);  // never quits
  });
  t.detach();
  base::UniqueLock lock(m);
  lock.Wait(cv, [&] { return started; });
}

bool IoLoop::OnLoop() const {
  base::MutexLock lock(q_->mu);
  return q_->loopThread == std::this_thread::get_id();
}

int IoLoop::Drain(void* self) {
  auto* loop = static_cast<IoLoop*>(self);
  for (;;) {
    std::function<void()> fn;
    {
      base::MutexLock lock(loop->q_->mu);
      if (loop->q_->items.empty()) {
        loop->q_->scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(loop->q_->items.front());
      loop->q_->items.pop_front();
    }
    fn();
  }
}

void IoLoop::Post(std::function<void()> fn) {
  bool schedule = false;
  {
    base::MutexLock lock(q_->mu);
    q_->items.push_back(std::move(fn));
    if (!q_->scheduled) schedule = q_->scheduled = true;
  }
  if (schedule) g_main_context_invoke(ctx_, &IoLoop::Drain, this);
}

void IoLoop::Run(const std::function<void()>& fn) {
  if (OnLoop()) {
    fn();
    return;
  }
  base::Mutex m;
  std::condition_variable cv;
  bool done = false;
  Post([&] {
    fn();
    base::MutexLock lock(m);
    done = true;
    cv.notify_all();
  });
  base::UniqueLock lock(m);
  lock.Wait(cv, [&] { return done; });
}

}  // namespace calvox::webrtc::internal
