#pragma once
// The service's one connection to the NATS server (or cluster: the URL may
// list several servers, separated by commas), on nats.c: bounded first
// connection attempts, unlimited reconnection 2 s apart, subscriptions whose
// callback result is published as the reply, publish with flush, request with
// a time-out, and an orderly stop (flush, drain, bounded wait, forced close).
#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/nats/natsutil.hpp"
#include "internal/nats/subscription.hpp"
#include "internal/types/bus.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/signal.hpp"

namespace calvox::nats {

// Limits of the client; the defaults are the service's. Tests shorten them.
struct ClientTimings {
  base::Duration retryPauseUnit = std::chrono::seconds(1);  // pause after attempt n: n units
  base::Duration reconnectWait = std::chrono::seconds(2);
  base::Duration flushTimeout = std::chrono::seconds(10);
  base::Duration closeWait = std::chrono::seconds(5);
};

struct SubClosure;

class Client : public types::NATSClient {
 public:
  Client(base::Logger log, std::string serverURL, ClientTimings timings = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects with at most maxAttempts attempts, pausing `attempt` seconds
  // after each failure. Each attempt tries every server of the URL.
  base::Result<void> Start(int64_t maxAttempts);

  // types::NATSClient
  natsConnection* Conn() override;
  base::Result<std::shared_ptr<types::Bucket>> NewAliveBucket(int64_t keepAliveInterval) override;
  base::Result<std::shared_ptr<types::Bucket>> NewRoutingBucket() override;
  base::Result<std::shared_ptr<types::Bucket>> NewSoftphonesBucket() override;
  base::Result<void> Publish(const std::string& subject, const std::string& data) override;
  // The reply's payload; on failure (time-out, no responder, no connection)
  // the error, which is also logged.
  base::Result<std::string> Request(const std::string& subject, const std::string& data,
                                    base::Duration timeout) override;
  void Stop() override;
  base::Result<void> Subscribe(const std::string& subject, types::NatsOnMessageCallback cb) override;
  base::Result<void> SubscribeRequests(const std::string& subject, types::NatsOnRequestCallback cb) override;

  // The connection shared with the buckets opened through it; null when none.
  ConnPtr SharedConn() const;

  // Connection events, shared with the library's callbacks (they may run
  // after the client is gone, until the final close).
  struct Events {
    base::Logger log;
    base::Mutex mu;
    std::condition_variable cv;
    bool notice GUARDED_BY(mu) = false;  // the one-slot closed-notice queue
    void Offer();
    bool WaitFor(base::Duration d);
  };

 private:
  natsStatus connectOnce(natsOptions* opts, natsConnection** nc);
  // Subscribes with closure (ours to free on failure, the library's after).
  base::Result<void> subscribe(const std::string& subject, SubClosure* closure);

  base::Logger log_;
  std::string serverURL_;
  ClientTimings timings_;
  std::shared_ptr<Events> events_;

  mutable base::Mutex connMu_;
  ConnPtr conn_ GUARDED_BY(connMu_);

  // Written by Subscribe only; replaced entries are kept so that they keep
  // their interest on the server.
  std::map<std::string, std::shared_ptr<Subscription>> subs_;
  std::vector<std::shared_ptr<Subscription>> replacedSubs_;
};

// A client with no connection yet.
std::shared_ptr<Client> NewClient(base::Logger log, std::string serverURL, ClientTimings timings = {});

}  // namespace calvox::nats
