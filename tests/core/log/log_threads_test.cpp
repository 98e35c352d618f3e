// Many threads logging to one logger at once: every line comes out whole,
// once, in its thread's order, with columns that match the lines before it,
// while files rotate and other calls come in between.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"
#include "tests/core/log/log_test_util.h"

namespace {

using testsupport::LogLineText;
using testsupport::ReadLogLines;

const std::string kContinue = "Continue in next Log file: ";

using logtest::Hex8;

// "T<thread> L<line>", behind a level prefix or none.
bool ParseThreadLineAtAnyLevel(std::string text, int* thread, int* line) {
  for (const char* prefix : {"ERROR: ", "WARN:  "})
    if (text.rfind(prefix, 0) == 0) text = text.substr(7);
  return std::sscanf(text.c_str(), "T%d L%d", thread, line) == 2 &&
         text == "T" + std::to_string(*thread) + " L" + std::to_string(*line);
}

std::string LineText(int thread, int line) { return "T" + std::to_string(thread) + " L" + std::to_string(line); }

// Starts `count` threads running body(index) and joins them.
void RunThreads(int count, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
}

class LogThreadsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Path(const std::string& name) const { return dir + name; }
  std::string dir = testsupport::UniqueTestDir("log_threads_test");
};

// Each thread mixes plain, warning and error lines (one also appended ones:
// appends of two threads would share a line) while the file
// is rotated again and again and the clock moves: every line is in the chain
// of files exactly once, each thread's lines in its order, and the columns
// shown (or left blank because they did not change) name the thread that
// logged the line and a time that never runs backwards.
TEST_F(LogThreadsTest, RotatingFileKeepsEveryLineOnceInOrderWithTrueColumns) {
  testsupport::ScopedFakeClock clk;
  const int kThreads = 8, kLines = 3000;
  const int id = CreateLogger();
  SetLogLimit(id, logCreateNew, 40000);
  SetLogFileName(id, Path("rot.txt"));
  const std::string first = GetLogFileName(id);
  ASSERT_FALSE(first.empty());

  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clk->advance(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::string> threadIds(kThreads);
  RunThreads(kThreads, [&](int t) {
    threadIds[static_cast<size_t>(t)] = Hex8(platform::CurrentThreadId());
    for (int i = 0; i < kLines; ++i) {
      const std::string text = LineText(t, i);
      switch (i % 50) {
        case 0:
          if (t != 0) {
            Log(id, text);
            break;
          }
          LogAppend(id, text);
          LogNewLine(id);
          break;
        case 1:
          LogWarning(id, text);
          break;
        case 2:
          LogError(id, text);
          break;
        default:
          Log(id, text);
      }
    }
  });
  done = true;
  ticker.join();
  SetLogFileName(id, "");

  std::vector<int> next(kThreads, 0);
  std::string lastTime;
  std::set<std::string> visited;
  for (std::string file = first; !file.empty() && visited.insert(file).second;) {
    const auto lines = ReadLogLines(file);
    std::string following, time, thread;
    for (const auto& l : lines) {
      if (l.empty()) continue;
      ASSERT_GE(l.size(), 22u) << l;
      if (l[0] != ' ') time = l.substr(0, 12);
      if (l[13] != ' ') thread = l.substr(13, 8);
      ASSERT_FALSE(time.empty() || thread.empty()) << "a file begins without columns: " << file;
      // Same day throughout (the fake clock starts at 12:34), so text order
      // is time order.
      ASSERT_GE(time, lastTime) << l;
      lastTime = time;
      const std::string text = LogLineText(l);
      if (text.rfind(kContinue, 0) == 0) following = text.substr(kContinue.size());
      int th = -1, n = -1;
      if (!ParseThreadLineAtAnyLevel(text, &th, &n)) continue;
      ASSERT_TRUE(th >= 0 && th < kThreads) << l;
      ASSERT_EQ(thread, threadIds[static_cast<size_t>(th)]) << l;
      ASSERT_EQ(n, next[static_cast<size_t>(th)]) << "thread " << th;  // in order, none missing or twice
      ++next[static_cast<size_t>(th)];
    }
    file = following;
  }
  EXPECT_GT(visited.size(), 3u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], kLines) << "thread " << t;
}

