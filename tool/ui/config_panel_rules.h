#pragma once
// The rules of the main window's configuration panel without its widgets:
// what the panel's controls hold (texts and change marks) is collected into
// a copy of the engine's record, where only changed values replace the
// device's and each sets its ChangedFlags bit (TMainForm.GetConfig).
//
// Texts are UTF-8 as the window holds them. Pasted text reaches these rules
// as well as typed text, so every changed value is checked in full here, not
// only by the key filters.
#include <cstdint>
#include <string>

#include "tool/engine/flash_variables.h"

namespace tool {

// The host name an ESP device gets when it has none (letters, digits, "-").
inline constexpr const char* kDefaultHostName = "QX-ZEB2";
inline constexpr int kPPIIntervalCount = 14;
// The texts of comboPPIInterval, blanks as shown.
extern const char* const kPPIIntervalTexts[kPPIIntervalCount];
// The milliseconds an interval index stands for in the offset check.
uint32_t PPIIntervalMs(int index);

// The control that gets the focus for the first invalid input.
enum class PanelField { None, IPAddress, Subnetmask, Gateway, HostName, CANRx, CANTx, NickName, BaudRate, ZebMode, PPIoffset };

struct PanelEdit {
  std::string text;
  bool changed = false;  // shown in red
};

// The panel's state as GetConfig reads it.
struct PanelInput {
  bool esp = false;
  bool refErrorShown = false;  // LabelHardSpecial shown (command line)
  bool ppiShown = false;       // ESPgbPPI shown
  PanelEdit ip, mask, gateway;  // the shown panel's address edits
  PanelEdit hostName, nickName, canRx, canTx, baud, zebMode, ppiOffset;
  bool ipRadioChanged = false;  // LabelDynamicIP or LabelStaticIP red
  bool staticIP = false;        // rbStaticIP checked
  bool canRxLabelChanged = false, canRxExtended = false;
  bool canTxLabelChanged = false, canTxExtended = false;
  bool hardSpecialChanged = false;
  int hardSpecialIndex = -1;
  bool ppiUserChanged = false, ppiUser = false;
  bool ppiIntervalChanged = false;
  int ppiIntervalIndex = -1;
};

struct PanelResult {
  std::string ErrorText;  // empty when every changed value is valid
  TQX_FlashVariables Rec;
  PanelField FirstInvalid = PanelField::None;
};

// GetConfig's steps 1-12 on a copy of engineRec (ChangedFlags starts at 0);
// logs to logId.
PanelResult CollectPanelConfig(const PanelInput& in, const TQX_FlashVariables& engineRec, int logId);

// Single checks, shared with the configuration dialogs.
// 1-40 characters of A-Z, a-z, 0-9 and "-".
bool IsValidHostName(const std::string& utf8);
// At most 40 characters, each one the device can hold (Latin-1, no control
// character) and none of ",", "." and ":"; empty is valid.
bool IsValidNickName(const std::string& utf8);
// Digits only, a multiple of 100, baud / 100 fits 32 bits.
bool ParseBaudRate(const std::string& text, uint32_t& baud);
// Hexadecimal below 256: $7F, or high nibble below 6 and low nibble below 14.
bool ParseZebMode(const std::string& text, uint32_t& value);
// A PPI offset in milliseconds: digits only (a sign would wrap in the 15-bit
// field), below 19999 and below the interval's milliseconds.
enum class PPIoffsetCheck { Ok, Invalid, TooLarge };
PPIoffsetCheck CheckPPIoffset(const std::string& text, int intervalIndex, uint32_t& offset);
// "Missing input " + name for an empty text, else "Invalid input " + name +
// ": " + text.
std::string InputErrorText(const std::string& text, const std::string& name);

// What the key filters let through, per typed character (8 is Backspace;
// '\x01' stands for a character beyond Latin-1, see TypedChar).
bool IsAddressKey(char key);   // digits and "." (a "," becomes "." first)
bool IsHexKey(char key);       // 0-9, A-F, a-f
bool IsHostNameKey(char key);  // "-", 0-9, A-Z, a-z
bool IsNickNameKey(char key);  // every character but ",", "." and ":"
bool IsDigitKey(char key);     // 0-9

}  // namespace tool
