/*
 * Checks that hex dumps of commands replace their sensitive spans with kRedactionMask and print
 * every other byte as hex. The spans are the eight bytes after a login command, the bytes after
 * the first 76 of an 80-byte configuration block, the value written to key 1, and the whole of a
 * key-read answer. Expected strings are built from AnsiToHex of the plain bytes, so each case
 * differs from a plain dump only in the masked span.
 */
#include "core/log/redact.h"

#include <gtest/gtest.h>

#include "core/byte_string.h"

namespace {

// Gives n consecutive byte values from first, so every position is distinct and the point where
// the mask starts shows in the hex.
std::string bytes(size_t n, uint8_t first) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i));
  return s;
}

// Held as a std::string so the tables can build expected texts with +.
const std::string M = kRedactionMask;

}  // namespace

TEST(Redact, CommandsWithSecrets) {
  // The eight bytes after 85 12 include zero, CR, LF and high bytes. The mask must cover them
  // whatever their values, and the string constructor with a length keeps the embedded zero.
  const std::string login = "\x85\x12" + std::string("\x00\r\n\xFFpw!\x7F", 8);
  const std::string block = bytes(80, 0x01);  // bytes 76-79 are 0x4D..0x50
  const std::string cfWrite = std::string("\x85\x22", 2) + block;
  // Command 85 25, then 69 01 selecting key 1, then four value bytes; only those four are masked.
  const std::string keyWrite = std::string("\x85\x25\x69\x01", 4) + "\x78\x56\x34\x12";

  struct Case {
    std::string name, in, out;
  };
  // Masking follows the length present. A truncated login or key value still masks what is there.
  // Bytes past the masked span come out in hex. A block of exactly 76 bytes has nothing to mask. A
  // command with no data prints only its code, and the same key command for key 2 or a string
  // write is never masked.
  const std::vector<Case> table = {
      {"login", login, "8512" + M},
      {"login with trailing byte", login + "\xAA", "8512" + M + "AA"},
      {"login truncated", login.substr(0, 5), "8512" + M},
      {"login without bytes", "\x85\x12", "8512"},
      {"ColdFire block over USB", cfWrite, "8522" + AnsiToHex(block.substr(0, 76)) + M},
      {"ColdFire block over the network (76 bytes)", cfWrite.substr(0, 78), "8522" + AnsiToHex(block.substr(0, 76))},
      {"ColdFire block cut inside the password", cfWrite.substr(0, 80), "8522" + AnsiToHex(block.substr(0, 76)) + M},
      {"ColdFire block with extra bytes", cfWrite + "\xEE", "8522" + AnsiToHex(block.substr(0, 76)) + M + "EE"},
      {"ColdFire command only", "\x85\x22", "8522"},
      {"key 1 write", keyWrite, "85256901" + M},
      {"key 1 write truncated", keyWrite.substr(0, 5), "85256901" + M},
      {"key 1 write without value", keyWrite.substr(0, 4), "85256901"},
      {"key 2 write is plain", std::string("\x85\x25\x69\x02\x01\x00\x00\x00", 8), "8525690201000000"},
      {"string write is plain", std::string("\x85\x25\x73\x00" "abc", 7), "85257300616263"},
      {"tools start", "\x85\x10", "8510"},
      {"single byte", "\x85", "85"},
      {"empty", "", ""},
      {"other command", "\x01", "01"},
  };
  for (const auto& c : table) EXPECT_EQ(RedactedCommandHex(c.in), c.out) << c.name;
}

// The second argument is where the command starts. At 1, the login behind the 0A header byte is
// masked. At 0 the bytes do not start with a login, and offsets past the end (11, 500) leave the
// whole dump plain.
TEST(Redact, CommandBehindATransportHeader) {
  const std::string framed = std::string("\x0A\x85\x12", 3) + "12345678";
  EXPECT_EQ(RedactedCommandHex(framed, 1), "0A8512" + M);
  EXPECT_EQ(RedactedCommandHex(framed, 0), AnsiToHex(framed));  // not a login at offset 0
  EXPECT_EQ(RedactedCommandHex(framed, 11), AnsiToHex(framed));
  EXPECT_EQ(RedactedCommandHex(framed, 500), AnsiToHex(framed));
}

// A key-read answer is masked whole at any nonzero length, and empty stays empty. A bare block
// keeps its first 76 bytes in hex and masks anything from byte 77 on, even a single byte.
TEST(Redact, KeyReadAnswerAndBareBlock) {
  EXPECT_EQ(RedactedKeyReadAnswerHex("\x78\x56\x34\x12"), M);
  EXPECT_EQ(RedactedKeyReadAnswerHex("\x01"), M);
  EXPECT_EQ(RedactedKeyReadAnswerHex(""), "");

  const std::string block = bytes(80, 0x01);
  EXPECT_EQ(RedactedConfigBlockHex(block), AnsiToHex(block.substr(0, 76)) + M);
  EXPECT_EQ(RedactedConfigBlockHex(block.substr(0, 76)), AnsiToHex(block.substr(0, 76)));
  EXPECT_EQ(RedactedConfigBlockHex(block.substr(0, 10)), AnsiToHex(block.substr(0, 10)));
  EXPECT_EQ(RedactedConfigBlockHex(block.substr(0, 77)), AnsiToHex(block.substr(0, 76)) + M);
}
