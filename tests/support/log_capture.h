#pragma once
// LogCapture: a component's log written to a file of its own in a fresh
// temporary folder, read back as texts (the columns from 23 on, "ERROR: " and
// the other prefixes included).
//
//   testsupport::LogCapture log;                  // takes ids n, n+1, n+2
//   auto dev = MakeFakeDevice({.logId = log.id()});
//   ...
//   EXPECT_TRUE(log.has("TQX_BaseDevice.SetLowLevelLog True"));
//   log.mark();                                   // later texts() start here
//
// texts() flushes the logger first, so lines written just before are there.
// The facility's own lines at opening are skipped.
#include <string>
#include <vector>

namespace testsupport {

// The lines of a log file (CR LF ends a line; a final CR LF adds none).
std::vector<std::string> ReadLogLines(const std::string& path);
// The text of a log line: everything from column 23.
std::string LogLineText(const std::string& line);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The main log id (n); n + 1 and n + 2 are taken too but not opened.
  int id() const { return id_; }
  const std::string& fileName() const { return file_; }
  // The folder was made and the logger writes to its file.
  bool ok() const;
  // The text of every line logged since the last mark().
  std::vector<std::string> texts();
  // A line whose text is exactly text.
  bool has(const std::string& text);
  // Lines whose text contains part.
  int count(const std::string& part);
  void mark();

 private:
  int id_;
  std::string dir_;
  std::string file_;
  size_t marked_ = 0;
};

}  // namespace testsupport
