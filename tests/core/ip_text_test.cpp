/*
 * Checks the conversions between dotted IP text, a 32-bit value and four raw bytes, and the checks
 * for byte, word and address text. The 32-bit value holds the first dotted number in its low byte:
 * 0x0100A8C0 has C0 (192) lowest and 01 highest, giving 192.168.0.1. StrToIP throws EConvertError
 * on anything but exactly four decimal numbers of 0 to 255. StrToIPDef returns all ones for a
 * wrong count and keeps only the low byte of each number.
 */
#include "core/ip_text.h"

#include <gtest/gtest.h>

#include "core/number_text.h"

TEST(IpText, IPToStrAndStrToIPAreInverse) {
  EXPECT_EQ(IPToStr(0x0100A8C0u), "192.168.0.1");
  EXPECT_EQ(IPToStr2(0x0100A8C0u), "192.168.0.1");
  EXPECT_EQ(IPToStr(0), "0.0.0.0");
  EXPECT_EQ(IPToStr(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(StrToIP("192.168.0.1"), 0x0100A8C0u);
  // 010 is ten, not eight, so 0x0A sits in the low byte; 009, which has no octal reading, is nine
  // in the high byte.
  EXPECT_EQ(StrToIP("010.001.000.009"), 0x0900010Au);  // leading zeros are decimal
}

TEST(IpText, StrToIPRefusesAnythingButFourDecimalBytes) {
  for (const char* bad : {"10.0.1", "1.2.3.4.5", "1.2.3.256", "1.2.3.x", "1.2..4", "", "$1.2.3.4", "1.2.3.-1",
                          " 1.2.3.4", "0x1.2.3.4", "99999999999999999999.1.1.1"}) {
    EXPECT_THROW(StrToIP(bad), EConvertError) << bad;
  }
}

TEST(IpText, StrToIPDefAndByteForms) {
  EXPECT_EQ(StrToIPDef("10.0.1"), 0xFFFFFFFFu);
  EXPECT_EQ(StrToIPDef("192.168.0.1"), 0x0100A8C0u);
  EXPECT_EQ(StrToIPDef("256.1.1.1"), 0x01010100u);  // low byte of each number
  EXPECT_THROW(StrToIPDef("a.1.1.1"), EConvertError);

  // The byte form is in dotted order, first number first. A text that is not four parts gives an
  // empty string, and IPBytesToStr likewise gives empty for anything but four bytes.
  EXPECT_EQ(IPStrToBytes("192.168.0.1"), std::string("\xC0\xA8\x00\x01", 4));
  EXPECT_EQ(IPStrToBytes("1.2.3"), "");
  EXPECT_EQ(IPBytesToStr(std::string("\xC0\xA8\x00\x01", 4)), "192.168.0.1");
  EXPECT_EQ(IPBytesToStr(IPStrToBytes("10.20.30.40")), "10.20.30.40");
  EXPECT_EQ(IPBytesToStr("abc"), "");
  EXPECT_EQ(IPBytesToStr("abcde"), "");
}

TEST(IpText, ByteAndWordValues) {
  const std::vector<std::tuple<std::string, bool, bool>> table = {
      {"0", true, true},    {"255", true, true},     {"256", false, true}, {"65535", false, true},
      {"65536", false, false}, {"-1", false, false}, {"", false, false},   {"x", false, false},
      {"010", true, true},  {"1.5", false, false},
  };
  for (const auto& [text, isByte, isWord] : table) {
    EXPECT_EQ(IsByteValue(text), isByte) << text;
    EXPECT_EQ(IsWordValue(text), isWord) << text;
  }
}

TEST(IpText, IsValidIPAddress) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"192.168.0.1", true},
      {"  192.168.0.1  ", true},
      {"010.1.1.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"192.168.0.256", false},
      {"192.168..1", false},
      {".1.2.3", false},
      {"1.2.3.", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.x", false},
      {"$1.2.3.4", false},
      {"+1.2.3.4", false},
      {"1.2. 3.4", false},
      {"", false},
      {"0000000000000000000001.2.3.4", true},
  };
  for (const auto& [text, valid] : table) EXPECT_EQ(IsValidIPAddress(text), valid) << "'" << text << "'";
  EXPECT_EQ(StrToIP("010.1.1.1"), StrToIP("10.1.1.1"));
}
