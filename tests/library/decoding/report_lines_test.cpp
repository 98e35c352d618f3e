// Report lines of device messages, timestamps, ULM and calibration reports,
// the ignore countdown, text lines and the byte-wise output.
#include <gtest/gtest.h>

#include "core/library_version.h"
#include "tests/library/decoding/decoder_fixture.h"

namespace {

using namespace decodingtest;
using testsupport::HexBytes;

// Picks the decoding path for Line: Simulator goes to ProcessDemoReport, ColdFire and ESP go to
// ProcessBinReport after the peer is set.
enum class Col { ColdFire, ESP, Simulator };

class ReportLines : public ::testing::Test {
 protected:
  // Returns the single line the decoder builds for one report. The peer stays as last set, so a
  // later direct call to dec runs with the peer of the last binary row.
  std::string Line(Col col, const std::string& report) {
    std::string line;
    if (col == Col::Simulator) {
      dec.ProcessDemoReport(report, line);
    } else {
      // The peer is set before each binary report because the same code is laid out differently
      // per device, e.g. $7019 with bytes 01 02 03 04 gives "$4030201" on ESP, read low byte
      // first, while ColdFire prints $7019 data as trimmed text.
      dec.peer = col == Col::ESP ? ptESP : ptColdfire;
      dec.ProcessBinReport(report, line);
    }
    return line;
  }
  testsupport::LogCapture log;
  // The decoder logs to the capture's id, so tests can search its output with has and count.
  ScriptedDecoder dec{log.id()};
};

// One expected conversion: the report is the 16-bit code followed by data, and line is the exact
// text expected back.
struct MessageRow {
  Col col;
  uint16_t code;
  std::string data;
  std::string line;
};

TEST_F(ReportLines, MessageTable) {
  const std::string v = kQXLibraryVersion;
  // Fixed layouts print fields from the start of the data, e.g. $7004 with 01 02 03 04 gives
  // "$0102, $0304"; $7055 and $79A0 start with one byte and then print 16-bit fields, and in the
  // $7E1B row the FF byte between the fourth and fifth field is skipped.
  const MessageRow rows[] = {
      {Col::ColdFire, 0x7000, "", "7000;"},
      {Col::ColdFire, 0x7001, "VERSION x User2 abc", "7001VERSION x User2 / " + v},
      {Col::ColdFire, 0x7001, "VERSION 3.0 CF 240301", "7001VERSION 3.0 CF 240301 / " + v},
      {Col::ColdFire, 0x7001, "V User", "7001V User / " + v},
      {Col::ColdFire, 0x7002, HexBytes("01 02"), "7002; $0102"},
      {Col::ColdFire, 0x7003, "", "7003; Block done"},
      {Col::ColdFire, 0x7004, HexBytes("01 02 03 04"), "7004; $0102, $0304"},
      {Col::ColdFire, 0x7005, HexBytes("01 02 03"), "7005; $010203"},
      {Col::ColdFire, 0x7019, " feature ", "7019: feature"},
      {Col::ColdFire, 0x7020, HexBytes("03 00"), "7020; $0300"},
      {Col::ColdFire, 0x7021, HexBytes("01"), ""},
      {Col::ColdFire, 0x7022, "", "7022; Buffer cleared"},
      {Col::ColdFire, 0x7040, HexBytes("01 02"), "7040; 0102"},
      {Col::ColdFire, 0x7055, HexBytes("01 00 02 00 03 00 04 00 05 00 06 00 07 00 08"),
       "7055; $01; $0002; $0003; $0004; $0005; $0006; $0007; $0008"},
      {Col::ColdFire, 0x7902, "abc", "7902; settings"},
      {Col::ColdFire, 0x79A0, HexBytes("01 02 03 00 00 00 04 00 00 00 05"), "79A0; $01; $0203; $0004; $0005"},
      {Col::ColdFire, 0x7ADC, HexBytes("01 AB"), "7ADC 01 AB"},
      {Col::ColdFire, 0x7ADD, HexBytes("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"),
       "7ADD 01020304 0506 0708 090A 0B0C 0D0E 0F10"},
      {Col::ColdFire, 0x7D1A, HexBytes("12 34"), "7D1A; $1234"},
      {Col::ColdFire, 0x7E1A, HexBytes("01 FF 02 00 03 00 04 00 05 00 06"), "7E1A; $01=$02: $0003; $0004; $0005; $0006"},
      {Col::ColdFire, 0x7E1B, HexBytes("01 00 02 00 03 00 04 FF 00 05"), "7E1B; $01; $0002; $0003; $0004; $0005"},
      {Col::ColdFire, 0x7EFF, " } ", "7EFF: }"},
      {Col::ColdFire, 0x7F23, "", "7F23; Buffer cleared after buffer overflow"},
      {Col::ColdFire, 0x7F51, " sync ", "7F51: sync"},
      {Col::ColdFire, 0x7FF2, "ignored", "7FF2"},
      {Col::ColdFire, 0x7FF9, "  ref error  ", "7FF9: ref error"},
      {Col::ColdFire, 0x7FFA, "Too many users", "7FFA: Too many users"},
      {Col::ColdFire, 0x7123, "  hi  ", "7123: hi"},
      {Col::ColdFire, 0x7114, HexBytes("00 00 00 05"), ""},
      // Fixed layouts on short data stop after the last complete field.
      {Col::ColdFire, 0x7002, HexBytes("01"), "7002"},
      {Col::ColdFire, 0x7004, HexBytes("01 02 03"), "7004; $0102"},
      {Col::ColdFire, 0x7055, HexBytes("01 00 02 00"), "7055; $01; $0002"},
      {Col::ColdFire, 0x79A0, HexBytes("01 02 03 00"), "79A0; $01; $0203"},
      {Col::ColdFire, 0x7ADD, HexBytes("01 02 03"), "7ADD"},
      {Col::ColdFire, 0x7E1A, HexBytes("01 FF"), "7E1A; $01"},
      {Col::ColdFire, 0x7E1B, HexBytes("01 00 02 00 03 00 04 FF"), "7E1B; $01; $0002; $0003; $0004"},

      {Col::ESP, 0x7000, "", "7000;"},
      {Col::ESP, 0x7001, "ESP 1.2", "7001ESP 1.2 / SW: " + v},
      {Col::ESP, 0x7002, " text ", "7002: text"},
      {Col::ESP, 0x7005, HexBytes("01 02 03"), "7005; $010203"},
      {Col::ESP, 0x7019, HexBytes("01 02 03 04"), "7019; $4030201"},
      {Col::ESP, 0x7019, HexBytes("01 02"), "7019"},
      {Col::ESP, 0x7055, " x ", "7055: x"},
      {Col::ESP, 0x7114, " y ", "7114: y"},
      {Col::ESP, 0x7EFF, " raw }", "7EFF raw }"},
      {Col::ESP, 0x7FF2, " over ", "7FF2: over"},
      {Col::ESP, 0x7F23, "", "7F23; Buffer cleared after buffer overflow"},

      {Col::Simulator, 0x7000, "", "7000;"},
      {Col::Simulator, 0x7001, " VERSION Simulator: 3.0 221214 ", "7001VERSION Simulator: 3.0 221214 / " + v},
      {Col::Simulator, 0x7002, HexBytes("01 02"), "7002"},
      {Col::Simulator, 0x7015, HexBytes("00 00 00 05"), "7015;5"},
      {Col::Simulator, 0x7016, HexBytes("00 00 00 05"), "7016"},
      {Col::Simulator, 0x7020, HexBytes("03 00"), "7020; $0300"},
      {Col::Simulator, 0x7021, "", "7021"},
      {Col::Simulator, 0x7902, " x ", "7902: x"},
      {Col::Simulator, 0x7FF9, "x", "7FF9"},
      {Col::Simulator, 0x7ABC, " other ", "7ABC: other"},
  };
  // The trace names the column number, the code in four hex digits and the expected line, so a
  // failure points to its row.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(r.col)) + " " + IntToHex(r.code, 4) + " " + r.line);
    EXPECT_EQ(Line(r.col, Word(r.code) + r.data), r.line);
  }
}

