#pragma once
// The queue and worker thread behind the batching span and log processors,
// the pause gate of the synchronous ones, and the processors' common part.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/otel/sdk.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/timer.hpp"

namespace calvox::otel::detail {

// The deadline of one export: the export time-out, cut by the caller's deadline.
inline base::TimePoint exportDeadline(base::Duration timeout, base::TimePoint callerDeadline) {
  return std::min(base::Clock::now() + timeout, callerDeadline);
}

// An export that the caller's deadline cut fails with the caller's deadline
// error ("context deadline exceeded"), whichever clock ended it first: the
// export's own (gRPC's) or the caller's context.
inline base::Error callerDeadlineError(const base::Error& err, bool callerBound) {
  if (!err.ok() && callerBound && base::Is(err, base::ErrDeadlineExceeded())) return base::ErrDeadlineExceeded();
  return err;
}

// Records are queued by Push and exported by one worker thread: every
// interval, as soon as a full batch is queued, and on ForceFlush and
// Shutdown. A full queue drops its oldest record.
template <class T>
class BatchQueue {
 public:
  using ExportFunc = std::function<base::Result<void>(const base::Context&, const std::vector<T>&)>;

  BatchQueue(ExportFunc exportFn, BatchOptions opts) : st_(std::make_shared<state>()) {
    if (opts.interval <= base::Duration::zero()) opts.interval = std::chrono::seconds(5);
    if (opts.maxQueueSize == 0) opts.maxQueueSize = 2048;
    if (opts.maxExportBatchSize == 0 || opts.maxExportBatchSize > opts.maxQueueSize) {
      opts.maxExportBatchSize = opts.maxQueueSize;
    }
    st_->exportFn = std::move(exportFn);
    st_->opts = opts;
    // The interval is a timer of the runtime that raises due, armed here so
    // that it counts from the processor's making; the worker arms it again
    // after each export that leaves less than a full batch.
    std::weak_ptr<state> weak = st_;
    st_->interval = base::AfterFunc(opts.interval, [weak] {
      auto s = weak.lock();
      if (!s) return;
      {
        base::MutexLock l(s->mu);
        s->due = true;
      }
      s->cv.notify_all();
    });
    worker_ = std::thread([st = st_] { run(*st); });
  }

  ~BatchQueue() {
    {
      base::MutexLock lock(st_->mu);
      st_->stop = true;
      st_->closed = true;
    }
    st_->cv.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  void Push(T item) {
    bool wake = false;
    {
      base::MutexLock lock(st_->mu);
      if (st_->closed) {
        ++st_->dropped;
        return;
      }
      if (st_->queue.size() >= st_->opts.maxQueueSize) {
        st_->queue.pop_front();
        ++st_->dropped;
      }
      st_->queue.push_back(std::move(item));
      wake = st_->queue.size() >= st_->opts.maxExportBatchSize;
    }
    if (wake) st_->cv.notify_all();
  }

  // Exports everything queued before the call; waits for it until the
  // context ends. The first export error is given back.
  base::Result<void> ForceFlush(const base::Context& ctx) {
    if (!ctx.Err().ok()) return ctx.Err();
    // Wake on the context's end as well as on the worker's progress (the
    // subscription is made before taking the lock: on a context that has
    // just ended it runs at once, on this thread).
    auto sub = ctx.Done().Subscribe([st = st_] {
      base::MutexLock l(st->mu);
      st->cv.notify_all();
    });
    base::UniqueLock lock(st_->mu);
    if (st_->stop) {
      lock.Unlock();
      if (sub) ctx.Done().Unsubscribe(sub);
      return base::Ok();
    }
    const uint64_t ticket = ++st_->flushRequested;
    st_->flushDeadline = std::min(st_->flushDeadline, ctx.DeadlineOr());
    st_->cv.notify_all();
    lock.Wait(st_->cv,
              [&]() REQUIRES(st_->mu) { return st_->flushServed >= ticket || st_->stop || ctx.Done().IsSet(); });
    const bool served = st_->flushServed >= ticket;
    base::Error err = served ? st_->flushError : base::Error();
    lock.Unlock();
    if (sub) ctx.Done().Unsubscribe(sub);
    // An export cut by the caller's deadline reads as that deadline.
    if (!ctx.Err().ok() && (!served || !err.ok())) return ctx.Err();
    if (!err.ok() && base::Clock::now() >= ctx.DeadlineOr()) return base::ErrDeadlineExceeded();
    if (!served) return base::New("batch processor stopped");
    return err;
  }

  // Refuses further records, flushes within the context and stops the
  // worker. A second call does nothing and gives no error.
  base::Result<void> Shutdown(const base::Context& ctx) {
    {
      base::MutexLock lock(st_->mu);
      if (st_->closed) return base::Ok();
      st_->closed = true;
    }
    base::Result<void> st = ForceFlush(ctx);
    {
      base::MutexLock lock(st_->mu);
      st_->stop = true;
    }
    st_->cv.notify_all();
    // The worker ends at once unless an export is in flight; that export
    // is cut by the exporter's shutdown, which follows. Join then, or in the
    // destructor when the deadline has passed already.
    if (st.ok() && worker_.joinable()) worker_.join();
    return st;
  }

  uint64_t Dropped() const {
    base::MutexLock lock(st_->mu);
    return st_->dropped;
  }

 private:
  struct state {
    ExportFunc exportFn;
    BatchOptions opts;
    base::Mutex mu;
    std::condition_variable cv;
    std::deque<T> queue GUARDED_BY(mu);
    bool closed GUARDED_BY(mu) = false;  // no more records
    bool stop GUARDED_BY(mu) = false;    // the worker ends
    uint64_t dropped GUARDED_BY(mu) = 0;
    uint64_t flushRequested GUARDED_BY(mu) = 0;
    uint64_t flushServed GUARDED_BY(mu) = 0;
    base::TimePoint flushDeadline GUARDED_BY(mu) = base::TimePoint::max();
    base::Error flushError GUARDED_BY(mu);
    bool due GUARDED_BY(mu) = false;        // the interval's timer has fired since the last export
    std::shared_ptr<base::Timer> interval;  // set before the worker starts
  };

  static void run(state& st) {
    base::UniqueLock lock(st.mu);
    while (!st.stop) {
      lock.Wait(st.cv, [&]() REQUIRES(st.mu) {
        return st.stop || st.due || st.queue.size() >= st.opts.maxExportBatchSize || st.flushRequested > st.flushServed;
      });
      if (st.stop) break;
      const bool flushing = st.flushRequested > st.flushServed;
      if (!flushing && !st.due && st.queue.size() < st.opts.maxExportBatchSize) continue;

      const uint64_t ticket = st.flushRequested;
      const base::TimePoint callerDeadline = flushing ? st.flushDeadline : base::TimePoint::max();
      base::Error firstErr;
      // A flush exports everything queued; otherwise one batch.
      do {
        if (st.queue.empty()) break;
        const size_t n = std::min(st.queue.size(), st.opts.maxExportBatchSize);
        std::vector<T> batch;
        batch.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(st.queue.front()));
          st.queue.pop_front();
        }
        lock.Unlock();
        const base::TimePoint deadline = exportDeadline(st.opts.exportTimeout, callerDeadline);
        auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
        base::Result<void> r = st.exportFn(ctx, batch);
        cancel();
        lock.Lock();
        if (!r.ok()) {
          st.dropped += n;
          if (firstErr.ok()) firstErr = callerDeadlineError(r.error(), deadline == callerDeadline);
        }
      } while (flushing && !st.stop && base::Clock::now() < callerDeadline);

      if (flushing) {
        st.flushServed = ticket;
        st.flushError = firstErr;
        st.flushDeadline = base::TimePoint::max();
        st.cv.notify_all();
      }
      if (st.queue.size() < st.opts.maxExportBatchSize) {
        st.due = false;
        st.interval->Reset(st.opts.interval);
      }
    }
    st.interval->Stop();
    st.cv.notify_all();
  }

