/*
 * Runs the main window of a device update tool. It builds the controls, loads remembered firmware
 * files, hosts and IP addresses from the settings, and lists USB devices plus network entries in
 * one drop-down list whose rows line up one to one with FEntryDevices. Choosing a device runs
 * ListDevices, then SelectDevice, then CheckNewDevice, which hand the device to the engine in
 * FUpdater, read its version and flash, display them, and resolve a missing hardware feature.
 * BusyScope counts nested engine work, greys the selection meanwhile and runs a relist that a
 * device notification deferred. Settings are saved on close, which is refused while an update
 * runs.
 */
#include "tool/ui/main_form.h"

#include "core/text_utils.h"
#include "tool/ui/config_form.h"
#include "tool/ui/config_panel.h"
#include "tool/ui/message_list.h"
#include "tool/ui/update_workflow.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QRadioButton>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <utility>

#include "core/host_lookup.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "platform/paths.h"
#include "tool/ui/connection_dialogs.h"
#include "tool/ui/dialog_parts.h"
#include "tool/ui/info_dialogs.h"
#include "tool/ui/key_filter.h"
#include "tool/ui/qt_text.h"
#include "tool/ui/tool_constants.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"

using tool::DeviceQText;
using tool::MakeLabel;
using tool::QText;
using tool::StdText;
using tool::Named;

namespace {

// The controls below root that Tab stops at, in the window's focus order.
std::vector<QWidget*> FocusChainBelow(QWidget* root) {
  // Starts after the window itself and walks the focus chain until it comes back round to the
  // window. Widgets outside root, or without Tab focus, are skipped.
  std::vector<QWidget*> out;
  QWidget* top = root->window();
  for (QWidget* w = top->nextInFocusChain(); w && w != top; w = w->nextInFocusChain())
    if (root->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus)) out.push_back(w);
  return out;
}

constexpr const char* kCrLf = "\r\n";
// The room kept round a control of the scrolled panel that gets the focus.
constexpr int kFocusMargin = 8;
// Written as the second line of the stream log, after the version line, when stream logging is
// switched on.
constexpr const char* kStreamHeader = "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";
// More remembered entries than anyone keeps: a count above it is taken as
// damage (each missing entry read would add a line to the file).
constexpr int kMaxRememberedCount = 10000;
// The window's size where the screen has room, and the room its frame (title
// bar and borders) takes at the most.
constexpr QSize kDesignSize(696, 940);
// Subtracted from the screen's available size before bounding the design size. On a 1366x728 work
// area the bound is 1350x680, so the window opens 696 wide and 680 high.
constexpr QSize kFrameRoom(16, 48);

QFont Bold(QFont f) {
  f.setBold(true);
  return f;
}

// Only network devices are created by the window itself, which SelectDevice relies on when it
// drops the previous device.
bool IsNetworkDevice(const TQX_BaseDevice* d) { return dynamic_cast<const TQX_NetworkDevice*>(d) != nullptr; }

// Returns the first matching position, or -1 when s is absent; an empty list also gives -1.
int IndexOf(const std::vector<std::string>& list, const std::string& s) {
  auto it = std::find(list.begin(), list.end(), s);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

}  // namespace

// ---- Busy state

class TMainForm::BusyScope {
 public:
  // Ties busy state to a scope, so every return and every exception path leaves it. Copying is
  // deleted because a copy would call leaveBusy twice.
  explicit BusyScope(TMainForm& f) : f_(f) { f_.enterBusy(); }
  ~BusyScope() { f_.leaveBusy(); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  TMainForm& f_;
};

void TMainForm::enterBusy() {
  // Only the outermost entry saves the group's enabled state and greys it. For example,
  // ListDevices calling SelectDevice calling CheckNewDevice goes from depth 0 to 3, but only the
  // first step saves anything.
  if (FBusyDepth++ == 0) {
    FSaveSelectEnabled = gbSelectDevice->isEnabled();
    gbSelectDevice->setEnabled(false);
  }
}

void TMainForm::leaveBusy() {
  // Inner levels only count down. The outermost restores the saved state, then runs a relist
  // deferred by WMDeviceChange unless an update is running. The flag is cleared first because
  // ListDevices opens its own scope and would otherwise come back here.
  if (--FBusyDepth > 0) return;
  gbSelectDevice->setEnabled(FSaveSelectEnabled);
  if (!FRelistPending || FRunning) return;
  FRelistPending = false;
  // Runs from a destructor: nothing may leave it.
  try {
    Log(FLogId, "TMainForm.WMDeviceChange: enumerate again");
    ListDevices();
  } catch (const std::exception& e) {
    LogException(FLogId, "TMainForm.ListDevices", e);
    prompt_->error(e.what());
  }
}

// Slots run through this so an exception is logged and shown in a prompt instead of leaving the Qt
// event handler.
void TMainForm::guarded(const char* where, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LogException(FLogId, where, e);
    prompt_->error(e.what());
  }
}

// ---- Creation

TMainForm::TMainForm(TMainFormSetup setup)
    : setup_(std::move(setup)),
      prompt_(setup_.prompt ? setup_.prompt : &tool::DefaultPrompt()),
      runner_(setup_.runner ? setup_.runner : &tool::DefaultModalRunner()) {
  // Missing hooks get defaults, so later code can call setup_.ProcessMessages and
  // setup_.CreateNetworkDevice without null checks.
  if (!setup_.ProcessMessages) setup_.ProcessMessages = [] { QCoreApplication::processEvents(); };
  if (!setup_.CreateNetworkDevice)
    setup_.CreateNetworkDevice = [](int logId, const std::string& ip, const std::string& host) {
      return std::shared_ptr<TQX_BaseDevice>(std::make_shared<TQX_NetworkDevice>(logId, -1, nullptr, false, ip, host));
    };
  // The order matters: FormCreate hides, reads and wires controls that buildWindow makes, and the
  // wheel filters go on last so they also cover the panel FormCreate builds.
  buildWindow();
  FormCreate();
  tool::KeepWheelForFocusedControls(this);  // the panel's controls exist now
}

