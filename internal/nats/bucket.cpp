#include "internal/nats/bucket.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "internal/logging/logging.hpp"
#include "pkg/base/task.hpp"

namespace calvox::nats {

namespace {

// The server's time of an entry (nanoseconds since the Unix epoch).
base::WallTime createdAt(kvEntry* e) {
  return base::WallTime(
      std::chrono::duration_cast<base::WallClock::duration>(std::chrono::nanoseconds(kvEntry_Created(e))));
}

std::string valueOf(kvEntry* e) {
  const char* v = static_cast<const char*>(kvEntry_Value(e));
  int len = kvEntry_ValueLen(e);
  return v && len > 0 ? std::string(v, static_cast<size_t>(len)) : std::string();
}

// How long one wait of the watcher task for the next update lasts; a stop
// wakes it at once, so this only bounds how often it looks at the stop flag.
constexpr int64_t kWatchPollMs = 1000;

// A JetStream context and a key-value store handle, looked up per use.
struct KV {
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  KV() = default;
  KV(const KV&) = delete;
  KV& operator=(const KV&) = delete;
  ~KV() {
    if (kv) kvStore_Destroy(kv);
    if (js) jsCtx_Destroy(js);
  }
  // Gets the JetStream context; an error when there is none.
  base::Result<void> context(natsConnection* nc) {
    if (!nc) return base::New("invalid connection");
    natsStatus s = natsConnection_JetStream(&js, nc, nullptr);
    if (s != NATS_OK) {
      js = nullptr;
      return NatsError(s);
    }
    return {};
  }
  // Looks the bucket up by name; the raw status for the caller to judge.
  natsStatus lookup(const std::string& name) {
    natsStatus s = js_KeyValue(&kv, js, name.c_str());
    if (s != NATS_OK) kv = nullptr;
    return s;
  }
  base::Result<void> open(natsConnection* nc, const std::string& name) {
    if (auto st = context(nc); !st.ok()) return st;
    natsStatus s = lookup(name);
    return s == NATS_OK ? base::Result<void>() : base::Result<void>(NatsError(s));
  }
};

}  // namespace

// The watch shared by the bucket (which may stop it) and the watcher task
// (which alone destroys it, after its loop).
struct Bucket::Watch {
  // Guards w against a stop racing the task's cleanup; once the task runs,
  // only its own Destroy (after its loop) changes w.
  base::Mutex mu;
  kvWatcher* w GUARDED_BY(mu) = nullptr;
  KV handle;
  ConnPtr nc;  // keeps the connection alive while the watch runs
  std::atomic<bool> stop{false};
  // The whole bucket as the callbacks are shown it, kept by the watcher
  // task alone (no lock): seeded from the mirror at the first update, then
  // changed as the mirror is by each update, so a change costs a lookup,
  // not a copy of every entry.
  types::TextMap shown;
  bool seeded = false;

