// Reconciliation: which softphones run here, starting and stopping them.
#include "internal/manager/reconciler.hpp"

#include <unordered_map>

#include "internal/logging/logging.hpp"
#include "internal/manager/manager_internal.hpp"
#include "internal/utils/entries.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/scope.hpp"
#include "pkg/base/timer.hpp"

namespace calvox::manager {

using internal::contains;

// The entries wanted here in one cycle, with the value each was read from.
struct Reconciler::wanted {
  std::map<std::string, std::shared_ptr<types::SipConfig>> configs;
  std::map<std::string, std::string> values;
};

// The softphones one cycle queued: a caller that waits for them counts them
// down here.
struct Reconciler::startGroup {
  base::WaitGroup pending;
  std::atomic<int> started{0};
};

struct Reconciler::startJob {
  // A queued start is taken once: by the limiter that runs it or by the
  // cycle (or Close) that drops it.
  enum : int { kQueued, kRunning, kDropped };

  std::string key;
  std::shared_ptr<types::SipConfig> cfg;
  std::string value;  // the entry the account was read from
  base::Context ctx;  // the cycle's, cancelled by Close while the start runs
  base::CancelFunc cancel;
  std::shared_ptr<startGroup> group;
  std::atomic<int> state{kQueued};

  bool claim(int from, int to) { return state.compare_exchange_strong(from, to); }
};

struct Reconciler::cycleFacts {
  const NameSet& usersInCall;
  NameSet blacklist;
  std::string location;
  // The run location of each entry location seen in the cycle: the routing
  // and alive buckets are read once per address, not once per entry.
  std::unordered_map<std::string, std::string> runLocations{};