void TMainForm::buildWindow() {
  setObjectName(QStringLiteral("MainForm"));
  setMinimumWidth(kDesignSize.width());

  // Menu
  MenuFile = Named(menuBar()->addMenu(QStringLiteral("File")), "MenuFile");
  cmdExit = Named(MenuFile->addAction(QStringLiteral("Exit")), "cmdExit");
  // Alt+F4 triggers Exit, which goes through MenuClick to close().
  cmdExit->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
  MenuWindows = Named(menuBar()->addMenu(QStringLiteral("Windows")), "MenuWindows");
  cmdShowConfig = Named(MenuWindows->addAction(QStringLiteral("Configuration")), "cmdShowConfig");
  MenuHelp = Named(menuBar()->addMenu(QStringLiteral("Help")), "MenuHelp");
  cmdDebugLog = Named(MenuHelp->addAction(QStringLiteral("Debug log")), "cmdDebugLog");
  cmdDebugStream = Named(MenuHelp->addAction(QStringLiteral("Debug Stream")), "cmdDebugStream");
  cmdLowLevelLog = Named(MenuHelp->addAction(QStringLiteral("LowLevel Log")), "cmdLowLevelLog");
  // Each of these items' check state is the on/off switch of one log. When triggered it has
  // already toggled, and MenuClick reads the new state.
  for (QAction* a : {cmdDebugLog, cmdDebugStream, cmdLowLevelLog}) a->setCheckable(true);
  MenuHelp->addSeparator();
  cmdAbout = Named(MenuHelp->addAction(QStringLiteral("About...")), "cmdAbout");
  for (QAction* a : {cmdExit, cmdShowConfig, cmdDebugLog, cmdDebugStream, cmdLowLevelLog, cmdAbout})
    connect(a, &QAction::triggered, this, [this, a] { guarded("TMainForm.MenuClick", [&] { MenuClick(a); }); });

  auto* central = Named(new QWidget, "PanelMain");
  auto* stack = new QVBoxLayout(central);

  // Selection group
  gbSelectDevice = Named(new QGroupBox(QStringLiteral(" Select USB Device, IP address or ZEB2 host name: "), central),
                         "gbSelectDevice");
  auto* sel = new QGridLayout(gbSelectDevice);
  PortNameComboBox = Named(new QComboBox(gbSelectDevice), "PortNameComboBox");
  PortNameComboBox->setToolTip(QStringLiteral("List of connected Q+X USB devices"));
  // Long device names do not widen the window; the list keeps a minimum width instead.
  PortNameComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  EnumerateBtn = Named(new QPushButton(QStringLiteral("Refresh"), gbSelectDevice), "EnumerateBtn");
  EnumerateBtn->setToolTip(QStringLiteral("Updates list of connected Q+X USB devices"));
  sel->addWidget(PortNameComboBox, 0, 0, 1, 3);
  sel->addWidget(EnumerateBtn, 0, 3);
  Label3 = MakeLabel(gbSelectDevice, "Label3", "Serial number:");
  LabelSerialNumber = MakeLabel(gbSelectDevice, "LabelSerialNumber", "-");
  Label5 = MakeLabel(gbSelectDevice, "Label5", "Firmware:");
  LabelFirmware = MakeLabel(gbSelectDevice, "LabelFirmware", "-");
  Label8 = MakeLabel(gbSelectDevice, "Label8", "IP address:");
  LabelVersionIP = MakeLabel(gbSelectDevice, "LabelVersionIP", "-");
  Label4 = MakeLabel(gbSelectDevice, "Label4", "Hardware:");
  LabelHWString = MakeLabel(gbSelectDevice, "LabelHWString", "-");
  sel->addWidget(Label3, 1, 0);
  sel->addWidget(LabelSerialNumber, 1, 1);
  sel->addWidget(Label5, 1, 2);
  sel->addWidget(LabelFirmware, 1, 3);
  sel->addWidget(Label8, 2, 0);
  sel->addWidget(LabelVersionIP, 2, 1);
  sel->addWidget(Label4, 2, 2);
  sel->addWidget(LabelHWString, 2, 3);
  sel->setColumnStretch(1, 1);
  sel->setColumnStretch(3, 1);
  gbDeviceInfo = Named(new QGroupBox(QStringLiteral(" Information"), gbSelectDevice), "gbDeviceInfo");
  auto* info = new QGridLayout(gbDeviceInfo);
  Label7 = MakeLabel(gbDeviceInfo, "Label7", "FPGA code:");
  LabelFPGAcode = MakeLabel(gbDeviceInfo, "LabelFPGAcode", "-");
  Label10 = MakeLabel(gbDeviceInfo, "Label10", "MAC Address:");
  LabelMAC = MakeLabel(gbDeviceInfo, "LabelMAC", "-");
  info->addWidget(Label7, 0, 0);
  info->addWidget(LabelFPGAcode, 0, 1);
  info->addWidget(Label10, 0, 2);
  info->addWidget(LabelMAC, 0, 3);
  // The information box sits inside the selection group, spanning all four columns below the label
  // rows. FormCreate hides it.
  sel->addWidget(gbDeviceInfo, 3, 0, 1, 4);
  connect(EnumerateBtn, &QPushButton::clicked, this,
          [this] { guarded("TMainForm.EnumerateBtnClick", [this] { EnumerateBtnClick(); }); });
  // activated fires only on a user's pick, even of the row already current, so comboActivated can
  // tell a change from a repeated pick. setCurrentIndex from code does not emit it.
  connect(PortNameComboBox, &QComboBox::activated, this,
          [this](int index) { guarded("TMainForm.PortNameComboBoxChange", [&] { comboActivated(index); }); });

  // Test group (hidden, never shown)
  gbTest = Named(new QGroupBox(QStringLiteral("Test"), central), "gbTest");
  auto* test = new QHBoxLayout(gbTest);
  TestOption = Named(new QGroupBox(gbTest), "TestOption");
  auto* options = new QGridLayout(TestOption);
  TestOptionGroup = new QButtonGroup(TestOption);
  const char* optionTexts[] = {"ReadUser", "Reset", "Stop", "Read", "Bootloader (nur USB)", "Read(3)"};
  // Button ids 0 to 5 follow the texts. Row is i/3 and column is i%3, so id 4 goes to row 1,
  // column 1.
  for (int i = 0; i < 6; ++i) {
    auto* rb = new QRadioButton(QString::fromUtf8(optionTexts[i]), TestOption);
    TestOptionGroup->addButton(rb, i);
    options->addWidget(rb, i / 3, i % 3);  // three columns
  }
  TestOptionGroup->button(0)->setChecked(true);
  test->addWidget(TestOption);
  TestLabel = MakeLabel(gbTest, "TestLabel", "TestOption Read: Adr Len");
  TestEdit = Named(new QLineEdit(QStringLiteral("$0007F000 $42"), gbTest), "TestEdit");
  TestBtn = Named(new QPushButton(QStringLiteral("Test"), gbTest), "TestBtn");
  test->addWidget(TestLabel);
  test->addWidget(TestEdit, 1);
  test->addWidget(TestBtn);

  // Configuration group
  gbChangeConfig = Named(new QGroupBox(central), "gbChangeConfig");
  auto* cfg = new QGridLayout(gbChangeConfig);
  cbUpdateConfiguration = Named(new QCheckBox(QStringLiteral("Update Configuration"), gbChangeConfig),
                                "cbUpdateConfiguration");
  cbUpdateConfiguration->setFont(Bold(cbUpdateConfiguration->font()));
  cbUpdateConfiguration->setToolTip(
      QStringLiteral("Transmit changed configuration to Q+X device when start button is clicked"));
  // Enabled only once the device's flash has been read, in SetFlashVariablesRead.
  cbUpdateConfiguration->setEnabled(false);
  ReadConfigBtn = Named(new QPushButton(QStringLiteral("Read Configuration from device"), gbChangeConfig),
                        "ReadConfigBtn");
  ShowConfigBtn = Named(new QPushButton(QStringLiteral("Show Configuration"), gbChangeConfig), "ShowConfigBtn");
  LabelWarningRead = MakeLabel(
      gbChangeConfig, "LabelWarningRead",
      "Reading configuration interrupts transfer of measurement data to any connected application!");
  LabelWarningRead->setFont(Bold(LabelWarningRead->font()));
  LabelWarningRead->setWordWrap(true);
  // An empty host that the TConfigPanel created in FormCreate fills.
  PanelConfig = Named(new QWidget(gbChangeConfig), "PanelConfig");
  LabelHardSpecial = MakeLabel(PanelConfig, "LabelHardSpecial", "Special");
  cbHard = Named(new QComboBox(PanelConfig), "cbHard");
  cbHard->addItems({QStringLiteral("RefError=off"), QStringLiteral("RefError=1"), QStringLiteral("RefError=2")});
  cfg->addWidget(cbUpdateConfiguration, 0, 0);
  cfg->addWidget(ReadConfigBtn, 0, 1);
  cfg->addWidget(ShowConfigBtn, 0, 2);
  cfg->addWidget(LabelWarningRead, 1, 0, 1, 3);
  cfg->addWidget(PanelConfig, 2, 0, 1, 3);
  cfg->setColumnStretch(0, 1);
  connect(ReadConfigBtn, &QPushButton::clicked, this,
          [this] { guarded("TMainForm.ReadConfigBtnClick", [this] { ReadConfigBtnClick(); }); });

  PanelSpace = Named(new QWidget(central), "PanelSpace");
  PanelSpace->setFixedHeight(4);

  // Firmware group
  gbFile = Named(new QGroupBox(QStringLiteral(" Firmware: "), central), "gbFile");
  auto* file = new QGridLayout(gbFile);
  cbUpdateFirmware = Named(new QCheckBox(QStringLiteral("Update Firmware"), gbFile), "cbUpdateFirmware");
  cbUpdateFirmware->setFont(Bold(cbUpdateFirmware->font()));
  cbUpdateFirmware->setToolTip(QStringLiteral("Transmit firmware file to Q+X device when start button is clicked"));
  cbUpdateBootloader =
      Named(new QCheckBox(QStringLiteral("Update Bootloader (via USB only)"), gbFile), "cbUpdateBootloader");
  cbSwitchFactory = Named(new QCheckBox(QStringLiteral("Switchback to Factory"), gbFile), "cbSwitchFactory");
  cbReinstallInternalRAM =
      Named(new QCheckBox(QStringLiteral("Reinstall Internal RAM"), gbFile), "cbReinstallInternalRAM");
  cbSuppressSerialNumber =
      Named(new QCheckBox(QStringLiteral("Ignore invalid serial number"), gbFile), "cbSuppressSerialNumber");
  cbSuppressSerialNumber->setToolTip(
      QStringLiteral("Don't ask for unique serial number (even if needed) when start button is clicked"));
  FileNameComboBox = Named(new QComboBox(gbFile), "FileNameComboBox");
  FileNameComboBox->setToolTip(QStringLiteral("Firmware file - must be type S19"));
  FileNameComboBox->setEnabled(false);
  FileNameComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  BrowseBtn = Named(new QPushButton(QStringLiteral("Browse"), gbFile), "BrowseBtn");
  BrowseBtn->setToolTip(QStringLiteral("Shows file open dialog to select a firmware file"));
  BrowseBtn->setEnabled(false);
  file->addWidget(cbUpdateFirmware, 0, 0);
  file->addWidget(cbUpdateBootloader, 0, 1);
  // Both boxes share one grid cell. EnableDeviceUI shows the factory switch for an ESP device and
  // the bootloader box otherwise.
  file->addWidget(cbSwitchFactory, 0, 1);  // same place; one of the two is shown
  file->addWidget(cbReinstallInternalRAM, 0, 2);
  file->addWidget(cbSuppressSerialNumber, 0, 3);
  file->addWidget(FileNameComboBox, 1, 0, 1, 3);
  file->addWidget(BrowseBtn, 1, 3);
  file->setColumnStretch(2, 1);

  // Update group
  gbUpdate = Named(new QGroupBox(central), "gbUpdate");
  auto* upd = new QGridLayout(gbUpdate);
  LabelWarningStart = MakeLabel(
      gbUpdate, "LabelWarningStart",
      "Clicking start button can cause unpredictable errors, if any other application is connected to Q+X device!");
  LabelWarningStart->setFont(Bold(LabelWarningStart->font()));
  LabelWarningStart->setWordWrap(true);
  StartBtn = Named(new QPushButton(QStringLiteral("Start Update"), gbUpdate), "StartBtn");
  StartBtn->setToolTip(QStringLiteral("Execute the selected actions: update configuration, update firmware"));
  // Start and Cancel begin greyed. The engine's OnCancelAllowed callback is what enables Cancel.
  StartBtn->setEnabled(false);
  CancelBtn = Named(new QPushButton(QStringLiteral("Cancel"), gbUpdate), "CancelBtn");
  CancelBtn->setToolTip(QStringLiteral("Cancel update"));
  CancelBtn->setEnabled(false);
  ProgressBar = Named(new QProgressBar(gbUpdate), "ProgressBar");
  ProgressBar->setTextVisible(false);
  ProgressBar->setValue(0);
  LabelProgressMax = MakeLabel(gbUpdate, "LabelProgressMax", "");
  LabelProgressMax->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  upd->addWidget(LabelWarningStart, 0, 0, 1, 3);
  upd->addWidget(StartBtn, 1, 0);
  upd->addWidget(CancelBtn, 1, 1);
  upd->addWidget(LabelProgressMax, 1, 2);
  upd->addWidget(ProgressBar, 2, 0, 1, 3);
  upd->setColumnStretch(2, 1);

  // Message group
  gbMessages = Named(new QGroupBox(QStringLiteral("Messages"), central), "gbMessages");
  auto* msg = new QVBoxLayout(gbMessages);
  ListBox = Named(new tool::TMessageList(gbMessages), "ListBox");
  ListBox->setMinimumHeight(100);
  ClearMessagesBtn = Named(new QPushButton(QStringLiteral("Clear"), gbMessages), "ClearMessagesBtn");
  msg->addWidget(ListBox, 1);
  auto* clearRow = new QHBoxLayout;
  clearRow->addStretch(1);
  clearRow->addWidget(ClearMessagesBtn);
  msg->addLayout(clearRow);
  // Items from MakeMessageItem are drawn by this delegate; uniform sizes let the list skip
  // measuring each row.
  ListBox->setItemDelegate(new tool::TMessageListDelegate(ListBox));
  ListBox->setUniformItemSizes(true);
  connect(ClearMessagesBtn, &QPushButton::clicked, this, [this] { ClearMessagesBtnClick(); });

  // Only the configuration panel scrolls, being taller than many screens:
  // the selection, the update with its progress and the messages stay in
  // sight. A hidden group gives its room back.
  ScrollArea = Named(new QScrollArea(central), "ScrollArea");
  ScrollArea->setWidgetResizable(true);
  ScrollArea->setFrameShape(QFrame::NoFrame);
  // The area itself shows no focus: Tab goes to the controls in it.
  ScrollArea->setFocusPolicy(Qt::NoFocus);
  // Resizable content lets the configuration group take the area's width, and its height beyond
  // the area's scrolls.
  ScrollArea->setWidget(gbChangeConfig);
  // A control that gets the focus is brought wholly into sight, also when
  // Tab comes into the panel from outside it (the area itself sees only Tab
  // within, and takes an edit's cursor for the whole edit).
  focusInSight_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    QWidget* content = ScrollArea->widget();
    if (!now || !content || !content->isAncestorOf(now)) return;
    const QRect r(now->mapTo(content, QPoint(0, 0)), now->size());
    ScrollArea->ensureVisible(r.center().x(), r.center().y(), r.width() / 2 + kFocusMargin,
                              r.height() / 2 + kFocusMargin);
  });
  stack->addWidget(gbSelectDevice);
  stack->addWidget(gbTest);
  // The scroll area takes three shares of spare height and the message group one. The groups
  // between keep their natural height.
  stack->addWidget(ScrollArea, 3);
  for (QWidget* w : {PanelSpace, static_cast<QWidget*>(gbFile), static_cast<QWidget*>(gbUpdate)}) stack->addWidget(w);
  stack->addWidget(gbMessages, 1);
  setCentralWidget(central);

  // The design's size where the screen has room for it and its frame,
  // centred; LosGehts moves the window to where it was.
  QSize size = kDesignSize;
  // With no screen known, the window keeps the design size and Qt's position.
  if (const QScreen* s = screen()) {
    const QRect available = s->availableGeometry();
    size = size.boundedTo(available.size() - kFrameRoom);
    QRect r(QPoint(0, 0), size);
    r.moveCenter(available.center());
    move(r.topLeft());
  }
  resize(size);
}

