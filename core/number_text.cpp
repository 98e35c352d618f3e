/*
 * Converts numbers to and from text with std::from_chars and std::to_chars, which are
 * locale-independent and know only '.'. Before parsing, the caller's decimal separator is turned
 * into '.', and after formatting, '.' is turned into that separator. The process default
 * TFormatSettings is built lazily from the user's platform settings under g_fsMutex, and tests can
 * replace it. The Str* functions throw EConvertError. The Try* and Parse* functions report failure
 * by their result and set their output only on success.
 */
#include "core/number_text.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

#include "platform/locale.h"

namespace {

std::mutex g_fsMutex;
TFormatSettings* g_fs = nullptr;

// Only blanks and tabs: a control character makes the number text invalid.
std::string trimBlanksAndTabs(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::string withSeparator(std::string text, char sep) {
  if (sep != '.')
    for (char& c : text)
      if (c == '.') c = sep;
  return text;
}

}  // namespace

const TFormatSettings& DefaultFormatSettings() {
  std::lock_guard<std::mutex> lock(g_fsMutex);
  if (!g_fs) {
    auto sep = platform::UserNumberSeparators();
    g_fs = new TFormatSettings{sep.decimal, sep.thousands};  // lives for the whole process
  }
  return *g_fs;
}

TFormatSettings SetDefaultFormatSettings(const TFormatSettings& fs) {
  // DefaultFormatSettings is called before taking the lock because it locks the non-recursive
  // g_fsMutex itself. The call also makes sure g_fs exists before it is overwritten.
  TFormatSettings previous = DefaultFormatSettings();
  std::lock_guard<std::mutex> lock(g_fsMutex);
  *g_fs = fs;
  return previous;
}

bool TryStrToInt64(const std::string& s, int64_t* out) {
  std::string t = trimBlanksAndTabs(s);
  const char* b = t.data();
  const char* e = b + t.size();
  // from_chars accepts '-' but not '+', so a leading plus is skipped here. A lone "+" or blank
  // text then fails.
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  int64_t v = 0;
  auto r = std::from_chars(b, e, v, 10);
  // Both out-of-range values and trailing characters, such as "12a", fail here.
  if (r.ec != std::errc() || r.ptr != e) return false;
  *out = v;
  return true;
}

int64_t StrToInt64(const std::string& s) {
  int64_t v;
  if (!TryStrToInt64(s, &v)) throw EConvertError("'" + s + "' is not a valid integer value");
  return v;
}

int32_t StrToInt(const std::string& s) {
  int64_t v;
  // The range is checked on the 64-bit value, so "3000000000" fails instead of wrapping.
  if (!TryStrToInt64(s, &v) || v < INT32_MIN || v > INT32_MAX)
    throw EConvertError("'" + s + "' is not a valid integer value");
  return static_cast<int32_t>(v);
}

bool TryStrToFloat(const std::string& s, double* out, const TFormatSettings& fs) {
  std::string t = trimBlanksAndTabs(s);
  if (t.empty()) return false;
  // Example with ',' as the separator: "1,5" becomes "1.5" and parses, while "1.5" fails.
  for (char& c : t) {
    if (c == fs.DecimalSeparator)
      c = '.';
    else if (c == '.')
      return false;  // a point is only accepted as the decimal separator
  }
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  if (b == e) return false;
  double v = 0;
  // from_chars also reads "inf" and "nan", so callers that need finite values must reject those
  // themselves.
  auto r = std::from_chars(b, e, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != e) return false;
  *out = v;
  return true;
}

double StrToFloat(const std::string& s, const TFormatSettings& fs) {
  double v;
  if (!TryStrToFloat(s, &v, fs)) throw EConvertError("'" + s + "' is not a valid floating point value");
  return v;
}

std::string FloatToShortest(double v, const TFormatSettings& fs) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[64];
  double a = std::fabs(v);
  // Without a precision, to_chars gives the shortest digits that read back to the same double.
  // Fixed notation is used for zero and for magnitudes from 1e-5 up to below 1e15.
  if (a == 0.0 || (a >= 1e-5 && a < 1e15)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return withSeparator(std::string(buf, r.ptr), fs.DecimalSeparator);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string t(buf, r.ptr);
  // "1.5e+20" -> "1.5E20", "1e-06" -> "1E-6"
  auto epos = t.find('e');
  std::string mant = t.substr(0, epos);
  std::string ex = t.substr(epos + 1);
  bool neg = !ex.empty() && ex[0] == '-';
  // i skips the exponent's sign, then leading zeros are dropped while one digit remains, so "-06"
  // gives "6" with neg set.
  size_t i = (ex.empty() || ex[0] == '+' || ex[0] == '-') ? 1 : 0;
  while (i + 1 < ex.size() && ex[i] == '0') ++i;
  return withSeparator(mant, fs.DecimalSeparator) + "E" + (neg ? "-" : "") + ex.substr(i);
}

std::string IntToHex(uint32_t v, int digits) { return Int64ToHex(v, digits); }

std::string Int64ToHex(uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char b[16];
  size_t n = 0;
  // Digits fill the 16-byte buffer from its end, which is enough for 64 bits, and the do-while
  // gives "0" for zero. Example: 0x1F with digits 4 gives "001F".
  do {
    b[sizeof b - ++n] = kDigits[v & 0xFu];
    v >>= 4;
  } while (v != 0);
  std::string s;
  if (digits > static_cast<int>(n)) s.assign(static_cast<size_t>(digits) - n, '0');
  return s.append(b + sizeof b - n, n);
}

bool ParseHex32(const std::string& s, uint32_t& value) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    const int d = HexDigitValue(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  value = v;
  return true;
}

bool ParseDecimal(const std::string& s, int64_t max, int64_t& value) {
  // Eighteen digits stay below INT64_MAX, so v * 10 cannot overflow. Signs and blanks fail.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  value = v;
  return true;
}

std::string FloatToFixed(double v, int decimals, const TFormatSettings& fs) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[400];
  // Negative decimals count as 0. Text too long for the 400-character buffer makes to_chars fail,
  // and that is returned as "NAN".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals < 0 ? 0 : decimals);
  if (r.ec != std::errc()) return "NAN";
  return withSeparator(std::string(buf, r.ptr), fs.DecimalSeparator);
}

std::string NormalizeDecimalSeparator(const std::string& s, char sep) {
  char found = 0;
  auto dot = s.find('.');
  // Only a separator after the first character counts, and '.' takes precedence over ','. Example:
  // "12,5" with sep '.' gives "12.5", while ",5" comes back unchanged.
  if (dot != std::string::npos && dot >= 1) {
    found = '.';
  } else {
    auto comma = s.find(',');
    if (comma != std::string::npos && comma >= 1) found = ',';
  }
  if (!found || found == sep) return s;
  std::string r = s;
  for (char& c : r)
    if (c == found) c = sep;
  return r;
}
