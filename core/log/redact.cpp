#include "core/log/redact.h"

#include <algorithm>
#include <cstdint>

#include "core/byte_string.h"

namespace {

constexpr size_t kLoginBytes = 8;
constexpr size_t kPasswordOffset = 76;  // in the ColdFire block
constexpr size_t kPasswordBytes = 4;
// The password's device addresses: in the configuration block in flash at
// $7F000, and in its RAM image at $3007F000 that older firmware writes.
constexpr uint32_t kPasswordFlashAddress = 0x0007F000u + kPasswordOffset;
constexpr uint32_t kPasswordRamAddress = 0x3007F000u + kPasswordOffset;

// Hex of s with the bytes [from, from + count) replaced by one mask when at
// least one of them is present.
std::string hexMasking(const std::string& s, size_t from, size_t count) {
  if (from >= s.size()) return AnsiToHex(s);
  size_t end = count > s.size() - from ? s.size() : from + count;
  return AnsiToHex(s.substr(0, from)) + kRedactionMask + AnsiToHex(s.substr(end));
}

bool hasPrefix(const std::string& s, size_t at, const char* prefix, size_t len) {
  return s.size() >= at + len && s.compare(at, len, prefix, len) == 0;
}

// The part of [from, from + length) (device addresses, 64-bit so nothing
// wraps) that holds password bytes, relative to from.
std::optional<TSecretRange> passwordOverlap(uint32_t from, uint64_t length) {
  for (uint32_t secret : {kPasswordFlashAddress, kPasswordRamAddress}) {
    const uint64_t begin = std::max<uint64_t>(from, secret);
    const uint64_t end = std::min<uint64_t>(uint64_t{from} + length, uint64_t{secret} + kPasswordBytes);
    if (begin < end) return TSecretRange{static_cast<size_t>(begin - from), static_cast<size_t>(end - begin)};
  }
  return std::nullopt;
}

}  // namespace

std::string RedactedCommandHex(const std::string& data, size_t commandStart) {
  if (commandStart >= data.size()) return AnsiToHex(data);
  if (hasPrefix(data, commandStart, "\x85\x12", 2)) return hexMasking(data, commandStart + 2, kLoginBytes);
  if (hasPrefix(data, commandStart, "\x85\x22", 2))
    return hexMasking(data, commandStart + 2 + kPasswordOffset, kPasswordBytes);
  if (hasPrefix(data, commandStart, "\x85\x25\x69\x01", 4))
    return hexMasking(data, commandStart + 4, std::string::npos);
  // $85 $20 + BE32 address + data: a memory write.
  if (data.size() > commandStart + 6 && hasPrefix(data, commandStart, "\x85\x20", 2)) {
    const size_t dataStart = commandStart + 6;
    if (auto r = passwordOverlap(Be32At(data, commandStart + 2), data.size() - dataStart))
      return hexMasking(data, dataStart + r->offset, r->count);
  }
  return AnsiToHex(data);
}

std::optional<TSecretRange> ToolsAnswerSecret(const std::string& command) {
  if (command.size() >= 7 && hasPrefix(command, 0, "\x85\x40", 2))
    return passwordOverlap(Be32At(command, 2), ByteAt(command, 6));
  if (hasPrefix(command, 0, "\x85\x45i\x01", 4)) return TSecretRange{0, std::string::npos};
  return std::nullopt;
}

std::string RedactedToolsAnswerHex(const std::string& answer, const std::optional<TSecretRange>& secret) {
  if (!secret) return AnsiToHex(answer);
  return hexMasking(answer, secret->offset, secret->count);
}

std::string RedactedKeyReadAnswerHex(const std::string& answer) { return hexMasking(answer, 0, std::string::npos); }

std::string RedactedConfigBlockHex(const std::string& block) {
  return hexMasking(block, kPasswordOffset, kPasswordBytes);
}
