#pragma once
// The message bus: the NATS client, its key-value buckets and the router.
//
// Part of the service's contracts (internal/types/types.hpp gathers them all).
#include "internal/types/common.hpp"

namespace calvox::types {

inline constexpr std::string_view BucketOperationPut = "put";

inline constexpr std::string_view BucketOperationDelete = "delete";

// One change of a key-value bucket. Operation is "delete" (with an empty
// Value) for a delete entry and "put" (with the entry's value) otherwise.
struct BucketChange {
  std::string Key;
  std::string Value;
  std::string Operation;
  bool operator==(const BucketChange&) const = default;
};

// One entry of a bucket's mirror: its value and when the server stored it
// (the server's clock; an entry written by this service carries the local
// time until the watcher brings the server's).
struct BucketEntry {
  std::string Value;
  base::WallTime Updated{};
  bool operator==(const BucketEntry&) const = default;
};

// True when the entry was stored no longer than maxAge before now; every
// entry is fresh when maxAge is zero or less. The server does not tell
// watchers that an entry expired, so readers of entries with a time-to-live
// judge their age themselves.
bool IsFreshEntry(const BucketEntry& entry, base::Duration maxAge, base::WallTime now);

// Given a message's subject and payload; gives the reply bytes, or nullopt
// for no reply. The reply is published only when the message names a reply
// subject.
using NatsOnMessageCallback =
    std::function<std::optional<std::string>(const std::string& subject, const std::string& payload)>;

// Sends the reply to one message: at most once, from any thread, also long
// after the message's handler returned; nothing is published when the
// message names no reply subject.
using NatsReplyFunc = std::function<void(const std::string& reply)>;

// Given a message's subject, payload and its reply function. The handler
// returns at once and replies later (or never, for no reply), so that one
// slow message never delays the next.
using NatsOnRequestCallback =
    std::function<void(const std::string& subject, const std::string& payload, NatsReplyFunc reply)>;

// Given the bucket, the change and a snapshot of the whole bucket. Runs on
// the bucket's watcher task, after each change, in registration order.
using BucketChangeCallback =
    std::function<void(const std::shared_ptr<Bucket>& bucket, const BucketChange& change, const TextMap& snapshot)>;

// One key-value bucket mirrored in memory by a watcher.
class Bucket {
 public:
  virtual ~Bucket() = default;
  // Removes every callback and stops the bucket's watcher for good.
  virtual void ClearCallbacks() = 0;
  // Deletes the key on the server (and then from the mirror).
  virtual base::Result<void> Del(const std::string& key) = 0;
  // A copy of the mirrored contents.
  virtual TextMap Get() = 0;
  // A copy of the mirrored entries with the time each was stored.
  virtual std::map<std::string, BucketEntry> GetEntries() = 0;
  // The keys with the time each was stored, without the values (cheap for a
  // bucket of large values, such as the alive bucket's user lists).
  virtual std::map<std::string, base::WallTime> GetKeyTimes() = 0;
  virtual std::string GetName() = 0;
  // Registers a callback; callbacks run in registration order.
  virtual void OnChange(BucketChangeCallback cb) = 0;
  // Writes the key on the server (and then into the mirror).
  virtual base::Result<void> Put(const std::string& key, const std::string& value) = 0;
};

// The message-bus client.
class NATSClient {
 public:
  virtual ~NATSClient() = default;
  // The underlying connection (null while not connected).
  virtual natsConnection* Conn() = 0;
  // Opens or creates the alive bucket; entries expire after twice the interval.
  virtual base::Result<std::shared_ptr<Bucket>> NewAliveBucket(int64_t keepaliveIntervalSeconds) = 0;
  virtual base::Result<std::shared_ptr<Bucket>> NewRoutingBucket() = 0;
  virtual base::Result<std::shared_ptr<Bucket>> NewSoftphonesBucket() = 0;
  // Publishes one message (and flushes).
  virtual base::Result<void> Publish(const std::string& subject, const std::string& data) = 0;
  // The reply's payload.
  virtual base::Result<std::string> Request(const std::string& subject, const std::string& data,
                                            base::Duration timeout) = 0;
  // Closes the connection.
  virtual void Stop() = 0;
  // Delivers every message of the subject to the callback and publishes its reply.
  virtual base::Result<void> Subscribe(const std::string& subject, NatsOnMessageCallback cb) = 0;
  // Delivers every message of the subject to the callback, which replies
  // through the function it is given, when it likes.
  virtual base::Result<void> SubscribeRequests(const std::string& subject, NatsOnRequestCallback cb) = 0;
};

// The three buckets and the location lookup.
class Router {
 public:
  virtual ~Router() = default;
  virtual std::shared_ptr<Bucket> GetAliveBucket() = 0;
  virtual std::shared_ptr<Bucket> GetRoutingBucket() = 0;
  // The location that serves the IP address, empty when none.
  virtual std::string GetRunLocation(const std::string& ip) = 0;
  virtual std::shared_ptr<Bucket> GetSoftphonesBucket() = 0;
};

}  // namespace calvox::types
