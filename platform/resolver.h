#pragma once
// IPv4 host-name lookup behind a process-wide, replaceable backend.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Winsock-style numbers for lookup failures, so the texts callers show stay
// the same on every platform.
inline constexpr int kHostNotFound = 11001;
inline constexpr int kTryAgain = 11002;
inline constexpr int kNoRecovery = 11003;

struct ResolveResult {
  // Distinct addresses in resolver order; the first octet of the dotted text
  // is the lowest byte.
  std::vector<uint32_t> addresses;
  int error = 0;  // 0 on success
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual ResolveResult resolveIPv4(const std::string& hostName) = 0;
};

Resolver& resolver();
// Installs r (nullptr restores the system resolver); returns the previous one.
Resolver* setResolver(Resolver* r);

}  // namespace platform
