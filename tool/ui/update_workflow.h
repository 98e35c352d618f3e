#pragma once
// The Start Update workflow of the main window: the action check boxes, the
// firmware file, the checks in their fixed order, and the run of the chosen
// actions through the engine (configuration write, then firmware, boot
// loader or factory switch, then the copy to internal RAM).
//
// A file name that begins "ForceHard_" sets the device's whole feature word
// when the device has none: a deliberate service feature. Firmware images
// are checked only as the engine checks them (S-record or image checks); they
// are not signed.
#include <QObject>
#include <cstdint>
#include <functional>
#include <string>

#include "tool/engine/flash_variables.h"

class TMainForm;
class TFormLogin;
class QObject;

namespace tool {

// The feature word a firmware file name stands for ($FFFF when none).
uint16_t GetHardFeatureFromFileName(const std::string& name, int logId);

class TUpdateWorkflow final : public QObject {
 public:
  explicit TUpdateWorkflow(TMainForm& form);

  void CheckBoxClick(QObject* Sender);
  void BrowseBtnClick();
  void StartBtnClick();
  int DoUpdate();
  bool CheckSerialNumber(const TQX_FlashVariables& Rec);
  int CheckLogin();
  void SaveEnabledStates();
  void DisableUI();
  void EnableUI();
  void CancelBtnClick();
  // The service tests of the (hidden) test group.
  void TestBtnClick();
  void DoTest();
  // Back to the factory partition; bound to no control.
  void SwitchFactoryBtnClick();

  // The file dialog (filter index 1 S-record, 2 ESP binary; start folder);
  // empty when cancelled. Tests replace it.
  std::function<std::string(int filterIndex, const std::string& dir)> ChooseFile;
  TQX_FlashVariables FFlashVariablesOut;
  // FFlashVariablesOut was applied in a configuration dialog: Start Update
  // writes it instead of the panel's record.
  bool FConfigFromDialog = false;
  bool FSaveEnabled[6] = {};

 private:
  // Holds the window's busy state for one engine call.
  class BusyHold {
   public:
    explicit BusyHold(TMainForm& f);
    ~BusyHold();
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;

   private:
    TMainForm& f_;
  };

  // Reports a refused check: an error message (with its box) and the separator.
  void report(const std::string& text);
  std::string fileName() const;
  // The file controls and Start enabled by the checked actions.
  void updateActionState();
  // The engine may have replaced its device while it waited for a reset:
  // the window takes the engine's object before any further use.
  void resyncDevice();
  // The update is over: the window may close again.
  void updateEnded();
  // Rebuilds the device list; a failure is logged and shown, never thrown.
  void relist(const char* where);
  // The bookkeeping after a network device took a new address or host name.
  void networkTargetChanged();

  TMainForm& f_;
  TFormLogin* login_ = nullptr;
};

}  // namespace tool
