#pragma once
// The rules of the configuration dialogs (TConfigFormCF, TConfigFormESP)
// apart from their widgets: which ChangedFlags the red controls stand for
// (CheckChanged), the whole record built from the controls (GetConfig) and
// the input checks (CheckInvalidInputs). The single checks are the main
// window panel's (config_panel_rules.h).
//
// Unlike the panel, a dialog builds the whole record from its controls, not
// only the changed values, and checks every value, not only the red ones.
#include <cstdint>
#include <string>

#include "tool/engine/flash_variables.h"
#include "tool/ui/config_panel_rules.h"

namespace tool {

// The control that gets the focus for the first invalid input.
enum class FormField {
  None,
  SerialNumber,
  Password,
  IPAddress,
  Subnetmask,
  Gateway,
  NickName,
  CANRx,
  CANTx,
  HardFeature8_23,
  HardFeature24_31,
  BaudRate,
  Customer,
  NVSInt9,
  PPIoffset
};

// A dialog's controls as GetConfig and CheckInvalidInputs read them. The
// ColdFire dialog has no ESP groups: their fields are ignored.
struct FormInput {
  std::string name;     // "ConfigFormCF" or "ConfigFormESP" (log texts)
  bool esp = false;     // the ESP groups exist
  bool cleared = false;  // FFlashVariablesCleared
  PanelEdit serialNumber;  // LabelSerialNumber
  bool passwordShown = true;    // gbPassword shown
  bool passwordEnabled = false;  // PasswordEdit enabled
  PanelEdit password;
  PanelEdit ip, mask, gateway, nickName, canRx, canTx;
  bool canRxLabelChanged = false, canRxExtended = false;
  bool canTxLabelChanged = false, canTxExtended = false;
  uint8_t hardBoxes = 0;         // Cb_0x01 .. Cb_0x80 checked
  bool hardLabelChanged = false;  // any of LabelHard1 .. LabelHard8 red
  PanelEdit hard8_23, hard24_31;  // ESP
  PanelEdit baud, customer, nvsInt9, nvsString1, ppiOffset;  // ESP
  bool ppiUserChanged = false, ppiUser = false;
  bool ppiIntervalChanged = false;
  int ppiIntervalIndex = -1;
};

// The ChangedFlags of the red controls; logs Name + ".CheckChanged=" + 4 hex
// digits.
uint16_t FormChangedFlags(const FormInput& in, int logId);

// GetConfig: a cleared record built from every control. shown is the record
// the dialog shows (FFlashVariables): it gives updated, PasswordEnabled and,
// while PasswordEdit is disabled, the password. Every value is logged, the
// password only as hidden.
TQX_FlashVariables BuildFormRecord(const FormInput& in, const TQX_FlashVariables& shown, int logId);

struct FormCheck {
  std::string ErrorText;  // failures joined with ", "; empty when all hold
  FormField FirstInvalid = FormField::None;
};

// CheckInvalidInputs: nothing is checked for a cleared record.
FormCheck CheckFormInputs(const FormInput& in, int logId);

}  // namespace tool
