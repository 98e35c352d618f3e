// Measurement-rate checks, driven as the report pipeline drives them: after
// every "7015;" line the check runs and its message is the next line.
#include <gtest/gtest.h>

#include "tests/library/decoding/decoder_fixture.h"

namespace {

using namespace decodingtest;

// Each test drives one ScriptedDecoder through ProcessBinReport. seconds counts up the value
// carried by each 7015 stamp, so consecutive stamps are one second apart.
class RateChecks : public ::testing::Test {
 protected:
  // One timestamp after `count` measurements; the check's message (or "").
  std::string Second(int count) {
    std::string line;
    // The check runs only after the stamp, so the measurements of one second come first.
    for (int i = 0; i < count; ++i) dec.ProcessBinReport(measurement, line);
    dec.ProcessBinReport(Word(0x7015) + BE32(++seconds), line);
    EXPECT_EQ(line.rfind("7015;", 0), 0u);
    // The check's result is the message line that the pipeline would send next.
    return dec.CheckDataPerSecondCounter();
  }
  // Only the header changes from test to test; the value bytes are a fixed ColdFire value.
  void Interval(uint16_t header) { measurement = Word(header) + CfValue(1, uint64_t{1} << 35); }

  testsupport::LogCapture log;
  ScriptedDecoder dec{log.id()};
  std::string measurement;
  uint32_t seconds = 0;
};

TEST_F(RateChecks, MeasurementsPerSecond) {
  // 100 ms means 10 measurements a second. 9 reports a missing measurement, 11 a missing
  // timestamp, and after a failure the counter is reset, as the log shows.
  Interval(0x0600);  // 100 ms
  const int counts[] = {10, 10, 9, 11, 10};
  const std::string expected[] = {"", "", "7F22: Measurement missing: expected 10, found 9",
                                  "7F22: Timestamp missing: expected 10, found 11", ""};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Second(counts[i]), expected[i]) << i;
  EXPECT_TRUE(log.has("ERROR: CheckDataPerSecondCounter failed: Measurement missing: expected 10, found 9"));
  EXPECT_TRUE(log.has("CheckDataPerSecondCounter reset FirstCheckFlag and counter"));
}

TEST_F(RateChecks, SecondsPerMeasurement) {
  Interval(0x0B00);  // 5 s
  // At 5 s the first measurement only aligns. A fifth second without one reports missing after 5s,
  // and a measurement three seconds after that report is early.
  EXPECT_EQ(Second(1), "");  // alignment
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Second(0), "");
  EXPECT_EQ(Second(0), "7F22: Measurement missing: expected 1, found 0 after 5s");
  EXPECT_EQ(Second(0), "");
  EXPECT_EQ(Second(0), "");
  EXPECT_EQ(Second(1), "7F22: Timestamp missing: 1 measurements found after 3s");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Second(0), "");
  EXPECT_EQ(Second(1), "");
}

TEST_F(RateChecks, TenthsTimeText) {
  // 2 s on tenths: a measurement after 12 tenths is early.
  Interval(0x0A00);
  std::string line;
  dec.ProcessBinReport(measurement, line);
  // On tenths, 0x7016 stamps carry the count, and the first stamp after a measurement is answered
  // with 7000;.
  dec.ProcessBinReport(Word(0x7016) + BE32(1), line);
  EXPECT_EQ(line, "7000;");
  for (uint32_t n = 2; n <= 12; ++n) dec.ProcessBinReport(Word(0x7016) + BE32(n == 10 ? 21 : n), line);
  dec.ProcessBinReport(measurement, line);
  // The second measurement comes at stamp 13, 12 tenths after the first and so short of the 20
  // tenths of 2 s; the message gives 1.2s.
  dec.ProcessBinReport(Word(0x7016) + BE32(13), line);
  EXPECT_EQ(line, "7F22: Timestamp missing: 1 measurements, found after 1.2s");
}

