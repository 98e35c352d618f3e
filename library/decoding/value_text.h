#pragma once
// The text of decoded measurement values: a number as sign, whole part and a
// fixed count of rounded decimals, and the fixed-width field layouts. Pure
// functions; '.' never depends on the process locale.
#include <cstdint>
#include <string>

struct TDecimalValue {
  bool Negative = false;
  uint64_t Whole = 0;   // magnitude of the whole part
  uint64_t Frac = 0;    // the rounded decimals as an integer below 10^Decimals
  int Decimals = 0;
};

// m * 2^-shift exactly, rounded half away from zero to d decimals (a
// fraction that rounds to a full unit carries into the whole part).
// 0 <= shift <= 63, d <= 18.
TDecimalValue DecimalFromDyadic(uint64_t m, int shift, bool negative, int d);
// The same for a long double (non-finite values give 0).
TDecimalValue DecimalFromFloat(long double v, int d);
// v + offset (offset >= 0), keeping the decimals.
TDecimalValue AddWholeOffset(TDecimalValue v, int64_t offset);

// "[-]whole" + sep + decimals.
std::string DecimalText(const TDecimalValue& v, char sep);
// Cut to width characters, or right-aligned with blanks in width.
std::string FitRight(std::string text, size_t width);
// The text of v cut to `cut` characters, right-aligned with blanks in
// `width`, appended to line.
void AppendDecimalField(std::string& line, const TDecimalValue& v, char sep, size_t cut, size_t width);
// The whole part (with "-") right-aligned in 25 - d characters, dropping its
// leading digits (after the "-") when longer, then sep and the d decimals.
std::string FixedWholeField(const TDecimalValue& v, char sep);
void AppendFixedWholeField(std::string& line, const TDecimalValue& v, char sep);
// "%*.*f" with the separator sep.
std::string FormatFixedWidth(double v, int width, int decimals, char sep);
