/*
 * Turns a FormInput snapshot of a configuration dialog into three results: the ChangedFlags mask
 * of the red controls, a complete record, and a check report naming the first field to focus.
 * BuildFormRecord calls FormChangedFlags itself and stores its mask in the record, so both calls
 * log. CheckFormInputs works on its own and returns at once for a cleared record. The ESP fields
 * are read only when in.esp is set, so the ColdFire dialog's empty ESP fields never affect a
 * result.
 */
#include "tool/ui/config_form_rules.h"

#include "core/byte_string.h"
#include "core/ip_text.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/log/redact.h"

namespace tool {

namespace {

// Gives the parsed hex value of the edit's text, or fallback when ParseHex32 rejects it, so an
// invalid edit leaves the caller's default in place.
uint32_t HexOr(const PanelEdit &e, uint32_t fallback) {
  uint32_t v = 0;
  return ParseHex32(e.text, v) ? v : fallback;
}

}  // namespace

// Several controls can share one bit: the hard-feature labels and, on ESP, both hard-feature edits
// set kChangedHardFeature, and the baud and NVS-Int9 edits both set kChangedReservedInt9. The
// ColdFire dialog never sets the customer, reserved or PPI bits.
uint16_t FormChangedFlags(const FormInput &in, int logId) {
  using namespace flashcfg;
  uint16_t f = 0;
  if (in.serialNumber.changed) f |= kChangedSerial;
  if (in.password.changed) f |= kChangedPassword;
  if (in.ip.changed) f |= kChangedIP;
  if (in.mask.changed) f |= kChangedMask;
  if (in.gateway.changed) f |= kChangedGateway;
  if (in.hardLabelChanged || (in.esp && (in.hard8_23.changed || in.hard24_31.changed))) f |= kChangedHardFeature;
  if (in.canRx.changed || in.canRxLabelChanged) f |= kChangedCanRx;
  if (in.canTx.changed || in.canTxLabelChanged) f |= kChangedCanTx;
  if (in.nickName.changed) f |= kChangedNickName;
  if (in.esp) {
    if (in.customer.changed) f |= kChangedCustomer;
    if (in.baud.changed || in.nvsInt9.changed) f |= kChangedReservedInt9;
    if (in.nvsString1.changed) f |= kChangedReservedString1;
    if (in.ppiIntervalChanged || in.ppiOffset.changed || in.ppiUserChanged) f |= kChangedPPI;
  }
  Log(logId, in.name + ".CheckChanged=" + IntToHex(f, 4));
  return f;
}

// Starts from a cleared record, so any field that is not set below, or whose text fails to parse,
// keeps its Clear value rather than the shown one.
TQX_FlashVariables BuildFormRecord(const FormInput &in, const TQX_FlashVariables &shown, int logId) {
  const std::string tag = in.name + ".GetConfig ";
  Log(logId, in.name + ".GetConfig");
  TQX_FlashVariables rec;
  rec.Clear();
  // The mask is computed and logged first but assigned only at the end, after EncodeCFForms.
  const uint16_t changed = FormChangedFlags(in, logId);
  rec.updated = shown.updated;
  rec.SpecialFlag = in.cleared;
  rec.SerialNumber = HexOr(in.serialNumber, rec.SerialNumber);
  Log(logId, tag + "SerialNumber=0x" + IntToHex(rec.SerialNumber, 8));
  rec.PasswordEnabled = shown.PasswordEnabled;
  // While the password edit is disabled the shown record's password is kept; when it is enabled,
  // an invalid text falls back to the cleared record's password, not the shown one.
  rec.Password = in.passwordEnabled ? HexOr(in.password, rec.Password) : shown.Password;
  // The password never reaches a log.
  Log(logId, tag + "Password=" + kRedactionMask);
  rec.IPAddress = in.ip.text;
  rec.Subnetmask = in.mask.text;
  rec.Gateway = in.gateway.text;
  rec.IPAddress_ESPFormat = AddressTextToForm(rec.IPAddress);
  rec.Subnetmask_ESPFormat = AddressTextToForm(rec.Subnetmask);
  rec.Gateway_ESPFormat = AddressTextToForm(rec.Gateway);
  Log(logId, tag + "IPAddress=" + rec.IPAddress);
  Log(logId, tag + "Subnetmask=" + rec.Subnetmask);
  Log(logId, tag + "Gateway=" + rec.Gateway);
  rec.ManagementPort = flashcfg::kManagementPort;
  // An invalid ID gives 0xFFFFFFFF, which the mask cuts to 0x7FFFFFFF, so bit 31 comes only from
  // the Extended checkbox; for example "123" with Extended checked gives 0x80000123.
  rec.CANRxID = (HexOr(in.canRx, 0xFFFFFFFFu) & 0x7FFFFFFFu) | (in.canRxExtended ? 0x80000000u : 0u);
  rec.CANTxID = (HexOr(in.canTx, 0xFFFFFFFFu) & 0x7FFFFFFFu) | (in.canTxExtended ? 0x80000000u : 0u);
  Log(logId, tag + "CANRxID=0x" + IntToHex(rec.CANRxID, 8));
  Log(logId, tag + "CANTxID=0x" + IntToHex(rec.CANTxID, 8));
  rec.NickName = Utf8ToDeviceText(in.nickName.text);
  Log(logId, tag + "NickName=" + in.nickName.text);
  rec.SetHardFeature(in.hardBoxes);
  // The checkbox byte fills bits 0 to 7; on ESP the first edit fills bits 8 to 23 and the second
  // bits 24 to 31, so boxes 0x09 with edits "12" and "3" give 0x03001209.
  rec.HardFeature32 = in.hardBoxes;
  if (in.esp) {
    rec.HardFeature32 |= (HexOr(in.hard8_23, 0) & 0xFFFFu) << 8;
    rec.HardFeature32 |= (HexOr(in.hard24_31, 0) & 0xFFu) << 24;
  }
  Log(logId, tag + "HardFeature=0x" + IntToHex(rec.HardFeature, 4));
  Log(logId, tag + "HardFeature32=0x" + IntToHex(rec.HardFeature32, 8));
  if (in.esp) {
    // Box 0x08 decides what ReservedInt9 carries: the value ParseBaudRate gives, or the raw
    // NVS-Int9 hex edit. If the box is set but the baud text fails, the cleared value stays.
    const bool serial = in.hardBoxes & 0x08;
    uint32_t hundreds = 0;
    if (serial && ParseBaudRate(in.baud.text, hundreds)) {
      rec.ReservedInt9 = hundreds;
      Log(logId, tag + "BaudRate=" + in.baud.text);
    }
    rec.Customer = HexOr(in.customer, 0);
    Log(logId, tag + "Customer=0x" + IntToHex(rec.Customer, 8));
    if (!serial) rec.ReservedInt9 = HexOr(in.nvsInt9, 0);
    Log(logId, tag + "ReservedInt9=0x" + IntToHex(rec.ReservedInt9, 8));
    rec.ReservedString1 = Utf8ToDeviceText(in.nvsString1.text);
    Log(logId, tag + "ReservedString1=" + in.nvsString1.text);
    rec.SetPPIuserDependend(in.ppiUser);
    int64_t offset = 0;
    // The offset is stored only when ParseDecimal accepts the text with 0x7FFF as its limit;
    // otherwise the cleared record's offset stays.
    if (ParseDecimal(in.ppiOffset.text, 0x7FFF, offset)) rec.SetPPIoffset(static_cast<uint32_t>(offset));
    // A combo with no selection (-1) is stored as interval index 0.
    rec.SetPPIintervalIndex(in.ppiIntervalIndex < 0 ? 0u : static_cast<uint32_t>(in.ppiIntervalIndex));
    Log(logId, tag + "PPI=0x" + IntToHex(rec.PPI, 8));
  }
  rec.EncodeCFForms();
  rec.ChangedFlags = changed;
  return rec;
}

FormCheck CheckFormInputs(const FormInput &in, int logId) {
  FormCheck r;
  // A cleared record skips every check and yields an empty ErrorText with FirstInvalid None.
  if (in.cleared) {
    Log(logId, in.name + ".CheckInvalidInputs -> clear all");
    return r;
  }
  Log(logId, in.name + ".CheckInvalidInputs");
  // Every failure is appended, joined with ", ", so all errors show at once; only the first
  // failure, in the order of the numbered steps, sets FirstInvalid.
  auto fail = [&r](const std::string &text, FormField field) {
    if (!r.ErrorText.empty()) r.ErrorText += ", ";
    r.ErrorText += text;
    if (r.FirstInvalid == FormField::None) r.FirstInvalid = field;
  };
  uint32_t v = 0;
  // 1.
  if (!ParseHex32(in.serialNumber.text, v)) fail("Invalid input Serial number: " + in.serialNumber.text, FormField::SerialNumber);
  // 2. A disabled password edit (network device) is empty and not used.
  if (in.passwordShown && in.passwordEnabled && !ParseHex32(in.password.text, v))
    fail(InputErrorText(in.password.text, "Password"), FormField::Password);
  // 3.
  const struct {
    const PanelEdit &edit;
    const char *name;
    FormField field;
  } addresses[] = {{in.ip, "IP address", FormField::IPAddress},
                   {in.mask, "Subnetmask", FormField::Subnetmask},
                   {in.gateway, "Standard gateway", FormField::Gateway}};
  // Each address gets its own message and focus field.
  for (const auto &a : addresses)
    if (!IsValidIPAddress(a.edit.text)) fail(InputErrorText(a.edit.text, a.name), a.field);
  // Pasted text passes the key filters: the name is checked whole.
  if (in.esp) {
    // ESP checks the text against the host-name rules and ColdFire against the nick-name rules;
    // both report FormField::NickName.
    if (!IsValidHostName(in.nickName.text)) fail(InputErrorText(in.nickName.text, "ZEB2 host name"), FormField::NickName);
  } else if (!IsValidNickName(in.nickName.text)) {
    fail("Invalid input Nick name: " + in.nickName.text, FormField::NickName);
  }
  // 4.
  if (!ParseHex32(in.canRx.text, v)) fail(InputErrorText(in.canRx.text, "CAN Receive ID"), FormField::CANRx);
  if (!ParseHex32(in.canTx.text, v)) fail(InputErrorText(in.canTx.text, "CAN Transmit ID"), FormField::CANTx);
  if (in.esp) {
    // 5.
    if (!ParseHex32(in.hard8_23.text, v) || v > 0xFFFF)
      fail(InputErrorText(in.hard8_23.text, "HardFeature32"), FormField::HardFeature8_23);
    // The bits 24 to 31 edit is checked with ParseZebMode rather than as plain hex, while the bits
    // 8 to 23 edit above must be hex no larger than 0xFFFF.
    if (!ParseZebMode(in.hard24_31.text, v))
      fail(InputErrorText(in.hard24_31.text, "ZEB Mode/Interval"), FormField::HardFeature24_31);
    // 6.
    if ((in.hardBoxes & 0x08) && !ParseBaudRate(in.baud.text, v))
      fail(InputErrorText(in.baud.text, "Baud rate"), FormField::BaudRate);
    // 7.
    if (!ParseHex32(in.customer.text, v)) fail(InputErrorText(in.customer.text, "Customer ID"), FormField::Customer);
    if (!ParseHex32(in.nvsInt9.text, v)) fail(InputErrorText(in.nvsInt9.text, "NVS-Int9"), FormField::NVSInt9);
    // 8.
    switch (CheckPPIoffset(in.ppiOffset.text, in.ppiIntervalIndex, v)) {
      case PPIoffsetCheck::Invalid: fail(InputErrorText(in.ppiOffset.text, "PPI offset"), FormField::PPIoffset); break;
      case PPIoffsetCheck::TooLarge: fail("PPI offset too large", FormField::PPIoffset); break;
      case PPIoffsetCheck::Ok: break;
    }
  }
  // 9.
  Log(logId, in.name + ".CheckInvalidInputs=" + r.ErrorText);
  return r;
}

}  // namespace tool