  // Sets the stop signal and wakes the task's wait at once.
  void Stop() {
    stop.store(true);
    base::MutexLock lk(mu);
    if (w) kvWatcher_Stop(w);
  }
  void Destroy() {
    base::MutexLock lk(mu);
    if (w) {
      kvWatcher_Stop(w);  // its error is of no interest
      kvWatcher_Destroy(w);
      w = nullptr;
    }
  }
};

Bucket::Bucket(base::Logger log, std::string name, ConnPtr nc, BucketConfig config)
    : log_(std::move(log)), name_(std::move(name)), nc_(std::move(nc)), config_(config) {}

Bucket::~Bucket() {
  // Nobody can run a callback on us any more; make the watcher task end.
  if (stopCh_) stopCh_->Stop();
}

bool Bucket::isConnectionValid() const { return nc_ && !natsConnection_IsClosed(nc_.get()); }

base::Result<void> Bucket::ensureBucketExists() {
  KV kv;
  if (auto st = kv.context(nc_.get()); !st.ok()) return st;
  natsStatus s = kv.lookup(name_);
  if (s == NATS_OK) {
    wasCreated_ = false;
    return {};
  }
  // Only a bucket that the server says does not exist is created: any other
  // failure of the lookup (time-out, JetStream briefly unavailable) must not
  // count as "created", which would write over the routing bucket's entries.
  if (s != NATS_NOT_FOUND) return NatsError(s);
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = name_.c_str();
  cfg.History = config_.History;
  cfg.StorageType = js_FileStorage;
  if (config_.TTL > base::Duration::zero()) cfg.TTL = config_.TTL.count();  // nanoseconds
  kvStore* created = nullptr;
  s = js_CreateKeyValue(&created, kv.js, &cfg);
  if (s != NATS_OK) return NatsError(s);
  kvStore_Destroy(created);
  log_.Info("Created KV bucket", "bucket", name_, "ttl", config_.TTL, "history", static_cast<int64_t>(config_.History));
  wasCreated_ = true;
  return {};
}

base::Result<std::shared_ptr<Bucket>> NewBucket(ConnPtr nc, const std::string& name, BucketConfig config,
                                                base::Logger log) {
  auto b = std::make_shared<Bucket>(log, name, std::move(nc), config);
  if (auto st = b->ensureBucketExists(); !st.ok()) {
    log.Error("Failed to ensure bucket exists", "bucket", name, "error", st.error());
    return base::Wrap("failed to ensure bucket " + name + " exists", st.error());
  }
  b->startWatcher();
  if (auto st = b->LoadFromNATS(); !st.ok()) {
    log.Error("Failed to seed bucket cache from NATS", "bucket", name, "error", st.error());
  }
  return b;
}

base::Result<std::shared_ptr<Bucket>> NewBucket(ConnPtr nc, const std::string& name, BucketConfig config) {
  return NewBucket(std::move(nc), name, config, logging::GetLogger());
}

base::Result<void> Bucket::LoadFromNATS() {
  if (!isConnectionValid()) return {};
  KV kv;
  if (auto st = kv.open(nc_.get(), name_); !st.ok()) return st;
  kvKeysList list{};
  natsStatus s = kvStore_Keys(&list, kv.kv, nullptr);
  if (s != NATS_OK) return NatsError(s);
  if (list.Count == 0) {
    kvKeysList_Destroy(&list);
    return base::New("no keys found");
  }
  {
    // The write lock is held across the reads: readers wait for a complete mirror.
    base::WriterLock lk(mu_);
    data_.clear();
    revisions_.clear();
    for (int i = 0; i < list.Count; ++i) {
      kvEntry* e = nullptr;
      if (kvStore_Get(&e, kv.kv, list.Keys[i]) != NATS_OK || !e) continue;
      data_[list.Keys[i]] = types::BucketEntry{valueOf(e), createdAt(e)};
      revisions_[list.Keys[i]] = kvEntry_Revision(e);
      kvEntry_Destroy(e);
    }
  }
  kvKeysList_Destroy(&list);
  return {};
}

void Bucket::startWatcher() {
  auto watch = std::make_shared<Watch>();
  watch->nc = nc_;
  if (!watch->handle.open(nc_.get(), name_).ok()) return;
  kvWatcher* w = nullptr;
  natsStatus s = kvStore_WatchAll(&w, watch->handle.kv, nullptr);
  if (s != NATS_OK) {
    // The bucket works on without a watcher: its mirror then changes only
    // through the initial load and this service's own writes.
    log_.Warn("Failed to start bucket watcher", "bucket", name_, "error", NatsError(s));
    return;
  }
  {
    base::MutexLock lk(watch->mu);
    watch->w = w;
  }
  {
    base::WriterLock lk(mu_);
    watcher_ = watch;
    stopCh_ = watch;
  }
  base::Go([self = weak_from_this(), watch, log = log_, name = name_] { runWatcher(self, watch, log, name); });
}

void Bucket::runWatcher(std::weak_ptr<Bucket> weak, std::shared_ptr<Watch> watch, base::Logger log, std::string name) {
  kvWatcher* w;
  {
    base::MutexLock lk(watch->mu);
    w = watch->w;
  }
  for (;;) {
    kvEntry* e = nullptr;
    natsStatus s = kvWatcher_Next(&e, w, kWatchPollMs);
    if (watch->stop.load()) {
      if (s == NATS_OK && e) {
        log.Debug("Stop signal received while processing update, aborting", "bucket", name);
      } else {
        log.Debug("Received stop signal for bucket watcher", "bucket", name);
      }
      if (e) kvEntry_Destroy(e);
      break;
    }
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) break;  // the library ended the watch (connection closed for good, ...)
    if (!e) continue;         // the end of the initial values
    auto self = weak.lock();
    if (!self) {
      kvEntry_Destroy(e);
      break;
    }
    self->processUpdate(e, *watch);
    kvEntry_Destroy(e);
  }
  if (auto self = weak.lock()) {
    base::WriterLock lk(self->mu_);
    if (self->watcher_ == watch) self->watcher_.reset();
  }
  watch->Destroy();
  log.Debug("Bucket watcher stopped", "bucket", name);
}