  const std::string& runLocation(types::Router& r, const std::string& ip) {
    auto it = runLocations.find(ip);
    if (it == runLocations.end()) it = runLocations.emplace(ip, r.GetRunLocation(ip)).first;
    return it->second;
  }
};

std::shared_ptr<Reconciler> Reconciler::New(Deps deps) {
  return std::shared_ptr<Reconciler>(new Reconciler(std::move(deps)));
}

Reconciler::Reconciler(Deps deps)
    : deps_(std::move(deps)),
      log_(deps_.log),
      ports_(deps_.network),
      // A start computes and sends, then waits for its PBX holding no thread:
      // its steps keep to as many threads as there are cores.
      startLimiter_(
          base::Limiter::New(static_cast<size_t>(std::max(1, deps_.options.startConcurrency)), base::GoCompute)),
      stopLimiter_(base::Limiter::New(static_cast<size_t>(std::max(1, deps_.options.stopConcurrency)), base::GoBrief)) {
}

Manager::Span Reconciler::startSpan(const base::Context& ctx, std::string_view name, std::vector<base::Attr> attrs) {
  return internal::StartSpan(deps_.tracer, ctx, name, std::move(attrs));
}

// ---------------------------------------------------------------- the running set

std::map<std::string, std::shared_ptr<types::CalVox>> Reconciler::Running() {
  base::ReaderLock lk(calVoxsMu_);
  return calVoxs_;
}

std::shared_ptr<types::CalVox> Reconciler::getCalVox(const std::string& userHash) {
  base::ReaderLock lk(calVoxsMu_);
  auto it = calVoxs_.find(userHash);
  return it == calVoxs_.end() ? nullptr : it->second;
}

size_t Reconciler::Count() {
  base::ReaderLock lk(calVoxsMu_);
  return calVoxs_.size();
}

bool Reconciler::tryAddCalVox(const std::string& userHash, std::shared_ptr<types::CalVox> cv) {
  base::WriterLock lk(calVoxsMu_);
  return calVoxs_.emplace(userHash, std::move(cv)).second;
}

bool Reconciler::takeCalVox(const std::string& userHash, const std::shared_ptr<types::CalVox>& cv) {
  base::WriterLock lk(calVoxsMu_);
  auto it = calVoxs_.find(userHash);
  if (it == calVoxs_.end() || it->second != cv) return false;
  calVoxs_.erase(it);
  return true;
}

std::vector<std::shared_ptr<types::CalVox>> Reconciler::runningPhones() {
  base::ReaderLock lk(calVoxsMu_);
  std::vector<std::shared_ptr<types::CalVox>> running;
  running.reserve(calVoxs_.size());
  for (const auto& [hash, cv] : calVoxs_) running.push_back(cv);
  return running;
}

std::vector<std::string> Reconciler::getRunningCalVoxsList() {
  auto running = runningPhones();
  std::vector<std::string> names;
  names.reserve(running.size());
  for (const auto& cv : running) {
    if (auto cfg = cv->GetConfig()) names.push_back(cfg->UserName);
  }
  return names;
}

NameSet Reconciler::getActiveCallUsers() {
  NameSet users;
  for (const auto& cv : runningPhones()) {
    if (!cv->GetActiveCall()) continue;
    if (auto cfg = cv->GetConfig()) users.insert(cfg->UserName);
  }
  return users;
}

std::vector<int64_t> Reconciler::UsedSipPorts() {
  std::vector<int64_t> ports;
  for (const auto& cv : runningPhones()) {
    if (auto stack = cv->GetSipStack()) ports.push_back(stack->GetPort());
  }
  return ports;
}

NameSet Reconciler::runningInAllLocations(const base::Context& ctx) {
  auto span = startSpan(ctx, "manager.get_running_calvoxs_all_locations");
  std::shared_ptr<types::Bucket> alive;
  {
    auto avail = startSpan(span.ctx, "manager.is_alive_data_available");
    alive = deps_.router ? deps_.router->GetAliveBucket() : nullptr;
    avail.Attr("available", alive != nullptr);
    avail.Ok(alive ? "available" : "not available");
  }
  if (!alive) {
    log_.Warn("Router or aliveBucket not initialized");
    span.Attr("total.count", int64_t{0});
    span.Ok("no alive data");
    return {};
  }
  NameSet names;
  {
    auto collect = startSpan(span.ctx, "manager.collect_running_calvoxs");
    auto entries = alive->GetEntries();
    collect.Attr("locations.count", static_cast<int64_t>(entries.size()));
    const int64_t interval = deps_.config->CalVox.KeepAliveInterval;
    const base::Duration maxAge = interval > 0 ? std::chrono::seconds(interval) * 2 : base::Duration::zero();
    auto now = base::WallClock::now();
    for (const auto& [location, entry] : entries)
      addCalVoxsFromLocation(collect.ctx, location, entry, maxAge, now, names);
    collect.Attr("total.count", static_cast<int64_t>(names.size()));
    collect.Ok("collection complete");
  }
  span.Attr("total.count", static_cast<int64_t>(names.size()));
  span.Ok("collection complete");
  return names;
}

void Reconciler::addCalVoxsFromLocation(const base::Context& ctx, const std::string& location,
                                        const types::BucketEntry& entry, base::Duration maxAge, base::WallTime now,
                                        NameSet& names) {
  auto add = startSpan(ctx, "manager.add_calvoxs_from_location", base::Attrs("location", location));
  // A location that stopped writing (it crashed: the server does not report
  // the expiry to watchers) no longer holds its users.
  if (!types::IsFreshEntry(entry, maxAge, now)) {
    log_.Debug("Ignoring stale alive entry", "location", location, "age", now - entry.Updated);
    add.Ok("stale");
    return;
  }
  auto payload = utils::ParseKeepAlivePayload(entry.Value);
  if (!payload.ok()) {
    add.Fail(payload.error());
    log_.Warn("Failed to unmarshal alive data", "location", location, "error", payload.error());
    return;
  }
  for (const auto& n : payload->RunningCalVoxs) names.insert(n);
  add.Attr("calvoxs.count", static_cast<int64_t>(payload->RunningCalVoxs.size()));
  add.Ok("added");
}

// ---------------------------------------------------------------- cycles

void Reconciler::Cycle(const base::Context& ctx, bool waitForStarts) {
  auto span = startSpan(ctx, "manager.manage_calvoxs");
  if (getStopping()) {
    span.Attr("stopping", true);
    span.Ok("stopping");
    return;
  }
  if (cycling_.exchange(true)) {
    span.Attr("already.running", true);
    span.Ok("already running");
    log_.Debug("ManageCalVoxs already running, skipping this cycle");
    return;
  }
  auto group = std::make_shared<startGroup>();
  int queued;
  {
    base::ScopeExit admitted([this] { cycling_.store(false); });  // other cycles may run once it has decided
    queued = seq_->PostAndWait([&] { return decideCycle(span, group); });
  }
  if (queued < 0) return;
  if (waitForStarts && queued > 0) {
    group->pending.Wait();
    if (group->started.load() > 0) deps_.sendKeepAlive(span.ctx);
  }
  if (Count() == 0 && (waitForStarts || queued == 0)) log_.Warn("no running calVoxs");
  span.Ok("manage complete");
}

void Reconciler::PostChange(std::function<void()> handler) {
  if (cycleQueued_.exchange(true)) return;
  seq_->Post([weak = weak_from_this(), handler = std::move(handler)] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the cycle reads anything: a change from now on queues
    // the next one.
    self->cycleQueued_.store(false);
    handler();
  });
}

