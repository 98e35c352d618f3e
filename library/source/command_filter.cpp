/*
 * Decides whether a caller's command may be sent to the device, using only its bytes and the
 * device context. CheckCommand passes a command whose first byte is $85 to Extended, which
 * switches on the second byte, and any other command to Plain, which switches on the first byte
 * without its top bit. Each returns a verdict, and CheckCommand applies the firmware minimum
 * before the accept or refuse result. BuildLoginCommand puts the two bytes $85 $12 in front of the
 * scrambled login.
 */
#include "library/source/command_filter.h"

#include <cstdint>

#include "core/byte_string.h"
#include "core/login_scramble.h"

namespace {

// Bytes 3-6 (1-based) as a 32-bit address; the caller tested the length.
uint32_t Address(const std::string& c) { return Be32At(c, 2); }

// [first, first + count - 1] lies inside one of the memory ranges.
bool InRanges(uint32_t first, uint32_t count) {
  // Three half-open ranges [start, end). A span passes only if it lies wholly inside one of them.
  static constexpr uint64_t kRanges[3][2] = {{0x0, 0x80000}, {0x20000000, 0x20010000}, {0x30000000, 0x30080000}};
  // 64-bit arithmetic keeps first + count - 1 from wrapping. Count 0 checks first alone. For first
  // 0x7FFF0 and count 0x20, last is 0x8000F, which is not below 0x80000, so the span is refused.
  const uint64_t last = static_cast<uint64_t>(first) + (count == 0 ? 0 : count - 1);
  for (const auto& r : kRanges) {
    if (first >= r[0] && last < r[1]) return true;
  }
  return false;
}

// Both bits 0x0001 and 0x2000 of the hardware features must be set; either bit alone fails.
bool ZebAnd2000(uint32_t hf) { return (hf & 0x0001) && (hf & 0x2000); }
bool Plk(uint32_t hf) { return (hf & 0x0004) != 0; }

constexpr const char* kUnknown = "Ignore unknown command";
constexpr const char* kInvalid = "Ignore invalid command";

// One check's outcome. It is refused with the unknown-command text unless a branch decides
// otherwise, and minFirmware 0 means no firmware minimum.
struct TVerdict {
  bool accepted = false;
  std::string reason = kUnknown;
  int minFirmware = 0;
};

TVerdict Extended(const TCommandContext& ctx, const std::string& c) {
  TVerdict v;
  // The $85 prefix marks the command as extended, so any refusal here is reported as invalid,
  // including a second byte that is not listed.
  v.reason = kInvalid;
  if (c.size() < 2) return v;
  const size_t n = c.size();
  auto len = [&](size_t lo, size_t hi) { return n >= lo && n <= hi; };
  switch (ByteAt(c, 1)) {
    case 0x10: case 0x11: case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x30: case 0x32: case 0x38:
    case 0x50: case 0x51: case 0x52: case 0x60:
      v.accepted = n == 2;
      break;
    case 0x12:
      v.accepted = n == 10;
      break;
    case 0x20:
      // Six bytes precede the data, so the n - 6 bytes after the address must fit a range: n = 10
      // checks four bytes.
      v.accepted = len(7, 127) && InRanges(Address(c), static_cast<uint32_t>(n - 6));
      break;
    case 0x21:
      v.accepted = n == 14;
      v.minFirmware = 19;
      break;
    case 0x22:
      v.accepted = len(3, 127);
      v.minFirmware = 19;
      break;
    case 0x23:
      // The firmware minimum is set only when the length fits, so a command of the wrong length is
      // reported as invalid, not as a firmware problem.
      if (len(7, 127)) {
        v.minFirmware = 62;
        const uint32_t a = Address(c);
        v.accepted = a < 0x800 || a == 0x7E000;
      }
      break;
    case 0x39:
      v.accepted = n == 6;
      break;
    case 0x3A: case 0x3B: case 0x3C: case 0x3D:
      v.accepted = n == 10;
      break;
    case 0x3E:
      v.accepted = len(10, 127);
      break;
    case 0x40:
      // Byte 7 is the count, at most $80, and the span from the address must fit a range.
      v.accepted = n == 7 && ByteAt(c, 6) <= 0x80 && InRanges(Address(c), ByteAt(c, 6));
      break;
    case 0x41:
      v.accepted = n == 2;
      v.minFirmware = 19;
      break;
    case 0x42:
      v.accepted = n == 3 && ByteAt(c, 2) == 1;
      v.minFirmware = 45;
      break;
    case 0x43:
      if (n == 7) {
        v.minFirmware = 62;
        // Here the count must be exactly $80 and the address below $800.
        v.accepted = ByteAt(c, 6) == 0x80 && Address(c) < 0x800;
      }
      break;
    case 0x44:
      v.accepted = n == 3;
      v.minFirmware = 73;
      break;
    case 0x45:
      v.accepted = n == 4;
      break;
    case 0x48:
      v.accepted = n == 11 && ByteAt(c, 2) >= 1 && ByteAt(c, 2) <= 10;
      break;
    case 0x49:
      v.accepted = n == 3 && ByteAt(c, 2) >= 1 && ByteAt(c, 2) <= 10;
      break;
    case 0x72: case 0x80:
      v.accepted = n == 3;
      break;
    case 0x73:
      v.accepted = n == 6 && Address(c) >= 0x30000000 && Address(c) < 0x30080000;
      break;
    default:
      break;
  }
  (void)ctx;
  return v;
}

TVerdict Plain(const TCommandContext& ctx, const std::string& c) {
  TVerdict v;
  // The top bit is masked off, so $81 is checked like $01. A $85 command never reaches this
  // function.
  const uint8_t code = ByteAt(c, 0) & 0x7F;
  const size_t n = c.size();
  const bool esp = ctx.PeerType == ptESP;
  // Accepts only the exact length and turns the reason to invalid otherwise. Branches whose
  // hardware condition fails never call it, so they keep the unknown text.
  auto length = [&](size_t want) {
    v.accepted = n == want;
    if (!v.accepted) v.reason = kInvalid;
  };
  if ((code == 0x00 || code == 0x01 || code == 0x0A || code == 0x0F) || (code >= 0x20 && code <= 0x2D) ||
      (code >= 0x30 && code <= 0x3B) || (code >= 0x40 && code <= 0x45) || (code >= 0x50 && code <= 0x5F)) {
    length(1);
  } else if (code == 0x02 || code == 0x05 || code == 0x03) {
    // An ESP peer refuses these three codes whatever their length.
    if (esp) {
      v.reason = "ZEB2: Command not supported";
    } else if (code == 0x03) {
      length(2);
      if (v.accepted && (ByteAt(c, 1) < 1 || ByteAt(c, 1) > 4)) {
        v.accepted = false;
        v.reason = kInvalid;
      }
    } else {
      length(1);
    }
  } else if (code == 0x08 || code == 0x09 || code == 0x0B || code == 0x0C || code == 0x0D ||
             (code >= 0x15 && code <= 0x1F) || code == 0x47) {
    if (ZebAnd2000(ctx.HardFeature)) length(1);
  } else if (code == 0x0E) {
    if (ZebAnd2000(ctx.HardFeature) || esp) length(1);
  } else if (code == 0x10) {
    // A file device with no hardware features, or one with bit 0x0004, takes four bytes. The
    // two-bit combination takes one byte.
    if (ctx.HardFeature == 0 && (ctx.DevType == QX_BinFile || ctx.DevType == QX_TxtFile)) {
      length(4);
    } else if (Plk(ctx.HardFeature)) {
      length(4);
    } else if (ZebAnd2000(ctx.HardFeature)) {
      length(1);
    }
  } else if (code >= 0x11 && code <= 0x14) {
    if (Plk(ctx.HardFeature) || ZebAnd2000(ctx.HardFeature)) length(1);
  } else if (code == 0x3F) {
    length(2);
    if (v.accepted && (ByteAt(c, 1) < 0x0C || ByteAt(c, 1) > 0x17)) {
      v.accepted = false;
      v.reason = kInvalid;
    }
  } else if (code == 0x46) {
    if (ctx.OptRawData) {
      length(1);
    } else {
      v.reason = "Mode raw data not supported";
    }
  } else if (code == 0x60) {
    // Whatever the peer: a device below the minimum hears of its firmware.
    v.minFirmware = 114;
    // Only an ESP peer is accepted, at five bytes. Any other peer gets the unknown text, unless
    // the firmware text comes first.
    if (esp) length(5);
  }
  return v;
}

}  // namespace

