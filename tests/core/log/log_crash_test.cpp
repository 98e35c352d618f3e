// What a process logged just before it crashed is in its log files: the
// lines the logger still held are written at the fatal signal or at
// std::terminate, and the process still ends as a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

std::vector<std::string> CrashLogTexts(const std::string& path) {
  std::vector<std::string> texts;
  for (const std::string& line : testsupport::ReadLogLines(path)) texts.push_back(testsupport::LogLineText(line));
  return texts;
}

TEST(LogCrash, HeldLinesReachTheFilesAtAFatalSignalOrTerminate) {
  for (const char* how : {"segv", "abort", "ill", "fpe", "bus", "terminate"}) {
    SCOPED_TRACE(how);
    testsupport::TempFolder dir;
    testsupport::ChildProcess child({LOG_CRASH_PROCESS_PATH, dir.path(), how});
    ASSERT_TRUE(child.started());
    // A sanitizer that reports the fault ends the process with its own
    // status: a crash either way, never a clean exit.
    EXPECT_NE(child.wait(), 0);
    for (const char* name : {"first", "second"}) {
      SCOPED_TRACE(name);
      const std::vector<std::string> texts = CrashLogTexts(dir.path() + name + ".txt");
      for (int i = 0; i < 20; ++i) {
        const std::string want = "line " + std::to_string(i) + " of " + name;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), want), 1) << want;
      }
      EXPECT_EQ(std::count(texts.begin(), texts.end(), "not reached"), 0);
    }
  }
}

// Lines of threads that log to one logger at once wait in its buffer or in
// its ring of handed-over lines: every line whose call had returned before
// the crash is there.
TEST(LogCrash, LinesOfThreadsLoggingAtTheCrashReachTheFile) {
  testsupport::TempFolder dir;
  testsupport::ChildProcess child({LOG_CRASH_PROCESS_PATH, dir.path(), "flood"});
  ASSERT_TRUE(child.started());
  EXPECT_NE(child.wait(), 0);
  std::ifstream note(dir.path() + "returned.txt");
  int returned[4] = {};
  for (int& r : returned) ASSERT_TRUE(note >> r);
  std::vector<std::string> texts = CrashLogTexts(dir.path() + "first.txt");
  std::sort(texts.begin(), texts.end());
  for (int k = 0; k < 4; ++k)
    for (int n = 0; n < returned[k]; ++n) {
      const std::string want = "T" + std::to_string(k) + " L" + std::to_string(n);
      ASSERT_TRUE(std::binary_search(texts.begin(), texts.end(), want)) << want;
    }
}

}  // namespace
