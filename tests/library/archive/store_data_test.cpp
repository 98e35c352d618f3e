// The measurement archive: record bytes, minute and hour files under a fake
// clock, the lock file, restarts, corrupt files.
#include "library/archive/store_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "core/archive_time.h"
#include "core/date_time.h"
#include "core/program_paths.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_files.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A stored string: length byte and report.
std::string stored(const std::string& report) { return std::string(1, static_cast<char>(report.size())) + report; }

TDateTime utc(int h, int m, int s, int day = 26) { return EncodeDateTime(2024, 3, day, h, m, s, 0); }

std::vector<TStoreDataRecord> readRecords(const std::string& path) {
  const std::string bytes = testsupport::ReadFile(path);
  std::vector<TStoreDataRecord> out;
  size_t pos = 0;
  while (pos < bytes.size()) out.push_back(StoreDataRecordFromBytes(bytes, pos));
  return out;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> n;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n.push_back(e.path().filename().string());
  std::sort(n.begin(), n.end());
  return n;
}

class StoreTest : public ::testing::Test {
 protected:
  void at(int h, int m, int s, int day = 26, int ms = 0) {
    clock_->setNow(sys_days{year{2024} / 3 / day} + hours(h) + minutes(m) + seconds(s) + milliseconds(ms));
  }
  std::unique_ptr<TStoreDataClass> open(bool enable = true) {
    auto s = std::make_unique<TStoreDataClass>(log_.id(), dir_.path());
    s->SetStorageEnabled(enable);
    return s;
  }
  std::string cur(const std::string& stamp) { return dir_.path() + "MeasuringData_Current/" + stamp + ".dat"; }
  std::string arc(const std::string& stamp) { return dir_.path() + "MeasuringData_Archive/" + stamp + ".dat"; }
  // The stored strings of every record of a file, joined.
  std::string dataOf(const std::string& path) {
    std::string d;
    for (const auto& r : readRecords(path)) d += r.Data;
    return d;
  }
  // Every stored string of every hour file, as often as it is there.
  std::multiset<std::string> archived() {
    std::multiset<std::string> all;
    const std::string folder = dir_.path() + "MeasuringData_Archive/";
    for (const auto& name : namesIn(folder))
      if (name.ends_with(".dat"))
        for (const auto& s : SplitStoredStrings(dataOf(folder + name))) all.insert(s);
    return all;
  }
  // The strings of each hour file (by its stamp), each after the hour and
  // minute ("hhnn ") at which its record starts, as often as they are there.
  std::map<std::string, std::multiset<std::string>> archivedByHour() {
    std::map<std::string, std::multiset<std::string>> hours;
    const std::string folder = dir_.path() + "MeasuringData_Archive/";
    for (const auto& name : namesIn(folder))
      if (name.ends_with(".dat"))
        for (const auto& r : readRecords(folder + name))
          for (const auto& s : SplitStoredStrings(r.Data))
            hours[name.substr(0, 15)].insert(DateTimeToArchiveStr(r.StartTime).substr(9, 4) + " " + s);
    return hours;
  }
  // The contents of the files set aside from folder/name, by their names.
  std::map<std::string, std::string> setAsideFrom(const std::string& folder, const std::string& name) {
    std::map<std::string, std::string> aside;
    for (const auto& n : namesIn(folder))
      if (n.rfind(name + ".", 0) == 0) aside[n] = testsupport::ReadFile(folder + n);
    return aside;
  }
  void emptyFolders() {
    fs::remove_all(dir_.path() + "MeasuringData_Current");
    fs::remove_all(dir_.path() + "MeasuringData_Archive");
  }
  // A minute file and a state file as an earlier run could have left them.
  void plantMinute(const std::string& stamp, TDateTime start, TDateTime end, const std::string& data) {
    fs::create_directories(dir_.path() + "MeasuringData_Current");
    fs::create_directories(dir_.path() + "MeasuringData_Archive");
    writeFile(cur(stamp), StoreDataRecordToBytes({start, end, data}));
  }
  void plantState(const std::string& start, int dataListCount, const std::string& hourFile,
                  const std::vector<std::string>& minuteFiles, std::optional<int> listCount = std::nullopt) {
    fs::create_directories(dir_.path() + "MeasuringData_Current");
    TAppSettings st;
    if (!start.empty()) st.SetValue("CurrentStartTime", start);
    st.SetValue("DataListCount", dataListCount);
    st.SetValue("ArchivFileName", hourFile);
    st.SetValue("ArchivListCount", listCount.value_or(static_cast<int>(minuteFiles.size())));
    for (size_t i = 0; i < minuteFiles.size(); ++i) st.SetValue("CurrentFile" + std::to_string(i + 1), minuteFiles[i]);
    st.SaveSettings(dir_.path() + "MeasuringData_Current/StoreData.ini");
  }

  testsupport::ScopedFakeClock clock_;
  testsupport::LogCapture log_;
  testsupport::TempFolder dir_;
};

