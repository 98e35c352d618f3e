/*
 * Tests TAppSettings, a name=value line store with typed reads and writes. Covered: defaults
 * appended on a missing name, names matched without case where the first matching line counts,
 * prefix removal, the format version, auto-save, and the file's byte-order mark and line endings.
 * The fixture gives each test its own directory and file path, and two format settings whose
 * decimal separators differ. read() and write() touch the file directly, so a test can see whether
 * a call saved, or plant bytes that a save would overwrite.
 */
#include "core/app_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/text_file.h"
#include "platform/paths.h"
#include "tests/support/test_files.h"

namespace {

class AppSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::UniqueTestDir("app_settings_test");
    file_ = dir_ + "Trelvor.ini";
  }
  void write(const std::string& bytes) { testsupport::WriteFile(file_, bytes); }
  std::string read() { return testsupport::ReadFile(file_); }
  // Drops values and sorts, so a check compares the set of names whatever their line order; a line
  // without "=" yields itself whole, since find gives npos.
  static std::vector<std::string> names(const TAppSettings& s) {
    std::vector<std::string> r;
    for (const auto& line : s.Lines()) r.push_back(line.substr(0, line.find('=')));
    std::sort(r.begin(), r.end());
    return r;
  }

  std::string dir_, file_;
  const TFormatSettings point_{'.', ','};
  const TFormatSettings comma_{',', '.'};
};

}  // namespace

TEST_F(AppSettings, NewStoreSavesAutoSaveAndVersionOnly) {
  TAppSettings s(point_);
  EXPECT_FALSE(s.AutoSaveSettings());
  // INI_Version is not among the lines here; the save adds it after AutoSaveSettings.
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"AutoSaveSettings=False"}));
  s.SaveSettings(file_);
  EXPECT_EQ(s.Filename(), file_);
  EXPECT_EQ(read(), "AutoSaveSettings=False\nINI_Version=0\n");
}

TEST_F(AppSettings, RoundTripOfTypedValues) {
  {
    TAppSettings s(point_);
    s.SetValue("Text", std::string("Grüße = hello"));
    s.SetValue("Flag", true);
    s.SetValue("Ratio", 2.5);
    // 1e20 and 0xFFFFFFF0 lie outside a 32-bit int, so the double and unsigned writes must keep
    // their full range.
    s.SetValue("Big", 1e20);
    s.SetValue("Count", -42);
    s.SetUValue("Serial", 0xFFFFFFF0u);
    s.SaveSettings(file_);
  }
  TAppSettings s(point_);
  s.LoadFromFile(file_);
  EXPECT_TRUE(s.ValuesLoaded());
  EXPECT_EQ(s.GetValue("Text", ""), "Grüße = hello");
  EXPECT_TRUE(s.GetValue("Flag", false));
  EXPECT_EQ(s.GetValue("Ratio", 0.0), 2.5);
  EXPECT_EQ(s.GetValue("Big", 0.0), 1e20);
  EXPECT_EQ(s.GetValue("Count", 0), -42);
  EXPECT_EQ(s.GetUValue("Serial", 0), 0xFFFFFFF0u);
  EXPECT_EQ(s.GetValue("text", ""), "Grüße = hello");  // names ignore case
  // A read whose name differs only in case finds the existing line and appends nothing.
  int before = s.Count();
  (void)s.GetValue("COUNT", 0);
  EXPECT_EQ(s.Count(), before);
}

TEST_F(AppSettings, MissingKeysAreAppendedWithTheirDefault) {
  write("Other=1\n");
  TAppSettings s(point_);
  s.LoadFromFile(file_);
  EXPECT_EQ(s.GetValue("Count", 3), 3);
  EXPECT_EQ(s.GetValue("Flag", true), true);
  EXPECT_EQ(s.GetValue("Letter", 'x'), 'x');
  EXPECT_EQ(s.GetValue("Ratio", 0.25), 0.25);
  EXPECT_EQ(s.GetValue("Name", "dev"), "dev");
  EXPECT_EQ(s.GetUValue("Serial", 4000000000u), 4000000000u);
  // A NaN default is appended as an empty value, "Nothing=".
  EXPECT_TRUE(std::isnan(s.GetValue("Nothing", std::nan(""))));
  EXPECT_EQ(read(), "Other=1\n");  // appending does not save
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"Other=1", "Count=3", "Flag=True", "Letter=x", "Ratio=0.25",
                                                 "Name=dev", "Serial=4000000000", "Nothing="}));
  // With no argument, the save goes to the file name LoadFromFile recorded.
  s.SaveSettings();
  TAppSettings again(point_);
  again.LoadFromFile(file_);
  EXPECT_EQ(again.GetValue("Count", 7), 3);  // now read from the line
  // The line exists and is empty, so the read gives NaN rather than the default 1.0.
  EXPECT_TRUE(std::isnan(again.GetValue("Nothing", 1.0)));
}

