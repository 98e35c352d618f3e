#pragma once
// Hex text of commands and tools answers for logs, messages and error texts,
// with the secrets masked. Every such dump goes through these functions.
//
// The hex is upper case without separators (as AnsiToHex); each masked run of
// bytes is replaced by kRedactionMask once, whatever its length, so neither
// the secret nor its length shows. A run with no byte present (a truncated
// command) shows no mask. Input of any length is safe.
//
// Masked:
//   $85 $12 + 8 login bytes           -> "8512" + mask (+ hex of any bytes after)
//   $85 $22 + 80-byte ColdFire block  -> block bytes 76-79 (the password)
//   $85 $25 $69 $01 + value           -> the value (ESP store key 1, password)
//   $85 $20 + BE32 address + data     -> the data bytes that fall on the
//                                        password (in flash or its RAM image)
// Other commands are plain hex.
#include <cstddef>
#include <optional>
#include <string>

inline constexpr const char* kRedactionMask = "<hidden>";

// Hex of data, whose command starts at byte commandStart (0-based). Bytes
// before it (a transport's length byte or header) are shown as they are.
std::string RedactedCommandHex(const std::string& data, size_t commandStart = 0);
// Hex of the answer to an ESP store key 1 read: the whole value is masked.
std::string RedactedKeyReadAnswerHex(const std::string& answer);
// Hex of a bare 80-byte ColdFire configuration block (as read from flash):
// bytes 76-79 masked.
std::string RedactedConfigBlockHex(const std::string& block);

// The bytes of a tools answer that are secret, as [offset, offset + count).
struct TSecretRange {
  size_t offset = 0;
  size_t count = 0;
};
// For the tools command (unframed) whose answer is awaited: a memory read
// ($85 $40 + BE32 address + count) that covers the password bytes of the
// configuration block (in flash or in its RAM image), or a read of ESP store
// key 1 ($85 $45 'i' $01, the whole answer). Nothing for other commands.
std::optional<TSecretRange> ToolsAnswerSecret(const std::string& command);
// Hex of a tools answer with the secret range masked.
std::string RedactedToolsAnswerHex(const std::string& answer, const std::optional<TSecretRange>& secret);
