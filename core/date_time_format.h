#pragma once
// The one formatter for date-time pattern text that comes from outside (a
// receiver's "UTC-Time=" format, a log file's stamp format). Its work is
// linear in the pattern; the pattern never reaches printf or strftime.
//
// Letters (ASCII case ignored): yyyy four-digit year, yy two-digit year,
// mm month, dd day, hh hour, nn minute, ss second, zzz milliseconds, each
// zero-padded. Text in single or double quotes is copied without the
// quotes; every other character is copied as it stands.
#include <cstddef>
#include <string>

#include "core/date_time.h"

// Longest pattern ValidateDateTimeFormat accepts.
inline constexpr size_t kDateTimeFormatMaxLength = 64;

// Not empty, at most kDateTimeFormatMaxLength characters, every quote closed.
bool ValidateDateTimeFormat(const std::string& format);
// dt in the pattern's layout (an unclosed quote copies to the end).
std::string FormatDateTimeText(const std::string& format, TDateTime dt);
