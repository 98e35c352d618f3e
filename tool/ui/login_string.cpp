/*
 * Parses the small dialogs' hex inputs with a readable error text and derives a device's default
 * password from its serial number.
 */
#include "tool/ui/login_string.h"

#include "core/number_text.h"
#include "tool/ui/tool_constants.h"

namespace tool {

bool ParseHexInput(const std::string& text, uint32_t& value, std::string& errorText) {
  if (ParseHex32(text, value)) return true;
  errorText = "'$" + text + "' is not a valid integer value";
  return false;
}

uint32_t DefaultPassword(uint32_t serialNumber) { return (serialNumber & 0xFFFFu) + kDefaultPasswordConstant; }

}  // namespace tool
