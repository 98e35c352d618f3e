/*
 * Looks up named resource bytes. Overrides installed by SetResourceDataForTests are checked first
 * under a mutex, then the table compiled into the build. Names are upper-cased on both paths, so
 * lookups ignore case.
 */
#include "tool/engine/engine_resources.h"

#include <map>
#include <mutex>

#include "core/text_utils.h"
#include "tool/engine/engine_resources_data.h"

namespace {

std::mutex& overrideLock() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::string>& overrides() {
  static std::map<std::string, std::string> m;
  return m;
}

}  // namespace

std::optional<std::string> LoadResourceData(const std::string& name) {
  const std::string key = UpperCase(name);
  {
    std::lock_guard<std::mutex> lock(overrideLock());
    const auto it = overrides().find(key);
    if (it != overrides().end()) return it->second;
  }
  // A built-in entry of size zero counts as missing.
  for (const auto& r : kEngineResources)
    if (key == r.name && r.size > 0) return std::string(r.data, r.size);
  return std::nullopt;
}

void SetResourceDataForTests(const std::string& name, std::optional<std::string> bytes) {
  std::lock_guard<std::mutex> lock(overrideLock());
  if (bytes)
    overrides()[UpperCase(name)] = *bytes;
  else
    overrides().erase(UpperCase(name));
}