std::string TMainForm::versionLine() const {
  return setup_.ExeFileName + " Version: " + tool::kToolVersion + " Date: " + tool::kToolDate;
}

// Reads a list length from the settings. A non-numeric value logs and gives 0, a negative value
// gives 0, and a value above kMaxRememberedCount is clamped to it. FileCount=-5 reads no entries;
// FileCount=50000 reads 10000.
int TMainForm::ReadCount(const char* key) {
  int32_t n = 0;
  try {
    n = FSettings.GetValue(key, int32_t{0});
  } catch (const std::exception&) {
    // The next save writes the count again: the file heals.
    LogError(FLogId, std::string("TMainForm.FormCreate invalid ") + key + "=" + FSettings.GetValue(key, ""));
    return 0;
  }
  if (n < 0) return 0;
  if (n > kMaxRememberedCount) {
    LogError(FLogId, std::string("TMainForm.FormCreate ") + key + "=" + std::to_string(n) + " limited to " +
                         std::to_string(kMaxRememberedCount));
    return kMaxRememberedCount;
  }
  return n;
}

void TMainForm::FormCreate() {
  // 1. Loggers
  FLogId = CreateLoggers(3);
  FLogIdStream = FLogId + 1;
  FLogIdStreamDbg = FLogId + 2;
  if (setup_.OnLoggersCreated) setup_.OnLoggersCreated(FLogId);
  for (int id : {FLogId, FLogIdStream, FLogIdStreamDbg}) SetLogLimit(id, logCreateNew, 0);
  // 2. Caption
  setWindowTitle(QText(std::string(tool::kAppName) + "  - " + tool::kToolVersion + " " + tool::kToolDate));
  // 3. Folders
  FExePath = setup_.ExePath;
  // The trailing delimiter lets MenuClick append file names directly. An empty debug path skips
  // the directory creation, and a failure is only logged.
  FDebugPath = platform::IncludeTrailingPathDelimiter(setup_.DebugPath);
  if (!FDebugPath.empty() && !platform::ForceDirectories(FDebugPath))
    LogError(FLogId, "TMainForm.FormCreate cannot create " + FDebugPath);
  // 4. Hidden at start
  for (QWidget* w : {static_cast<QWidget*>(ReadConfigBtn), static_cast<QWidget*>(LabelWarningRead),
                     static_cast<QWidget*>(gbTest), static_cast<QWidget*>(LabelWarningStart),
                     static_cast<QWidget*>(gbDeviceInfo), static_cast<QWidget*>(ShowConfigBtn),
                     static_cast<QWidget*>(cbReinstallInternalRAM), static_cast<QWidget*>(cbSuppressSerialNumber)})
    w->setVisible(false);
  // The Windows menu is hidden entirely while its action still exists for MenuClick.
  MenuWindows->menuAction()->setVisible(false);
  gbChangeConfig->setTitle(QStringLiteral("Configuration:"));
  // 6. Command line: only the first argument counts.
  FShowRefError = setup_.Arguments.size() >= 2 && LowerCase(setup_.Arguments[1]) == "-referror";
  LabelHardSpecial->setVisible(FShowRefError);
  cbHard->setVisible(FShowRefError);
  // The panel beeps through the prompt, and any edit in it ticks the Update Configuration box.
  ConfigPanel = new tool::TConfigPanel(
      PanelConfig, LabelHardSpecial, cbHard, FShowRefError, FLogId, [this] { prompt_->beep(); },
      [this] { cbUpdateConfiguration->setChecked(true); });
  UpdateWorkflow = new tool::TUpdateWorkflow(*this);
  // The panel's controls are made after the window's: Tab takes them after
  // the configuration group's buttons, not after the message list.
  QWidget* before = ShowConfigBtn;
  // Chains each panel control after ShowConfigBtn in the order FocusChainBelow returns them.
  for (QWidget* w : FocusChainBelow(PanelConfig)) {
    QWidget::setTabOrder(before, w);
    before = w;
  }
  // 7. Engine
  if (setup_.CreateEngine) FUpdater = setup_.CreateEngine(FLogId);
  // Everything after this and most handlers call FUpdater without checking it, so a missing engine
  // stops construction.
  if (!FUpdater) throw std::runtime_error("TMainForm.FormCreate: no firmware engine");
  FUpdater->OnMessage = [this](const std::string& text, TMessageType kind) { AddMessage(text, kind); };
  FUpdater->OnProgress = [this](TProgressType t, int v, const std::string& unit) { ShowProgress(t, v, unit); };
  // Refusal notices from closeEvent are rewritten so their Cancel wording matches whether Cancel
  // can now be clicked.
  FUpdater->OnCancelAllowed = [this](bool allowed) {
    CancelBtn->setEnabled(allowed);
    // A close refused before says what holds now.
    if (FRunning) prompt_->reviseNotice(closeRefusalText());
  };
  // 8. Settings: a file that cannot be read leaves the settings empty.
  FSettings.SetErrorHandler([this](const std::string& text) { LogError(FLogId, "TAppSettings " + text); });
  try {
    FSettings.LoadFromFile(setup_.SettingsFile);
  } catch (const std::exception& e) {
    LogException(FLogId, "TMainForm.FormCreate settings " + setup_.SettingsFile, e);
  }
  // 9. Help items; MenuClick with the stored state (a trigger would toggle it).
  cmdDebugLog->setChecked(FSettings.GetValue("Debug_Log", false));
  cmdDebugStream->setChecked(FSettings.GetValue("Debug_Stream", false));
  cmdLowLevelLog->setChecked(FSettings.GetValue("LowLevelLog", true));
  if (cmdDebugLog->isChecked()) MenuClick(cmdDebugLog);
  if (cmdDebugStream->isChecked()) MenuClick(cmdDebugStream);
  MenuClick(cmdLowLevelLog);
  // 10. Files
  for (int i = 0, n = ReadCount("FileCount"); i < n; ++i) {
    const std::string v = FSettings.GetValue("File_" + std::to_string(i), "");
    if (v.empty()) continue;
    FFileNames.push_back(v);
    Log(FLogId, "TMainForm.FormCreate add file " + v);
  }
  fillFileNameCombo();
  // 11. Hosts, each resolved again. A host that no longer resolves loses
  // exactly its own address line (a prefix delete would take other hosts'
  // lines and program keys with it).
  for (int i = 0, n = ReadCount("HostCount"); i < n; ++i) {
    const std::string host = FSettings.GetValue("Host_" + std::to_string(i), "");
    if (host.empty()) continue;
    std::string ip;
    // The resolved address is stored under the host name as key, which is where SelectDevice looks
    // it up when a host row is picked.
    GetHostIP(host, ip);
    if (!ip.empty()) {
      FSettings.SetValue(host, ip);
      FHosts.push_back(host);
      Log(FLogId, "TMainForm.FormCreate add Host=" + host + ", IP=" + ip);
    } else {
      // A host that no longer resolves is dropped from FHosts and its stored address emptied.
      // Host_ entries are left for the next save to overwrite.
      FSettings.SetValue(host, "");
    }
  }
  // 12.
  FHost = FSettings.GetValue("Host", "");
  Log(FLogId, "TMainForm.FormCreate FHost=" + FHost);
  // 13.
  for (int i = 0, n = ReadCount("IPCount"); i < n; ++i) {
    const std::string v = FSettings.GetValue("IP_" + std::to_string(i), "");
    if (v.empty()) continue;
    FIPs.push_back(v);
    Log(FLogId, "TMainForm.FormCreate add IP " + v);
  }
  // 14.
  FIP = FSettings.GetValue("IP", "");
  Log(FLogId, "TMainForm.FormCreate FIP=" + FIP);
  // 15.
  if (!FFileNames.empty()) {
    // The folder of the first remembered file, up to and including the last '/'. "/fw/a.s19" gives
    // "/fw/", and a bare name gives an empty folder.
    const std::string& f = FFileNames.front();
    const auto slash = f.find_last_of('/');
    FOpenDialogInitialDir = slash == std::string::npos ? std::string() : f.substr(0, slash + 1);
  }
  // 16. 17.
  if (setup_.DeviceNotifications) RegisterDeviceNotify();
  EnableDeviceUI(false, false);
}

