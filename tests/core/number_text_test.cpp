// Number texts that settings, device strings and user input go through.
#include "core/number_text.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// The first '.' or ',' found after the first character is turned into sep at every occurrence. So
// "1.5,2" with ',' becomes "1,5,2", because the '.' came first, and the later ',' is left as it
// is.
TEST(NumberText, NormalizeDecimalSeparatorTable) {
  const struct {
    const char* in;
    char sep;
    const char* out;
  } rows[] = {
      {"1,5", '.', "1.5"},
      {"1.234.5", ',', "1,234,5"},  // every occurrence of the found separator
      {",5", '.', ",5"},            // a separator in the first place only: unchanged
      {".5", ',', ".5"},
      {"2.5", '.', "2.5"},          // already the wanted one
      {"1,5", ',', "1,5"},
      {"12", ',', "12"},
      {"", '.', ""},
      {"1.5,2", ',', "1,5,2"},      // the first "." decides over a later ","
  };
  for (const auto& r : rows) EXPECT_EQ(NormalizeDecimalSeparator(r.in, r.sep), r.out) << r.in << " " << r.sep;
}

// The width is a minimum. Shorter values get leading zeros (0x2A at width 4 is 002A), longer ones
// keep all their digits (ABCDEF at width 2), and zero at width 0 still prints one digit.
TEST(NumberText, IntToHexPadsAndNeverTruncates) {
  EXPECT_EQ(IntToHex(0x2A, 4), "002A");
  EXPECT_EQ(IntToHex(0xABCDEF, 2), "ABCDEF");
  EXPECT_EQ(IntToHex(0xFFFFFFFFu, 8), "FFFFFFFF");
  EXPECT_EQ(IntToHex(0, 0), "0");
  EXPECT_EQ(Int64ToHex(0x8000000000000001ull, 16), "8000000000000001");
  EXPECT_EQ(Int64ToHex(0x2A, 10), "000000002A");
  EXPECT_EQ(Int64ToHex(0, 0), "0");
  // The fixed widths show exactly the digits of their type.
  EXPECT_EQ(Hex2(0x0A), "0A");
  EXPECT_EQ(Hex4(0xBEEF), "BEEF");
  EXPECT_EQ(Hex4(0x7), "0007");
  EXPECT_EQ(Hex8(0xFFFFFFFFu), "FFFFFFFF");
  EXPECT_EQ(Hex8(0x12), "00000012");
}

// Both parsers take bare digits only, with no sign, prefix or surrounding space, and refuse empty
// text. Hex allows up to eight digits in either case. Decimal refuses values above max.
TEST(NumberText, StrictHexAndDecimalParsers) {
  const struct {
    const char* text;
    bool ok;
    uint32_t value;
  } hex[] = {
      {"0", true, 0},          {"fF", true, 0xFF},   {"12345678", true, 0x12345678}, {"FFFFFFFF", true, 0xFFFFFFFF},
      {"", false, 0},          {"123456789", false, 0}, {"$12", false, 0},           {" 1", false, 0},
      {"1 ", false, 0},        {"1g", false, 0},     {"-1", false, 0},               {"0x1", false, 0},
  };
  for (const auto& c : hex) {
    // Seeded with a marker so the check below can prove that a failed parse leaves the output
    // unchanged.
    uint32_t v = 0xDEAD;
    EXPECT_EQ(ParseHex32(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 0xDEAD) << c.text;
  }
  const struct {
    const char* text;
    int64_t max;
    bool ok;
  } dec[] = {
      {"0", 0, true},  {"255", 255, true}, {"256", 255, false}, {"007", 7, true},
      {"", 9, false},  {"+1", 9, false},   {"1 ", 9, false},    {"999999999999999999", INT64_MAX, true},
      {"1000000000000000000", INT64_MAX, false},  // 19 digits
  };
  // 1e18 is below INT64_MAX, so the 19-digit row fails on its length, not on max. Only failures
  // are checked for an unchanged output.
  for (const auto& c : dec) {
    int64_t v = -1;
    EXPECT_EQ(ParseDecimal(c.text, c.max, v), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(v, -1) << c.text;
    }
  }
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // These characters sit just outside the digit and letter ranges in ASCII ('/' before '0', ':'
  // after '9', '@' and '`' before the letters), plus a byte above 0x7F; all give -1.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xB0'}) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

}  // namespace
