/*
 * Converts a TDateTime to and from the 15-character archive stamp, replaces the minute or second
 * of a time, and reads the current UTC time from the process clock. The stamp is built field by
 * field from DecodeDateTime. Parsing checks the stamp's shape first and leaves calendar validity
 * to TryEncodeDateTime.
 */
#include "core/archive_time.h"

#include "core/number_text.h"
#include "core/text_utils.h"
#include "platform/clock.h"

std::string DateTimeToArchiveStr(TDateTime dt) {
  platform::CivilTime c = DecodeDateTime(dt);
  std::string r;
  r.reserve(15);
  AppendZeroPadded(r, c.year, 4);
  AppendZeroPadded(r, c.month, 2);
  AppendZeroPadded(r, c.day, 2);
  r += '_';
  AppendZeroPadded(r, c.hour, 2);
  AppendZeroPadded(r, c.minute, 2);
  AppendZeroPadded(r, c.second, 2);
  return r;
}

TDateTime ArchiveStrToDateTime(const std::string& s) {
  auto fail = [&]() { return EConvertError("Invalid archiv data time string: " + s); };
  // The shape is checked first: exactly 15 characters with '_' at index 8, then a digit at every
  // other position, so num below never meets a non-digit.
  if (s.size() != 15 || s[8] != '_') throw fail();
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) throw fail();
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  TDateTime dt;
  // Digits 0-3 give the year, 4-5 the month, 6-7 the day, 9-10 the hour, 11-12 the minute and
  // 13-14 the second, with milliseconds 0; a well-shaped stamp with month 13 still fails here.
  if (!TryEncodeDateTime(num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2), 0, &dt)) throw fail();
  return dt;
}

TDateTime SetTimeMinute(TDateTime dt, int minute) {
  platform::CivilTime c = DecodeDateTime(dt);
  return EncodeDateTime(c.year, c.month, c.day, c.hour, minute, 0, 0);
}

TDateTime SetTimeSecond(TDateTime dt, int second) {
  platform::CivilTime c = DecodeDateTime(dt);
  return EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, second, 0);
}

TDateTime NowUTC() { return SystemTimeToUtcDateTime(platform::clock().now()); }

TDateTime NowUTCSeconds() {
  TDateTime dt = NowUTC();
  // In C++ the % of a negative Ms is negative, so 1000 is added: Ms -1500 gives rest -500, then
  // 500, and Ms becomes -2000, so it rounds down to the whole second rather than toward zero.
  int64_t rest = dt.Ms % 1000;
  if (rest < 0) rest += 1000;
  dt.Ms -= rest;
  return dt;
}