  std::shared_ptr<state> st_;
  std::thread worker_;
};

// The pause of a synchronous processor after the collector was found unreachable.
class PauseGate {
 public:
  explicit PauseGate(base::Duration pause) : pause_(pause) {}
  // False while paused.
  bool Allow() {
    base::MutexLock lock(mu_);
    return base::Clock::now() >= until_;
  }
  void Report(const base::Result<void>& st) {
    if (st.ok() || !base::Is(st.error(), ErrCollectorUnreachable())) return;
    base::MutexLock lock(mu_);
    until_ = base::Clock::now() + pause_;
  }

 private:
  const base::Duration pause_;
  base::Mutex mu_;
  base::TimePoint until_ GUARDED_BY(mu_){};
};

// The part that the synchronous span and log processors share: each record
// is exported on the calling thread, alone. Base is the processor interface,
// whose hook for a new record hands it to Process.
template <class Base, class T, class Exporter>
class SyncProcessor : public Base {
 public:
  SyncProcessor(std::shared_ptr<Exporter> exporter, SyncOptions opts)
      : exporter_(std::move(exporter)), opts_(opts), gate_(opts.pauseAfterFailure) {}

  base::Result<void> ForceFlush(const base::Context&) override { return base::Ok(); }

  base::Result<void> Shutdown(const base::Context& ctx) override {
    if (shutdown_.exchange(true)) return base::Ok();
    return exporter_->Shutdown(ctx);
  }

  uint64_t Dropped() const override { return dropped_.load(); }

 protected:
  void Process(T item) {
    if (shutdown_.load() || !gate_.Allow()) {
      ++dropped_;
      return;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.exportTimeout);
    std::vector<T> one;
    one.push_back(std::move(item));
    base::Result<void> st = exporter_->Export(ctx, one);
    cancel();
    if (!st.ok()) ++dropped_;
    gate_.Report(st);
  }

 private:
  const std::shared_ptr<Exporter> exporter_;
  const SyncOptions opts_;
  PauseGate gate_;
  std::atomic<bool> shutdown_{false};
  std::atomic<uint64_t> dropped_{0};
};

// The part that the batching span and log processors share: records go to a
// BatchQueue. Base is the processor interface, whose hook for a new record
// hands it to Process.
template <class Base, class T, class Exporter>
class BatchProcessor : public Base {
 public:
  BatchProcessor(std::shared_ptr<Exporter> exporter, BatchOptions opts)
      : exporter_(std::move(exporter)),
        queue_([e = exporter_](const base::Context& ctx, const std::vector<T>& b) { return e->Export(ctx, b); }, opts) {
  }

  base::Result<void> ForceFlush(const base::Context& ctx) override { return queue_.ForceFlush(ctx); }

  base::Result<void> Shutdown(const base::Context& ctx) override {
    if (shutdown_.exchange(true)) return base::Ok();
    base::Result<void> flushed = queue_.Shutdown(ctx);
    // The exporter is shut down in any case (it also cuts an export that
    // is still in flight); the flush's error comes first.
    base::Result<void> closed = exporter_->Shutdown(ctx);
    return flushed.ok() ? closed : flushed;
  }

  uint64_t Dropped() const override { return queue_.Dropped(); }

 protected:
  void Process(T item) { queue_.Push(std::move(item)); }

 private:
  const std::shared_ptr<Exporter> exporter_;
  BatchQueue<T> queue_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace calvox::otel::detail
