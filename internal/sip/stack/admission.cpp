// Which requests the stack serves. Every port the stack listens on is
// reachable by strangers, so a request outside every dialog of this stack
// (a new INVITE above all) is served only when it comes from the PBX the
// stack registers with, compared by IP address (a PBX may send from another
// port than the one it registers on). The far end of a call without a
// recorded route sends its in-dialog requests from its own address: those
// are served when they match a live dialog of this stack. The rest is
// dropped on the read task without an answer or a transaction, counted, and
// logged now and then.
#include <algorithm>

#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/stack_internal.hpp"
#include "pkg/base/log_limit.hpp"
#include "pkg/braxo/sip/resolver.hpp"
#include "pkg/braxo/sip/sip.hpp"

namespace calvox::sip::stack {

namespace bsip = braxo::sip;

namespace {

// The IP of a "host:port" or "[v6]:port" text; invalid when it has none.
base::IpAddr hostIP(std::string_view hostPort) {
  size_t colon = hostPort.rfind(':');
  std::string_view host = colon == std::string_view::npos ? hostPort : hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = base::IpAddr::Parse(host);
  return ip ? ip->Unmap() : base::IpAddr();
}

void addOnce(std::vector<base::IpAddr>& addrs, const base::IpAddr& ip) {
  if (ip.IsValid() && std::find(addrs.begin(), addrs.end(), ip) == addrs.end()) addrs.push_back(ip);
}

}  // namespace

namespace {
std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}
}  // namespace

bool Stack::pbxIsIpLiteral() const { return base::IpAddr::Parse(unbracketed(config_->Host)).has_value(); }

void Stack::resolvePbx(const base::Context& ctx) {
  std::string_view host = unbracketed(config_->Host);
  std::vector<base::IpAddr> addrs;
  if (auto ip = base::IpAddr::Parse(host)) {
    addOnce(addrs, ip->Unmap());
  } else if (auto ips = bsip::DefaultResolver()->LookupIPAddr(ctx, std::string(host)); ips.ok()) {
    for (const auto& ip : *ips) addOnce(addrs, ip.Unmap());
  }
  // A failed lookup keeps the addresses known so far; the exchange adds the
  // one it was sent to (notePbxDestination).
  if (addrs.empty()) return;
  base::WriterLock lk(mu_);
  pbxAddrs_ = std::move(addrs);
}

void Stack::notePbxDestination(const bsip::Request& req) {
  base::IpAddr ip = hostIP(req.Destination());
  if (!ip.IsValid()) return;
  base::WriterLock lk(mu_);
  addOnce(pbxAddrs_, ip);
}

bool Stack::fromPbx(const bsip::Request& req) {
  base::IpAddr ip = hostIP(req.Source());
  if (!ip.IsValid()) return false;
  base::ReaderLock lk(mu_);
  return std::find(pbxAddrs_.begin(), pbxAddrs_.end(), ip) != pbxAddrs_.end();
}

bool Stack::inLiveDialog(const bsip::Request& req) {
  // A request that opens a dialog has no To tag.
  auto to = req.To();
  if (!to || !to->Params.Has("tag")) return false;
  if (auto dialogs = GetServerDialog(); dialogs && dialogs->MatchDialogRequest(req).ok()) return true;
  auto cid = req.CallID();
  if (!cid) return false;
  std::shared_ptr<types::SipCall> call;
  {
    base::ReaderLock lk(mu_);
    auto it = calls_.find(cid->Text());
    if (it == calls_.end()) return false;
    call = it->second;
  }
  return internal::inCallDialog(call, req);
}

bool Stack::admitRequest(const bsip::Request& req) {
  if (fromPbx(req) || inLiveDialog(req)) return true;
  uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  static base::LogLimit strangers;
  strangers.Warn(log_, "Dropped request from unknown source", "method", req.Method, "source", req.Source(), "dropped",
                 n);
  return false;
}

uint64_t Stack::DroppedRequests() const { return dropped_.load(std::memory_order_relaxed); }

}  // namespace calvox::sip::stack
