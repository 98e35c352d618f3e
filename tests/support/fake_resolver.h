#pragma once
// A scripted host-name resolver. Install it for a test's lifetime with
// ScopedFakeResolver; every GetHostIPs / GetHostIP then asks it.
//
//   ScopedFakeResolver dns;
//   dns->setHost("device-a", {"192.168.0.10"});
//   dns->setHost("twin", {"10.0.0.1", "10.0.0.2"});
//   dns->setError("flaky", 10050);
//
// Names not scripted fail with platform::kHostNotFound (or the default
// error set with setDefaultError). Names match exactly.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/resolver.h"

namespace testsupport {

class FakeResolver final : public platform::Resolver {
 public:
  platform::ResolveResult resolveIPv4(const std::string& hostName) override;

  // The host resolves to these dotted addresses, in this order (kept as
  // given, duplicates included, to test callers against odd resolvers).
  void setHost(const std::string& name, std::initializer_list<std::string> dotted);
  void setHostAddresses(const std::string& name, std::vector<uint32_t> addresses);
  // The lookup of name fails with this error number.
  void setError(const std::string& name, int error);
  void setDefaultError(int error);
  void remove(const std::string& name);
  // How often name was looked up; all lookups when name is omitted.
  int lookups(const std::string& name) const;
  int lookups() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, platform::ResolveResult> hosts_;
  std::map<std::string, int> counts_;
  int total_ = 0;
  int defaultError_ = platform::kHostNotFound;
};

// Installs a FakeResolver as the process resolver for its scope.
class ScopedFakeResolver {
 public:
  ScopedFakeResolver() : previous_(platform::setResolver(&resolver_)) {}
  ~ScopedFakeResolver() { platform::setResolver(previous_); }
  ScopedFakeResolver(const ScopedFakeResolver&) = delete;
  ScopedFakeResolver& operator=(const ScopedFakeResolver&) = delete;
  FakeResolver* operator->() { return &resolver_; }
  FakeResolver& get() { return resolver_; }

 private:
  FakeResolver resolver_;
  platform::Resolver* previous_;
};

}  // namespace testsupport
