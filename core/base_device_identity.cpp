// TQX_BaseDevice: what a device says about itself (identity setters, FPGA
// version, connected users), the configuration read, the calibration and FHR
// commands, and the binary capture file.
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/base_device.h"
#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/log/redact.h"
#include "core/text_utils.h"
#include "platform/clock.h"

namespace {

// Tools commands and device addresses.
constexpr char kTools = '\x85';
// Start address in the configuration read command; a single byte holding the block length follows
// it.
constexpr uint32_t kFlashConfigAddress = 0x0007F000;
constexpr uint32_t kCalibrationAddress = 0x0007E000;
// Start address of the first FHR slice on ColdFire. Slice s goes to this address plus 128 * (s -
// 1), so the four slices cover 0x0007E080 to 0x0007E27F.
constexpr uint32_t kFHRAddress = 0x0007E080;
// Twenty-four values of four bytes each give 96 bytes of value data per calibration command.
constexpr size_t kCalibrationValues = 24;
// SetFHRDataString copies 4 * 128 = 512 bytes out of the settings image, so that image must hold
// at least that many bytes.
constexpr size_t kFHRSliceSize = 128;
constexpr int kFHRSlices = 4;
// Four slices of six channels address 24 channels. Each channel group is two 8-byte doubles plus
// one active-flag byte.
constexpr int kFHRChannelsPerSlice = 6;
constexpr size_t kFHRChannelBytes = 17;
// A slice answer carries its number and six channel groups: 1 + 6 * 17.
constexpr size_t kFHRSliceAnswerBytes = 1 + kFHRChannelsPerSlice * kFHRChannelBytes;
// A 7902 report whose first byte has this value is treated as an answer from empty flash.
constexpr uint8_t kFHRFlashEmpty = 255;
// Hardware-feature bit: an empty FHR flash answer means "ask again".
constexpr uint16_t kFeatureFHRRepeatOnEmpty = 0x4000;
// The FPGA version text is compared to this text exactly; a match leaves FFPGAtype at ft_unknown.
const char* const kFPGANoCode = "FFFFFF.FF";

// Round half to even, as the device's calibration values are defined.
double RoundHalfEven(double x) {
  // Rounds half to even: 2.5 has floor 2, diff 0.5 and fmod(2, 2) is 0, so it gives 2. 3.5 gives
  // 4. For -2.5 the floor is -3 and fmod(-3, 2) is -1, so it gives -2.
  double fl = std::floor(x);
  double diff = x - fl;
  if (diff < 0.5) return fl;
  if (diff > 0.5) return fl + 1;
  return std::fmod(fl, 2.0) == 0 ? fl : fl + 1;
}

// Negative values keep their two's-complement bits, so -1 becomes FF FF FF FF.
std::string Int32BE(int32_t v) { return CardinalToBytesBE(static_cast<uint32_t>(v)); }

// Exactly `digits` characters of s from pos, each a digit of the base.
bool ParseField(const std::string& s, size_t pos, size_t digits, int base, int& out) {
  // Rejects fields that run past the end. For example, pos 7 with 2 digits needs a string of at
  // least 9 characters.
  if (pos + digits > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + digits; ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    // Accumulates the digits left to right: "1F" in base 16 gives 1 * 16 + 15 = 31.
    v = v * base + d;
  }
  // out is written only on success, so a failed parse leaves the caller's value as it was.
  out = v;
  return true;
}

}  // namespace

// ---- Identity setters

void TQX_BaseDevice::SetSerialNumberValue(uint32_t Value) {
  // The atomics are read and compared under FStateLock, so two setters cannot interleave between
  // the check and the store.
  std::lock_guard<std::mutex> lock(FStateLock);
  uint32_t old = FSerialNumberValue.load();
  // An equal value returns before FSerialNumberRead is set, so the flag changes only with a new
  // number.
  if (old == Value) return;
  Log(FLogId, "TQX_BaseDevice.SetSerialNumberValue old=" + IntToHex(old, 8) + ", new=" + IntToHex(Value, 8));
  FSerialNumberValue = Value;
  FSerialNumberRead = true;
}

