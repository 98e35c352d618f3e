#pragma once
// Small text and number helpers shared by the report reader's files. Device
// texts are untrusted: every parser here is strict and never throws.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log/log.h"
#include "core/qx_types.h"

namespace report_text {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

inline std::string Hex2(uint8_t b) { return {kHexDigits[b >> 4], kHexDigits[b & 15]}; }
inline std::string Hex4(uint16_t w) { return Hex2(static_cast<uint8_t>(w >> 8)) + Hex2(static_cast<uint8_t>(w)); }
inline std::string Hex8(uint32_t c) { return Hex4(static_cast<uint16_t>(c >> 16)) + Hex4(static_cast<uint16_t>(c)); }

inline bool IsEndByte(uint8_t b) { return b == 0xBF || b == 0xBD; }

// Blanks and control characters off both ends (or the left end).
inline std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}
inline std::string TrimLeft(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && static_cast<uint8_t>(s[b]) <= ' ') ++b;
  return s.substr(b);
}
// Characters below $20 off the end.
inline void DropTrailingControl(std::string& s) {
  while (!s.empty() && static_cast<uint8_t>(s.back()) < 0x20) s.pop_back();
}

// 1 to 8 hexadecimal digits (either case) and nothing else.
inline bool ParseHex32(const std::string& s, uint32_t& value) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    else if (ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else
      return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  value = v;
  return true;
}

// 1 or more decimal digits and nothing else, at most max.
inline bool ParseDecimal(const std::string& s, int64_t max, int64_t& value) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v > max) return false;
  value = v;
  return true;
}

// The run of decimal digits at the start of s.
inline std::string LeadingDigits(const std::string& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return s.substr(0, n);
}

// Device bytes for a log text.
inline std::string DeviceText(const std::string& s) { return Latin1ToUtf8(s); }

// The tick count, never 0 (0 marks "none" in the reader's tick fields).
inline uint32_t NonZeroTicks() {
  uint32_t t = GetTicks();
  return t != 0 ? t : 1;
}

// The same from the coarse count: for stamps taken on every data frame.
inline uint32_t NonZeroCoarseTicks() {
  uint32_t t = GetCoarseTicks();
  return t != 0 ? t : 1;
}

}  // namespace report_text