// Every report is one line, and the data server and the report file end it
// with CR LF: control characters in a device's text become blanks.
TEST_F(ReportLines, MessageTextsStayOneLine) {
  const std::string v = kQXLibraryVersion;
  // The NUL row is built with an explicit length of 7 so the string keeps the bytes after the NUL.
  // In "a\r\nb\r\n" each control byte becomes a blank before the trailing blanks are trimmed,
  // which leaves two blanks between a and b. The ESP $7EFF row is neither trimmed nor given a
  // colon.
  const MessageRow rows[] = {
      {Col::ColdFire, 0x7F51, "a\nb", "7F51: a b"},
      {Col::ColdFire, 0x7123, "a\r\nb\r\n", "7123: a  b"},
      {Col::ColdFire, 0x7001, "VERSION\r3.0", "7001VERSION 3.0 / " + v},
      {Col::ESP, 0x7EFF, "raw\n}", "7EFFraw }"},
      {Col::ESP, 0x7001, "ESP\n1.2", "7001ESP 1.2 / SW: " + v},
      {Col::Simulator, 0x7ABC, std::string("a\tb\0c\x7F" "d", 7), "7ABC: a b c d"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(r.col)) + " " + IntToHex(r.code, 4) + " " + r.line);
    EXPECT_EQ(Line(r.col, Word(r.code) + r.data), r.line);
  }
}

