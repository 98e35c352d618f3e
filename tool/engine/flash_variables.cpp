/*
 * Keeps one device configuration record in step between plain values, the ColdFire flash block and
 * the ESP store's integer keys. The decoder reads block bytes into the "_CFFormat" fields and the
 * plain fields. EncodeCFForms rebuilds the "_CFFormat" fields from the plain fields and the
 * address texts, and EncodeFlashConfigurationCF writes them back at the block offsets.
 * SetEspInteger and EspInteger map the ESP keys onto the same record. The bit accessors pack
 * HardFeature32 and PPI subfields in place, leaving the other bits alone.
 */
#include "tool/engine/flash_variables.h"

#include "core/byte_string.h"
#include "core/ip_text.h"
#include "core/log/log.h"
#include "core/number_text.h"

using namespace flashcfg;

namespace {

// Reads two bytes at off, low byte first, so it returns the memory-order form that matches the
// "_CFFormat" convention; off + 1 must be inside b.
uint16_t le16At(const std::string& b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | (static_cast<uint8_t>(b[off + 1]) << 8));
}

// Writes v low byte first, so a memory-order "_CFFormat" value lands as the device's big-endian
// field. Example: serial $12345678 has the form $78563412, which gives the bytes 12 34 56 78.
void putLe32(std::string& b, size_t off, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void putLe16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xFF);
  b[off + 1] = static_cast<char>(v >> 8);
}

}  // namespace

