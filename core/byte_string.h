#pragma once
// Byte strings, hexadecimal dumps and byte order.
//
// Device data and commands are std::string holding raw bytes, one byte per
// char; these functions are the only conversions between such strings and
// other forms, and none of them applies a code page. Hex digits are always
// upper case ("0123456789ABCDEF") and carry no separators unless said.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <string>
#include <type_traits>

#include "core/qx_types.h"

// Identity: a byte string already holds one byte per char.
std::string StringToAnsiBytes(const std::string& s);
std::string AnsiBytesToString(const std::string& a);
// Each byte becomes one char.
std::string ByteArrayToString(const TArrayOfByte& b);

// Two hex digits per byte.
std::string StringToHex(const std::string& s);
std::string AnsiToHex(std::string_view a);
std::string AnsiToHexAnsi(const std::string& a);
std::string BytesToHex(const TArrayOfByte& b);
// Appends the two hex digits of one byte.
void AppendHexByte(std::string& out, uint8_t b);

// The 8 bytes of v in memory order (least significant first on this
// platform), 16 hex digits. Takes any 8-byte plain value (int64, double...).
template <typename T>
  requires(sizeof(T) == 8 && std::is_trivially_copyable_v<T>)
std::string Bytes8ToHex(const T& v) {
  std::string raw(8, '\0');
  std::memcpy(raw.data(), &v, 8);
  return AnsiToHex(raw);
}

// Hex of bytes 1-2, a blank, hex of bytes 3-4, a blank, hex of the rest.
// Shorter input yields only the groups it has.
std::string StringToHexGrouped(const std::string& s);

// One byte per pair of hex digits (either case); an odd length or any other
// character gives an empty result.
std::string HexToString(const std::string& h);

// Reading numbers out of a byte string at a 0-based position; a byte past
// the end reads as 0, so a short string never reads out of bounds.
inline uint8_t ByteAt(std::string_view s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }
// 4 bytes, most significant first.
inline uint32_t Be32At(std::string_view s, size_t pos) {
  return uint32_t{ByteAt(s, pos)} << 24 | uint32_t{ByteAt(s, pos + 1)} << 16 | uint32_t{ByteAt(s, pos + 2)} << 8 |
         uint32_t{ByteAt(s, pos + 3)};
}
// 4 bytes, least significant first.
inline uint32_t Le32At(std::string_view s, size_t pos) {
  return uint32_t{ByteAt(s, pos)} | uint32_t{ByteAt(s, pos + 1)} << 8 | uint32_t{ByteAt(s, pos + 2)} << 16 |
         uint32_t{ByteAt(s, pos + 3)} << 24;
}
// The 8 bytes at p as a little-endian IEEE double.
inline double LeDouble(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
// The low count bytes of v appended, least significant first.
inline void AppendBytesLE(std::string& out, uint32_t v, int count) {
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

uint32_t SwapBytes32(uint32_t c);
uint16_t SwapBytes16(uint16_t w);
// 4 bytes, most significant first (device addresses and counts in commands).
std::string CardinalToBytesBE(uint32_t c);
// 2 bytes, high byte first.
std::string WordToBytesBE(uint16_t w);
