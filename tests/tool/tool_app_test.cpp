// Program start-up: the windows in their order, the engine behind the main
// window, and every file written below TRELVOR_HOME and nowhere else.
#include "tool/tool_app.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/paths.h"
#include "tests/support/tool/fake_prompt.h"
#include "tests/support/usb_test_ids.h"
#include "tests/tool/ui/main_form_rig.h"
#include "transports/usb/usb_enum.h"

namespace {

namespace fs = std::filesystem;

// TRELVOR_HOME pointing at an empty folder for its scope.
class ScopedHome {
 public:
  ScopedHome() : dir_(testsupport::FreshTestDir("tool_app")) {
    const char* old = std::getenv(platform::kHomeEnvVar);
    if (old) old_ = old;
    setenv(platform::kHomeEnvVar, dir_.c_str(), 1);
  }
  ~ScopedHome() { setenv(platform::kHomeEnvVar, old_.c_str(), 1); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_;
};

std::set<std::string> FilesBelow(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (rel.rfind("Debug/Trelvor_", 0) == 0) rel = "Debug/Trelvor_*";  // the log name carries a time stamp
    out.insert(rel);
  }
  return out;
}

TEST(ToolStartup, WritesItsSettingsAndLogsOnlyBelowTrelvorHome) {
  ScopedHome home;
  testsupport::ScopedUsbIds ids;
  TUsbRecordSource previous = SetUsbRecordSource([](std::vector<platform::UsbDeviceRecord>&, std::string&) {
    return true;  // no USB devices, whatever this machine has
  });
  const bool besideProgram = fs::exists(platform::Paths::programDir() + "Trelvor.ini");
  testsupport::FakePrompt prompt;
  testsupport::FakeModalRunner runner;
  {
    auto windows = tool::CreateToolWindows({"trelvor"}, {.prompt = &prompt, .runner = &runner});
    TMainForm& f = *windows->MainForm;
    EXPECT_EQ(windows->FormIpInput->FLogId, f.LogId());
    f.show();
    f.LosGehts();
    // Only "Network": the selection asks for an address (cancelled here).
    EXPECT_EQ(f.PortNameComboBox->count(), 1);
    EXPECT_EQ(runner.shown, std::vector<std::string>{"FormIpInput"});
    f.cmdDebugLog->setChecked(true);
    f.MenuClick(f.cmdDebugLog);
    f.close();
  }
  SetUsbRecordSource(previous);
  EXPECT_EQ(FilesBelow(home.dir()), (std::set<std::string>{"Trelvor.ini", "Debug", "Debug/Trelvor_*"}));
  const std::string ini = testsupport::ReadTextFile(home.dir() + "Trelvor.ini");
  EXPECT_NE(ini.find("Debug_Log=True"), std::string::npos) << ini;
  EXPECT_NE(ini.find("HostCount=0"), std::string::npos) << ini;
  EXPECT_EQ(fs::exists(platform::Paths::programDir() + "Trelvor.ini"), besideProgram);
  EXPECT_TRUE(prompt.errors.empty());
}

}  // namespace
