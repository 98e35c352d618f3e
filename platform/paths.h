#pragma once
// Where the program may read and write its files. Every writable location
// comes from here; TRELVOR_HOME redirects all of them (tests, CI).
#include <string>

namespace platform {

// Name of the environment variable that overrides every writable location.
inline constexpr const char* kHomeEnvVar = "TRELVOR_HOME";

class Paths {
 public:
  // Full path of the running program ("/proc/self/exe").
  static std::string exeFileName();
  // Folder of the program, with a trailing "/".
  static std::string programDir();
  // Base folder for writable files, with a trailing "/": TRELVOR_HOME when
  // set, else the program folder when writable, else an XDG folder.
  static std::string writableBase();
  // The "Debug" log folder, with a trailing "/" (not created here).
  static std::string logDir();
  // The settings file: <base>/<appName>.ini.
  static std::string settingsFile(const std::string& appName = "Trelvor");
  // A folder shared by all users for data files (archive root), with a
  // trailing "/"; the counterpart of the common documents folder.
  static std::string commonDocuments();
};

// Creates a folder with all missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& dir);
// True for an existing regular file.
bool FileExists(const std::string& path);
// Appends "/" unless the text already ends with one (empty stays empty).
std::string IncludeTrailingPathDelimiter(const std::string& dir);

}  // namespace platform