void TMainForm::SetDialogs(TFormIpInput* ipInput, TFormHardFeature* hardFeature, TFormAbout* about) {
  FormIpInput = ipInput;
  FormHardFeature = hardFeature;
  FormAbout = about;
  // The IP dialog logs into the window's main log.
  if (FormIpInput) FormIpInput->FLogId = FLogId;
}

void TMainForm::SetConfigForms(TConfigFormCF* cf, TConfigFormESP* esp) {
  ConfigFormCF = cf;
  ConfigFormESP = esp;
}

TConfigForm* TMainForm::GetConfigForm() const {
  // The ESP form belongs to ESP devices; every other case, including no device, uses the CF form.
  if (FBaseDevice && FBaseDevice->PeerType() == ptESP) return ConfigFormESP;
  return ConfigFormCF;
}

void TMainForm::ConfigApplied(QObject* /*Sender*/, const TQX_FlashVariables& Rec) {
  UpdateWorkflow->FFlashVariablesOut = Rec;
  // FConfigFromDialog is true only for a record with changed flags. The group box then takes the
  // active form's window colour, marking that its contents came from the dialog.
  UpdateWorkflow->FConfigFromDialog = Rec.ChangedFlags != 0;
  if (Rec.ChangedFlags != 0) cbUpdateConfiguration->setChecked(true);
  if (const TConfigForm* form = GetConfigForm()) {
    QPalette pal = gbChangeConfig->palette();
    pal.setColor(QPalette::Window, form->palette().color(QPalette::Window));
    gbChangeConfig->setPalette(pal);
    gbChangeConfig->setAutoFillBackground(true);
  }
}

void TMainForm::EnableConfigForms(bool Enabled) {
  for (TConfigForm* form : {static_cast<TConfigForm*>(ConfigFormCF), static_cast<TConfigForm*>(ConfigFormESP)}) {
    if (!form) continue;
    if (Enabled)
      form->EnableUI();
    else
      form->DisableUI();
  }
}

TMainForm::~TMainForm() {
  // Focus moves while the controls go; the scroll area must not follow it.
  disconnect(focusInSight_);
  Log(FLogId, "TMainForm.FormDestroy");
  UnregisterDeviceNotify();
  FEntryDevices.clear();
  FBaseDevice.reset();
  FUpdater.reset();  // before the lists and the settings
  FFileNames.clear();
  FHosts.clear();
  FIPs.clear();
  Log(FLogId, "TMainForm.FormDestroy END");
  LogFlush(FLogId);
}

bool TMainForm::RegisterDeviceNotify() {
  // Each notification goes through guarded, so a failing enumeration is reported rather than
  // thrown into the notifier.
  notifier_ = std::make_unique<tool::DeviceChangeNotifier>([this](const tool::DeviceChange& c) {
    guarded("TMainForm.WMDeviceChange", [&] { WMDeviceChange(c.event, c.deviceType, c.name); });
  });
  std::string err;
  // A false handle means no notifications; the notifier is dropped and UnregisterDeviceNotify
  // later does nothing.
  FDeviceNotificationHandle = notifier_->start(err);
  if (!FDeviceNotificationHandle) {
    // Refresh still lists the devices.
    LogError(FLogId, "TMainForm.RegisterDeviceNotify failed: " + err);
    notifier_.reset();
  }
  return FDeviceNotificationHandle;
}

