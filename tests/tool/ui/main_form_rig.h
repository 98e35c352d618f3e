#pragma once
// A main window on a scripted engine, with its settings file in a folder of
// the test's own; no device notifications, no message boxes, no nested loop.
#include <QString>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "platform/paths.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"
#include "tests/support/tool/fake_prompt.h"
#include "tests/support/tool/fake_tool_engine.h"
#include "tests/support/usb_test_ids.h"
#include "tool/ui/connection_dialogs.h"
#include "tool/ui/firmware_engine_adapter.h"
#include "tool/ui/info_dialogs.h"
#include "tool/ui/main_form.h"
#include "transports/network/network_device.h"
#include "transports/network/network_settings.h"

namespace testsupport {

// An empty folder below the test home, of the running test and this process.
inline std::string FreshTestDir(const std::string& part = "tool_ui") { return UniqueTestDir(part); }

inline void WriteTextFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

inline std::string ReadTextFile(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// A network device whose peer type a test sets, as the version read does.
class TypedNetworkDevice final : public TQX_NetworkDevice {
 public:
  using TQX_NetworkDevice::TQX_NetworkDevice;
  void SetPeerTypeAsRead(TQX_PeerType type) { FPeerType = type; }
};

struct MainFormRig {
  MainFormRig() : dir(FreshTestDir()), settingsFile(dir + "Trelvor.ini") {}

  // Builds the window (FormCreate) on a settings file with this text.
  void create(const std::string& settingsText = "", std::vector<std::string> args = {"trelvor"}) {
    if (!settingsText.empty()) WriteTextFile(settingsFile, settingsText);
    auto owned = std::make_unique<FakeToolEngine>();
    engine = owned.get();
    TMainFormSetup s;
    s.Arguments = std::move(args);
    s.ExeFileName = dir + "trelvor";
    s.ExePath = dir;
    s.DebugPath = dir + "Debug/";
    s.SettingsFile = settingsFile;
    if (realEngine) {
      engine = nullptr;
      s.CreateEngine = [this](int logId) -> std::unique_ptr<tool::ToolEngine> {
        return std::make_unique<tool::FirmwareEngineAdapter>(logId, prompt);
      };
    } else {
      s.CreateEngine = [&owned](int) -> std::unique_ptr<tool::ToolEngine> { return std::move(owned); };
    }
    s.CreateNetworkDevice = [this](int logId, const std::string& ip, const std::string& host) {
      ++networkMade;
      return std::shared_ptr<TQX_BaseDevice>(new TypedNetworkDevice(logId, -1, nullptr, false, ip, host,
                                                                    NetworkDefaultManagementPort(), netTimings),
                                             [this](TQX_BaseDevice* d) {
                                               ++networkFreed;
                                               delete d;
                                             });
    };
    s.prompt = &prompt;
    s.runner = &runner;
    s.ProcessMessages = [this] { ++pumps; };
    s.DeviceNotifications = false;
    s.WindowPositions = windowPositions;
    s.OnLoggersCreated = [this](int id) { SetLogFileName(id, dir + "main.log"); };
    form = std::make_unique<TMainForm>(std::move(s));
    ipInput = std::make_unique<TFormIpInput>(form.get(), prompt, runner);
    selectIp = std::make_unique<TFormSelectIPFromHost>(form.get());
    ipInput->SetSelectIPForm(selectIp.get());
    hardFeature = std::make_unique<TFormHardFeature>(form.get());
    about = std::make_unique<TFormAbout>(form.get());
    form->SetDialogs(ipInput.get(), hardFeature.get(), about.get());
  }
  ~MainFormRig() { destroy(); }

  // The dialogs, then the window (FormDestroy), as at the end of the program.
  void destroy() {
    const int id = form ? form->LogId() : -1;
    ipInput.reset();
    selectIp.reset();
    hardFeature.reset();
    about.reset();
    form.reset();
    if (id >= 0) SetLogFileName(id, "");
  }

  std::string entries() const {
    std::string s;
    for (int i = 0; i < form->PortNameComboBox->count(); ++i)
      s.append(i ? "|" : "").append(form->PortNameComboBox->itemText(i).toStdString());
    return s;
  }
  std::string selected() const { return form->PortNameComboBox->currentText().toStdString(); }
  std::vector<std::string> logTexts() const {
    LogFlush(form->LogId());
    std::vector<std::string> out;
    for (const std::string& l : ReadLogLines(dir + "main.log")) out.push_back(LogLineText(l));
    return out;
  }
  bool logHas(const std::string& text) const {
    for (const std::string& t : logTexts())
      if (t == text) return true;
    return false;
  }
  int logCount(const std::string& part) const {
    int n = 0;
    for (const std::string& t : logTexts())
      if (t.find(part) != std::string::npos) ++n;
    return n;
  }

  // The firmware engine itself (created by create()) in place of the script.
  bool realEngine = false;
  // False as on Wayland: no window is moved, no position saved.
  bool windowPositions = true;

  // The timings of the network devices the window makes (longer waits for
  // emulated devices on a loaded machine).
  TQX_NetworkTimings netTimings = NetworkDefaultTimings();
  ScopedUsbIds ids;
  ScopedFakeResolver dns;
  std::string dir;
  std::string settingsFile;
  FakePrompt prompt;
  FakeModalRunner runner;
  FakeToolEngine* engine = nullptr;
  std::unique_ptr<TMainForm> form;
  std::unique_ptr<TFormIpInput> ipInput;
  std::unique_ptr<TFormSelectIPFromHost> selectIp;
  std::unique_ptr<TFormHardFeature> hardFeature;
  std::unique_ptr<TFormAbout> about;
  int networkMade = 0;
  int networkFreed = 0;
  int pumps = 0;
};

}  // namespace testsupport
