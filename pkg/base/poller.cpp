#include "pkg/base/poller.hpp"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/mutex.hpp"
#include "pkg/base/task.hpp"

namespace base {

// Its fields other than the constants are read and written under the mutex
// of the watch's thread.
struct PollWatch::Entry {
  Entry(int f, std::function<bool()> r, std::function<void()> e)
      : fd(f), onReadable(std::move(r)), onEnd(std::move(e)) {}
  uint64_t id = 0;  // set once, before the entry is published
  const int fd;
  const std::function<bool()> onReadable;
  std::function<void()> onEnd;  // taken by whoever ends the watch
  bool ended = false;
};

namespace {
thread_local PollerThread* tCurrent = nullptr;
}  // namespace

class PollerThread {
 public:
  using Entry = PollWatch::Entry;

  explicit PollerThread(size_t index) : epfd_(::epoll_create1(EPOLL_CLOEXEC)), postFd_(watchedEventFd(epfd_)) {
    std::thread t([this, index] { run(index); });
    t.detach();
  }

  std::shared_ptr<Entry> add(int fd, std::function<bool()> onReadable, std::function<void()> onEnd) {
    auto e = std::make_shared<Entry>(fd, std::move(onReadable), std::move(onEnd));
    MutexLock lk(mu_);
    e->id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = e->id;
    if (epfd_ < 0) {
      errno = EBADF;
      return nullptr;
    }
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return nullptr;
    entries_.emplace(e->id, e);
    return e;
  }

  void stop(const std::shared_ptr<Entry>& e) {
    std::function<void()> end;
    {
      UniqueLock lk(mu_);
      // On this thread the callback that runs is the caller's (or one that
      // called it): waiting would wait for itself.
      if (tCurrent != this) {
        while (running_ == e.get()) lk.Wait(cv_);
      }
      end = endLocked(*e);
    }
    if (end) end();
  }

  void post(std::function<void()> fn) {
    if (postFd_ < 0) return Go(std::move(fn));  // no eventfd to wake the thread with
    bool wake;
    {
      MutexLock lk(postMu_);
      posted_.push_back(std::move(fn));
      // The thread takes the whole queue at each wake: only the post that
      // finds it empty needs to wake it.
      wake = posted_.size() == 1;
    }
    if (!wake) return;
    const uint64_t one = 1;
    (void)!::write(postFd_, &one, sizeof one);
  }

 private:
  // The eventfd's entry in the epoll set; watches count from 1.
  static constexpr uint64_t kPostId = 0;

  // An eventfd in the epoll set epfd, or -1 when there is none (posts then
  // go to the pool rather than to a thread nothing would wake).
  static int watchedEventFd(int epfd) {
    if (epfd < 0) return -1;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kPostId;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return fd;
    ::close(fd);
    return -1;
  }

  void runPosted() {
    uint64_t count;
    (void)!::read(postFd_, &count, sizeof count);
    std::vector<std::function<void()>> run;
    {
      MutexLock lk(postMu_);
      run.swap(posted_);
    }
    // As a read's callback does: what the functions start goes on in one
    // batch once they have run.
    GoBatch batch;
    for (auto& fn : run) {
      fn();
      fn = nullptr;
    }
  }

  // Takes e out of the set; what is left to run (its onEnd) is returned.
  std::function<void()> endLocked(Entry& e) REQUIRES(mu_) {
    if (e.ended) return nullptr;
    e.ended = true;
    entries_.erase(e.id);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, e.fd, nullptr);
    std::function<void()> end = std::move(e.onEnd);
    return end ? end : [] {};
  }

  void run(size_t index) {
    tCurrent = this;
    std::string name = "poller-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
    constexpr int kBatch = 64;
    epoll_event evs[kBatch];
    for (;;) {
      int n = ::epoll_wait(epfd_, evs, kBatch, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // the epoll set is gone: nothing more can be watched here
      }
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == kPostId) {
          runPosted();
          continue;
        }
        std::shared_ptr<Entry> e;
        {
          MutexLock lk(mu_);
          // A watch stopped meanwhile (by a callback earlier in this batch,
          // or from another thread) is no longer in the table.
          // epoll_event is packed on x86-64: its data is copied out, not
          // bound to a reference.
          const uint64_t id = evs[i].data.u64;
          auto it = entries_.find(id);
          if (it == entries_.end()) continue;
          e = it->second;
          running_ = e.get();
        }
        const bool keep = e->onReadable();
        std::function<void()> end;
        {
          MutexLock lk(mu_);
          if (!keep) end = endLocked(*e);
          if (!end) {
            running_ = nullptr;
            cv_.notify_all();
          }
        }
        if (end) {
          end();
          MutexLock lk(mu_);
          running_ = nullptr;
          cv_.notify_all();
        }
      }
    }
  }

  const int epfd_;
  const int postFd_;
  Mutex postMu_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(postMu_);
  Mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  // The watch whose callback (or onEnd after it) runs now on this thread.
  const Entry* running_ GUARDED_BY(mu_) = nullptr;
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
};

namespace {

size_t threadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cores = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cores = static_cast<size_t>(CPU_COUNT(&set));
  } else {
    cores = std::thread::hardware_concurrency();
  }
  return std::clamp<size_t>(cores, 1, Poller::kMaxThreads);
}

// Started together on first use, kept until the process exits (never
// destroyed: a callback may run while static destructors do).
const std::vector<PollerThread*>& all() {
  static const std::vector<PollerThread*>* threads = [] {
    auto* v = new std::vector<PollerThread*>();
    const size_t n = threadCount();
    for (size_t i = 0; i < n; ++i) v->push_back(new PollerThread(i));
    return v;
  }();
  return *threads;
}

}  // namespace

void PollWatch::Stop() { thread_->stop(entry_); }

void PollWatch::Post(std::function<void()> fn) const { thread_->post(std::move(fn)); }

PollWatch::~PollWatch() { Stop(); }

std::unique_ptr<PollWatch> Poller::Watch(int fd, std::function<bool()> onReadable, std::function<void()> onEnd) {
  static std::atomic<size_t> next{0};
  const auto& threads = all();
  PollerThread* t = threads[next.fetch_add(1, std::memory_order_relaxed) % threads.size()];
  auto e = t->add(fd, std::move(onReadable), std::move(onEnd));
  if (!e) return nullptr;
  return std::unique_ptr<PollWatch>(new PollWatch(t, std::move(e)));
}

size_t Poller::Threads() { return all().size(); }

bool Poller::OnPollerThread() { return tCurrent != nullptr; }

}  // namespace base
