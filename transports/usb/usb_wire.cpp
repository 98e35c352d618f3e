/*
 * Builds the unframed byte commands for the maker's devices, and wraps each command in its
 * one-byte length frame. It also classifies a framed command after it goes out, so the port thread
 * knows whether to switch user, expect silence or pause. The rule predicates read the bytes at
 * offsets 1 and 2, past the length byte, through toolsPair. EspCutFrame performs one step per
 * call: the caller drops, waits for more bytes or takes a frame as told, then calls again on what
 * remains.
 */
#include "transports/usb/usb_wire.h"

#include <algorithm>

#include "core/byte_string.h"
#include "core/frames/cdc_block.h"
#include "core/log/redact.h"
#include "core/wire_constants.h"

namespace {

// The comparison length is clipped to the shorter of the tail and the magic, so a tail of k bytes
// is matched against the first k magic bytes. Callers keep at <= data.size(), so the subtraction
// cannot wrap.
bool isMagicPrefix(const std::string& data, size_t at) {
  const size_t n = std::min(data.size() - at, kEspMagic.size());
  return data.compare(at, n, kEspMagic.data(), n) == 0;
}

}  // namespace

// --- Commands -------------------------------------------------------------------

std::string UsbToolsStartCommand() { return std::string("\x85\x10", 2); }
std::string UsbEndOfDownloadCommand() { return std::string("\x85\x11", 2); }
std::string UsbStopCommand() { return std::string("\x85\x60", 2); }
std::string UsbResetCommand() { return std::string("\x85P", 2); }
std::string UsbHardFeatureRequest() { return std::string("\x85" "Ei\x05", 4); }

std::string UsbStreamStartCommand(uint8_t userID) {
  std::string cmd(1, static_cast<char>(kUsbCmdStart));
  // Slots 1..4 go out as 0..3. Any other value, including the default 255, sends $BE alone.
  if (userID >= 1 && userID <= 4) cmd.push_back(static_cast<char>(userID - 1));
  return cmd;
}

std::string UsbStartCommand(TQX_DeviceType devType, TQX_PeerType peer, bool contextTool, uint8_t userID,
                            bool bootLoader) {
  if (devType != QX_CDC) {
    if (contextTool) return UsbToolsStartCommand();
    // An empty string means no command at all.
    return bootLoader ? std::string() : std::string(1, '\x01');
  }
  // An ESP peer in tools mode still gets the stream start here.
  if (contextTool && peer != ptESP) return UsbToolsStartCommand();
  return UsbStreamStartCommand(userID);
}

TUsbResume UsbResumeCommand(const TUsbResumeState& st) {
  // For CDC, the slot the device assigned wins over the slot asked for at open. Non-CDC devices
  // fall back to UsbStartCommand without tools mode.
  auto startCommand = [&] {
    if (st.devType != QX_CDC) return UsbStartCommand(st.devType, st.peer, false, st.userID, st.bootLoader);
    if (st.cfUserID >= 1 && st.cfUserID <= 4) return UsbStreamStartCommand(st.cfUserID);
    return UsbStreamStartCommand(st.userID);
  };
  // The order of these checks is the priority, so a reconnected state ignores repeatAddr and
  // receivedSec.
  if (st.reconnected) return {TUsbResumeRule::Reconnected, startCommand()};
  if (st.repeatAddr != 0) {
    std::string cmd;
    if (st.peer == ptESP) {
      if (st.slave) return {TUsbResumeRule::EspSlave, {}};
      cmd = std::string("\x04s", 2);
    } else {
      char c = 't';
      // Firmware below 64 always gets 's'. Otherwise assigned slot 3, for example, gives 't' + 2 =
      // 'v'.
      if (st.firmware < 64)
        c = 's';
      else if (st.cfUserID >= 1 && st.cfUserID <= 4)
        c = static_cast<char>('t' + st.cfUserID - 1);
      cmd = std::string(1, '\x85') + c;
    }
    // The address is appended most significant byte first: 0x00012345 becomes 00 01 23 45.
    for (int shift = 24; shift >= 0; shift -= 8) cmd.push_back(static_cast<char>((st.repeatAddr >> shift) & 0xFFu));
    return {TUsbResumeRule::RepeatAddress, cmd};
  }
  if (st.receivedSec != 0 && st.peer != ptESP)
    return {TUsbResumeRule::Seconds, std::string(1, '\x85') + 'r' + static_cast<char>(st.receivedSec & 0xFFu)};
  if (st.tools) return {TUsbResumeRule::Tools, UsbToolsStartCommand()};
  return {TUsbResumeRule::Start, startCommand()};
}

