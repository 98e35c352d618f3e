/*
 * Turns decoded numbers into decimal text without printf. DecimalFromDyadic, exact from a mantissa
 * and a binary shift, or DecimalFromFloat, from a long double, produces a TDecimalValue of sign,
 * whole magnitude and rounded decimals. AddWholeOffset can then add a non-negative whole offset,
 * and DecimalChars and the Append functions lay the value out in fixed-width fields. Digits come
 * from std::to_chars and plain arithmetic, and the separator is passed in, so the output does not
 * depend on the locale.
 */
#include "library/decoding/value_text.h"

#include <charconv>
#include <cmath>

namespace {

constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// At most 18 decimals keep frac * 10^d within 128 bits in DecimalFromDyadic and keep Frac within
// uint64.
int ClampDecimals(int d) { return d < 0 ? 0 : (d > 18 ? 18 : d); }

// Writes exactly d digits, leading zeros included; any digits of frac at or above 10^d are
// dropped.
void AppendFracDigits(std::string& out, uint64_t frac, int d) {
  char buf[20];
  for (int i = d - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(buf, static_cast<size_t>(d));
}

}  // namespace

// Rounds with 128-bit integers only. Example: m = 3, shift = 2, d = 1 give whole 0, frac 3 and
// scaled 30; q = 7 leaves remainder 2, which reaches half of 4, so q = 8 and the text is 0.8.
TDecimalValue DecimalFromDyadic(uint64_t m, int shift, bool negative, int d) {
  d = ClampDecimals(d);
  TDecimalValue r;
  r.Negative = negative;
  r.Decimals = d;
  if (shift <= 0) {
    r.Whole = shift <= -64 ? 0 : m << -shift;
    return r;
  }
  // Shifts above 63 are treated as 63.
  if (shift > 63) shift = 63;
  r.Whole = m >> shift;
  unsigned __int128 frac = m & ((uint64_t{1} << shift) - 1);
  unsigned __int128 scaled = frac * kPow10[d];
  unsigned __int128 q = scaled >> shift;
  unsigned __int128 rem = scaled - (q << shift);
  if (rem >= (static_cast<unsigned __int128>(1) << (shift - 1))) ++q;
  // A fraction that rounds up to a full unit carries into the whole part. Example: m = 31, shift =
  // 5, d = 1 is 0.96875; q rounds from 9 up to 10, so the result becomes 1.0.
  if (q >= kPow10[d]) {
    q -= kPow10[d];
    ++r.Whole;
  }
  r.Frac = static_cast<uint64_t>(q);
  // A result that rounds to zero is never marked negative.
  if (r.Whole == 0 && r.Frac == 0) r.Negative = false;
  return r;
}

TDecimalValue DecimalFromFloat(long double v, int d) {
  d = ClampDecimals(d);
  TDecimalValue r;
  r.Decimals = d;
  if (!std::isfinite(v)) return r;
  r.Negative = v < 0;
  long double a = std::fabs(v);
  // The cap lies just below 2^64, so the cast of the whole part to uint64 stays in range.
  if (a >= 1.8e19L) a = 1.8e19L;  // beyond 64 bits: the field shows its last digits anyway
  long double whole = std::floor(a);
  // std::round rounds halves away from zero.
  long double scaled = std::round((a - whole) * static_cast<long double>(kPow10[d]));
  r.Whole = static_cast<uint64_t>(whole);
  uint64_t q = static_cast<uint64_t>(scaled);
  if (q >= kPow10[d]) {
    q -= kPow10[d];
    ++r.Whole;
  }
  r.Frac = q;
  if (r.Whole == 0 && r.Frac == 0) r.Negative = false;
  return r;
}

// Only positive offsets change v. For a negative v the result is offset - |v|, borrowing one whole
// unit when there is a fraction. Example: v = -2.25 (Whole 2, Frac 25, d = 2) with offset 5 gives
// 2 and 75, that is 2.75; with offset 1 it stays negative, as -1.25.
TDecimalValue AddWholeOffset(TDecimalValue v, int64_t offset) {
  if (offset <= 0) return v;
  uint64_t off = static_cast<uint64_t>(offset);
  if (!v.Negative) {
    v.Whole += off;
    return v;
  }
  // offset - |v|
  if (off > v.Whole || (off == v.Whole && v.Frac == 0)) {
    uint64_t whole = off - v.Whole;
    if (v.Frac > 0) {
      --whole;
      v.Frac = kPow10[v.Decimals] - v.Frac;
    }
    v.Whole = whole;
    v.Negative = false;
    return v;
  }
  v.Whole -= off;
  return v;
}

namespace {

// "[-]whole" + sep + decimals into buf (at least 48 bytes); returns the length.
size_t DecimalChars(const TDecimalValue& v, char sep, char* buf) {
  char* p = buf;
  if (v.Negative) *p++ = '-';
  // The whole part may use the buffer only up to buf + 24; the decimals follow it, at most 18 of
  // them.
  p = std::to_chars(p, buf + 24, v.Whole).ptr;
  if (v.Decimals > 0) {
    *p++ = sep;
    uint64_t frac = v.Frac;
    for (int i = v.Decimals - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += v.Decimals;
  }
  return static_cast<size_t>(p - buf);
}

}  // namespace

std::string DecimalText(const TDecimalValue& v, char sep) {
  char buf[48];
  return std::string(buf, DecimalChars(v, sep, buf));
}

// A longer text keeps its first width characters.
std::string FitRight(std::string text, size_t width) {
  if (text.size() >= width) {
    text.resize(width);
    return text;
  }
  text.insert(0, width - text.size(), ' ');
  return text;
}

void AppendDecimalField(std::string& line, const TDecimalValue& v, char sep, size_t cut, size_t width) {
  char buf[48];
  size_t n = DecimalChars(v, sep, buf);
  // The cut keeps the leftmost characters, so the last decimals are the first to go.
  if (n > cut) n = cut;
  if (n < width) line.append(width - n, ' ');
  line.append(buf, n);
}

void AppendFixedWholeField(std::string& line, const TDecimalValue& v, char sep) {
  const int d = v.Decimals;
  // At least room for "-" and one digit.
  const size_t wholeWidth = d >= 23 ? 2 : static_cast<size_t>(25 - d);
  char digits[24];
  size_t len = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v.Whole).ptr - digits);
  const size_t room = wholeWidth - (v.Negative ? 1 : 0);
  const char* first = digits;
  if (len > room) {
    first += len - room;
    len = room;
  }
  line.append(wholeWidth - len - (v.Negative ? 1 : 0), ' ');
  if (v.Negative) line += '-';
  line.append(first, len);
  line += sep;
  AppendFracDigits(line, v.Frac, d);
}

std::string FixedWholeField(const TDecimalValue& v, char sep) {
  std::string s;
  AppendFixedWholeField(s, v, sep);
  return s;
}

std::string FormatFixedWidth(double v, int width, int decimals, char sep) {
  std::string s = DecimalText(DecimalFromFloat(v, decimals), sep);
  // width is a minimum here: a longer text is never cut.
  return FitRight(s, s.size() > static_cast<size_t>(width) ? s.size() : static_cast<size_t>(width));
}