void TMainForm::UnregisterDeviceNotify() {
  if (!FDeviceNotificationHandle) return;
  notifier_.reset();
  FDeviceNotificationHandle = false;
}

void TMainForm::LosGehts() {
  Log(FLogId, "TMainForm.LosGehts");
  for (TConfigForm* form : {static_cast<TConfigForm*>(ConfigFormCF), static_cast<TConfigForm*>(ConfigFormESP)}) {
    if (!form) continue;
    // LosGehts wires whichever config forms SetConfigForms supplied, so it belongs after
    // SetConfigForms and SetDialogs. Forms not yet set get no callbacks.
    form->FOnApplyConfig = [this](QObject* sender, const TQX_FlashVariables& rec) {
      guarded("TMainForm.ConfigApplied", [&] { ConfigApplied(sender, rec); });
    };
    form->FOnMessage = [this](const std::string& text, TMessageType kind) { AddMessage(text, kind); };
    form->SetIniFolder(FExePath);
  }
  if (setup_.WindowPositions) {
    // The current position is the default, so a missing key leaves the window where buildWindow
    // centred it.
    const int left = FSettings.GetValue("Main_Left", int32_t{x()});
    const int top = FSettings.GetValue("Main_Top", int32_t{y()});
    move(left, top);
    if (ConfigFormCF)
      ConfigFormCF->move(FSettings.GetValue("ConfigCF_Left", int32_t{ConfigFormCF->x()}),
                         FSettings.GetValue("ConfigCF_Top", int32_t{ConfigFormCF->y()}));
    if (ConfigFormESP)
      ConfigFormESP->move(FSettings.GetValue("ConfigESP_Left", int32_t{ConfigFormESP->x()}),
                          FSettings.GetValue("ConfigESP_Top", int32_t{ConfigFormESP->y()}));
  }
  // The IP dialog is prefilled with the last host, or with the last IP address when no host was
  // used.
  if (FormIpInput) FormIpInput->SetIpInput(FHost.empty() ? FIP : FHost);
  ClearDeviceInfo();
  Log(FLogId, "TMainForm.LosGehts -> ListDevices");
  ListDevices();
  Log(FLogId, "TMainForm.LosGehts END");
}

void TMainForm::MenuClick(QAction* Sender) {
  if (Sender == cmdExit) {
    // close() goes through closeEvent, so Exit is also refused while an update runs.
    close();
  } else if (Sender == cmdDebugLog) {
    if (cmdDebugLog->isChecked()) {
      SetLogFileName(FLogId, FDebugPath + tool::kAppName + ".txt");
      Log(FLogId, versionLine());
    } else {
      // An empty file name stops that logger writing to a file.
      SetLogFileName(FLogId, "");
    }
  } else if (Sender == cmdDebugStream) {
    if (cmdDebugStream->isChecked()) {
      SetLogFileName(FLogIdStream, FDebugPath + "Stream_" + tool::kAppName + ".txt");
      Log(FLogIdStream, versionLine());
      Log(FLogIdStream, kStreamHeader);
      SetLogFileName(FLogIdStreamDbg, FDebugPath + "StreamDbg_" + tool::kAppName + ".txt");
      Log(FLogIdStreamDbg, versionLine());
    } else {
      SetLogFileName(FLogIdStream, "");
      SetLogFileName(FLogIdStreamDbg, "");
    }
  } else if (Sender == cmdLowLevelLog) {
    // The engine follows the item's check state, which the trigger already toggled.
    FUpdater->SetLowLevelLog(cmdLowLevelLog->isChecked());
  } else if (Sender == cmdAbout) {
    if (!FormAbout) return;
    FormAbout->SetTitel(tool::kAppName);
    FormAbout->SetVersion(std::string(tool::kToolVersion) + ",   Date: " + tool::kToolDate);
    FormAbout->SetCopyrightDatum(tool::kCopyrightYears);
    runner_->showModal(*FormAbout);
  }
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // An update goes on whether the window is there or not: a window that
  // went away would leave the technician believing it had stopped, and its
  // end (or error) unseen. The close never cancels by itself.
  if (FRunning) {
    // Ignoring the event keeps the window open; the update continues and no cancel is sent.
    event->ignore();
    Log(FLogId, "TMainForm.FormClose refused: update running");
    prompt_->notice(closeRefusalText());
    return;
  }
  FormClose();
  event->accept();
}

std::string TMainForm::closeRefusalText() const {
  // Cancel is named only while it can be clicked: the engine greys it once
  // the device programs itself.
  if (CancelBtn->isEnabled())
    return std::string("An update is running.") + kCrLf +
           "The window can be closed when the update has ended, or after it was cancelled with Cancel.";
  return std::string("An update is running.") + kCrLf + "The window can be closed when the update has ended.";
}

void TMainForm::FormClose() {
  Log(FLogId, "TMainForm.FormClose");
  // A settings file that cannot be written is reported; the window closes.
  try {
    // A save that throws is reported but does not stop the close, since closeEvent accepts
    // afterwards.
    SaveSettings();
  } catch (const std::exception& e) {
    LogException(FLogId, "TMainForm.FormClose", e);
    prompt_->error(e.what());
  }
}

void TMainForm::SaveSettings() {
  Log(FLogId, "TMainForm.SaveSettings");
  FSettings.SetValue("Debug_Log", cmdDebugLog->isChecked());
  FSettings.SetValue("Debug_Stream", cmdDebugStream->isChecked());
  FSettings.SetValue("LowLevelLog", cmdLowLevelLog->isChecked());
  // Each count comes before its entries. Entries past a smaller count, left by an earlier save,
  // stay in the file unread, because loading stops at the count.
  FSettings.SetValue("FileCount", static_cast<int32_t>(FFileNames.size()));
  for (size_t i = 0; i < FFileNames.size(); ++i) FSettings.SetValue("File_" + std::to_string(i), FFileNames[i]);
  FSettings.SetValue("HostCount", static_cast<int32_t>(FHosts.size()));
  for (size_t i = 0; i < FHosts.size(); ++i) FSettings.SetValue("Host_" + std::to_string(i), FHosts[i]);
  FSettings.SetValue("Host", FHost);
  FSettings.SetValue("IPCount", static_cast<int32_t>(FIPs.size()));
  for (size_t i = 0; i < FIPs.size(); ++i) FSettings.SetValue("IP_" + std::to_string(i), FIPs[i]);
  FSettings.SetValue("IP", FIP);
  if (setup_.WindowPositions) {
    FSettings.SetValue("Main_Left", int32_t{x()});
    FSettings.SetValue("Main_Top", int32_t{y()});
    if (ConfigFormCF) {
      FSettings.SetValue("ConfigCF_Left", int32_t{ConfigFormCF->x()});
      FSettings.SetValue("ConfigCF_Top", int32_t{ConfigFormCF->y()});
    }
    if (ConfigFormESP) {
      FSettings.SetValue("ConfigESP_Left", int32_t{ConfigFormESP->x()});
      FSettings.SetValue("ConfigESP_Top", int32_t{ConfigFormESP->y()});
    }
  }
  // Writes the file; errors thrown here are caught in FormClose.
  FSettings.SaveSettings();
}

void TMainForm::fillFileNameCombo() {
  FileNameComboBox->clear();
  for (const std::string& f : FFileNames) FileNameComboBox->addItem(QText(f));
  // With no files the list shows no current entry instead of an empty row.
  FileNameComboBox->setCurrentIndex(FFileNames.empty() ? -1 : 0);
}

// ---- Device list and selection

std::string TMainForm::listText() const { return StdText(PortNameComboBox->currentText()); }

