#pragma once
// TQX_FlashVariables: the configuration a device keeps in its flash, as one
// record for both controller kinds.
//
// A ColdFire device keeps an 80-byte block at flash address $7F000 (numbers
// big-endian; see the offsets below); an ESP device keeps eleven integers and
// two strings in its configuration store. Every address is carried in three
// forms: dotted text, the ColdFire form and the ESP form (both with the first
// octet in the lowest byte; $FFFFFFFF or 0 when unset). The "_CFFormat"
// numbers hold the block's bytes in memory order (byte at the lowest offset in
// the lowest byte), so the plain value of a big-endian field is the reversed
// form.
//
// Text fields (NickName, ReservedString1) hold device bytes, one byte per
// character (Latin-1). Utf8ToDeviceText/DeviceTextToUtf8 convert at the user
// boundary; a character outside Latin-1 becomes "?".
//
// ChangedFlags bits say which fields the user changed (kChanged... below).
#include <cstdint>
#include <string>

namespace flashcfg {
// Offsets in the 80-byte ColdFire block.
inline constexpr size_t kBlockSize = 80;
inline constexpr size_t kNetworkBlockSize = 76;  // no password over the network
inline constexpr size_t kNickNameLength = 40;
inline constexpr size_t kOffKeep = 40;  // 8 bytes this program never changes
inline constexpr size_t kOffSerial = 48;
inline constexpr size_t kOffIP = 52;
inline constexpr size_t kOffMask = 56;
inline constexpr size_t kOffGateway = 60;
inline constexpr size_t kOffPort = 64;
inline constexpr size_t kOffFeature = 66;
inline constexpr size_t kOffCanRx = 68;
inline constexpr size_t kOffCanTx = 72;
inline constexpr size_t kOffPassword = 76;
inline constexpr uint32_t kBlockAddress = 0x7F000;
inline constexpr uint16_t kManagementPort = 1024;

// ChangedFlags bits.
inline constexpr uint16_t kChangedSerial = 0x0001;
inline constexpr uint16_t kChangedPassword = 0x0002;
inline constexpr uint16_t kChangedIP = 0x0004;
inline constexpr uint16_t kChangedMask = 0x0008;
inline constexpr uint16_t kChangedGateway = 0x0010;
inline constexpr uint16_t kChangedHardFeature = 0x0020;
inline constexpr uint16_t kChangedCanRx = 0x0040;
inline constexpr uint16_t kChangedCanTx = 0x0080;
inline constexpr uint16_t kChangedNickName = 0x0100;
inline constexpr uint16_t kChangedPort = 0x0200;
inline constexpr uint16_t kChangedCustomer = 0x0400;
inline constexpr uint16_t kChangedReservedInt9 = 0x0800;
inline constexpr uint16_t kChangedReservedString1 = 0x1000;
inline constexpr uint16_t kChangedPPI = 0x2000;

// ESP store integer keys.
enum EspKey : uint8_t {
  kKeySerial = 0,
  kKeyPassword = 1,
  kKeyIP = 2,
  kKeyMask = 3,
  kKeyGateway = 4,
  kKeyHardFeature32 = 5,
  kKeyCanTx = 6,
  kKeyCanRx = 7,
  kKeyCustomer = 8,
  kKeyReservedInt9 = 9,
  kKeyPPI = 10,
};
inline constexpr uint8_t kEspIntegerKeys = 11;
// ESP store string keys.
inline constexpr uint8_t kKeyNickName = 0;
inline constexpr uint8_t kKeyReservedString1 = 1;
}  // namespace flashcfg

// UTF-8 user text to device bytes (Latin-1; other characters become "?",
// broken UTF-8 bytes too) and back.
std::string Utf8ToDeviceText(const std::string& utf8);
std::string DeviceTextToUtf8(const std::string& bytes);

// Dotted text to the ColdFire/ESP address form (first octet lowest);
// $FFFFFFFF for text with fewer than four parts or a part that is no number.
uint32_t AddressTextToForm(const std::string& text);
// The form back to text; $FFFFFFFF gives "".
std::string AddressFormToText(uint32_t form);