void TQX_BaseDevice::SetCFUserID(uint8_t Value) {
  std::lock_guard<std::mutex> lock(FStateLock);
  // Logs and stores on every call, even when the value is the same.
  Log(FLogId, "TQX_BaseDevice.SetCFUserID old=" + IntToText(FCFuserID.load()) + ", new=" + IntToText(Value));
  FCFuserID = Value;
}

void TQX_BaseDevice::SetHardFeature(uint16_t Value) {
  std::lock_guard<std::mutex> lock(FStateLock);
  uint16_t old = FHardFeature.load();
  if (old == Value) return;
  Log(FLogId, "TQX_BaseDevice.SetHardFeature old=" + IntToHex(old, 4) + ", new=" + IntToHex(Value, 4));
  FHardFeature = Value;
}

void TQX_BaseDevice::SetHardFeature32(uint32_t Value) {
  std::lock_guard<std::mutex> lock(FStateLock);
  uint32_t old = FHardFeature32.load();
  if (old != Value) {
    Log(FLogId, "TQX_BaseDevice.SetHardFeature32 old=" + IntToHex(old, 8) + ", new=" + IntToHex(Value, 8));
    FHardFeature32 = Value;
  }
  // The low 16 bits are mirrored into FHardFeature, which is where Check7902Report tests bit
  // 0x4000. For example, 0x00014000 gives FHardFeature = 0x4000.
  uint16_t low = static_cast<uint16_t>(Value & 0xFFFF);
  uint16_t old16 = FHardFeature.load();
  if (low != old16) {
    Log(FLogId, "TQX_BaseDevice.SetHardFeature32 -> HardFeature old=" + IntToHex(old16, 4) + ", new=" + IntToHex(low, 4));
    FHardFeature = low;
  }
}

void TQX_BaseDevice::SetFirmwareVersionNumber(int Value) {
  std::lock_guard<std::mutex> lock(FStateLock);
  int old = FFirmwareVersionNumber.load();
  if (old == Value) return;
  Log(FLogId, "TQX_BaseDevice.SetFirmwareVersionNumber old=" + IntToText(old) + ", new=" + IntToText(Value));
  FFirmwareVersionNumber = Value;
  // Only for ESP peers, and only when the number changes: firmware 114 or above sets FFlagVersion
  // to 1, and anything lower sets it to 0.
  if (FPeerType.load() == ptESP) FFlagVersion = Value >= 114 ? 1 : 0;
}

void TQX_BaseDevice::SetESPFirmwareVersion(int aMajor, int aMinor) {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (aMajor == FFirmwareVersionMajor && aMinor == FFirmwareVersionMinor) return;
  Log(FLogId, "TQX_BaseDevice.SetESPFirmwareVersion old=" + IntToText(FFirmwareVersionMajor) + "." +
                  IntToText(FFirmwareVersionMinor) + " new=" + IntToText(aMajor) + "." + IntToText(aMinor));
  FFirmwareVersionMajor = aMajor;
  FFirmwareVersionMinor = aMinor;
}

void TQX_BaseDevice::GetESPFirmwareVersion(int& aMajor, int& aMinor) const {
  std::lock_guard<std::mutex> lock(FStateLock);
  aMajor = FFirmwareVersionMajor;
  aMinor = FFirmwareVersionMinor;
}

void TQX_BaseDevice::SetCalibFactorFloatToInt(int Value) {
  // Checked before locking. A factor of zero or below is refused, because SetCalibrationDataString
  // would then reject every write.
  if (Value <= 0) {
    LogError(FLogId, "TQX_BaseDevice.SetCalibFactorFloatToInt invalid " + IntToText(Value));
    return;
  }
  std::lock_guard<std::mutex> lock(FStateLock);
  int old = FCalibFactorFloatToInt.load();
  if (old == Value) return;
  Log(FLogId, "TQX_BaseDevice.SetCalibFactorFloatToInt old=" + IntToText(old) + ", new=" + IntToText(Value));
  FCalibFactorFloatToInt = Value;
}

