/*
 * Checks and applies date-time patterns in one forward pass each: validation only tracks quote
 * state, and formatting decodes the date-time once, then matches a token or copies a character at
 * each position.
 */
#include "core/date_time_format.h"

#include <string_view>

#include "core/text_utils.h"

bool ValidateDateTimeFormat(const std::string& format) {
  if (format.empty() || format.size() > kDateTimeFormatMaxLength) return false;
  char quote = 0;
  for (char c : format) {
    if (quote != 0) {
      // Inside quotes only the opening quote character closes them, so the other kind of quote is
      // plain text there.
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
    const std::string_view rest = std::string_view(format).substr(i);
    if (ch == '\'' || ch == '"') {
      size_t end = format.find(ch, i + 1);
      if (end == std::string::npos) end = format.size();
      out.append(format, i + 1, end - i - 1);
      // With no closing quote, end is the pattern size, so i passes the end and the loop stops.
      i = end + 1;
    } else if (StartsWithNoCase(rest, "yyyy")) {
      AppendZeroPadded(out, c.year, 4);
      i += 4;
    } else if (StartsWithNoCase(rest, "yy")) {
      AppendZeroPadded(out, c.year % 100, 2);
      i += 2;
    } else if (StartsWithNoCase(rest, "zzz")) {
      AppendZeroPadded(out, c.millisecond, 3);
      i += 3;
    } else if (StartsWithNoCase(rest, "mm")) {
      AppendZeroPadded(out, c.month, 2);
      i += 2;
    } else if (StartsWithNoCase(rest, "dd")) {
      AppendZeroPadded(out, c.day, 2);
      i += 2;
    } else if (StartsWithNoCase(rest, "hh")) {
      AppendZeroPadded(out, c.hour, 2);
      i += 2;
    } else if (StartsWithNoCase(rest, "nn")) {
      AppendZeroPadded(out, c.minute, 2);
      i += 2;
    } else if (StartsWithNoCase(rest, "ss")) {
      AppendZeroPadded(out, c.second, 2);
      i += 2;
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}
