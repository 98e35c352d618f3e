/*
 * Tests the logging facility through its free functions. Loggers are addressed by integer ids from
 * CreateLogger or CreateLoggers, get a file in a per-test folder through SetLogFileName, and are
 * closed by setting an empty name, after which ReadLogLines reads the file back. The tests cover
 * line layout, UTF-8 output, appending, the three size-limit types with their rotation, rewinding
 * and deletion, exception dumps taken from a ring of recent lines, thread holds, invalid ids and
 * refused files. Write failures and shut-down change process-wide state, so they run in child
 * processes through EXPECT_EXIT. Most tests fix the time with a fake clock, so file names and time
 * columns come out exact.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/thread.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"
#include "tests/core/log/log_test_util.h"

namespace fs = std::filesystem;

namespace logtest {
// The dump test expects the EXCEP line to name this type as logtest::DeviceFault, so the name of
// this namespace is part of what it checks.
struct DeviceFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace logtest

namespace {

// The time column (12), a blank, the thread column (8) and a blank. A line whose time and thread
// both match the previous line starts with this, and its text begins in column 23.
const std::string kBlank22(22, ' ');

using testsupport::ReadFile;

using testsupport::ReadLogLines;

std::string Text(const std::string& line) { return testsupport::LogLineText(line); }

using logtest::Hex8;

// Counts lines that contain the needle anywhere, not lines equal to it, so a prefix such as "Log
// file opened" matches a whole banner line.
int Count(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// Walks the string one sequence at a time: the lead byte gives the length (1 to 4), and each
// following byte must have the form 10xxxxxx. A byte that cannot lead, such as a lone 0x80, or a
// sequence cut off by the end of the string, as with a trailing 0xC3, gives false.
bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // 0x6 in the top three bits is 110xxxxx (two bytes), 0xE in the top four is 1110xxxx (three),
    // and 0x1E in the top five is 11110xxx (four); any other byte above 0x7F gives 0.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A well-formed line: blank columns 13 and 22, a time or blanks in 1-12, a
// thread id or blanks in 14-21.
bool WellFormed(const std::string& line) {
  // Columns 13 and 22 are indices 12 and 21. A line shorter than the two columns cannot be well
  // formed, even with empty text.
  if (line.size() < 22 || line[12] != ' ' || line[21] != ' ') return false;
  const std::string time = line.substr(0, 12), thread = line.substr(13, 8);
  bool timeOk = time == std::string(12, ' ');
  if (!timeOk) {
    timeOk = true;
    for (size_t i = 0; i < 12; ++i) {
      // The time reads HH:MM:SS.mmm: a colon at indices 2 and 5, a dot at 8, and a digit
      // everywhere else.
      const char want = i == 2 || i == 5 ? ':' : i == 8 ? '.' : '0';
      timeOk = timeOk && (want == '0' ? std::isdigit(static_cast<unsigned char>(time[i])) != 0 : time[i] == want);
    }
  }
  // Only upper-case hex digits count as an id, and an id mixing blanks with digits fails both
  // tests.
  const bool threadOk =
      thread == std::string(8, ' ') || thread.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  return timeOk && threadOk;
}

// "T<thread> L<line>" -> thread and line; false for any other text.
bool ParseThreadLine(const std::string& text, int* thread, int* line) {
  // sscanf alone would accept spellings such as "T01 L2" or "T1 L2x". Rebuilding the text from the
  // two numbers and comparing rejects every spelling but the plain one.
  return std::sscanf(text.c_str(), "T%d L%d", thread, line) == 2 &&
         text == "T" + std::to_string(*thread) + " L" + std::to_string(*line);
}

class LogTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, made by mkdtemp under the home folder the platform names or,
  // when that is unset or empty, under the system temp folder. mkdtemp fills in the XXXXXX in
  // place, which is why tmpl's own buffer is passed.
  void SetUp() override {
    const char* home = std::getenv(platform::kHomeEnvVar);
    std::string base = (home && *home) ? home : fs::temp_directory_path().string();
    fs::create_directories(base);
    std::string tmpl = platform::IncludeTrailingPathDelimiter(base) + "log_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir, ec);
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  // Returns only the names of the folder's direct entries, sorted; directory_iterator throws if
  // the folder does not exist.
  std::vector<std::string> FilesIn(const std::string& folder) const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
};

// ---- line layout --------------------------------------------------------------

TEST_F(LogTest, ColumnsShowTimeAndThreadOnlyWhenTheyChangeAndTextStartsInColumn23) {
  testsupport::ScopedFakeClock clk;  // 2024-03-26 12:34:00.000, local = UTC
  const std::string me = Hex8(platform::CurrentThreadId());
  const int id = CreateLogger();
  const std::string name = Path("layout.txt");
  SetLogFileName(id, name);
  ASSERT_TRUE(IsLogEnabled(id));
  EXPECT_EQ(GetLogFileName(id), name);

  Log(id, "first");
  Log(id, "second");  // same millisecond, same thread
  clk->advance(7);
  LogWarning(id, "careful");  // only the time changed
  uint32_t otherId = 0;
  std::thread([&] {
    otherId = platform::CurrentThreadId();
    LogError(id, "bad");  // only the thread changed
  }).join();
  Log(id, "back");
  SetLogFileName(id, "");
  EXPECT_FALSE(IsLogEnabled(id));

  // The opening line shows both columns because it is the first in the file. Returning to the
  // first thread counts as a change, so "back" shows the thread id again while its time stays
  // blank. The closing line repeats neither column.
  const std::vector<std::string> expected = {
      "",  // a new logger's first line is preceded by an empty line
      "12:34:00.000 " + me + " 2024-03-26 12:34:00 Log file opened: " + name,
      kBlank22 + "ID=" + std::to_string(id) + ", SizeLimit=0, Type=logUnlimited",
      kBlank22 + "first",
      kBlank22 + "second",
      "12:34:00.007" + std::string(10, ' ') + "WARN:  careful",
      std::string(13, ' ') + Hex8(otherId) + " ERROR: bad",
      std::string(13, ' ') + me + " back",
      kBlank22 + "Log file closed, 2024-03-26 12:34:00",
  };
  EXPECT_EQ(ReadLogLines(name), expected);
}

TEST_F(LogTest, FilesStayValidUtf8) {
  const std::vector<std::pair<std::string, std::string>> latin1 = {
      {"", ""},
      {"plain", "plain"},
      {"\xE4", "\xC3\xA4"},
      {"\xFF", "\xC3\xBF"},
      {"\x80", "\xC2\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Each byte from 0x80 up becomes two bytes; everything below, NUL included, passes unchanged.
  for (const auto& [in, out] : latin1) EXPECT_EQ(Latin1ToUtf8(in), out) << in;

  const int id = CreateLogger();
  const std::string name = Path("utf8.txt");
  SetLogFileName(id, name);
  Log(id, "\u00FCberlesen gel\u00F6scht");        // UTF-8 text stays as it is
  Log(id, "device " + Latin1ToUtf8("\xB0\xE9"));  // device bytes through the helper
  Log(id, "raw \xFC\xE0\x80 tail");               // raw bytes: taken as Latin-1
  LogAppend(id, "half \xC3");                     // a cut sequence as well
  SetLogFileName(id, "");

  const std::string content = ReadFile(name);
  EXPECT_TRUE(IsValidUtf8(content));
  const auto lines = ReadLogLines(name);
  EXPECT_EQ(Text(lines[3]), "\u00FCberlesen gel\u00F6scht");
  EXPECT_EQ(Text(lines[4]), "device \xC2\xB0\xC3\xA9");
  EXPECT_EQ(Text(lines[5]), "raw \xC3\xBC\xC3\xA0\xC2\x80 tail");
  // The lone 0xC3 is not a complete sequence, so it is converted itself, to C3 83, rather than
  // kept.
  EXPECT_EQ(Text(lines[6]), "half \xC3\x83");
}

TEST_F(LogTest, AppendContinuesTheLineAndTheNextLineEndsIt) {
  testsupport::ScopedFakeClock clk;
  const int id = CreateLogger();
  const std::string name = Path("append.txt");
  SetLogFileName(id, name);
  Log(id, "a");
  clk->advance(5);
  LogAppend(id, "b");  // begins a line of its own, with its columns
  LogAppend(id, "c");  // continues it as it is
  Log(id, "d");        // ends it first
  LogAppend(id, "e");
  LogNewLine(id);
  LogNewLine(id);  // the line is already ended: nothing
  Log(id, "f");
  SetLogFileName(id, "");

  const auto lines = ReadLogLines(name);
  // Nine lines: the three opening ones, then a, bc, d, e, f and the closing one. The second
  // LogNewLine adds no empty line.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[3], kBlank22 + "a");
  // bc shows the time because the clock moved 5 ms since "a"; the thread column stays blank.
  EXPECT_EQ(lines[4], "12:34:00.005" + std::string(10, ' ') + "bc");
  EXPECT_EQ(lines[5], kBlank22 + "d");
  EXPECT_EQ(lines[6], kBlank22 + "e");
  EXPECT_EQ(lines[7], kBlank22 + "f");
}

TEST_F(LogTest, ErrorLinesReachTheFileAtOnce) {
  const int id = CreateLogger();
  const std::string name = Path("urgent.txt");
  SetLogFileName(id, name);
  for (int i = 0; i < 50; ++i) Log(id, "burst " + std::to_string(i));
  LogError(id, "now");
  // No flush, no close: the error line and everything before it are there.
  const auto lines = ReadLogLines(name);
  // All 50 plain lines precede the error line in the file, so writing an error line also writes
  // what was buffered before it.
  EXPECT_EQ(Count(lines, "burst "), 50);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Text(lines.back()), "ERROR: now");
  Log(id, "later");
  LogFlush(id);
  // An ordinary line reaches the file only after the explicit flush.
  EXPECT_EQ(Text(ReadLogLines(name).back()), "later");
  SetLogFileName(id, "");
}

// ---- limits and reopening -----------------------------------------------------

TEST_F(LogTest, SetLimitNormalisesTheSize) {
  struct Case {
    TLogLimitType type;
    uint32_t size;
    std::string shown;
  };
  // A zero size on a limited type becomes 20971520, and logUnlimited stores 0 whatever size it is
  // given. A value that is not a type leaves the logger's default.
  const std::vector<Case> cases = {
      {logCreateNew, 0, "SizeLimit=20971520, Type=logCreateNew"},
      {logUnlimited, 5000, "SizeLimit=0, Type=logUnlimited"},
      {logOverwrite, 0, "SizeLimit=20971520, Type=logOverwrite"},
      {logOverwrite, 1234, "SizeLimit=1234, Type=logOverwrite"},
      {logCreateNew, 4096, "SizeLimit=4096, Type=logCreateNew"},
      {static_cast<TLogLimitType>(7), 100, "SizeLimit=0, Type=logUnlimited"},  // not a type: ignored
  };
  int n = 0;
  for (const Case& c : cases) {
    const int id = CreateLogger();
    SetLogLimit(id, c.type, c.size);
    SetLogFileName(id, Path("limit" + std::to_string(n++) + ".txt"));
    // The name in use is read back because logCreateNew adds a time stamp, so the name passed is
    // not the file that gets written.
    const std::string used = GetLogFileName(id);
    SetLogFileName(id, "");
    const auto lines = ReadLogLines(used);
    ASSERT_GE(lines.size(), 3u);
    // The ID line, third after the empty and opening lines, shows the limit as stored.
    EXPECT_EQ(Text(lines[2]), "ID=" + std::to_string(id) + ", " + c.shown);
  }
  EXPECT_EQ(LogLimitTypeToString(logUnlimited), "logUnlimited");
  EXPECT_EQ(LogLimitTypeToString(logOverwrite), "logOverwrite");
  EXPECT_EQ(LogLimitTypeToString(logCreateNew), "logCreateNew");
  // A value outside the enumeration is printed as its number.
  EXPECT_EQ(LogLimitTypeToString(static_cast<TLogLimitType>(7)), "7");
}

TEST_F(LogTest, SetLogFileNameReopensOnlyForANewNameOrChangedLimits) {
  testsupport::ScopedFakeClock clk;
  const int id = CreateLogger();
  const std::string name = Path("reopen.txt");
  SetLogFileName(id, name);
  Log(id, "kept");
  // Name and limits are unchanged, so there is no reopen: the file keeps one opening line and
  // "kept".
  SetLogFileName(id, name);            // same name, same limits
  SetLogLimit(id, logUnlimited, 999);  // normalised to what is stored
  // Still no reopen, because logUnlimited with 999 is stored as size 0, the same as before.
  SetLogFileName(id, name);
  LogFlush(id);
  auto lines = ReadLogLines(name);
  EXPECT_EQ(Count(lines, "Log file opened"), 1);
  EXPECT_EQ(Count(lines, "kept"), 1);

  SetLogLimit(id, logOverwrite, 10000);  // changed: closes and opens again
  // Reopening the same plain name empties the file, so "kept" is gone and a single new opening
  // line shows the overwrite type.
  SetLogFileName(id, name);
  LogFlush(id);
  lines = ReadLogLines(name);
  EXPECT_EQ(Count(lines, "Log file opened"), 1);
  EXPECT_EQ(Count(lines, "kept"), 0);  // same name, not time-stamped: emptied
  EXPECT_EQ(Count(lines, "Type=logOverwrite"), 1);

  SetLogLimit(id, logCreateNew, 0);
  clk->advance(1000);
  // With logCreateNew the name gains _YYYYMMDD_HHMMSS from the clock, here one second past the
  // start because the clock moved 1000 ms.
  SetLogFileName(id, name);
  const std::string stamped = Path("reopen_20240326_123401.txt");
  EXPECT_EQ(GetLogFileName(id), stamped);
  Log(id, "in the stamped file");
  // The overwrite file got its closing banner.
  EXPECT_EQ(Count(ReadLogLines(name), std::string(57, '*')), 4);

  // Reopened within the same second: a new file beside it, the first intact.
  SetLogLimit(id, logCreateNew, 5000);
  SetLogFileName(id, name);
  // The stamp matches the file already used, so _1 is added instead of that file being replaced.
  EXPECT_EQ(GetLogFileName(id), Path("reopen_20240326_123401_1.txt"));
  SetLogFileName(id, "");
  // The first stamped file still holds its own line after the second was made beside it.
  EXPECT_EQ(Count(ReadLogLines(stamped), "in the stamped file"), 1);
}

// ---- logCreateNew -------------------------------------------------------------

TEST_F(LogTest, CreateNewDeletesAFinishedFileOnlyWhenItHoldsNoError) {
  enum class Error { None, Early, OnTheLimit };
  // None: the finished file holds no error and is deleted. Early: an error line at the start keeps
  // the file. OnTheLimit: the error line is the one that crosses the limit of 600, and the file is
  // still kept.
  for (Error error : {Error::None, Error::Early, Error::OnTheLimit}) {
    SCOPED_TRACE(static_cast<int>(error));
    testsupport::ScopedFakeClock clk;
    const int id = CreateLogger();
    SetLogLimit(id, logCreateNew, 600);
    SetLogDeleteNoErrorFiles(id, true);
    const std::string stem = "case" + std::to_string(static_cast<int>(error));
    SetLogFileName(id, Path(stem + ".txt"));
    const std::string first = GetLogFileName(id);
    if (error == Error::Early) LogError(id, "failure");
    // One second on, so the next file's stamp differs from the first's and its expected name is
    // known.
    clk->advance(1000);
    if (error == Error::OnTheLimit) {
      // The error line itself crosses the limit: its file must be kept.
      LogFlush(id);
      // The log is flushed each time so file_size sees every byte. Filling to 500 leaves the error
      // line, over 120 characters long, to carry the file past 600.
      while (fs::file_size(first) < 500) {
        Log(id, "filler");
        LogFlush(id);
      }
      LogError(id, "failure " + std::string(120, '.'));
    }
    // Logs until the logger moves to a new file, with 100 lines as a bound.
    for (int i = 0; i < 100 && GetLogFileName(id) == first; ++i) Log(id, "line " + std::to_string(i));
    const std::string second = GetLogFileName(id);
    ASSERT_NE(second, first);
    EXPECT_EQ(second, Path(stem + "_20240326_123401.txt"));
    SetLogFileName(id, "");

    const auto next = ReadLogLines(second);
    ASSERT_GE(next.size(), 3u);
    if (error != Error::None) {
      ASSERT_TRUE(platform::FileExists(first));
      const auto old = ReadLogLines(first);
      EXPECT_EQ(Count(old, "ERROR: failure"), 1);
      // A kept file ends with the limit note, the name of the file that continues it, and the
      // closing line.
      EXPECT_EQ(Count(old, "LogSizeLimit (600) reached 2024-03-26 12:34:01"), 1);
      EXPECT_EQ(Count(old, "Continue in next Log file: " + second), 1);
      EXPECT_EQ(Text(old.back()), "Log file closed, 2024-03-26 12:34:01");
      EXPECT_EQ(Count(next, "Previous logfile deleted"), 0);
    } else {
      EXPECT_FALSE(platform::FileExists(first));
      // A deleted file is named in the third line of the file that follows it.
      EXPECT_EQ(Text(next[2]), "Previous logfile deleted: " + first);
    }
  }
}

TEST_F(LogTest, CreateNewLosesNoLineWhenRotationsFallInOneSecond) {
  testsupport::ScopedFakeClock clk;  // frozen: every rotation in the same second
  const int id = CreateLogger();
  SetLogLimit(id, logCreateNew, 500);
  SetLogFileName(id, Path("rot.txt"));
  EXPECT_EQ(GetLogFileName(id), Path("rot_20240326_123400.txt"));  // the usual name format
  // 300 short lines in files of 500 bytes force several rotations within one frozen second.
  const int kLines = 300;
  for (int i = 0; i < kLines; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "line %04d", i);
    Log(id, text);
  }
  const std::string last = GetLogFileName(id);
  SetLogFileName(id, "");

  // Follow the chain of files from the first; every line once, in order.
  std::vector<std::string> texts;
  std::string file = Path("rot_20240326_123400.txt");
  std::set<std::string> visited;
  // The visited set stops the walk if a pointer leads back to a file already read.
  while (!file.empty() && visited.insert(file).second) {
    const auto lines = ReadLogLines(file);
    std::string next;
    for (const auto& l : lines) {
      const std::string t = Text(l);
      if (t.rfind("line ", 0) == 0) texts.push_back(t);
      // 27 is the length of "Continue in next Log file: ", so the rest of the text is the next
      // file's path.
      if (t.rfind("Continue in next Log file: ", 0) == 0) next = t.substr(27);
    }
    file = next;
  }
  // Walking from the first file reaches the file in use at the end, over more than three files,
  // with each line appearing once and in order.
  EXPECT_EQ(visited.count(last), 1u);
  EXPECT_GT(visited.size(), 3u);
  ASSERT_EQ(texts.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "line %04d", i);
    EXPECT_EQ(texts[static_cast<size_t>(i)], text);
  }
  const auto files = FilesIn(dir);
  // No file exists outside the chain, and a rotation within the same second goes on with _1 after
  // the first stamped name.
  EXPECT_EQ(files.size(), visited.size());
  EXPECT_EQ(std::count(files.begin(), files.end(), "rot_20240326_123400_1.txt"), 1);
}

TEST_F(LogTest, CreateNewNeverDeletesTheLiveFileWithinOneSecond) {
  testsupport::ScopedFakeClock clk;
  const int id = CreateLogger();
  SetLogLimit(id, logCreateNew, 500);
  SetLogDeleteNoErrorFiles(id, true);
  SetLogFileName(id, Path("live.txt"));
  std::string previous = GetLogFileName(id);
  int rotations = 0;
  // Lines hold the file's path, so where the rotations fall depends on the
  // folder's length: go on until the last line stays in the live file.
  int last = 0;
  // Logs at least 200 lines, then keeps going while the last line caused a rotation. On exit, last
  // is one past the index of the last line logged.
  for (bool rotated = true; last < 200 || rotated; ++last) {
    Log(id, "line " + std::to_string(last));
    const std::string current = GetLogFileName(id);
    rotated = current != previous;
    if (!rotated) continue;
    ++rotations;
    // The new file names the deleted one, which is not the new file itself.
    LogFlush(id);
    const auto lines = ReadLogLines(current);
    ASSERT_GE(lines.size(), 3u);
    // Each new file's third line names the file it replaced, and that file is gone.
    EXPECT_EQ(Text(lines[2]), "Previous logfile deleted: " + previous);
    EXPECT_FALSE(platform::FileExists(previous));
    previous = current;
  }
  EXPECT_GT(rotations, 2);
  SetLogFileName(id, "");
  // Only the live file is left, and it ends with the last lines logged.
  EXPECT_EQ(FilesIn(dir).size(), 1u);
  const auto lines = ReadLogLines(previous);
  EXPECT_EQ(Count(lines, "line " + std::to_string(last - 1)), 1);
}

// ---- logOverwrite -------------------------------------------------------------

TEST_F(LogTest, OverwriteRewindsWithForcedColumnsAndCutsTheOldTail) {
  testsupport::ScopedFakeClock clk;
  const std::string me = Hex8(platform::CurrentThreadId());
  const int id = CreateLogger();
  const std::string name = Path("over.txt");
  SetLogLimit(id, logOverwrite, 1000);
  SetLogFileName(id, name);
  // 40 lines pass the limit of 1000 bytes, so writing has gone back to the start of the file.
  for (int i = 0; i < 40; ++i) Log(id, "line " + std::to_string(i));
  LogFlush(id);
  auto lines = ReadLogLines(name);
  ASSERT_FALSE(lines.empty());
  // Offset 0 now holds the rewind line, with both columns shown again.
  EXPECT_EQ(lines[0], "12:34:00.000 " + me + " Log file overwritten: " + name + ", 2024-03-26 12:34:00");
  EXPECT_EQ(Count(lines, "LogSizeLimit (1000) reached"), 1);

  // Two long lines push one round far past the limit; the rounds of short
  // lines after it must cut that text off when they rewind.
  Log(id, std::string(700, 'L'));
  Log(id, std::string(700, 'L'));
  for (int i = 40; i < 400; ++i) Log(id, "line " + std::to_string(i));
  LogFlush(id);
  // When writing rewinds, the old text past the new end is cut off, so the file stays near the
  // limit and none of the 700-character lines remain.
  EXPECT_LT(fs::file_size(name), 1000u + 150u);
  EXPECT_EQ(Count(ReadLogLines(name), std::string(700, 'L')), 0);
  SetLogFileName(id, "");

  const std::string content = ReadFile(name);
  const std::string stars(57, '*');
  // Lines end with CR LF, and the closing line sits between two pairs of 57-star lines.
  const std::string banner = "\r\n" + stars + "\r\n" + stars + "\r\n" + kBlank22 +
                             "Log file closed, 2024-03-26 12:34:00\r\n" + stars + "\r\n" + stars + "\r\n";
  const size_t at = content.find(banner);
  ASSERT_NE(at, std::string::npos);
  // The last line logged appears before the closing banner.
  EXPECT_NE(content.rfind("line 399\r\n", at), std::string::npos);
}

// ---- exception dump -----------------------------------------------------------

TEST_F(LogTest, ExceptionDumpHoldsTheLastThousandLinesOldestFirst) {
  testsupport::ScopedFakeClock clk;
  const int id = CreateLogger();
  SetLogSaveEnabled(id, true);
  SetLogSavePath(id, dir + "/dumps/sub//");  // created, one delimiter kept
  const std::string dumps = dir + "/dumps/sub/";
  // 1500 lines is more than the ring holds, so only the newest survive into the dump.
  for (int i = 0; i < 1500; ++i) Log(id, "line " + std::to_string(i));
  LogAppend(id, "appended");  // never saved
  LogException(id, "Ctx.Run failed", logtest::DeviceFault("boom"));

  // A dump name is ExceptionLog_, the id, the time to the second and, after the dot, the
  // millisecond: 000 here, and 001 after the clock moves 1 ms.
  const std::string prefix = "ExceptionLog_" + std::to_string(id) + "_20240326_123400.";
  const std::string firstDump = dumps + prefix + "000.txt";
  auto lines = ReadLogLines(firstDump);
  ASSERT_EQ(lines.size(), 1000u);
  // The dump's 1000 lines are the ring: 997 plain lines, 503 to 1499, followed by the ERROR, EXCEP
  // and STACK lines of the exception.
  EXPECT_EQ(Text(lines[0]), "line 503");
  EXPECT_EQ(Text(lines[996]), "line 1499");
  EXPECT_EQ(Text(lines[997]), "ERROR: Ctx.Run failed");
  EXPECT_EQ(Text(lines[998]), "EXCEP: logtest::DeviceFault boom");
  EXPECT_EQ(Text(lines[999]), "STACK: ");
  EXPECT_EQ(Count(lines, "appended"), 0);
  // Every saved line keeps a valid time column and thread column.
  for (const auto& l : lines) EXPECT_TRUE(WellFormed(l)) << l;

  // The ring is not emptied: the next dump still holds the earlier lines.
  clk->advance(1);
  LogException(id, "Ctx.Run again", std::runtime_error("again"));
  lines = ReadLogLines(dumps + prefix + "001.txt");
  ASSERT_EQ(lines.size(), 1000u);
  // The three lines of the first exception joined the ring, so the oldest line moves on by three,
  // from 503 to 506.
  EXPECT_EQ(Text(lines[0]), "line 506");
  EXPECT_EQ(Count(lines, "ERROR: Ctx.Run failed"), 1);
  EXPECT_EQ(Text(lines[998]), "EXCEP: std::runtime_error again");

  // A second dump in the same millisecond does not replace the first.
  LogException(id, "Ctx.Run thrice", std::runtime_error("x"));
  // This dump falls in the same millisecond as the one before, so _1 is added and three dumps
  // remain.
  EXPECT_TRUE(platform::FileExists(dumps + prefix + "001_1.txt"));
  EXPECT_EQ(Count(ReadLogLines(dumps + prefix + "001.txt"), "thrice"), 0);
  EXPECT_EQ(FilesIn(dumps).size(), 3u);
}

TEST_F(LogTest, ExceptionDumpOnlyWithoutFileAndWithSavingEnabled) {
  testsupport::ScopedFakeClock clk;
  const int quiet = CreateLogger();  // saving not enabled
  SetLogSavePath(quiet, dir + "/q");
  Log(quiet, "x");
  LogException(quiet, "Q.Run", std::runtime_error("e"));
  // FilesIn would throw on a missing folder, so SetLogSavePath created it even with saving off; it
  // stays empty.
  EXPECT_TRUE(FilesIn(dir + "/q").empty());

  const int withFile = CreateLogger();
  SetLogSaveEnabled(withFile, true);
  SetLogSavePath(withFile, dir + "/f");
  SetLogFileName(withFile, Path("withfile.txt"));
  LogException(withFile, "F.Run", std::runtime_error("e"));
  // A logger with a file writes the exception to that file instead of dumping it.
  EXPECT_TRUE(FilesIn(dir + "/f").empty());
  const auto lines = ReadLogLines(Path("withfile.txt"));  // error lines are written at once
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Text(lines[lines.size() - 3]), "ERROR: F.Run");
  EXPECT_EQ(Text(lines[lines.size() - 2]), "EXCEP: std::runtime_error e");
  EXPECT_EQ(Text(lines[lines.size() - 1]), "STACK: ");
  SetLogFileName(withFile, "");
}

// ---- failures and invalid ids -------------------------------------------------

// A hold keeps back what its own thread logs, to any logger, and writes it
// in its order on release or never on drop; another thread's lines and a
// hold made inside it are not held apart.
TEST_F(LogTest, AHoldWritesItsThreadsLinesInOrderOnReleaseAndNothingOnDrop) {
  // CreateLoggers(2) returns the first of two consecutive ids.
  const int id = CreateLoggers(2), id2 = id + 1;
  SetLogFileName(id, Path("held.txt"));
  SetLogFileName(id2, Path("held2.txt"));
  // Flushes, then drops the 22 columns and every line no longer than them, which removes the empty
  // first line. The opening and ID lines are then skipped.
  auto texts = [&](int which) {
    LogFlush(which);
    std::vector<std::string> t;
    for (const auto& l : ReadLogLines(Path(which == id ? "held.txt" : "held2.txt")))
      if (l.size() > 22) t.push_back(l.substr(22));
    return std::vector<std::string>(t.begin() + 2, t.end());  // after the opening lines
  };
  Log(id, "before");
  {
    TLogHold hold;
    Log(id, "a");
    LogWarning(id, "b");
    LogError(id2, "c");
    LogAppend(id, "d");
    LogAppend(id, "e");
    LogNewLine(id);
    LogException(id, "f", std::runtime_error("boom"));
    // Another thread's line is not held and reaches the file at once.
    std::thread([&] { Log(id, "other"); }).join();
    {
      TLogHold inner;
      Log(id, "g");
      // Dropping a hold made inside another has no effect of its own: g is written later with the
      // outer hold's lines.
      inner.Drop();
    }
    // While the hold lasts, only lines from outside it reach either file.
    EXPECT_EQ(texts(id), (std::vector<std::string>{"before", "other"}));
    EXPECT_TRUE(texts(id2).empty());
    // Text gives what the hold keeps, and the exception's context and message are in it.
    EXPECT_NE(hold.Text().find(" f "), std::string::npos) << hold.Text();
    EXPECT_NE(hold.Text().find(" boom\n"), std::string::npos) << hold.Text();
  }
  {
    TLogHold dropped;
    Log(id, "dropped");
    const std::string said = dropped.Text();
    dropped.Drop();
    EXPECT_TRUE(dropped.Text().empty());
    TLogHold again;
    Log(id, "dropped");
    // A dropped hold keeps nothing, and the same calls held again give the same text.
    EXPECT_EQ(again.Text(), said);  // the same words, the same text
    again.Drop();
  }
  Log(id, "after");
  const auto lines = texts(id);
  // Ten lines: before and other, then the held lines in their order with d and e joined into one,
  // then g and after. The line c went to the second logger on release.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"before", "other", "a", "WARN:  b", "de", "ERROR: f"}));
  EXPECT_EQ(lines[6].rfind("EXCEP: ", 0), 0u);
  EXPECT_NE(lines[6].find("boom"), std::string::npos);
  EXPECT_EQ(lines[7].rfind("STACK: ", 0), 0u);
  EXPECT_EQ(lines[8], "g");
  EXPECT_EQ(lines[9], "after");
  EXPECT_EQ(texts(id2), (std::vector<std::string>{"ERROR: c"}));
  SetLogFileName(id, "");
  SetLogFileName(id2, "");
}

// A hold past its limit writes what it has and lets the rest through, in order.
TEST_F(LogTest, AHoldPastItsLimitWritesThrough) {
  const int id = CreateLogger();
  SetLogFileName(id, Path("overflow.txt"));
  // Five lines more than a hold keeps.
  const int n = static_cast<int>(TLogHold::kLimit) + 5;
  {
    TLogHold hold;
    for (int i = 0; i < n; ++i) Log(id, std::to_string(i));
    // Past its limit the hold's text is only "overflowed", and Drop does not take back the lines
    // already written through.
    EXPECT_EQ(hold.Text(), "overflowed\n");
    hold.Drop();
  }
  SetLogFileName(id, "");
  const auto lines = ReadLogLines(Path("overflow.txt"));
  std::vector<std::string> numbers;
  for (const auto& l : lines)
    if (l.size() > 22) numbers.push_back(l.substr(22));
  ASSERT_GE(numbers.size(), static_cast<size_t>(n) + 2);
  // Skips the opening and ID lines; after them every number appears in order.
  for (int i = 0; i < n; ++i) ASSERT_EQ(numbers[static_cast<size_t>(i) + 2], std::to_string(i));
}

TEST_F(LogTest, InvalidIdsAreIgnored) {
  // An id 1000 past the newest one, which no logger has.
  const int unused = CreateLogger() + 1000;
  for (int id : {-1, INT_MIN, INT_MAX, unused}) {
    SetLogFileName(id, Path("invalid.txt"));
    Log(id, "x");
    LogWarning(id, "x");
    LogError(id, "x");
    LogException(id, "x", std::runtime_error("x"));
    LogAppend(id, "x");
    LogNewLine(id);
    SetLogLimit(id, logCreateNew, 0);
    SetLogDeleteNoErrorFiles(id, true);
    SetLogSaveEnabled(id, true);
    SetLogSavePath(id, Path("invalid_dumps"));
    LogFlush(id);
    EXPECT_FALSE(IsLogEnabled(id));
    EXPECT_EQ(GetLogFileName(id), "");
    EXPECT_EQ(GetLogErrorMsg(id), "");
  }
  // None of the calls created a file or a dump folder.
  EXPECT_TRUE(FilesIn(dir).empty());
  // A count of zero or less gives -1.
  EXPECT_EQ(CreateLoggers(0), -1);
  EXPECT_EQ(CreateLoggers(-3), -1);
}

TEST_F(LogTest, AFileThatCannotBeOpenedLeavesTheLoggerWithoutFile) {
  const int id = CreateLogger();
  // The folders on this path do not exist, so opening fails.
  const std::string bad = Path("missing/folder/x.txt");
  SetLogFileName(id, bad);
  EXPECT_FALSE(IsLogEnabled(id));
  EXPECT_EQ(GetLogErrorMsg(id), "Logfile not created: " + bad);
  EXPECT_EQ(GetLogFileName(id), "");
  Log(id, "dropped");
  const std::string good = Path("good.txt");
  SetLogFileName(id, good);
  EXPECT_TRUE(IsLogEnabled(id));
  EXPECT_EQ(GetLogErrorMsg(id), "");
  SetLogFileName(id, "");
  // A line logged while the logger had no file is not kept for the next file.
  EXPECT_EQ(Count(ReadLogLines(good), "dropped"), 0);
}

TEST_F(LogTest, TwoLoggersNeverWriteOneFile) {
  testsupport::ScopedFakeClock clk;
  const int a = CreateLogger();
  const int b = CreateLogger();
  const std::string name = Path("shared.txt");
  SetLogFileName(a, name);
  Log(a, "from a");
  LogFlush(a);
  SetLogFileName(b, name);  // held by a: refused, a's text stays
  EXPECT_FALSE(IsLogEnabled(b));
  EXPECT_EQ(GetLogErrorMsg(b), "Logfile not created: " + name);
  Log(a, "still a");
  SetLogFileName(a, "");
  auto lines = ReadLogLines(name);
  EXPECT_EQ(Count(lines, "from a"), 1);
  EXPECT_EQ(Count(lines, "still a"), 1);
  SetLogFileName(b, name);  // free now
  EXPECT_TRUE(IsLogEnabled(b));
  SetLogFileName(b, "");

  // Time-stamped files of one base name in one second: one file each.
  const int c = CreateLogger();
  const int d = CreateLogger();
  SetLogLimit(c, logCreateNew, 0);
  SetLogLimit(d, logCreateNew, 0);
  // A second logCreateNew logger with the same base name in the same second gets _1 rather than
  // sharing the first one's file.
  SetLogFileName(c, Path("pair.txt"));
  SetLogFileName(d, Path("pair.txt"));
  EXPECT_TRUE(IsLogEnabled(c));
  EXPECT_TRUE(IsLogEnabled(d));
  EXPECT_EQ(GetLogFileName(c), Path("pair_20240326_123400.txt"));
  EXPECT_EQ(GetLogFileName(d), Path("pair_20240326_123400_1.txt"));
  Log(c, "c");
  Log(d, "d");
  SetLogFileName(c, "");
  SetLogFileName(d, "");
  EXPECT_EQ(Count(ReadLogLines(Path("pair_20240326_123400.txt")), kBlank22 + "c"), 1);
  EXPECT_EQ(Count(ReadLogLines(Path("pair_20240326_123400_1.txt")), kBlank22 + "d"), 1);
}

// ---- threads ------------------------------------------------------------------

TEST_F(LogTest, CreateLoggersHandsOutConsecutiveIdsAtomically) {
  const int kThreads = 8, kCalls = 100;
  std::vector<std::vector<int>> firsts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Eight threads each make 100 calls, and each call asks for three ids at once.
      for (int i = 0; i < kCalls; ++i) firsts[static_cast<size_t>(t)].push_back(CreateLoggers(3));
    });
  for (auto& th : threads) th.join();
  std::vector<int> all;
  for (auto& v : firsts) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_GE(all.front(), 0);
  // Sorted first ids at least three apart mean no two calls got overlapping ranges.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i] - all[i - 1], 3);
}

TEST_F(LogTest, EightThreadsWriteWholeLinesAndNoneIsLost) {
  const int kThreads = 8, kLines = 10000;
  const int id = CreateLogger();
  const std::string name = Path("threads.txt");
  SetLogFileName(id, name);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([=] {
      for (int i = 0; i < kLines; ++i)
        Log(id, std::string("T").append(std::to_string(t)).append(" L").append(std::to_string(i)));
    });
  for (auto& th : threads) th.join();
  SetLogFileName(id, "");

  const auto lines = ReadLogLines(name);
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (const auto& l : lines) {
    const std::string t = Text(l);
    // Skips the opening and closing lines, whose text does not start with T.
    if (t.empty() || t[0] != 'T') continue;
    ASSERT_TRUE(WellFormed(l)) << l;
    int th = -1, n = -1;
    ASSERT_TRUE(ParseThreadLine(t, &th, &n)) << l;
    ASSERT_TRUE(th >= 0 && th < kThreads) << l;
    // Each thread's lines appear in the order logged with none missing; the count check afterwards
    // shows there is no extra line.
    ASSERT_EQ(n, next[static_cast<size_t>(th)]) << "thread " << th;  // in order, none missing
    ++next[static_cast<size_t>(th)];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// ---- shut-down ----------------------------------------------------------------

// Runs in a child process: shut-down ends the facility for the whole process.
[[noreturn]] void ShutdownScenario(const std::string& dir) {
  // Any failure exits with 1 and the reason on stderr, which EXPECT_EXIT reports as a wrong exit
  // code.
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
  };
  const int id = CreateLogger();
  const std::string name = dir + "/shutdown.txt";
  SetLogFileName(id, name);
  Log(id, "before");
  // A thread that keeps logging across the shut-down, as a reader thread's
  // last lines may.
  std::atomic<bool> run{true};
  std::atomic<int> rounds{0};
  // The thread also creates loggers, so creation runs against shut-down as well.
  std::thread late([&] {
    while (run) {
      Log(id, "late");
      LogError(id, "late");
      CreateLogger();
      ++rounds;
    }
  });
  while (rounds < 100) std::this_thread::yield();
  LogShutdown();
  // The size right after shut-down, taken while the late thread still runs; any later growth means
  // a line got through.
  const auto size = fs::file_size(name);
  run = false;
  late.join();

  Log(id, "after");
  LogError(id, "after");
  LogException(id, "after", std::runtime_error("after"));
  LogAppend(id, "after");
  LogNewLine(id);
  SetLogFileName(id, dir + "/after.txt");
  LogShutdown();  // a second time: nothing
  // After shut-down, creation returns -1, and the old id has neither a file nor a name.
  if (CreateLogger() != -1 || CreateLoggers(3) != -1) fail("loggers created after shut-down");
  if (IsLogEnabled(id) || !GetLogFileName(id).empty()) fail("logger alive after shut-down");
  if (fs::file_size(name) != size) fail("file written after shut-down");
  if (fs::exists(dir + "/after.txt")) fail("file opened after shut-down");

  const auto lines = ReadLogLines(name);
  if (lines.size() < 3) fail("too few lines");
  // Only logger 0's file is expected to carry the finalization line.
  if (id == 0 && Count(lines, "LogUnit.finalization") != 1) fail("no finalization line");
  // Shut-down ends the file with the destroy line, then the closing line.
  if (Text(lines[lines.size() - 2]) != "TLogger.Destroy(" + std::to_string(id) + ")") fail("no destroy line");
  if (Text(lines.back()).rfind("Log file closed, ", 0) != 0) fail("no closing line");
  // Count matches substrings, so no line containing "after" anywhere may appear.
  if (Count(lines, "after") != 0) fail("a late line was written");
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::exit(0);
}

// Runs in a child process: the file size limit of the process stands in for
// a full disk.
[[noreturn]] void WriteFailureScenario(const std::string& dir) {
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
  };
  std::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
  struct rlimit limit {};
  // The process may write no file past 4096 bytes.
  limit.rlim_cur = limit.rlim_max = 4096;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit");
  const int id = CreateLogger();
  const std::string name = dir + "/full.txt";
  SetLogFileName(id, name);
  if (!IsLogEnabled(id)) fail("not opened");
  // Error lines are written at once, so a failing write shows up during the loop; 1000 lines is a
  // bound.
  for (int i = 0; i < 1000 && IsLogEnabled(id); ++i) LogError(id, "line " + std::to_string(i));
  if (IsLogEnabled(id)) fail("the write failure went unnoticed");
  // A failed write closes the file: the logger reports no name and is no longer enabled.
  if (!GetLogFileName(id).empty()) fail("a name is still reported");
  Log(id, "ignored");  // a logger without file: nothing happens
  if (fs::file_size(name) > 4096) fail("file larger than the limit");
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::exit(0);
}

TEST_F(LogTest, AFailedWriteLeavesTheLoggerWithoutFile) {
  // The threadsafe style runs the death test by starting the test binary again for this test
  // alone, rather than forking the current process as it stands.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WriteFailureScenario(dir), ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, CallsAfterShutdownAreIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ShutdownScenario(dir), ::testing::ExitedWithCode(0), "");
}

}  // namespace