TEST_F(StoreTest, MinuteFileRecordHasTheGoldenBytes) {
  at(12, 34, 0);
  auto s = open();
  s->TakeData(stored("abc"));
  at(12, 35, 5);
  s->TakeData(stored("xy"));  // first string at or after the minute's end closes it

  const std::string bytes = testsupport::ReadFile(cur("20240326_123400"));
  ASSERT_EQ(bytes.size(), 20u + 7u);
  EXPECT_EQ(bytes.substr(0, 8), testsupport::HexBytes("C1 16 6C C1 30 28 E6 40"));  // 2024-03-26 12:34:00
  double endValue;
  std::memcpy(&endValue, bytes.data() + 8, 8);
  const TDateTime end = fromTDateTime(endValue);
  EXPECT_EQ(end, utc(12, 35, 5));
  EXPECT_EQ(bytes.substr(16, 4), std::string("\x07\x00\x00\x00", 4));
  EXPECT_EQ(bytes.substr(20), stored("abc") + stored("xy"));
}

TEST_F(StoreTest, EmptyStringsAndDisabledStorageChangeNothing) {
  at(12, 34, 0);
  auto s = open(false);
  s->TakeData(stored("abc"));
  s->SetStorageEnabled(true);
  s->TakeData("");
  at(12, 36, 0);
  s->ForceSaveData();
  EXPECT_FALSE(fs::exists(cur("20240326_123400")));
  TAppSettings ini;
  ini.LoadFromFile(dir_.path() + "MeasuringData_Current/StoreData.ini");
  EXPECT_EQ(ini.IndexOfName("CurrentStartTime"), -1);
  EXPECT_EQ(ini.GetValue("DataListCount", std::string("?")), "0");
}

TEST_F(StoreTest, MinutesJoinIntoTheHourFileAtMinuteZero) {
  at(12, 58, 10);
  auto s = open();
  s->TakeData(stored("A"));
  at(12, 59, 10);
  s->TakeData(stored("B"));  // closes 12:58, opens 12:59
  at(13, 0, 10);
  s->TakeData(stored("C"));  // closes 12:59, opens 13:00: the hour is built
  EXPECT_FALSE(fs::exists(cur("20240326_125800")));
  EXPECT_FALSE(fs::exists(cur("20240326_125900")));
  const auto recs = readRecords(arc("20240326_120000"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].StartTime, utc(12, 58, 10));
  EXPECT_EQ(recs[0].Data, stored("A") + stored("B"));
  EXPECT_EQ(recs[1].StartTime, utc(12, 59, 10));
  EXPECT_EQ(recs[1].Data, stored("C"));
  EXPECT_TRUE(s->IsArchiveData(utc(12, 30, 0)));
  EXPECT_FALSE(s->IsArchiveData(utc(13, 30, 0)));
  for (const auto& n : namesIn(dir_.path() + "MeasuringData_Archive/")) EXPECT_EQ(n.find(".new"), std::string::npos);
}

TEST_F(StoreTest, APauseWithoutMinuteZeroKeepsTheEarlierHourName) {
  at(12, 58, 0);
  auto s = open();
  s->TakeData(stored("A"));
  at(13, 5, 20);
  s->TakeData(stored("B"));  // closes 12:58 with a string of 13:05; next minute 13:05
  at(13, 6, 10);
  s->TakeData(stored("C"));  // closes 13:05
  EXPECT_EQ(dataOf(cur("20240326_130500")), stored("C"));
  at(14, 0, 30);
  s->TakeData(stored("D"));  // closes 13:06, opens 14:00: built under the 12 o'clock name
  const auto recs = readRecords(arc("20240326_120000"));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Data, stored("A") + stored("B"));
  EXPECT_EQ(recs[1].StartTime, utc(13, 5, 20));
  EXPECT_EQ(recs[1].Data, stored("C"));
  EXPECT_EQ(recs[2].Data, stored("D"));
  EXPECT_FALSE(s->IsArchiveData(utc(13, 0, 0)));
}

// At second resolution: a string of the minute's 60th second closes it and
// starts the next minute; one of its 59th does not.
TEST_F(StoreTest, AMinuteEndsWithTheFirstStringAtOrAfterItsEnd) {
  at(12, 34, 0, 26, 600);
  auto s = open();
  s->TakeData(stored("A"));
  at(12, 34, 59, 26, 999);  // still the minute's 59th second
  s->TakeData(stored("B"));
  at(12, 35, 0);
  s->TakeData(stored("C"));
  at(12, 36, 0);
  s->TakeData(stored("D"));
  const auto first = readRecords(cur("20240326_123400"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].StartTime, utc(12, 34, 0));
  EXPECT_EQ(first[0].EndTime, utc(12, 35, 0));
  EXPECT_EQ(first[0].Data, stored("A") + stored("B") + stored("C"));
  const auto next = readRecords(cur("20240326_123500"));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].StartTime, utc(12, 35, 0));
  EXPECT_EQ(next[0].Data, stored("D"));
}

