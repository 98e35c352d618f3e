/*
 * LogCapture sends one logger id to a file in a fresh temporary folder and reads it back as texts
 * after a mark, while DeviceLogs sends three consecutive ids to files under the writable base and
 * leaves them in place. Each read first flushes the logger and then reads the whole file, so lines
 * written just before are included. LogCapture splits the file into CR LF lines and drops the
 * first 22 columns of each. DeviceLogs returns raw file contents and counts substrings in them.
 */
#include "tests/support/log_capture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "platform/paths.h"

namespace testsupport {

namespace fs = std::filesystem;

// A line of 22 characters or fewer gives an empty text instead of making substr throw.
std::string LogLineText(const std::string& line) { return line.size() > 22 ? line.substr(22) : std::string(); }

// A missing file gives no lines, and only CR LF splits lines, so a lone LF stays inside a line.
// For "a\r\nb\r\n" the loop pushes "a", then "b", then stops with pos equal to size, so no empty
// line follows the final CR LF.
std::vector<std::string> ReadLogLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(s.substr(pos));
      break;
    }
    lines.push_back(s.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// The pid and per-process serial make each capture's folder distinct, within one process and
// across test processes.
LogCapture::LogCapture() : id_(CreateLoggers(3)) {
  static std::atomic<int> serial{0};
  dir_ = (fs::temp_directory_path() / ("trelvor-log-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)))
             .string();
  fs::create_directories(dir_);
  file_ = dir_ + "/main.txt";
  SetLogFileName(id_, file_);
  mark();  // skip the facility's opening lines
}

LogCapture::~LogCapture() {
  SetLogFileName(id_, "");
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

bool LogCapture::ok() const { return fs::is_directory(dir_) && IsLogEnabled(id_); }

std::vector<std::string> LogCapture::texts() {
  LogFlush(id_);
  std::vector<std::string> lines = ReadLogLines(file_);
  std::vector<std::string> out;
  // Clamping protects against a file that became shorter than it was at mark(): the result is then
  // empty rather than starting out of range.
  for (size_t i = std::min(marked_, lines.size()); i < lines.size(); ++i) out.push_back(LogLineText(lines[i]));
  return out;
}

// has() needs the whole text to match, while count() matches substrings.
bool LogCapture::has(const std::string& text) {
  auto t = texts();
  return std::find(t.begin(), t.end(), text) != t.end();
}

int LogCapture::count(const std::string& part) {
  auto t = texts();
  return static_cast<int>(
      std::count_if(t.begin(), t.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; }));
}

void LogCapture::mark() {
  LogFlush(id_);
  // Because the logger is flushed first, buffered lines count as already seen and do not appear in
  // later texts().
  marked_ = ReadLogLines(file_).size();
}

DeviceLogs::DeviceLogs(const std::string& name) : id_(CreateLoggers(3)) {
  const std::string dir = platform::Paths::writableBase() + "devicelogs/";
  fs::create_directories(dir);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no test info, so the prefix stays empty.
  std::string prefix = test ? std::string(test->test_suite_name()) + "." + test->name() + "_" : std::string();
  std::replace(prefix.begin(), prefix.end(), '/', '_');  // parameterised names
  for (int i = 0; i < 3; ++i) {
    // For example, suite "Net", test "Start", name "netdev", pid 123 and id 7 give
    // "Net.Start_netdev_123_7_0.txt" for the main log.
    paths_[i] = dir + prefix + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(id_) + "_" +
                std::to_string(i) + ".txt";
    std::error_code ec;
    fs::remove(paths_[i], ec);  // a file of an earlier run
    SetLogFileName(id_ + i, paths_[i]);
    // EXPECT records a failure but construction goes on with the remaining ids.
    EXPECT_TRUE(IsLogEnabled(id_ + i)) << GetLogErrorMsg(id_ + i);
  }
}

DeviceLogs::~DeviceLogs() {
  for (int i = 0; i < 3; ++i) SetLogFileName(id_ + i, "");
}

std::string DeviceLogs::text(int which) const {
  LogFlush(id_ + which);
  std::ifstream in(paths_[which], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool DeviceLogs::has(const std::string& part, int which) const {
  return text(which).find(part) != std::string::npos;
}

int DeviceLogs::count(const std::string& part, int which) const {
  const std::string t = text(which);
  int n = 0;
  // Matches do not overlap: the search resumes after each one, so "aa" counts once in "aaa".
  for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace testsupport
