/*
 * Tests the byte and string helpers. ANSI conversions keep every byte unchanged. Hex dumps are
 * upper case, plain or grouped in pairs of bytes. Hex parsing accepts both cases and gives "" for
 * any bad input. Byte order is checked, reads past the end of a string return zero bytes, and the
 * little-endian double reader is checked against an eight-byte sample.
 */
#include "core/byte_string.h"

#include <gtest/gtest.h>

TEST(ByteString, AnsiConversionsKeepEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // All 256 byte values survive the round trip in order.
  EXPECT_EQ(StringToAnsiBytes(all), all);
  EXPECT_EQ(AnsiBytesToString(all), all);
  EXPECT_EQ(AnsiBytesToString("\xBF"), "\xBF");  // no code-page translation
  EXPECT_EQ(ByteArrayToString({0x00, 0xBF, 0x41}), std::string("\0\xBF" "A", 3));
}

TEST(ByteString, HexDumpsAreUpperCaseWithoutSeparators) {
  const std::string bytes("\x00\x0F\xBF\xFF\x5a", 5);
  EXPECT_EQ(StringToHex(bytes), "000FBFFF5A");
  EXPECT_EQ(AnsiToHex(bytes), "000FBFFF5A");
  EXPECT_EQ(AnsiToHexAnsi(bytes), "000FBFFF5A");
  EXPECT_EQ(BytesToHex({0x00, 0x0F, 0xBF, 0xFF, 0x5A}), "000FBFFF5A");
  EXPECT_EQ(AnsiToHex(""), "");
  // Bytes8ToHex dumps the eight bytes in memory order, so 0x01..08 comes out with its lowest byte
  // first. For 1.0, the IEEE 754 pattern 0x3FF0000000000000 comes out reversed the same way.
  EXPECT_EQ(Bytes8ToHex(uint64_t{0x0102030405060708}), "0807060504030201");
  EXPECT_EQ(Bytes8ToHex(1.0), "000000000000F03F");
}

TEST(ByteString, HexGroupedHandlesAnyLength) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", ""},
      {"\x01", "01"},
      {"\x01\x02\x03", "0102 03"},  // shorter than callers pass: no crash, partial groups
      {"\x01\x02\x03\x04", "0102 0304"},
      {"\x01\x02\x03\x04\x05\xAB", "0102 0304 05AB"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(StringToHexGrouped(in), out) << AnsiToHex(in);
}

TEST(ByteString, HexToStringAcceptsBothCasesAndRejectsBadText) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"4a4B", "JK"},
      {"00ff80", std::string("\x00\xFF\x80", 3)},
      {"", ""},
      {"4A4", ""},   // odd length
      {"4G", ""},    // not a hex digit
      {" 4A", ""},   // blank
      {"$4A", ""},
      {"4A4g", ""},  // bad digit after good pairs
  };
  // Any bad input gives "", never the pairs decoded before the error.
  for (const auto& [in, out] : table) EXPECT_EQ(HexToString(in), out) << in;
}

TEST(ByteString, ByteOrder) {
  EXPECT_EQ(SwapBytes32(0x11223344u), 0x44332211u);
  EXPECT_EQ(SwapBytes16(0x1122), 0x2211);
  EXPECT_EQ(CardinalToBytesBE(0x0007F000u), std::string("\x00\x07\xF0\x00", 4));
  EXPECT_EQ(WordToBytesBE(0xBF01), std::string("\xBF\x01", 2));
}

TEST(ByteString, NumbersReadAtAPositionAndPastTheEnd) {
  const std::string s("\x12\x34\x56\x78\x9A", 5);
  EXPECT_EQ(ByteAt(s, 4), 0x9A);
  EXPECT_EQ(ByteAt(s, 5), 0);
  EXPECT_EQ(Be32At(s, 0), 0x12345678u);
  EXPECT_EQ(Be32At(s, 1), 0x3456789Au);
  EXPECT_EQ(Be32At(s, 2), 0x56789A00u);  // bytes past the end read as 0
  EXPECT_EQ(Le32At(s, 1), 0x9A785634u);
  // The two bytes 0x78 and 0x9A are followed by zeros and read lowest byte first, giving
  // 0x00009A78.
  EXPECT_EQ(Le32At(s, 3), 0x00009A78u);
  EXPECT_EQ(Be32At(s, 9), 0u);
  std::string out = "x";
  // Appends the low 3 bytes, lowest first.
  AppendBytesLE(out, 0x11223344u, 3);
  EXPECT_EQ(out, std::string("x\x44\x33\x22", 4));
  // 2024-03-26 12:34:00 as a date-time double.
  const std::string golden("\xc1\x16\x6c\xc1\x30\x28\xe6\x40", 8);
  const double v = LeDouble(golden.data());
  EXPECT_EQ(Bytes8ToHex(v), "C1166CC13028E640");
  // The value is a whole day count plus 754 minutes as a fraction of a 1440-minute day.
  EXPECT_NEAR(v, 45377 + 754.0 / 1440, 1e-9);
}
