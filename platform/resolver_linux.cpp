/*
 * Looks up IPv4 addresses with getaddrinfo and maps its failures onto the Winsock-style numbers. A
 * process-wide atomic pointer holds an installed replacement; resolver() returns it, or the static
 * system resolver while it is null.
 */
#include "platform/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

namespace platform {
namespace {

class SystemResolver final : public Resolver {
 public:
  ResolveResult resolveIPv4(const std::string& hostName) override {
    ResolveResult r;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type glibc lists each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(hostName.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      switch (rc) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
          r.error = kHostNotFound;
          break;
        case EAI_AGAIN:
          r.error = kTryAgain;
          break;
        case EAI_FAIL:
          r.error = kNoRecovery;
          break;
        default:
          // Other codes, negative in glibc, are passed on as positive numbers.
          r.error = rc < 0 ? -rc : rc;
      }
      return r;
    }
    for (addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family != AF_INET || !a->ai_addr) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr);
      uint32_t ip = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
      // The linear search drops repeats and keeps the order of first appearance.
      if (std::find(r.addresses.begin(), r.addresses.end(), ip) == r.addresses.end()) r.addresses.push_back(ip);
    }
    freeaddrinfo(list);
    // A lookup that succeeds but yields no IPv4 address is reported as host not found.
    if (r.addresses.empty()) r.error = kHostNotFound;
    return r;
  }
};

std::atomic<Resolver*> g_resolver{nullptr};

}  // namespace

Resolver& resolver() {
  static SystemResolver system;
  Resolver* r = g_resolver.load(std::memory_order_acquire);
  return r ? *r : system;
}

// The acq_rel exchange pairs with the acquire load in resolver(); neither the new nor the returned
// resolver is ever deleted here.
Resolver* setResolver(Resolver* r) { return g_resolver.exchange(r, std::memory_order_acq_rel); }

}  // namespace platform