std::string Utf8ToDeviceText(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Sequence length from the lead byte; a broken sequence counts one "?".
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= utf8.size();
    uint32_t cp = ok ? (c & (0x7F >> len)) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<uint8_t>(utf8[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += len;
  }
  return out;
}

std::string DeviceTextToUtf8(const std::string& bytes) { return Latin1ToUtf8(bytes); }

// Any EConvertError from the parse becomes the unset form $FFFFFFFF, so callers never see the
// exception.
uint32_t AddressTextToForm(const std::string& text) {
  try {
    return StrToIPDef(text);
  } catch (const EConvertError&) {
    return 0xFFFFFFFFu;
  }
}

std::string AddressFormToText(uint32_t form) { return form == 0xFFFFFFFFu ? std::string() : IPToStr(form); }

void TQX_FlashVariables::Clear() { *this = TQX_FlashVariables{}; }

// Clear runs first so that strings, flags and the 1024 port get their defaults; only the
// ColdFire-style $FF numbers are then zeroed.
void TQX_FlashVariables::ClearESP() {
  Clear();
  SerialNumber = SerialNumber_CFFormat = 0;
  IPAddress_CFFormat = IPAddress_ESPFormat = 0;
  Subnetmask_CFFormat = Subnetmask_ESPFormat = 0;
  Gateway_CFFormat = Gateway_ESPFormat = 0;
  HardFeature = HardFeature_CFFormat = 0;
  CANRxID = CANRxID_CFFormat = CANTxID = CANTxID_CFFormat = 0;
  Password = Password_CFFormat = 0;
}

// An out-of-range Value is still stored in HardFeature before false is returned. $FFFF returns
// true and leaves the field as it was.
bool TQX_FlashVariables::CheckHardFeature(uint16_t Value) {
  if (Value == 0xFFFF) return true;
  HardFeature = Value;
  return Value >= 1 && Value <= 255;
}

bool TQX_FlashVariables::CheckHardFeature32(uint32_t) { return true; }

// The first matching family wins in the order ZEB, ZR40, ULM; with none set, the text starts with
// ", ". Example: $06 gives "ULM, S, U".
std::string TQX_FlashVariables::GetHardFeatureString() const {
  if (HardFeature == 0xFFFF) return "unknown";
  std::string s;
  if (IsHardZEB())
    s = "ZEB";
  else if (IsHardZR40())
    s = "ZR40";
  else if (IsHardU())
    s = "ULM";
  if (IsHardS()) s += ", S";
  if (IsHardU()) s += ", U";
  if (IsHardBit4()) s += ", Bit4";
  if (IsHardBit5()) s += ", Bit5";
  if (IsHardBit6()) s += ", Bit6";
  if (IsHardBit7()) s += ", Bit7";
  return s;
}

// Bits 3 to 6 carry ESP meanings here, unlike GetHardFeatureString, where bit 3 means ZR40.
// Example: $03 gives "ZEB, ULM".
std::string TQX_FlashVariables::GetHardFeatureESPString() const {
  if (HardFeature == 0xFFFF) return "unknown";
  std::string s;
  if (IsHardZEB())
    s = "ZEB";
  else if (IsHardU())
    s = "ULM";
  if (IsHardS()) s += ", PLK";
  if (IsHardU()) s += ", ULM";
  if (IsHardESPserial()) s += ", serial";
  if (IsHardESPnotOR()) s += ", analog";
  if (IsHardESPCAN()) s += ", CAN";
  if (IsHardESPstaticIP()) s += ", static IP";
  if (IsHardBit7()) s += ", Bit7";
  return s;
}

std::string TQX_FlashVariables::GetHardFeature32String() const { return IntToHex(HardFeature32, 8); }

// Bits 16 and 17 hold the value; the pattern 3 reads as 1, which matches SetHardRefError storing 1
// for values above 2.
uint32_t TQX_FlashVariables::GetHardRefError() const {
  const uint32_t v = (HardFeature32 >> 16) & 0x03;
  return v == 3 ? 1 : v;
}

void TQX_FlashVariables::SetHardFeature(uint16_t Value) {
  // Masking to the low byte keeps only the eight flag bits that the Is... accessors test. The
  // swapped form is what EncodeFlashConfigurationCF writes.
  HardFeature = Value == 0xFFFF ? Value : static_cast<uint16_t>(Value & 0x00FF);
  HardFeature_CFFormat = SwapBytes16(HardFeature);
  ChangedFlags |= kChangedHardFeature;
}

void TQX_FlashVariables::SetHard0_7(uint32_t Value) { HardFeature32 = (HardFeature32 & ~0xFFu) | (Value & 0xFF); }

void TQX_FlashVariables::SetHard8_23(uint32_t Value) {
  HardFeature32 = (HardFeature32 & ~0x00FFFF00u) | ((Value & 0xFFFF) << 8);
}

void TQX_FlashVariables::SetHard24_31(uint32_t Value) {
  HardFeature32 = (HardFeature32 & 0x00FFFFFFu) | ((Value & 0xFF) << 24);
}

void TQX_FlashVariables::SetHardRefError(uint32_t Value) {
  if (Value > 2) Value = 1;
  HardFeature32 = (HardFeature32 & ~0x00030000u) | (Value << 16);
}

// PPI layout: bits 0 to 14 hold the offset, bit 15 the user-dependent flag, and bits 16 to 19 the
// interval index.
void TQX_FlashVariables::SetPPIintervalIndex(uint32_t Value) { PPI = (PPI & ~0x000F0000u) | ((Value & 0x0F) << 16); }

void TQX_FlashVariables::SetPPIoffset(uint32_t Value) { PPI = (PPI & ~0x7FFFu) | (Value & 0x7FFF); }

void TQX_FlashVariables::SetPPIuserDependend(bool Value) { PPI = Value ? (PPI | 0x8000u) : (PPI & ~0x8000u); }

// ChangedFlags and the "_CFFormat" fields are not touched here. Key 5 copies the low 16 bits into
// HardFeature without SetHardFeature's masking, so bits 8 to 15 can be set.
void TQX_FlashVariables::SetEspInteger(uint8_t key, uint32_t value) {
  switch (key) {
    case kKeySerial: SerialNumber = value; break;
    case kKeyPassword: Password = value; break;
    case kKeyIP:
      IPAddress_ESPFormat = value;
      IPAddress = AddressFormToText(value);
      break;
    case kKeyMask:
      Subnetmask_ESPFormat = value;
      Subnetmask = AddressFormToText(value);
      break;
    case kKeyGateway:
      Gateway_ESPFormat = value;
      Gateway = AddressFormToText(value);
      break;
    case kKeyHardFeature32:
      HardFeature32 = value;
      HardFeature = static_cast<uint16_t>(value & 0xFFFF);
      break;
    case kKeyCanTx: CANTxID = value; break;
    case kKeyCanRx: CANRxID = value; break;
    case kKeyCustomer: Customer = value; break;
    case kKeyReservedInt9: ReservedInt9 = value; break;
    case kKeyPPI: PPI = value; break;
    default: break;
  }
}

// The address keys return the stored ESP forms as they are; the forms are not re-derived from the
// texts.
uint32_t TQX_FlashVariables::EspInteger(uint8_t key) const {
  switch (key) {
    case kKeySerial: return SerialNumber;
    case kKeyPassword: return Password;
    case kKeyIP: return IPAddress_ESPFormat;
    case kKeyMask: return Subnetmask_ESPFormat;
    case kKeyGateway: return Gateway_ESPFormat;
    case kKeyHardFeature32: return HardFeature32;
    case kKeyCanTx: return CANTxID;
    case kKeyCanRx: return CANRxID;
    case kKeyCustomer: return Customer;
    case kKeyReservedInt9: return ReservedInt9;
    case kKeyPPI: return PPI;
    default: return 0;
  }
}

// A nickname shorter than 40 bytes gets one NUL, unless it already ends in one, and is then padded
// with $FF. Example: "abc" gives a b c 00 followed by 36 × FF. A 40-byte name has no terminator,
// and an empty one is all $FF.
std::string EncodeNickNameCF(const std::string& nickName) {
  std::string name = nickName.substr(0, kNickNameLength);
  if (name.empty()) return std::string(kNickNameLength, '\xFF');
  if (name.size() < kNickNameLength && name.back() != '\0') name += '\0';
  name.resize(kNickNameLength, '\xFF');
  return name;
}

// Address texts go straight to form without a swap, because the form already keeps the first octet
// lowest. HardFeature_CFFormat is not recomputed here; it comes from SetHardFeature or from
// decoding. The port 1024 ($0400) swaps to $0004.
std::string TQX_FlashVariables::EncodeCFForms() {
  SerialNumber_CFFormat = SwapBytes32(SerialNumber);
  CANRxID_CFFormat = SwapBytes32(CANRxID);
  CANTxID_CFFormat = SwapBytes32(CANTxID);
  Password_CFFormat = SwapBytes32(Password);
  IPAddress_CFFormat = AddressTextToForm(IPAddress);
  Subnetmask_CFFormat = AddressTextToForm(Subnetmask);
  Gateway_CFFormat = AddressTextToForm(Gateway);
  ManagementPort_CFFormat = SwapBytes16(ManagementPort);
  return EncodeNickNameCF(NickName);
}

// Resizing only adds zero bytes, and the later writes never cover bytes 40 to 47, so an existing
// block keeps them.
void TQX_FlashVariables::EncodeFlashConfigurationCF(std::string& block) {
  block.resize(kBlockSize, '\0');
  const std::string name = EncodeCFForms();
  block.replace(0, kNickNameLength, name);
  putLe32(block, kOffSerial, SerialNumber_CFFormat);
  putLe32(block, kOffIP, IPAddress_CFFormat);
  putLe32(block, kOffMask, Subnetmask_CFFormat);
  putLe32(block, kOffGateway, Gateway_CFFormat);
  putLe16(block, kOffPort, ManagementPort_CFFormat);
  putLe16(block, kOffFeature, HardFeature_CFFormat);
  putLe32(block, kOffCanRx, CANRxID_CFFormat);
  putLe32(block, kOffCanTx, CANTxID_CFFormat);
  putLe32(block, kOffPassword, Password_CFFormat);
}

bool DecodeFlashConfigurationCF(const std::string& block, TQX_FlashVariables& r) {
  // Shorter input is rejected before anything is assigned, so r is left as it was.
  if (block.size() < kNetworkBlockSize) return false;
  size_t end = 0;
  while (end < kNickNameLength && block[end] != '\0' && block[end] != '\xFF') ++end;
  r.NickName = block.substr(0, end);
  r.SerialNumber_CFFormat = Le32At(block, kOffSerial);
  r.SerialNumber = SwapBytes32(r.SerialNumber_CFFormat);
  r.IPAddress_CFFormat = Le32At(block, kOffIP);
  r.IPAddress = AddressFormToText(r.IPAddress_CFFormat);
  r.Subnetmask_CFFormat = Le32At(block, kOffMask);
  r.Subnetmask = AddressFormToText(r.Subnetmask_CFFormat);
  r.Gateway_CFFormat = Le32At(block, kOffGateway);
  r.Gateway = AddressFormToText(r.Gateway_CFFormat);
  r.ManagementPort_CFFormat = le16At(block, kOffPort);
  r.ManagementPort = SwapBytes16(r.ManagementPort_CFFormat);
  // Forcing the port and setting kChangedPort makes the next encode write 1024 back even if the
  // user changed nothing.
  if (r.ManagementPort != kManagementPort) {
    // Devices must listen on 1024; the next write stores it.
    r.ManagementPort = kManagementPort;
    r.ManagementPort_CFFormat = SwapBytes16(kManagementPort);
    r.ChangedFlags |= kChangedPort;
  }
  r.HardFeature_CFFormat = le16At(block, kOffFeature);
  r.HardFeature = SwapBytes16(r.HardFeature_CFFormat);
  r.CANRxID_CFFormat = Le32At(block, kOffCanRx);
  r.CANRxID = SwapBytes32(r.CANRxID_CFFormat);
  r.CANTxID_CFFormat = Le32At(block, kOffCanTx);
  r.CANTxID = SwapBytes32(r.CANTxID_CFFormat);
  // The password bytes are read only from a full 80-byte block; a 76-byte block leaves the
  // password in r as it was.
  if (block.size() >= kBlockSize) {
    r.Password_CFFormat = Le32At(block, kOffPassword);
    r.Password = SwapBytes32(r.Password_CFFormat);
  }
  // Neither the ESP forms nor HardFeature32 are filled from the block.
  r.updated = true;
  return true;
}