TEST_F(AppSettings, BooleansReadOnlyTheExactTrue) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"True", true}, {"true", false}, {"TRUE", false}, {"1", false}, {"", false}, {"True ", false}, {"False", false}};
  for (const auto& [stored, expected] : table) {
    write("Flag=" + stored + "\n");
    TAppSettings s(point_);
    s.LoadFromFile(file_);
    EXPECT_EQ(s.GetValue("Flag", true), expected) << stored;
    // The line exists, so the default never applies: it is passed as !expected to prove the stored
    // text alone decides.
    EXPECT_EQ(s.IsEnabled("Flag", !expected), expected) << stored;
  }
}

TEST_F(AppSettings, DoublesFollowTheObjectsDecimalSeparator) {
  write("A=2.5\nB=2,5\nC=\n");
  // comma_ reads "2.5" and "2,5" alike as 2.5, and writes with ",", as the D line shows.
  TAppSettings s(comma_);
  s.LoadFromFile(file_);
  EXPECT_EQ(s.GetValue("A", 0.0), 2.5);
  EXPECT_EQ(s.GetValue("B", 0.0), 2.5);
  EXPECT_TRUE(std::isnan(s.GetValue("C", 1.0)));
  s.SetValue("D", 2.5);
  EXPECT_EQ(s.Lines().back(), "D=2,5");
  s.SetValue("A", std::nan(""));  // not-a-number is an empty value, which removes the line
  EXPECT_EQ(s.IndexOfName("A"), -1);

  TAppSettings p(point_);
  p.LoadFromFile(file_);
  // A point_ store also reads "2,5" as 2.5, so files from either setting load in both.
  EXPECT_EQ(p.GetValue("B", 0.0), 2.5);
}

TEST_F(AppSettings, ConversionErrorLeavesTheLine) {
  write("Count=many\nRatio=abc\nSerial=-\n");
  TAppSettings s(point_);
  s.LoadFromFile(file_);
  // A failed conversion throws and neither changes the line nor appends the default, because the
  // line exists.
  EXPECT_THROW(s.GetValue("Count", 3), EConvertError);
  EXPECT_THROW(s.GetValue("Ratio", 1.0), EConvertError);
  EXPECT_THROW(s.GetUValue("Serial", 1), EConvertError);
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"Count=many", "Ratio=abc", "Serial=-"}));
}

TEST_F(AppSettings, UnsignedAndCharReads) {
  write("U1=4294967295\nU2=4294967296\nC1=xyz\nC2=\n");
  TAppSettings s(point_);
  s.LoadFromFile(file_);
  EXPECT_EQ(s.GetUValue("U1", 0), 0xFFFFFFFFu);
  // 4294967296 is 2^32; cut to 32 bits it becomes 0, not the default 7.
  EXPECT_EQ(s.GetUValue("U2", 7), 0u);  // read as 64 bits, cut to 32
  // A char read takes the first character of the value; an empty value gives the default.
  EXPECT_EQ(s.GetValue("C1", 'a'), 'x');
  EXPECT_EQ(s.GetValue("C2", 'a'), 'a');
}

TEST_F(AppSettings, UnchangedValueIsNotSavedEvenWithAutoSave) {
  TAppSettings s(point_);
  s.LoadFromFile(file_);
  // The store was created empty by LoadFromFile; turning auto-save on adds its own line and saves
  // at once, INI_Version included.
  s.SetAutoSaveSettings(true);  // a change: saved at once
  EXPECT_EQ(read(), "AutoSaveSettings=True\nINI_Version=0\n");
  s.SetValue("Host", std::string("a"));
  EXPECT_EQ(read(), "AutoSaveSettings=True\nINI_Version=0\nHost=a\n");

  write("marker\n");  // any save would overwrite this
  // Same value: true is returned but nothing is written; a name in another case counts as the same
  // name.
  EXPECT_TRUE(s.SetValue("Host", std::string("a")));
  EXPECT_TRUE(s.SetValue("host", "a"));
  s.SetAutoSaveSettings(true);
  EXPECT_EQ(read(), "marker\n");
  // The change saves the whole store, replacing the planted bytes.
  s.SetValue("Host", std::string("b"));
  EXPECT_EQ(read(), "AutoSaveSettings=True\nINI_Version=0\nHost=b\n");
}

