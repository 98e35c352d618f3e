#pragma once
// The serial ports of this computer, as udev knows them: every tty node that
// sits on real hardware (USB serial adapters and CDC ports, PCI and
// on-board UARTs). Virtual terminals, pseudo-terminals and the legacy 8250
// placeholders the kernel creates for UARTs that may not exist (ttyS* on the
// "platform" bus with no port behind them) are left out. Nothing is opened.
#include <string>
#include <vector>

namespace platform {

// tty base names ("ttyUSB0", "ttyACM0", "ttyS0"), sorted. On a udev failure
// errorText says what failed and the result is false; names found before the
// failure stay in the list.
bool EnumerateSerialPorts(std::vector<std::string>& names, std::string& errorText);

}  // namespace platform
