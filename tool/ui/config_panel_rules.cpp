/*
 * Holds the widget-free rules of the configuration panel: key tests for typed characters, checks
 * and parsers for host name, nick name, baud rate, ZEB mode and PPI offset, and
 * CollectPanelConfig. CollectPanelConfig copies the engine's record and clears its ChangedFlags.
 * For each marked field it either stores the parsed value and sets that field's changed flag, or
 * adds an error text. Error texts are joined with ", ", and the first failing field is kept so the
 * panel can focus it.
 */
#include "tool/ui/config_panel_rules.h"

#include "core/byte_string.h"
#include "core/ip_text.h"
#include "core/log/log.h"
#include "core/number_text.h"

namespace tool {

const char *const kPPIIntervalTexts[kPPIIntervalCount] = {"no PPI",  "   2 ms", "   5 ms", "  10 ms", "  20 ms",
                                                          "  50 ms", "100 ms",  "200 ms",  "500 ms",  "   1 s",
                                                          "   2 s",  "   5 s",  " 10 s",   " 20 s"};

// Indexes 0 to 12 map to the table: index 3 gives 10 ms, and index 0 gives 1. Index 13, a negative
// index or any larger one gives 20000.
uint32_t PPIIntervalMs(int index) {
  static constexpr uint32_t kMs[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000};
  if (index >= 0 && index < static_cast<int>(std::size(kMs))) return kMs[index];
  return 20000;
}

bool IsValidHostName(const std::string &utf8) {
  // The name must be 1 to kNickNameLength characters, each an ASCII letter, a digit or a hyphen.
  if (utf8.empty() || utf8.size() > flashcfg::kNickNameLength) return false;
  for (char ch : utf8) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsValidNickName(const std::string &utf8) {
  const std::string bytes = Utf8ToDeviceText(utf8);
  // A character the device text cannot carry comes back different.
  if (DeviceTextToUtf8(bytes) != utf8) return false;
  if (bytes.size() > flashcfg::kNickNameLength) return false;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    // Control bytes, 0x7F, 0x80 to 0x9F, and the characters comma, dot and colon are refused.
    if (b < 0x20 || b == 0x7F || (b >= 0x80 && b < 0xA0) || c == ',' || c == '.' || c == ':') return false;
  }
  return true;
}

bool ParseBaudRate(const std::string &text, uint32_t &baud) {
  int64_t v = 0;
  // The rate must be a multiple of 100 and is stored divided by 100: "115200" gives 1152, while
  // "115250" is rejected.
  if (!ParseDecimal(text, int64_t{0xFFFFFFFF} * 100, v) || v % 100 != 0) return false;
  baud = static_cast<uint32_t>(v / 100);  // stored in hundreds
  return true;
}

bool ParseZebMode(const std::string &text, uint32_t &value) {
  uint32_t v = 0;
  if (!ParseHex32(text, v) || v > 0xFF) return false;
  // Apart from 0x7F, the high digit must be below 6 and the low digit below 14 (E). 0x5D passes;
  // 0x3E and 0x60 fail.
  if (v != 0x7F && ((v >> 4) >= 6 || (v & 0x0F) >= 14)) return false;
  value = v;
  return true;
}

PPIoffsetCheck CheckPPIoffset(const std::string &text, int intervalIndex, uint32_t &offset) {
  int64_t v = 0;
  if (!ParseDecimal(text, 999999999, v)) return PPIoffsetCheck::Invalid;
  // The offset must be below 19999 and below the interval in ms. With index 3 (10 ms), 9 passes
  // and 10 is too large. With index -1 the interval is 20000, so only the 19999 limit applies.
  if (v >= 19999 || v >= static_cast<int64_t>(PPIIntervalMs(intervalIndex))) return PPIoffsetCheck::TooLarge;
  offset = static_cast<uint32_t>(v);
  return PPIoffsetCheck::Ok;
}

std::string InputErrorText(const std::string &text, const std::string &name) {
  return text.empty() ? "Missing input " + name : "Invalid input " + name + ": " + text;
}

// Key 8, Backspace, is accepted by every filter except the nick-name one, which accepts it anyway
// because it refuses only four keys.
bool IsAddressKey(char key) { return (key >= '0' && key <= '9') || key == '.' || key == 8; }
bool IsHexKey(char key) {
  return (key >= '0' && key <= '9') || (key >= 'A' && key <= 'F') || (key >= 'a' && key <= 'f') || key == 8;
}
bool IsHostNameKey(char key) {
  return key == '-' || (key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') || (key >= 'a' && key <= 'z') ||
         key == 8;
}
bool IsNickNameKey(char key) { return key != ',' && key != '.' && key != ':' && key != '\x01'; }
bool IsDigitKey(char key) { return (key >= '0' && key <= '9') || key == 8; }

namespace {

// Collects errors into the result. fail appends the text and remembers only the first field, so
// the focus goes to the earliest failure in checking order.
struct Collector {
  PanelResult &r;
  int logId;
  void fail(const std::string &text, PanelField field) {
    if (!r.ErrorText.empty()) r.ErrorText += ", ";
    r.ErrorText += text;
    if (r.FirstInvalid == PanelField::None) r.FirstInvalid = field;
  }
  // An empty text is "Missing input <name>", another "Invalid input <name>:
  // <text>".
  void bad(const PanelEdit &e, const std::string &name, PanelField field) { fail(InputErrorText(e.text, name), field); }
  bool address(const PanelEdit &e, const std::string &name, PanelField field, std::string &text, uint32_t &cf,
               uint32_t &esp) {
    // An unmarked edit is skipped without error, and its record fields keep the engine's values.
    if (!e.changed) return false;
    if (!IsValidIPAddress(e.text)) {
      bad(e, name, field);
      return false;
    }
    text = e.text;
    cf = esp = AddressTextToForm(text);
    return true;
  }
  bool canId(const PanelEdit &e, bool labelChanged, bool extended, const std::string &name, PanelField field,
             uint32_t &id, uint32_t &cf) {
    // Toggling the extended box alone also re-parses the edit's text so that the new bit 31 is
    // written.
    if (!e.changed && !labelChanged) return false;
    uint32_t v = 0;
    if (!ParseHex32(e.text, v)) {
      bad(e, name, field);
      return false;
    }
    if (extended) v |= 0x80000000u;
    id = v;
    // Example: 0x123 with extended set gives 0x80000123, and its ColdFire form is 0x23010080.
    cf = SwapBytes32(v);
    return true;
  }
};

}  // namespace

PanelResult CollectPanelConfig(const PanelInput &in, const TQX_FlashVariables &engineRec, int logId) {
  PanelResult res;
  res.Rec = engineRec;
  TQX_FlashVariables &rec = res.Rec;
  // Cleared so that only the changes collected in this call are flagged.
  rec.ChangedFlags = 0;
  Collector c{res, logId};
  Log(logId, "TMainForm.GetConfig");

  if (c.address(in.ip, "IP address", PanelField::IPAddress, rec.IPAddress, rec.IPAddress_CFFormat,
                rec.IPAddress_ESPFormat)) {
    rec.ChangedFlags |= flashcfg::kChangedIP;
    Log(logId, "TMainForm.GetConfig IPAddress");
  }
  if (c.address(in.mask, "Subnetmask", PanelField::Subnetmask, rec.Subnetmask, rec.Subnetmask_CFFormat,
                rec.Subnetmask_ESPFormat)) {
    rec.ChangedFlags |= flashcfg::kChangedMask;
    Log(logId, "TMainForm.GetConfig Subnetmask");
  }
  if (c.address(in.gateway, "Standard gateway", PanelField::Gateway, rec.Gateway, rec.Gateway_CFFormat,
                rec.Gateway_ESPFormat)) {
    rec.ChangedFlags |= flashcfg::kChangedGateway;
    Log(logId, "TMainForm.GetConfig Gateway");
  }

  if (in.esp) {
    if (in.hostName.changed) {
      if (IsValidHostName(in.hostName.text)) {
        rec.ChangedFlags |= flashcfg::kChangedNickName;
        rec.NickName = Utf8ToDeviceText(in.hostName.text);
        Log(logId, "TMainForm.GetConfig Hostname");
      } else {
        c.bad(in.hostName, "ZEB2 host name", PanelField::HostName);
      }
    }
    if (in.ipRadioChanged) {
      if (rec.HardFeature == 0xFFFF) {
        // The device's feature word is unknown: writing it with bit 6 changed
        // would store a made-up feature word.
        c.fail("Device Feature missing!", PanelField::None);
      } else {
        rec.ChangedFlags |= flashcfg::kChangedHardFeature;
        // Only bit 6 changes. With 0x0001 and static chosen it becomes 0x0041, and the low 16 bits
        // of HardFeature32 are replaced by the new word.
        rec.HardFeature = static_cast<uint16_t>(in.staticIP ? (rec.HardFeature | 0x40) : (rec.HardFeature & ~0x40));
        rec.HardFeature32 = (rec.HardFeature32 & 0xFFFF0000u) | rec.HardFeature;
        Log(logId, "TMainForm.GetConfig dynamic/static IP");
      }
    }
  }

  if (c.canId(in.canRx, in.canRxLabelChanged, in.canRxExtended, "CAN Receive ID", PanelField::CANRx, rec.CANRxID,
              rec.CANRxID_CFFormat)) {
    rec.ChangedFlags |= flashcfg::kChangedCanRx;
    Log(logId, "TMainForm.GetConfig CANRx");
  }
  if (c.canId(in.canTx, in.canTxLabelChanged, in.canTxExtended, "CAN Transmit ID", PanelField::CANTx, rec.CANTxID,
              rec.CANTxID_CFFormat)) {
    rec.ChangedFlags |= flashcfg::kChangedCanTx;
    Log(logId, "TMainForm.GetConfig CANTx");
  }

  if (!in.esp && in.nickName.changed) {
    if (IsValidNickName(in.nickName.text)) {
      rec.ChangedFlags |= flashcfg::kChangedNickName;
      rec.NickName = Utf8ToDeviceText(in.nickName.text);
      Log(logId, "TMainForm.GetConfig NickName");
    } else {
      // Unlike the fields checked through bad, an empty nick name still reads "Invalid input Nick
      // name: ".
      c.fail("Invalid input Nick name: " + in.nickName.text, PanelField::NickName);
    }
  }

  if (in.esp) {
    if (in.baud.changed) {
      uint32_t hundreds = 0;
      if (ParseBaudRate(in.baud.text, hundreds)) {
        rec.ChangedFlags |= flashcfg::kChangedReservedInt9;
        rec.ReservedInt9 = hundreds;
        Log(logId, "TMainForm.GetConfig BaudRate");
      } else {
        c.bad(in.baud, "baud rate", PanelField::BaudRate);
      }
    }
    if (in.zebMode.changed) {
      uint32_t v = 0;
      if (ParseZebMode(in.zebMode.text, v)) {
        rec.ChangedFlags |= flashcfg::kChangedHardFeature;
        rec.SetHard24_31(v);
      } else {
        c.bad(in.zebMode, "ZEB Mode/Interval", PanelField::ZebMode);
      }
    }
    if (in.refErrorShown && in.hardSpecialChanged) {
      rec.ChangedFlags |= flashcfg::kChangedHardFeature;
      // When no entry is selected, index 1 is written.
      rec.SetHardRefError(in.hardSpecialIndex < 0 ? 1u : static_cast<uint32_t>(in.hardSpecialIndex));
    }
    if (in.ppiShown) {
      if (in.ppiUserChanged) {
        rec.ChangedFlags |= flashcfg::kChangedPPI;
        rec.SetPPIuserDependend(in.ppiUser);
      }
      if (in.ppiOffset.changed) {
        uint32_t offset = 0;
        switch (CheckPPIoffset(in.ppiOffset.text, in.ppiIntervalIndex, offset)) {
          case PPIoffsetCheck::Invalid: c.bad(in.ppiOffset, "PPI offset", PanelField::PPIoffset); break;
          // This text does not quote the value, unlike the Invalid case.
          case PPIoffsetCheck::TooLarge: c.fail("PPI offset too large", PanelField::PPIoffset); break;
          case PPIoffsetCheck::Ok:
            rec.ChangedFlags |= flashcfg::kChangedPPI;
            rec.SetPPIoffset(offset);
            break;
        }
      }
      if (in.ppiIntervalChanged) {
        rec.ChangedFlags |= flashcfg::kChangedPPI;
        // When no interval is selected, index 0 is written.
        rec.SetPPIintervalIndex(in.ppiIntervalIndex < 0 ? 0u : static_cast<uint32_t>(in.ppiIntervalIndex));
      }
    }
  }
  // Logs the joined error texts, which are empty when every marked field was valid.
  Log(logId, "TMainForm.GetConfig invalidInputs=" + res.ErrorText);
  return res;
}

}  // namespace tool
