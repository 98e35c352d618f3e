#pragma once
// Byte strings in tests: spaced hex, HexBytes("00 04 79 01 82 BF"), or a
// list of byte values, Bytes({0x85, 0x42, 0x01}).
#include <initializer_list>
#include <string>

#include "core/byte_string.h"

namespace testsupport {

// Blanks are ignored; any other non-hex character gives an empty string.
inline std::string HexBytes(const std::string& spaced) {
  std::string compact;
  for (char c : spaced)
    if (c != ' ') compact += c;
  return HexToString(compact);
}

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace testsupport
