#pragma once
// Decides at which location a user's softphone runs. The routing bucket maps
// IP prefixes to bracketed, comma-separated lists of candidate locations
// ("10.0.0.0/8" = "[prague, brno]"); the alive bucket holds one key per
// running location. The answer for an address is the first listed location
// that is alive, taking the matching prefixes from the most specific down.
// A location counts as alive while its alive entry is no older than the
// router's maximum age by the server's time of the entry: the server does not
// tell watchers that an entry expired, so a location that crashed would keep
// its users for ever otherwise.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/types/bus.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/netaddr.hpp"

namespace calvox::router {

// One matching routing entry.
struct routeMatch {
  int prefixLen = 0;
  std::vector<std::string> locations;
};

// An address as the router reads it: IPv4 or IPv6, with an optional zone on
// IPv6 ("fe80::1%eth0"). IPv4-mapped IPv6 addresses stay IPv6.
struct ParsedAddr {
  base::IpAddr ip;
  std::string zone;
};
base::Result<ParsedAddr> ParseAddr(std::string_view s);

class Router : public types::Router {
 public:
  // aliveMaxAge: how old an alive entry may be and still count (twice the
  // keep-alive interval); zero or less: any age.
  Router(base::Logger log, std::shared_ptr<types::Bucket> routing, std::shared_ptr<types::Bucket> softphones,
         std::shared_ptr<types::Bucket> alive, base::Duration aliveMaxAge = base::Duration::zero());

  std::shared_ptr<types::Bucket> GetAliveBucket() override { return aliveBucket_; }
  std::shared_ptr<types::Bucket> GetRoutingBucket() override { return routingBucket_; }
  // The location serving ip, or "" (with one WARN record) when none does.
  std::string GetRunLocation(const std::string& ip) override;
  std::shared_ptr<types::Bucket> GetSoftphonesBucket() override { return softphonesBucket_; }

  // Writes the three buckets' state at DEBUG (the softphones bucket by its
  // keys only: its values carry PBX passwords).
  void LogState();

  // "[a, b]" → {"a", "b"}: outer brackets stripped, split at ",", pieces
  // trimmed, empty ones dropped.
  static std::vector<std::string> parseLocations(std::string_view value);
  static bool isValidRouteFormat(std::string_view value);
  static void sortMatchesByPrefixLength(std::vector<routeMatch>& matches);

 private:
  std::vector<routeMatch> findRoutingMatches(const ParsedAddr& addr);
  // The match for one entry, or none (with the reason when the entry is malformed).
  std::optional<routeMatch> parseRouteEntry(const std::string& key, const std::string& value, const ParsedAddr& addr,
                                            std::string& malformed);
  std::string findAliveLocation(const std::vector<routeMatch>& matches);
  void noteMalformed(const std::string& key, const std::string& value, const std::string& reason);

  std::shared_ptr<types::Bucket> routingBucket_;
  std::shared_ptr<types::Bucket> softphonesBucket_;
  std::shared_ptr<types::Bucket> aliveBucket_;
  base::Duration aliveMaxAge_;
  base::Logger log_;

  // Malformed entries already reported, so that each is logged once and not
  // on every lookup.
  base::Mutex reportedMu_;
  std::set<std::string> reported_ GUARDED_BY(reportedMu_);
};

std::shared_ptr<Router> NewRouter(base::Logger log, std::shared_ptr<types::Bucket> routing,
                                  std::shared_ptr<types::Bucket> softphones, std::shared_ptr<types::Bucket> alive,
                                  base::Duration aliveMaxAge = base::Duration::zero());

}  // namespace calvox::router
