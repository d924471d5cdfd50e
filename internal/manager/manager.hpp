#pragma once
// The manager: the one owner of the softphones running at this location. It
// decides from the routing, softphones and alive buckets which users get a
// softphone here and starts and stops them (reconciliation), keeps this
// location's alive entry current (the keep-alive loop, one writer at a time),
// answers the requests of the request subject (call control and WebRTC
// signalling, with a buffer for candidates that come before their offer) and
// reports the gauges "running_calvox_count" and "running_calvox_list".
//
// The manager never builds a SIP stack, a softphone or a WebRTC peer
// connection itself: the Factories given at construction do (the process
// entry gives the real ones, tests give fakes).
//
// The manager is the owner that wires a few parts, each with a sequence of
// its own and each drivable by a test without the rest:
// - the Reconciler (reconciler.hpp): the cycles that start and stop the
//   softphones, and the running set;
// - the AliveWriter (alive_writer.hpp): this location's alive entry and the
//   keep-alive loop;
// - the RequestRouter (request_router.hpp): each request to its user's
//   softphone, one user's requests in order;
// - the CandidateBuffer (candidate_buffer.hpp): candidates that come before
//   their offer.
//
// Tasks that enter it: the main thread (Start and the keep-alive loop); the
// three bucket watchers (they post the reconciliation cycles to the
// reconciler's sequence and go back to their updates); the softphone starts
// and stops on their limiters; the request delivery task (it only routes each
// request to its user's request sequence); the signal task (Stop); the metric
// reader (the gauges); the softphones' SIP and WebRTC tasks (the keep-alive
// signal, never blocking).
//
// Stop runs its steps in order, holding no lock: stopping set (cycles are
// refused), the alive writer closed (after a write in flight), the
// reconciler closed (after a cycle in flight; the starts queued dropped,
// those in flight cancelled and waited for), the alive entry deleted, the
// bucket callbacks cleared, every softphone stopped, the stop signal raised.
// The parts never call the manager back but through the functions it wires
// them with, which hold only weak references to it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/otel/api/otel.hpp"
#include "internal/types/bus.hpp"
#include "internal/types/softphone.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/signal.hpp"

namespace calvox::manager {

// User names looked up by a reconciliation cycle once per entry.
using NameSet = std::unordered_set<std::string>;

// How the manager builds what it runs. Each may be left empty; what it would
// build then fails with an error.
struct Factories {
  // The SIP objects' factory of one softphone's stack.
  std::function<std::shared_ptr<types::SipFactory>(const base::Logger& log)> NewFactory;
  // One softphone's SIP stack (not started).
  std::function<base::Result<std::shared_ptr<types::SipStack>>(const types::SipStackConfig& cfg)> NewSipStack;
  // The softphone around a stack; null when it cannot be built.
  std::function<std::shared_ptr<types::CalVox>(const base::Logger& log, std::shared_ptr<types::SipStack> stack,
                                               std::shared_ptr<types::Manager> manager)>
      NewCalVox;
  // The peer connection of one offer and answer exchange.
  std::function<base::Result<std::shared_ptr<types::WebRtc>>(
      const base::Context& ctx, std::shared_ptr<const config::Config> cfg, std::shared_ptr<types::CalVox> calVox,
      std::shared_ptr<types::NATSClient> nats, const std::string& handshakeId)>
      NewWebRtc;
};

// Settings that are not part of the configuration file; the defaults are the
// service's, tests shorten them.
struct Options {
  std::optional<base::Logger> log;                                // default: logging::GetLogger()
  base::Duration pendingCandidateTTL = std::chrono::seconds(10);  // life of a candidate buffer
  base::Duration startRetryFirst = std::chrono::seconds(30);      // pause after a failed softphone start
  base::Duration startRetryMax = std::chrono::minutes(10);        // the pause doubles up to this
  // Softphone starts in flight at once (a registration is two round trips,
  // during which a start holds no thread: behind a PBX 50 ms away 256 of them
  // register about 2,500 users a second; the REGISTER pace, not this bound,
  // keeps a burst within what the PBX takes).
  int startConcurrency = 256;
  // Softphone stops in flight at once (a stop keeps its place, but no thread,
  // while the PBX answers its unregistration).
  int stopConcurrency = 256;
  // Requests running at once, over all users (each user's own run one at a
  // time, in arrival order); the others wait their turn without a thread.
  size_t maxRequestsAtOnce = 64;
};

// "[1, []]" for an empty text, else "[1, ["<text>"]]" (the text as a JSON
// string).
std::string successResponse(const std::string& text);
// "[0, "<text>"]" (the text as a JSON string).
std::string failureResponse(const std::string& text);

class AliveWriter;
class CandidateBuffer;
class Reconciler;
class RequestRouter;

class Manager : public types::Manager, public std::enable_shared_from_this<Manager> {
 public:
  // Use NewManager.
  Manager(std::shared_ptr<types::NATSClient> natsClient, std::shared_ptr<types::Router> router,
          std::shared_ptr<types::NetworkProvider> networkProvider, std::shared_ptr<const config::Config> config,
          Factories factories, Options options);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // types::Manager
  std::map<std::string, std::shared_ptr<types::CalVox>> GetRunningCalVoxs() override;
  std::vector<int64_t> GetUsedSipPorts() override;
  void ManageCalVoxs(const base::Context& ctx) override;
  base::Result<void> RestartCalVox(const base::Context& ctx, const std::string& userHash) override;
  // Subscribes the request handler, registers the bucket handlers and runs
  // the keep-alive loop until Stop; returns at once when the subscription
  // fails or the keep-alive interval is not positive.
  void Start(const base::Context& ctx) override;
  // Stops writing the alive entry and waits for a write and a cycle in
  // flight, deletes this location's alive entry, clears the bucket
  // callbacks, stops every softphone and raises the stop signal. A second
  // call does nothing.
  void Stop(const base::Context& ctx) override;