void Bucket::processUpdate(kvEntry* entry, Watch& watch) {
  types::BucketChange change;
  types::TextMap& snapshot = watch.shown;
  std::vector<types::BucketChangeCallback> callbacks;
  {
    base::WriterLock lk(mu_);
    if (!watch.seeded) {
      for (const auto& [k, e] : data_) snapshot.emplace_hint(snapshot.end(), k, e.Value);
      watch.seeded = true;
    }
    const char* key = kvEntry_Key(entry);
    change.Key = key ? key : "";
    // An update older than what the mirror holds for the key (our own Put
    // overtook the watcher) still reaches the callbacks, but leaves the
    // mirror as it is: its value and time are the newer ones.
    const uint64_t rev = kvEntry_Revision(entry);
    auto known = revisions_.find(change.Key);
    const bool stale = known != revisions_.end() && rev < known->second;
    if (kvEntry_Operation(entry) == kvOp_Delete) {
      if (!stale) {
        data_.erase(change.Key);
        snapshot.erase(change.Key);
        revisions_[change.Key] = rev;
      }
      change.Operation = std::string(types::BucketOperationDelete);
    } else {
      // A put, and also a purge (which carries no value: the key stays with
      // the empty text).
      change.Value = valueOf(entry);
      if (!stale) {
        data_[change.Key] = types::BucketEntry{change.Value, createdAt(entry)};
        snapshot[change.Key] = change.Value;
        revisions_[change.Key] = rev;
      }
      change.Operation = std::string(types::BucketOperationPut);
    }
    callbacks = callbacks_;
  }
  if (callbacks.empty()) return;
  if (watch.stop.load()) {
    log_.Debug("Stop signal received before executing callbacks, aborting", "bucket", name_);
    return;
  }
  std::shared_ptr<types::Bucket> self = shared_from_this();
  for (auto& cb : callbacks) {
    try {
      cb(self, change, snapshot);
    } catch (const std::exception& ex) {
      log_.Error("Bucket callback failed", "bucket", name_, "error", base::New(ex.what()));
    } catch (...) {
      log_.Error("Bucket callback failed", "bucket", name_);
    }
  }
}

bool Bucket::WatcherRunning() const {
  base::ReaderLock lk(mu_);
  return watcher_ != nullptr;
}

void Bucket::ClearCallbacks() {
  base::WriterLock lk(mu_);
  callbacks_.clear();
  if (stopCh_) {
    // Wakes the watcher task at once (a live watch would also hold up a
    // drain of the connection at shutdown).
    stopCh_->Stop();
    stopCh_.reset();
  }
  log_.Debug("Cleared all bucket callbacks and stopped watcher", "bucket", name_);
}

base::Result<void> Bucket::Del(const std::string& key) {
  KV kv;
  if (auto st = kv.open(nc_.get(), name_); !st.ok()) return st;
  natsStatus s = kvStore_Delete(kv.kv, key.c_str());
  if (s != NATS_OK) return NatsError(s);
  base::WriterLock lk(mu_);
  data_.erase(key);
  return {};
}

