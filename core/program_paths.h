#pragma once
// The program's own file and folder, and the special folders it writes to.
#include <string>

// Folder id of the common documents folder (the archive's root).
inline constexpr int kCsidlCommonDocuments = 46;

// Full path of the running program.
std::string GetExeFileName();
// Folder of the running program, with a trailing "/".
std::string GetExePath();
// The special folder csidl with a trailing "/"; empty when it cannot be
// provided. Only the common documents folder (46) exists here: it is
// platform::Paths::commonDocuments(), created when missing. Every other id
// gives an empty result.
std::string GetSpecialFolder(int csidl);
// GetSpecialFolder(46).
std::string GetCommonDocumentsFolder();
