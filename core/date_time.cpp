/*
 * Converts between TDateTime's millisecond count from 1899-12-30, civil fields, system-clock
 * instants and the floating day form, all through the std::chrono civil calendar. Decoding uses
 * floor division, so times before the epoch still give a time of day in range.
 */
#include "core/date_time.h"

#include <cmath>

#include "core/number_text.h"

using namespace std::chrono;

namespace {
constexpr int64_t kMsPerDay = 86400000;
// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kEpochOffsetDays = 25569;
}  // namespace

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond,
                       TDateTime* out) {
  // Ranges are checked before the casts to unsigned, so a negative month or day is rejected
  // instead of wrapping into a large value.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    return false;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects days the month lacks, such as February 29 in a non-leap year; *out then stays
  // untouched.
  if (!ymd.ok()) return false;
  // sys_days counts from 1970-01-01, so that date gives 0 + 25569 days and Ms 2209161600000.
  int64_t days = sys_days{ymd}.time_since_epoch().count() + kEpochOffsetDays;
  out->Ms = days * kMsPerDay + ((hour * 60LL + minute) * 60LL + second) * 1000LL + millisecond;
  return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  TDateTime dt;
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, millisecond, &dt))
    throw EConvertError("Invalid argument to date encode");
  return dt;
}

platform::CivilTime DecodeDateTime(TDateTime dt) {
  // Floor division: Ms -1 gives days -1 and rest 86399999, which is 23:59:59.999 of the day before
  // the epoch, so rest always lies in [0, kMsPerDay).
  int64_t days = dt.Ms >= 0 ? dt.Ms / kMsPerDay : -((-dt.Ms + kMsPerDay - 1) / kMsPerDay);
  int64_t rest = dt.Ms - days * kMsPerDay;
  year_month_day ymd{sys_days{std::chrono::days{days - kEpochOffsetDays}}};
  platform::CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(rest / 3600000);
  c.minute = static_cast<int>(rest / 60000 % 60);
  c.second = static_cast<int>(rest / 1000 % 60);
  c.millisecond = static_cast<int>(rest % 1000);
  return c;
}

TDateTime CivilToDateTime(const platform::CivilTime& c) {
  TDateTime dt;
  // The result is not checked: an invalid civil time leaves dt at Ms 0, the epoch itself.
  TryEncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.millisecond, &dt);
  return dt;
}

TDateTime SystemTimeToUtcDateTime(system_clock::time_point t) {
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  return TDateTime{ms + kEpochOffsetDays * kMsPerDay};
}

system_clock::time_point UtcDateTimeToSystemTime(TDateTime dt) {
  return system_clock::time_point{milliseconds{dt.Ms - kEpochOffsetDays * kMsPerDay}};
}

TDateTime LocalNow() { return CivilToDateTime(platform::clock().localNow()); }

double toTDateTime(TDateTime dt) {
  int64_t days = dt.Ms >= 0 ? dt.Ms / kMsPerDay : -((-dt.Ms + kMsPerDay - 1) / kMsPerDay);
  int64_t rest = dt.Ms - days * kMsPerDay;
  return static_cast<double>(days) + static_cast<double>(rest) / static_cast<double>(kMsPerDay);
}

TDateTime fromTDateTime(double v) {
  double days = std::floor(v);
  // v 1.5 gives days 1 and 43200000 ms; a fraction that rounds to a full day carries into the next
  // day through the sum.
  int64_t ms = std::llround((v - days) * static_cast<double>(kMsPerDay));
  return TDateTime{static_cast<int64_t>(days) * kMsPerDay + ms};
}
