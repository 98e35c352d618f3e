#pragma once
// The program entry of the tool: the windows in their order of creation, the
// start and the end.
#include <memory>
#include <string>
#include <vector>

#include "tool/ui/config_form.h"
#include "tool/ui/connection_dialogs.h"
#include "tool/ui/info_dialogs.h"
#include "tool/ui/main_form.h"
#include "tool/ui/tool_seams.h"

namespace tool {

// Every window of the program, created in the program's order and freed in
// reverse (the main window last, after the dialogs it owns).
struct ToolWindows {
  std::unique_ptr<TMainForm> MainForm;
  std::unique_ptr<TFormSerialNumber> FormSerialNumber;
  std::unique_ptr<TFormAbout> FormAbout;
  std::unique_ptr<TFormIpInput> FormIpInput;
  std::unique_ptr<TConfigFormCF> ConfigFormCF;
  std::unique_ptr<TConfigFormESP> ConfigFormESP;
  std::unique_ptr<TFormHardFeature> FormHardFeature;
  std::unique_ptr<TFormLogin> FormLogin;
  std::unique_ptr<TFormSelectIPFromHost> FormSelectIPFromHost;

  ToolWindows() = default;
  ~ToolWindows();
  ToolWindows(const ToolWindows&) = delete;
  ToolWindows& operator=(const ToolWindows&) = delete;
};

// What the program entry may be given instead of its defaults (tests).
struct ToolOptions {
  Prompt* prompt = nullptr;       // default: message boxes
  ModalRunner* runner = nullptr;  // default: QDialog::exec
  bool deviceNotifications = true;
};

// The setup of the main window from the platform: program file and folder,
// the log folder and the settings file below the writable base
// (TRELVOR_HOME when set), the firmware engine.
TMainFormSetup MakeMainFormSetup(const std::vector<std::string>& arguments, const ToolOptions& options);

// Creates the windows (a QApplication must exist); the main window's
// FormCreate runs here. Throws when the main window cannot be built.
std::unique_ptr<ToolWindows> CreateToolWindows(const std::vector<std::string>& arguments,
                                               const ToolOptions& options = {});

// Names the application "Trelvor" (message boxes, settings). No display name
// is set: the window system would append it to every window title.
void NameApplication();

// The whole program: application, windows, show, LosGehts, message loop,
// teardown. Without a display it says so in one line and returns 2.
int RunTool(int argc, char** argv);

}  // namespace tool
