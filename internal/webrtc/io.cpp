#include <glib.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/webrtc/io_internal.hpp"

namespace calvox::webrtc::internal {

struct IoLoop::Queue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
  std::thread::id loopThread;
};

IoLoop& IoLoop::Get() {
  static IoLoop* loop = new IoLoop();
  return *loop;
}

IoLoop::IoLoop() : ctx_(g_main_context_new()), q_(new Queue()) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  std::thread t([this, &m, &cv, &started] {
    pthread_setname_np(pthread_self(), "webrtc-io");
    g_main_context_push_thread_default(ctx_);
    GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
    {
      std::lock_guard lock(q_->mu);
      q_->loopThread = std::this_thread::get_id();
    }
    {
      // Notified under the lock: the constructor's cv must outlive the call.
      std::lock_guard lock(m);
      started = true;
      cv.notify_all();
    }
    g_main_loop_run(loop);  // never quits
  });
  t.detach();
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return started; });
}

bool IoLoop::OnLoop() const {
  std::lock_guard lock(q_->mu);
  return q_->loopThread == std::this_thread::get_id();
}

int IoLoop::Drain(void* self) {
  auto* loop = static_cast<IoLoop*>(self);
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(loop->q_->mu);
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
    std::lock_guard lock(q_->mu);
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
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Post([&] {
    fn();
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

}  // namespace calvox::webrtc::internal
