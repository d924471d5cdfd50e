#pragma once
// The reconciler: the softphones that run here. A cycle reads the
// softphones, routing and alive buckets, decides for every softphones entry
// whether its softphone belongs here, stops the running ones that no longer
// do (unless their user is in a call) and queues the starts of the missing
// ones that no alive entry lists. It also keeps the running set that requests,
// the alive entry and the gauges read.
//
// Sequences and locks:
// - cycling_ admits one cycle at a time: a trigger that finds a cycle in
//   flight is dropped (the cycle in flight reads the buckets after it).
// - A cycle runs on the reconciler's sequence seq_, which alone touches the
//   cycle's state (the starts queued or in flight, the back-offs, closed_).
//   Bucket changes post their cycle there (at most one queued behind the one
//   running), so a long cycle never holds up a bucket watcher; a direct
//   caller waits for its cycle.
// - The stops of a cycle run side by side on stopLimiter_ (a stop keeps its
//   slot, but no thread, while the PBX answers its unregistration) and the
//   cycle waits for them; the starts run on startLimiter_ (Options::startConcurrency at
//   once, the rest waiting without a thread; a start keeps its slot, but no
//   thread, while the PBX answers its registration), and a cycle never waits
//   for them (a PBX that never answers holds up only its own users). A start
//   that ends posts its outcome back to seq_.
// - calVoxsMu_ guards the running set, read from any thread, and is held for
//   single map operations only; no softphone is called while it is held.
// - Close waits for a cycle in flight, drops the starts still queued, cancels
//   those in flight and waits for them: no softphone starts after it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/manager/manager.hpp"
#include "internal/manager/sip_ports.hpp"
#include "internal/otel/api/otel.hpp"
#include "internal/types/bus.hpp"
#include "internal/types/softphone.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/sequence.hpp"
#include "pkg/base/signal.hpp"

namespace calvox::manager {

class Reconciler : public std::enable_shared_from_this<Reconciler> {
 public:
  struct Deps {
    base::Logger log;
    std::shared_ptr<const config::Config> config;
    std::shared_ptr<types::Router> router;
    std::shared_ptr<types::NetworkProvider> network;
    Factories factories;
    Options options;  // the start bound and back-off
    std::shared_ptr<otel::Tracer> tracer;
    // The manager a softphone is built with (for its restarts).
    std::function<std::shared_ptr<types::Manager>()> owner;
    // One alive write now; a keep-alive signal (the loop writes soon).
    std::function<void(const base::Context&)> sendKeepAlive;
    std::function<void()> signalKeepAlive;
    // After every softphone's stop.
    std::function<void()> stopped;
  };
  static std::shared_ptr<Reconciler> New(Deps deps);
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // --- the running set
  std::map<std::string, std::shared_ptr<types::CalVox>> Running() EXCLUDES(calVoxsMu_);
  std::shared_ptr<types::CalVox> getCalVox(const std::string& userHash) EXCLUDES(calVoxsMu_);
  size_t Count() EXCLUDES(calVoxsMu_);
  // The running softphones (the set is not copied).
  std::vector<std::shared_ptr<types::CalVox>> runningPhones() EXCLUDES(calVoxsMu_);
  // The running softphones' user names; the users with an active call.
  std::vector<std::string> getRunningCalVoxsList();
  NameSet getActiveCallUsers();
  std::vector<int64_t> UsedSipPorts();
  SipPorts& Ports() { return ports_; }

  // --- cycles
  // One cycle; waitForStarts: return only once the softphones it queued have
  // started (or failed), then write the alive entry. Dropped while another
  // cycle runs or once stopping.
  void Cycle(const base::Context& ctx, bool waitForStarts);
  // A cycle that waits for its starts unless called from a cycle's sequence.
  void ManageCalVoxs(const base::Context& ctx) { Cycle(ctx, !seq_->RunsHere()); }
  // Runs handler (a bucket change's, which runs a cycle) on the cycle
  // sequence unless a cycle is already queued there: that one reads the
  // buckets after this change.
  void PostChange(std::function<void()> handler);
  bool CycleQueued() const { return cycleQueued_.load(); }
  // Stops and removes the user's softphone, then tries a cycle (not waiting
  // for its starts).
  base::Result<void> Restart(const base::Context& ctx, const std::string& userHash);
  // Every user name listed by a fresh alive entry, this location's included.
  NameSet runningInAllLocations(const base::Context& ctx);
  // Takes the softphone out of the running set and stops it; false when
  // another caller took it first.
  bool TakeAndStop(const base::Context& ctx, const std::string& userHash, const std::shared_ptr<types::CalVox>& cv);

  // --- stop
  // Cycles are refused from now on.
  void setStopping() { stopping_.store(true); }
  bool getStopping() const { return stopping_.load(); }
  // Waits for a cycle in flight, drops the queued starts, cancels those in
  // flight and waits for them to end.
  void Close();
  // Stops every running softphone (side by side) and returns when all have
  // stopped.
  void StopAll(const base::Context& ctx);

 private:
  struct wanted;      // the entries wanted here in one cycle
  struct startJob;    // one start, queued or in flight
  struct startGroup;  // the starts of one cycle, for a caller that waits
  struct cycleFacts;  // what stays the same for every entry of one cycle
  struct parsedEntry;

  explicit Reconciler(Deps deps);
  // The users of one alive entry, unless it is stale (older than maxAge).
  void addCalVoxsFromLocation(const base::Context& ctx, const std::string& location, const types::BucketEntry& entry,
                              base::Duration maxAge, base::WallTime now, NameSet& names);

