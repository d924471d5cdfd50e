#pragma once
// A JetStream key-value bucket mirrored in memory. The bucket is opened (or
// created when it does not exist), loaded once, and kept current by a watcher
// task over all keys; the watcher runs the registered callbacks after every
// change with the change and a snapshot of the whole mirror (this service's
// own writes show in it once the watcher brings them back; the snapshot is
// kept by the watcher, so a change costs no copy of the bucket). Readers
// only ever read the mirror.
#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/nats/natsutil.hpp"
#include "internal/types/bus.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/signal.hpp"

namespace calvox::nats {

// Settings used when a bucket has to be created.
struct BucketConfig {
  base::Duration TTL{0};  // time-to-live of every entry; 0 or less: entries do not expire
  uint8_t History = 1;    // values kept per key
};

inline constexpr const char* kRoutingBucketName = "calvox-routing";
inline constexpr const char* kSoftphonesBucketName = "calvox-softphones";
inline constexpr const char* kAliveBucketName = "calvox-alive";
inline constexpr const char* kDefaultRouteKey = "0.0.0.0/0";
inline constexpr const char* kDefaultRouteValue = "[main]";

class Bucket : public types::Bucket, public std::enable_shared_from_this<Bucket> {
 public:
  // Use NewBucket; the constructor only makes the record.
  Bucket(base::Logger log, std::string name, ConnPtr nc, BucketConfig config);
  ~Bucket() override;
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // types::Bucket
  void ClearCallbacks() override;
  base::Result<void> Del(const std::string& key) override;
  types::TextMap Get() override;
  std::map<std::string, types::BucketEntry> GetEntries() override;
  std::map<std::string, base::WallTime> GetKeyTimes() override;
  std::string GetName() override;
  void OnChange(types::BucketChangeCallback cb) override;
  base::Result<void> Put(const std::string& key, const std::string& value) override;

  // Fills the mirror from the server (an empty bucket is reported as the
  // error "no keys found"). Nothing happens without an open connection.
  base::Result<void> LoadFromNATS();

  // This service created the bucket while opening it.
  bool WasCreated() const { return wasCreated_; }
  // The watcher task is running (for diagnostics and tests).
  bool WatcherRunning() const;

  struct Watch;

 private:
  friend base::Result<std::shared_ptr<Bucket>> NewBucket(ConnPtr nc, const std::string& name, BucketConfig config,
                                                         base::Logger log);

  base::Result<void> ensureBucketExists();
  void startWatcher();
  static void runWatcher(std::weak_ptr<Bucket> self, std::shared_ptr<Watch> watch, base::Logger log, std::string name);
  void processUpdate(kvEntry* entry, Watch& watch);
  bool isConnectionValid() const;

  base::Logger log_;
  std::string name_;
  mutable base::SharedMutex mu_;
  // The mirror, with the server's time of each entry.
  std::map<std::string, types::BucketEntry> data_ GUARDED_BY(mu_);
  // The revision each key of the mirror has: a watcher that lags behind a
  // Put of ours never takes the key back to an older revision (and time).
  std::map<std::string, uint64_t> revisions_ GUARDED_BY(mu_);
  std::vector<types::BucketChangeCallback> callbacks_ GUARDED_BY(mu_);
  ConnPtr nc_;
  BucketConfig config_;
  bool wasCreated_ = false;
  std::shared_ptr<Watch> watcher_ GUARDED_BY(mu_);  // set while the watcher task runs
  // The stop handle; set by startWatcher, cleared by ClearCallbacks.
  std::shared_ptr<Watch> stopCh_ GUARDED_BY(mu_);
};

// Opens the bucket, creating it (history, file storage, TTL when above 0)
// only when the server says it does not exist; starts its watcher and loads
// it. Fails when the bucket can be neither opened nor created.
base::Result<std::shared_ptr<Bucket>> NewBucket(ConnPtr nc, const std::string& name, BucketConfig config,
                                                base::Logger log);
base::Result<std::shared_ptr<Bucket>> NewBucket(ConnPtr nc, const std::string& name, BucketConfig config);

// "calvox-routing", history 1, no TTL; when created here it gets the default
// route "0.0.0.0/0" = "[main]".
base::Result<std::shared_ptr<Bucket>> NewRoutingBucket(ConnPtr nc);
base::Result<std::shared_ptr<Bucket>> NewRoutingBucket(ConnPtr nc, base::Logger log);
// "calvox-softphones", history 1, no TTL.
base::Result<std::shared_ptr<Bucket>> NewSoftphonesBucket(ConnPtr nc);
base::Result<std::shared_ptr<Bucket>> NewSoftphonesBucket(ConnPtr nc, base::Logger log);
// "calvox-alive", history 1, TTL twice the keep-alive interval (seconds);
// an interval of 0 or less gives no TTL.
base::Result<std::shared_ptr<Bucket>> NewAliveBucket(ConnPtr nc, int64_t keepAliveInterval);
base::Result<std::shared_ptr<Bucket>> NewAliveBucket(ConnPtr nc, int64_t keepAliveInterval, base::Logger log);

// The alive bucket's TTL for a keep-alive interval in seconds: the interval
// times 2 s, 0 or less (no TTL) for an interval of 0 or less.
base::Duration AliveTTL(int64_t keepAliveInterval);

}  // namespace calvox::nats
