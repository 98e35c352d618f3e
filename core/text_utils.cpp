/*
 * Small text helpers: digit grouping, byte sizes shown with the default format settings'
 * separators, blank trimming, ASCII-only case changes and splitting at a delimiter. Letters
 * outside ASCII and bytes of 0x80 and above are never changed or treated as blanks.
 */
#include "core/text_utils.h"

#include <charconv>
#include <cmath>

#include "core/number_text.h"

namespace {

// Puts sep in front of each run of three digits counted from the right. For "1234567", n is 7, so
// sep goes before i = 1 and i = 4, giving "1,234,567". It expects digits only: the sign is added
// by the caller.
std::string groupDigits(const std::string& digits, char sep) {
  std::string r;
  r.reserve(digits.size() + digits.size() / 3);
  size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) r.push_back(sep);
    r.push_back(digits[i]);
  }
  return r;
}

std::string groupedSigned(int64_t i, char sep) {
  // The magnitude in unsigned arithmetic, so the most negative value works.
  uint64_t mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  return std::string(i < 0 ? "-" : "").append(groupDigits(std::to_string(mag), sep));
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string IntToText(int64_t i) { return std::to_string(i); }

// A negative v is written as 0, and a number longer than width is not cut. For v = 7 and width = 3
// it appends "007".
void AppendZeroPadded(std::string& out, int v, size_t width) {
  const std::string d = std::to_string(v < 0 ? 0 : v);
  if (d.size() < width) out.append(width - d.size(), '0');
  out += d;
}

std::string IntToStrGrouped(int32_t i, char sep) { return groupedSigned(i, sep); }
std::string Int64ToStrGrouped(int64_t i, char sep) { return groupedSigned(i, sep); }

// Two decimals with grouped whole digits. For 1.5 it gives "1.50", with the separators taken from
// the settings.
std::string FormatSizeNumber(long double x) {
  const TFormatSettings& fs = DefaultFormatSettings();
  double v = static_cast<double>(x);
  if (!std::isfinite(v)) return FloatToShortest(v, fs);
  char buf[64];
  // Round to 9 significant digits first, as the original number format did.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 8);
  std::from_chars(buf, r.ptr, v);
  if (std::fabs(v) >= 1e9) return FloatToShortest(v, fs);  // more digits than the precision
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string t(buf, r.ptr);
  bool neg = !t.empty() && t[0] == '-';
  if (neg) t.erase(0, 1);
  auto dot = t.find('.');
  std::string text = groupDigits(t.substr(0, dot), fs.ThousandSeparator) + fs.DecimalSeparator + t.substr(dot + 1);
  // "-0.00" would only show a rounding artefact.
  if (neg && text.find_first_not_of(std::string("0") + fs.ThousandSeparator + fs.DecimalSeparator) != std::string::npos)
    text = "-" + text;
  return text;
}

// Up to 1024 the size stays in bytes, so 1024 gives "1024 Bytes". From 1025 up to 1 MiB it is
// shown in KB; for example, 1536 gives "1.50 KB".
std::string FormatByteSize(int64_t n) {
  if (n < 1025) return std::to_string(n) + " Bytes";
  if (n < 0x100001) return FormatSizeNumber(static_cast<long double>(n) / 1024.0L) + " KB";
  if (n < 0x40000001) return FormatSizeNumber(static_cast<long double>(n) / 1048576.0L) + " MB";
  return FormatSizeNumber(static_cast<long double>(n) / 1073741824.0L) + " GB";
}

// Every byte up to and including the space counts as blank, control characters among them.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string TrimLeft(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && static_cast<uint8_t>(s[b]) <= ' ') ++b;
  return s.substr(b);
}

std::string UpperCase(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string LowerCase(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  return true;
}

// An empty string gives true.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string ReplaceLineBreaks(const std::string& s, char c) {
  std::string r = s;
  for (char& ch : r)
    if (ch == '\r' || ch == '\n') ch = c;
  return r;
}

void ControlCharsToBlanks(std::string& s) {
  for (char& c : s)
    if (static_cast<uint8_t>(c) < 0x20 || c == '\x7F') c = ' ';
}

// Pieces are appended to List, which is not cleared first, and the result is always true. A
// delimiter at the end adds no empty piece, so "a,b," gives "a" and "b". A delimiter at the start
// does add one, so ",a" gives "" and "a".
bool SplitString(const std::string& Text, const std::string& Delimiter, std::vector<std::string>& List) {
  if (Text.empty()) return true;
  if (Delimiter.empty()) {
    List.push_back(Text);
    return true;
  }
  size_t pos = 0;
  while (pos < Text.size()) {
    size_t found = Text.find(Delimiter, pos);
    if (found == std::string::npos) {
      List.push_back(Text.substr(pos));
      break;
    }
    List.push_back(Text.substr(pos, found - pos));
    pos = found + Delimiter.size();
  }
  return true;
}
