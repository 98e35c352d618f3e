/*
 * A platform::Resolver that answers host names from a map the test fills, falling back to a
 * default error for names it does not know. Each call, scripted or not, is counted per name and in
 * total under one mutex.
 */
#include "tests/support/fake_resolver.h"

#include "core/ip_text.h"

namespace testsupport {

platform::ResolveResult FakeResolver::resolveIPv4(const std::string& hostName) {
  std::lock_guard<std::mutex> l(m_);
  // Counted before the lookup, so failed and unscripted lookups count too.
  ++counts_[hostName];
  ++total_;
  auto it = hosts_.find(hostName);
  // Scripted errors come back as stored, with empty addresses.
  if (it != hosts_.end()) return it->second;
  platform::ResolveResult r;
  r.error = defaultError_;
  return r;
}

void FakeResolver::setHost(const std::string& name, std::initializer_list<std::string> dotted) {
  std::vector<uint32_t> addresses;
  // Addresses keep the given order and duplicates; each goes through StrToIP unchecked.
  for (const auto& d : dotted) addresses.push_back(StrToIP(d));
  setHostAddresses(name, std::move(addresses));
}

void FakeResolver::setHostAddresses(const std::string& name, std::vector<uint32_t> addresses) {
  std::lock_guard<std::mutex> l(m_);
  platform::ResolveResult r;
  r.addresses = std::move(addresses);
  hosts_[name] = std::move(r);
}

void FakeResolver::setError(const std::string& name, int error) {
  std::lock_guard<std::mutex> l(m_);
  platform::ResolveResult r;
  r.error = error;
  hosts_[name] = std::move(r);
}

void FakeResolver::setDefaultError(int error) {
  std::lock_guard<std::mutex> l(m_);
  defaultError_ = error;
}

void FakeResolver::remove(const std::string& name) {
  std::lock_guard<std::mutex> l(m_);
  // The name then falls back to the default error; its lookup count is kept.
  hosts_.erase(name);
}

int FakeResolver::lookups(const std::string& name) const {
  std::lock_guard<std::mutex> l(m_);
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

int FakeResolver::lookups() const {
  std::lock_guard<std::mutex> l(m_);
  return total_;
}

}  // namespace testsupport
