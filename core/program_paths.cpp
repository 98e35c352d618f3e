/*
 * Thin wrappers over platform::Paths. The only special folder offered is the common documents
 * folder, which is returned with a trailing delimiter after it is created, or empty when creation
 * fails.
 */
#include "core/program_paths.h"

#include "platform/paths.h"

std::string GetExeFileName() { return platform::Paths::exeFileName(); }

std::string GetExePath() { return platform::Paths::programDir(); }

std::string GetSpecialFolder(int csidl) {
  if (csidl != kCsidlCommonDocuments) return {};
  std::string dir = platform::IncludeTrailingPathDelimiter(platform::Paths::commonDocuments());
  return platform::ForceDirectories(dir) ? dir : std::string();
}

std::string GetCommonDocumentsFolder() { return GetSpecialFolder(kCsidlCommonDocuments); }
