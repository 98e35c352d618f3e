/*
 * Checks the archive time helpers: the fixed eight-digit date, underscore, six-digit time stamp
 * text parsed into TDateTime and formatted back, the minute and second setters, and the UTC clock
 * readers. Valid stamps must round-trip exactly, while each malformed text raises EConvertError
 * whose message ends with that text. The clock test drives a fake process clock, so its results
 * are fixed.
 */
#include "core/archive_time.h"

#include <gtest/gtest.h>

#include "core/number_text.h"
#include "tests/support/fake_clock.h"

TEST(ArchiveTime, ValidStampsParseAndRoundTrip) {
  // Covers a month end, a leap day, a year before 2000 and year 1, the lowest year accepted here,
  // since year 0 is refused below.
  const std::vector<std::pair<std::string, TDateTime>> table = {
      {"20240131_235959", EncodeDateTime(2024, 1, 31, 23, 59, 59, 0)},
      {"20240229_000000", EncodeDateTime(2024, 2, 29, 0, 0, 0, 0)},
      {"19991231_120102", EncodeDateTime(1999, 12, 31, 12, 1, 2, 0)},
      {"00010101_000000", EncodeDateTime(1, 1, 1, 0, 0, 0, 0)},
  };
  for (const auto& [text, dt] : table) {
    EXPECT_EQ(ArchiveStrToDateTime(text), dt) << text;
    EXPECT_EQ(DateTimeToArchiveStr(dt), text);
  }
  // Milliseconds are not part of the stamp.
  EXPECT_EQ(DateTimeToArchiveStr(EncodeDateTime(2024, 3, 26, 12, 34, 5, 999)), "20240326_123405");
}

// Each text breaks one rule: a short field, an impossible day (31 February, 29 February in 2023),
// month 13, hour 24, minute 60, second 60, a wrong separator, a letter, a sign, a space, an extra
// digit, year 0, or no text at all.
TEST(ArchiveTime, AnyOtherTextRaisesWithTheText) {
  for (const char* bad : {"2024013_235959", "20240131_2359", "20240231_120000", "20230229_000000",
                          "20241301_000000", "20240131_240000", "20240131_236000", "20240131_235960",
                          "20240131-235959", "2024013a_235959", "+2024013_235959", "20240131_ 35959",
                          "20240131_2359590", "00000101_000000", ""}) {
    try {
      ArchiveStrToDateTime(bad);
      // Reached only when parsing did not throw.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid archiv data time string: ") + bad);
    }
  }
}

TEST(ArchiveTime, SetMinuteAndSecondClearTheRest) {
  TDateTime dt = EncodeDateTime(2024, 3, 26, 12, 34, 56, 789);
  // Setting the minute also zeroes the seconds and milliseconds, while setting the second zeroes
  // only the milliseconds and keeps 12:34.
  EXPECT_EQ(SetTimeMinute(dt, 5), EncodeDateTime(2024, 3, 26, 12, 5, 0, 0));
  EXPECT_EQ(SetTimeSecond(dt, 7), EncodeDateTime(2024, 3, 26, 12, 34, 7, 0));
  EXPECT_THROW(SetTimeMinute(dt, 60), EConvertError);
  EXPECT_THROW(SetTimeSecond(dt, -1), EConvertError);
}

TEST(ArchiveTime, NowUTCReadsTheProcessClockInUtc) {
  testsupport::ScopedFakeClock clk;  // 2024-03-26 12:34:00.000 UTC
  clk->setLocalOffsetMinutes(120);   // local time must not leak in
  // 61234 ms after 12:34:00.000 is 12:35:01.234, and NowUTCSeconds drops the 234 ms.
  clk->advance(61234);
  EXPECT_EQ(NowUTC(), EncodeDateTime(2024, 3, 26, 12, 35, 1, 234));
  EXPECT_EQ(NowUTCSeconds(), EncodeDateTime(2024, 3, 26, 12, 35, 1, 0));
  EXPECT_EQ(DateTimeToArchiveStr(NowUTC()), "20240326_123501");
}
