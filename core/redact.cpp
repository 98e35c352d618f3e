/*
 * Turns command data, config blocks and key-read answers into hex with their secret bytes replaced
 * by a single mask. RedactedCommandHex chooses the byte range from the command's prefix, and every
 * entry point ends in hexMasking.
 */
#include "core/redact.h"

#include "core/byte_string.h"

namespace {

constexpr size_t kLoginBytes = 8;
constexpr size_t kPasswordOffset = 76;  // in the ColdFire block
constexpr size_t kPasswordBytes = 4;

// Hex of s with the bytes [from, from + count) replaced by one mask when at
// least one of them is present.
std::string hexMasking(const std::string& s, size_t from, size_t count) {
  if (from >= s.size()) return AnsiToHex(s);
  // Clamps the range to the data. With size 10, from 8 and count 8, count exceeds 10 − 8, so end
  // is 10. Passing npos masks everything to the end.
  size_t end = count > s.size() - from ? s.size() : from + count;
  return AnsiToHex(s.substr(0, from)) + kRedactionMask + AnsiToHex(s.substr(end));
}

bool hasPrefix(const std::string& s, size_t at, const char* prefix, size_t len) {
  return s.size() >= at + len && s.compare(at, len, prefix, len) == 0;
}

}  // namespace

std::string RedactedCommandHex(const std::string& data, size_t commandStart) {
  if (commandStart >= data.size()) return AnsiToHex(data);
  if (hasPrefix(data, commandStart, "\x85\x12", 2)) return hexMasking(data, commandStart + 2, kLoginBytes);
  if (hasPrefix(data, commandStart, "\x85\x22", 2))
    return hexMasking(data, commandStart + 2 + kPasswordOffset, kPasswordBytes);
  if (hasPrefix(data, commandStart, "\x85\x25\x69\x01", 4))
    return hexMasking(data, commandStart + 4, std::string::npos);
  return AnsiToHex(data);
}

// An empty answer has from 0 ≥ size 0, so it returns the plain hex of the empty string with no
// mask.
std::string RedactedKeyReadAnswerHex(const std::string& answer) { return hexMasking(answer, 0, std::string::npos); }

std::string RedactedConfigBlockHex(const std::string& block) {
  return hexMasking(block, kPasswordOffset, kPasswordBytes);
}
