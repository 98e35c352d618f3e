/*
 * Runs the main window's update actions: the check boxes pick which actions run, and the Start
 * button validates them and drives the engine. StartBtnClick reads the configuration from the
 * panel, checks the file and feature word, serial number, remote access, device code and login in
 * that order, then disables the UI, runs DoUpdate and restores the UI. DoUpdate writes the
 * configuration first, then the firmware, boot loader or factory switch, then the RAM copy. After
 * every engine call the form takes the engine's device object again. The busy state and FRunning
 * keep a second update from starting inside the first.
 */
#include "tool/ui/update_workflow.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <filesystem>

#include "core/log/log.h"
#include "core/number_text.h"
#include "tool/ui/config_panel.h"
#include "tool/ui/connection_dialogs.h"
#include "tool/ui/main_form.h"
#include "tool/ui/qt_text.h"

namespace tool {

namespace {
constexpr const char *kCrLf = "\r\n";
// Fifty asterisks, logged after each reported outcome to split runs in the log.
const std::string kSeparator(50, '*');

// Removes every copy of item and then puts it first, so the list holds it once, most recent first:
// {a,b,c} with b gives {b,a,c}.
void MoveToFront(std::vector<std::string> &list, const std::string &item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
  list.insert(list.begin(), item);
}
}  // namespace

// A name beginning "ForceHard_" gives its hex field outright; otherwise a family bit from "ZEB" or
// "ZR40" is ORed with the bits of the first table entry found in the name. Zero always becomes
// 0xFFFF.
uint16_t GetHardFeatureFromFileName(const std::string &name, int logId) {
  Log(logId, "TMainForm.GetHardFeatureFromFileName " + name);
  static const std::string kForce = "ForceHard_";
  uint32_t word = 0;
  if (name.rfind(kForce, 0) == 0) {
    const std::string rest = name.substr(kForce.size());
    // The hex field runs up to the first underscore: "ForceHard_1A_fw.s19" gives "1A", so the word
    // is 0x001A.
    const std::string hex = rest.substr(0, rest.find('_'));
    uint32_t v = 0;
    // Text that does not parse, or a value wider than 16 bits, gives 0xFFFF as if no feature were
    // named.
    if (!ParseHex32(hex, v) || v > 0xFFFF) {
      LogError(logId, "TMainForm.GetHardFeatureFromFileName failed " + name);
      return 0xFFFF;
    }
    word = v;
    Log(logId, "TMainForm.GetHardFeatureFromFileName=" + IntToHex(word == 0 ? 0xFFFF : word, 4));
    return word == 0 ? 0xFFFF : static_cast<uint16_t>(word);
  }
  if (name.find("ZEB") != std::string::npos)
    word = 0x01;
  else if (name.find("ZR40") != std::string::npos)
    word = 0x08;
  static const struct {
    const char *text;
    uint32_t bits;
  } kOptions[] = {{"pm7", 0},          {"Pm7", 0x04},       {"pM7", 0x02}, {"PM7", 0x06},
                  {"PLK_MIXTR", 0x06}, {"MIXTR_PLK", 0x06}, {"PLK", 0x04}, {"MIXTR", 0x02}};
  // Entries are tried in table order and matching is case-sensitive, so the first hit wins:
  // "PLK_MIXTR" is found before "PLK" can match. "ZEB_PM7.s19" gives 0x01 | 0x06 = 0x07, and a
  // "pm7" hit stops the search while adding no bits.
  for (const auto &o : kOptions)
    if (name.find(o.text) != std::string::npos) {
      word |= o.bits;
      break;
    }
  return word == 0 ? 0xFFFF : static_cast<uint16_t>(word);
}

// Wires the form's controls to this object, which the form owns as its Qt parent.
TUpdateWorkflow::TUpdateWorkflow(TMainForm &form) : QObject(&form), f_(form) {
  for (QCheckBox *cb : {f_.cbUpdateConfiguration, f_.cbUpdateFirmware, f_.cbUpdateBootloader, f_.cbSwitchFactory,
                        f_.cbReinstallInternalRAM}) {
    // clicked fires only for the user's clicks, so the firmware/boot loader exclusion runs only
    // then. toggled also follows changes made by the program.
    connect(cb, &QCheckBox::clicked, this, [this, cb] { CheckBoxClick(cb); });
    // Checked or unchecked by the program too (display defaults, selection).
    connect(cb, &QCheckBox::toggled, this, [this] { updateActionState(); });
  }
  // Start, Test and Browse run through the form's guarded with their handler names. Cancel is
  // connected directly.
  connect(f_.StartBtn, &QPushButton::clicked, this,
          [this] { f_.guarded("TMainForm.StartBtnClick", [this] { StartBtnClick(); }); });
  connect(f_.CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
  connect(f_.TestBtn, &QPushButton::clicked, this,
          [this] { f_.guarded("TMainForm.TestBtnClick", [this] { TestBtnClick(); }); });
  connect(f_.BrowseBtn, &QPushButton::clicked, this,
          [this] { f_.guarded("TMainForm.BrowseBtnClick", [this] { BrowseBtnClick(); }); });
  // The default chooser. Filter index 2 preselects the ESP binary filter and any other index
  // preselects S-record.
  ChooseFile = [this](int filterIndex, const std::string &dir) {
    const QString filters = QStringLiteral("S-Record files (*.s19);;ESP-Binary (*.bin)");
    QString selected =
        filterIndex == 2 ? QStringLiteral("ESP-Binary (*.bin)") : QStringLiteral("S-Record files (*.s19)");
    return StdText(QFileDialog::getOpenFileName(&f_, QString(), QText(dir), filters, &selected));
  };
}

// The combo's text as typed or picked. It need not name an existing file, and StartBtnClick checks
// that.
std::string TUpdateWorkflow::fileName() const { return StdText(f_.FileNameComboBox->currentText()); }

void TUpdateWorkflow::report(const std::string &text) {
  f_.AddMessage(text, mtErr);
  Log(f_.FLogId, kSeparator);
}

void TUpdateWorkflow::CheckBoxClick(QObject *Sender) {
  Log(f_.FLogId, "TMainForm.CheckBoxClick " + StdText(Sender->objectName()));
  // Checking the boot loader clears firmware and checking firmware clears the boot loader.
  // Unchecking either leaves the other alone.
  if (Sender == f_.cbUpdateBootloader && f_.cbUpdateBootloader->isChecked()) f_.cbUpdateFirmware->setChecked(false);
  if (Sender == f_.cbUpdateFirmware && f_.cbUpdateFirmware->isChecked()) f_.cbUpdateBootloader->setChecked(false);
  updateActionState();
}

void TUpdateWorkflow::updateActionState() {
  // A file is needed for a firmware update unless it is a factory switch, and always for a boot
  // loader update, even with the factory switch checked.
  const bool fileOn =
      (f_.cbUpdateFirmware->isChecked() && !f_.cbSwitchFactory->isChecked()) || f_.cbUpdateBootloader->isChecked();
  f_.FileNameComboBox->setEnabled(fileOn);
  f_.BrowseBtn->setEnabled(fileOn);
  TConfigPanel::SetRed(f_.FileNameComboBox, fileOn);
  // The factory switch box alone does not enable Start; it only changes what a checked firmware
  // action does.
  f_.StartBtn->setEnabled(f_.cbUpdateConfiguration->isChecked() || f_.cbUpdateFirmware->isChecked() ||
                          f_.cbUpdateBootloader->isChecked() || f_.cbReinstallInternalRAM->isChecked());
}

void TUpdateWorkflow::BrowseBtnClick() {
  const std::string file = ChooseFile ? ChooseFile(f_.FOpenDialogFilterIndex, f_.FOpenDialogInitialDir) : "";
  // A cancelled dialog leaves the history and combo unchanged.
  if (file.empty()) return;
  MoveToFront(f_.FFileNames, file);
  f_.fillFileNameCombo();
}

// Returns true as soon as one case passes. An internal RAM reinstall, or a network device that is
// not ESP, needs no check. A USB device needs a unique USB serial number, and any other device,
// including none, needs a unique configured serial number.
bool TUpdateWorkflow::CheckSerialNumber(const TQX_FlashVariables &Rec) {
  Log(f_.FLogId, "TMainForm.CheckSerialNumber");
  if (f_.cbReinstallInternalRAM->isChecked()) {
    Log(f_.FLogId, "TMainForm.CheckSerialNumber: nicht nötig bei Reinstall int. RAM");
    return true;
  }
  const bool usb = f_.FBaseDevice && f_.FBaseDevice->IsUSBDevice();
  if (f_.FBaseDevice && !usb && f_.FBaseDevice->PeerType() != ptESP) {
    Log(f_.FLogId,
        "TMainForm.CheckSerialNumber: Coldfire - keine "
        "Seriennummer-Prüfung bei remote");
    return true;
  }
  if (usb && f_.FUpdater->HasUniqueUSBSerialNumber()) {
    Log(f_.FLogId,
        "TMainForm.CheckSerialNumber: Seriennummer aus USB-Anteil "
        "ist eindeutig");
    return true;
  }
  if (!usb && f_.FUpdater->IsUniqueSerialNumber(Rec.SerialNumber)) {
    Log(f_.FLogId,
        "TMainForm.CheckSerialNumber: konfigurierte Seriennummer "
        "ist eindeutig");
    return true;
  }
  report("Can't continue without unique serial number.");
  return false;
}

// Returns 0 when the engine has its password, or -8 when one is needed but none was given. The
// password stays in FCryptPassword, so the dialog asks only while it is empty; the dialog is
// created once and reused.
int TUpdateWorkflow::CheckLogin() {
  if (f_.FUpdater->CheckLogin()) {
    Log(f_.FLogId, "TMainForm.CheckLogin: LoginNeeded");
    if (f_.FCryptPassword.empty()) {
      if (!login_) login_ = new TFormLogin(&f_, *f_.prompt_);
      if (f_.runner_->showModal(*login_) == QDialog::Accepted) login_->GetCryptPassword(f_.FCryptPassword);
    }
    if (f_.FCryptPassword.empty()) {
      report("Password missing");
      return -8;
    }
  } else {
    // A device without login drops the stored password, so the engine is always handed the current
    // one, possibly empty.
    f_.FCryptPassword.clear();
  }
  f_.FUpdater->SetCryptPassword(f_.FCryptPassword);
  return 0;
}

void TUpdateWorkflow::SaveEnabledStates() {
  // The widget order must match EnableUI's array, index for index.
  QWidget *w[6] = {f_.gbSelectDevice, f_.gbTest, f_.gbChangeConfig, f_.gbFile, f_.StartBtn, f_.CancelBtn};
  for (int i = 0; i < 6; ++i) FSaveEnabled[i] = w[i]->isEnabled();
}

void TUpdateWorkflow::DisableUI() {
  Log(f_.FLogId, "TMainForm.DisableUI");
  // Taken before disabling, so EnableUI restores the states from before the run. Calls must pair
  // with EnableUI, because a second DisableUI would save the disabled states.
  SaveEnabledStates();
  for (QWidget *w :
       std::initializer_list<QWidget *>{f_.gbSelectDevice, f_.gbTest, f_.gbChangeConfig, f_.gbFile, f_.StartBtn})
    w->setEnabled(false);
  // Cancel stays usable while the engine runs.
  f_.CancelBtn->setEnabled(true);
  f_.EnableConfigForms(false);
}

void TUpdateWorkflow::EnableUI() {
  QWidget *w[6] = {f_.gbSelectDevice, f_.gbTest, f_.gbChangeConfig, f_.gbFile, f_.StartBtn, f_.CancelBtn};
  for (int i = 0; i < 6; ++i) w[i]->setEnabled(FSaveEnabled[i]);
  f_.EnableConfigForms(true);
}

void TUpdateWorkflow::CancelBtnClick() {
  Log(f_.FLogId, "TMainForm.CancelBtnClick");
  // Only sets the engine's cancel flag; the running engine call decides when to stop.
  f_.FUpdater->SetCancelUpdate(true);
}

void TUpdateWorkflow::StartBtnClick() {
  // A click delivered while another engine call processes events would run
  // a whole update inside it.
  if (f_.FRunning || f_.Busy()) return;
  Log(f_.FLogId, "TMainForm.StartBtnClick");
  f_.FFlashChanged = false;
  f_.FRunning = true;
  // Its destructor runs updateEnded on every early return and on unwinding, so FRunning never
  // stays set after a refused check.
  struct RunningReset {
    TUpdateWorkflow &w;
    ~RunningReset() { w.updateEnded(); }
  } running{*this};
  const int logId = f_.FLogId;
  const bool esp = f_.FBaseDevice && f_.FBaseDevice->PeerType() == ptESP;
  // 2.
  std::string errorText;
  // Starts from the engine's current variables and lets the panel overwrite them. errorText
  // reports invalid panel input, which matters only when the configuration is written.
  TQX_FlashVariables rec = f_.FUpdater->FlashVariables();
  f_.ConfigPanel->GetConfig(errorText, rec);
  // 3.
  if (f_.cbUpdateConfiguration->isChecked()) {
    if (!errorText.empty()) return report(errorText);
    if (rec.NickName.empty() && esp) return report("Host name missing");
    // Non-ESP devices may clear the nickname, but only after the user confirms.
    if (rec.NickName.empty() && !f_.prompt_->confirmYesNo("Do you really want to clear the nickname?")) return;
  }
  // 4.
  if ((f_.cbUpdateFirmware->isChecked() && !f_.cbSwitchFactory->isChecked()) || f_.cbUpdateBootloader->isChecked()) {
    const std::string name = fileName();
    std::error_code ec;
    // The error_code overload reports an unreadable path as false instead of throwing.
    if (name.empty() || !std::filesystem::is_regular_file(name, ec)) {
      report("File " + name + " not found");
      f_.FileNameComboBox->setFocus();
      return;
    }
    Log(logId, "TMainForm.StartBtnClick Filename=" + name);
    // Only the file name, not its folder, is matched for features.
    const std::string part = std::filesystem::path(name).filename().string();
    const uint16_t fileWord = GetHardFeatureFromFileName(part, logId);
    Log(logId, "TMainForm.StartBtnClick Hardfeature: File=" + IntToHex(fileWord, 4) +
                   ", config=" + IntToHex(rec.HardFeature, 4));
    // If the configuration has no feature word, it takes the file's. If neither has one, the
    // update is refused. If the two differ, the user is asked, except for files starting "ZEB11"
    // and for ESP devices. For example, config 0x0005 with "ZEB_PM7.s19" (0x0007) asks.
    if (rec.HardFeature == 0xFFFF && fileWord != 0xFFFF) {
      Log(logId, "TMainForm.StartBtnClick Set HardFeature from filename " + IntToHex(fileWord, 4));
      rec.SetHardFeature(fileWord);
    } else if (rec.HardFeature == 0xFFFF) {
      const std::string version = f_.FUpdater->State().FVersionString;
      return report(std::string("Device Feature missing!") + kCrLf +
                    "Device Version String: " + (version.empty() ? "unknown" : version) + kCrLf + "Please contact Q+X");
    } else if (part.rfind("ZEB11", 0) != 0 && !esp && fileWord != rec.HardFeature) {
      const std::string text = "Selected firmware may not fit device features " + rec.GetHardFeatureString() + "!";
      LogError(logId, "TMainForm.StartBtnClick " + text + " Filename=" + name);
      if (!f_.prompt_->confirmYesNo(text + kCrLf + "Continue?")) {
        f_.FileNameComboBox->setFocus();
        return;
      }
    }
  }
  // 5.-7.
  if (!f_.cbSuppressSerialNumber->isChecked() && !CheckSerialNumber(rec)) return;
  if (f_.FUpdater->CheckRemoteAccess() != 0) return report("Action via network not supported");
  // A firmware update this build cannot do is refused before the device's
  // password is asked for, with the words the engine's refusal has.
  const bool factorySwitch = f_.cbSwitchFactory->isChecked() && !f_.cbUpdateBootloader->isChecked();
  if ((f_.cbUpdateFirmware->isChecked() || f_.cbUpdateBootloader->isChecked()) && !factorySwitch) {
    if (const int missing = f_.FUpdater->MissingDeviceCode(); missing != 0)
      return report(f_.FUpdater->ResultText(missing));
  }
  // When the dialog supplied FFlashVariablesOut, the panel's record does not replace it.
  if (CheckLogin() != 0) return;
  // 8.
  if (f_.cbUpdateConfiguration->isChecked() && !FConfigFromDialog) FFlashVariablesOut = rec;
  // 9.
  Log(logId, "TMainForm.StartBtnClick -> DisableUI");
  // Kept to detect that the engine replaced the device object during the run.
  const std::string oldDescription = GetDeviceDescription(f_.FBaseDevice.get());
  const std::shared_ptr<TQX_BaseDevice> oldDevice = f_.FBaseDevice;
  int r = 0;
  // enterBusy here is paired with leaveBusy below; exceptions are caught in between so the pair
  // completes.
  f_.enterBusy();
  DisableUI();
  f_.CancelBtn->setEnabled(true);
  // 10. An exception still runs step 11 and is reported afterwards.
  std::string failure;
  try {
    Log(logId, "TMainForm.StartBtnClick -> DoUpdate");
    r = DoUpdate();
    std::shared_ptr<TQX_BaseDevice> now = f_.FUpdater->BaseDevice();
    if (now != oldDevice) {
      Log(logId, "TMainForm.StartBtnClick BaseDevice changed: old=" + oldDescription +
                     " new=" + GetDeviceDescription(now.get()));
      f_.FBaseDevice = now;
    }
  } catch (const std::exception &e) {
    LogException(logId, "TMainForm.StartBtnClick", e);
    failure = e.what();
    // Even after a failure the engine may hold a new device object.
    f_.FBaseDevice = f_.FUpdater->BaseDevice();
  }
  // 11.
  EnableUI();
  f_.CancelBtn->setEnabled(false);
  f_.leaveBusy();
  // Cleared so the next DoUpdate does not write dialog changes again unless they are set anew.
  FFlashVariablesOut.ChangedFlags = 0;
  FConfigFromDialog = false;
  // The factory switch box stays checked. Unchecking the others updates the controls through
  // toggled.
  for (QCheckBox *cb :
       {f_.cbUpdateConfiguration, f_.cbUpdateFirmware, f_.cbUpdateBootloader, f_.cbReinstallInternalRAM})
    cb->setChecked(false);
  updateEnded();
  // r is the result of the last engine step DoUpdate ran. 2, for example a configuration-only
  // write that found the values already set, skips re-enumeration.
  if (r != 2) {
    Log(logId, "TMainForm.StartBtnClick enumerate again");
    Log(logId, "TMainForm.StartBtnClick -> ListDevices");
    try {
      f_.ListDevices();
    } catch (const std::exception &e) {
      LogException(logId, "TMainForm.ListDevices", e);
      // The first failure is shown and a later one only logged.
      if (failure.empty()) failure = e.what();
    }
  }
  // The error box comes after the UI is restored and the list rebuilt.
  if (!failure.empty()) f_.prompt_->error(failure);
  Log(logId, "TMainForm.StartBtnClick END");
}

// Returns the result of the last of steps 1 and 2 that ran, or -16 when the reset after the
// configuration write fails, which skips the firmware step. The RAM copy's result is not kept.
int TUpdateWorkflow::DoUpdate() {
  const int logId = f_.FLogId;
  int r = 0;
  const bool firmware = f_.cbUpdateFirmware->isChecked() || f_.cbUpdateBootloader->isChecked();
  // 1.
  if (f_.cbUpdateConfiguration->isChecked() || (FFlashVariablesOut.ChangedFlags != 0 && FFlashVariablesOut.updated)) {
    Log(logId, "TMainForm.DoUpdate SetFlashVariables");
    // Taken before the write, from the device the write goes to, since resyncDevice may then
    // replace it.
    const bool network = f_.FBaseDevice && !f_.FBaseDevice->IsUSBDevice();
    r = f_.FUpdater->SetFlashVariables(FFlashVariablesOut, !firmware);
    resyncDevice();
    std::string text;
    if (r == 0) {
      text = "Firmware configuration set";
      if (network) networkTargetChanged();
      f_.FFlashChanged = true;
      // Records the list text of the device now selected as the changed device.
      f_.FOldDevice = f_.listText();
    } else if (r == 2) {
      text = "Firmware configuration already set; remain unchanged";
    } else if (r == -16) {
      report("Device reset failed. Please re-power Q+X device and then click ok.");
      return -16;
    } else if (r == fw::kSystemCodeMissing) {
      // The engine has listed this refusal in these very words.
      Log(logId, kSeparator);
    } else {
      f_.AddMessage("Error during setting firmware configuration: " + f_.FUpdater->ResultText(r), mtErrInfo);
      Log(logId, kSeparator);
    }
    if (!text.empty()) {
      f_.AddMessage(text, mtOk);
      Log(logId, kSeparator);
    }
  }
  // 2.
  if (firmware) {
    if (f_.cbSwitchFactory->isChecked() && !f_.cbUpdateBootloader->isChecked()) {
      r = f_.FUpdater->SwitchFactoryPartition();
    } else {
      // The file actually flashed moves to the front of the history.
      const std::string file = fileName();
      MoveToFront(f_.FFileNames, file);
      f_.fillFileNameCombo();
      Log(logId, "TMainForm.DoUpdate FirmwareUpdate File=" + file);
      // The serial number comes from the engine's variables after any configuration write in step
      // 1.
      r = f_.FUpdater->DoUpdate(file, f_.cbUpdateBootloader->isChecked(), f_.FUpdater->FlashVariables().SerialNumber);
    }
    resyncDevice();
    // Lets pending UI events run before the result is shown.
    f_.setup_.ProcessMessages();
    if (r == 0) {
      f_.FFlashChanged = true;
      f_.FOldDevice = f_.listText();
      const std::string text = "Firmware update was successful";
      Log(logId, "TMainForm.DoUpdate " + text);
      f_.AddMessage(text, mtOk);
      Log(logId, kSeparator);
    } else if (r == -18) {
      const std::string text =
          std::string("Bootloader updated!") + kCrLf + "Please first repower device and then click ok.";
      Log(logId, "TMainForm.DoUpdate " + text);
      f_.prompt_->plain(text);
    } else {
      f_.AddMessage("Error during firmware update: " + f_.FUpdater->ResultText(r), mtErrInfo);
      Log(logId, kSeparator);
    }
  }
  // 3.
  if (f_.cbReinstallInternalRAM->isChecked()) f_.FUpdater->DoCopyFlashToRAM();
  return r;
}

// Enters the busy state on construction and leaves it in the destructor, so a throwing engine call
// still leaves it.
TUpdateWorkflow::BusyHold::BusyHold(TMainForm &f) : f_(f) { f_.enterBusy(); }
TUpdateWorkflow::BusyHold::~BusyHold() { f_.leaveBusy(); }

void TUpdateWorkflow::resyncDevice() { f_.FBaseDevice = f_.FUpdater->BaseDevice(); }

void TUpdateWorkflow::updateEnded() {
  f_.FRunning = false;
  // Its refusal of a close no longer holds, and must not stand over the
  // boxes that follow.
  f_.prompt_->closeNotice();
}

// Used where a listing failure must not replace the caller's result.
void TUpdateWorkflow::relist(const char *where) {
  try {
    f_.ListDevices();
  } catch (const std::exception &e) {
    LogException(f_.FLogId, where, e);
    f_.prompt_->error(e.what());
  }
}

void TUpdateWorkflow::networkTargetChanged() {
  const int logId = f_.FLogId;
  const std::string newHost = f_.FUpdater->FlashNewHost();
  const std::string newIP = f_.FUpdater->FlashNewIP();
  Log(logId, "TMainForm.DoUpdate remote newHost=" + newHost + ", newIP=" + newIP + ", selected=" + f_.listText());
  // With neither a new host nor a new address, the current entry and settings stay as they are.
  if (newHost.empty() && newIP.empty()) return;
  // The old host's address is stale: its entry goes.
  if (!f_.FHost.empty() && f_.FSettings.IndexOfName(f_.FHost) >= 0) {
    Log(logId, "TMainForm.DoUpdate remote delete setting " + f_.FHost);
    f_.FSettings.SetValue(f_.FHost, std::string());
  }
  Log(logId, "TMainForm.DoUpdate remote -> Auswahlbox löschen");
  f_.PortNameComboBox->clear();
  f_.FEntryDevices.clear();
  // The combo and FEntryDevices are cleared together and stay parallel, with no entry selected.
  f_.FComboIndex = -1;
  if (!newHost.empty()) {
    f_.FHost = newHost;
    MoveToFront(f_.FHosts, newHost);
    if (f_.FormIpInput) f_.FormIpInput->SetIpInput(newHost);
  }
  if (!newIP.empty()) {
    f_.FIP = newIP;
    // FHost follows newHost here even when it is empty, so a change of address alone drops the old
    // host name and the entry below falls back to the IP.
    f_.FHost = newHost;
    MoveToFront(f_.FIPs, newIP);
    if (f_.FormIpInput) f_.FormIpInput->SetIpInput(newIP);
  }
  // A new name for an unchanged address keeps that address: without the
  // entry the new host would select no device.
  if (!newHost.empty() && !f_.FIP.empty()) {
    Log(logId, "TMainForm.DoUpdate remote new setting " + f_.FHost + "=" + f_.FIP);
    f_.FSettings.SetValue(f_.FHost, f_.FIP);
  }
  // An empty list would make the rebuild pick a USB device; the entry of the
  // new address (or host) stands as the one to select again.
  const std::string entry = !f_.FHost.empty() ? "Host: " + f_.FHost : "IP: " + f_.FIP;
  f_.PortNameComboBox->addItem(QText(entry));
  // The null device beside the text marks an entry that the rebuild resolves again.
  f_.FEntryDevices.push_back(nullptr);
}

void TUpdateWorkflow::TestBtnClick() {
  if (f_.Busy()) return;
  Log(f_.FLogId, "TMainForm.TestBtnClick");
  DoTest();
}

void TUpdateWorkflow::DoTest() {
  const int logId = f_.FLogId;
  // Radio ids from 0 map to actions from 1, and no checked button (-1) also gives 1. Only actions
  // 4 and 6 take the edit's text.
  const int whatToDo = std::max(0, f_.TestOptionGroup->checkedId()) + 1;
  const std::string option = whatToDo == 4 || whatToDo == 6 ? StdText(f_.TestEdit->text()) : std::string();
  Log(logId, "TMainForm.DoTest WhatToDo=" + std::to_string(whatToDo) + " option=" + option);
  int r = 0;
  {
    BusyHold busy(f_);
    try {
      r = f_.FUpdater->TestFunction(whatToDo, option);
    } catch (...) {
      // The device is taken again before the exception moves on, and BusyHold still ends the busy
      // state.
      resyncDevice();
      throw;
    }
    resyncDevice();
  }
  if (r != 0) f_.AddMessage("Test function failed: " + f_.FUpdater->ResultText(r), mtErrInfo);
  // Every test except action 1 re-enumerates the devices.
  if (whatToDo != 1) relist("TMainForm.DoTest");
}

void TUpdateWorkflow::SwitchFactoryBtnClick() {
  if (f_.Busy()) return;
  const int logId = f_.FLogId;
  Log(logId, "TMainForm.SwitchFactoryBtnClick -> DisableUI");
  int r = 0;
  std::string failure;
  {
    BusyHold busy(f_);
    DisableUI();
    f_.CancelBtn->setEnabled(true);
    // An exception is kept and shown only after the UI is restored and the list rebuilt.
    try {
      r = f_.FUpdater->SwitchFactoryPartition();
    } catch (const std::exception &e) {
      LogException(logId, "TMainForm.SwitchFactoryBtnClick", e);
      failure = e.what();
    }
    resyncDevice();
    EnableUI();
    f_.CancelBtn->setEnabled(false);
  }
  // A result of -8 from the switch leaves the device list as it is.
  if (r != -8) {
    Log(logId, "TMainForm.SwitchFactoryBtnClick enumerate again");
    Log(logId, "TMainForm.SwitchFactoryBtnClick -> ListDevices");
    relist("TMainForm.SwitchFactoryBtnClick");
  }
  if (!failure.empty()) f_.prompt_->error(failure);
  Log(logId, "TMainForm.SwitchFactoryBtnClick END");
}

}  // namespace tool
