#pragma once
// The login string of a network device and the hexadecimal inputs of the
// small dialogs.
//
// The login string is 8 bytes: the password's four bytes XOR kLoginMask and
// four random bytes, at the fixed positions of tool_constants.h. It protects
// nothing against someone who sees one login (the mask is fixed, there is no
// challenge); it is kept for the devices' sake, held only in memory and
// masked in every hex dump (core/redact.h).
#include <cstdint>
#include <string>

namespace tool {

// 8 bytes (any value, 0x00 included) from the password and a random number.
std::string MakeLoginString(uint32_t password, uint32_t random);
// The password back from a login string; false unless it has 8 bytes.
bool DecodeLoginString(const std::string& login, uint32_t& password);

// 1 to 8 hexadecimal digits into value. Otherwise false with the
// conversion's error text ("'$" + text + "' is not a valid integer value").
bool ParseHexInput(const std::string& text, uint32_t& value, std::string& errorText);

// The devices' default password of a serial number.
uint32_t DefaultPassword(uint32_t serialNumber);

}  // namespace tool