int Reconciler::decideCycle(Manager::Span& span, const std::shared_ptr<startGroup>& group) {
  // Stop may have come between the caller's check and this step.
  if (getStopping() || closed_) {
    span.Attr("stopping", true);
    span.Ok("stopping");
    return -1;
  }
  bool ready;
  {
    auto rr = startSpan(span.ctx, "manager.is_router_ready");
    ready = deps_.router && deps_.router->GetSoftphonesBucket();
    rr.Attr("ready", ready);
    rr.Ok(ready ? "ready" : "not ready");
  }
  if (!ready) {
    log_.Warn("Router or softphonesBucket not initialized, skipping manage");
    span.Attr("router.ready", false);
    span.Ok("router not ready");
    return -1;
  }
  span.Attr("router.ready", true);
  return updateCalVoxs(span.ctx, group);
}

int Reconciler::updateCalVoxs(const base::Context& ctx, const std::shared_ptr<startGroup>& group) {
  auto span = startSpan(ctx, "manager.update_calvoxs");
  // Read once for the whole cycle: each entry looks them up.
  auto usersInCall = getActiveCallUsers();
  wanted shouldRun = getShouldRun(span.ctx, usersInCall);
  auto runningAll = runningInAllLocations(span.ctx);
  span.Attr("should.run.count", static_cast<int64_t>(shouldRun.configs.size()), "running.all.count",
            static_cast<int64_t>(runningAll.size()), "in.call.count", static_cast<int64_t>(usersInCall.size()));
  int stopped = stopCalVoxs(span.ctx, &shouldRun, usersInCall);
  int queued = startCalVoxs(span.ctx, shouldRun, runningAll, group);
  // Each start that succeeds asks for an alive write of its own when it ends.
  span.Attr("changes", static_cast<int64_t>(stopped), "starts.queued", static_cast<int64_t>(queued));
  if (stopped > 0) {
    span.span->AddEvent("sending keepalive");
    deps_.sendKeepAlive(span.ctx);
  }
  span.Ok("update complete");
  return queued;
}

Reconciler::wanted Reconciler::getShouldRun(const base::Context& ctx, const NameSet& usersInCall) {
  auto span = startSpan(ctx, "manager.get_should_run");
  wanted out;
  auto names = deps_.config->CalVox.BlacklistNames();
  cycleFacts facts{usersInCall, NameSet(names.begin(), names.end()), deps_.config->CalVox.Location};
  auto bucket = deps_.router ? deps_.router->GetSoftphonesBucket() : nullptr;
  types::TextMap phones = bucket ? bucket->Get() : types::TextMap();
  span.Attr("phones.total", static_cast<int64_t>(phones.size()));
  int64_t mine = 0, other = 0;
  std::map<std::string, parsedEntry> next;
  for (const auto& [key, value] : phones) {
    bool want = false;
    auto cfg = processPhone(span.ctx, parseEntry(span.ctx, key, value, next), key, facts, want);
    if (!cfg.ok()) continue;
    if (want) {
      // The entries come in key order: each goes in at the end.
      out.configs.emplace_hint(out.configs.end(), key, std::move(*cfg));
      out.values.emplace_hint(out.values.end(), key, value);
      ++mine;
    } else {
      ++other;
    }
  }
  parsed_.swap(next);  // entries gone are forgotten
  forgetBackoffs(phones);
  span.Attr("mine.count", mine, "other.count", other);
  span.Ok("detection complete");
  return out;
}