TEST_F(StoreTest, FailedHourBuildKeepsEveryMinuteForTheRetry) {
  at(12, 57, 0);
  auto s = open();
  bool fail = true;
  s->SetArchiveWriteHook([&](size_t index) {
    if (fail && index == 2) throw std::runtime_error("No space left on device");
  });
  const char* minutes[] = {"M57", "M58", "M59"};
  for (int i = 0; i < 3; ++i) {
    at(12, 57 + i, 1);
    s->TakeData(stored(minutes[i]));
  }
  at(13, 0, 1);
  s->TakeData(stored("M00"));  // closes 12:59; the build fails after two minutes
  EXPECT_FALSE(fs::exists(arc("20240326_120000")));
  EXPECT_TRUE(fs::exists(cur("20240326_125700")));
  EXPECT_TRUE(fs::exists(cur("20240326_125800")));
  EXPECT_GE(log_.count(" Error on saving archive file: "), 1);

  fail = false;
  at(13, 59, 1);
  s->TakeData(stored("M59b"));
  at(14, 0, 1);
  s->TakeData(stored("X"));  // the next minute 0 builds the file again
  EXPECT_EQ(dataOf(arc("20240326_120000")),
            stored("M57") + stored("M58") + stored("M59") + stored("M00") + stored("M59b") + stored("X"));
  EXPECT_EQ(namesIn(dir_.path() + "MeasuringData_Current/"), std::vector<std::string>{"StoreData.ini"});
}

TEST_F(StoreTest, LockFileIsHeldWhileEnabledAndReleasedAtTheEnd) {
  const std::string lock = dir_.path() + "Measuring Data Write Access is exclusive";
  at(12, 34, 0);
  {
    auto s = open(false);
    EXPECT_FALSE(fs::exists(lock));
    s->SetStorageEnabled(true);
    EXPECT_EQ(testsupport::ReadFile(lock), GetExeFileName());
    s->SetStorageEnabled(false);
    EXPECT_TRUE(fs::exists(lock));
    s->SetStorageEnabled(true);  // the lock it holds is kept, not written anew
    EXPECT_THROW(open(), EStoreDataError);
  }
  EXPECT_FALSE(fs::exists(lock));

  writeFile(lock, GetExeFileName());  // left by an earlier run of this program
  EXPECT_NO_THROW(open());
  EXPECT_TRUE(log_.count(".CheckExclusive: Delete own old exclusive file ") >= 1);

  writeFile(lock, "/opt/other/program");
  try {
    open();
    FAIL() << "another program's folder was taken";
  } catch (const EStoreDataError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Storage Root Directory " + dir_.path() + " is already used by /opt/other/program");
  }
  EXPECT_EQ(testsupport::ReadFile(lock), "/opt/other/program");
}

// A store on a new folder that is never enabled holds and writes nothing.
// One created on a folder that an earlier run left holds the folder from its
// creation on, enabled or not, and leaves the earlier run's strings whole.
TEST_F(StoreTest, AStoreHoldsTheFolderOnceItResumesOrStores) {
  const std::string lock = dir_.path() + kStoreLockFileName;
  at(12, 34, 0);
  { auto s = open(false); }
  EXPECT_TRUE(namesIn(dir_.path()).empty());
  open()->TakeData(stored("A"));  // an earlier run's minute and state
  at(12, 50, 0);
  {
    auto s = open(false);
    EXPECT_EQ(testsupport::ReadFile(lock), GetExeFileName());
    EXPECT_THROW(open(false), EStoreDataError);
  }
  EXPECT_FALSE(fs::exists(lock));
  at(13, 5, 0);
  open().reset();
  EXPECT_EQ(dataOf(arc("20240326_120000")), stored("A"));
}

// A store created on a new folder and enabled only after another run has
// used the folder and ended takes up that run as a restart does.
TEST_F(StoreTest, AStoreEnabledAfterAnotherRunHasEndedResumesThatRun) {
  at(12, 10, 0);
  auto later = open(false);
  open()->TakeData(stored("A"));
  at(12, 20, 0);
  later->SetStorageEnabled(true);
  later->TakeData(stored("B"));
  at(13, 0, 5);
  later->TakeData(stored("C"));
  later.reset();
  at(15, 0, 0);
  open().reset();
  EXPECT_EQ(archived(), (std::multiset<std::string>{stored("A"), stored("B"), stored("C")}));
}