  // One guarded write of this location's alive entry (refused while another
  // runs or the manager is stopping).
  void SendKeepAlive(const base::Context& ctx);
  std::shared_ptr<const config::Config> GetConfig();
  std::string GetLocation();
  // The blacklisted user names (the setting split at commas, names trimmed).
  std::vector<std::string> GetBlacklist();

  // The request handler: the subject's user hash and type pick the softphone
  // and the handler; the reply bytes, or none when no softphone of that user
  // runs here.
  std::optional<std::string> onNatsMessage(const std::string& subject, const std::string& data);
  // The same for the subscription: the request runs on its user's request
  // sequence and replies through reply when done (never, for no reply).
  void onNatsRequest(const std::string& subject, const std::string& data, types::NatsReplyFunc reply);

  // The bucket handlers: every change starts a cycle (unless stopping).
  void OnSoftPhonesBucketChange(const std::shared_ptr<types::Bucket>& bucket, const types::BucketChange& change,
                                const types::TextMap& snapshot);
  void OnRoutingBucketChange(const std::shared_ptr<types::Bucket>& bucket, const types::BucketChange& change,
                             const types::TextMap& snapshot);
  void OnAliveBucketChange(const std::shared_ptr<types::Bucket>& bucket, const types::BucketChange& change,
                           const types::TextMap& snapshot);

  // Every user name listed by a fresh alive entry, this location's included,
  // each once.
  std::vector<std::string> getRunningCalVoxsInAllLocations(const base::Context& ctx);
  // Buffered candidates: users with a buffer (for tests).
  size_t pendingCandidateUsers();

  // An open span of the manager or one of its parts; it ends when it goes
  // out of scope (manager_internal.hpp).
  struct Span;

 private:
  friend class ManagerTestAccess;  // testing_calvox.hpp
  friend std::shared_ptr<Manager> NewManager(std::shared_ptr<types::NATSClient>, std::shared_ptr<types::Router>,
                                             std::shared_ptr<types::NetworkProvider>,
                                             std::shared_ptr<const config::Config>, Factories, Options);

  Span startSpan(const base::Context& ctx, std::string_view name, std::vector<base::Attr> attrs = {});
  // Builds the parts, each wired to the others through weak references.
  void wire();
  void registerMetrics();
  int64_t getKeepAliveInterval();
  std::string getNatsSubject();
  bool getStopping();
  void setupRouter();
  void onBucketChange(const char* spanName, const char* debugLine);
  void cleanup(const base::Context& ctx);
  void removeBucketCallbacks(const base::Context& ctx);

  base::Logger log_;
  const std::shared_ptr<const config::Config> config_;
  std::shared_ptr<types::Router> router_;
  std::shared_ptr<types::NATSClient> natsClient_;
  std::shared_ptr<types::NetworkProvider> networkProvider_;
  std::shared_ptr<otel::Tracer> tracer_;
  std::shared_ptr<otel::Meter> meter_;
  std::shared_ptr<const otel::Int64ObservableGauge> runningCalVoxCount_;
  std::shared_ptr<const otel::Int64ObservableGauge> runningCalVoxsList_;
  std::shared_ptr<otel::Registration> metricsRegistration_;
  Factories factories_;
  Options options_;

  std::atomic<bool> stopped_{false};  // Stop has run
  base::Signal stopCh_;

  // The parts, made by wire() and never replaced.
  std::shared_ptr<CandidateBuffer> candidates_;
  std::shared_ptr<AliveWriter> alive_;
  std::shared_ptr<Reconciler> reconciler_;
  std::shared_ptr<RequestRouter> requests_;
};

// A manager that is built but not started; never fails.
std::shared_ptr<Manager> NewManager(std::shared_ptr<types::NATSClient> natsClient,
                                    std::shared_ptr<types::Router> router,
                                    std::shared_ptr<types::NetworkProvider> networkProvider,
                                    std::shared_ptr<const config::Config> config, Factories factories,
                                    Options options = {});

}  // namespace calvox::manager