void Reconciler::forgetBackoffs(const types::TextMap& phones) {
  for (auto it = backoff_.begin(); it != backoff_.end();) {
    auto p = phones.find(it->first);
    if (p == phones.end() || p->second != it->second.value) {
      it = backoff_.erase(it);
    } else {
      ++it;
    }
  }
}

Reconciler::parsedEntry& Reconciler::parseEntry(const base::Context& ctx, const std::string& key,
                                                const std::string& value, std::map<std::string, parsedEntry>& next) {
  // The entries come in key order: each goes in at the end.
  auto known = parsed_.find(key);
  if (known != parsed_.end() && known->second.value == value) {
    return next.emplace_hint(next.end(), key, std::move(known->second))->second;
  }
  parsedEntry e;
  e.value = value;
  e.userName = utils::DecodeUsername(key);
  e.cfg = getSipConfig(ctx, key, e.userName, value);
  return next.emplace_hint(next.end(), key, std::move(e))->second;
}

base::Result<std::shared_ptr<types::SipConfig>> Reconciler::processPhone(const base::Context& ctx,
                                                                         const parsedEntry& entry,
                                                                         const std::string& key, cycleFacts& facts,
                                                                         bool& want) {
  auto span = startSpan(ctx, "manager.process_phone", base::Attrs("user.hash", key));
  const std::string& userName = entry.userName;
  span.Attr("user.name", userName);
  const auto& cfg = entry.cfg;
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
    want = true;
    return cfg;
  }
  bool mine = deps_.router && facts.runLocation(*deps_.router, (*cfg)->Location) == facts.location;
  span.Attr("in.my.location", mine);
  span.Ok(mine ? "should run here" : "different location");
  want = mine;
  return cfg;
}

base::Result<std::shared_ptr<types::SipConfig>> Reconciler::getSipConfig(const base::Context& ctx,
                                                                         const std::string& key,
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
    if (info.ok() && info->Host.empty()) info = base::New("softphone entry has no host");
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
  cfg->Expires = deps_.config->Sip.RegistrationExpire;
  span.Attr("sip.host", cfg->Host, "sip.port", cfg->Port, "sip.location", cfg->Location, "sip.type", cfg->Type);
  span.Ok("config created");
  return cfg;
}

// ---------------------------------------------------------------- stops

int Reconciler::stopCalVoxs(const base::Context& ctx, const wanted* shouldRun, const NameSet& usersInCall) {
  auto span = startSpan(ctx, "manager.stop_calvoxs");
  // The running softphones not wanted here: a steady cycle copies none.
  std::vector<std::pair<std::string, std::shared_ptr<types::CalVox>>> unwanted;
  size_t running = 0;
  {
    base::ReaderLock lk(calVoxsMu_);
    running = calVoxs_.size();
    for (const auto& [key, cv] : calVoxs_) {
      if (!shouldRun || !shouldRun->configs.count(key)) unwanted.emplace_back(key, cv);
    }
  }
  span.Attr("running.count", static_cast<int64_t>(running));
  int stopped = 0;
  // An unregistration is a round trip to the PBX: the stops run side by side,
  // as the starts do, and the step ends when all have.
  base::WaitGroup stops;
  for (const auto& [key, cv] : unwanted) {
    if (shouldRun) {
      std::string userName = utils::DecodeUsername(key);
      if (contains(usersInCall, userName)) {
        log_.Info("User is in call, not stopping calVox", "userHash", key, "username", userName);
        continue;
      }
    }
    // Whoever takes it out of the running set stops it (a restart may race a
    // cycle).
    if (!takeCalVox(key, cv)) continue;
    stops.Add();
    // A stop keeps its slot, but no thread, while the PBX answers its
    // unregistration.
    stopLimiter_->RunHeld([this, ctx = span.ctx, phone = cv, &stops](base::Limiter::Release release) {
      stopSoftphoneThen(ctx, phone, [release = std::move(release), &stops] {
        release();
        stops.Done();
      });
    });
    ++stopped;
  }
  stops.Wait();
  span.Attr("stopped.count", static_cast<int64_t>(stopped));
  span.Ok("stop complete");
  return stopped;
}

