/*
 * Lists serial ports by walking the entries under /sys/class/tty, keeping those with a device link
 * and, for ttyS names, a nonzero UART type. The names come back sorted, and err is set only when
 * the directory cannot be opened.
 */
#include "platform/serial_ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace platform {

std::vector<std::string> ListSerialPorts(std::string& err) {
  namespace fs = std::filesystem;
  err.clear();
  std::vector<std::string> ports;
  std::error_code ec;
  fs::directory_iterator it("/sys/class/tty", ec);
  if (ec) {
    err = "/sys/class/tty: " + ec.message();
    return ports;
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // An error from exists counts as absent, and the entry is skipped without being reported.
    if (!fs::exists(entry.path() / "device", ec)) continue;
    if (name.rfind("ttyS", 0) == 0) {
      // Legacy UART slots the kernel lists without hardware have type 0.
      std::ifstream type(entry.path() / "type");
      int t = 0;
      if (!(type >> t) || t == 0) continue;
    }
    ports.push_back(name);
  }
  // The sort is plain string order, so "ttyS10" comes before "ttyS2".
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace platform