TEST_F(AppSettings, FilesOwnAutoSaveLineIsNotReadIntoTheField) {
  write("AutoSaveSettings=True\nX=1\n");
  TAppSettings s(point_);
  s.LoadFromFile(file_);
  // The file's line does not switch auto-save on, so the change to X stays unsaved.
  EXPECT_FALSE(s.AutoSaveSettings());
  s.SetValue("X", 2);
  EXPECT_EQ(read(), "AutoSaveSettings=True\nX=1\n");
}

TEST_F(AppSettings, EmptyValueRemovesTheKey) {
  TAppSettings s(point_);
  s.SetValue("Name", std::string("dev"));
  s.SetValue("Name", std::string(""));
  EXPECT_EQ(s.IndexOfName("Name"), -1);
  EXPECT_EQ(s.GetValue("Name", "fallback"), "fallback");
  // The read after removal appends the default at the end.
  EXPECT_EQ(s.Lines().back(), "Name=fallback");
}

// The first line of a name counts, whatever the case of its letters; once it
// is removed the next line of that name does, and a name removed altogether
// is appended again on a read.
TEST_F(AppSettings, TheFirstLineOfANameCountsUntilItGoes) {
  write("Key=1\nOther=x\nKEY=2\nkey_2=3\n");
  TAppSettings s(point_);
  s.LoadFromFile(file_);
  // "Key=1" at index 0 is the first match for any case; "KEY=2" at index 2 is hidden until it
  // goes.
  EXPECT_EQ(s.GetValue("kEy", 0), 1);
  EXPECT_EQ(s.IndexOfName("KEY"), 0);
  s.SetValue("key", std::string(""));
  EXPECT_EQ(s.GetValue("Key", 0), 2);
  // After the removal the lines are Other, KEY=2, key_2=3, so the match moves to index 1.
  EXPECT_EQ(s.IndexOfName("key"), 1);
  s.SetValue("Key", 5);
  // The replaced line takes the name as passed, "Key".
  EXPECT_EQ(s.Lines()[1], "Key=5");
  // RemoveKeys matches by prefix without case, so it also removes key_2=3.
  s.RemoveKeys("KEY");
  EXPECT_EQ(s.IndexOfName("key_2"), -1);
  EXPECT_EQ(s.GetValue("key", 9), 9);
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"Other=x", "key=9"}));
  EXPECT_EQ(s.IndexOfName("KEY"), 1);
}

TEST_F(AppSettings, RemoveKeysByPrefix) {
  TAppSettings s(point_);
  for (const char* n : {"Host_0", "HostCount", "Host_12", "host_3", "IP_0"}) s.SetValue(n, std::string("v"));
  EXPECT_TRUE(s.TestKeys("Host_"));
  s.RemoveKeys("");
  // An empty prefix removes nothing: the five values plus AutoSaveSettings make 6.
  EXPECT_EQ(s.Count(), 6);
  s.RemoveKeys("Host_");
  // host_3 goes too, as prefixes ignore case; HostCount stays because "HostC" is not "Host_".
  EXPECT_EQ(names(s), (std::vector<std::string>{"AutoSaveSettings", "HostCount", "IP_0"}));
  EXPECT_FALSE(s.TestKeys("Host_"));
  EXPECT_TRUE(s.TestKeys("hostc"));
}

// The boundaries of "begins with": a name shorter than the prefix (a prefix
// of it) never matches, whatever its value; a name equal to it does.
TEST_F(AppSettings, KeysAtThePrefixBoundary) {
  TAppSettings s(point_);
  // The line text "Host=_0" starts with "Host_"+... only past the "=", and the test shows matching
  // stops at the name.
  s.SetValue("Host", std::string("_0"));  // "Host=_0": the value must not lengthen the name
  EXPECT_FALSE(s.TestKeys("Host_"));
  s.RemoveKeys("Host_");
  EXPECT_TRUE(s.TestKeys("Host"));
  s.SetValue("Host_", std::string("v"));
  EXPECT_TRUE(s.TestKeys("Host_"));
  s.RemoveKeys("Host_");
  EXPECT_FALSE(s.TestKeys("Host_"));
  EXPECT_TRUE(s.TestKeys("Host"));
}

TEST_F(AppSettings, VersionOnlyRisesAndIsWrittenOnSave) {
  write("INI_Version=2\n");
  TAppSettings s(point_);
  s.LoadFromFile(file_);
  EXPECT_EQ(s.VersionFormat(), 2);
  s.SetVersionFormat(1);
  // A lower version is ignored; a higher one replaces it.
  EXPECT_EQ(s.VersionFormat(), 2);
  s.SetVersionFormat(5);
  s.SaveSettings();
  // The loaded store has no AutoSaveSettings line, so only the raised version is written.
  EXPECT_EQ(read(), "INI_Version=5\n");

  TAppSettings fresh(point_);
  EXPECT_EQ(fresh.VersionFormat(), 0);
  // On a fresh store the INI_Version line has been added by the read just before; the new-store
  // test shows it absent beforehand.
  EXPECT_EQ(fresh.Lines().back(), "INI_Version=0");
}