std::optional<std::string> CheckCommand(const TCommandContext& ctx, const std::string& cmd) {
  if (cmd.empty()) return std::string(kUnknown);
  TVerdict v;
  if (static_cast<uint8_t>(cmd[0]) == 0x85) {
    // A serial connection to a ptColdfire peer refuses every extended command before its bytes are
    // checked.
    if (ctx.DevType == QX_Serial && ctx.PeerType == ptColdfire) return std::string("Serial connection: Command not supported");
    v = Extended(ctx, cmd);
  } else {
    v = Plain(ctx, cmd);
  }
  // The firmware rule comes before acceptance, so a command that has a minimum gets this text even
  // when its bytes are also wrong. Version 0 skips the rule. At -1, before a version report, 19 >
  // -1 holds, so every command carrying a minimum is refused.
  if (v.minFirmware > 0 && ctx.FirmwareVersion != 0 && v.minFirmware > ctx.FirmwareVersion)
    return "Command not supported, Firmware < " + std::to_string(v.minFirmware);
  if (v.accepted) return std::nullopt;
  return v.reason;
}

std::string BuildLoginCommand(uint32_t Password, uint32_t random31) {
  // The explicit length 2 keeps both prefix bytes, including $85, in the string.
  return std::string("\x85\x12", 2) + ScrambleLogin(Password, random31);
}
