/*
 * Builds the serial device's fixed commands as raw byte strings, recognises a ColdFire frame by
 * its last byte and an ESP frame by its magic, and decides where a complete ESP frame read by the
 * serial thread should go. Each function is pure and keeps no state between calls.
 */
#include "library/devices/serial/serial_wire.h"

#include "core/byte_string.h"
#include "core/wire_constants.h"

std::string SerialOpenCommand() { return std::string("\x01\xBE", 2); }
std::string SerialHardFeatureRequest() { return std::string("\x85\x45\x69\x05", 4); }
std::string SerialDownloadEndCommand() { return std::string("\x85\x11", 2); }
std::string SerialStopCommand() { return std::string("\x85\x60", 2); }

// The two-byte prefix is followed by the four address bytes from CardinalToBytesBE, so the command
// is always six bytes.
std::string SerialResumeCommand(uint32_t address) { return std::string("\x04s", 2) + CardinalToBytesBE(address); }

bool SerialEndsWithColdfireEndByte(const std::string& bytes) {
  // The empty case is checked first because back() on an empty string is undefined.
  if (bytes.empty()) return false;
  const uint8_t last = static_cast<uint8_t>(bytes.back());
  return last == kLegacyEndByte || last == kLegacyAltEndByte;
}

// The pointer-and-count overload of find compares the whole magic, including any zero byte it may
// hold.
size_t SerialFindEspMagic(const std::string& bytes) { return bytes.find(kEspMagic.data(), 0, kEspMagic.size()); }

// The order of the tests decides the route. Q/V frames are tested first, and a Q frame is a
// hardware-feature answer only while the request is outstanding on old firmware. An unrequested Q
// frame therefore goes to ToolsAnswer, and any frame matching no test becomes Report.
TSerialEspRoute SerialEspRoute(const TESPFrame& frame, bool requested, bool oldFirmware, bool opt7019) {
  if (IsFrameQorV(frame)) {
    if (IsFrameQ(frame) && requested && oldFirmware)
      return opt7019 ? TSerialEspRoute::HardFeatureReport : TSerialEspRoute::HardFeatureAnswer;
    return TSerialEspRoute::ToolsAnswer;
  }
  if (IsNVSFrame(frame) && ESPFrameNVSId(frame) != kEspNvsIdB && !requested) return TSerialEspRoute::ToolsAnswer;
  if (IsFrameTilde(frame)) return TSerialEspRoute::Debug;
  if (IsStatusFrameFF(frame)) return TSerialEspRoute::BufferCleared;
  if (requested && IsNVSFrameI5(frame)) return TSerialEspRoute::HardFeatureNvs;
  return TSerialEspRoute::Report;
}

const char* SerialEspRouteName(TSerialEspRoute route) {
  switch (route) {
    case TSerialEspRoute::ToolsAnswer: return "ToolsAnswer";
    case TSerialEspRoute::HardFeatureAnswer: return "HardFeatureAnswer";
    case TSerialEspRoute::HardFeatureReport: return "HardFeatureReport";
    case TSerialEspRoute::Debug: return "Debug";
    case TSerialEspRoute::BufferCleared: return "BufferCleared";
    case TSerialEspRoute::HardFeatureNvs: return "HardFeatureNvs";
    case TSerialEspRoute::Report: return "Report";
  }
  // This is reached only for a value outside the listed enumerators, such as a cast integer.
  return "Report";
}