void Reconciler::stopSoftphone(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv) {
  base::AwaitCallback([&](std::function<void()> done) { stopSoftphoneThen(ctx, cv, std::move(done)); });
}

void Reconciler::stopSoftphoneThen(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                   std::function<void()> done) {
  cv->StopThen(ctx, [this, cv, done = std::move(done)] {
    ports_.Release(cv);  // only now is its socket closed
    if (deps_.stopped) deps_.stopped();
    done();
  });
}

bool Reconciler::TakeAndStop(const base::Context& ctx, const std::string& userHash,
                             const std::shared_ptr<types::CalVox>& cv) {
  if (!takeCalVox(userHash, cv)) return false;
  stopSoftphone(ctx, cv);
  return true;
}

void Reconciler::StopAll(const base::Context& ctx) {
  // Touches nothing of the cycle sequence's: after Close it runs on the
  // caller's thread.
  stopCalVoxs(ctx, nullptr, {});
}

base::Result<void> Reconciler::Restart(const base::Context& ctx, const std::string& userHash) {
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
  // Out of the running set first: a cycle running meanwhile finds it gone and
  // leaves its stop to this restart.
  TakeAndStop(span.ctx, userHash, cv);
  // The request waits for no other user's start.
  Cycle(span.ctx, false);
  span.Ok("restart complete");
  return {};
}

// ---------------------------------------------------------------- starts

int Reconciler::startCalVoxs(const base::Context& ctx, const wanted& shouldRun,
                             const NameSet& runningCalVoxsInAllLocations, const std::shared_ptr<startGroup>& group) {
  auto span = startSpan(ctx, "manager.start_calvoxs",
                        base::Attrs("should.run.count", static_cast<int64_t>(shouldRun.configs.size()),
                                    "running.all.count", static_cast<int64_t>(runningCalVoxsInAllLocations.size())));
  dropQueuedStarts(&shouldRun);
  int queued = 0, skipped = 0;
  for (const auto& [key, cfg] : shouldRun.configs) {
    if (!shouldStart(key, *cfg, runningCalVoxsInAllLocations)) {
      ++skipped;
      continue;
    }
    auto job = std::make_shared<startJob>();
    job->key = key;
    job->cfg = cfg;
    auto value = shouldRun.values.find(key);
    if (value != shouldRun.values.end()) job->value = value->second;
    std::tie(job->ctx, job->cancel) = base::WithCancel(span.ctx);
    job->group = group;
    queueStart(std::move(job));
    ++queued;
  }
  span.Attr("started.count", static_cast<int64_t>(queued), "skipped.count", static_cast<int64_t>(skipped));
  span.Ok("start complete");
  return queued;
}

void Reconciler::dropQueuedStarts(const wanted* keep) {
  for (auto it = starting_.begin(); it != starting_.end();) {
    auto& job = it->second;
    if ((keep && keep->configs.count(it->first)) || !job->claim(startJob::kQueued, startJob::kDropped)) {
      ++it;
      continue;
    }
    job->group->pending.Done();
    it = starting_.erase(it);
  }
}

