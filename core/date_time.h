#pragma once
// TDateTime: a civil date and time as whole milliseconds since 1899-12-30
// 00:00 (the epoch of the original's floating date-time). The zone is the
// source's: local for display and log names, UTC for archive stamps and data
// lines. Integral milliseconds are compared, never doubles.
#include <chrono>
#include <compare>
#include <cstdint>

#include "platform/clock.h"

struct TDateTime {
  int64_t Ms = 0;
  auto operator<=>(const TDateTime&) const = default;
};

// Builds a date-time; false (and *out untouched) for an invalid date or time.
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond,
                       TDateTime* out);
// As TryEncodeDateTime; raises EConvertError on an invalid date or time.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond);
platform::CivilTime DecodeDateTime(TDateTime dt);
TDateTime CivilToDateTime(const platform::CivilTime& c);

// Instant <-> civil UTC date-time.
TDateTime SystemTimeToUtcDateTime(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point UtcDateTimeToSystemTime(TDateTime dt);

// Current local date and time of the process clock.
TDateTime LocalNow();

// The original's floating form: days since 1899-12-30 plus the fraction of
// the day (used where a stored record or a peer carries it).
double toTDateTime(TDateTime dt);
TDateTime fromTDateTime(double v);
