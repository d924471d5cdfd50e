#pragma once
// Test support: one location of the service against a real nats-server: its
// own NATS client and buckets, the router and a manager with fake softphones,
// its Start running on a thread of its own. Used by the manager's tests and
// its request benchmark.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/manager/manager.hpp"
#include "internal/manager/testing_calvox.hpp"
#include "internal/nats/client.hpp"
#include "internal/router/router.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::manager {

inline nats::ClientTimings fastNatsTimings() {
  nats::ClientTimings t;
  t.retryPauseUnit = std::chrono::milliseconds(20);
  t.reconnectWait = std::chrono::milliseconds(100);
  t.flushTimeout = std::chrono::seconds(2);
  t.closeWait = std::chrono::seconds(2);
  return t;
}

struct Location {
  std::string name;
  base::LogCapture logs;
  std::shared_ptr<nats::Client> client;
  std::shared_ptr<types::Bucket> routing, softphones, alive;
  std::shared_ptr<router::Router> router;
  std::shared_ptr<FakeSoftphones> phones;
  std::shared_ptr<Manager> manager;
  std::thread runner;
  bool ok = false;

  // keepAlive: seconds; blacklist: the setting; factories: what builds the
  // softphones (the fakes of phones when none), network: the provider the
  // manager hands to every SIP stack.
  Location(const std::string& url, std::string locationName, int64_t keepAlive, std::string blacklist = "",
           int64_t firstPort = 5060, Options options = {}, std::optional<Factories> factories = std::nullopt,
           std::shared_ptr<types::NetworkProvider> network = nullptr)
      : name(std::move(locationName)), phones(std::make_shared<FakeSoftphones>(firstPort)) {
    client = nats::NewClient(logs.Logger(), url, fastNatsTimings());
    if (!client->Start(3).ok()) return;
    auto r = client->NewRoutingBucket();
    auto s = client->NewSoftphonesBucket();
    auto a = client->NewAliveBucket(keepAlive);
    if (!r.ok() || !s.ok() || !a.ok()) return;
    routing = *r;
    softphones = *s;
    alive = *a;
    router = router::NewRouter(logs.Logger(), routing, softphones, alive, std::chrono::seconds(2 * keepAlive));
    auto cfg = std::make_shared<config::Config>();
    cfg->CalVox.Location = name;
    cfg->CalVox.KeepAliveInterval = keepAlive;
    cfg->CalVox.Blacklist = std::move(blacklist);
    cfg->Sip.RegistrationExpire = 3600;
    cfg->Sip.DtmfMode = "2833";
    cfg->Nats.Subject = "rpc.CalVox.>";
    if (!options.log) options.log = logs.Logger();
    manager = NewManager(client, router, std::move(network), cfg, factories ? *factories : phones->Make(),
                         std::move(options));
    ok = true;
  }
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;
  ~Location() {
    Stop();
    if (client) client->Stop();
  }

  void Start() {
    runner = std::thread([m = manager] { m->Start(base::Context::Background()); });
  }
  // A clean stop of the manager (the NATS client stays up until the end).
  void Stop() {
    if (manager) manager->Stop(base::Context::Background());
    if (runner.joinable()) runner.join();
  }
  // The user names this location's softphone map holds.
  std::set<std::string> Running() {
    std::set<std::string> out;
    if (!manager) return out;
    for (auto& [hash, cv] : manager->GetRunningCalVoxs()) out.insert(cv->GetConfig()->UserName);
    return out;
  }
};

}  // namespace calvox::manager
