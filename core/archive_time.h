#pragma once
// Archive time stamps ("YYYYMMDD_hhnnss"), minute and second setters and the
// current UTC time. The stamp carries no zone: the caller decides (archive
// stamps, connection strings, data server and receiver all use UTC).
#include <string>

#include "core/date_time.h"

// "YYYYMMDD_hhnnss" of dt (four-digit year, two digits for the rest).
std::string DateTimeToArchiveStr(TDateTime dt);
// Exactly 15 characters: 8 digits, "_", 6 digits, forming a valid date and
// time. Anything else raises EConvertError with the message
// "Invalid archiv data time string: " + s.
TDateTime ArchiveStrToDateTime(const std::string& s);

// Same day and hour, the given minute, second and millisecond 0. An out of
// range minute or second raises EConvertError.
TDateTime SetTimeMinute(TDateTime dt, int minute);
// Same day, hour and minute, the given second, millisecond 0.
TDateTime SetTimeSecond(TDateTime dt, int second);

// Current UTC date and time of the process clock.
TDateTime NowUTC();
// The same with the milliseconds set to 0.
TDateTime NowUTCSeconds();