void TMainForm::ListDevices() {
  BusyScope busy(*this);
  // 1.
  const std::string oldText = listText();
  int select = -1;
  std::string oldSerial;
  // 2. The old device is detached from the engine before anything else, so
  // neither the enumeration nor a failure in it can leave a freed object
  // behind in the window or the engine.
  if (FBaseDevice) {
    Log(FLogId, "TMainForm.ListDevices selected=" + oldText + " old=" + GetDeviceDescription(FBaseDevice.get()));
    // A USB device's serial part is kept so it is found again even if its port name changed after
    // replugging.
    if (const auto* usb = dynamic_cast<const TQX_UsbDevice*>(FBaseDevice.get())) {
      oldSerial = usb->SerialNumberPart();
      Log(FLogId, "TMainForm.ListDevices oldSerialUSB=" + oldSerial);
    } else {
      Log(FLogId, "TMainForm.ListDevices free old device");
    }
    FBaseDevice.reset();
    // The engine is detached right after the window releases FBaseDevice, so neither keeps using a
    // device that the rest of the list work may replace.
    FUpdater->SetBaseDevice(nullptr);
  } else {
    Log(FLogId, "TMainForm.ListDevices selected=" + oldText);
  }
  // 3.
  PortNameComboBox->clear();
  FEntryDevices.clear();
  // -1 makes the next pick of any row count as a change in comboActivated.
  FComboIndex = -1;
  int count = 0;
  try {
    // A failed enumeration is shown as an error and treated as zero devices; the network rows are
    // still listed.
    count = FUpdater->EnumUsbDevices();
  } catch (const std::exception& e) {
    LogException(FLogId, "TMainForm.ListDevices EnumUsbDevices", e);
    AddMessage(std::string("USB devices could not be listed: ") + e.what(), mtErr);
    count = 0;
  }
  if (count == 0) Log(FLogId, "TMainForm.ListDevices no USB devices found");
  // 4.
  std::string message;
  int invalid = 0;
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<TQX_BaseDevice> dev = FUpdater->GetUsbDevice(i);
    auto* usb = dynamic_cast<TQX_UsbDevice*>(dev.get());
    if (!usb) continue;
    const std::string name = usb->PortDisplayName();
    if (!usb->IsValidUsbState()) {
      const std::string line = "USB state of Q+X Device " + name + " is invalid.";
      LogError(FLogId, "TMainForm.ListDevices " + line);
      message += line + kCrLf;
      ++invalid;
      continue;
    }
    const std::string text = "USB: " + name;
    PortNameComboBox->addItem(DeviceQText(text));
    FEntryDevices.push_back(dev);
    Log(FLogId, "TMainForm.ListDevices add " + name);
    // With no earlier selection each valid device matches and the last one wins. Otherwise the
    // same text or same serial wins: "USB: X" before, now "USB: Y" with the same serial, selects
    // Y.
    if (oldText.empty() || text == oldText || usb->SerialNumberPart() == oldSerial) {
      select = PortNameComboBox->count() - 1;
      Log(FLogId, "TMainForm.ListDevices select " + text);
    }
  }
  // 5.
  if (select < 0 && PortNameComboBox->count() > 0) {
    select = 0;
    Log(FLogId, "TMainForm.ListDevices select first USB");
  }
  // 6.
  if (!message.empty()) {
    // The closing advice is worded in the singular for one invalid device and in the plural for
    // more.
    message += invalid == 1 ? "Please re-power Q+X Device and click Refresh button"
                            : "Please re-power Q+X Devices and click Refresh button";
    AddMessage(message, mtErr);
    Log(FLogId, kLogSeparator);
  }
  // 7.-9.
  PortNameComboBox->addItem(QStringLiteral("Network"));
  FEntryDevices.push_back(nullptr);
  auto addRemembered = [&](const std::vector<std::string>& list, const std::string& prefix, const std::string& last) {
    for (const std::string& item : list) {
      const std::string text = prefix + item;
      PortNameComboBox->addItem(QText(text));
      FEntryDevices.push_back(nullptr);
      Log(FLogId, "TMainForm.ListDevices add " + text);
      // Exact old text wins over the last-used entry, which counts only while nothing is selected
      // yet. With USB devices present, step 5 has already selected row 0, so a remembered entry
      // wins only by matching the old text.
      if (text == oldText || (select < 0 && text == prefix + last)) select = PortNameComboBox->count() - 1;
    }
  };
  addRemembered(FHosts, "Host: ", FHost);
  addRemembered(FIPs, "IP: ", FIP);
  // 10.
  if (select < 0) {
    // With no USB device, row 0 is "Network", which opens the IP dialog in SelectDevice.
    select = 0;
    Log(FLogId, "TMainForm.ListDevices select Network");
  }
  // 11.
  PortNameComboBox->setCurrentIndex(select);
  // The popup shows every row without a scroll bar.
  PortNameComboBox->setMaxVisibleItems(PortNameComboBox->count());
  Log(FLogId, "TMainForm.ListDevices -> PortNameComboBoxChange");
  SelectDevice();
  Log(FLogId, "TMainForm.ListDevices END");
}

void TMainForm::SelectDevice() {
  BusyScope busy(*this);
  // 1.
  int index = PortNameComboBox->currentIndex();
  const std::string text = listText();
  FComboIndex = index;
  std::shared_ptr<TQX_BaseDevice> previous = FBaseDevice;
  Log(FLogId, "TMainForm.SelectDevice old=" + GetDeviceDescription(previous.get()) + " new=" + text);
  // Out-of-range indexes, including -1 of an empty list, and every network row give no device
  // here.
  std::shared_ptr<TQX_BaseDevice> newDevice =
      index >= 0 && static_cast<size_t>(index) < FEntryDevices.size() ? FEntryDevices[static_cast<size_t>(index)]
                                                                      : nullptr;
  if (newDevice) {
    // 2.
    Log(FLogId, "TMainForm.SelectDevice usb=" + GetDeviceDescription(newDevice.get()).substr(5));
  } else {
    if (text == "Network") {
      // 3.
      bool ok = false;
      if (FormIpInput) {
        FormIpInput->SetIpInput(FHost.empty() ? FIP : FHost);
        // With no IP dialog set, picking "Network" changes nothing.
        ok = runner_->showModal(*FormIpInput) == QDialog::Accepted;
      }
      if (ok) {
        // The dialog fills either the host or the IP address; an empty host means an address was
        // typed.
        FHost = FormIpInput->FDeviceHost;
        FIP = FormIpInput->FDeviceIP;
        const bool byHost = !FHost.empty();
        std::vector<std::string>& list = byHost ? FHosts : FIPs;
        const std::string item = byHost ? FHost : FIP;
        const std::string entry = (byHost ? "Host: " : "IP: ") + item;
        int found = -1;
        // An entry is reused only if it is both in the remembered list and in the combo. Otherwise
        // it is added to the list if absent and appended to the combo with a null device slot.
        if (IndexOf(list, item) >= 0) {
          found = PortNameComboBox->findText(QText(entry), Qt::MatchExactly | Qt::MatchCaseSensitive);
        }
        if (found < 0) {
          if (IndexOf(list, item) < 0) list.push_back(item);
          PortNameComboBox->addItem(QText(entry));
          FEntryDevices.push_back(nullptr);
          found = PortNameComboBox->count() - 1;
          Log(FLogId, std::string("TMainForm.SelectDevice add ") + (byHost ? "Host=" : "IP=") + item);
        }
        // Stores the host's address under its name, as FormCreate does, for later picks of that
        // host row.
        if (byHost) FSettings.SetValue(FHost, FIP);
        PortNameComboBox->setCurrentIndex(found);  // no change handler runs
        PortNameComboBox->setMaxVisibleItems(PortNameComboBox->count());
        index = found;
        FComboIndex = found;
        Log(FLogId, "TMainForm.SelectDevice index=" + std::to_string(found) + " -> " + listText());
      }
    } else if (text.rfind("Host: ", 0) == 0) {
      // 4.
      FHost = text.substr(6);
      Log(FLogId, "TMainForm.SelectDevice selected host=" + FHost + " old IP=" + FIP);
      FIP = FSettings.GetValue(FHost, "");
      Log(FLogId, "TMainForm.SelectDevice selected new IP=" + FIP);
    } else if (text.rfind("IP: ", 0) == 0) {
      // 5.
      FHost.clear();
      // Four characters is the length of "IP: ".
      FIP = text.substr(4);
    }
    // 6.
    if (!FIP.empty()) {
      const auto* net = dynamic_cast<const TQX_NetworkDevice*>(previous.get());
      const bool same = net && net->DeviceIP() == FIP && (FHost.empty() ? net->DeviceHost().empty()
                                                                        : net->DeviceHost() == FHost);
      if (same)
        newDevice = previous;
      else
        newDevice = setup_.CreateNetworkDevice(FLogId, FIP, FHost);
    }
  }
  // 7.
  FBaseDevice = newDevice;
  FUpdater->SetBaseDevice(newDevice);
  for (TConfigForm* form : {static_cast<TConfigForm*>(ConfigFormCF), static_cast<TConfigForm*>(ConfigFormESP)}) {
    if (!form) continue;
    form->UpdateCaption(GetDeviceDescription(newDevice.get()));
    form->hide();
  }
  UpdateWorkflow->FFlashVariablesOut.Clear();
  UpdateWorkflow->FConfigFromDialog = false;
  // The window owns a network device it made: the previous one goes once
  // the engine has let go of it, whatever replaced it.
  if (previous && previous != newDevice && IsNetworkDevice(previous.get())) {
    Log(FLogId, "TMainForm.SelectDevice free previous network device " + GetDeviceDescription(previous.get()));
    previous.reset();
  }
  FCryptPassword.clear();
  // Until CheckNewDevice reads the device, the version-dependent controls are hidden.
  versionRead_ = false;
  UpdateVersionDependentUI();
  Log(FLogId, "TMainForm.SelectDevice -> CheckNewDevice");
  CheckNewDevice();
}

