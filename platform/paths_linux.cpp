/*
 * Works out the program's file locations on Linux. Each writable location checks TRELVOR_HOME
 * first, then the program folder when this user may write to it and enter it. After that comes an
 * XDG variable with its usual default under HOME, or under /tmp when HOME is unset or empty. Every
 * folder result ends in a slash, and the program folder comes from the /proc/self/exe link.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return (v && *v) ? std::string(v) : fallback;
}

std::string homeDir() { return envOr("HOME", "/tmp"); }

// Needs both write and search permission; when the exe link cannot be read, programDir gives "./"
// and the current folder is tested.
bool writableDir(const std::string& dir) { return !dir.empty() && access(dir.c_str(), W_OK | X_OK) == 0; }

std::string override() {
  const char* v = std::getenv(kHomeEnvVar);
  return (v && *v) ? IncludeTrailingPathDelimiter(v) : std::string();
}

}  // namespace

std::string IncludeTrailingPathDelimiter(const std::string& dir) {
  if (dir.empty() || dir.back() == '/') return dir;
  return dir + "/";
}

std::string Paths::exeFileName() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string Paths::programDir() {
  std::string exe = exeFileName();
  auto pos = exe.rfind('/');
  // Keeps the slash: "/opt/t/app" gives "/opt/t/".
  return pos == std::string::npos ? std::string("./") : exe.substr(0, pos + 1);
}

std::string Paths::writableBase() {
  std::string o = override();
  if (!o.empty()) return o;
  std::string prog = programDir();
  if (writableDir(prog)) return prog;
  // With no override, an unwritable program folder, XDG_STATE_HOME unset and HOME=/home/u, this
  // gives "/home/u/.local/state/Trelvor/".
  return IncludeTrailingPathDelimiter(envOr("XDG_STATE_HOME", homeDir() + "/.local/state")) + "Trelvor/";
}

std::string Paths::logDir() { return writableBase() + "Debug/"; }

std::string Paths::settingsFile(const std::string& appName) {
  std::string o = override();
  if (!o.empty()) return o + appName + ".ini";
  std::string prog = programDir();
  if (writableDir(prog)) return prog + appName + ".ini";
  return IncludeTrailingPathDelimiter(envOr("XDG_CONFIG_HOME", homeDir() + "/.config")) + "Trelvor/" + appName +
         ".ini";
}

std::string Paths::commonDocuments() {
  std::string o = override();
  // The override gets a Documents subfolder; the program folder is never used for shared data.
  if (!o.empty()) return o + "Documents/";
  return IncludeTrailingPathDelimiter(envOr("XDG_DATA_HOME", homeDir() + "/.local/share")) + "Trelvor/";
}

bool ForceDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The create error is ignored and is_directory decides, so a folder that already existed also
  // gives true.
  return fs::is_directory(dir, ec);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace platform
