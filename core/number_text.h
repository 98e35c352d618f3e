#pragma once
// Locale-independent number text: numbers are formatted and parsed with '.'
// internally, then take the separator of the TFormatSettings in use.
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

// v as upper-case hex, at least digits long ("%0*X").
std::string IntToHex(uint32_t v, int digits);

// When s holds "." at position 2 or later (else "," there), that separator is
// replaced everywhere by sep; otherwise s is returned unchanged.
std::string NormalizeDecimalSeparator(const std::string& s, char sep);
