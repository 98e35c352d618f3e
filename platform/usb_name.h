#pragma once
// The USB name of a device: "VID_%04X&PID_%04X#" + serial number with every
// blank turned into "_" (upper-case hexadecimal). One function, used by
// discovery, the hot-plug monitor, the transports and the engine, so names
// from every source compare whole and exactly.
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

inline std::string UsbName(uint16_t vendorId, uint16_t productId, const std::string& serialNumber) {
  char head[32];
  std::snprintf(head, sizeof head, "VID_%04X&PID_%04X#", unsigned(vendorId), unsigned(productId));
  std::string name = head;
  name.reserve(name.size() + serialNumber.size());
  for (char c : serialNumber) name += c == ' ' ? '_' : c;
  return name;
}

}  // namespace platform
