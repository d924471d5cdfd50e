// Reconciliation: which softphones run here, starting and stopping them.
#include "internal/logging/logging.hpp"
#include "internal/manager/manager.hpp"
#include "internal/manager/manager_internal.hpp"
#include "internal/utils/entries.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/timer.hpp"

namespace calvox::manager {

using internal::contains;

// The entries wanted here in one cycle, with the value each was read from.
struct Manager::Wanted {
  std::map<std::string, std::shared_ptr<types::SipConfig>> configs;
  std::map<std::string, std::string> values;
};

void Manager::ManageCalVoxs(const base::Context& ctx) {
  auto span = startSpan(ctx, "manager.manage_calvoxs");
  if (getStopping()) {
    span.Attr("stopping", true);
    span.Ok("stopping");
    return;
  }
  std::unique_lock<std::mutex> cycle(manageMu_, std::try_to_lock);
  if (!cycle.owns_lock()) {
    span.Attr("already.running", true);
    span.Ok("already running");
    log_.Debug("ManageCalVoxs already running, skipping this cycle");
    return;
  }
  // Stop may have run while this cycle waited for nothing but the check above.
  if (getStopping()) {
    span.Attr("stopping", true);
    span.Ok("stopping");
    return;
  }
  bool ready;
  {
    auto rr = startSpan(span.ctx, "manager.is_router_ready");
    ready = router_ && router_->GetSoftphonesBucket();
    rr.Attr("ready", ready);
    rr.Ok(ready ? "ready" : "not ready");
  }
  if (!ready) {
    log_.Warn("Router or softphonesBucket not initialized, skipping manage");
    span.Attr("router.ready", false);
    span.Ok("router not ready");
    return;
  }
  span.Attr("router.ready", true);
  updateCalVoxs(span.ctx);
  size_t running;
  {
    std::shared_lock<std::shared_mutex> lk(calVoxsMu_);
    running = calVoxs_.size();
  }
  if (running == 0) log_.Warn("no running calVoxs");
  span.Ok("manage complete");
}

void Manager::updateCalVoxs(const base::Context& ctx) {
  auto span = startSpan(ctx, "manager.update_calvoxs");
  Wanted shouldRun = getShouldRun(span.ctx);
  auto runningAll = getRunningCalVoxsInAllLocations(span.ctx);
  auto usersInCall = getActiveCallUsers();
  span.Attr("should.run.count", static_cast<int64_t>(shouldRun.configs.size()), "running.all.count",
            static_cast<int64_t>(runningAll.size()), "in.call.count", static_cast<int64_t>(usersInCall.size()));
  int stopped = stopCalVoxs(span.ctx, &shouldRun, usersInCall);
  int started = startCalVoxs(span.ctx, shouldRun, runningAll);
  int changes = stopped + started;
  span.Attr("changes", static_cast<int64_t>(changes));
  if (changes > 0) {
    span.span->AddEvent("sending keepalive");
    SendKeepAlive(span.ctx);
  }
  span.Ok("update complete");
}

Manager::Wanted Manager::getShouldRun(const base::Context& ctx) {
  auto span = startSpan(ctx, "manager.get_should_run");
  Wanted out;
  auto usersInCall = getActiveCallUsers();
  auto blacklist = GetBlacklist();
  auto bucket = router_ ? router_->GetSoftphonesBucket() : nullptr;
  types::TextMap phones = bucket ? bucket->Get() : types::TextMap();
  span.Attr("phones.total", static_cast<int64_t>(phones.size()));
  int64_t mine = 0, other = 0;
  for (const auto& [key, value] : phones) {
    bool wanted = false;
    auto cfg = processPhone(span.ctx, key, value, usersInCall, blacklist, wanted);
    if (!cfg.ok()) continue;
    if (wanted) {
      out.configs[key] = *cfg;
      out.values[key] = value;
      ++mine;
    } else {
      ++other;
    }
  }
  {
    // A changed or deleted entry gets a fresh start: its back-off goes.
    std::lock_guard<std::mutex> lk(backoffMu_);
    for (auto it = backoff_.begin(); it != backoff_.end();) {
      auto p = phones.find(it->first);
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

base::Result<std::shared_ptr<types::SipConfig>> Manager::processPhone(const base::Context& ctx, const std::string& key,
                                                                      const std::string& value,
                                                                      const std::vector<std::string>& usersInCall,
                                                                      const std::vector<std::string>& blacklist,
                                                                      bool& wanted) {
  auto span = startSpan(ctx, "manager.process_phone", base::Attrs("user.hash", key));
  std::string userName = utils::DecodeUsername(key);
  span.Attr("user.name", userName);
  auto cfg = getSipConfig(span.ctx, key, value);
  if (!cfg.ok()) {
    span.Fail(cfg.error());
    log_.Error("Failed to get calVox info", "err", cfg.error(), "userHash", key);
    return base::New("failed to get calVox info");
  }
  if (contains(blacklist, userName)) {
    span.Attr("blacklisted", true);
    span.Error("blacklisted");
    log_.Warn("Skipping blacklisted calVox", "userHash", key, "userName", userName);
    return base::New("blacklisted");
  }
  if (contains(usersInCall, userName)) {
    span.Attr("in.call", true);
    span.Ok("user in call");
    wanted = true;
    return cfg;
  }
  bool mine = router_ && router_->GetRunLocation((*cfg)->Location) == GetLocation();
  span.Attr("in.my.location", mine);
  span.Ok(mine ? "should run here" : "different location");
  wanted = mine;
  return cfg;
}

base::Result<std::shared_ptr<types::SipConfig>> Manager::getSipConfig(const base::Context& ctx, const std::string& key,
                                                                      const std::string& value) {
  auto span = startSpan(ctx, "manager.get_sip_config", base::Attrs("user.hash", key));
  base::Result<utils::PhoneInfo> info = base::New("unread");
  {
    auto read = startSpan(span.ctx, "manager.get_calvox_info");
    info = utils::ParsePhoneInfo(value);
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
  cfg->UserName = utils::DecodeUsername(key);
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

int Manager::stopCalVoxs(const base::Context& ctx, const Wanted* shouldRun,
                         const std::vector<std::string>& usersInCall) {
  auto span = startSpan(ctx, "manager.stop_calvoxs");
  auto running = GetRunningCalVoxs();
  span.Attr("running.count", static_cast<int64_t>(running.size()));
  int stopped = 0;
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
    stopSoftphone(span.ctx, key, cv);
    ++stopped;
  }
  span.Attr("stopped.count", static_cast<int64_t>(stopped));
  span.Ok("stop complete");
  return stopped;
}

int Manager::startCalVoxs(const base::Context& ctx, const Wanted& shouldRun,
                          const std::vector<std::string>& runningCalVoxsInAllLocations) {
  auto span = startSpan(ctx, "manager.start_calvoxs",
                        base::Attrs("should.run.count", static_cast<int64_t>(shouldRun.configs.size()),
                                    "running.all.count", static_cast<int64_t>(runningCalVoxsInAllLocations.size())));
  int started = 0, skipped = 0;
  int64_t expires = GetConfig()->Sip.RegistrationExpire;
  for (const auto& [key, cfg] : shouldRun.configs) {
    bool start = true;
    {
      std::shared_lock<std::shared_mutex> lk(calVoxsMu_);
      if (calVoxs_.count(key)) {
        start = false;
      } else if (contains(runningCalVoxsInAllLocations, cfg->UserName)) {
        log_.Debug("CalVox already running in another location", "userName", cfg->UserName, "userHash", key);
        start = false;
      }
    }
    if (start) {
      std::lock_guard<std::mutex> lk(backoffMu_);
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
    auto value = shouldRun.values.find(key);
    if (startAndAddCalVox(span.ctx, key, cfg, value == shouldRun.values.end() ? "" : value->second)) ++started;
  }
  span.Attr("started.count", static_cast<int64_t>(started), "skipped.count", static_cast<int64_t>(skipped));
  span.Ok("start complete");
  return started;
}

bool Manager::startAndAddCalVox(const base::Context& ctx, const std::string& key, std::shared_ptr<types::SipConfig> cfg,
                                const std::string& entryValue) {
  auto span = startSpan(ctx, "manager.start_and_add_calvox", base::Attrs("user.name", cfg->UserName, "user.hash", key));
  log_.Info("Starting CalVox", "userName", cfg->UserName, "location", GetLocation());
  auto cv = startCalvox(span.ctx, cfg);
  if (!cv.ok()) {
    span.Fail(cv.error());
    // Not on every cycle: a wrong password retried without pause can get the
    // account locked at the PBX.
    std::lock_guard<std::mutex> lk(backoffMu_);
    auto& b = backoff_[key];
    b.delay =
        b.delay <= base::Duration::zero() ? options_.startRetryFirst : std::min(b.delay * 2, options_.startRetryMax);
    b.retryAt = base::Now() + b.delay;
    b.value = entryValue;
    log_.Warn("CalVox start failed, retrying later", "userName", cfg->UserName, "error", cv.error(), "retryIn",
              std::chrono::duration_cast<std::chrono::seconds>(b.delay));
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(backoffMu_);
    backoff_.erase(key);
  }
  auto add = startSpan(span.ctx, "manager.add_calvox", base::Attrs("user.name", cfg->UserName, "user.hash", key));
  if (tryAddCalVox(key, *cv)) {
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
                                                                  std::shared_ptr<const types::SipConfig> cfg) {
  auto span = startSpan(ctx, "manager.start_calvox", base::Attrs("user.name", cfg->UserName));
  auto cv = createCalVox(cfg);
  if (!cv.ok()) {
    span.Fail(cv.error());
    return cv.error();
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  (*cv)->OnCallStateChange([weak](const std::shared_ptr<types::SipCall>& call) {
    if (auto self = weak.lock()) self->signalKeepAlive(call);
  });
  auto excluded = GetUsedSipPorts();
  span.Attr("excluded.ports", excluded);
  auto st = (*cv)->Start(span.ctx, excluded);
  if (!st.ok()) {
    span.Fail(st.error());
    (*cv)->Stop(span.ctx);
    return st.error();
  }
  span.Ok("calvox started");
  return cv;
}

base::Result<std::shared_ptr<types::CalVox>> Manager::createCalVox(std::shared_ptr<const types::SipConfig> cfg) {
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
  auto cv = factories_.NewCalVox ? factories_.NewCalVox(log, stack, shared_from_this()) : nullptr;
  if (!cv) {
    auto err = base::New("failed to create calVox");
    span.Fail(err);
    return err;
  }
  span.Ok("calvox created");
  return cv;
}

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
  ManageCalVoxs(span.ctx);
  span.Ok("restart complete");
  return {};
}

}  // namespace calvox::manager
