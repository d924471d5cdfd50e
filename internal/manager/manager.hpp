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
// Tasks that enter it: the main thread (Start and the keep-alive loop); the
// three bucket watchers (they post the reconciliation cycles to the cycle
// lane, which runs the bucket handlers); the softphone starts and stops on
// the pool; the request delivery task (it only routes each request to its
// user's request sequence, where the user's requests run one at a time in
// arrival order; a request that waits delays only its own user's later ones,
// and at most Options::maxRequestsAtOnce requests of all users run at once);
// the signal task (Stop); the metric reader (the gauges); the
// softphones' SIP and WebRTC tasks (signalKeepAlive, never blocking).
//
// Lock order: manageMu_ -> { mu_ | calVoxsMu_ | backoffMu_ | startMu_ };
// nothing else nests.
// - manageMu_ is held while a reconciliation cycle decides, stops softphones
//   and queues their starts. Cycles only try it: a trigger that finds it
//   taken is dropped. Stop waits for it (after setting stopping_).
// - The bucket watchers never run a cycle themselves: a change posts one to
//   cycleLane_ (at most one queued behind the one running), so a long cycle
//   never holds up the watcher that keeps the mirrors, the alive entries'
//   times included, current.
// - Softphone starts run on the pool, at most Options::startConcurrency at a
//   time, never under a lock; a cycle does not wait for them (a PBX that never
//   answers holds up only its own users). Stop closes the start queue,
//   cancels the starts in flight and waits for them, so no softphone starts
//   after its stop step.
// - sendingKeepAlive_ marks the single alive writer; keepAliveIdle_ tells
//   Stop that a write in flight has ended.
// - calVoxsMu_ is held for single map operations only.
// - pendingCandidatesMu_ and lanesMu_ are held for one step.
// No softphone, bucket or bus operation runs while any lock but manageMu_ is
// held.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/otel/api/otel.hpp"
#include "internal/types/bus.hpp"
#include "internal/types/softphone.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/sequence.hpp"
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
  int startConcurrency = 32;  // softphone starts in flight at once (a registration is two round trips)
  // Requests running at once, over all users (each user's own run one at a
  // time, in arrival order); the others wait their turn without a thread.
  size_t maxRequestsAtOnce = 64;
};

