/*
 * Converts between raw byte strings, hexadecimal text and big-endian integer bytes. All hex
 * encoding goes through AppendHexByte, which indexes kHexDigits by the high and then the low
 * nibble. AnsiToHex is the shared encoder that the string wrappers forward to. HexToString treats
 * a negative HexDigitValue result as a non-hex character.
 */
#include "core/byte_string.h"

#include "core/number_text.h"

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
}  // namespace

std::string StringToAnsiBytes(const std::string& s) { return s; }
std::string AnsiBytesToString(const std::string& a) { return a; }

std::string ByteArrayToString(const TArrayOfByte& b) { return std::string(b.begin(), b.end()); }

void AppendHexByte(std::string& out, uint8_t b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0x0F]);
}

std::string AnsiToHex(std::string_view a) {
  std::string r;
  r.reserve(a.size() * 2);
  for (char c : a) AppendHexByte(r, static_cast<uint8_t>(c));
  return r;
}

std::string StringToHex(const std::string& s) { return AnsiToHex(s); }
std::string AnsiToHexAnsi(const std::string& a) { return AnsiToHex(a); }

std::string BytesToHex(const TArrayOfByte& b) {
  std::string r;
  r.reserve(b.size() * 2);
  for (uint8_t v : b) AppendHexByte(r, v);
  return r;
}

std::string StringToHexGrouped(const std::string& s) {
  // substr clamps to the string's end, so an input of one or two bytes yields a single group, and
  // an empty input yields an empty result.
  std::string r = AnsiToHex(s.substr(0, 2));
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // " " + a temporary once it is inlined.
  if (s.size() > 2) r.append(" ").append(AnsiToHex(s.substr(2, 2)));
  if (s.size() > 4) r.append(" ").append(AnsiToHex(s.substr(4)));
  return r;
}

std::string HexToString(const std::string& h) {
  // Rejecting odd lengths first means h[i + 1] never reads past the end.
  if (h.size() % 2 != 0) return {};
  std::string r;
  r.reserve(h.size() / 2);
  for (size_t i = 0; i < h.size(); i += 2) {
    int hi = HexDigitValue(h[i]), lo = HexDigitValue(h[i + 1]);
    if (hi < 0 || lo < 0) return {};
    // For example, the pair "3F" gives hi 3 and lo 15, which makes the byte 0x3F.
    r.push_back(static_cast<char>(hi << 4 | lo));
  }
  return r;
}

uint32_t SwapBytes32(uint32_t c) {
  // For example, 0x11223344 becomes 0x44332211.
  return (c >> 24) | ((c >> 8) & 0x0000FF00u) | ((c << 8) & 0x00FF0000u) | (c << 24);
}

uint16_t SwapBytes16(uint16_t w) { return static_cast<uint16_t>((w >> 8) | (w << 8)); }

std::string CardinalToBytesBE(uint32_t c) {
  std::string r(4, '\0');
  r[0] = static_cast<char>(c >> 24);
  r[1] = static_cast<char>(c >> 16);
  r[2] = static_cast<char>(c >> 8);
  r[3] = static_cast<char>(c);
  return r;
}

std::string WordToBytesBE(uint16_t w) {
  std::string r(2, '\0');
  r[0] = static_cast<char>(w >> 8);
  r[1] = static_cast<char>(w);
  return r;
}