TEST_F(AppSettings, NamesWithBreaksOrEqualsAreRefused) {
  TAppSettings s(point_);
  std::vector<std::string> reported;
  s.SetErrorHandler([&](const std::string& text) { reported.push_back(text); });
  const std::vector<std::string> bad = {"a=b", "a\rb", "a\nb", "Customer\r\nX"};
  for (const auto& name : bad) {
    EXPECT_FALSE(s.SetValue(name, std::string("v"))) << name;
    EXPECT_EQ(s.GetValue(name, 9), 9);
    EXPECT_EQ(s.GetValue(name, "d"), "d");
  }
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"AutoSaveSettings=False"}));
  // Each of the 4 names is reported by its SetValue and by both reads, giving 12 reports.
  ASSERT_EQ(reported.size(), bad.size() * 3);
  EXPECT_EQ(s.LastError(), reported.back());
  EXPECT_EQ(reported.front(), "TAppSettings.SetValue refused name with \"=\", CR or LF: \"a=b\"");
  // The reported name held CR and LF, yet the report text contains neither.
  EXPECT_EQ(reported.back().find_first_of("\r\n"), std::string::npos);  // fit for one log line
}

TEST_F(AppSettings, LineBreaksInValuesAreReplacedAndCannotInjectKeys) {
  {
    TAppSettings s(point_);
    EXPECT_TRUE(s.SetValue("Nickname", std::string("dev\r\nCustomer=evil\rX=1\n")));
    (void)s.GetValue("Spare", std::string("a\nINI_Version=9"));
    s.SaveSettings(file_);
  }
  TAppSettings s(point_);
  s.LoadFromFile(file_);
  EXPECT_EQ(names(s), (std::vector<std::string>{"AutoSaveSettings", "INI_Version", "Nickname", "Spare"}));
  // Each CR and each LF becomes one blank, so "\r\n" gives two blanks and no extra line is
  // written.
  EXPECT_EQ(s.GetValue("Nickname", ""), "dev  Customer=evil X=1 ");
  // A default given to a read is cleaned the same way before it is appended.
  EXPECT_EQ(s.GetValue("Spare", ""), "a INI_Version=9");
  // "INI_Version=9" sits inside Spare's value, so the version stays 0.
  EXPECT_EQ(s.VersionFormat(), 0);
}

TEST_F(AppSettings, LoadHonoursByteOrderMarkAndCrLf) {
  write("\xEF\xBB\xBF" "Count=5\r\nName=M\xC3\xBCller\r\n\r\nNoValue\r\n");
  TAppSettings s(point_);
  s.LoadFromFile(file_);
  // The mark is skipped when reading names but kept and written back on save.
  EXPECT_EQ(s.GetValue("Count", 0), 5);  // the mark is not part of the first name
  EXPECT_EQ(s.GetValue("Name", ""), "M\xC3\xBCller");
  EXPECT_EQ(s.Count(), 4);  // empty and nameless lines are kept
  s.SaveSettings();
  // CRLF lines are read and saved with LF only; the empty and nameless lines keep their places,
  // and INI_Version is appended.
  EXPECT_EQ(read(), "\xEF\xBB\xBF" "Count=5\nName=M\xC3\xBCller\n\nNoValue\nINI_Version=0\n");
}

TEST_F(AppSettings, MissingFileIsCreatedAndFileErrorsRaise) {
  TAppSettings s(point_);
  // A missing file is created empty; nothing counts as loaded.
  s.LoadFromFile(file_);
  EXPECT_TRUE(platform::FileExists(file_));
  EXPECT_FALSE(s.ValuesLoaded());
  EXPECT_EQ(s.Count(), 0);

  TAppSettings t(point_);
  // A missing directory makes both load and save throw EFileError.
  EXPECT_THROW(t.LoadFromFile(dir_ + "missing/Trelvor.ini"), EFileError);
  EXPECT_THROW(t.SaveSettings(dir_ + "missing/Trelvor.ini"), EFileError);
  TAppSettings unnamed(point_);
  unnamed.SetAutoSaveSettings(true);
  EXPECT_NO_THROW(unnamed.SetValue("X", 1));  // no file name: nothing to write
}
