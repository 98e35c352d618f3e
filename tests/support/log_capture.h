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

// The three logs of one device object (ids n, n + 1, n + 2: main, raw data,
// debug), each in a file of its own below the test home. The files carry the
// test's name, the given name and the process, so test processes running
// side by side (the same test too) never share one, and they stay for a look
// after a failure.
//
//   testsupport::DeviceLogs logs{"netdev"};
//   auto d = std::make_shared<TQX_NetworkDevice>(logs.id(), ...);
//   EXPECT_TRUE(logs.has("TQX_NetworkDevice.StartServer"));
class DeviceLogs {
 public:
  explicit DeviceLogs(const std::string& name = "device");
  ~DeviceLogs();
  DeviceLogs(const DeviceLogs&) = delete;
  DeviceLogs& operator=(const DeviceLogs&) = delete;

  int id() const { return id_; }
  // Everything in log id + which (0 main, 1 raw data, 2 debug), whole lines
  // with their columns.
  std::string text(int which) const;
  std::string all() const { return text(0) + text(1) + text(2); }
  bool has(const std::string& part, int which = 0) const;
  int count(const std::string& part, int which = 0) const;

 private:
  int id_;
  std::string paths_[3];
};

}  // namespace testsupport