// ---- FPGA version and connected users

void TQX_BaseDevice::SetFFPGAVersion(const std::string& Value) {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    // The new text is stored under the lock before it is checked, so an invalid version still
    // replaces the old one. The parsing after this runs without the lock.
    if (Value == FFPGAVersion) return;
    FFPGAVersion = Value;
  }
  const std::string tag = "TQX_BaseDevice.SetFFPGAVersion: ";
  // An empty string returns before the reset below, so FFPGAtype keeps its previous value.
  if (Value.empty()) {
    LogError(FLogId, tag + "empty string");
    return;
  }
  FFPGAtype = ft_unknown;
  if (Value == kFPGANoCode) {
    LogError(FLogId, tag + "empty FPGA");
    return;
  }
  // "YYMMDD.CC": a text too short or with other characters is no version.
  int year = 0, month = 0, day = 0, code = 0;
  // The converted text is used only in log messages; the fields are parsed from the raw Value.
  const std::string text = Latin1ToUtf8(Value);
  auto illegal = [&] { LogError(FLogId, tag + "illegal FPGA version " + text); };
  struct Part {
    const char* name;
    size_t pos;
    int* value;
  };
  // Parses two decimal digits each at positions 0, 2 and 4, then hex digits at positions 7 and 8.
  // For example, "230415.1A" gives year 23, month 4, day 15 and code 0x1A.
  for (const Part& p : {Part{"year", 0, &year}, Part{"month", 2, &month}, Part{"day", 4, &day}}) {
    if (!ParseField(Value, p.pos, 2, 10, *p.value)) return illegal();
    Log(FLogId, tag + p.name + "=" + Value.substr(p.pos, 2) + " -> " + IntToText(*p.value));
  }
  if (!ParseField(Value, 7, 2, 16, code)) return illegal();
  Log(FLogId, tag + "code=" + Value.substr(7, 2) + " -> 0x" + IntToHex(static_cast<uint32_t>(code), 2));

  const int currentYear = platform::clock().localNow().year;
  // A year is rejected only if it lies in the future: 2000 + year must not be greater than the
  // current local year.
  if (currentYear < 2000 + year) {
    LogError(FLogId, tag + "illegal FPGA year " + Value.substr(0, 2) + ", CurrentYear=" + IntToText(currentYear));
    return;
  }
  if (month == 0 || month > 12) {
    LogError(FLogId, tag + "illegal FPGA month " + Value.substr(2, 2));
    return;
  }
  if (day == 0 || day > 31) {
    LogError(FLogId, tag + "illegal FPGA day " + Value.substr(4, 2));
    return;
  }
  // The type is MicroSemi for ESP peers, or for firmware 73 or above combined with a year of 22 or
  // later. Otherwise it is Altera; for example, firmware 80 with "210101.00" gives Altera.
  const bool microSemi = FPeerType.load() == ptESP || (FFirmwareVersionNumber.load() >= 73 && year >= 22);
  FFPGAtype = microSemi ? ft_MicroSemi : ft_Altera;
  Log(FLogId, tag + "FPGA type=" + FPGATypeToString(FFPGAtype.load()));
}

void TQX_BaseDevice::SetUserConnected(const std::string& ansi) {
  std::string text;
  // Sixteen bytes are read as four 4-byte entries. A string of any other length stores empty text
  // and so clears FUserConnected.
  if (ansi.size() != 16) {
    LogError(FLogId, "TQX_BaseDevice.SetUserConnected invalid string " + AnsiToHex(ansi));
  } else {
    text = "Connected: ";
    for (size_t i = 0; i < 16; i += 4) {
      const std::string e = ansi.substr(i, 4);
      if (e == std::string("\0\0\0\0", 4))
        text += "---     ";
      else if (e == std::string("\0\0\0\x02", 4))
        text += "USB     ";
      else if (e == std::string("\0\0\0\x03", 4))
        text += "CAN     ";
      else if (e == std::string("\0\0\0\x04", 4))
        text += "Serial     ";
      else
        text += IntToText(static_cast<uint8_t>(e[0])) + "." + IntToText(static_cast<uint8_t>(e[1])) + "." +
                IntToText(static_cast<uint8_t>(e[2])) + "." + IntToText(static_cast<uint8_t>(e[3])) + "     ";
    }
  }
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FUserConnected = text;
  }
  if (!text.empty()) Log(FLogId, "TQX_BaseDevice.SetUserConnected " + text);
}