// "[1, []]" for an empty text, else "[1, ["<text>"]]" (the text as a JSON
// string).
std::string successResponse(const std::string& text);
// "[0, "<text>"]" (the text as a JSON string).
std::string failureResponse(const std::string& text);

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

 private:
  friend class ManagerTestAccess;  // testing_calvox.hpp
  friend std::shared_ptr<Manager> NewManager(std::shared_ptr<types::NATSClient>, std::shared_ptr<types::Router>,
                                             std::shared_ptr<types::NetworkProvider>,
                                             std::shared_ptr<const config::Config>, Factories, Options);

  struct Span;  // an open span that ends when it goes out of scope
  Span startSpan(const base::Context& ctx, std::string_view name, std::vector<base::Attr> attrs = {});

  // --- core (manager.cpp)
  void registerMetrics();
  std::shared_ptr<types::CalVox> getCalVox(const std::string& userHash);
  bool tryAddCalVox(const std::string& userHash, std::shared_ptr<types::CalVox> calVox);
  // Removes the entry when it still holds calVox; true for the caller that
  // removed it.
  bool takeCalVox(const std::string& userHash, const std::shared_ptr<types::CalVox>& calVox);
  int64_t getKeepAliveInterval();
  std::string getNatsSubject();
  base::Duration aliveMaxAge();
  bool getStopping();
  // Runs handler (a bucket change's handler) on cycleLane_ unless a cycle is
  // already queued there: that one reads the buckets after this change.
  void postBucketChange(std::function<void()> handler);
  void signalKeepAlive(const std::shared_ptr<types::SipCall>& call);
  // The running softphones, without their keys (the map is copied no
  // further than that).
  std::vector<std::shared_ptr<types::CalVox>> runningSoftphones();
  NameSet getActiveCallUsers();
  std::vector<std::string> getRunningCalVoxsList();
  // The names of getRunningCalVoxsInAllLocations, for lookups.
  NameSet runningInAllLocations(const base::Context& ctx);
  bool mainLoop(const base::Context& ctx);
  void setupRouter();
  std::string buildKeepAliveMessage(const base::Context& ctx);
  void cleanup(const base::Context& ctx);
  void stopSoftphone(const base::Context& ctx, const std::string& userHash, const std::shared_ptr<types::CalVox>& cv);

  // --- reconciliation (reconcile.cpp)
  struct Wanted;
  struct startGroup;
  struct startJob;
  // One cycle; waitForStarts: return only once the softphones it queued have
  // started (or failed), then write the alive entry.
  void runCycle(const base::Context& ctx, bool waitForStarts) EXCLUDES(manageMu_);
  // The part of a cycle that decides, stops and queues starts; the number of
  // starts queued, or -1 when the cycle found it had nothing to do.
  int decideCycle(Span& span, const std::shared_ptr<startGroup>& group) REQUIRES(manageMu_);
  int updateCalVoxs(const base::Context& ctx, const std::shared_ptr<startGroup>& group) REQUIRES(manageMu_);
  // usersInCall: the cycle's users with a call here, read once for it.
  Wanted getShouldRun(const base::Context& ctx, const NameSet& usersInCall);
  // What stays the same for every entry of one cycle.
  struct cycleFacts {
    const NameSet& usersInCall;
    NameSet blacklist;
    std::string location;
  };
  base::Result<std::shared_ptr<types::SipConfig>> processPhone(const base::Context& ctx, const std::string& key,
                                                               const std::string& value, const cycleFacts& facts,
                                                               bool& wanted);
  // userName: the key decoded.
  base::Result<std::shared_ptr<types::SipConfig>> getSipConfig(const base::Context& ctx, const std::string& key,
                                                               const std::string& userName, const std::string& value);
  int stopCalVoxs(const base::Context& ctx, const Wanted* shouldRun, const NameSet& usersInCall) REQUIRES(manageMu_);
  // Queues the starts; gives the number queued.
  int startCalVoxs(const base::Context& ctx, const Wanted& shouldRun, const NameSet& runningCalVoxsInAllLocations,
                   const std::shared_ptr<startGroup>& group) REQUIRES(manageMu_);
  void runStarts();
  // A SIP port for one start that no running softphone and no other start in
  // flight holds or is about to take (0: none, or no range to take it from);
  // excluded gets the ports the start must avoid: the other starts' in
  // flight, and without a network provider every port in use. The search
  // goes on from where the last one ended and costs O(log ports); it binds
  // nothing (the stack binds the port once, for good).
  int64_t reserveSipPort(std::vector<int64_t>& excluded) EXCLUDES(startMu_);
  // Gives back what reserveSipPort reserved, once the start is over (a
  // softphone that runs holds its port itself).
  void unreserveSipPort(int64_t port) EXCLUDES(startMu_);
  // The SIP port counts of portsInUse_, kept with freePorts_.
  void holdPortLocked(int64_t port) REQUIRES(startMu_);
  void releasePortLocked(int64_t port) REQUIRES(startMu_);
  // Records the port a softphone that has just joined the map serves, until
  // releaseSipPort after its stop.
  void recordSipPort(const std::shared_ptr<types::CalVox>& cv) EXCLUDES(startMu_);
  void releaseSipPort(const std::shared_ptr<types::CalVox>& cv) EXCLUDES(startMu_);
  // Closes the start queue for good, cancels the starts in flight and waits
  // for them to end.
  void closeStarts() REQUIRES(manageMu_);
  // entryValue: the softphones entry the account was read from.
  // sipPort: the port reserved for the start (0: none).
  bool startAndAddCalVox(const base::Context& ctx, const std::string& key, std::shared_ptr<types::SipConfig> cfg,
                         const std::string& entryValue, const std::vector<int64_t>& excluded, int64_t sipPort = 0);
  base::Result<std::shared_ptr<types::CalVox>> startCalvox(const base::Context& ctx,
                                                           std::shared_ptr<const types::SipConfig> cfg,
                                                           const std::vector<int64_t>& excluded, int64_t sipPort = 0);
  base::Result<std::shared_ptr<types::CalVox>> createCalVox(std::shared_ptr<const types::SipConfig> cfg,
                                                            int64_t sipPort = 0);

  // --- requests (requests.cpp, signalling.cpp)
  struct routed;  // a request's span, subject parts and softphone
  // Opens the request's span, logs it and finds its softphone; the failure
  // reply for a subject that does not parse, none when no softphone runs here.
  std::variant<routed, std::optional<std::string>> routeNatsMessage(const std::string& subject);
  std::string runRouted(routed& r, const std::string& data);
  // Queues fn on the user's request sequence.
  void postRequest(const std::string& userHash, std::function<void()> fn);
  std::string handleRequest(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& type,
                            const std::string& data);
  using Reply = std::pair<std::string, base::Error>;  // the reply text and the
                                                      // handler's error
  Reply handleDial(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleAnswer(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleHangup(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleHold(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleResume(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleTransfer(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleDtmf(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleRestart(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv);
  Reply handleSdp(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleCandidate(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  base::Result<std::string> parsePhoneNumber(const base::Context& ctx, const std::string& data);
  void handlePendingCandidates(const std::string& userHash, const std::string& handshakeId,
                               const std::vector<std::string>& cands);
  std::vector<std::string> drainPendingCandidates(const std::string& userHash, const std::string& handshakeId);
  void purgeExpiredCandidates();
  void onBucketChange(const char* spanName, const char* debugLine);

  base::Logger log_;
  const std::shared_ptr<const config::Config> config_;
  std::shared_ptr<types::Router> router_;
  std::shared_ptr<types::NATSClient> natsClient_;
  base::Mutex manageMu_ ACQUIRED_BEFORE(mu_, calVoxsMu_, backoffMu_, startMu_);
  base::SharedMutex calVoxsMu_;
  std::map<std::string, std::shared_ptr<types::CalVox>> calVoxs_ GUARDED_BY(calVoxsMu_);
  base::Mutex mu_;
  std::condition_variable keepAliveIdle_;
  std::shared_ptr<types::NetworkProvider> networkProvider_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool sendingKeepAlive_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;  // Stop has run
  base::Signal stopCh_;
  base::Mutex loopMu_;
  std::condition_variable loopWake_;
  bool keepAliveToken_ GUARDED_BY(loopMu_) = false;  // the one-slot keep-alive signal
  bool tickDue_ GUARDED_BY(loopMu_) = false;         // the keep-alive timer has fired
  bool loopStop_ GUARDED_BY(loopMu_) = false;
  std::shared_ptr<otel::Tracer> tracer_;
  std::shared_ptr<otel::Meter> meter_;
  std::shared_ptr<const otel::Int64ObservableGauge> runningCalVoxCount_;
  std::shared_ptr<const otel::Int64ObservableGauge> runningCalVoxsList_;
  std::shared_ptr<otel::Registration> metricsRegistration_;

  struct candidateBuffer {
    std::vector<std::string> cands;
    base::TimePoint expiresAt;
  };
  base::Mutex pendingCandidatesMu_;
  std::map<std::string, std::map<std::string, candidateBuffer>> pendingCandidates_ GUARDED_BY(pendingCandidatesMu_);

  // One request sequence per user with requests queued or running, all on
  // one limiter; a user's entry goes when its last request has run.
  struct requestLane {
    std::shared_ptr<base::Sequence> seq;
    size_t queued = 0;
  };
  base::Mutex lanesMu_;
  std::map<std::string, requestLane> lanes_ GUARDED_BY(lanesMu_);
  std::shared_ptr<base::Limiter> requestLimiter_ GUARDED_BY(lanesMu_);  // made with the first lane

  // Softphones whose start failed: when they may be tried again (reset by a
  // change of the user's softphones entry).
  struct startBackoff {
    std::string value;  // the entry's value when the start failed
    base::Duration delay;
    base::TimePoint retryAt;
  };
  base::Mutex backoffMu_;
  std::map<std::string, startBackoff> backoff_ GUARDED_BY(backoffMu_);

  std::shared_ptr<base::Sequence> cycleLane_ = base::Sequence::New();
  std::atomic<bool> cycleQueued_{false};

  base::Mutex startMu_;
  std::condition_variable startsIdle_;
  std::deque<std::shared_ptr<startJob>> startQueue_ GUARDED_BY(startMu_);
  std::set<std::string> starting_ GUARDED_BY(startMu_);  // keys queued or in flight
  std::map<std::string, base::CancelFunc> startCancels_ GUARDED_BY(startMu_);
  std::set<int64_t> reservedPorts_ GUARDED_BY(startMu_);  // SIP ports of the starts in flight
  // SIP ports held, by the running softphones (sipPortOf_) and the starts in
  // flight (reservedPorts_), with the number of holders; freePorts_ is the
  // rest of the network provider's range (filled at the first reservation),
  // searched from portCursor_ on, so a start never scans the users.
  std::map<int64_t, int> portsInUse_ GUARDED_BY(startMu_);
  std::map<const types::CalVox*, int64_t> sipPortOf_ GUARDED_BY(startMu_);
  std::set<int64_t> freePorts_ GUARDED_BY(startMu_);
  bool freePortsFilled_ GUARDED_BY(startMu_) = false;
  int64_t portCursor_ GUARDED_BY(startMu_) = 0;
  int startWorkers_ GUARDED_BY(startMu_) = 0;
  bool startsClosed_ GUARDED_BY(startMu_) = false;

  Factories factories_;
  Options options_;
};

// A manager that is built but not started; never fails.
std::shared_ptr<Manager> NewManager(std::shared_ptr<types::NATSClient> natsClient,
                                    std::shared_ptr<types::Router> router,
                                    std::shared_ptr<types::NetworkProvider> networkProvider,
                                    std::shared_ptr<const config::Config> config, Factories factories,
                                    Options options = {});

}  // namespace calvox::manager
