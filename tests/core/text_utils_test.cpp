/*
 * Checks the number and text helpers: integer grouping, byte-size texts, line-break replacement,
 * splitting, trimming, ASCII-only case changes and small number texts. The size tests depend on
 * the process-wide default format settings, so their fixture sets them and puts them back
 * afterwards.
 */
#include "core/text_utils.h"

#include <gtest/gtest.h>

#include <climits>

#include "core/number_text.h"

namespace {
// Sets '.' as the decimal and ',' as the thousands separator, so texts such as "1,024.00 KB" hold
// on any machine. TearDown restores the value SetDefaultFormatSettings returned, because a test
// below changes the settings.
class SizeText : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetDefaultFormatSettings({'.', ','}); }
  void TearDown() override { SetDefaultFormatSettings(previous_); }
  TFormatSettings previous_;
};
}  // namespace

TEST(TextUtils, GroupedIntegers) {
  const std::vector<std::pair<int64_t, std::string>> table = {
      {0, "0"},
      {999, "999"},
      {1000, "1.000"},
      {1234567, "1.234.567"},
      {1234567890, "1.234.567.890"},
      {-1234, "-1.234"},
      {-999, "-999"},
  };
  // Every table value fits in 32 bits, so the 64- and 32-bit versions must give the same text.
  for (const auto& [v, text] : table) {
    EXPECT_EQ(Int64ToStrGrouped(v, '.'), text);
    EXPECT_EQ(IntToStrGrouped(static_cast<int32_t>(v), '.'), text);
  }
  // INT64_MIN has no positive counterpart, so this checks that grouping works on the most negative
  // value and with a separator other than '.'.
  EXPECT_EQ(Int64ToStrGrouped(INT64_MIN, '\''), "-9'223'372'036'854'775'808");
  EXPECT_EQ(IntToText(-42), "-42");
}

// Sizes up to 1024 stay in bytes with no decimals, and 1025 is the first KB value. 0x100000
// (1,048,576) is still shown in KB as 1,024.00, and MB begins one byte later. GB follows the same
// pattern, and 5 * 2^30 / 2 gives 2.50 GB.
TEST_F(SizeText, FormatByteSizeBoundaries) {
  const std::vector<std::pair<int64_t, std::string>> table = {
      {0, "0 Bytes"},
      {-5, "-5 Bytes"},
      {1024, "1024 Bytes"},
      {1025, "1.00 KB"},
      {1536, "1.50 KB"},
      {0x100000, "1,024.00 KB"},
      {0x100001, "1.00 MB"},
      {0x40000000, "1,024.00 MB"},
      {0x40000001, "1.00 GB"},
      {int64_t{5} * 0x40000000 / 2, "2.50 GB"},
  };
  for (const auto& [n, text] : table) EXPECT_EQ(FormatByteSize(n), text) << n;
}

TEST_F(SizeText, FormatSizeNumberRoundsToNineDigitsAndUsesTheSeparators) {
  EXPECT_EQ(FormatSizeNumber(1234567.891L), "1,234,567.89");
  EXPECT_EQ(FormatSizeNumber(12345678.996L), "12,345,679.00");  // 9 significant digits
  EXPECT_EQ(FormatSizeNumber(0.005L), "0.01");
  // With the separators swapped, both functions change their output, so they read the default
  // settings on each call.
  SetDefaultFormatSettings({',', '.'});
  EXPECT_EQ(FormatSizeNumber(1234.5L), "1.234,50");
  EXPECT_EQ(FormatByteSize(0x100000), "1.024,00 KB");
}

TEST(TextUtils, ReplaceLineBreaks) {
  // Each CR and each LF is replaced on its own, so a CR LF becomes two spaces.
  EXPECT_EQ(ReplaceLineBreaks("a\r\nb\nc\rd", ' '), "a  b c d");
  EXPECT_EQ(ReplaceLineBreaks("", ' '), "");
}

TEST(TextUtils, SplitStringAppendsParts) {
  struct Case {
    std::string text, delimiter;
    std::vector<std::string> parts;
  };
  // A trailing delimiter adds no empty part, but a leading or doubled one does. An empty text
  // gives no parts, and an empty delimiter leaves the text whole.
  const std::vector<Case> table = {
      {"a;;b;", ";", {"a", "", "b"}},
      {"", ";", {}},
      {";", ";", {""}},
      {"a", ";", {"a"}},
      {";a", ";", {"", "a"}},
      {"a<>b<><>", "<>", {"a", "b", ""}},
      {"a;b", "", {"a;b"}},
  };
  for (const auto& c : table) {
    std::vector<std::string> list;
    EXPECT_TRUE(SplitString(c.text, c.delimiter, list));
    EXPECT_EQ(list, c.parts) << c.text;
  }
  // SplitString appends to the list; it does not clear it first.
  std::vector<std::string> existing = {"x"};
  SplitString("a;b", ";", existing);
  EXPECT_EQ(existing, (std::vector<std::string>{"x", "a", "b"}));
}

TEST(TextUtils, TrimTakesBlanksAndControlCharactersOnly) {
  const struct {
    std::string in, both, left;
  } table[] = {
      {" \t a b \r\n", "a b", "a b \r\n"},
      {std::string("\0x\x1F", 3), "x", std::string("x\x1F", 2)},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // a Latin-1 no-break space is a character
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : table) {
    EXPECT_EQ(Trim(c.in), c.both) << c.in;
    EXPECT_EQ(TrimLeft(c.in), c.left) << c.in;
  }
}

TEST(TextUtils, CaseChangesTouchAsciiLettersOnly) {
  // '@', '[', '`' and '{' sit next to the letter ranges and must stay as they are, like the bytes
  // above 0x7F.
  EXPECT_EQ(UpperCase("Corva1f-z\xE4\xC4@["), "CORVA1F-Z\xE4\xC4@[");
  EXPECT_EQ(LowerCase("Too Many USERS\xC4\xE4`{"), "too many users\xC4\xE4`{");
  const struct {
    const char* text;
    const char* prefix;
    bool starts;
  } table[] = {
      {"AutoSave=True", "autosave", true}, {"yyyy", "YY", true}, {"Y", "yy", false},
      {"abc", "", true},                   {"", "", true},       {"\xC4x", "\xE4", false},
  };
  // An empty prefix always matches, and a prefix longer than the text never does.
  for (const auto& c : table) EXPECT_EQ(StartsWithNoCase(c.text, c.prefix), c.starts) << c.text << " " << c.prefix;
}

TEST(TextUtils, SmallNumberTexts) {
  EXPECT_STREQ(BoolText(true), "True");
  EXPECT_STREQ(BoolText(false), "False");
  EXPECT_EQ(IntToText(int64_t{1} << 40), "1099511627776");
  const struct {
    int v;
    size_t width;
    const char* out;
  } padded[] = {{7, 2, "x07"}, {2024, 4, "x2024"}, {12345, 4, "x12345"}, {-3, 2, "x00"}, {0, 0, "x0"}};
  for (const auto& c : padded) {
    std::string out = "x";
    AppendZeroPadded(out, c.v, c.width);
    EXPECT_EQ(out, c.out) << c.v << " " << c.width;
  }
  // The empty text counts as all digits. A sign, a space, a point or a byte above 0x7F does not.
  for (const char* digits : {"", "0", "0123456789"}) EXPECT_TRUE(AllDigits(digits)) << digits;
  for (const char* other : {" 1", "1a", "-1", "+1", "1.0", "\xB9"}) EXPECT_FALSE(AllDigits(other)) << other;
}
