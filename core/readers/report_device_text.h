#pragma once
// Small text helpers shared by the report reader's files; the general ones
// (Trim, Hex2, ParseHex32, ...) are core's text and number utilities.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log/log.h"
#include "core/number_text.h"
#include "core/qx_types.h"
#include "core/text_utils.h"
#include "core/wire_constants.h"

namespace report_text {

// Characters below $20 off the end.
inline void DropTrailingControl(std::string& s) {
  while (!s.empty() && static_cast<uint8_t>(s.back()) < 0x20) s.pop_back();
}

// The run of decimal digits at the start of s.
inline std::string LeadingDigits(const std::string& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return s.substr(0, n);
}

// Device bytes for a log text.
inline std::string DeviceText(const std::string& s) { return Latin1ToUtf8(s); }

}  // namespace report_text