// Restarts: every stored string ends in exactly one minute file and in the
// hour file of that minute.
TEST_F(StoreTest, RestartInTheSameMinuteContinuesTheMinute) {
  at(12, 34, 5);
  open()->TakeData(stored("A"));
  at(12, 34, 40);
  auto s = open();
  s->TakeData(stored("B"));
  at(12, 35, 1);
  s->TakeData(stored("C"));
  const auto recs = readRecords(cur("20240326_123400"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StartTime, utc(12, 34, 5));
  EXPECT_EQ(recs[0].Data, stored("A") + stored("B") + stored("C"));
}

TEST_F(StoreTest, RestartInALaterMinuteOfTheHourKeepsTheMinutes) {
  at(12, 10, 0);
  open()->TakeData(stored("A"));
  at(12, 20, 0);
  auto s = open();
  EXPECT_FALSE(fs::exists(arc("20240326_120000")));  // rebuilt from the kept minutes later
  s->TakeData(stored("B"));
  at(13, 0, 0);
  s->TakeData(stored("C"));
  s.reset();
  EXPECT_EQ(dataOf(arc("20240326_120000")), stored("A") + stored("B") + stored("C"));
}

TEST_F(StoreTest, RestartTwiceInTheHourWithAnIdleRunBetweenLosesNothing) {
  at(12, 10, 0);
  open()->TakeData(stored("A"));
  at(12, 20, 0);
  open();  // stores nothing
  at(12, 30, 0);
  auto s = open();
  s->TakeData(stored("B"));
  at(13, 0, 5);
  s->TakeData(stored("C"));
  EXPECT_EQ(dataOf(arc("20240326_120000")), stored("A") + stored("B") + stored("C"));
}

TEST_F(StoreTest, RestartAfterTheHourBuildsTheOldHourAndStartsANewOne) {
  at(12, 10, 0);
  open()->TakeData(stored("A"));  // at shutdown the hour file is built, minutes kept
  at(15, 0, 0);
  auto s = open();
  EXPECT_TRUE(namesIn(dir_.path() + "MeasuringData_Current/") == std::vector<std::string>{"StoreData.ini"});
  s->TakeData(stored("B"));
  s.reset();
  EXPECT_EQ(dataOf(arc("20240326_120000")), stored("A"));
  EXPECT_EQ(dataOf(arc("20240326_150000")), stored("B"));
}

// A restored minute that is over when the first string comes (60 s after
// its start or later) is written alone and the string starts a new minute;
// one that still runs takes the string.
TEST_F(StoreTest, TheFirstStringAfterARestartClosesTheRestoredMinuteOnceItIsOver) {
  struct Case {
    int second;  // of 12:11, or -1 for 12:10:59
    std::vector<std::string> records;
    TDateTime lastStart;
  };
  const Case cases[] = {
      {-1, {stored("A") + stored("B")}, utc(12, 10, 0)},
      {0, {stored("A"), stored("B")}, utc(12, 11, 0)},
      {30, {stored("A"), stored("B")}, utc(12, 11, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    testsupport::TempFolder dir;
    at(12, 10, 0);
    {
      TStoreDataClass first(log_.id(), dir.path());
      first.SetStorageEnabled(true);
      first.TakeData(stored("A"));
    }
    at(12, 10, 30);
    {
      TStoreDataClass s(log_.id(), dir.path());  // same minute: "A" is restored
      s.SetStorageEnabled(true);
      if (c.second < 0)
        at(12, 10, 59);
      else
        at(12, 11, c.second);
      s.TakeData(stored("B"));
    }
    const auto recs = readRecords(dir.path() + "MeasuringData_Archive/20240326_120000.dat");
    std::vector<std::string> data;
    for (const auto& r : recs) data.push_back(r.Data);
    EXPECT_EQ(data, c.records);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().StartTime, c.lastStart);
  }
}

// A minute file that a killed run left without naming it joins the hour
// file of a later start once; one the hour file holds already does not.
TEST_F(StoreTest, AMinuteFileLeftBesideABuiltHourJoinsItOnce) {
  const std::string a = StoreDataRecordToBytes({utc(12, 10, 0), utc(12, 10, 0), stored("A")});
  struct Case {
    const char* name;
    std::string left;  // the bytes of 20240326_120500.dat
    std::string hour;
  };
  const Case cases[] = {
      {"not in the hour file", StoreDataRecordToBytes({utc(12, 5, 0), utc(12, 6, 0), stored("B")}),
       a + StoreDataRecordToBytes({utc(12, 5, 0), utc(12, 6, 0), stored("B")})},
      {"in the hour file already", a, a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempFolder dir;
    at(12, 10, 0);
    {
      TStoreDataClass first(log_.id(), dir.path());  // ends cleanly: hour file built, its minute kept
      first.SetStorageEnabled(true);
      first.TakeData(stored("A"));
    }
    writeFile(dir.path() + "MeasuringData_Current/20240326_120500.dat", c.left);
    at(15, 0, 0);
    TStoreDataClass later(log_.id(), dir.path());
    EXPECT_TRUE(testsupport::ReadFile(dir.path() + "MeasuringData_Archive/20240326_120000.dat") == c.hour);
    EXPECT_EQ(namesIn(dir.path() + "MeasuringData_Current/"), std::vector<std::string>{"StoreData.ini"});
  }
}

TEST_F(StoreTest, StateFileNamingForeignFilesIsIgnored) {
  at(12, 10, 0);
  open()->TakeData(stored("A"));
  const std::string victim = dir_.path() + "victim.dat";
  writeFile(victim, "keep me");
  const std::string ini = dir_.path() + "MeasuringData_Current/StoreData.ini";
  TAppSettings st;
  st.LoadFromFile(ini);
  st.SetValue("CurrentFile1", victim);
  st.SetValue("CurrentFile2", dir_.path() + "MeasuringData_Current/../victim.dat");
  st.SetValue("ArchivListCount", 2);
  st.SetValue("ArchivFileName", victim);
  st.SaveSettings();
  at(16, 0, 0);
  open();
  EXPECT_EQ(testsupport::ReadFile(victim), "keep me");
  EXPECT_GE(log_.count(".LoadStoreState: ignore CurrentFile1="), 1);
  EXPECT_GE(log_.count(".LoadStoreState: ignore ArchivFileName="), 1);
}

// A whole minute file of the minute in which a run starts, left by a run
// that ended in that minute, goes on with the new strings: it is never
// written over.
TEST_F(StoreTest, AMinuteFileOfTheStartingMinuteIsTakenUpNotWrittenOver) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;  // by the state file; none: no state file
  };
  const Case cases[] = {
      {"not named by the state (the run ended before saving it)", {"20240326_123300"}},
      {"named by the state as a closed minute", {"20240326_123300", "20240326_123400"}},
      {"without a state file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolders();
    plantMinute("20240326_123300", utc(12, 33, 10), utc(12, 34, 0), stored("A"));
    plantMinute("20240326_123400", utc(12, 34, 0), utc(12, 34, 10), stored("C"));
    std::vector<std::string> listed;
    for (const auto& m : c.listed) listed.push_back(cur(m));
    if (!listed.empty()) plantState("20240326_123400", 0, arc("20240326_120000"), listed);
    at(12, 34, 40);
    auto s = open();
    s->TakeData(stored("D"));
    at(12, 35, 5);
    s->TakeData(stored("E"));  // closes 12:34
    at(13, 0, 5);
    s->TakeData(stored("F"));  // closes 12:35 and builds the hour
    s.reset();
    EXPECT_EQ(archived(), (std::multiset<std::string>{stored("A"), stored("C"), stored("D"), stored("E"), stored("F")}));
    const auto recs = readRecords(arc("20240326_120000"));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].StartTime, utc(12, 34, 0));
    EXPECT_EQ(recs[1].Data, stored("C") + stored("D") + stored("E"));
  }
}

