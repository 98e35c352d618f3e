#pragma once
// Byte strings written as spaced hex in tests: HexBytes("00 04 79 01 82 BF").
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

}  // namespace testsupport