void TMainForm::CheckNewDevice() {
  BusyScope busy(*this);
  // 1.
  Log(FLogId, "TMainForm.CheckNewDevice clear display");
  ClearDeviceInfo();
  ConfigPanel->ClearConfigDisplay();
  ShowPanelTop();
  // 2.
  if (!FBaseDevice) {
    Log(FLogId, "TMainForm.CheckNewDevice no device");
    EnableDeviceUI(false, false);
    return;
  }
  // 3.
  const std::string text = listText();
  Log(FLogId, "TMainForm.CheckNewDevice Version und ggf. Flash einlesen von " + text);
  // A fresh flash read is forced only when the flash was marked changed and the same list entry as
  // then is selected.
  const bool force = FFlashChanged && FOldDevice == text;
  std::string errorText;
  const int r = FUpdater->GetDeviceFirmwareVersionAndFlash(force, errorText);
  // The engine may have taken a fresh object while it waited.
  FBaseDevice = FUpdater->BaseDevice();
  // 4.
  if (r == -2) {
    Log(FLogId, "TMainForm.CheckNewDevice open failed -> no device");
    EnableDeviceUI(false, false);
    return;
  }
  versionRead_ = true;
  const tool::EngineDeviceState st = FUpdater->State();
  // 5.
  EnableDeviceUI(true, st.PasswordEnabled);
  if (r == -20) LogError(FLogId, "TMainForm.CheckNewDevice read config failed");
  // 7.
  if (!st.FVersionString.empty()) DisplayDeviceInfo();
  SetFlashVariablesRead(st.updated);
  DisplayConfig();
  if (st.updated) Log(FLogId, "TMainForm.CheckNewDevice Flash eingelesen von " + text);
  // 8.
  UpdateVersionDependentUI();
  // The file dialog's filter index is 2 for ESP devices and 1 otherwise.
  FOpenDialogFilterIndex = FBaseDevice && FBaseDevice->PeerType() == ptESP ? 2 : 1;
  // 9./10.
  if (r == -3) {
    const std::string msg =
        std::string("Can not write to device!") + kCrLf + "Please re-power Q+X Device and click Refresh button";
    LogError(FLogId, "TMainForm.CheckNewDevice " + msg);
    AddMessage(msg, mtErr);
    Log(FLogId, kLogSeparator);
  } else if (FUpdater->State().HardFeature == 0xFFFF) {
    // A hardware feature of 0xFFFF sends the code to ResolveHardFeature. Only result -19 passes
    // the engine's error text on as the first line of its message.
    ResolveHardFeature(true, r, r == -19 ? errorText + kCrLf : std::string());
  }
  // 11.
  std::string hw;
  GetHardwareString(hw);
  LabelHWString->setText(DeviceQText(hw));
  // A control of the panel before that lost the focus to the new layout may
  // have scrolled it again.
  ShowPanelTop();
}

void TMainForm::ShowPanelTop() {
  QScrollBar* bar = ScrollArea->verticalScrollBar();
  // The panel is scrolled back to its minimum, its top.
  bar->setValue(bar->minimum());
}

void TMainForm::ResolveHardFeature(bool fromCheckNewDevice, int r, const std::string& prefix) {
  const char* tag = fromCheckNewDevice ? "TMainForm.CheckNewDevice " : "TMainForm.ReadConfig ";
  const tool::EngineDeviceState st = FUpdater->State();
  const bool esp = FBaseDevice && FBaseDevice->PeerType() == ptESP;
  // A version feature from 1 to 0x7FFF is taken as is, so 0x0003 is set without asking, while 0 or
  // 0x8000 and above falls through. During CheckNewDevice with no flash read, only a message
  // appears; otherwise the hardware dialog asks.
  if (st.FVersionFeature >= 1 && st.FVersionFeature <= 0x7FFF) {
    Log(FLogId, std::string(tag) + "HardFeature aus Version übernehmen " + IntToHex(st.FVersionFeature, 4));
    FUpdater->SetHardFeature(st.FVersionFeature);
    return;
  }
  if (fromCheckNewDevice && !st.updated) {
    std::string msg = prefix + "Unknown hardware configuration!";
    if (!esp) msg += std::string(kCrLf) + "Please read configuration from device.";
    AddMessage(msg, mtErr);
    if (r == -20 && st.FZustandNachReset) AddMessage("Please retry: click refresh button", mtWarning);
    Log(FLogId, kLogSeparator);
    return;
  }
  const std::string msg = prefix + "WARNING: Device Feature missing!" + kCrLf +
                          "Device Version String: " + (st.FVersionString.empty() ? "unknown" : st.FVersionString);
  bool ok = false;
  if (FormHardFeature) {
    // The message is converted from Latin-1 to UTF-8 before display, since it carries the device's
    // version string.
    FormHardFeature->Reset(Latin1ToUtf8(msg));
    ok = runner_->showModal(*FormHardFeature) == QDialog::Accepted;
  }
  if (ok) {
    const uint16_t v = FormHardFeature->GetHardFeature();
    Log(FLogId, std::string(tag) + "HardFeature from user input " + IntToHex(v, 4));
    FUpdater->SetHardFeature(v);
  } else {
    // A cancelled dialog leaves the feature unset and says so in the message list.
    AddMessage(Latin1ToUtf8(msg) + kCrLf + "Please contact Q+X", mtErrInfo);
    Log(FLogId, kLogSeparator);
  }
}

void TMainForm::ReadConfigBtnClick() {
  // Ignored while other engine work is running, because the selection could change underneath.
  if (Busy()) return;
  BusyScope busy(*this);
  Log(FLogId, "TMainForm.ReadConfigBtnClick");
  // A nonzero remote-access result means a network connection, where reading the configuration is
  // refused.
  if (FUpdater->CheckRemoteAccess() != 0) {
    AddMessage("Reading configuration via network not supported", mtErr);
    Log(FLogId, kLogSeparator);
    return;
  }
  ReadConfig();
}

void TMainForm::ReadConfig() {
  BusyScope busy(*this);
  const int r = FUpdater->ReadConfig();
  FBaseDevice = FUpdater->BaseDevice();
  // A nonzero result skips the display, and the engine reports the failure itself.
  if (r != 0) return;  // the engine reported it
  std::string hw;
  GetHardwareString(hw);
  LabelHWString->setText(DeviceQText(hw));
  const tool::EngineDeviceState st = FUpdater->State();
  SetFlashVariablesRead(st.updated);
  DisplayConfig();
  if (st.HardFeature == 0xFFFF) ResolveHardFeature(false, r, std::string());
}

void TMainForm::EnumerateBtnClick() {
  if (Busy()) return;
  ListDevices();
}

void TMainForm::comboActivated(int index) {
  if (Busy()) return;
  // A different row selects it. Picking the current row again goes to PortNameComboBoxClick, which
  // acts only when "Network" is the sole row, so the IP dialog can be reopened.
  if (index != FComboIndex)
    PortNameComboBoxChange();
  else
    PortNameComboBoxClick();
}

void TMainForm::PortNameComboBoxChange() {
  if (Busy()) return;
  Log(FLogId, "TMainForm.PortNameComboBoxChange -> SelectDevice");
  SelectDevice();
}

void TMainForm::PortNameComboBoxClick() {
  if (Busy() || PortNameComboBox->count() != 1) return;
  Log(FLogId, "TMainForm.PortNameComboBoxClick -> PortNameComboBoxChange");
  PortNameComboBoxChange();
}

