#pragma once
// Number texts and small string helpers. Numbers are formatted without the
// C locale; separators come from the TFormatSettings in use.
// (NormalizeDecimalSeparator lives in core/number_text.h.)
#include <cstdint>
#include <string>
#include <vector>

// Decimal text.
std::string IntToText(int32_t i);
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