// ---- Configuration read

void TQX_BaseDevice::ReadFlash() {
  std::lock_guard<std::mutex> lock(FReadFlashLock);
  readFlashStep();
}

bool TQX_BaseDevice::TryReadFlash() {
  // Returns false without waiting if another step holds the lock. A true result means only that
  // one step ran, not that the read has finished.
  std::unique_lock<std::mutex> lock(FReadFlashLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  readFlashStep();
  return true;
}

// Takes the answer: the last complete block counts.
void TQX_BaseDevice::readFlashTake() {
  std::string block;
  // Drains every whole block and keeps only the last one. With 2.5 blocks in the ring, two blocks
  // are read and the half block stays.
  while (FToolsBuffer->Amount() >= FReadFlashBlockSize) {
    std::string b = FToolsBuffer->ReadAnsiString(FReadFlashBlockSize);
    if (b.empty()) break;
    block = std::move(b);
  }
  // If no block could be taken, the block is empty and the state goes back to 0, so the next step
  // sends the request again.
  if (block.size() != kFlashBlockSize) {  // the ring was cleared under us: start again
    FStatusReadFlash = 0;
    return;
  }
  Log(FLogId, "TQX_BaseDevice.ReadFlash ToolsBuffer=" + RedactedConfigBlockHex(block));
  SetFlashVariables(block);
  // The serial number is bytes 48 to 51 of the block in big-endian order, so the block size must
  // exceed 51.
  uint32_t serial = (static_cast<uint32_t>(static_cast<uint8_t>(block[48])) << 24) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(block[49])) << 16) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(block[50])) << 8) |
                    static_cast<uint32_t>(static_cast<uint8_t>(block[51]));
  FSerialNumberValue = serial;
  Log(FLogId, "TQX_BaseDevice.ReadFlash SerialNumberValue=" + IntToHex(serial, 8));
  FSerialNumberRead = true;
  // State 3 ends the read. The default branch does nothing, so further steps are no-ops until
  // FStatusReadFlash is set back to 0.
  FStatusReadFlash = 3;
}