  // --- on seq_
  // Decides, stops and queues starts; the number queued, -1 when the cycle
  // had nothing to do.
  int decideCycle(Manager::Span& span, const std::shared_ptr<startGroup>& group);
  int updateCalVoxs(const base::Context& ctx, const std::shared_ptr<startGroup>& group);
  wanted getShouldRun(const base::Context& ctx, const NameSet& usersInCall);
  // A changed or deleted entry gets a fresh start: its back-off goes.
  void forgetBackoffs(const types::TextMap& phones);
  base::Result<std::shared_ptr<types::SipConfig>> processPhone(const base::Context& ctx, const parsedEntry& entry,
                                                               const std::string& key, cycleFacts& facts, bool& wanted);
  // The entry as parsed: taken from parsed_ into next when its value is the
  // same, else parsed anew.
  parsedEntry& parseEntry(const base::Context& ctx, const std::string& key, const std::string& value,
                          std::map<std::string, parsedEntry>& next);
  // userName: the key decoded.
  base::Result<std::shared_ptr<types::SipConfig>> getSipConfig(const base::Context& ctx, const std::string& key,
                                                               const std::string& userName, const std::string& value);
  // shouldRun null: every running softphone stops.
  int stopCalVoxs(const base::Context& ctx, const wanted* shouldRun, const NameSet& usersInCall);
  // Queues the starts; gives the number queued.
  int startCalVoxs(const base::Context& ctx, const wanted& shouldRun, const NameSet& runningCalVoxsInAllLocations,
                   const std::shared_ptr<startGroup>& group);
  // Drops the queued starts that keep does not hold (null: all of them).
  void dropQueuedStarts(const wanted* keep);
  // Whether the entry's softphone starts now: not starting, not running, not
  // running elsewhere, not waiting out a back-off.
  bool shouldStart(const std::string& key, const types::SipConfig& cfg, const NameSet& runningElsewhere);
  void queueStart(std::shared_ptr<startJob> job);
  // A start's outcome, back from startLimiter_.
  void startEnded(const std::shared_ptr<startJob>& job, const base::Result<bool>& outcome);

  // --- on startLimiter_ (a slot held until release)
  void runStart(const std::shared_ptr<startJob>& job, base::Limiter::Release release);
  // done gets true when the softphone started and joined the running set,
  // false when another had joined first (this one is stopped); the error of
  // a start that failed. It runs once the PBX has answered, on a task.
  using StartDone = std::function<void(base::Result<bool>)>;
  void startAndAddCalVox(const base::Context& ctx, const std::shared_ptr<startJob>& job,
                         const std::vector<int64_t>& excluded, int64_t sipPort, StartDone done);
  base::Result<bool> addStarted(const base::Context& ctx, const startJob& job, const std::shared_ptr<types::CalVox>& cv,
                                Manager::Span& span);
  using CalVoxDone = std::function<void(base::Result<std::shared_ptr<types::CalVox>>)>;
  void startCalvox(const base::Context& ctx, std::shared_ptr<const types::SipConfig> cfg,
                   const std::vector<int64_t>& excluded, int64_t sipPort, CalVoxDone done);
  base::Result<std::shared_ptr<types::CalVox>> createCalVox(std::shared_ptr<const types::SipConfig> cfg,
                                                            int64_t sipPort);

  bool tryAddCalVox(const std::string& userHash, std::shared_ptr<types::CalVox> cv) EXCLUDES(calVoxsMu_);
  // Removes the entry when it still holds cv; true for the caller that
  // removed it.
  bool takeCalVox(const std::string& userHash, const std::shared_ptr<types::CalVox>& cv) EXCLUDES(calVoxsMu_);
  // Stops cv and gives its port back; the Then form's done runs after that,
  // and no thread waits meanwhile for the PBX.
  void stopSoftphone(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv);
  void stopSoftphoneThen(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                         std::function<void()> done);
  Manager::Span startSpan(const base::Context& ctx, std::string_view name, std::vector<base::Attr> attrs = {});

  const Deps deps_;
  const base::Logger& log_;
  SipPorts ports_;
  const std::shared_ptr<base::Sequence> seq_ = base::Sequence::New();
  const std::shared_ptr<base::Limiter> startLimiter_;
  const std::shared_ptr<base::Limiter> stopLimiter_;
  std::atomic<bool> cycleQueued_{false};
  std::atomic<bool> cycling_{false};
  std::atomic<bool> stopping_{false};

  base::SharedMutex calVoxsMu_;
  std::map<std::string, std::shared_ptr<types::CalVox>> calVoxs_ GUARDED_BY(calVoxsMu_);

  // Softphones whose start failed: when they may be tried again (reset by a
  // change of the user's softphones entry).
  struct startBackoff {
    std::string value;  // the entry's value when the start failed
    base::Duration delay;
    base::TimePoint retryAt;
  };
  // A softphones entry as the last cycle read it: a value that did not
  // change is not parsed again (a cycle reads every entry, and thousands of
  // them change rarely). The account is shared, never changed after.
  struct parsedEntry {
    std::string value;
    std::string userName;  // the key decoded
    base::Result<std::shared_ptr<types::SipConfig>> cfg = base::New("unread");
  };
  // On seq_ only.
  std::map<std::string, parsedEntry> parsed_;
  std::map<std::string, startBackoff> backoff_;
  std::map<std::string, std::shared_ptr<startJob>> starting_;  // queued or in flight, by key
  bool closed_ = false;
  std::shared_ptr<base::Signal> startsIdle_;  // made by Close: set once starting_ is empty
};

}  // namespace calvox::manager