int TMainForm::WMDeviceChange(uint32_t Event, uint32_t DeviceType, const std::string& Name) {
  // Arrival and removal of a device interface are forwarded to the engine and relist devices
  // unless an update runs. Busy work defers the relist to leaveBusy. Port events are only
  // forwarded, DEVNODES_CHANGED is silent, and other events are logged. The result is 1 in every
  // case.
  if (Event == tool::DBT_DEVICEARRIVAL || Event == tool::DBT_DEVICEREMOVECOMPLETE) {
    const bool arrival = Event == tool::DBT_DEVICEARRIVAL;
    if (DeviceType == tool::DBT_DEVTYP_DEVICEINTERFACE) {
      if (arrival) {
        Log(FLogId, "TMainForm.WMDeviceChange: device interface attached");
        FUpdater->UsbAttached(Name);
      } else {
        Log(FLogId, "TMainForm.WMDeviceChange: device interface detached");
        FUpdater->UsbDetached(Name);
      }
      if (!FRunning) {
        if (Busy()) {
          // Listed once the running engine call has returned.
          FRelistPending = true;
        } else {
          Log(FLogId, "TMainForm.WMDeviceChange: enumerate again");
          ListDevices();
        }
      }
    } else if (DeviceType == tool::DBT_DEVTYP_PORT) {
      if (arrival) {
        Log(FLogId, "TMainForm.WMDeviceChange: device port attached");
        FUpdater->PortAttached(Name);
      } else {
        Log(FLogId, "TMainForm.WMDeviceChange: device port detached");
        FUpdater->PortDetached(Name);
      }
    } else {
      Log(FLogId, "TMainForm.WMDeviceChange: ignore device type=" + IntToHex(DeviceType, 8));
    }
  } else if (Event != tool::DBT_DEVNODES_CHANGED) {
    Log(FLogId, "TMainForm.WMDeviceChange: wParam=" + IntToHex(Event, 4));
  }
  return 1;
}

void TMainForm::EnableDeviceUI(bool Enabled, bool PasswordEnabled) {
  // The flags are kept for SetFlashVariablesRead. The test group follows only while shown, so a
  // hidden group is left alone.
  FDevicesChangedEnabled = Enabled;
  FDevicesChangedPasswordEnabled = PasswordEnabled;
  if (gbTest->isVisible()) gbTest->setEnabled(Enabled);
  gbChangeConfig->setEnabled(Enabled);
  gbFile->setEnabled(Enabled);
  gbUpdate->setEnabled(Enabled);
  if (!Enabled) {
    LabelWarningRead->setVisible(false);
    ReadConfigBtn->setVisible(false);
    LabelWarningStart->setVisible(false);
  }
  // The action boxes are cleared on every call, so a new device starts with nothing chosen; hidden
  // optional boxes keep their state.
  for (QCheckBox* cb : {cbUpdateConfiguration, cbUpdateFirmware, cbUpdateBootloader, cbSwitchFactory})
    cb->setChecked(false);
  for (QCheckBox* cb : {cbReinstallInternalRAM, cbSuppressSerialNumber})
    if (!cb->isHidden()) cb->setChecked(false);
  // One of the two that share a place; without a device the ColdFire one.
  const bool esp = FBaseDevice && FBaseDevice->PeerType() == ptESP;
  cbSwitchFactory->setVisible(esp);
  cbUpdateBootloader->setVisible(!esp);
  // Bootloader updates need the password level and a USB device; with no device the box is greyed.
  cbUpdateBootloader->setEnabled(PasswordEnabled && FBaseDevice && FBaseDevice->IsUSBDevice());
  SetFlashVariablesRead(false);
}

void TMainForm::SetFlashVariablesRead(bool Read) {
  FFlashVariablesRead = Read;
  // Enabled only with the device groups enabled and the flash read; unchecked either way, so a
  // fresh read never arrives pre-ticked.
  cbUpdateConfiguration->setEnabled(FDevicesChangedEnabled && Read);
  cbUpdateConfiguration->setChecked(false);
}

void TMainForm::DisplayConfig() {
  const TQX_FlashVariables rec = FUpdater->FlashVariables();
  // The panel is laid out for every device; values are filled in only when the flash was read.
  ConfigPanel->Layout(FBaseDevice && FBaseDevice->PeerType() == ptESP, FUpdater->State().FFirmwareVersion, rec);
  if (FFlashVariablesRead) ConfigPanel->DisplayConfig(rec);
}

void TMainForm::ClearDeviceInfo() {
  // "-" marks an unknown value, as the labels were first built.
  for (QLabel* l : {LabelSerialNumber, LabelFirmware, LabelVersionIP, LabelHWString, LabelFPGAcode, LabelMAC})
    l->setText(QStringLiteral("-"));
}

void TMainForm::DisplayDeviceInfo() {
  const tool::EngineDeviceState st = FUpdater->State();
  LabelSerialNumber->setText(QText(IntToHex(st.FVersionSerialNumber, 8)));
  LabelHWString->setText(DeviceQText(st.FVersionFeatureString));
  LabelFirmware->setText(DeviceQText(st.FFWVersionString));
  LabelVersionIP->setText(DeviceQText(st.FVersionIPString));
  LabelFPGAcode->setText(DeviceQText(st.FFPGAVersion));
  if (FBaseDevice && FBaseDevice->PeerType() == ptColdfire)
    LabelMAC->setText(QText(std::string(tool::kMacPrefix) + IntToHex(st.FVersionSerialNumber & 0xFFF, 3)));
}

void TMainForm::GetHardwareString(std::string& Text) {
  const bool esp = FBaseDevice && FBaseDevice->PeerType() == ptESP;
  Text = FUpdater->HardFeatureText(esp);
  // Bit 0x4000 of the version feature appends ", F" to the engine's text.
  if (FUpdater->State().FVersionFeature & 0x4000) Text += ", F";
}

void TMainForm::UpdateVersionDependentUI() {
  // Before the selected device was read (and while it is) the engine holds
  // no type or firmware of it, or those of the device before.
  const bool esp = FBaseDevice && FBaseDevice->PeerType() == ptESP;
  // Hidden until the device has been read, and for ESP devices and bootloaders. Firmware 18 shows
  // the read warning, button and start warning; firmware 30 shows only the start warning; firmware
  // 45 shows none.
  const bool candidate = versionRead_ && FBaseDevice && !esp && !FUpdater->IsDeviceBootloader();
  const int fw = FUpdater->State().FFirmwareVersion;
  LabelWarningRead->setVisible(candidate && fw < 19);
  ReadConfigBtn->setVisible(candidate && fw < 19);
  LabelWarningStart->setVisible(candidate && fw < 45);
  // ESP devices hide Reinstall Internal RAM; no other device shows it from here.
  if (esp) cbReinstallInternalRAM->setVisible(false);
}

// ---- Messages and progress

void TMainForm::AddMessage(const std::string& Text, TMessageType Kind) {
  std::string line = Text;
  // Line breaks become spaces so each message is one list row: "A\r\nB" becomes "A  B". The error
  // prompt still gets the original text with its breaks.
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  switch (Kind) {
    case mtInfo:
    // Warnings go to the list only, without a log line.
    case mtOk: Log(FLogId, "TMainForm.AddMessage " + line); break;
    case mtErr:
    case mtErrInfo: LogError(FLogId, "TMainForm.AddMessage " + line); break;
    case mtWarning: break;
  }
  ListBox->addItem(tool::MakeMessageItem(QText(line), Kind, ListBox->font()));
  // The newest message is made current so the list shows it.
  ListBox->setCurrentRow(ListBox->count() - 1);
  if (Kind == mtErr) prompt_->error(Text);
}

void TMainForm::ShowProgress(TProgressType ProgessType, int Value, const std::string& unitText) {
  switch (ProgessType) {
    case tpt_SetMax:
      // SetMax also shows the maximum with its unit, for example "max=512 kB". Position 0 clears
      // that label, and StepBy stops at the maximum: max 100, value 95, step 10 gives 100.
      ProgressBar->setMaximum(Value);
      LabelProgressMax->setText(QText("max=" + std::to_string(Value) + (unitText.empty() ? "" : " " + unitText)));
      break;
    case tpt_SetPosition:
      ProgressBar->setValue(Value);
      if (Value == 0) LabelProgressMax->clear();
      break;
    case tpt_StepBy: ProgressBar->setValue(std::min(ProgressBar->maximum(), ProgressBar->value() + Value)); break;
  }
  // Lets pending events run, repaints among them with the default hook, before returning to the
  // caller.
  setup_.ProcessMessages();
}

void TMainForm::ClearMessages() {
  ListBox->clear();
  setup_.ProcessMessages();
}

void TMainForm::ClearMessagesBtnClick() { ClearMessages(); }