// A polled state machine that advances at most one state per call. State 0 sends the request, 1
// checks the first answer, 2 waits until the timeout, and 3 means done.
void TQX_BaseDevice::readFlashStep() {
  const TQX_DeviceType devType = FDevType.load();
  const TQX_PeerType peer = FPeerType.load();
  const int firmware = FFirmwareVersionNumber.load();
  // A device type, peer or firmware that is not supported returns here and leaves the state
  // unchanged.
  if (devType != QX_CDC && devType != QX_Remote) {
    LogError(FLogId, "TQX_BaseDevice.ReadFlash not supported for device type " + DeviceTypeToString(devType));
    return;
  }
  if (peer != ptColdfire) {
    LogError(FLogId, "TQX_BaseDevice.ReadFlash not supported for peer type " + PeerTypeToString(peer));
    return;
  }
  if (firmware < 19) {
    LogError(FLogId, "TQX_BaseDevice.ReadFlash not supported FirmwareVersion=" + IntToText(firmware));
    return;
  }
  Log(FLogId, "TQX_BaseDevice.ReadFlash status=" + IntToText(FStatusReadFlash.load()));
  const std::string requested = IntToText(kFlashBlockSize);
  switch (FStatusReadFlash.load()) {
    case 0: {
      // The ring and the flash variables are cleared before the request, so stale bytes cannot be
      // taken for the answer.
      FToolsBuffer->Clear();
      FToolsBuffer->BufferCleared();
      FSerialNumberRead = false;
      SetFlashVariables(std::string());
      FReadFlashBlockSize = kFlashBlockSize;
      // The command is the tools byte, 0x40, the 4-byte big-endian address and a single length
      // byte, so the block size has to fit in one byte.
      std::string cmd =
          std::string(1, kTools) + '\x40' + CardinalToBytesBE(kFlashConfigAddress) + static_cast<char>(kFlashBlockSize);
      Log(FLogId, "{" + RedactedCommandHex(cmd) + "}");
      // The tick is taken before the write, so the timeout in state 2 is measured from the
      // request.
      FTickReadFlash = GetTicks();
      if (DeviceWrite(cmd)) {
        FStatusReadFlash = 1;
      } else {
        // On a failed write the state stays 0, so the next step retries the request.
        LogError(FLogId, "TQX_BaseDevice.ReadFlash Block1 failed: ErrorCode=" + ResultToString(ErrorCode()));
      }
      break;
    }
    case 1: {
      uint32_t amount = FToolsBuffer->Amount();
      if (amount >= FReadFlashBlockSize) {
        readFlashTake();
      } else if (amount > 0) {
        Log(FLogId, "TQX_BaseDevice.ReadFlash failed Amount=" + IntToText(amount) + ", requested=" + requested);
        FStatusReadFlash = 0;
      } else {
        Log(FLogId, "TQX_BaseDevice.ReadFlash start wait Amount=0");
        FStatusReadFlash = 2;
      }
      break;
    }
    case 2: {
      Log(FLogId, "TQX_BaseDevice.ReadFlash wait for Amount=" + requested);
      uint32_t amount = FToolsBuffer->Amount();
      if (amount >= FReadFlashBlockSize) {
        readFlashTake();
      } else if (TicksSince(FTickReadFlash) >= kReadFlashTimeoutMs) {
        LogError(FLogId,
                 "TQX_BaseDevice.ReadFlash wait Failed Amount=" + IntToText(amount) + ", requested=" + requested);
        FStatusReadFlash = 0;
      } else {
        LogError(FLogId, "TQX_BaseDevice.ReadFlash wait again, Amount=" + IntToText(amount));
      }
      break;
    }
    default:
      break;
  }
  Log(FLogId, "TQX_BaseDevice.ReadFlash END status=" + IntToText(FStatusReadFlash.load()));
}

// ---- Calibration and FHR write

bool TQX_BaseDevice::SetCalibrationDataString(const std::string& Data) {
  Log(FLogId, "TQX_BaseDevice.SetCalibrationDataString: " + Data);
  const int factor = FCalibFactorFloatToInt.load();
  // Without a factor every value would become 0 and overwrite the calibration.
  if (factor <= 0) {
    LogError(FLogId, "TQX_BaseDevice.SetCalibrationDataString invalid CalibFactorFloatToInt=" + IntToText(factor));
    return false;
  }
  const TFormatSettings fs = FormatSettings();
  bool result = true;
  // Values are preset to 0, and fewer than 24 fields leave the rest at 0 and still sent. For
  // example, "1.5;2" with factor 1000 sends 1500, 2000 and then 22 zeros.
  std::vector<int32_t> values(kCalibrationValues, 0);
  std::vector<std::string> fields;
  SplitString(Data, ";", fields);
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    // More than 24 fields fail the whole call.
    if (i >= kCalibrationValues) {
      LogError(FLogId, "TQX_BaseDevice.SetCalibrationDataString invalid index: " + IntToText(i + 1));
      result = false;
      break;
    }
    double v = 0;
    // A bad field does not stop the loop, so every bad field is logged. The result is still false
    // and nothing is sent. Infinity and NaN are refused here.
    if (!TryStrToFloat(NormalizeDecimalSeparator(field, fs.DecimalSeparator), &v, fs) || !std::isfinite(v)) {
      LogError(FLogId, "TQX_BaseDevice.SetCalibrationDataString not a float: " + field);
      result = false;
      continue;
    }
    // With factor 10, "0.25" scales to 2.5 and is sent as 2, while "0.75" scales to 7.5 and is
    // sent as 8.
    double scaled = RoundHalfEven(static_cast<double>(factor) * v);
    // The check is written as a negated range test. For example, factor 1000 with value 3e6 gives
    // 3e9, which is above 2147483647 and is refused.
    if (!(scaled >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
          scaled <= static_cast<double>(std::numeric_limits<int32_t>::max()))) {
      LogError(FLogId, "TQX_BaseDevice.SetCalibrationDataString out of range: " + field);
      result = false;
      continue;
    }
    values[i] = static_cast<int32_t>(scaled);
  }
  if (!result) return false;

  Log(FLogId, "TQX_BaseDevice.SetCalibrationData");
  std::string valueBytes;
  for (int32_t v : values) valueBytes += Int32BE(v);
  std::string cmd;
  switch (FPeerType.load()) {
    case ptColdfire:
      // For ColdFire the command is the tools byte, '#', the 4-byte address and 96 value bytes:
      // 102 bytes in all.
      cmd = std::string(1, kTools) + '#' + CardinalToBytesBE(kCalibrationAddress) + valueBytes;
      break;
    case ptESP:
      // For ESP the command is the tools byte, "%b", a zero selector byte (FHR writes use 1 to 4),
      // 96 value bytes and 32 zero bytes: 132 bytes.
      cmd = std::string(1, kTools) + "%b" + '\0' + valueBytes + std::string(32, '\0');
      break;
    default:
      LogError(FLogId, "TQX_BaseDevice.SetCalibrationData failed: unknown peer type");
      return false;
  }
  if (!DeviceWrite(cmd)) {
    LogError(FLogId, "TQX_BaseDevice.SetCalibrationData failed cmd=" + RedactedCommandHex(cmd));
    return false;
  }
  return true;
}