TEST_F(ReportLines, MessageSideEffects) {
  // The report file gets the empty line of $7021 too.
  EXPECT_EQ(Line(Col::ColdFire, Word(0x7021)), "");
  EXPECT_TRUE(log.has("TSourceItem[0].ProcessBinData: Do NOT report ChannelSelection data to app"));

  // $7FF9 sets the reference clock error; the $0600 phase value then gives the decoder phase
  // state, so the next check can show that $7FF8 clears both the error and that state.
  Line(Col::ColdFire, Word(0x7FF9) + "x");
  EXPECT_TRUE(dec.referenceClockError());
  Line(Col::ColdFire, Word(0x0600) + CfValue(1, uint64_t{15} << 48));
  Line(Col::ColdFire, Word(0x7FF8) + "x");
  EXPECT_FALSE(dec.referenceClockError());
  EXPECT_EQ(dec.DataHeader(), kNoHeader);  // phase data reset

  // $7F51 on the ESP path calls the re-sync hook once; the same code on the simulator path leaves
  // the count at one.
  Line(Col::ESP, Word(0x7F51));
  EXPECT_EQ(dec.reSyncCalls, 1);
  EXPECT_TRUE(log.has("TSourceItem[0].ProcessESPBinData: Re-Sync -> reset data/timestamp checks"));
  Line(Col::Simulator, Word(0x7F51));
  EXPECT_EQ(dec.reSyncCalls, 1);

  // With ulmOnly set, only the ColdFire version reply records a value, so the vector holds a
  // single true.
  dec.ulmOnly = true;
  Line(Col::ColdFire, Word(0x7001) + "VERSION");
  Line(Col::Simulator, Word(0x7001) + "VERSION");
  EXPECT_EQ(dec.ulmOnlySet, std::vector<bool>{true});

  // With a register id set, "Too many users" on ColdFire and ESP is replaced by a text naming that
  // id, here 3.
  dec.registerId = 3;
  EXPECT_EQ(Line(Col::ColdFire, Word(0x7FFA) + "Too many users"), "7FFA: UserID 3 already in use");
  EXPECT_EQ(Line(Col::ESP, Word(0x7FFA) + "Too many users"), "7FFA: UserID 3 already in use");

  // The mark limits the log checks to these two $7F23 reports, one through each path, each logging
  // its own reset text.
  log.mark();
  Line(Col::ColdFire, Word(0x7F23));
  Line(Col::Simulator, Word(0x7F23));
  EXPECT_TRUE(log.has("TSourceItem[0].ProcessBinData: receive buffer cleared  -> reset data/timestamp checks"));
  EXPECT_TRUE(log.has("TSourceItem[0].ProcessDemoReport: receive buffer cleared -> reset data/timestamp checks"));
}

// One tenths timestamp: the count sent in a $7016 report, whether $7016 lines are passed on, and
// the line expected.
struct TimestampRow {
  const char* name;
  uint32_t n;
  bool send7016;
  std::string line;
};

