#pragma once
// The serial ports of this computer, as tty base names ("ttyS0", "ttyUSB0",
// "ttyACM0"): every tty with a device behind it; a built-in "ttyS" port only
// when the kernel knows its UART type.
#include <string>
#include <vector>

namespace platform {

// err is empty on success, else why the list could not be read.
std::vector<std::string> ListSerialPorts(std::string& err);

}  // namespace platform