// The state names the running minute but no hour file of its own (none, or
// one that is not the store's): the minute still reaches an hour file, that
// of its own hour.
TEST_F(StoreTest, AResumedMinuteWithoutAnHourFileNamedReachesItsHourFile) {
  for (const std::string& hourFile : {std::string(), dir_.path() + "elsewhere.dat"}) {
    SCOPED_TRACE(hourFile);
    emptyFolders();
    plantMinute("20240326_123400", utc(12, 34, 5), utc(12, 34, 10), stored("A"));
    plantState("20240326_123400", 1, hourFile, {cur("20240326_123400")});
    at(12, 34, 30);
    open().reset();  // resumes the minute and writes it back at the end
    at(14, 0, 0);
    open().reset();
    EXPECT_EQ(dataOf(arc("20240326_120000")), stored("A"));
    EXPECT_EQ(archived(), std::multiset<std::string>{stored("A")});
  }
}

// When a run starts, on the 26th.
struct StartCase {
  const char* name;
  int hour, minute;
};

// A state of a later time than now (the clock was set back): its hour is over
// and built at the start; that hour file keeps its minutes when its hour
// comes again, and no minute of the earlier time is written over.
TEST_F(StoreTest, AStateOfALaterTimeLosesNothingWhenItsTimeComesAgain) {
  const StartCase cases[] = {{"set back to an earlier hour", 12, 30}, {"set back within the hour", 14, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolders();
    at(14, 10, 0);
    auto first = open();
    first->TakeData(stored("A"));
    at(14, 11, 0);
    first->TakeData(stored("B"));  // closes 14:10
    at(14, 11, 10);
    first.reset();
    std::multiset<std::string> expected{stored("A"), stored("B")};
    at(c.hour, c.minute, 20);
    auto s = open();
    // A string every minute until the hour of the first run has passed.
    for (int m = c.hour * 60 + c.minute; m <= 15 * 60 + 1; ++m) {
      at(m / 60, m % 60, 20);
      const std::string text = stored("t" + std::to_string(m));
      s->TakeData(text);
      expected.insert(text);
    }
    s.reset();
    EXPECT_EQ(archived(), expected);
    const std::string hour14 = dataOf(arc("20240326_140000"));
    EXPECT_NE(hour14.find(stored("A") + stored("B")), std::string::npos);
  }
}

// Every string lands in the record of its minute and in the hour file of that
// minute, built when the next hour begins: a run across two hour boundaries,
// and runs restarted on a state of a later time (the clock set back to an
// earlier hour, or within the state's hour). A string a minute, at second 20;
// the string of minute m closes the minute before it, so it lands in that
// minute's record.
TEST_F(StoreTest, EachStringLandsInTheHourFileOfItsMinute) {
  struct Case {
    const char* name;
    bool laterState;     // an earlier run stored A at 14:10, B and C at 14:11
    int first, last;     // the run's first and last minute of the day
  };
  const Case cases[] = {
      {"a run across two hour boundaries", false, 12 * 60 + 10, 14 * 60 + 1},
      {"restarted at 12:30 on a state of 14:11", true, 12 * 60 + 30, 15 * 60 + 1},
      {"restarted at 14:05 on a state of 14:11", true, 14 * 60 + 5, 15 * 60 + 1},
  };
  auto hourName = [](int minuteOfDay) { return DateTimeToArchiveStr(utc(minuteOfDay / 60, 0, 0)); };
  auto minuteTag = [](int minuteOfDay) {
    return DateTimeToArchiveStr(utc(minuteOfDay / 60, minuteOfDay % 60, 0)).substr(9, 4) + " ";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolders();
    std::map<std::string, std::multiset<std::string>> expected;
    if (c.laterState) {
      at(14, 10, 0);
      auto earlier = open();
      earlier->TakeData(stored("A"));
      at(14, 11, 0);
      earlier->TakeData(stored("B"));  // closes 14:10
      at(14, 11, 5);
      earlier->TakeData(stored("C"));  // the minute that runs at the end
      at(14, 11, 10);
      earlier.reset();
      expected[hourName(14 * 60)] = {"1410 " + stored("A"), "1410 " + stored("B"), "1411 " + stored("C")};
    }
    at(c.first / 60, c.first % 60, 20);
    auto s = open();
    for (int m = c.first; m <= c.last; ++m) {
      at(m / 60, m % 60, 20);
      const std::string text = stored("t" + std::to_string(m));
      s->TakeData(text);
      const int holder = m == c.first ? m : m - 1;
      expected[hourName(holder)].insert(minuteTag(holder) + text);
      if (m % 60 != 0) continue;
      // The hour just ended is built, whole and under its own name (the
      // file GETDATA reads for it).
      const std::string ended = hourName(m - 60);
      const auto hours = archivedByHour();
      ASSERT_TRUE(hours.count(ended)) << "no hour file " << ended << " at minute " << m;
      EXPECT_EQ(hours.at(ended), expected[ended]) << "hour file " << ended << " at minute " << m;
      EXPECT_EQ(s->GetArchiveFilename(utc(m / 60 - 1, 59, 30)), arc(ended));
    }
    // The hour that still runs has no file of its own yet.
    expected.erase(hourName(c.last));
    auto built = archivedByHour();
    built.erase(hourName(c.last));
    EXPECT_EQ(built, expected);
  }
}

// A minute named twice in the state is joined into its hour file once, and
// the state this run writes names it once.
TEST_F(StoreTest, AMinuteListedTwiceIsJoinedOnce) {
  const StartCase cases[] = {{"resumed in a later hour", 14, 0}, {"resumed later in the same hour", 12, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolders();
    plantMinute("20240326_123400", utc(12, 34, 5), utc(12, 35, 0), stored("A"));
    plantMinute("20240326_123500", utc(12, 35, 0), utc(12, 36, 0), stored("B"));
    plantState("20240326_123600", 0, arc("20240326_120000"),
               {cur("20240326_123400"), cur("20240326_123400"), cur("20240326_123500")});
    log_.mark();
    at(c.hour, c.minute, 0);
    auto s = open();
    EXPECT_EQ(log_.count(".LoadStoreState: ignore CurrentFile2=" + cur("20240326_123400")), 1);
    TAppSettings state;
    state.LoadFromFile(dir_.path() + "MeasuringData_Current/StoreData.ini");
    const int32_t count = state.GetValue("ArchivListCount", int32_t{0});
    std::set<std::string> named;
    for (int i = 1; i <= count; ++i) named.insert(state.GetValue("CurrentFile" + std::to_string(i), ""));
    EXPECT_EQ(named.size(), static_cast<size_t>(count)) << "a minute named twice by this run's state";
    s->TakeData(stored("C"));
    at(c.hour + 1, 0, 5);
    s->TakeData(stored("D"));  // builds the hour of C
    s.reset();
    EXPECT_EQ(archived(), (std::multiset<std::string>{stored("A"), stored("B"), stored("C"), stored("D")}));
    const auto recs = readRecords(arc("20240326_120000"));
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs[0].Data, stored("A"));
    EXPECT_EQ(recs[1].Data, stored("B"));
  }
}

// An hour file that holds a minute none of the state's minute files holds
// (one of an earlier run, or of a time the clock has come back to) keeps it
// when the store that resumes its hour ends, or builds the hour.
TEST_F(StoreTest, AnHourFileBuiltAgainKeepsTheMinutesItHeld) {
  for (const bool stores : {false, true}) {
    SCOPED_TRACE(stores ? "a string, then the hour ends" : "no string");
    emptyFolders();
    plantMinute("20240326_121000", utc(12, 10, 0), utc(12, 11, 0), stored("B"));
    writeFile(arc("20240326_120000"), StoreDataRecordToBytes({utc(12, 5, 0), utc(12, 6, 0), stored("X")}));
    plantState("20240326_121100", 0, arc("20240326_120000"), {cur("20240326_121000")});
    at(12, 20, 0);
    auto s = open();
    if (stores) {
      s->TakeData(stored("C"));
      at(13, 0, 5);
      s->TakeData(stored("D"));
    }
    s.reset();
    std::multiset<std::string> expected{stored("X"), stored("B")};
    if (stores) expected.insert({stored("C"), stored("D")});
    EXPECT_EQ(archived(), expected);
    EXPECT_EQ(readRecords(arc("20240326_120000")).front().Data, stored("X"));
  }
}

// An hour file that cannot be read whole when its hour is built again keeps
// its readable records; the file as it was is set aside, not written over.
TEST_F(StoreTest, ADamagedHourFileIsSetAsideAndItsRecordsKept) {
  const std::string a = StoreDataRecordToBytes({utc(12, 5, 0), utc(12, 6, 0), stored("A")});
  const std::string damaged = a + std::string("\x01\x02\x03", 3);
  plantMinute("20240326_121000", utc(12, 10, 0), utc(12, 11, 0), stored("B"));
  writeFile(arc("20240326_120000"), damaged);
  plantState("20240326_121100", 0, arc("20240326_120000"), {cur("20240326_121000")});
  at(14, 0, 0);
  open().reset();
  EXPECT_EQ(archived(), (std::multiset<std::string>{stored("A"), stored("B")}));
  EXPECT_EQ(log_.count(arc("20240326_120000") + ": record header cut short at offset " + std::to_string(a.size())), 1)
      << "the report says what is wrong where";
  std::vector<std::string> aside;
  for (const auto& n : namesIn(dir_.path() + "MeasuringData_Archive/"))
    if (n.rfind("20240326_120000.dat.", 0) == 0) aside.push_back(n);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testsupport::ReadFile(dir_.path() + "MeasuringData_Archive/" + aside[0]), damaged);
}