// 200 ms on tenths: above the tenth, the check counts stamps per measurement
// (two), not measurements per stamp.
TEST_F(RateChecks, TwoHundredMsCountsStampsPerMeasurement) {
  // 200 ms: one measurement is due every second tenth.
  Interval(0x0700);
  uint32_t tenths = 0;
  auto tenth = [&](int count) {
    std::string line;
    for (int i = 0; i < count; ++i) dec.ProcessBinReport(measurement, line);
    if (++tenths % 10 == 0) ++tenths;  // a full second is a 7015 line
    dec.ProcessBinReport(Word(0x7016) + BE32(tenths), line);
    return line;
  };
  const int counts[] = {1, 0, 1, 0, 1, 0, 0, 1, 0, 1};
  // After measurements at tenths 1, 3 and 5, tenth 7 is the second empty tenth in a row and
  // reports missing after 200ms. The measurement at tenth 8 then comes one tenth later and is
  // early at 100ms.
  const std::string expected[] = {"7000;", "7000;", "7000;", "7000;", "7000;",
                                  "7000;", "7F22: Measurement missing: expected 1, found 0 after 200ms",
                                  "7F22: Timestamp missing: 1 measurements, found after 100ms", "7000;", "7000;"};
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(tenth(counts[i]), expected[i]) << i;
}

TEST_F(RateChecks, NoCheckWithoutDataOrAfterAReset) {
  // No measurement since opening.
  EXPECT_EQ(Second(0), "");
  EXPECT_TRUE(log.has("TSourceItem[0].CheckDataPerSecondCounter NO data/timestamp checks: FirstDataReceived=False, "
                      "FirstTimestampReceived=True, Header=7015"));
  Interval(0x0600);
  Second(10);
  Second(10);
  std::string line;
  // 0x7022 counts as a buffer clear. The next check only aligns, so 3 measurements pass, and only
  // the check after a good second reports 3 as missing.
  dec.ProcessBinReport(Word(0x7022), line);
  EXPECT_EQ(Second(3), "");  // the first check after a buffer clear only aligns
  EXPECT_EQ(Second(10), "");
  EXPECT_EQ(Second(3), "7F22: Measurement missing: expected 10, found 3");
}

TEST_F(RateChecks, NoTablesForLongIntervalsAndInvalidIndexes) {
  // Long intervals and invalid indexes have no table entries.
  for (uint16_t header : {0x0302, 0x0E00, 0x0F02}) {
    SCOPED_TRACE(header);
    ScriptedDecoder d{log.id()};
    std::string line;
    d.ProcessBinReport(Word(header) + CfValue(1, uint64_t{1} << 35), line);
    d.ProcessBinReport(Word(0x7015) + BE32(1), line);
    log.mark();
    EXPECT_EQ(d.CheckDataPerSecondCounter(), "");
    EXPECT_EQ(log.count("CheckDataPerSecondCounter NO data/timestamp checks: interval index "), 1);
  }
}

TEST_F(RateChecks, LoopingReplayKeepsAligning) {
  // With a looping file a failure is not reset: Second(3) passes silently and the first-check flag
  // stays set, so the check keeps aligning.
  dec.loops = true;
  Interval(0x0600);
  Second(10);
  EXPECT_EQ(Second(3), "");
  EXPECT_TRUE(log.has("CheckDataPerSecondCounter: FileData with LoopForEver -> NO reset"));
  EXPECT_TRUE(dec.FirstCheckDataPerSecondCounter());
}

TEST_F(RateChecks, HeaderMsForPacing) {
  struct Row {
    const char* line;
    int ms;
  };
  // Each row is a text report led by its header. Invalid indexes (0x0E00, 0x0002) give 0, and so
  // do 0x0F00 and 0x0702.
  const Row rows[] = {{"0000; x", 1}, {"0600; x", 100}, {"0D00; x", 20000}, {"0102; x", 50000},
                      {"0602; x", 2000000}, {"0E00; x", 0}, {"0F00; x", 0}, {"0702; x", 0}, {"0002; x", 0}};
  for (const auto& r : rows) {
    ScriptedDecoder d{log.id()};
    EXPECT_EQ(d.GetHeaderMs(), 0) << "no measurement yet";
    d.ProcessTxtReport(r.line);
    EXPECT_EQ(d.GetHeaderMs(), r.ms) << r.line;
  }
  std::string line;
  // 0x1600 is an average measurement, 0x7115 a stamp that is not an average, and 0x7020 is neither
  // a stamp nor ZEB data.
  dec.ProcessBinReport(Word(0x1600) + CfValue(1, 1), line);
  EXPECT_TRUE(dec.HeaderIsAverage());
  EXPECT_TRUE(dec.HeaderIsTimestampOrZEB());
  dec.ProcessBinReport(Word(0x7115) + BE32(0), line);
  EXPECT_FALSE(dec.HeaderIsAverage());
  EXPECT_TRUE(dec.HeaderIsTimestampOrZEB());
  dec.ProcessBinReport(Word(0x7020) + "ab", line);
  EXPECT_FALSE(dec.HeaderIsTimestampOrZEB());
}

}  // namespace
