#pragma once
// The hexadecimal inputs of the small dialogs and the devices' default
// password. The login string itself is core/login_scramble.h.
#include <cstdint>
#include <string>

namespace tool {

// 1 to 8 hexadecimal digits into value. Otherwise false with the
// conversion's error text ("'$" + text + "' is not a valid integer value").
bool ParseHexInput(const std::string& text, uint32_t& value, std::string& errorText);

// The devices' default password of a serial number.
uint32_t DefaultPassword(uint32_t serialNumber);

}  // namespace tool