// A minute file that an hour file other than the one the state names holds
// already, as it is, is not joined a second time: here the state is lost
// after a clean end (whose hour file kept its minute files) and a minute
// file of an earlier hour lies beside them.
TEST_F(StoreTest, AMinuteThatAnotherHourFileHoldsIsNotJoinedAgain) {
  at(11, 10, 0);
  auto first = open();
  first->TakeData(stored("A"));
  at(12, 5, 30);
  first->TakeData(stored("B"));  // closes 11:10; no minute 0 since, so the hour is still 11
  at(12, 6, 10);
  first->TakeData(stored("C"));  // closes 12:05
  first.reset();                 // builds the 11 o'clock file, keeping its minutes
  fs::remove(dir_.path() + "MeasuringData_Current/StoreData.ini");
  plantMinute("20240326_094000", utc(9, 40, 0), utc(9, 41, 0), stored("P"));
  at(14, 0, 0);
  open().reset();
  EXPECT_EQ(archived(), (std::multiset<std::string>{stored("A"), stored("B"), stored("C"), stored("P")}));
  EXPECT_EQ(namesIn(dir_.path() + "MeasuringData_Current/"), std::vector<std::string>{"StoreData.ini"});
}

// A minute file that is no whole record (damaged where it lies) is never
// joined into an hour file, which it would make unreadable, nor written over
// by a minute of its name: it is kept beside.
TEST_F(StoreTest, ADamagedMinuteFileIsSetAsideNotJoinedOrWrittenOver) {
  struct Case {
    const char* name;
    int hour, minute;  // when the next run starts
  };
  const Case cases[] = {{"when its hour is built", 14, 0}, {"when a minute of its name starts", 12, 34}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolders();
    const std::string garbage = "not a record";
    plantMinute("20240326_123300", utc(12, 33, 0), utc(12, 34, 0), stored("A"));
    writeFile(cur("20240326_123400"), garbage);
    plantState("20240326_123400", 0, arc("20240326_120000"), {cur("20240326_123300"), cur("20240326_123400")});
    log_.mark();
    at(c.hour, c.minute, 30);
    auto s = open();
    s->TakeData(stored("B"));
    at(c.hour + 1, 0, 5);
    s->TakeData(stored("C"));
    s.reset();
    EXPECT_EQ(archived(), (std::multiset<std::string>{stored("A"), stored("B"), stored("C")}));
    EXPECT_EQ(log_.count(cur("20240326_123400") + ": record header cut short at offset 0"), 1)
        << "the report says what is wrong where";
    std::vector<std::string> aside;
    for (const auto& n : namesIn(dir_.path() + "MeasuringData_Current/"))
      if (n.rfind("20240326_123400.dat.", 0) == 0) aside.push_back(n);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testsupport::ReadFile(dir_.path() + "MeasuringData_Current/" + aside[0]), garbage);
  }
}

