#include "tool/ui/login_string.h"

#include "core/report_device_text.h"
#include "tool/ui/tool_constants.h"

namespace tool {

std::string MakeLoginString(uint32_t password, uint32_t random) {
  std::string s(8, '\0');
  const uint32_t masked = password ^ kLoginMask;
  for (int i = 0; i < 4; ++i) {
    s[static_cast<size_t>(kLoginPasswordPos[i])] = static_cast<char>(masked >> (8 * i));
    s[static_cast<size_t>(kLoginRandomPos[i])] = static_cast<char>(random >> (8 * i));
  }
  return s;
}

bool DecodeLoginString(const std::string& login, uint32_t& password) {
  if (login.size() != 8) return false;
  uint32_t masked = 0;
  for (int i = 0; i < 4; ++i)
    masked |= uint32_t{static_cast<uint8_t>(login[static_cast<size_t>(kLoginPasswordPos[i])])} << (8 * i);
  password = masked ^ kLoginMask;
  return true;
}

bool ParseHexInput(const std::string& text, uint32_t& value, std::string& errorText) {
  if (report_text::ParseHex32(text, value)) return true;
  errorText = "'$" + text + "' is not a valid integer value";
  return false;
}

uint32_t DefaultPassword(uint32_t serialNumber) { return (serialNumber & 0xFFFFu) + kDefaultPasswordConstant; }

}  // namespace tool
