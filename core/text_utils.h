#pragma once
// Number texts and small string helpers. Numbers are formatted without the
// C locale; separators come from the TFormatSettings in use.
// (NormalizeDecimalSeparator lives in core/number_text.h.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// "True" or "False", as settings and log lines write a Boolean.
inline const char* BoolText(bool b) { return b ? "True" : "False"; }

// Decimal text ("-42").
std::string IntToText(int64_t i);
// v's decimal digits appended to out, with zeros in front up to width; a
// negative v counts as 0 ("2024", "03").
void AppendZeroPadded(std::string& out, int v, size_t width);
// Decimal text with sep between groups of three digits counted from the
// right: 1234567 with '.' gives "1.234.567", 999 stays "999". A negative
// value keeps its "-" in front of the grouped digits.
std::string IntToStrGrouped(int32_t i, char sep);
std::string Int64ToStrGrouped(int64_t i, char sep);

// x with thousands separators and 2 decimals after rounding to 9 significant
// digits, in the process default format settings ("1,234.50").
std::string FormatSizeNumber(long double x);
// Below 1025 (or negative): n + " Bytes"; below $100001: KB; below
// $40000001: MB; else GB (each through FormatSizeNumber).
std::string FormatByteSize(int64_t n);

// Blanks and control characters (up to $20) off both ends, or off the left end.
std::string Trim(const std::string& s);
std::string TrimLeft(const std::string& s);
// ASCII letters only: other bytes stay as they are, whatever the C locale.
std::string UpperCase(std::string s);
std::string LowerCase(std::string s);
// Whether text begins with prefix, ASCII letters compared without case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Whether every character is a decimal digit 0-9 (true for an empty text).
bool AllDigits(std::string_view s);

// Every CR and every LF replaced by c.
std::string ReplaceLineBreaks(const std::string& s, char c);

// Every control character (below $20, and $7F) replaced by a blank in place:
// a text that goes out as one CR LF line keeps to one line.
void ControlCharsToBlanks(std::string& s);

// Appends to List each part of Text between delimiters (List is not
// cleared). An empty inner part is kept, an empty text adds nothing, and a
// delimiter at the very end adds no empty last part. An empty Delimiter
// appends Text as one part. Returns true.
bool SplitString(const std::string& Text, const std::string& Delimiter, std::vector<std::string>& List);
