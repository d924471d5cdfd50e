// Reconciliation: which softphones run here, starting and stopping them.
#include "internal/logging/logging.hpp"
#include "internal/manager/manager.hpp"
#include "internal/manager/manager_internal.hpp"
#include "internal/utils/entries.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/timer.hpp"

namespace calvox::manager {

using internal::contains;

// The entries wanted here in one cycle, with the value each was read from.
struct Manager::Wanted {
  // Both maps are filled together and share their keys, the user hashes under which the softphones
  // bucket holds its entries.
  std::map<std::string, std::shared_ptr<types::SipConfig>> configs;
  std::map<std::string, std::string> values;
};

// The softphones one cycle queued: a caller that waits for them counts them
// down here.
struct Manager::startGroup {
  base::Mutex mu;
  std::condition_variable done;
  // Raised before a job enters the queue and lowered once when the job ends, whether it ran, was
  // dropped by a later cycle or was cut off by closeStarts. A job that left the queue without
  // finish() would block its waiter for good.
  int pending GUARDED_BY(mu) = 0;
  int started GUARDED_BY(mu) = 0;

  void add() {
    base::MutexLock lk(mu);
    ++pending;
  }
  void finish(bool ok) {
    {
      base::MutexLock lk(mu);
      --pending;
      if (ok) ++started;
    }
    done.notify_all();
  }
  // Returns how many starts succeeded, not how many ended. With nothing pending it returns at
  // once.
  int wait() {
    base::UniqueLock lk(mu);
    while (pending != 0) lk.Wait(done);
    return started;
  }
};

// One start on its way from startCalVoxs through startQueue_ to a worker in runStarts. Its key
// stays in starting_ for that whole time, which keeps later cycles from queueing the same user
// twice.
struct Manager::startJob {
  std::string key;
  std::shared_ptr<types::SipConfig> cfg;
  std::string value;  // the entry the account was read from
  base::Context ctx;  // the cycle's
  std::shared_ptr<startGroup> group;
};

void Manager::ManageCalVoxs(const base::Context& ctx) {
  // A cycle posted by a bucket change does not wait for its starts, so the
  // next change is seen at once; a direct caller gets the cycle's whole
  // effect before it goes on.
  runCycle(ctx, !cycleLane_->RunsHere());
}

// Runs one cycle under manageMu_, but waits for its starts only after letting the mutex go, so a
// slow registration does not keep other cycles out. A cycle that finds the mutex taken is skipped,
// not delayed.
void Manager::runCycle(const base::Context& ctx, bool waitForStarts) {
  auto span = startSpan(ctx, "manager.manage_calvoxs");
  if (getStopping()) {
    span.Attr("stopping", true);
    span.Ok("stopping");
    return;
  }
  if (!manageMu_.TryLock()) {
    span.Attr("already.running", true);
    span.Ok("already running");
    log_.Debug("ManageCalVoxs already running, skipping this cycle");
    return;
  }
  auto group = std::make_shared<startGroup>();
  int queued = decideCycle(span, group);
  manageMu_.Unlock();  // other cycles may run meanwhile
  // A negative count means decideCycle ended the cycle early and has already closed the span with
  // its reason.
  if (queued < 0) return;
  // The order of the conditions matters: wait() blocks, so it must not be reached by a caller that
  // asked not to wait.
  if (waitForStarts && queued > 0 && group->wait() > 0) SendKeepAlive(span.ctx);
  size_t running;
  {
    base::ReaderLock lk(calVoxsMu_);
    running = calVoxs_.size();
  }
  // Without waiting, an empty map says little while starts are still queued, so the warning is
  // held back in that case.
  if (running == 0 && (waitForStarts || queued == 0)) log_.Warn("no running calVoxs");
  span.Ok("manage complete");
}

// Called with manageMu_ held. Returns the number of starts queued, which may be 0, or -1 if the
// cycle must not go on.
int Manager::decideCycle(Span& span, const std::shared_ptr<startGroup>& group) {
  // Stop may have run between the caller's check and the lock.
  if (getStopping()) {
    span.Attr("stopping", true);
    span.Ok("stopping");
    return -1;
  }
  bool ready;
  {
    auto rr = startSpan(span.ctx, "manager.is_router_ready");
    ready = router_ && router_->GetSoftphonesBucket();
    rr.Attr("ready", ready);
    rr.Ok(ready ? "ready" : "not ready");
  }
  // Going on without a bucket would look like a bucket with no entries: getShouldRun would want
  // nothing, and the softphones of all users not in a call would be stopped.
  if (!ready) {
    log_.Warn("Router or softphonesBucket not initialized, skipping manage");
    span.Attr("router.ready", false);
    span.Ok("router not ready");
    return -1;
  }
  span.Attr("router.ready", true);
  return updateCalVoxs(span.ctx, group);
}

int Manager::updateCalVoxs(const base::Context& ctx, const std::shared_ptr<startGroup>& group) {
  auto span = startSpan(ctx, "manager.update_calvoxs");
  // Read once for the whole cycle: each entry looks them up.
  auto usersInCall = getActiveCallUsers();
  Wanted shouldRun = getShouldRun(span.ctx, usersInCall);
  auto runningAll = runningInAllLocations(span.ctx);
  span.Attr("should.run.count", static_cast<int64_t>(shouldRun.configs.size()), "running.all.count",
            static_cast<int64_t>(runningAll.size()), "in.call.count", static_cast<int64_t>(usersInCall.size()));
  // Stops come first and have ended before any start is queued, so what this cycle gives up is
  // unregistered before its new softphones register.
  int stopped = stopCalVoxs(span.ctx, &shouldRun, usersInCall);
  int queued = startCalVoxs(span.ctx, shouldRun, runningAll, group);
  // Each start that succeeds asks for an alive write of its own when it ends.
  span.Attr("changes", static_cast<int64_t>(stopped), "starts.queued", static_cast<int64_t>(queued));
  if (stopped > 0) {
    span.span->AddEvent("sending keepalive");
    SendKeepAlive(span.ctx);
  }
  span.Ok("update complete");
  return queued;
}

// Sorts the bucket's entries into those wanted here and those for elsewhere. An entry that fails
// to parse or is blacklisted counts as neither; as it is missing from the result, stopCalVoxs ends
// a softphone already running under its key, unless the user is in a call.
Manager::Wanted Manager::getShouldRun(const base::Context& ctx, const NameSet& usersInCall) {
  auto span = startSpan(ctx, "manager.get_should_run");
  Wanted out;
  auto names = GetBlacklist();
  // Gathered once, so all entries of the cycle are judged by the same blacklist, calls and
  // location.
  const cycleFacts facts{usersInCall, NameSet(names.begin(), names.end()), GetLocation()};
  auto bucket = router_ ? router_->GetSoftphonesBucket() : nullptr;
  types::TextMap phones = bucket ? bucket->Get() : types::TextMap();
  span.Attr("phones.total", static_cast<int64_t>(phones.size()));
  int64_t mine = 0, other = 0;
  for (const auto& [key, value] : phones) {
    bool wanted = false;
    auto cfg = processPhone(span.ctx, key, value, facts, wanted);
    if (!cfg.ok()) continue;
    if (wanted) {
      // The entries come in key order: each goes in at the end.
      out.configs.emplace_hint(out.configs.end(), key, std::move(*cfg));
      out.values.emplace_hint(out.values.end(), key, value);
      ++mine;
    } else {
      ++other;
    }
  }
  {
    // A changed or deleted entry gets a fresh start: its back-off goes.
    base::MutexLock lk(backoffMu_);
    for (auto it = backoff_.begin(); it != backoff_.end();) {
      auto p = phones.find(it->first);
      // The whole entry text is compared. If a start failed on a wrong password and the entry is
      // then corrected, the texts differ, the back-off is erased and this same cycle may start the
      // user.
      if (p == phones.end() || p->second != it->second.value) {
        it = backoff_.erase(it);
      } else {
        ++it;
      }
    }
  }
  span.Attr("mine.count", mine, "other.count", other);
  span.Ok("detection complete");
  return out;
}

// The order of the checks decides. The blacklist beats a call, so a blacklisted user in a call is
// not wanted, though stopCalVoxs leaves a running softphone alone until the call is over. A call
// beats the location, so a user whose entry moved elsewhere mid-call stays wanted here.
base::Result<std::shared_ptr<types::SipConfig>> Manager::processPhone(const base::Context& ctx, const std::string& key,
                                                                      const std::string& value, const cycleFacts& facts,
                                                                      bool& wanted) {
  auto span = startSpan(ctx, "manager.process_phone", base::Attrs("user.hash", key));
  std::string userName = utils::DecodeUsername(key);
  span.Attr("user.name", userName);
  auto cfg = getSipConfig(span.ctx, key, userName, value);
  if (!cfg.ok()) {
    span.Fail(cfg.error());
    log_.Error("Failed to get calVox info", "err", cfg.error(), "userHash", key);
    return base::New("failed to get calVox info");
  }
  if (contains(facts.blacklist, userName)) {
    span.Attr("blacklisted", true);
    span.Error("blacklisted");
    log_.Warn("Skipping blacklisted calVox", "userHash", key, "userName", userName);
    return base::New("blacklisted");
  }
  if (contains(facts.usersInCall, userName)) {
    span.Attr("in.call", true);
    span.Ok("user in call");
    wanted = true;
    return cfg;
  }
  bool mine = router_ && router_->GetRunLocation((*cfg)->Location) == facts.location;
  span.Attr("in.my.location", mine);
  span.Ok(mine ? "should run here" : "different location");
  wanted = mine;
  return cfg;
}

// Turns one bucket entry into a SIP configuration, or an error if the name, host or port is
// unusable. Expires is not set here; startCalVoxs fills it in just before the start.
base::Result<std::shared_ptr<types::SipConfig>> Manager::getSipConfig(const base::Context& ctx, const std::string& key,
                                                                      const std::string& userName,
                                                                      const std::string& value) {
  auto span = startSpan(ctx, "manager.get_sip_config", base::Attrs("user.hash", key));
  base::Result<utils::PhoneInfo> info = base::New("unread");
  {
    auto read = startSpan(span.ctx, "manager.get_calvox_info");
    // A key that decodes to nothing, or to a name that cannot stand as the
    // user part of a SIP URI (control characters, blanks, "@"), is no
    // account at any PBX: its REGISTER could only be refused or time out.
    if (!utils::IsSipUser(userName)) {
      info = base::New("softphone key names no valid SIP user");
    } else {
      info = utils::ParsePhoneInfo(value);
    }
    // Each check runs only while info still holds a value, so the first error found is the one
    // reported.
    if (info.ok() && info->Host.empty()) info = base::New("softphone entry has no host");
    // Ports 1 to 65535 pass; 0 and 70000 are refused.
    if (info.ok() && (info->Port <= 0 || info->Port > 65535)) info = base::New("softphone entry has no valid port");
    if (!info.ok()) {
      read.Fail(info.error());
    } else {
      read.Ok("info parsed");
    }
  }
  if (!info.ok()) {
    span.Fail(info.error());
    return info.error();
  }
  auto cfg = std::make_shared<types::SipConfig>();
  cfg->UserName = userName;
  cfg->UserHash = key;
  cfg->Host = info->Host;
  cfg->Port = info->Port;
  cfg->Password = info->Password;
  cfg->Location = info->Location;
  cfg->Type = info->Type;
  span.Attr("sip.host", cfg->Host, "sip.port", cfg->Port, "sip.location", cfg->Location, "sip.type", cfg->Type);
  span.Ok("config created");
  return cfg;
}

// A null shouldRun means stop everything, users in a call included. Otherwise a softphone is kept
// if its key is wanted or its user is in a call. Returns the number taken out of the map here,
// leaving out those another task took first.
int Manager::stopCalVoxs(const base::Context& ctx, const Wanted* shouldRun, const NameSet& usersInCall) {
  auto span = startSpan(ctx, "manager.stop_calvoxs");
  auto running = GetRunningCalVoxs();
  span.Attr("running.count", static_cast<int64_t>(running.size()));
  int stopped = 0;
  std::vector<std::function<void()>> stops;
  for (const auto& [key, cv] : running) {
    if (shouldRun) {
      if (shouldRun->configs.count(key)) continue;
      std::string userName = utils::DecodeUsername(key);
      if (contains(usersInCall, userName)) {
        log_.Info("User is in call, not stopping calVox", "userHash", key, "username", userName);
        continue;
      }
    }
    // Whoever takes it out of the map stops it (a restart may race a cycle).
    if (!takeCalVox(key, cv)) continue;
    // The closure gets its own key and shared pointer, so it does not depend on the loop's
    // variables when it runs later.
    std::string k = key;
    std::shared_ptr<types::CalVox> phone = cv;
    stops.push_back([this, ctx = span.ctx, k, phone] { stopSoftphone(ctx, k, phone); });
    ++stopped;
  }
  // An unregistration is a round trip to the PBX: the stops run side by side,
  // as the starts do, and the step ends when all have.
  internal::runBounded(std::move(stops), options_.startConcurrency);
  span.Attr("stopped.count", static_cast<int64_t>(stopped));
  span.Ok("stop complete");
  return stopped;
}

// Queues a job for each wanted softphone that is not starting, running here, listed as running
// elsewhere or backing off, then adds workers as needed. It does not wait for the starts. Returns
// the number queued.
int Manager::startCalVoxs(const base::Context& ctx, const Wanted& shouldRun,
                          const NameSet& runningCalVoxsInAllLocations, const std::shared_ptr<startGroup>& group) {
  auto span = startSpan(ctx, "manager.start_calvoxs",
                        base::Attrs("should.run.count", static_cast<int64_t>(shouldRun.configs.size()),
                                    "running.all.count", static_cast<int64_t>(runningCalVoxsInAllLocations.size())));
  int queued = 0, skipped = 0;
  int64_t expires = GetConfig()->Sip.RegistrationExpire;
  std::set<std::string> starting;
  {
    // Starts still queued from an earlier cycle that this one no longer
    // wants are dropped.
    base::MutexLock lk(startMu_);
    // Only jobs still in the queue are dropped. A start already in flight goes on, and a later
    // cycle stops its softphone if it is still unwanted.
    for (auto it = startQueue_.begin(); it != startQueue_.end();) {
      if (shouldRun.configs.count((*it)->key)) {
        ++it;
        continue;
      }
      starting_.erase((*it)->key);
      // The job may belong to an earlier cycle whose caller is still waiting; counting it as
      // failed lets that caller go on.
      if ((*it)->group) (*it)->group->finish(false);
      it = startQueue_.erase(it);
    }
    // This copy must be taken before calVoxs_ is looked at below. A worker adds its softphone to
    // the map first and removes the key from starting_ afterwards, so a key missing from the copy
    // is already in the map if its start succeeded. Read the other way round, a start ending in
    // between would be missed in both places and run twice.
    starting = starting_;
  }
  std::vector<std::shared_ptr<startJob>> jobs;
  for (const auto& [key, cfg] : shouldRun.configs) {
    bool start = !starting.count(key);  // queued or in flight already
    if (start) {
      base::ReaderLock lk(calVoxsMu_);
      if (calVoxs_.count(key)) {
        start = false;
      } else if (contains(runningCalVoxsInAllLocations, cfg->UserName)) {
        log_.Debug("CalVox already running in another location", "userName", cfg->UserName, "userHash", key);
        start = false;
      }
    }
    if (start) {
      base::MutexLock lk(backoffMu_);
      auto it = backoff_.find(key);
      if (it != backoff_.end() && base::Now() < it->second.retryAt) {
        log_.Debug("CalVox start postponed after a failed start", "userName", cfg->UserName, "retryIn",
                   std::chrono::duration_cast<std::chrono::seconds>(it->second.retryAt - base::Now()));
        start = false;
      }
    }
    if (!start) {
      ++skipped;
      continue;
    }
    cfg->Expires = expires;
    auto job = std::make_shared<startJob>();
    job->key = key;
    job->cfg = cfg;
    auto value = shouldRun.values.find(key);
    if (value != shouldRun.values.end()) job->value = value->second;
    job->ctx = span.ctx;
    job->group = group;
    jobs.push_back(std::move(job));
  }
  int workers = 0;
  {
    base::MutexLock lk(startMu_);
    // Once closeStarts has run, the jobs are let go without being counted in the group, so the
    // result is 0 and nobody waits for them.
    if (!startsClosed_) {
      for (auto& job : jobs) {
        starting_.insert(job->key);
        // Counted before the job becomes visible to a worker, so finish() cannot come ahead of its
        // add().
        job->group->add();
        startQueue_.push_back(std::move(job));
        ++queued;
      }
      int limit = std::max(1, options_.startConcurrency);
      // With a limit of 4 and no workers yet, 6 queued jobs bring 4 workers and 2 jobs bring 2.
      // The limit is at least 1, even if the option is 0 or negative.
      while (startWorkers_ < limit && startWorkers_ < static_cast<int>(startQueue_.size())) {
        // Counted here and not in the new task, so closeStarts also waits for workers that have
        // yet to begin.
        ++startWorkers_;
        ++workers;
      }
    }
  }
  // A task that has not begun does not keep the manager alive; once running, it holds the manager
  // until runStarts returns.
  std::weak_ptr<Manager> weak = weak_from_this();
  for (int i = 0; i < workers; ++i) {
    base::Go([weak] {
      if (auto self = weak.lock()) self->runStarts();
    });
  }
  span.Attr("started.count", static_cast<int64_t>(queued), "skipped.count", static_cast<int64_t>(skipped));
  span.Ok("start complete");
  return queued;
}

// A worker's loop: take a job, reserve a port, start the softphone, give the reservation back and
// report the result, until the queue is empty or closed.
void Manager::runStarts() {
  for (;;) {
    std::shared_ptr<startJob> job;
    base::Context ctx;
    {
      base::MutexLock lk(startMu_);
      // Finding no work and giving up the worker's place happen under one hold of startMu_. A
      // cycle adding jobs therefore either sees this worker gone and can replace it, or has its
      // jobs seen by it.
      if (startQueue_.empty() || startsClosed_) {
        --startWorkers_;
        startsIdle_.notify_all();
        return;
      }
      job = std::move(startQueue_.front());
      startQueue_.pop_front();
      base::CancelFunc cancel;
      // A context of the start's own, below the cycle's, lets closeStarts cancel starts in flight
      // through startCancels_.
      std::tie(ctx, cancel) = base::WithCancel(job->ctx);
      startCancels_[job->key] = std::move(cancel);
    }
    std::vector<int64_t> excluded;
    int64_t reserved = reserveSipPort(excluded);
    bool ok = startAndAddCalVox(ctx, job->key, job->cfg, job->value, excluded, reserved);
    // A successful start has recorded its port by now, so this removes only the second hold. For
    // port 5070 the count goes 1 on reserving, 2 in recordSipPort and back to 1 here. After a
    // failed start it goes from 1 to 0 and the port is free again.
    unreserveSipPort(reserved);
    {
      base::MutexLock lk(startMu_);
      starting_.erase(job->key);
      // Never cancelled once the start is over: the softphone's registration
      // refreshes run on under this context.
      startCancels_.erase(job->key);
    }
    // The alive entry lists the new softphone at once; one write stands for a
    // burst of starts.
    if (ok) signalKeepAlive(nullptr);
    job->group->finish(ok);
  }
}

// Picks a port for one start and fills excluded with ports the stack must avoid. Returns 0 when it
// has no port to offer; otherwise the caller must hand the port to unreserveSipPort once the start
// is over.
int64_t Manager::reserveSipPort(std::vector<int64_t>& excluded) {
  excluded.clear();
  const int64_t lo = networkProvider_ ? std::max<int64_t>(networkProvider_->GetSipMinPort(), 1) : 1;
  const int64_t hi = networkProvider_ ? std::min<int64_t>(networkProvider_->GetSipMaxPort(), 65535) : 0;
  base::MutexLock lk(startMu_);
  if (!networkProvider_) {
    // No range to choose from: the stack is told every port in use.
    excluded.reserve(portsInUse_.size());
    for (const auto& [port, holders] : portsInUse_) excluded.push_back(port);
    return 0;
  }
  // The set of free ports is built on first use, leaving out ports already held. From then on
  // holdPortLocked and releasePortLocked keep it in step with portsInUse_.
  if (!freePortsFilled_) {
    freePortsFilled_ = true;
    for (int64_t p = lo; p <= hi; ++p) {
      if (!portsInUse_.count(p)) freePorts_.insert(freePorts_.end(), p);
    }
    portCursor_ = lo;
  }
  // The next free port from where the last search ended, round the range:
  // a port just given up is taken again only after the others.
  auto it = freePorts_.lower_bound(portCursor_);
  // In a range of 5060 to 5063, giving out 5063 leaves the cursor at 5064. Nothing free lies at or
  // above it, so the search goes on from the lowest free port.
  if (it == freePorts_.end()) it = freePorts_.begin();
  // Copied before this start's own port joins reservedPorts_, so the stack is not told to avoid
  // the very port it is given.
  for (int64_t p : reservedPorts_) excluded.push_back(p);
  if (it == freePorts_.end()) return 0;  // none left: the stack finds out for itself and says so
  // Copied out of the set, because holdPortLocked erases this element and leaves the iterator
  // invalid.
  const int64_t port = *it;
  portCursor_ = port + 1;
  reservedPorts_.insert(port);
  holdPortLocked(port);
  return port;
}

void Manager::unreserveSipPort(int64_t port) {
  if (port <= 0) return;
  base::MutexLock lk(startMu_);
  // Only a port still reserved loses a hold, so a repeated call changes nothing.
  if (reservedPorts_.erase(port) > 0) releasePortLocked(port);
}

// Needs startMu_. Holds are counted because a reservation and a running softphone can share a port
// for a while; only the first hold takes it out of the free set.
void Manager::holdPortLocked(int64_t port) {
  if (port <= 0) return;
  if (++portsInUse_[port] == 1) freePorts_.erase(port);
}

void Manager::releasePortLocked(int64_t port) {
  auto it = portsInUse_.find(port);
  if (it == portsInUse_.end()) return;
  if (--it->second > 0) return;
  portsInUse_.erase(it);
  // Before the first fill there is no set to return the port to; the fill will find it free by its
  // absence from portsInUse_.
  if (!freePortsFilled_ || !networkProvider_) return;
  // A stack may have been bound outside the range, and such a port must not be offered to later
  // starts.
  if (port >= networkProvider_->GetSipMinPort() && port <= networkProvider_->GetSipMaxPort()) freePorts_.insert(port);
}

// Records the port the stack reports after its start, which need not be the one reserved. A second
// call for the same softphone adds no second hold.
void Manager::recordSipPort(const std::shared_ptr<types::CalVox>& cv) {
  auto stack = cv->GetSipStack();
  int64_t port = stack ? stack->GetPort() : 0;
  if (port <= 0) return;
  base::MutexLock lk(startMu_);
  auto [it, added] = sipPortOf_.emplace(cv.get(), port);
  if (added) holdPortLocked(port);
}

// Uses the recorded port and does not ask the stack again. The entry is keyed by the softphone's
// address, so it must go before the object does: a later softphone could be created at the same
// address.
void Manager::releaseSipPort(const std::shared_ptr<types::CalVox>& cv) {
  base::MutexLock lk(startMu_);
  auto it = sipPortOf_.find(cv.get());
  if (it == sipPortOf_.end()) return;
  releasePortLocked(it->second);
  sipPortOf_.erase(it);
}

// Ends all starting for good: new jobs are refused, queued ones count as failed and those in
// flight are cancelled. It returns once the last worker has left. The wait releases startMu_,
// which the workers need in order to finish.
void Manager::closeStarts() {
  base::UniqueLock lk(startMu_);
  startsClosed_ = true;
  for (auto& job : startQueue_) {
    starting_.erase(job->key);
    if (job->group) job->group->finish(false);
  }
  startQueue_.clear();
  for (auto& [key, cancel] : startCancels_) cancel();
  while (startWorkers_ != 0) lk.Wait(startsIdle_);
}

// Returns true only if the new softphone went into the map. False covers both a failed start,
// which sets a back-off, and a duplicate, which is stopped and sets none.
bool Manager::startAndAddCalVox(const base::Context& ctx, const std::string& key, std::shared_ptr<types::SipConfig> cfg,
                                const std::string& entryValue, const std::vector<int64_t>& excluded, int64_t sipPort) {
  auto span = startSpan(ctx, "manager.start_and_add_calvox", base::Attrs("user.name", cfg->UserName, "user.hash", key));
  log_.Info("Starting CalVox", "userName", cfg->UserName, "location", GetLocation());
  auto cv = startCalvox(span.ctx, cfg, excluded, sipPort);
  if (!cv.ok()) {
    span.Fail(cv.error());
    // Not on every cycle: a wrong password retried without pause can get the
    // account locked at the PBX.
    base::MutexLock lk(backoffMu_);
    auto& b = backoff_[key];
    // The delay doubles with each failure in a row up to the maximum: with a first delay of 5 s
    // and a maximum of 60 s it runs 5, 10, 20, 40, 60, 60.
    b.delay =
        b.delay <= base::Duration::zero() ? options_.startRetryFirst : std::min(b.delay * 2, options_.startRetryMax);
    b.retryAt = base::Now() + b.delay;
    // Kept so that getShouldRun can tell when the entry has changed and drop the back-off.
    b.value = entryValue;
    log_.Warn("CalVox start failed, retrying later", "userName", cfg->UserName, "error", cv.error(), "retryIn",
              std::chrono::duration_cast<std::chrono::seconds>(b.delay));
    return false;
  }
  {
    base::MutexLock lk(backoffMu_);
    backoff_.erase(key);
  }
  auto add = startSpan(span.ctx, "manager.add_calvox", base::Attrs("user.name", cfg->UserName, "user.hash", key));
  if (tryAddCalVox(key, *cv)) {
    // Must come before runStarts gives the reservation back, or the port would count as free for a
    // moment while this softphone uses it.
    recordSipPort(*cv);
    log_.Info("Successfully started CalVox", "userName", cfg->UserName, "location", GetLocation(), "hash", key);
    add.Ok("added");
    span.Ok("calvox started and added");
    return true;
  }
  log_.Debug("CalVox already started by another task, stopping this one", "hash", key);
  (*cv)->Stop(span.ctx);
  add.Ok("duplicate, stopped");
  span.Ok("calvox already exists");
  return false;
}

base::Result<std::shared_ptr<types::CalVox>> Manager::startCalvox(const base::Context& ctx,
                                                                  std::shared_ptr<const types::SipConfig> cfg,
                                                                  const std::vector<int64_t>& excluded,
                                                                  int64_t sipPort) {
  auto span = startSpan(ctx, "manager.start_calvox", base::Attrs("user.name", cfg->UserName));
  auto cv = createCalVox(cfg, sipPort);
  if (!cv.ok()) {
    span.Fail(cv.error());
    return cv.error();
  }
  // A strong pointer in the callback would form a ring, since the manager's map owns the softphone
  // and the softphone its callback, and neither would be freed.
  std::weak_ptr<Manager> weak = weak_from_this();
  (*cv)->OnCallStateChange([weak](const std::shared_ptr<types::SipCall>& call) {
    if (auto self = weak.lock()) self->signalKeepAlive(call);
  });
  span.Attr("excluded.ports", excluded);
  auto st = (*cv)->Start(span.ctx, excluded);
  if (!st.ok()) {
    // A failed start is still followed by Stop, as the softphone will not reach the map and no
    // later cycle would find it to stop it.
    span.Fail(st.error());
    (*cv)->Stop(span.ctx);
    return st.error();
  }
  span.Ok("calvox started");
  return cv;
}

base::Result<std::shared_ptr<types::CalVox>> Manager::createCalVox(std::shared_ptr<const types::SipConfig> cfg,
                                                                   int64_t sipPort) {
  auto span = startSpan(base::Context::Background(), "manager.create_calvox", base::Attrs("user.name", cfg->UserName));
  auto log = logging::GetLogger(cfg->UserName, utils::MakeUserHash(cfg->UserName));
  std::shared_ptr<types::SipStack> stack;
  {
    auto ss =
        startSpan(base::Context::Background(), "manager.create_sip_stack", base::Attrs("user.name", cfg->UserName));
    types::SipStackConfig sc;
    sc.Log = log;
    sc.SipConfig = cfg;
    sc.Network = networkProvider_;
    sc.SipPort = sipPort;
    // The SIP factory may be absent and is then passed as null, while a missing stack factory is
    // an error.
    sc.SipFactory = factories_.NewFactory ? factories_.NewFactory(log) : nullptr;
    auto made = factories_.NewSipStack
                    ? factories_.NewSipStack(sc)
                    : base::Result<std::shared_ptr<types::SipStack>>(base::New("no SIP stack factory"));
    if (!made.ok()) {
      ss.Fail(made.error());
      span.Fail(made.error());
      return made.error();
    }
    stack = *made;
    ss.Ok("sip stack created");
  }
  // shared_from_this requires the manager itself to be owned by a shared pointer.
  auto cv = factories_.NewCalVox ? factories_.NewCalVox(log, stack, shared_from_this()) : nullptr;
  if (!cv) {
    auto err = base::New("failed to create calVox");
    span.Fail(err);
    return err;
  }
  span.Ok("calvox created");
  return cv;
}

// Stops the softphone and leaves its new start to an ordinary cycle, so it comes back only if that
// cycle wants it here. Success does not mean it has registered again, since the start may still be
// queued or in flight.
base::Result<void> Manager::RestartCalVox(const base::Context& ctx, const std::string& userHash) {
  auto span = startSpan(ctx, "manager.restart_calvox", base::Attrs("user.hash", userHash));
  auto cv = getCalVox(userHash);
  if (!cv) {
    auto err = base::New("calVox not found");
    span.Fail(err);
    return err;
  }
  std::string userName = utils::DecodeUsername(userHash);
  span.Attr("user.name", userName);
  log_.Info("Restarting calVox", "userHash", userHash, "username", userName);
  // Out of the map first: a cycle running meanwhile finds it gone and leaves
  // its stop to this restart.
  if (takeCalVox(userHash, cv)) stopSoftphone(span.ctx, userHash, cv);
  // The request waits for no other user's start.
  runCycle(span.ctx, false);
  span.Ok("restart complete");
  return {};
}

}  // namespace calvox::manager
