#pragma once
// Name resolution for the transport layer: address lookups (IPv4 and IPv6)
// through getaddrinfo, and SRV lookups through glibc's resolver, answers
// sorted by priority (ascending) and weight (descending).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/netaddr.hpp"

namespace braxo::sip {

struct SRVRecord {
  std::string Target;  // without the trailing dot
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
  std::string String() const;
};

class DNSResolver {
 public:
  virtual ~DNSResolver() = default;
  // The IPv4 and IPv6 addresses of host, in the order the system gives them.
  virtual base::Result<std::vector<base::IpAddr>> LookupIPAddr(const base::Context& ctx, const std::string& host) = 0;
  // The SRV records of _service._proto.name, sorted by priority and weight.
  virtual base::Result<std::vector<SRVRecord>> LookupSRV(const base::Context& ctx, const std::string& service,
                                                         const std::string& proto, const std::string& name) = 0;
};

using DNSResolverPtr = std::shared_ptr<DNSResolver>;

// The platform's resolver (getaddrinfo and res_nquery); safe for concurrent use.
DNSResolverPtr DefaultResolver();

// Sorts SRV records by priority, then by weight with the heavier first.
void SortSRV(std::vector<SRVRecord>& records);

}  // namespace braxo::sip