bool TQX_BaseDevice::SetFHRDataString(const std::string& Data) {
  Log(FLogId, "TQX_BaseDevice.SetFHRDataString " + Data);
  TFHRSettings settings;
  settings.FormatSettings = FormatSettings();
  if (!settings.FromString(Data)) {
    LogError(FLogId, "TQX_BaseDevice.SetFHRDataString failed " + settings.ErrorStr);
    return false;
  }
  const TArrayOfByte image = settings.GetBytes();
  const bool coldFire = FPeerType.load() == ptColdfire;
  for (int s = 1; s <= kFHRSlices; ++s) {
    // Slice s starts at byte 128 * (s - 1) of the image. ColdFire adds the same offset to the
    // flash address, while ESP sends the slice number s instead.
    const size_t offset = kFHRSliceSize * static_cast<size_t>(s - 1);
    const std::string slice(reinterpret_cast<const char*>(image.data()) + offset, kFHRSliceSize);
    std::string cmd =
        coldFire ? std::string(1, kTools) + '#' + CardinalToBytesBE(kFHRAddress + static_cast<uint32_t>(offset)) + slice
                 : std::string(1, kTools) + "%b" + static_cast<char>(s) + slice;
    if (!DeviceWrite(cmd)) {
      LogError(FLogId, "TQX_BaseDevice.SetFHRData failed cmd=" + RedactedCommandHex(cmd));
      return false;  // the device now holds only part of the settings
    }
  }
  return true;
}

// ---- FHR read

void TQX_BaseDevice::resetFHRRead() {
  FFHRReadCount = 0;
  // -1 is set so the first request of a new read is never taken for a repeat.
  FFHRReadCountLast = -1;
}

bool TQX_BaseDevice::ReadFHRData(TQX_CommandSink* Sender) {
  // Check7902Report takes the same lock, so handling an answer and sending a request never
  // overlap.
  std::lock_guard<std::recursive_mutex> lock(FFHRLock);
  return readFHRDataLocked(Sender);
}