std::string UsbUserSwitchCommand(int slot) {
  // The leading $02 is the length byte for the two bytes that follow, so this result is already
  // framed.
  std::string cmd("\x02\x85", 2);
  // Slot 1 gives byte 40 ($28), and slot 4 gives 43.
  cmd.push_back(static_cast<char>(slot + 39));
  return cmd;
}

// --- Framing ----------------------------------------------------------------------

bool UsbFrameCommand(const std::string& command, std::string& framed, std::string& errorText) {
  // Both outputs are cleared first, so a refused command leaves framed empty.
  framed.clear();
  errorText.clear();
  if (command.size() > kUsbMaxCommandLength) {
    errorText = "CMD too long (" + std::to_string(command.size()) + ")";
    return false;
  }
  framed.reserve(command.size() + 1);
  // The size check above keeps the length within one byte. An empty command frames to the single
  // byte $00.
  framed.push_back(static_cast<char>(command.size()));
  framed += command;
  return true;
}

// --- Rules ------------------------------------------------------------------------------

uint8_t UsbCommandByte(const std::string& framed) { return ByteAt(framed, 1); }

// The start command $BE falls inside $BC..$BF and is excluded, while $80 and $81 count.
bool IsStreamCommandByte(uint8_t c) { return c >= 0x80 && c != kUsbCmdTools && (c < 0xBC || c > 0xBF); }

bool IsVersionCommand(const std::string& command) {
  const uint8_t c = ByteAt(command, 0);
  // The empty test keeps an empty command from being judged by whatever ByteAt returns past the
  // end.
  return !command.empty() && (c == 0x01 || c == 0x80 || c == 0x81);
}

static bool toolsPair(const std::string& framed, uint8_t second) {
  // Three bytes are needed for the length byte, the $85 prefix and the second byte.
  return framed.size() >= 3 && ByteAt(framed, 1) == kUsbCmdTools && ByteAt(framed, 2) == second;
}

// $85 $60 also satisfies UsbNeedsUserSwitch, so a stop is sent only after selecting the slot.
bool UsbIsStopOrReset(const std::string& framed) { return toolsPair(framed, 0x60) || toolsPair(framed, 'P'); }

bool UsbExpectsSilence(const std::string& framed) { return toolsPair(framed, '0') || toolsPair(framed, 'P'); }

bool UsbNeedsUserSwitch(const std::string& framed) {
  return toolsPair(framed, 't') || toolsPair(framed, 'u') || toolsPair(framed, 'v') || toolsPair(framed, 'w') ||
         toolsPair(framed, 0x60);
}

bool UsbIsEspResume(const std::string& framed) {
  return framed.size() >= 3 && ByteAt(framed, 1) == 0x04 && ByteAt(framed, 2) == 's';
}

// A framed string holding only its length byte is never a tools command.
bool UsbIsToolsCommand(const std::string& framed) { return framed.size() > 1 && IsToolsCommand(framed.substr(1)); }

TUsbCommandDelay UsbDelayAfterCommand(const std::string& framed, bool espPeer) {
  const uint8_t c = UsbCommandByte(framed);
  // The FRAM and NVS rules come before the peer test, so they apply to ColdFire and ESP peers
  // alike. Non-ESP commands matching neither get a zero delay.
  if (toolsPair(framed, '#') || toolsPair(framed, 'C') || (framed.size() >= 2 && (c == 0x02 || c == 0x03)))
    return {20, "QX_UsbThread.SendCommandIntern: FRAM access -> delay next command"};
  if (toolsPair(framed, '%')) return {30, "QX_UsbThread.SendCommandIntern: NVS access -> delay next command"};
  if (espPeer) {
    if (UsbIsEspResume(framed)) return {1000, "QX_UsbThread.SendCommandIntern: ESP repeat addr -> delay next command"};
    if (toolsPair(framed, '2')) return {50, "QX_UsbThread.SendCommandIntern: switch partition -> delay next command"};
    return {5, "QX_UsbThread.SendCommandIntern: ESP -> delay next command"};
  }
  return {};
}

// --- Hex for logs -------------------------------------------------------------------

