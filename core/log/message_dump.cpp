/*
 * Turns a device message into log text: both decoders take the 16-bit code from 0-based indexes
 * 4-5, then read what follows index 6 differently.
 */
#include "core/log/message_dump.h"

#include <cstdint>
#include <cstring>

#include "core/byte_string.h"
#include "core/number_text.h"

namespace {

constexpr size_t kCodePos = 4;     // bytes 5-6
constexpr size_t kCountPos = 6;    // byte 7
constexpr size_t kPayloadPos = 7;  // byte 8 on

// Reads indexes 4 and 5 unchecked; both callers test the size first.
uint16_t codeOf(const std::string& s) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[kCodePos]) << 8 | static_cast<uint8_t>(s[kCodePos + 1]));
}

}  // namespace

std::string DecodeValueMessage(const std::string& s) {
  if (s.size() < kCodePos + 2) return AnsiToHex(s);
  std::string r = Hex4(codeOf(s));
  if (s.size() <= kCountPos) return r;
  size_t n = static_cast<uint8_t>(s[kCountPos]);
  size_t pos = kPayloadPos;
  for (size_t i = 0; i < n; ++i, pos += 8) {
    // A short tail, such as 3 bytes where 8 are needed, is shown once as hex and stops the loop,
    // so an oversized count never reads past the end.
    if (pos + 8 > s.size()) {
      if (pos < s.size()) r += "; " + AnsiToHex(s.substr(pos));
      break;
    }
    uint8_t b[8];
    std::memcpy(b, s.data() + pos, 8);
    uint64_t bits = 0;
    // b[0] becomes the lowest byte, so the text is the same on any host.
    for (int k = 7; k >= 0; --k) bits = bits << 8 | b[k];
    double v;
    std::memcpy(&v, &bits, sizeof v);
    r += "; " + FloatToShortest(v, DefaultFormatSettings());
  }
  return r;
}

std::string DecodeCodeMessage(const std::string& s) {
  if (s.size() < kCodePos + 2) return AnsiToHex(s);
  uint16_t code = codeOf(s);
  std::string r = Hex4(code);
  // Index 6 is skipped here.
  std::string payload = s.size() > kPayloadPos ? s.substr(kPayloadPos) : std::string();
  auto byteAt = [&](size_t i) { return static_cast<uint8_t>(payload[i]); };
  switch (code) {
    case 0x7001:
      return r + payload;
    case 0x7015:
      if (payload.size() >= 4) {
        // Reinterpreted as signed: FF FF FF FE gives -2.
        uint32_t u = uint32_t(byteAt(0)) << 24 | uint32_t(byteAt(1)) << 16 | uint32_t(byteAt(2)) << 8 | byteAt(3);
        return r + "; " + std::to_string(static_cast<int32_t>(u));
      }
      break;
    case 0x7020:
      if (payload.size() >= 2) {
        std::string h;
        AppendHexByte(h, byteAt(0));
        AppendHexByte(h, byteAt(1));
        return r + "; " + h;
      }
      break;
    default:
      break;
  }
  return r + "; " + AnsiToHex(payload);
}