// A file set aside again within the same second (the clock set back, or a
// restart within the second) takes a name that is free: the file set aside
// before is kept as it was.
TEST_F(StoreTest, AFileSetAsideTwiceInOneSecondKeepsBoth) {
  struct Case {
    bool minute;               // else an hour file
    std::string folder, file;  // the file that is damaged again
    const char* setAsideAt;
  };
  const std::string a = StoreDataRecordToBytes({utc(12, 5, 0), utc(12, 6, 0), stored("A")});
  const Case cases[] = {
      {true, dir_.path() + "MeasuringData_Current/", "20240326_123400.dat", "20240326_123430"},
      {false, dir_.path() + "MeasuringData_Archive/", "20240326_120000.dat", "20240326_140000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    emptyFolders();
    std::set<std::string> damaged;
    for (const std::string junk : {"first damage", "second damage"}) {
      if (c.minute) {
        // The state's running minute, resumed in its minute.
        plantMinute("20240326_123300", utc(12, 33, 0), utc(12, 34, 0), stored("M"));
        writeFile(c.folder + c.file, junk);
        plantState("20240326_123400", 1, arc("20240326_120000"), {cur("20240326_123300"), cur("20240326_123400")});
        at(12, 34, 30);
      } else {
        // The state's hour, built at the start of a later hour.
        plantMinute("20240326_121000", utc(12, 10, 0), utc(12, 11, 0), stored("B"));
        writeFile(c.folder + c.file, a + junk);
        plantState("20240326_121100", 0, arc("20240326_120000"), {cur("20240326_121000")});
        at(14, 0, 0);
      }
      damaged.insert(testsupport::ReadFile(c.folder + c.file));
      open().reset();
    }
    const auto aside = setAsideFrom(c.folder, c.file);
    std::set<std::string> kept;
    for (const auto& [name, bytes] : aside) {
      EXPECT_TRUE(name.ends_with(".damaged")) << name;
      kept.insert(bytes);
    }
    EXPECT_EQ(kept, damaged);
    EXPECT_TRUE(aside.count(c.file + "." + c.setAsideAt + ".damaged"));
  }
}

// A damaged state that claims far more minute files (or fewer than none) is
// read only as far as there are minute files, and the damage is reported once.
TEST_F(StoreTest, AListCountBeyondTheMinuteFilesIsReadAsFarAsThereAreAndReportedOnce) {
  for (const int count : {10000, -3}) {
    SCOPED_TRACE(count);
    emptyFolders();
    plantMinute("20240326_121000", utc(12, 10, 0), utc(12, 11, 0), stored("A"));
    plantState("20240326_121100", 0, arc("20240326_120000"), {cur("20240326_121000")}, count);
    log_.mark();
    at(14, 0, 0);
    open().reset();
    EXPECT_EQ(archived(), std::multiset<std::string>{stored("A")});
    EXPECT_EQ(log_.count("ArchivListCount=" + std::to_string(count)), 1);
    EXPECT_EQ(log_.count(".LoadStoreState: ignore"), 0);
  }
}

struct CorruptCase {
  const char* name;
  std::string bytes;
};

TEST_F(StoreTest, CorruptRecordsAreRefusedWithAnError) {
  const std::string good = StoreDataRecordToBytes({utc(12, 0, 0), utc(12, 1, 0), stored("abc")});
  auto withLen = [&](int32_t len) {
    std::string b = good;
    std::memcpy(b.data() + 16, &len, 4);
    return b;
  };
  const CorruptCase cases[] = {
      {"negative length", withLen(-1)},
      {"length past the end", withLen(5)},
      {"huge length", withLen(0x7FFFFFFF)},
      {"header cut short", good + good.substr(0, 19)},
      {"data cut short", good + good.substr(0, good.size() - 1)},
  };
  TStoreDataLoader loader(log_.id());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "bad.dat";
    writeFile(path, c.bytes);
    log_.mark();
    uint32_t count = 99;
    EXPECT_FALSE(loader.LoadRecordCountFromFile(path, count));
    std::vector<TStoreDataRecord> recs(4);
    EXPECT_FALSE(loader.LoadFromFile(path, recs));
    EXPECT_EQ(log_.count("### StoreDataLoader Error on reading file: " + path), 2);
  }
  uint32_t count = 0;
  writeFile(dir_.path() + "good.dat", good + good);
  EXPECT_TRUE(loader.LoadRecordCountFromFile(dir_.path() + "good.dat", count));
  EXPECT_EQ(count, 2u);
}

