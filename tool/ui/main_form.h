#pragma once
// TMainForm: the main window. Its frame and life cycle (created, LosGehts,
// running, closed with the settings saved, destroyed), the device list with
// the selection that reads a device through the engine, the device-change
// notifications, and the message list the engine and the listing report to.
//
// Busy state: every engine call from the window runs inside one busy scope.
// While it is held the selection group is disabled and the handlers of
// Refresh, the device list, Read Configuration and Start Update return at
// once; a device-interface notification reaches the engine but its
// relisting waits until the outermost scope ends (and is dropped while an
// update runs), so no listing, selection or update ever runs inside another
// engine call.
#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "core/base_device.h"
#include "tool/ui/device_change.h"
#include "tool/ui/tool_engine.h"
#include "tool/ui/tool_seams.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QWidget;
class TConfigForm;
class TConfigFormCF;
class TConfigFormESP;
class TFormAbout;
class TFormHardFeature;
class TFormIpInput;
namespace tool {
class TConfigPanel;
class TUpdateWorkflow;
}

// What the main window is built with. The program fills it from the
// platform; tests give fakes and folders of their own.
struct TMainFormSetup {
  std::vector<std::string> Arguments;  // the command line; [0] is the program
  std::string ExeFileName;             // the program file (version lines)
  std::string ExePath;                 // its folder, with trailing "/"
  std::string DebugPath;               // the log folder, with trailing "/"
  std::string SettingsFile;            // "Trelvor.ini" in the writable base
  std::function<std::unique_ptr<tool::ToolEngine>(int logId)> CreateEngine;
  // The network device for an address and host (may be empty); default a
  // TQX_NetworkDevice with multi id -1, no events.
  std::function<std::shared_ptr<TQX_BaseDevice>(int logId, const std::string& ip, const std::string& host)>
      CreateNetworkDevice;
  tool::Prompt* prompt = nullptr;       // default: message boxes
  tool::ModalRunner* runner = nullptr;  // default: QDialog::exec
  // Processes pending window events (progress steps, Clear); default Qt's.
  std::function<void()> ProcessMessages;
  // Listen to udev hot-plug events (tests call WMDeviceChange directly).
  bool DeviceNotifications = true;
  // Move windows to their stored positions and save positions; off where
  // the window system does not tell positions (Wayland).
  bool WindowPositions = true;
  // Runs once the window's three loggers exist (tests open a log file).
  std::function<void(int logId)> OnLoggersCreated;
};

class TMainForm : public QMainWindow {
 public:
  explicit TMainForm(TMainFormSetup setup);  // FormCreate
  ~TMainForm() override;                     // FormDestroy

  // The dialogs the window uses; they are created after it (program entry).
  void SetDialogs(TFormIpInput* ipInput, TFormHardFeature* hardFeature, TFormAbout* about);
  // The configuration dialogs; LosGehts binds and places them. No control
  // of the window shows them.
  void SetConfigForms(TConfigFormCF* cf, TConfigFormESP* esp);
  // A record applied in a configuration dialog: the record of the next
  // Start Update.
  void ConfigApplied(QObject* Sender, const TQX_FlashVariables& Rec);
  // The configuration dialog for the selected device's peer type.
  TConfigForm* GetConfigForm() const;
  // Enables or disables both dialogs' controls (during an update).
  void EnableConfigForms(bool Enabled);

  void LosGehts();
  void MenuClick(QAction* Sender);
  // Writes every key of the settings table and saves the file (may throw).
  void SaveSettings();
  bool RegisterDeviceNotify();
  void UnregisterDeviceNotify();

  // ---- Device list and selection
  void ListDevices();
  void SelectDevice();
  void CheckNewDevice();
  void ReadConfig();
  void ReadConfigBtnClick();
  void EnumerateBtnClick();
  void PortNameComboBoxChange();
  void PortNameComboBoxClick();
  // A device change (event, device type, name); the result is always 1.
  int WMDeviceChange(uint32_t Event, uint32_t DeviceType, const std::string& Name);
  void EnableDeviceUI(bool Enabled, bool PasswordEnabled);
  void ClearDeviceInfo();
  void DisplayDeviceInfo();
  void UpdateVersionDependentUI();
  void GetHardwareString(std::string& Text);
  void SetFlashVariablesRead(bool Read);
  // Lays out the configuration panel for the device and shows the record.
  void DisplayConfig();
  // Scrolls the configuration panel to its top (a newly selected device).
  void ShowPanelTop();

  // ---- Messages and progress (the engine's events)
  void AddMessage(const std::string& Text, TMessageType Kind);
  void ShowProgress(TProgressType ProgessType, int Value, const std::string& unitText);
  void ClearMessages();
  void ClearMessagesBtnClick();

  // ---- State, for the program and for checks
  int LogId() const { return FLogId; }
  tool::ToolEngine* Engine() const { return FUpdater.get(); }
  bool Busy() const { return FBusyDepth > 0; }
  TAppSettings& Settings() { return FSettings; }

