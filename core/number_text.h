#pragma once
// Locale-independent number text: numbers are formatted and parsed with '.'
// internally, then take the separator of the TFormatSettings in use.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

// The number-format settings of the original class library (the parts used).
struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
};

// The user's settings, read once at first use (process default format).
const TFormatSettings& DefaultFormatSettings();
// Replaces the process default (tests); returns the previous one.
TFormatSettings SetDefaultFormatSettings(const TFormatSettings& fs);

// The conversion error of the original class library.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decimal integer text (optional sign, blanks around allowed); raises
// EConvertError "'<s>' is not a valid integer value".
int32_t StrToInt(const std::string& s);
int64_t StrToInt64(const std::string& s);
bool TryStrToInt64(const std::string& s, int64_t* out);
// Floating text with fs's decimal separator (optional exponent); raises
// EConvertError "'<s>' is not a valid floating point value".
double StrToFloat(const std::string& s, const TFormatSettings& fs = DefaultFormatSettings());
bool TryStrToFloat(const std::string& s, double* out, const TFormatSettings& fs = DefaultFormatSettings());

// Shortest text that reads back as the same double ("2.5", "1E20", "NAN").
std::string FloatToShortest(double v, const TFormatSettings& fs = DefaultFormatSettings());
// Fixed-point text with the given number of decimals ("%.*f").
std::string FloatToFixed(double v, int decimals, const TFormatSettings& fs = DefaultFormatSettings());

// v as upper-case hex, at least digits long ("%0*X"): never cut short.
std::string IntToHex(uint32_t v, int digits);
std::string Int64ToHex(uint64_t v, int digits);
// Exactly two, four or eight upper-case hex digits of a byte, word or long.
inline std::string Hex2(uint8_t b) { return IntToHex(b, 2); }
inline std::string Hex4(uint16_t w) { return IntToHex(w, 4); }
inline std::string Hex8(uint32_t c) { return IntToHex(c, 8); }

// The value of one hex digit (either case), or -1 for any other character.
// A table: a firmware file has a million lines of digits, one look-up each.
inline constexpr std::array<int8_t, 256> kHexDigitValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}();
inline int HexDigitValue(char c) { return kHexDigitValues[static_cast<uint8_t>(c)]; }

// Strict parsers for untrusted text; they never throw. ParseHex32: 1 to 8
// hex digits (either case) and nothing else. ParseDecimal: 1 to 18 decimal
// digits and nothing else, at most max. value is set only on success.
bool ParseHex32(const std::string& s, uint32_t& value);
bool ParseDecimal(const std::string& s, int64_t max, int64_t& value);

// When s holds "." at position 2 or later (else "," there), that separator is
// replaced everywhere by sep; otherwise s is returned unchanged.
std::string NormalizeDecimalSeparator(const std::string& s, char sep);