TEST(StoredStrings, SplitStopsAtALengthThatRunsPastTheData) {
  std::string dropped;
  const auto parts = SplitStoredStrings(stored("ab") + stored("") + "\x05xy", &dropped);
  EXPECT_EQ(parts, (std::vector<std::string>{stored("ab"), stored("")}));
  EXPECT_EQ(dropped, "\x05xy");
}

TEST_F(StoreTest, GetDataFindsRecordsOfTheHourFiles) {
  at(12, 58, 0);
  auto s = open();
  s->TakeData(stored("A"));
  at(12, 59, 0);
  s->TakeData(stored("B"));
  at(13, 0, 0);
  s->TakeData(stored("C"));
  TStoreDataRecord r;
  ASSERT_TRUE(s->GetData(utc(12, 58, 30), gdsExactly, r));
  EXPECT_EQ(r.Data, stored("A") + stored("B"));
  ASSERT_TRUE(s->GetData(utc(12, 58, 30), gdsAfter, r));
  EXPECT_EQ(r.StartTime, utc(12, 59, 0));
  EXPECT_FALSE(s->GetData(utc(11, 0, 0), gdsExactly, r));
  ASSERT_TRUE(s->GetData(utc(11, 0, 0), r));  // falls back to the next record
  EXPECT_EQ(r.StartTime, utc(12, 58, 0));
}

// The hour files of a day are listed once per day: one written later that
// day is seen only after a look-up for another day has replaced the list.
TEST_F(StoreTest, LookUpsListTheHourFilesOfADayOnce) {
  auto s = open();
  writeFile(arc("20240326_120000"), StoreDataRecordToBytes({utc(12, 0, 0), utc(12, 10, 0), stored("A")}));
  TStoreDataRecord r;
  ASSERT_TRUE(s->GetData(utc(12, 5, 0), gdsExactly, r));
  writeFile(arc("20240326_130000"), StoreDataRecordToBytes({utc(13, 0, 0), utc(13, 10, 0), stored("B")}));
  EXPECT_FALSE(s->GetData(utc(13, 5, 0), gdsExactly, r));
  EXPECT_FALSE(s->GetData(utc(13, 5, 0, 27), gdsExactly, r));
  ASSERT_TRUE(s->GetData(utc(13, 5, 0), gdsExactly, r));
  EXPECT_EQ(r.Data, stored("B"));
}

}  // namespace