std::string UsbLogText(const std::string& deviceText) {
  // Both nibble indexes fall in 0..15. For example, ESC (0x1B) becomes "\x1B", while bytes of 0x80
  // and above pass through unchanged.
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(deviceText.size());
  for (char ch : deviceText) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// --- ColdFire block payloads -------------------------------------------------

bool IsTooManyUsersAnswer(const std::string& data) {
  // The cheap size test runs first. "Too Many" may stand anywhere in the data.
  if (data.size() != 21 && data.size() != 37) return false;
  return ByteAt(data, 2) == 0x7F && ByteAt(data, 3) == 0xFA && data.find("Too Many") != std::string::npos;
}

// --- ESP frames ----------------------------------------------------------------------

bool EspHardFeatureWord(const TESPFrame& frame, uint32_t& word) {
  const std::string p = ESPFramePayloadText(frame);
  // On a short payload, word is left untouched.
  if (p.size() < 4) return false;
  word = Le32At(p, 0);
  return true;
}

bool EspFrameIsSecret(const TESPFrame& frame) {
  return IsNVSFrame(frame) && ESPFrameNVSId(frame) == 'i' && ESPFrameNVSIndexByte(frame) == 1;
}

std::string EspFrameLogText(const TESPFrame& frame, bool opt7019, bool secret) {
  // The secret flag forces masking even when the frame itself is not an NVS password frame.
  if (!secret && !EspFrameIsSecret(frame)) return ESPFrameText(frame, opt7019);
  return ESPFrameHeaderText(frame, opt7019) + " Values: " + kRedactionMask;
}

std::string EspFrameLogLine(const TESPFrame& frame, bool secret) {
  if (!secret && !EspFrameIsSecret(frame)) return ESPFrameLine(frame);
  const std::string line = ESPFrameLine(frame);
  const std::string values = ESPFrameToAnsi(frame).substr(kEspHeaderSize);
  const std::string valuesHex = AnsiToHex(values);
  // When the line ends with the hex of the values, only that suffix is replaced by the mask.
  if (!valuesHex.empty() && line.size() >= valuesHex.size() &&
      line.compare(line.size() - valuesHex.size(), valuesHex.size(), valuesHex) == 0)
    return line.substr(0, line.size() - valuesHex.size()) + kRedactionMask;
  // Otherwise the line is rebuilt from the header alone, with zero values, so no value byte can
  // reach the log.
  TESPFrame header = frame;
  header.ValueCount = 0;
  return ESPFrameLine(header) + kRedactionMask;
}

TEspCut EspCutFrame(const std::string& data, bool reconnected) {
  TEspCut cut;
  const size_t magicAt = data.find(kEspMagic.data(), 0, kEspMagic.size());
  if (magicAt == std::string::npos) {
    // Keep a tail that may be the start of a magic cut by the read.
    size_t keep = 0;
    // The longest partial magic is tried first, down to one byte. Empty data skips the loop, and
    // keep = 0 equals its size, so it waits below.
    for (size_t k = std::min(data.size(), kEspMagic.size() - 1); k > 0; --k)
      if (isMagicPrefix(data, data.size() - k)) {
        keep = k;
        break;
      }
    // The whole buffer may be the start of a magic, so nothing is dropped.
    if (keep == data.size()) {
      cut.need = kEspHeaderSize;
      return cut;
    }
    cut.kind = TEspCutKind::NoMagic;
    cut.drop = data.size() - keep;
    return cut;
  }
  // The next call then finds the magic at offset 0.
  if (magicAt > 0) {
    cut.kind = TEspCutKind::SkipToMagic;
    cut.drop = magicAt;
    return cut;
  }
  if (data.size() < kEspHeaderSize) {
    cut.need = kEspHeaderSize;
    return cut;
  }
  // The first parse runs when only a header's worth of bytes is certain and supplies ESPFrameSize.
  // The second parse runs once the whole frame is present.
  if (!ESPFrameFromAnsi(cut.frame, data, true)) {
    cut.kind = TEspCutKind::BadHeader;
    cut.drop = kEspHeaderSize;
    return cut;
  }
  if (reconnected && HasESPMagicAt8(data)) {
    cut.kind = TEspCutKind::DoubledHeader;
    // Dropping 8 bytes brings the second magic to the front of the buffer.
    cut.drop = 8;
    return cut;
  }
  const size_t size = static_cast<size_t>(ESPFrameSize(cut.frame));
  if (data.size() < size) {
    cut.need = size;
    return cut;
  }
  if (!ESPFrameFromAnsi(cut.frame, data, false)) {
    cut.kind = TEspCutKind::BadHeader;
    cut.drop = kEspHeaderSize;
    return cut;
  }
  if (reconnected) {
    if (const int k = FindMagicInValues(cut.frame); k > 0) {
      cut.kind = TEspCutKind::MagicInValues;
      cut.valueIndex = k;
      // valueIndex is 1-based, so k = 1 drops only the header and k = 3 drops the header plus two
      // values, leaving the magic first.
      cut.drop = kEspHeaderSize + static_cast<size_t>(k - 1) * kEspValueSize;
      return cut;
    }
  }
  cut.kind = TEspCutKind::Frame;
  // The caller removes size bytes and uses frame.
  cut.size = size;
  return cut;
}
