/*
 * Validates one host command and records what it asks for. A single byte is split into a command
 * group (high nibble) and an argument (low nibble); a longer command is chosen by its first byte.
 * Each check either stores values and raises read-once flags and returns true, or goes through
 * refuse, which sets QX_CmdIgnored with a message and returns false before anything is stored.
 */
#include "library/devices/simulated/command_interpreter.h"

#include "core/log/log.h"
#include "core/log/redact.h"
#include "core/wire_constants.h"

namespace {

constexpr const char* kUnknown = "Unknown command ";

}  // namespace

TQX_CommandInterpreter::TQX_CommandInterpreter(int aLogId) : FLogId(aLogId) {}

bool TQX_CommandInterpreter::refuse(const char* reason, const std::string& Data) {
  FErrorCode = QX_CmdIgnored;
  // Each reason ends in a space, so the hex text follows it directly.
  FErrorMessage = reason + RedactedCommandHex(Data);
  return false;
}

bool TQX_CommandInterpreter::CheckCommand(const std::string& Data) {
  // Clearing first means ErrorCode and ErrorMessage describe only the latest call.
  FErrorCode = QX_No_Err;
  FErrorMessage.clear();
  if (Data.empty()) {
    LogError(FLogId, "TQX_CommandInterpreter.CheckCommand: no command");
    return refuse("command missing", Data);
  }
  return Data.size() == 1 ? checkSingleByte(Data) : checkMultiByte(Data);
}

bool TQX_CommandInterpreter::checkSingleByte(const std::string& Data) {
  uint8_t b = static_cast<uint8_t>(Data[0]);
  // A lone $85 is refused before bit 7 is stripped; otherwise it would become $05, an accepted
  // no-op.
  if (b == 0x85) return refuse(kUnknown, Data);
  // Bit 7 asks the device to clear its output buffer as well; it is applied
  // only once the command itself is accepted.
  const bool clear = b > 0x7F;
  // Example: $A3 sets clear, leaves $23, so group 2 and argument 3 select measuring interval 3.
  // After masking, the group is 0 to 7, and every group is handled below.
  b &= 0x7F;
  const uint8_t low = b & 0x0F;
  switch (b >> 4) {
    case 0x0:
      switch (low) {
        case 0x00:
        case 0x05:
          break;
        case 0x01:
          FVersionCmd = true;
          break;
        case 0x02:
          FGetCalibCmd = true;
          break;
        case 0x0A:
          FResetPhaseDiffCmd = true;
          break;
        case 0x0F:
          FReSyncCmd = true;
          break;
        default:
          return refuse(kUnknown, Data);
      }
      break;
    case 0x1:
    // Groups 1, 6 and 7 are accepted with no effect beyond the optional buffer clear.
    case 0x6:
    case 0x7:
      break;
    case 0x2:
      // The argument indexes kMeasuringIntervalMs, so it must be below the table size.
      if (low >= kMeasuringIntervalCount) return refuse(kUnknown, Data);
      FRate = low;
      FInterval = kMeasuringIntervalMs[low];
      FIntervalCmd = true;
      break;
    case 0x3:
      if (low >= 12) return refuse(kUnknown, Data);
      // Argument 0 means 24 channels, and 1 to 11 are taken literally. Arguments 12 to 15 are
      // refused; the two-byte $3F command covers 12 to 23.
      FChannelCount = low == 0 ? 24 : low;
      FChannelCountCmd = true;
      break;
    case 0x4:
      if (low > 6) return refuse(kUnknown, Data);
      FMode = low;
      FModeCmd = true;
      break;
    case 0x5:
      // Only $50, $5E and $5F are valid, mapping to scrambler 0, 1 and 2.
      if (low == 0x0)
        FScrambler = 0;
      else if (low == 0xE)
        FScrambler = 1;
      else if (low == 0xF)
        FScrambler = 2;
      else
        return refuse("Unsupported scrambler command ", Data);
      FScramblerCmd = true;
      break;
  }
  // The buffer clear is set last, so a refused command never raises it.
  if (clear) FClearBuffer = true;
  return true;
}

bool TQX_CommandInterpreter::checkMultiByte(const std::string& Data) {
  // Every command reaching this point has at least two bytes, so byteAt(1) is always in range.
  auto byteAt = [&](size_t i) { return static_cast<uint8_t>(Data[i]); };
  switch (byteAt(0)) {
    case 0x03: {
      const uint8_t n = byteAt(1);
      if (n < 1 || n > 4) return refuse(kUnknown, Data);
      FFHRBlock = n;
      FGetFHRCmd = true;
      return true;
    }
    case 0x10:
      if (Data.size() != 4) return refuse(kUnknown, Data);
      // Three bytes are read most significant first into a 24-bit value; for example, $10 $01 $02
      // $03 gives 0x010203.
      FDAC = byteAt(1) << 16 | byteAt(2) << 8 | byteAt(3);
      FSetDACCmd = true;
      return true;
    case 0x3F: {
      const uint8_t n = byteAt(1);
      if (n < 12 || n > 23) return refuse(kUnknown, Data);
      FChannelCount = n;
      FChannelCountCmd = true;
      return true;
    }
    case 0x85: {
      if (byteAt(1) != '#') return refuse("Unsupported command ", Data);
      // The all-ones start value fails the range check, so any length other than kFRAMWriteLength
      // is refused.
      uint32_t address = 0xFFFFFFFFu;
      if (Data.size() == kFRAMWriteLength)
        address = static_cast<uint32_t>(byteAt(2)) << 24 | static_cast<uint32_t>(byteAt(3)) << 16 |
                  static_cast<uint32_t>(byteAt(4)) << 8 | byteAt(5);
      if (address < kFRAMAddressFirst || address > kFRAMAddressLast) return refuse(kUnknown, Data);
      // The address is mapped to an image offset: 0x7E000 + 0x2000 = 0x80000, masked to 0.
      // Likewise 0x7E080 gives 0x80, and 0x7E200 gives 0x200 (512).
      FFRAMAdr = static_cast<uint16_t>((address + 0x2000) & 0xFFFF);
      // The 128 data bytes start after the six header bytes ($85, '#' and four address bytes).
      FFRAMContent = Data.substr(6, kFRAMBlockSize);
      FWriteFRAMCmd = true;
      return true;
    }
    default:
      return refuse(kUnknown, Data);
  }
}
