#pragma once
// What crosses a serial line to a ColdFire or ESP peer, as pure functions:
// the commands the serial device sends itself, how the first bytes tell the
// peer apart, and where an ESP frame read by the serial thread goes. No I/O.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/frames/esp_frame.h"

// Device commands of the serial device (unframed).
std::string SerialOpenCommand();          // $01 $BE: start streaming
std::string SerialHardFeatureRequest();   // $85 'E' 'i' $05: ESP store key 5
std::string SerialDownloadEndCommand();   // $85 $11: end of tools download
std::string SerialStopCommand();          // $85 $60: stop
// $04 's' + address, most significant byte first: the ESP peer repeats its
// reports from that buffer address.
std::string SerialResumeCommand(uint32_t address);

// The last byte ends a serial ColdFire frame ($BD or $BF).
bool SerialEndsWithColdfireEndByte(const std::string& bytes);
// 0-based position of the ESP frame magic in bytes; npos when none.
size_t SerialFindEspMagic(const std::string& bytes);

// Where the serial thread puts one complete ESP frame.
enum class TSerialEspRoute {
  ToolsAnswer,         // payload text into the tools ring
  HardFeatureAnswer,   // "q" answer of older firmware: the word, nothing stored
  HardFeatureReport,   // "q" answer with Opt7019: the whole frame into the receive ring
  Debug,               // "~": logged only
  BufferCleared,       // status 255: the receive ring is cleared
  HardFeatureNvs,      // NVS "i"/5 while the request is outstanding: the word (ring only with Opt7019)
  Report,              // the whole frame into the receive ring
};
// requested: the hardware-feature request is outstanding; oldFirmware: the
// firmware number is below 109.
TSerialEspRoute SerialEspRoute(const TESPFrame& frame, bool requested, bool oldFirmware, bool opt7019);
const char* SerialEspRouteName(TSerialEspRoute route);
