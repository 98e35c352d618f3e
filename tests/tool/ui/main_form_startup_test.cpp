// The main window's start-up, settings, menu and close.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QMenu>
#include <QPushButton>
#include <QLabel>
#include <QComboBox>
#include <filesystem>

#include "tests/tool/ui/main_form_rig.h"

namespace {

using testsupport::MainFormRig;
using testsupport::ReadTextFile;

// Each line is matched whole by wrapping both the text and the line in newlines, so "FileCount=2"
// does not match "FileCount=20" or "xFileCount=2", and the first and last lines need no newline of
// their own.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

// Only the argument right after the program name switches the hard-special selector on, in any
// letter case: "-ReFeRrOr" shows it, while "-referror" after "x" leaves it hidden.
TEST(MainFormStartup, CommandLineOnlyTheFirstArgumentCounts) {
  const struct {
    std::vector<std::string> args;
    bool shown;
  } cases[] = {{{"trelvor"}, false}, {{"trelvor", "-ReFeRrOr"}, true}, {{"trelvor", "x", "-referror"}, false}};
  for (const auto& c : cases) {
    // A rig per case gives each case its own folder, settings file and window.
    MainFormRig rig;
    rig.create("", c.args);
    // isHidden is used because the window is never shown, so isVisible would be false in every
    // case.
    EXPECT_EQ(!rig.form->LabelHardSpecial->isHidden(), c.shown);
    EXPECT_EQ(!rig.form->cbHard->isHidden(), c.shown);
  }
}

TEST(MainFormStartup, CaptionHiddenControlsAndMenus) {
  MainFormRig rig;
  rig.create();
  TMainForm& f = *rig.form;
  EXPECT_EQ(f.windowTitle().toStdString(), "Trelvor  - 5.0.6 2024-03-26");
  for (QWidget* w : {static_cast<QWidget*>(f.ReadConfigBtn), static_cast<QWidget*>(f.LabelWarningRead),
                     static_cast<QWidget*>(f.gbTest), static_cast<QWidget*>(f.LabelWarningStart),
                     static_cast<QWidget*>(f.gbDeviceInfo), static_cast<QWidget*>(f.ShowConfigBtn),
                     static_cast<QWidget*>(f.cbReinstallInternalRAM),
                     static_cast<QWidget*>(f.cbSuppressSerialNumber)})
    EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
  EXPECT_FALSE(f.MenuWindows->menuAction()->isVisible());
  EXPECT_EQ(f.gbChangeConfig->title().toStdString(), "Configuration:");
  EXPECT_EQ(f.ShowConfigBtn->text().toStdString(), "Show Configuration");
  EXPECT_EQ(f.BrowseBtn->text().toStdString(), "Browse");
  EXPECT_EQ(f.BrowseBtn->toolTip().toStdString(), "Shows file open dialog to select a firmware file");
  EXPECT_FALSE(f.gbFile->isEnabled());  // no device yet
  // The two boxes of one place: without a device only the ColdFire one.
  EXPECT_FALSE(f.cbUpdateBootloader->isHidden());
  EXPECT_TRUE(f.cbSwitchFactory->isHidden());
  // The Debug folder comes from DebugPath, which create() sets to dir plus "Debug/".
  EXPECT_TRUE(std::filesystem::is_directory(rig.dir + "Debug"));
  // The rig's unique_ptr owns the window, so closing it must not delete it as well.
  EXPECT_FALSE(f.testAttribute(Qt::WA_DeleteOnClose));
}

TEST(MainFormStartup, LowLevelLogDefaultsOnAndDebugLogOpensItsFile) {
  MainFormRig rig;
  rig.create("Debug_Log=True\n");
  EXPECT_TRUE(rig.form->cmdLowLevelLog->isChecked());
  EXPECT_TRUE(rig.engine->lowLevelLog);
  // The debug log box stays checked, so the start-up call does not toggle it.
  EXPECT_TRUE(rig.form->cmdDebugLog->isChecked());  // not toggled by the start-up call
  const std::string name = GetLogFileName(rig.form->LogId());
  // rfind with position 0 tests that the log file name begins with the Debug folder and "Trelvor".
  EXPECT_EQ(name.rfind(rig.dir + "Debug/Trelvor", 0), 0u) << name;
  LogFlush(rig.form->LogId());
  EXPECT_NE(ReadTextFile(name).find(rig.dir + "trelvor Version: 5.0.6 Date: 2024-03-26"), std::string::npos);
  // Unchecking closes it again.
  rig.form->cmdDebugLog->setChecked(false);
  // The box is unchecked first and the handler is then called by hand; after it the window's log
  // is disabled.
  rig.form->MenuClick(rig.form->cmdDebugLog);
  EXPECT_FALSE(IsLogEnabled(rig.form->LogId()));
}

TEST(MainFormStartup, RememberedFilesSkipEmptyEntriesAndStaleOnesStay) {
  MainFormRig rig;
  // File_1 is empty and is skipped, and the folder of the first file, "/a/", becomes the open
  // dialog's start folder.
  rig.create("FileCount=3\nFile_0=/a/one.s19\nFile_1=\nFile_2=/b/two.s19\nLowLevelLog=False\n");
  EXPECT_EQ(rig.form->FFileNames, (std::vector<std::string>{"/a/one.s19", "/b/two.s19"}));
  EXPECT_EQ(rig.form->FileNameComboBox->count(), 2);
  EXPECT_EQ(rig.form->FOpenDialogInitialDir, "/a/");
  EXPECT_FALSE(rig.engine->lowLevelLog);
  rig.form->SaveSettings();
  const std::string text = ReadTextFile(rig.settingsFile);
  EXPECT_TRUE(HasLine(text, "FileCount=2"));
  EXPECT_TRUE(HasLine(text, "File_0=/a/one.s19"));
  EXPECT_TRUE(HasLine(text, "File_1=/b/two.s19"));
  // The save writes FileCount=2 and two entries but leaves the old File_2 key as it was.
  EXPECT_TRUE(HasLine(text, "File_2=/b/two.s19"));  // stale entry at the old index stays
  EXPECT_TRUE(HasLine(text, "LowLevelLog=False"));
}

// A host that no longer resolves loses exactly its own address line.
TEST(MainFormStartup, UnresolvableHostDropsOnlyItsOwnLine) {
  const struct {
    const char* name;
    const char* settings;
    std::vector<std::string> kept;     // lines still in the saved file
    std::vector<std::string> dropped;  // lines gone
    std::vector<std::string> hosts;
  } cases[] = {
      {"prefix of another host", "HostCount=2\nHost_0=zeb2-10\nHost_1=zeb2-1\nzeb2-10=10.0.0.9\nzeb2-1=10.0.0.1\n",
       {"zeb2-10=10.0.0.5", "HostCount=1", "Host_0=zeb2-10"}, {"zeb2-1=10.0.0.1"}, {"zeb2-10"}},
      {"prefix of program keys", "HostCount=1\nHost_0=ip\nip=10.0.0.2\nIPCount=2\nIP_0=1.2.3.4\nIP_1=5.6.7.8\n",
       {"IPCount=2", "IP_0=1.2.3.4", "IP_1=5.6.7.8"}, {"ip=10.0.0.2"}, {}},
      {"own line only", "HostCount=2\nHost_0=zeb2\nHost_1=zeb2-10\nzeb2=10.0.0.7\nFileCount=0\n",
       {"Host_0=zeb2-10", "zeb2-10=10.0.0.5", "FileCount=0"}, {"zeb2=10.0.0.7"}, {"zeb2-10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainFormRig rig;
    // Only zeb2-10 resolves, to 10.0.0.5. In case one, dropping zeb2-1 must not touch zeb2-10,
    // whose address is updated. In case two, the host "ip" must not take the IP keys with it. In
    // case three, zeb2-10 moves up to Host_0.
    rig.dns->setHost("zeb2-10", {"10.0.0.5"});
    rig.create(c.settings);
    EXPECT_EQ(rig.form->FHosts, c.hosts);
    rig.form->SaveSettings();
    const std::string text = ReadTextFile(rig.settingsFile);
    for (const std::string& l : c.kept) EXPECT_TRUE(HasLine(text, l)) << l << "\n" << text;
    for (const std::string& l : c.dropped) EXPECT_FALSE(HasLine(text, l)) << l << "\n" << text;
  }
}

TEST(MainFormStartup, ResolvedHostsAndLastSelectionAreKept) {
  MainFormRig rig;
  rig.dns->setHost("lab-a", {"10.0.0.5"});
  rig.create("HostCount=1\nHost_0=lab-a\nHost=lab-a\nIPCount=1\nIP_0=192.168.1.4\nIP=192.168.1.4\n");
  EXPECT_EQ(rig.form->FHosts, std::vector<std::string>{"lab-a"});
  EXPECT_EQ(rig.form->FHost, "lab-a");
  EXPECT_EQ(rig.form->FIPs, std::vector<std::string>{"192.168.1.4"});
  EXPECT_EQ(rig.form->FIP, "192.168.1.4");
  // The resolved address is stored under the host's own name as a key, and the addition is logged.
  EXPECT_EQ(rig.form->Settings().GetValue("lab-a", ""), "10.0.0.5");
  EXPECT_TRUE(rig.logHas("TMainForm.FormCreate add Host=lab-a, IP=10.0.0.5"));
}

TEST(MainFormStartup, CorruptedCountIsReadAsZeroAndHealsOnSave) {
  MainFormRig rig;
  rig.dns->setHost("lab-a", {"10.0.0.5"});
  // "abc" is not a number and 99999999999 does not fit a 32-bit int. Each count is read as zero
  // and logged once as an error, while HostCount=1 still loads.
  rig.create("FileCount=abc\nHostCount=1\nHost_0=lab-a\nIPCount=99999999999\n");
  EXPECT_TRUE(rig.form->FFileNames.empty());
  EXPECT_EQ(rig.form->FHosts, std::vector<std::string>{"lab-a"});
  EXPECT_EQ(rig.logCount("ERROR: TMainForm.FormCreate invalid FileCount=abc"), 1);
  EXPECT_EQ(rig.logCount("ERROR: TMainForm.FormCreate invalid IPCount=99999999999"), 1);
  rig.form->SaveSettings();
  const std::string text = ReadTextFile(rig.settingsFile);
  EXPECT_TRUE(HasLine(text, "FileCount=0"));
  EXPECT_TRUE(HasLine(text, "IPCount=0"));
}

TEST(MainFormStartup, WindowPositionRestoredEvenOffScreenAndSavedOnClose) {
  MainFormRig rig;
  rig.create("Main_Left=-3000\nMain_Top=5000\n");
  rig.form->show();
  rig.form->LosGehts();
  // No position is clamped to the screen: -3000,5000 is applied as it stands.
  EXPECT_EQ(rig.form->pos(), QPoint(-3000, 5000));
  rig.form->move(40, 50);
  // Closing saves the position the window has at that moment, 40,50, over the one it was loaded
  // with.
  rig.form->close();
  const std::string text = ReadTextFile(rig.settingsFile);
  EXPECT_TRUE(HasLine(text, "Main_Left=40"));
  EXPECT_TRUE(HasLine(text, "Main_Top=50"));
  EXPECT_TRUE(rig.logHas("TMainForm.FormClose"));
}

TEST(MainFormStartup, SettingsThatCannotBeSavedAreReportedAndTheWindowCloses) {
  MainFormRig rig;
  rig.create("Host=x\n");
  rig.form->show();
  // A folder where the file was: the load at start succeeded, the save fails.
  std::filesystem::remove(rig.settingsFile);
  // A folder under the settings file's name makes the save fail. Close still returns true and
  // hides the window, after one error prompt and one error log line.
  std::filesystem::create_directory(rig.settingsFile);
  EXPECT_TRUE(rig.form->close());
  EXPECT_FALSE(rig.form->isVisible());
  EXPECT_EQ(rig.prompt.errors.size(), 1u);
  EXPECT_EQ(rig.logCount("ERROR: TMainForm.FormClose"), 1);
}

TEST(MainFormStartup, AboutShowsTitleVersionAndYears) {
  MainFormRig rig;
  rig.create();
  rig.form->MenuClick(rig.form->cmdAbout);
  // The modal runner only records the name of the dialog it was given, so no nested loop runs.
  ASSERT_EQ(rig.runner.shown, std::vector<std::string>{"FormAbout"});
  EXPECT_EQ(rig.about->windowTitle().toStdString(), "About Trelvor");
  EXPECT_EQ(rig.about->LabelVersion->text().toStdString(), "Version 5.0.6,   Date: 2024-03-26");
}

}  // namespace