bool Reconciler::shouldStart(const std::string& key, const types::SipConfig& cfg, const NameSet& runningElsewhere) {
  if (starting_.count(key)) return false;  // queued or in flight already
  {
    base::ReaderLock lk(calVoxsMu_);
    if (calVoxs_.count(key)) return false;
  }
  if (contains(runningElsewhere, cfg.UserName)) {
    log_.Debug("CalVox already running in another location", "userName", cfg.UserName, "userHash", key);
    return false;
  }
  auto it = backoff_.find(key);
  if (it != backoff_.end() && base::Now() < it->second.retryAt) {
    log_.Debug("CalVox start postponed after a failed start", "userName", cfg.UserName, "retryIn",
               std::chrono::duration_cast<std::chrono::seconds>(it->second.retryAt - base::Now()));
    return false;
  }
  return true;
}

void Reconciler::queueStart(std::shared_ptr<startJob> job) {
  job->group->pending.Add();
  starting_[job->key] = job;
  // A start keeps its slot until the PBX has answered, holding no thread
  // while it waits for it.
  startLimiter_->RunHeld([weak = weak_from_this(), job](base::Limiter::Release release) {
    if (auto self = weak.lock()) return self->runStart(job, std::move(release));
    if (job->claim(startJob::kQueued, startJob::kDropped)) job->group->pending.Done();  // nobody left to start it
    release();
  });
}

void Reconciler::runStart(const std::shared_ptr<startJob>& job, base::Limiter::Release release) {
  if (!job->claim(startJob::kQueued, startJob::kRunning)) return release();  // dropped while it waited
  std::vector<int64_t> excluded;
  const int64_t reserved = ports_.Reserve(excluded);
  startAndAddCalVox(
      job->ctx, job, excluded, reserved,
      [self = shared_from_this(), job, reserved, release = std::move(release)](base::Result<bool> outcome) {
        self->ports_.Unreserve(reserved);
        release();
        // The alive entry lists the new softphone at once; one
        // write stands for a burst of starts.
        if (outcome.ok() && *outcome && self->deps_.signalKeepAlive) self->deps_.signalKeepAlive();
        self->seq_->Post([self, job, outcome = std::move(outcome)] { self->startEnded(job, outcome); });
      });
}

void Reconciler::startEnded(const std::shared_ptr<startJob>& job, const base::Result<bool>& outcome) {
  auto it = starting_.find(job->key);
  if (it != starting_.end() && it->second == job) starting_.erase(it);
  if (outcome.ok()) {
    backoff_.erase(job->key);
    if (*outcome) job->group->started.fetch_add(1);
  } else {
    // Not on every cycle: a wrong password retried without pause can get the
    // account locked at the PBX.
    auto& b = backoff_[job->key];
    b.delay = b.delay <= base::Duration::zero() ? deps_.options.startRetryFirst
                                                : std::min(b.delay * 2, deps_.options.startRetryMax);
    b.retryAt = base::Now() + b.delay;
    b.value = job->value;
    log_.Warn("CalVox start failed, retrying later", "userName", job->cfg->UserName, "error", outcome.error(),
              "retryIn", std::chrono::duration_cast<std::chrono::seconds>(b.delay));
  }
  job->group->pending.Done();
  if (startsIdle_ && starting_.empty()) startsIdle_->Set();
}

void Reconciler::startAndAddCalVox(const base::Context& ctx, const std::shared_ptr<startJob>& job,
                                   const std::vector<int64_t>& excluded, int64_t sipPort, StartDone done) {
  const auto& cfg = job->cfg;
  auto span = std::make_shared<Manager::Span>(
      startSpan(ctx, "manager.start_and_add_calvox", base::Attrs("user.name", cfg->UserName, "user.hash", job->key)));
  const std::string& location = deps_.config->CalVox.Location;
  log_.Info("Starting CalVox", "userName", cfg->UserName, "location", location);
  startCalvox(
      span->ctx, cfg, excluded, sipPort,
      [self = shared_from_this(), job, span, done = std::move(done)](base::Result<std::shared_ptr<types::CalVox>> cv) {
        if (!cv.ok()) {
          span->Fail(cv.error());
          return done(cv.error());
        }
        done(self->addStarted(span->ctx, *job, *cv, *span));
      });
}