// $7016 carries a count of tenths: 120 is whole second 12 and becomes "7015; 12", 121 becomes
// "7000;" unless $7016 lines are passed on. receivedSec keeps the raw count in every row.
TEST_F(ReportLines, TimestampsOfTenths) {
  const TimestampRow rows[] = {
      {"whole second", 120, false, "7015; 12"},
      {"tenth", 121, false, "7000;"},
      {"tenth passed on", 121, true, "7016; 121"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dec.SetSend7016(r.send7016);
    EXPECT_EQ(Line(Col::ColdFire, Word(0x7016) + BE32(r.n)), r.line);
    EXPECT_EQ(dec.receivedSec, r.n);
  }
  // A rate failure on a tenth becomes the line (500 ms: one measurement
  // every five tenths).
  dec.ResetPhaseData();
  dec.SetSend7016(false);
  // A $0800 value report with one field, used as the measurement the rate check counts.
  const std::string value = Word(0x0800) + CfValue(1, uint64_t{1} << 35);
  Line(Col::ColdFire, value);
  EXPECT_EQ(Line(Col::ColdFire, Word(0x7016) + BE32(1)), "7000;");  // the first check aligns
  for (uint32_t n = 2; n <= 5; ++n) EXPECT_EQ(Line(Col::ColdFire, Word(0x7016) + BE32(n)), "7000;");
  Line(Col::ColdFire, value);
  EXPECT_EQ(Line(Col::ColdFire, Word(0x7016) + BE32(6)), "7000;");
  // Tenths 7 to 9 bring no measurement and tenth 10 is skipped, so the check at tenth 12 reports
  // the missing measurement.
  for (uint32_t n = 7; n <= 9; ++n) Line(Col::ColdFire, Word(0x7016) + BE32(n));
  Line(Col::ColdFire, Word(0x7016) + BE32(11));
  EXPECT_EQ(Line(Col::ColdFire, Word(0x7016) + BE32(12)), "7F22: Measurement missing: expected 1, found 0 after 500ms");
}

// Timestamps shorter than their four-byte count print only the code and log one error each;
// receivedSec stays 77 and no first timestamp is recorded.
TEST_F(ReportLines, ShortTimestampsDoNoBookkeeping) {
  dec.receivedSec = 77;
  log.mark();
  EXPECT_EQ(Line(Col::ColdFire, std::string("\x70\x16\x00", 3)), "7016");
  EXPECT_EQ(Line(Col::ESP, std::string("\x70\x15\x00\x01", 4)), "7015");
  EXPECT_EQ(dec.receivedSec, 77u);
  EXPECT_FALSE(dec.FirstTimestampReceived());
  EXPECT_EQ(log.count("ERROR: "), 2);
}

TEST_F(ReportLines, RepeatedSecondStartsTheIgnoreCountdown) {
  // A $0600 report with one value; two of them after second 8 bring the per-second counter to 2.
  const std::string value = Word(0x0600) + CfValue(1, uint64_t{1} << 35);
  Line(Col::ColdFire, value);
  Line(Col::ColdFire, Word(0x7015) + BE32(8));
  Line(Col::ColdFire, value);
  Line(Col::ColdFire, value);
  EXPECT_EQ(dec.dataPerSecondCounter, 2u);
  // The device repeats second 8: the two measurements that follow are old.
  EXPECT_EQ(Line(Col::ColdFire, Word(0x7115) + BE32(8)), "");
  EXPECT_TRUE(log.has("TSourceItem[0].ProcessBinData START ignore Data, ignoreDataPerSecondCounter=2"));
  // A report file is opened so the test can see that the two ignored values are not written.
  dec.StartSaveReportData("ignore");
  EXPECT_EQ(Line(Col::ColdFire, value), "");
  EXPECT_EQ(Line(Col::ColdFire, value), "");
  EXPECT_TRUE(log.has("TSourceItem[0].ProcessBinReport END ignore Data"));
  // The third value after the countdown ends gives a line again, and the file holds only that
  // line.
  EXPECT_NE(Line(Col::ColdFire, value), "");
  const std::string name = dec.ReportFileName();
  dec.StopSaveReportData();
  auto lines = testsupport::ReadLogLines(name);
  EXPECT_EQ(lines.size(), 1u);
  std::remove(name.c_str());

  // Another second, or no device: nothing is ignored.
  Line(Col::ColdFire, Word(0x7115) + BE32(9));
  EXPECT_EQ(dec.ignoreDataPerSecondCounter, 0u);
  dec.open = false;
  Line(Col::ColdFire, Word(0x7115) + BE32(8));
  EXPECT_EQ(dec.ignoreDataPerSecondCounter, 0u);
}

TEST_F(ReportLines, UlmReports) {
  const std::string v = Word(0x7900);
  // Form 1: a = 16, b = 0, c = 1.
  EXPECT_EQ(Line(Col::ColdFire, v + HexBytes("10 00 00 01 00 00")), "7900;        100.80;");
  // With ULM mode 1 the same report, now seven bytes long, gives no line and sets receivedSec from
  // 5 to 1.
  dec.receivedSec = 5;
  dec.SetULM(1);
  EXPECT_EQ(Line(Col::ColdFire, v + HexBytes("10 00 00 01 00 00 00")), "");
  EXPECT_EQ(dec.receivedSec, 1u);
  dec.SetULM(0);
  // Form 2: two groups, the last one's field first; a = 0 gives -9.99.
  const std::string g1 = HexBytes("90 80 00 00 01 00 00");  // more follows; a = 16 b = 0 -> -9.99
  const std::string g2 = HexBytes("90 00 10 00 02 00 00");  // a = 16, b = 16, c = 2
  EXPECT_EQ(Line(Col::ColdFire, v + g1 + g2), "7900;" + Blanks(7) + "200.00;" + Blanks(8) + "-9.99;");
  // Capped at 999999999.999 (which prints rounded): a = b = 1, c = 2^24 - 1.
  EXPECT_EQ(Line(Col::ColdFire, v + HexBytes("81 00 01 00 FF FF FF")), "7900;1000000000.00;");
  // Two ESP groups of 8 bytes, the first with the continuation bit; the capped value prints
  // rounded up.
  EXPECT_EQ(Line(Col::ESP, v + HexBytes("81 80 01 00 FF FF FF 00 81 00 01 00 02 00 00 00")),
            "7900;" + Blanks(7) + "200.00;1000000000.00;");
  // A sync error before any ULM line: logged, the earlier fields stand.
  const std::string bad = HexBytes("10 00 10 00 02 00 00");
  EXPECT_EQ(Line(Col::ColdFire, v + g1 + bad), "7900;" + Blanks(8) + "-9.99;");
  EXPECT_EQ(log.count(".ProcessBinData: ignore first 7900 SyncError "), 1);
  // One trailing byte makes a length sync error that drops every field, leaving only "7900;".
  EXPECT_EQ(Line(Col::ColdFire, v + g1 + g2 + "x"), "7900;");
  EXPECT_EQ(log.count("ignore first 7900 SyncError (Length): "), 1);
  // After a ULM line the same is an error line.
  dec.SetULMReceived(true);
  EXPECT_EQ(Line(Col::ColdFire, v + g1 + bad), "7F90: Sync Error with ULM data");
  // ESP groups are 8 bytes.
  dec.SetULMReceived(false);
  EXPECT_EQ(Line(Col::ESP, v + HexBytes("10 00 00 01 00 00 00 00")), "7900;        100.80;");
}

// Each calibration value is a signed 32-bit big-endian count of thousandths: 00 00 03 E8 is 1000
// and prints 1.000, FF FF FC 18 is -1000.
TEST_F(ReportLines, CalibrationReport) {
  const std::string v = Word(0x7901);
  EXPECT_EQ(Line(Col::ColdFire, v + HexBytes("00 00 03 E8")), "7901;" + Blanks(9) + "1.000;");
  // Signed values.
  EXPECT_EQ(Line(Col::ColdFire, v + HexBytes("FF FF FC 18")), "7901;" + Blanks(8) + "-1.000;");
  // All $FF means no values: zeros.
  EXPECT_EQ(Line(Col::ColdFire, v + HexBytes("FF FF FF FF FF FF FF FF")),
            "7901;" + Blanks(9) + "0.000;" + Blanks(9) + "0.000;");
  // From here on the decimal separator is a comma, so 00 00 05 DC, 1500, prints 1,500.
  dec.SetFormatSettings(TFormatSettings{',', '.'});
  EXPECT_EQ(Line(Col::ESP, v + HexBytes("00 00 05 DC")), "7901;" + Blanks(9) + "1,500;");
  std::string many;
  for (int i = 0; i < 26; ++i) many += HexBytes("00 00 03 E8");
  // 26 values plus two spare bytes: 25 semicolons means the header and 24 kept values, channels 25
  // and 26 are logged as ignored, and the two spare bytes as an incomplete value.
  std::string line = Line(Col::ColdFire, v + many + HexBytes("01 02"));
  EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 25);
  EXPECT_EQ(log.count("ProcessBinData 7901: ignore channel "), 2);
  EXPECT_TRUE(log.has("TSourceItem[0].ProcessBinData 7901: ignore channel 26 =         1,000;"));
  EXPECT_EQ(log.count("7901: ignore incomplete value 0102"), 1);
}