// The file opened again under changed limits while other threads log: no
// line is lost between the old file and the new one.
TEST_F(LogThreadsTest, ReopeningUnderNewLimitsLosesNoLine) {
  const int kThreads = 4, kLines = 4000;
  const int id = CreateLogger();
  SetLogLimit(id, logCreateNew, 1u << 20);
  SetLogFileName(id, Path("swap.txt"));
  std::atomic<int> running{kThreads};
  std::thread swapper([&] {
    for (uint32_t k = 1; running > 0 && k <= 60; ++k) {
      SetLogLimit(id, logCreateNew, (1u << 20) + k);
      SetLogFileName(id, Path("swap.txt"));
    }
  });
  RunThreads(kThreads, [&](int t) {
    for (int i = 0; i < kLines; ++i) Log(id, LineText(t, i));
    --running;
  });
  swapper.join();
  SetLogFileName(id, "");

  std::map<std::pair<int, int>, int> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    for (const auto& l : ReadLogLines(entry.path().string())) {
      int th = -1, n = -1;
      if (ParseThreadLineAtAnyLevel(LogLineText(l), &th, &n)) ++seen[{th, n}];
    }
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) ASSERT_EQ((seen[{t, i}]), 1) << LineText(t, i);
}

// A call whose line must be in the file when it returns keeps that promise
// while other threads log to the same logger.
TEST_F(LogThreadsTest, LinesThatMustBeWrittenAreInTheFileWhenTheCallReturns) {
  struct Case {
    std::string name;
    std::function<void(int id, const std::string& text)> call;
    std::string prefix;  // of the line's text in the file
  };
  const std::vector<Case> cases = {
      {"error", [](int id, const std::string& text) { LogError(id, text); }, "ERROR: "},
      {"flushed", [](int id, const std::string& text) {
         Log(id, text);
         LogFlush(id);
       }, ""},
      {"exception", [](int id, const std::string& text) {
         LogException(id, text, std::runtime_error("e"));
       }, "ERROR: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = CreateLogger();
    const std::string name = Path(c.name + ".txt");
    SetLogFileName(id, name);
    std::atomic<bool> checked{false};
    RunThreads(6, [&](int t) {
      if (t > 0) {
        // Other threads' lines until the checks are done (bounded, so the
        // file stays small).
        for (int i = 0; i < 20000 && !checked; ++i) Log(id, LineText(t, i));
        return;
      }
      for (int i = 0; i < 40; ++i) {
        const std::string text = "must " + std::to_string(i);
        // The line lands behind what the file held before the call.
        const auto before = static_cast<std::streamoff>(std::filesystem::file_size(name));
        c.call(id, text);
        std::ifstream in(name, std::ios::binary);
        in.seekg(before);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (written.find(" " + c.prefix + text + "\r\n") == std::string::npos) {
          ADD_FAILURE() << text << " is not in the file";
          break;
        }
      }
      checked = true;
    });
    SetLogFileName(id, "");
  }
}

// Without a file the kept lines come from many threads too: the dump holds
// the newest lines whole, so each thread that is in it shows an unbroken run of
// its lines that ends with its last one.
TEST_F(LogThreadsTest, SavedLinesFromManyThreadsKeepEachThreadsOrder) {
  const int kThreads = 8, kLines = 2000;
  const int id = CreateLogger();
  SetLogSaveEnabled(id, true);
  SetLogSavePath(id, dir);
  RunThreads(kThreads, [&](int t) {
    for (int i = 0; i < kLines; ++i) Log(id, LineText(t, i));
  });
  LogException(id, "Ctx.Run failed", std::runtime_error("boom"));

  std::vector<std::string> dumps;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("ExceptionLog_", 0) == 0) dumps.push_back(e.path().string());
  ASSERT_EQ(dumps.size(), 1u);
  const auto lines = ReadLogLines(dumps[0]);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(LogLineText(lines[997]), "ERROR: Ctx.Run failed");
  std::map<int, int> last;
  for (size_t k = 0; k < 997; ++k) {
    int th = -1, n = -1;
    ASSERT_TRUE(ParseThreadLineAtAnyLevel(LogLineText(lines[k]), &th, &n)) << lines[k];
    if (last.count(th)) {
      ASSERT_EQ(n, last[th] + 1) << lines[k];
    }
    last[th] = n;
  }
  for (const auto& [th, n] : last) EXPECT_EQ(n, kLines - 1) << "thread " << th;
}

}  // namespace
