// What a process logged just before it crashed is in its log files: the
// lines the logger still held are written at the fatal signal or at
// std::terminate, and the process still ends as a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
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

// The lines of "log_crash_process <folder> held ...": each line whose call
// returned is in the file once.
void ExpectHeldLinesOnce(const std::string& folder, bool heldThreadReturned) {
  const std::vector<std::string> texts = CrashLogTexts(folder + "first.txt");
  for (int i = 0; i < 20; ++i) {
    const std::string want = "line " + std::to_string(i) + " of first";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), want), 1) << want;
  }
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "ERROR: holds the lock"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "inside a line"), heldThreadReturned ? 1 : 0);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "not reached"), 0);
}

// A fatal signal that another process sends with kill() ends the process
// as one it raised itself does, once the lines held for the file are there:
// no instruction is retried after the handler, so the handler sends the
// signal again.
TEST(LogCrash, AFatalSignalFromAnotherProcessEndsItAfterTheFlush) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitizer = true;
#else
  constexpr bool kSanitizer = false;
#endif
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
    SCOPED_TRACE(strsignal(sig));
    testsupport::TempFolder dir;
    testsupport::ChildProcess child({LOG_CRASH_PROCESS_PATH, dir.path(), "held", "kill"});
    ASSERT_TRUE(child.started());
    std::string line;
    ASSERT_TRUE(child.readLine(line));
    ASSERT_EQ(line, "ready");
    ASSERT_TRUE(child.sendSignal(sig));
    // A sanitizer's report of the signal looks up the symbols of its stack,
    // which takes seconds on a loaded machine: a bound for a child that lives
    // on, not a pace.
    ASSERT_TRUE(testsupport::Eventually([&] { return child.ended(); }, 120000)) << "lived on after the signal";
    if (kSanitizer && child.endSignal() != sig) {
      // A sanitizer that reports the signal ends the process with its own
      // status: a crash all the same, never a clean exit.
      EXPECT_NE(child.wait(), 0);
    } else {
      EXPECT_EQ(child.endSignal(), sig);
    }
    ExpectHeldLinesOnce(dir.path(), false);
  }
}

// A thread inside a line at std::terminate: the flush there writes the lines
// handed over behind it, and neither the flush at the abort that follows
// nor the held thread, when it goes on between the two, writes them again.
TEST(LogCrash, ASecondFlushWritesNoLineTwice) {
  for (const char* end : {"twice", "resumed"}) {
    SCOPED_TRACE(end);
    testsupport::TempFolder dir;
    testsupport::ChildProcess child({LOG_CRASH_PROCESS_PATH, dir.path(), "held", end});
    ASSERT_TRUE(child.started());
    EXPECT_NE(child.wait(), 0);
    EXPECT_EQ(child.endSignal(), SIGABRT);
    ExpectHeldLinesOnce(dir.path(), std::string(end) == "resumed");
  }
}

}  // namespace
