// The archive against other processes of the same program: a live store
// keeps its folder, the lock of a killed one is taken over, and what a killed
// one had written to minute files reaches the hour files after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/archive_time.h"
#include "library/archive/store_data.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_files.h"

namespace {

// The program the store runs in, as its processes name themselves.
const std::string kProgram = std::filesystem::canonical(STORE_PROCESS_PATH).string();

// One store process (see store_process.cpp). ask() sends a command and
// gives its answer; the log lines before it are kept.
class StoreProcess {
 public:
  StoreProcess() : child_({STORE_PROCESS_PATH}) {}
  std::string ask(const std::string& command) { return send(command) ? answer() : "(not running)"; }
  // ask() in two halves, so that two processes can be given a command at once.
  bool send(const std::string& command) { return child_.writeLine(command); }
  std::string answer() {
    std::string line;
    while (child_.readLine(line, 60000)) {
      if (line.rfind("log ", 0) != 0) return line;
      logs_.push_back(line.substr(4));
    }
    return "(no answer)";
  }
  // It has logged a line containing part.
  bool logged(const std::string& part) {
    ask("log");
    for (const auto& l : logs_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void kill() { child_.kill(); }

 private:
  testsupport::ChildProcess child_;
  std::vector<std::string> logs_;
};

TEST(StoreProcesses, ALiveHolderKeepsTheFolderAndADeadOnesLockIsTakenOver) {
  testsupport::TempFolder dir;
  const std::string lock = dir.path() + kStoreLockFileName;
  StoreProcess first;
  ASSERT_EQ(first.ask("at 20240326_123400"), "ok");
  ASSERT_EQ(first.ask("open " + dir.path()), "ok");
  ASSERT_EQ(first.ask("feed A 3"), "ok");

  StoreProcess second;
  EXPECT_EQ(second.ask("open " + dir.path()),
            "refused Storage Root Directory " + dir.path() + " is already used by " + kProgram);
  EXPECT_FALSE(second.logged("Delete own old exclusive file"));
  EXPECT_EQ(testsupport::ReadFile(lock), kProgram);

  first.kill();
  StoreProcess third;
  ASSERT_EQ(third.ask("open " + dir.path()), "ok");
  EXPECT_TRUE(third.logged(".CheckExclusive: Delete own old exclusive file " + kProgram));
  EXPECT_EQ(testsupport::ReadFile(lock), kProgram);
  ASSERT_EQ(third.ask("close"), "ok");
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// The stored strings (without their length bytes) of every record of a file.
std::vector<std::string> StringsOf(const std::string& path) {
  const std::string bytes = testsupport::ReadFile(path);
  std::vector<std::string> out;
  for (size_t pos = 0; pos < bytes.size();)
    for (const auto& s : SplitStoredStrings(StoreDataRecordFromBytes(bytes, pos).Data)) out.push_back(s.substr(1));
  return out;
}

std::vector<std::string> DatFilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".dat") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The hour file name of a minute or hour file name ("20240326_1234" -> "20240326_120000.dat").
std::string HourOf(const std::string& name) { return name.substr(0, 11) + "0000.dat"; }

std::string Plus(const std::string& stamp, int seconds) {
  return DateTimeToArchiveStr(TDateTime{ArchiveStrToDateTime(stamp).Ms + seconds * 1000LL});
}

// A run feeding 100 strings a second from a stamp for a number of seconds;
// each string names its run and second, so every one is told apart.
struct Feed {
  std::string run;
  std::string from;
  int seconds;
};

// Feeds; false when the process ended on the way.
bool FeedInto(StoreProcess& p, const Feed& f) {
  for (int i = 0; i < f.seconds; ++i) {
    const std::string at = Plus(f.from, i);
    if (p.ask("at " + at) != "ok" || p.ask("feed " + f.run + "-" + at + "- 100") != "ok") return false;
  }
  return true;
}

// What the hour files must hold at the end: every string that reached a
// file, in the hour file of its minute, once; what was only in a killed
// run's memory is gone.
class ArchiveBook {
 public:
  explicit ArchiveBook(const std::string& root)
      : current_(root + kStoreCurrentFolder + "/"), archive_(root + kStoreArchiveFolder + "/") {}
  void takeWhatFilesHold() {
    for (const auto& name : DatFilesIn(current_))
      for (const auto& s : StringsOf(current_ + name))
        if (written_.insert(s).second) expected_[HourOf(name)].insert(s);
    for (const auto& name : DatFilesIn(archive_))
      for (const auto& s : StringsOf(archive_ + name))
        if (written_.insert(s).second) expected_[name].insert(s);
  }
  // The strings of a feed that a run ended cleanly.
  void fed(const Feed& f) {
    for (int i = 0; i < f.seconds; ++i)
      for (int n = 0; n < 100; ++n) expected_[HourOf(f.from)].insert(f.run + "-" + Plus(f.from, i) + "-" + std::to_string(n));
  }
  bool empty() const { return written_.empty(); }
  void check() const {
    std::map<std::string, std::multiset<std::string>> got;
    for (const auto& name : DatFilesIn(archive_))
      for (const auto& s : StringsOf(archive_ + name)) got[name].insert(s);
    for (const auto& [hour, strings] : expected_) {
      EXPECT_EQ(got[hour].size(), strings.size()) << hour;
      EXPECT_TRUE(got[hour] == strings) << hour;
    }
    EXPECT_EQ(got.size(), expected_.size());
  }

 private:
  std::string current_, archive_;
  std::map<std::string, std::multiset<std::string>> expected_;  // hour file -> strings
  std::set<std::string> written_;
};

// After a kill -9 and a restart every string that a minute file held reaches
// the hour file of its minute once, whether the kill came within a minute,
// right after a minute file was written, while an hour file was built, or
// while a minute restored at the start was still running.
TEST(StoreProcesses, WhatAKilledRunWroteToMinuteFilesReachesTheHourFiles) {
  struct Case {
    const char* name;
    Feed cleanRunBefore;  // a run that ends cleanly first (seconds 0: none)
    Feed killed;
    const char* dieAfter;  // the killed run dies once this file is in place; "": after its last string
    std::string restart;   // the next run feeds 3 seconds from here, then ends cleanly
  };
  const Case cases[] = {
      {"within a minute", {}, {"k", "20240326_123400", 90}, "", "20240326_123600"},
      {"at a minute boundary", {}, {"k", "20240326_123400", 90}, "20240326_123400.dat", "20240326_123600"},
      {"while an hour file is built", {}, {"k", "20240326_125800", 130}, "20240326_120000.dat", "20240326_130300"},
      {"after a clean run of an earlier hour", {"c", "20240326_111000", 30}, {"k", "20240326_123400", 90},
       "20240326_123400.dat", "20240326_123600"},
      {"in a restored minute", {"c", "20240326_121000", 30}, {"k", "20240326_121040", 10}, "", "20240326_121110"},
      {"in a restored minute, restarted in it", {"c", "20240326_121000", 30}, {"k", "20240326_121035", 10}, "",
       "20240326_121050"},
      {"after writing its minute at its end, restarted in that minute", {}, {"k", "20240326_123410", 10},
       "20240326_123400.dat", "20240326_123430"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempFolder dir;
    const std::string current = dir.path() + kStoreCurrentFolder + "/";
    const std::string archive = dir.path() + kStoreArchiveFolder + "/";
    // Every string that reached a file must reach its hour file once; what
    // was only in the killed run's memory is gone.
    ArchiveBook book(dir.path());
    if (c.cleanRunBefore.seconds > 0) {
      StoreProcess before;
      ASSERT_EQ(before.ask("at " + c.cleanRunBefore.from), "ok");
      ASSERT_EQ(before.ask("open " + dir.path()), "ok");
      ASSERT_TRUE(FeedInto(before, c.cleanRunBefore));
      ASSERT_EQ(before.ask("close"), "ok");
      book.takeWhatFilesHold();
    }
    {
      StoreProcess killed;
      ASSERT_EQ(killed.ask("at " + c.killed.from), "ok");
      ASSERT_EQ(killed.ask("open " + dir.path()), "ok");
      if (*c.dieAfter) {
        ASSERT_EQ(killed.ask(std::string("die-after ") + c.dieAfter), "ok");
      }
      // One that is to die and outlives its strings dies at its end.
      const bool survived = FeedInto(killed, c.killed) && (!*c.dieAfter || killed.ask("close") == "ok");
      EXPECT_EQ(survived, !*c.dieAfter);
      killed.kill();
    }
    book.takeWhatFilesHold();
    ASSERT_FALSE(book.empty());

    StoreProcess next;
    ASSERT_EQ(next.ask("at " + c.restart), "ok");
    ASSERT_EQ(next.ask("open " + dir.path()), "ok");
    ASSERT_TRUE(FeedInto(next, Feed{"n", c.restart, 3}));
    book.fed(Feed{"n", c.restart, 3});
    ASSERT_EQ(next.ask("close"), "ok");
    book.check();
  }
}

}  // namespace

// Two stores started at once on the folder of a killed run, in a later hour,
// where resuming builds the killed run's hour file and deletes its minute
// files: one resumes it, the other is refused before it reads, builds or
// deletes anything.
TEST(StoreProcesses, TwoStartsAtOnceOnAKilledRunsFolderResumeItOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    testsupport::TempFolder dir;
    ArchiveBook book(dir.path());
    {
      StoreProcess killed;
      ASSERT_EQ(killed.ask("at 20240326_123440"), "ok");
      ASSERT_EQ(killed.ask("open " + dir.path()), "ok");
      ASSERT_TRUE(FeedInto(killed, Feed{"k", "20240326_123440", 35}));  // one minute closed
      killed.kill();
    }
    book.takeWhatFilesHold();
    ASSERT_FALSE(book.empty());

    StoreProcess one, two;
    ASSERT_EQ(one.ask("at 20240326_131000"), "ok");
    ASSERT_EQ(two.ask("at 20240326_131000"), "ok");
    ASSERT_TRUE(one.send("open " + dir.path()));
    ASSERT_TRUE(two.send("open " + dir.path()));
    const std::string answers[] = {one.answer(), two.answer()};
    const int opened = static_cast<int>(std::count(std::begin(answers), std::end(answers), "ok"));
    ASSERT_EQ(opened, 1) << answers[0] << " / " << answers[1];
    const bool firstWon = answers[0] == "ok";
    StoreProcess& winner = firstWon ? one : two;
    StoreProcess& refused = firstWon ? two : one;
    EXPECT_EQ(answers[firstWon ? 1 : 0].rfind("refused Storage Root Directory " + dir.path() + " is already used by", 0), 0u)
        << answers[firstWon ? 1 : 0];
    EXPECT_FALSE(refused.logged("SaveArchive"));
    ASSERT_EQ(refused.ask("close"), "ok");
    EXPECT_TRUE(winner.logged("### Store.SaveArchive: "));
    ASSERT_TRUE(FeedInto(winner, Feed{"n", "20240326_131000", 3}));
    book.fed(Feed{"n", "20240326_131000", 3});
    ASSERT_EQ(winner.ask("close"), "ok");
    book.check();
  }
}
