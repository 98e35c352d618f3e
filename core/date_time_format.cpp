#include "core/date_time_format.h"

#include <cctype>
#include <string_view>

namespace {

bool startsWithNoCase(const std::string& s, size_t pos, std::string_view token) {
  if (s.size() - pos < token.size()) return false;
  for (size_t i = 0; i < token.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) != token[i]) return false;
  return true;
}

void appendPadded(std::string& out, int v, size_t width) {
  std::string d = std::to_string(v < 0 ? 0 : v);
  if (d.size() < width) out.append(width - d.size(), '0');
  out += d;
}

}  // namespace

bool ValidateDateTimeFormat(const std::string& format) {
  if (format.empty() || format.size() > kDateTimeFormatMaxLength) return false;
  char quote = 0;
  for (char c : format) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    }
  }
  return quote == 0;
}

std::string FormatDateTimeText(const std::string& format, TDateTime dt) {
  const platform::CivilTime c = DecodeDateTime(dt);
  std::string out;
  out.reserve(format.size() + 8);
  size_t i = 0;
  while (i < format.size()) {
    const char ch = format[i];
    if (ch == '\'' || ch == '"') {
      size_t end = format.find(ch, i + 1);
      if (end == std::string::npos) end = format.size();
      out.append(format, i + 1, end - i - 1);
      i = end + 1;
    } else if (startsWithNoCase(format, i, "yyyy")) {
      appendPadded(out, c.year, 4);
      i += 4;
    } else if (startsWithNoCase(format, i, "yy")) {
      appendPadded(out, c.year % 100, 2);
      i += 2;
    } else if (startsWithNoCase(format, i, "zzz")) {
      appendPadded(out, c.millisecond, 3);
      i += 3;
    } else if (startsWithNoCase(format, i, "mm")) {
      appendPadded(out, c.month, 2);
      i += 2;
    } else if (startsWithNoCase(format, i, "dd")) {
      appendPadded(out, c.day, 2);
      i += 2;
    } else if (startsWithNoCase(format, i, "hh")) {
      appendPadded(out, c.hour, 2);
      i += 2;
    } else if (startsWithNoCase(format, i, "nn")) {
      appendPadded(out, c.minute, 2);
      i += 2;
    } else if (startsWithNoCase(format, i, "ss")) {
      appendPadded(out, c.second, 2);
      i += 2;
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}
