#pragma once
// A logger with its own file in a temporary folder, and the texts written to
// it, for tests that check what the please-wait window logs.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/paths.h"

namespace uitest {

class LogCapture {
 public:
  LogCapture() {
    const char* home = std::getenv(platform::kHomeEnvVar);
    const std::string base = (home && *home) ? home : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(base);
    std::string tmpl = platform::IncludeTrailingPathDelimiter(base) + "ui_log_XXXXXX";
    if (mkdtemp(tmpl.data())) dir_ = tmpl;
    id_ = CreateLogger();
    file_ = dir_ + "/log.txt";
    SetLogFileName(id_, file_);
  }
  ~LogCapture() {
    SetLogFileName(id_, "");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int id() const { return id_; }
  bool ok() const { return !dir_.empty() && IsLogEnabled(id_); }

  // Every text (column 23 on) written so far, the logger's own opening lines
  // included.
  std::vector<std::string> Texts() const {
    LogFlush(id_);
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    std::vector<std::string> texts;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find("\r\n", pos);
      if (end == std::string::npos) end = s.size();
      const std::string line = s.substr(pos, end - pos);
      texts.push_back(line.size() > 22 ? line.substr(22) : std::string());
      pos = end + 2;
    }
    return texts;
  }

  // The texts written after the first `skip` ones.
  std::vector<std::string> TextsAfter(size_t skip) const {
    std::vector<std::string> all = Texts();
    if (skip >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(skip), all.end()};
  }

 private:
  std::string dir_;
  std::string file_;
  int id_ = -1;
};

}  // namespace uitest