bool TQX_BaseDevice::readFHRDataLocked(TQX_CommandSink* Sender) {
  // The sender is remembered so that Check7902Report can request the next slice on its own.
  FFHRSender = Sender;
  Log(FLogId, "TQX_BaseDevice.ReadFHRData: FHRReadCount=" + IntToText(FFHRReadCount));
  if (FFHRReadCount >= kFHRSlices || FFHRReadCount < 0) {
    LogError(FLogId, "TQX_BaseDevice.ReadFHRData failed: invalid FHRReadCount=" + IntToText(FFHRReadCount));
    resetFHRRead();
    return false;
  }
  // FFHRReadCount runs from 0 to 3 and is sent as slice numbers 1 to 4.
  const char slice = static_cast<char>(FFHRReadCount + 1);
  // ESP peers get the tools byte, "Eb" and the slice; other peers get 0x03 and the slice.
  std::string cmd = FPeerType.load() == ptESP ? std::string(1, kTools) + "Eb" + slice : std::string("\x03") + slice;
  // Asking for the same count twice means the slice is repeated after an empty-flash answer. A
  // pending delay of 1 ms is then dropped to 0.
  if (FFHRReadCount == FFHRReadCountLast) {
    LogError(FLogId, "TQX_BaseDevice.ReadFHRData repeat FHRReadCount=" + IntToText(FFHRReadCount));
    if (GetDelayNextCmdMs() == 1) SetDelayNextCmdMs(0);
  }
  bool result = Sender != nullptr && Sender->SendCommand(cmd) == QX_No_Err;
  // This is updated even when there is no sender or the send fails.
  FFHRReadCountLast = FFHRReadCount;
  return result;
}

// The settings as report text; the read is over.
std::string TQX_BaseDevice::fhrResultLocked(const char* logText) {
  // The header "7902; " is put in front of the settings text. Resetting the count and dropping the
  // sender keeps later reports from starting new reads.
  FFHRReadSettings.Update();
  std::string result = "7902; " + FFHRReadSettings.ToString();
  resetFHRRead();
  FFHRSender = nullptr;
  Log(FLogId, std::string("TQX_BaseDevice.Check7902Report ") + logText + result);
  return result;
}

std::string TQX_BaseDevice::Check7902Report(const std::string& BinaryString) {
  std::lock_guard<std::recursive_mutex> lock(FFHRLock);
  Log(FLogId, "TQX_BaseDevice.Check7902Report " + AnsiToHex(BinaryString));
  // An empty return also means "no final report yet", as it does for slices 1 to 3.
  if (BinaryString.empty()) {
    LogError(FLogId, "TQX_BaseDevice.Check7902Report empty report");
    return {};
  }
  FFHRReadSettings.FormatSettings = FormatSettings();
  const uint8_t b = static_cast<uint8_t>(BinaryString[0]);

  if (b >= 1 && b <= kFHRSlices) {
    Log(FLogId, "TQX_BaseDevice.Check7902Report slice=" + IntToText(b));
    SetDelayNextCmdMs(0);
    // Slice 1 clears the settings so that channels from an earlier read do not survive.
    if (b == 1) FFHRReadSettings.Clear();
    // Only complete channel groups within the slice's 103 bytes.
    const size_t usable = std::min(BinaryString.size(), kFHRSliceAnswerBytes);
    // A full 103-byte answer gives 6 groups, while a 40-byte answer gives (40 - 1) / 17 = 2. Bytes
    // past 103 are ignored, and a 1-byte answer fills nothing.
    const size_t groups = (usable - 1) / kFHRChannelBytes;
    for (size_t k = 0; k < groups; ++k) {
      const char* p = BinaryString.data() + 1 + kFHRChannelBytes * k;
      // The channel index is 6 * (b - 1) + k; for slice 3 and k = 2 that is channel 14.
      TFHRChannel& ch = FFHRReadSettings.FHRChannels[static_cast<size_t>(kFHRChannelsPerSlice * (b - 1)) + k];
      ch.ValueA = LeDouble(p);
      ch.ValueB = LeDouble(p + 8);
      ch.Active = p[16] != 0;
    }
    if (b < kFHRSlices) {
      if (FFHRSender) {
        // Setting the count to b makes the next request ask for slice b + 1. Without a sender
        // nothing more is requested.
        FFHRReadCount = b;
        Log(FLogId, "TQX_BaseDevice.Check7902Report next read " + IntToText(b));
        readFHRDataLocked(FFHRSender);
      }
      return {};
    }
    return fhrResultLocked("Result=");
  }

  if (b == kFHRFlashEmpty) {
    // With feature bit 0x4000 set, the count is unchanged, so the same slice is requested again
    // and readFHRDataLocked logs it as a repeat.
    if (FHardFeature.load() & kFeatureFHRRepeatOnEmpty) {
      if (FFHRSender) {
        Log(FLogId, "TQX_BaseDevice.Check7902Report repeat read " + IntToText(FFHRReadCount));
        SetDelayNextCmdMs(0);
        readFHRDataLocked(FFHRSender);
      }
      return {};
    }
    // Without that bit, the empty flash is reported as cleared settings and the read ends.
    FFHRReadSettings.Clear();
    std::string result = fhrResultLocked("empty Flash Result=");
    SetDelayNextCmdMs(0);
    return result;
  }

  std::string result;
  // This branch is reached for first bytes 0 and 5 to 254. It is also reached when everything
  // after the first byte is zero, or when there is only one byte.
  if (BinaryString.find_first_not_of('\0', 1) == std::string::npos) {
    FFHRReadSettings.Clear();
    result = fhrResultLocked("empty FRAM Result=");
  } else {
    result = "7902;";
    // Other answers become a hex dump of 4-byte groups, and the read state is kept. For example,
    // 10 bytes give two groups and the last 2 bytes are not shown.
    for (size_t i = 0; i + 4 <= BinaryString.size(); i += 4)
      result.append(" ").append(AnsiToHex(BinaryString.substr(i, 4)));
    Log(FLogId, "TQX_BaseDevice.Check7902Report Result=" + result);
  }
  SetDelayNextCmdMs(0);
  return result;
}