base::Result<bool> Reconciler::addStarted(const base::Context& ctx, const startJob& job,
                                          const std::shared_ptr<types::CalVox>& cv, Manager::Span& span) {
  const auto& cfg = job.cfg;
  auto add = startSpan(ctx, "manager.add_calvox", base::Attrs("user.name", cfg->UserName, "user.hash", job.key));
  if (tryAddCalVox(job.key, cv)) {
    ports_.Record(cv);
    log_.Info("Successfully started CalVox", "userName", cfg->UserName, "location", deps_.config->CalVox.Location,
              "hash", job.key);
    add.Ok("added");
    span.Ok("calvox started and added");
    return true;
  }
  log_.Debug("CalVox already started by another task, stopping this one", "hash", job.key);
  cv->Stop(ctx);
  add.Ok("duplicate, stopped");
  span.Ok("calvox already exists");
  return false;
}

void Reconciler::startCalvox(const base::Context& ctx, std::shared_ptr<const types::SipConfig> cfg,
                             const std::vector<int64_t>& excluded, int64_t sipPort, CalVoxDone done) {
  auto span =
      std::make_shared<Manager::Span>(startSpan(ctx, "manager.start_calvox", base::Attrs("user.name", cfg->UserName)));
  auto cv = createCalVox(cfg, sipPort);
  if (!cv.ok()) {
    span->Fail(cv.error());
    return done(cv.error());
  }
  (*cv)->OnCallStateChange([signal = deps_.signalKeepAlive](const std::shared_ptr<types::SipCall>&) {
    if (signal) signal();
  });
  span->Attr("excluded.ports", excluded);
  auto started = *cv;
  started->StartThen(span->ctx, excluded, [span, started, done = std::move(done)](base::Result<void> st) {
    if (!st.ok()) {
      span->Fail(st.error());
      started->Stop(span->ctx);
      return done(st.error());
    }
    span->Ok("calvox started");
    done(started);
  });
}

base::Result<std::shared_ptr<types::CalVox>> Reconciler::createCalVox(std::shared_ptr<const types::SipConfig> cfg,
                                                                      int64_t sipPort) {
  auto span = startSpan(base::Context::Background(), "manager.create_calvox", base::Attrs("user.name", cfg->UserName));
  auto log = logging::GetLogger(cfg->UserName, utils::MakeUserHash(cfg->UserName));
  const auto& f = deps_.factories;
  std::shared_ptr<types::SipStack> stack;
  {
    auto ss =
        startSpan(base::Context::Background(), "manager.create_sip_stack", base::Attrs("user.name", cfg->UserName));
    types::SipStackConfig sc;
    sc.Log = log;
    sc.SipConfig = cfg;
    sc.Network = deps_.network;
    sc.SipPort = sipPort;
    sc.SipFactory = f.NewFactory ? f.NewFactory(log) : nullptr;
    auto made = f.NewSipStack ? f.NewSipStack(sc)
                              : base::Result<std::shared_ptr<types::SipStack>>(base::New("no SIP stack factory"));
    if (!made.ok()) {
      ss.Fail(made.error());
      span.Fail(made.error());
      return made.error();
    }
    stack = *made;
    ss.Ok("sip stack created");
  }
  auto owner = deps_.owner ? deps_.owner() : nullptr;
  auto cv = f.NewCalVox ? f.NewCalVox(log, stack, owner) : nullptr;
  if (!cv) {
    auto err = base::New("failed to create calVox");
    span.Fail(err);
    return err;
  }
  span.Ok("calvox created");
  return cv;
}

// ---------------------------------------------------------------- stop

void Reconciler::Close() {
  setStopping();
  // After the cycle in flight: it queues nothing more.
  auto idle = seq_->PostAndWait([this] {
    closed_ = true;
    startsIdle_ = std::make_shared<base::Signal>();
    // The queued ones first: a start cancelled before would hand its slot to
    // one of them.
    dropQueuedStarts(nullptr);
    // Those in flight end soon and report here.
    for (auto& [key, job] : starting_) job->cancel();
    if (starting_.empty()) startsIdle_->Set();
    return startsIdle_;
  });
  idle->Wait();
}

}  // namespace calvox::manager
