#pragma once
// The USB name of a device: "VID_%04X&PID_%04X#" + serial number
// (upper-case hexadecimal). One function, used by discovery, the hot-plug
// monitor, the transports and the engine, so names from every source compare
// whole and exactly.
//
// The serial goes in as udev writes it into ID_SERIAL_SHORT, the only serial
// a removal still carries once sysfs is gone: blanks at both ends dropped,
// every run of blanks one "_", every other character outside letters, digits
// and "#+-.:=@_" a "_" ("\x" stays), and no serial at all when it holds a
// control, non-ASCII or "," byte. Both the serial read from sysfs and udev's
// own then give the same name, and a single blank still becomes "_".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

inline std::string UdevSerialText(const std::string& serial) {
  for (char c : serial) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7F || c == ',') return {};
  }
  std::string out;
  out.reserve(serial.size());
  bool blank = false;
  for (char c : serial) {
    if (c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += '_';
    blank = false;
    out += c;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\\' && i + 1 < out.size() && out[i + 1] == 'x') {
      ++i;
      continue;
    }
    const bool kept = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      std::strchr("#+-.:=@_", c) != nullptr;
    if (!kept) out[i] = '_';
  }
  return out;
}

inline std::string UsbName(uint16_t vendorId, uint16_t productId, const std::string& serialNumber) {
  char head[32];
  std::snprintf(head, sizeof head, "VID_%04X&PID_%04X#", unsigned(vendorId), unsigned(productId));
  return head + UdevSerialText(serialNumber);
}

}  // namespace platform