types::TextMap Bucket::Get() {
  base::ReaderLock lk(mu_);
  types::TextMap out;
  for (const auto& [k, e] : data_) out.emplace_hint(out.end(), k, e.Value);
  return out;
}

std::map<std::string, types::BucketEntry> Bucket::GetEntries() {
  base::ReaderLock lk(mu_);
  return data_;
}

std::map<std::string, base::WallTime> Bucket::GetKeyTimes() {
  base::ReaderLock lk(mu_);
  std::map<std::string, base::WallTime> out;
  for (const auto& [k, e] : data_) out.emplace_hint(out.end(), k, e.Updated);
  return out;
}

std::string Bucket::GetName() { return name_; }

void Bucket::OnChange(types::BucketChangeCallback cb) {
  base::WriterLock lk(mu_);
  callbacks_.push_back(std::move(cb));
}

base::Result<void> Bucket::Put(const std::string& key, const std::string& value) {
  KV kv;
  if (auto st = kv.open(nc_.get(), name_); !st.ok()) return st;
  uint64_t rev = 0;
  natsStatus s = kvStore_Put(&rev, kv.kv, key.c_str(), value.data(), static_cast<int>(value.size()));
  if (s != NATS_OK) return NatsError(s);
  // The local time stands in until the watcher brings the server's, unless
  // the watcher brought this revision (or a later one) already.
  base::WriterLock lk(mu_);
  auto& known = revisions_[key];
  if (rev > known) {
    known = rev;
    data_[key] = types::BucketEntry{value, base::WallClock::now()};
  }
  return {};
}

base::Duration AliveTTL(int64_t keepAliveInterval) {
  // Twice the interval in seconds, kept within what a duration can hold. An
  // interval of 0 or less gives a TTL of 0 or less: the bucket then has no
  // TTL, but the creation log line still shows the value.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 2'000'000'000;
  int64_t secs = std::clamp(keepAliveInterval, -kMaxSeconds, kMaxSeconds);
  return std::chrono::seconds(secs * 2);
}

base::Result<std::shared_ptr<Bucket>> NewRoutingBucket(ConnPtr nc, base::Logger log) {
  auto b = NewBucket(std::move(nc), kRoutingBucketName, BucketConfig{base::Duration::zero(), 1}, log);
  if (!b.ok()) return b;
  if ((*b)->WasCreated()) {
    if (auto st = (*b)->Put(kDefaultRouteKey, kDefaultRouteValue); !st.ok()) {
      log.Error("Failed to add default route to new routing bucket", "error", st.error());
    } else {
      log.Info("Added default route to new routing bucket", "route", kDefaultRouteKey, "value", kDefaultRouteValue);
    }
  }
  return b;
}

base::Result<std::shared_ptr<Bucket>> NewRoutingBucket(ConnPtr nc) {
  return NewRoutingBucket(std::move(nc), logging::GetLogger());
}

base::Result<std::shared_ptr<Bucket>> NewSoftphonesBucket(ConnPtr nc, base::Logger log) {
  return NewBucket(std::move(nc), kSoftphonesBucketName, BucketConfig{base::Duration::zero(), 1}, log);
}

base::Result<std::shared_ptr<Bucket>> NewSoftphonesBucket(ConnPtr nc) {
  return NewSoftphonesBucket(std::move(nc), logging::GetLogger());
}

base::Result<std::shared_ptr<Bucket>> NewAliveBucket(ConnPtr nc, int64_t keepAliveInterval, base::Logger log) {
  return NewBucket(std::move(nc), kAliveBucketName, BucketConfig{AliveTTL(keepAliveInterval), 1}, log);
}

base::Result<std::shared_ptr<Bucket>> NewAliveBucket(ConnPtr nc, int64_t keepAliveInterval) {
  return NewAliveBucket(std::move(nc), keepAliveInterval, logging::GetLogger());
}

}  // namespace calvox::nats
