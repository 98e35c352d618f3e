#include "tool/tool_app.h"

#include <QApplication>
#include <QGuiApplication>
#include <cstdio>
#include <exception>

#include "core/log/log.h"
#include "core/splash.h"
#include "platform/paths.h"
#include "tool/ui/firmware_engine_adapter.h"
#include "tool/ui/tool_constants.h"

namespace tool {

ToolWindows::~ToolWindows() {
  FormSelectIPFromHost.reset();
  FormLogin.reset();
  FormHardFeature.reset();
  ConfigFormESP.reset();
  ConfigFormCF.reset();
  FormIpInput.reset();
  FormAbout.reset();
  FormSerialNumber.reset();
  MainForm.reset();
}

TMainFormSetup MakeMainFormSetup(const std::vector<std::string>& arguments, const ToolOptions& options) {
  TMainFormSetup s;
  s.Arguments = arguments;
  s.ExeFileName = platform::Paths::exeFileName();
  s.ExePath = platform::Paths::programDir();
  s.DebugPath = platform::Paths::logDir();
  s.SettingsFile = platform::Paths::settingsFile(kAppName);
  Prompt* prompt = options.prompt ? options.prompt : &DefaultPrompt();
  s.prompt = prompt;
  s.runner = options.runner;
  s.CreateEngine = [prompt](int logId) -> std::unique_ptr<ToolEngine> {
    return std::make_unique<FirmwareEngineAdapter>(logId, *prompt);
  };
  s.DeviceNotifications = options.deviceNotifications;
  // Wayland does not tell a window where it is: stored positions are kept
  // as they are instead of being overwritten with meaningless ones.
  s.WindowPositions = QGuiApplication::platformName() != QStringLiteral("wayland");
  return s;
}

std::unique_ptr<ToolWindows> CreateToolWindows(const std::vector<std::string>& arguments,
                                               const ToolOptions& options) {
  auto w = std::make_unique<ToolWindows>();
  Prompt& prompt = options.prompt ? *options.prompt : DefaultPrompt();
  ModalRunner& runner = options.runner ? *options.runner : DefaultModalRunner();
  w->MainForm = std::make_unique<TMainForm>(MakeMainFormSetup(arguments, options));
  QWidget* owner = w->MainForm.get();
  w->FormSerialNumber = std::make_unique<TFormSerialNumber>(owner, prompt);
  w->FormAbout = std::make_unique<TFormAbout>(owner);
  w->FormIpInput = std::make_unique<TFormIpInput>(owner, prompt, runner);
  w->ConfigFormCF = std::make_unique<TConfigFormCF>(owner, prompt, runner);
  w->ConfigFormESP = std::make_unique<TConfigFormESP>(owner, prompt, runner);
  w->ConfigFormCF->SetSerialNumberForm(w->FormSerialNumber.get());
  w->ConfigFormESP->SetSerialNumberForm(w->FormSerialNumber.get());
  w->FormHardFeature = std::make_unique<TFormHardFeature>(owner);
  w->FormLogin = std::make_unique<TFormLogin>(owner, prompt);
  w->FormSelectIPFromHost = std::make_unique<TFormSelectIPFromHost>(owner);
  w->FormIpInput->SetSelectIPForm(w->FormSelectIPFromHost.get());
  // The IP-input dialog logs to the main window's debug log.
  w->MainForm->SetDialogs(w->FormIpInput.get(), w->FormHardFeature.get(), w->FormAbout.get());
  w->MainForm->SetConfigForms(w->ConfigFormCF.get(), w->ConfigFormESP.get());
  return w;
}

void NameApplication() { QApplication::setApplicationName(QString::fromLatin1(kAppName)); }

int RunTool(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    std::fprintf(stderr,
                 "trelvor: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                 "start it in a desktop session\n");
    return 2;
  }
  int rc = 0;
  {
    QApplication app(argc, argv);
    NameApplication();
    std::vector<std::string> arguments;
    for (const QString& a : QApplication::arguments()) arguments.push_back(a.toStdString());
    try {
      std::unique_ptr<ToolWindows> windows = CreateToolWindows(arguments);
      windows->MainForm->show();
      windows->MainForm->LosGehts();
      // Closed while the first listing read a device: the quit request came
      // before the loop ran, so the loop would never end.
      if (windows->MainForm->isVisible()) rc = QApplication::exec();
      // The main window is not deleted on close: it is freed here, after
      // the loop, never under a running engine call.
      windows.reset();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trelvor: %s\n", e.what());
      rc = 1;
    }
    HideSplashIntern();
  }
  LogShutdown();
  return rc;
}

}  // namespace tool