struct TQX_FlashVariables {
  bool updated = false;
  uint16_t ChangedFlags = 0;
  bool SpecialFlag = false;
  std::string NickName;
  uint32_t SerialNumber = 0xFFFFFFFFu;
  uint32_t SerialNumber_CFFormat = 0xFFFFFFFFu;
  std::string IPAddress;
  uint32_t IPAddress_CFFormat = 0xFFFFFFFFu;
  uint32_t IPAddress_ESPFormat = 0xFFFFFFFFu;
  std::string Subnetmask;
  uint32_t Subnetmask_CFFormat = 0xFFFFFFFFu;
  uint32_t Subnetmask_ESPFormat = 0xFFFFFFFFu;
  std::string Gateway;
  uint32_t Gateway_CFFormat = 0xFFFFFFFFu;
  uint32_t Gateway_ESPFormat = 0xFFFFFFFFu;
  uint16_t ManagementPort = flashcfg::kManagementPort;
  uint16_t ManagementPort_CFFormat = 0x0004;
  uint16_t HardFeature = 0xFFFF;
  uint16_t HardFeature_CFFormat = 0xFFFF;
  uint32_t CANRxID_CFFormat = 0xFFFFFFFFu;
  uint32_t CANRxID = 0xFFFFFFFFu;
  uint32_t CANTxID_CFFormat = 0xFFFFFFFFu;
  uint32_t CANTxID = 0xFFFFFFFFu;
  uint32_t Password_CFFormat = 0xFFFFFFFFu;
  uint32_t Password = 0xFFFFFFFFu;
  bool PasswordEnabled = false;
  uint32_t Customer = 0;
  uint32_t HardFeature32 = 0;
  uint32_t ReservedInt9 = 0;
  std::string ReservedString1;
  uint32_t PPI = 0;

  // Defaults for a ColdFire device (numbers $FFFFFFFF / $FFFF, port 1024).
  void Clear();
  // The same with every number 0 (port still 1024).
  void ClearESP();
  // True for $FFFF (record untouched); otherwise stores Value and returns
  // True only for 1..255.
  bool CheckHardFeature(uint16_t Value);
  bool CheckHardFeature32(uint32_t Value);
  std::string GetHardFeatureString() const;
  std::string GetHardFeatureESPString() const;
  std::string GetHardFeature32String() const;
  uint32_t GetHard0_7() const { return HardFeature32 & 0xFF; }
  uint32_t GetHard8_23() const { return (HardFeature32 >> 8) & 0xFFFF; }
  uint32_t GetHard24_31() const { return HardFeature32 >> 24; }
  uint32_t GetHardRefError() const;
  bool IsHardZEB() const { return HardFeature & 0x01; }
  bool IsHardU() const { return HardFeature & 0x02; }
  bool IsHardS() const { return HardFeature & 0x04; }
  bool IsHardZR40() const { return HardFeature & 0x08; }
  bool IsHardBit4() const { return HardFeature & 0x10; }
  bool IsHardBit5() const { return HardFeature & 0x20; }
  bool IsHardBit6() const { return HardFeature & 0x40; }
  bool IsHardBit7() const { return HardFeature & 0x80; }
  bool IsHardESPserial() const { return HardFeature & 0x08; }
  bool IsHardESPnotOR() const { return HardFeature & 0x10; }
  bool IsHardESPCAN() const { return HardFeature & 0x20; }
  bool IsHardESPstaticIP() const { return HardFeature & 0x40; }
  // HardFeature := Value with its high byte cleared ($FFFF stays), the
  // swapped form, and ChangedFlags bit 5.
  void SetHardFeature(uint16_t Value);
  void SetHard0_7(uint32_t Value);
  void SetHard8_23(uint32_t Value);
  void SetHard24_31(uint32_t Value);
  // Values above 2 store 1.
  void SetHardRefError(uint32_t Value);
  uint32_t GetPPIintervalIndex() const { return (PPI >> 16) & 0x0F; }
  void SetPPIintervalIndex(uint32_t Value);
  uint32_t GetPPIoffset() const { return PPI & 0x7FFF; }
  void SetPPIoffset(uint32_t Value);
  bool GetPPIuserDependend() const { return PPI & 0x8000; }
  void SetPPIuserDependend(bool Value);
  uint32_t GetESPBaudRate() const { return ReservedInt9 * 100; }
  void SetESPBaudRate(uint32_t Value) { ReservedInt9 = Value / 100; }

  // ESP store: one integer as read (keys 2..4 also set the texts, key 5 both
  // feature words). Unknown keys are ignored.
  void SetEspInteger(uint8_t key, uint32_t value);
  // The ESP store value of an integer key (0 for unknown keys).
  uint32_t EspInteger(uint8_t key) const;

  // Builds the block forms from the plain fields (reversed numbers, address
  // forms from the texts, swapped port) and returns the nickname as its 40
  // block bytes.
  std::string EncodeCFForms();
  // Writes the record into block (resized to 80 bytes; bytes 40-47 kept).
  void EncodeFlashConfigurationCF(std::string& block);
};

// Fills record from a ColdFire block (at least 76 bytes; bytes 76-79, when
// present, give the password). An empty block leaves the record unchanged;
// a shorter one too (returns false).
bool DecodeFlashConfigurationCF(const std::string& block, TQX_FlashVariables& record);
// The 40 nickname bytes of a ColdFire block for text.
std::string EncodeNickNameCF(const std::string& nickName);