  // Controls (named as the window's design names them).
  QScrollArea* ScrollArea = nullptr;
  QGroupBox* gbSelectDevice = nullptr;
  QComboBox* PortNameComboBox = nullptr;
  QPushButton* EnumerateBtn = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* LabelSerialNumber = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* LabelFirmware = nullptr;
  QLabel* Label8 = nullptr;
  QLabel* LabelVersionIP = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* LabelHWString = nullptr;
  QGroupBox* gbDeviceInfo = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* LabelFPGAcode = nullptr;
  QLabel* Label10 = nullptr;
  QLabel* LabelMAC = nullptr;
  QGroupBox* gbTest = nullptr;
  QGroupBox* TestOption = nullptr;  // radio group: "ReadUser" .. "Read(3)"
  QButtonGroup* TestOptionGroup = nullptr;  // ids 0..5
  QLineEdit* TestEdit = nullptr;
  QLabel* TestLabel = nullptr;
  QPushButton* TestBtn = nullptr;
  QGroupBox* gbChangeConfig = nullptr;
  QCheckBox* cbUpdateConfiguration = nullptr;
  QPushButton* ReadConfigBtn = nullptr;
  QPushButton* ShowConfigBtn = nullptr;
  QLabel* LabelWarningRead = nullptr;
  QWidget* PanelConfig = nullptr;
  tool::TConfigPanel* ConfigPanel = nullptr;  // the groups of PanelConfig
  tool::TUpdateWorkflow* UpdateWorkflow = nullptr;  // Start Update
  QLabel* LabelHardSpecial = nullptr;
  QComboBox* cbHard = nullptr;
  QWidget* PanelSpace = nullptr;
  QGroupBox* gbFile = nullptr;
  QCheckBox* cbUpdateFirmware = nullptr;
  QCheckBox* cbUpdateBootloader = nullptr;
  QCheckBox* cbSwitchFactory = nullptr;
  QCheckBox* cbReinstallInternalRAM = nullptr;
  QCheckBox* cbSuppressSerialNumber = nullptr;
  QComboBox* FileNameComboBox = nullptr;
  QPushButton* BrowseBtn = nullptr;
  QGroupBox* gbUpdate = nullptr;
  QLabel* LabelWarningStart = nullptr;
  QPushButton* StartBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QLabel* LabelProgressMax = nullptr;
  QGroupBox* gbMessages = nullptr;
  QListWidget* ListBox = nullptr;
  QPushButton* ClearMessagesBtn = nullptr;
  QMenu* MenuFile = nullptr;
  QMenu* MenuWindows = nullptr;
  QMenu* MenuHelp = nullptr;
  QAction* cmdExit = nullptr;
  QAction* cmdShowConfig = nullptr;
  QAction* cmdDebugLog = nullptr;
  QAction* cmdDebugStream = nullptr;
  QAction* cmdLowLevelLog = nullptr;
  QAction* cmdAbout = nullptr;

  // Fields of the window.
  int FLogId = -1;
  int FLogIdStream = -1;
  int FLogIdStreamDbg = -1;
  std::shared_ptr<TQX_BaseDevice> FBaseDevice;
  std::vector<std::string> FFileNames;
  std::vector<std::string> FHosts;
  std::string FHost;
  std::vector<std::string> FIPs;
  std::string FIP;
  std::string FDebugPath;
  std::string FExePath;
  bool FRunning = false;
  bool FFlashChanged = false;
  std::string FOldDevice;
  bool FFlashVariablesRead = false;
  std::string FCryptPassword;
  bool FDevicesChangedEnabled = false;
  bool FDevicesChangedPasswordEnabled = false;
  bool FDeviceNotificationHandle = false;  // notifications registered
  bool FShowRefError = false;              // "-referror" on the command line
  int FOpenDialogFilterIndex = 1;          // 1 S-record files, 2 ESP binaries
  std::string FOpenDialogInitialDir;

 protected:
  // FormClose; refused while an update runs (the update goes on), with a
  // notice that goes when the update ends.
  void closeEvent(QCloseEvent* event) override;

 private:
  class BusyScope;
  friend class BusyScope;
  friend class tool::TUpdateWorkflow;

  void buildWindow();
  // The notice that refuses a close during an update; it names Cancel only
  // while Cancel can be clicked.
  std::string closeRefusalText() const;
  void FormCreate();
  void FormClose();
  // A count read from the settings; text that is no number counts as 0.
  int ReadCount(const char* key);
  void ResolveHardFeature(bool fromCheckNewDevice, int r, const std::string& prefix);
  void fillFileNameCombo();
  void enterBusy();
  void leaveBusy();
  // Runs a handler; an exception is logged and shown, never passed to Qt.
  void guarded(const char* where, const std::function<void()>& fn);
  void comboActivated(int index);
  std::string listText() const;
  std::string versionLine() const;

  TMainFormSetup setup_;
  tool::Prompt* prompt_;
  tool::ModalRunner* runner_;
  TAppSettings FSettings;
  std::unique_ptr<tool::ToolEngine> FUpdater;
  std::unique_ptr<tool::DeviceChangeNotifier> notifier_;
  TFormIpInput* FormIpInput = nullptr;
  TFormHardFeature* FormHardFeature = nullptr;
  TFormAbout* FormAbout = nullptr;
  TConfigFormCF* ConfigFormCF = nullptr;
  TConfigFormESP* ConfigFormESP = nullptr;
  // The object of each list entry (null for "Network", hosts, addresses).
  std::vector<std::shared_ptr<TQX_BaseDevice>> FEntryDevices;
  int FComboIndex = -1;  // the entry the last selection ran for
  // The selected device's version has been read: its peer type and firmware
  // are known. Until then no control of one type or firmware shows.
  bool versionRead_ = false;
  int FBusyDepth = 0;
  bool FSaveSelectEnabled = true;
  bool FRelistPending = false;
  // Brings a panel control that gets the focus into sight.
  QMetaObject::Connection focusInSight_;
};
