#include "internal/router/router.hpp"

#include <algorithm>

#include "pkg/base/mutex.hpp"
#include "pkg/base/strings.hpp"

namespace calvox::router {

base::Result<ParsedAddr> ParseAddr(std::string_view s) {
  auto fail = [&](std::string_view why) { return base::New("ParseAddr(" + base::Quote(s) + "): " + std::string(why)); };
  if (s.empty()) return fail("unable to parse IP");
  ParsedAddr out;
  std::string_view addr = s;
  auto pct = s.find('%');
  if (pct != std::string_view::npos) {
    addr = s.substr(0, pct);
    out.zone = std::string(s.substr(pct + 1));
    if (addr.find(':') == std::string_view::npos) return fail("IPv4 address with zone");
    if (out.zone.empty()) return fail("zone must be a non-empty string");
  }
  auto ip = base::IpAddr::Parse(addr);
  if (!ip) return fail("unable to parse IP");
  out.ip = *ip;
  return out;
}

Router::Router(base::Logger log, std::shared_ptr<types::Bucket> routing, std::shared_ptr<types::Bucket> softphones,
               std::shared_ptr<types::Bucket> alive, base::Duration aliveMaxAge)
    : routingBucket_(std::move(routing)),
      softphonesBucket_(std::move(softphones)),
      aliveBucket_(std::move(alive)),
      aliveMaxAge_(aliveMaxAge),
      log_(std::move(log)) {}

std::shared_ptr<Router> NewRouter(base::Logger log, std::shared_ptr<types::Bucket> routing,
                                  std::shared_ptr<types::Bucket> softphones, std::shared_ptr<types::Bucket> alive,
                                  base::Duration aliveMaxAge) {
  return std::make_shared<Router>(std::move(log), std::move(routing), std::move(softphones), std::move(alive),
                                  aliveMaxAge);
}

bool Router::isValidRouteFormat(std::string_view value) {
  return base::HasPrefix(value, "[") && base::HasSuffix(value, "]");
}

std::vector<std::string> Router::parseLocations(std::string_view value) {
  auto isBracket = [](char c) { return c == '[' || c == ']'; };
  while (!value.empty() && isBracket(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBracket(value.back())) value.remove_suffix(1);
  std::vector<std::string> out;
  for (auto piece : base::Split(value, ",")) {
    auto name = base::TrimSpace(piece);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

void Router::sortMatchesByPrefixLength(std::vector<routeMatch>& matches) {
  std::stable_sort(matches.begin(), matches.end(),
                   [](const routeMatch& a, const routeMatch& b) { return a.prefixLen > b.prefixLen; });
}

std::optional<routeMatch> Router::parseRouteEntry(const std::string& key, const std::string& value,
                                                  const ParsedAddr& addr, std::string& malformed) {
  if (!isValidRouteFormat(value)) {
    malformed = "value is not a bracketed location list";
    return std::nullopt;
  }
  auto prefix = base::IpPrefix::Parse(key);
  if (!prefix.ok()) {
    malformed = "key is not an IP prefix";
    return std::nullopt;
  }
  // Same family only; a zoned address lies in no prefix.
  if (!addr.zone.empty() || !prefix->Contains(addr.ip)) return std::nullopt;
  auto locations = parseLocations(value);
  if (locations.empty()) {
    malformed = "value names no location";
    return std::nullopt;
  }
  return routeMatch{prefix->Bits(), std::move(locations)};
}

void Router::noteMalformed(const std::string& key, const std::string& value, const std::string& reason) {
  {
    base::MutexLock lk(reportedMu_);
    if (reported_.size() >= 1024) reported_.clear();
    if (!reported_.insert(key + '\0' + value).second) return;
  }
  log_.Warn("skipping malformed routing entry", "key", key, "value", value, "reason", reason);
}

std::vector<routeMatch> Router::findRoutingMatches(const ParsedAddr& addr) {
  std::vector<routeMatch> matches;
  if (!routingBucket_) return matches;
  for (const auto& [key, value] : routingBucket_->Get()) {
    std::string malformed;
    if (auto m = parseRouteEntry(key, value, addr, malformed)) {
      matches.push_back(std::move(*m));
    } else if (!malformed.empty()) {
      noteMalformed(key, value, malformed);
    }
  }
  sortMatchesByPrefixLength(matches);
  return matches;
}

std::string Router::findAliveLocation(const std::vector<routeMatch>& matches) {
  if (!aliveBucket_) return "";
  auto alive = aliveBucket_->GetKeyTimes();  // the values (user lists) are not needed
  auto now = base::WallClock::now();
  for (const auto& m : matches) {
    for (const auto& loc : m.locations) {
      auto it = alive.find(loc);
      if (it != alive.end() && types::IsFreshEntry(types::BucketEntry{"", it->second}, aliveMaxAge_, now)) return loc;
    }
  }
  return "";
}

std::string Router::GetRunLocation(const std::string& ip) {
  auto addr = ParseAddr(ip);
  if (!addr.ok()) {
    log_.Warn("invalid ip address", "ip", ip, "error", addr.error());
    return "";
  }
  auto matches = findRoutingMatches(*addr);
  if (matches.empty()) {
    log_.Warn("no routing matches found", "ip", ip);
    return "";
  }
  std::string loc = findAliveLocation(matches);
  if (loc.empty()) log_.Warn("no alive locations found", "ip", ip);
  return loc;
}

namespace {

// The default text forms of a list ("[a b]") and of a table ("map[k:v k2:v2]",
// keys in order).
std::string listText(const std::vector<std::string>& items) { return "[" + base::Join(items, " ") + "]"; }

std::string mapText(const types::TextMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace

void Router::LogState() {
  std::vector<std::string> userHashes;
  if (softphonesBucket_) {
    for (const auto& [k, v] : softphonesBucket_->Get()) userHashes.push_back(k);
  }
  log_.Debug("softphonesBucket bucket state", "state", listText(userHashes));
  log_.Debug("routing bucket state", "state", mapText(routingBucket_ ? routingBucket_->Get() : types::TextMap()));
  log_.Debug("aliveBucket bucket state", "state", mapText(aliveBucket_ ? aliveBucket_->Get() : types::TextMap()));
}

}  // namespace calvox::router