// ---- Binary capture

bool TQX_BaseDevice::StartSaveBinaryData(const std::string& filename) {
  // Only these device types can start a capture; any other type returns false before any file is
  // touched.
  switch (FDevType.load()) {
    case QX_Serial:
    case QX_HID:
    case QX_CDC:
    case QX_Remote:
    case QX_CAN_Corva:
      break;
    default:
      return false;
  }
  std::lock_guard<std::mutex> lock(FBinLock);
  // The previous capture is closed first, so a failed open leaves no capture running.
  FBinDataStream.reset();
  auto stream = std::make_unique<std::ofstream>(filename, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!stream->is_open()) {
    LogError(FLogId, "TQX_BaseDevice.StartSaveBinaryData failed to open " + filename);
    return false;
  }
  FBinDataStream = std::move(stream);
  // Only the file's own name chooses raw capture, not the folders it lies in.
  const size_t slash = filename.rfind('/');
  // "Raw" is searched case-sensitively only after the last '/'. "/data/Raw/log.bin" gives false,
  // while "/data/x/RawLog.bin" gives true.
  const bool raw = filename.find("Raw", slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
  FBinSaveRawData = raw;
  Log(FLogId, "TQX_BaseDevice.SaveBinaryData to " + filename + ", SaveRawData=" + (raw ? "True" : "False"));
  return true;
}

bool TQX_BaseDevice::StopSaveBinaryData() {
  std::lock_guard<std::mutex> lock(FBinLock);
  // Returns false when no capture is open.
  if (!FBinDataStream) return false;
  Log(FLogId, "TQX_BaseDevice.StopSaveBinaryData");
  FBinDataStream.reset();
  return true;
}

void TQX_BaseDevice::SaveBinaryData(const char* buffer, int count) {
  // A count of zero or below, or a null buffer, returns before locking.
  if (count <= 0 || buffer == nullptr) return;
  std::lock_guard<std::mutex> lock(FBinLock);
  if (!FBinDataStream) return;
  FBinDataStream->write(buffer, count);
  if (!*FBinDataStream) {
    // A full disk would otherwise fail again with every block.
    LogError(FLogId, "TQX_BaseDevice.SaveBinaryData write failed, capture stopped");
    // Closing the stream here makes later calls return at the null check above.
    FBinDataStream.reset();
  }
}