TEST_F(ReportLines, TextLines) {
  struct Row {
    std::string line;
    int warnings;
  };
  // Text that is not a report line warns once, an empty line is skipped without a warning, and
  // "7015; 5" counts as the first timestamp.
  const Row rows[] = {{"hello", 1}, {"70", 1}, {"File x EOF reached", 1}, {"", 0}, {"7015; 5", 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    log.mark();
    EXPECT_NO_THROW(dec.ProcessTxtReport(r.line));
    EXPECT_EQ(log.count("WARN:  TSourceItem[0].ProcessTxtReport: no report line: "), r.warnings);
  }
  EXPECT_TRUE(dec.FirstTimestampReceived());

  // Two value lines count 2 and set the data header; the next timestamp copies that count and is
  // the first one counted.
  dec.ProcessTxtReport("0600;    1.0");
  dec.ProcessTxtReport("0600;    1.0");
  EXPECT_EQ(dec.dataPerSecondCounter, 2u);
  EXPECT_EQ(dec.DataHeader(), 0x0600u);
  dec.ProcessTxtReport("7015; 6");
  EXPECT_EQ(dec.dataPerSecondCounter_copy, 2u);
  EXPECT_EQ(dec.TimestampCounter(), 1u);
  // A text re-sync calls the hook and clears the first-timestamp state.
  dec.ProcessTxtReport("7F51: resync");
  EXPECT_EQ(dec.reSyncCalls, 1);
  EXPECT_FALSE(dec.FirstTimestampReceived());
  dec.ProcessTxtReport("7FF9: ref");
  EXPECT_TRUE(dec.referenceClockError());
  dec.ProcessTxtReport("7FF8: ref");
  EXPECT_FALSE(dec.referenceClockError());
  // A value line with the lost-data bit set, as in the $8000 header rows, logs a reset of the
  // checks.
  dec.ProcessTxtReport("8600;    1.0");
  EXPECT_TRUE(log.has("TSourceItem[0].ProcessTxtReport: Device reports lost data -> reset data/timestamp checks"));
}

// Binary output passes value reports through unchanged, appends the library version to a version
// reply, and for $7015 records the second and logs the count of values seen, here 1.
TEST_F(ReportLines, ByteWiseOutput) {
  std::string data;
  const std::string value = CfValue(1, uint64_t{1} << 35);
  dec.ProcessBinReportBinOutput(Word(0x0600) + value, data);
  EXPECT_EQ(data, Word(0x0600) + value);
  dec.ProcessBinReportBinOutput(Word(0x7001) + "V", data);
  EXPECT_EQ(data, Word(0x7001) + "V; DLL: " + kQXLibraryVersion);
  dec.ProcessBinReportBinOutput(Word(0x7015) + BE32(0x10), data);
  EXPECT_EQ(dec.receivedSec, 0x10u);
  EXPECT_TRUE(log.has("TSourceItem[0].ProcessBinReportBinOutput *** Sekunden empfangen: 00000010, dataCounter=1"));
  // Packed: per block the header and the block.
  dec.ProcessBinReportBinOutput(HexBytes("F1 06 00") + value + value, data);
  EXPECT_EQ(data, Word(0x0600) + value);
  dec.ProcessPackedReportBinOutput(data);
  EXPECT_EQ(data, Word(0x0600) + value);
  dec.ProcessPackedReportBinOutput(data);
  EXPECT_EQ(data, "");
  // A one-byte report yields empty output.
  dec.ProcessBinReportBinOutput(std::string("\x70", 1), data);
  EXPECT_EQ(data, "");
}

}  // namespace
