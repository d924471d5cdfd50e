/*
 * Turns host names into addresses and service names into SRV records through blocking calls to the
 * system's C resolver. Both lookups first check the context, then query, convert the C structures
 * into the program's own types and report failures as "lookup name: reason". SRV answers pass
 * through SortSRV before they are returned. The resolver class has no fields, so the one instance
 * handed out by DefaultResolver carries no state from call to call.
 */
#include "pkg/braxo/sip/resolver.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "fmt/format.h"

namespace braxo::sip {

std::string SRVRecord::String() const {
  return fmt::format("{{Target:{} Port:{} Priority:{} Weight:{}}}", Target, Port, Priority, Weight);
}

// Records of equal priority and weight keep the order of the answer, and no random draw by weight
// takes place. As priority/weight pairs, 10/5, 5/1, 10/20 become 5/1, 10/20, 10/5.
void SortSRV(std::vector<SRVRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const SRVRecord& a, const SRVRecord& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.Weight > b.Weight;
  });
}

namespace {

class systemResolver final : public DNSResolver {
 public:
  base::Result<std::vector<base::IpAddr>> LookupIPAddr(const base::Context& ctx, const std::string& host) override {
    // The context is consulted only here; once getaddrinfo has started, a cancellation doesn't
    // interrupt it.
    if (!ctx.Err().ok()) return ctx.Err();
    // An IP literal needs no lookup.
    if (auto ip = base::IpAddr::Parse(host)) return std::vector<base::IpAddr>{*ip};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing an address once for each type; the
    // socket type itself isn't used in the result.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
      return base::New(fmt::format("lookup {}: {}", host, why));
    }
    std::vector<base::IpAddr> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      base::IpAddr ip;
      if (p->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
        ip = base::IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
      } else if (p->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
        ip = base::IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
      } else {
        continue;
      }
      // A linear search drops repeats while keeping the system's order, which a sort or set would
      // lose.
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    freeaddrinfo(res);
    return out;
  }

  base::Result<std::vector<SRVRecord>> LookupSRV(const base::Context& ctx, const std::string& service,
                                                 const std::string& proto, const std::string& name) override {
    if (!ctx.Err().ok()) return ctx.Err();
    std::string qname = fmt::format("_{}._{}.{}", service, proto, name);
    // The resolver state is local to the call, so concurrent lookups don't share it. It must be
    // zeroed before res_ninit.
    struct __res_state st;
    std::memset(&st, 0, sizeof st);
    if (res_ninit(&st) != 0) return base::New(fmt::format("lookup {}: resolver initialisation failed", qname));
    // A DNS message is at most 65535 bytes long, so a full answer fits.
    std::vector<unsigned char> buf(65536);
    int n = res_nquery(&st, qname.c_str(), ns_c_in, ns_t_srv, buf.data(), static_cast<int>(buf.size()));
    // The error code lives in st, so it is read before the state is closed.
    int herr = st.res_h_errno;
    res_nclose(&st);
    if (n < 0) {
      const char* why = herr == HOST_NOT_FOUND || herr == NO_DATA ? "no such host"
                        : herr == TRY_AGAIN                        ? "server misbehaving"
                                                                   : "no recovery";
      return base::New(fmt::format("lookup {}: {}", qname, why));
    }
    ns_msg msg;
    if (ns_initparse(buf.data(), n, &msg) != 0) return base::New(fmt::format("lookup {}: cannot parse answer", qname));
    std::vector<SRVRecord> out;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
      // Answers may also hold other types, such as CNAME. Seven bytes is the minimum: six for the
      // three numbers and one for the shortest name.
      if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
      const unsigned char* rd = ns_rr_rdata(rr);
      SRVRecord r;
      // The numbers are in network byte order: 00 0A 00 05 13 C4 reads as priority 10, weight 5,
      // port 5060.
      r.Priority = ns_get16(rd);
      r.Weight = ns_get16(rd + 2);
      r.Port = ns_get16(rd + 4);
      char target[NS_MAXDNAME];
      // The target may be compressed with pointers to earlier parts of the message, so dn_expand
      // needs the bounds of the whole message. A record that fails to expand is dropped and the
      // rest are kept.
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) continue;
      r.Target = target;
      while (!r.Target.empty() && r.Target.back() == '.') r.Target.pop_back();
      out.push_back(std::move(r));
    }
    SortSRV(out);
    return out;
  }
};

}  // namespace

DNSResolverPtr DefaultResolver() {
  static DNSResolverPtr r = std::make_shared<systemResolver>();
  return r;
}

}  // namespace braxo::sip
