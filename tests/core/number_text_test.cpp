// Number texts that settings, device strings and user input go through.
#include "core/number_text.h"

#include <gtest/gtest.h>

namespace {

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

TEST(NumberText, IntToHexPadsAndNeverTruncates) {
  EXPECT_EQ(IntToHex(0x2A, 4), "002A");
  EXPECT_EQ(IntToHex(0xABCDEF, 2), "ABCDEF");
  EXPECT_EQ(IntToHex(0xFFFFFFFFu, 8), "FFFFFFFF");
  EXPECT_EQ(IntToHex(0, 0), "0");
}

}  // namespace
