// Header splitting, value fields, unwrapping and the value text helpers.
#include <gtest/gtest.h>

#include "library/decoding/value_text.h"
#include "tests/library/decoding/decoder_fixture.h"

namespace {

using namespace decodingtest;

class ValueDecoding : public ::testing::Test {
 protected:
  // Runs one binary report through ProcessBinReport with the peer currently set on dec.
  std::string Line(const std::string& report) {
    std::string line;
    dec.ProcessBinReport(report, line);
    return line;
  }
  testsupport::LogCapture log;
  ScriptedDecoder dec{log.id()};
};

// One value-field case: header, value bytes, decimal separator and expected line.
struct FieldRow {
  const char* name;
  uint16_t header;
  std::string values;
  char separator;
  std::string line;
};

TEST_F(ValueDecoding, ColdFireValueFields) {
  // CfValue(1, 2^35) decodes to 2.
  const std::string two = CfValue(1, uint64_t{1} << 35);                      // 2
  const std::string minusTwo = testsupport::HexBytes("1F FF F8 00 00 00 00");  // -2^35
  const std::string minusHalf = testsupport::HexBytes("1F FF FE 00 00 00 00");  // -2^33
  // Phase fields print 11 decimals and frequency fields 16, each right-aligned after the header.
  const FieldRow rows[] = {
      {"phase", 0x0000, two, '.', "0000;" + Blanks(13) + "2.00000000000"},
      {"phase comma", 0x0000, two, ',', "0000;" + Blanks(13) + "2,00000000000"},
      {"frequency", 0x2000, two, '.', "2000;" + Blanks(8) + "2." + std::string(16, '0')},
      {"frequency comma", 0x2000, two, ',', "2000;" + Blanks(8) + "2," + std::string(16, '0')},
      {"phase difference", 0x4000, minusTwo, '.', "4000;" + Blanks(12) + "-2.00000000000"},
      {"negative below one", 0x4000, minusHalf, '.', "4000;" + Blanks(12) + "-0.50000000000"},
      {"negative below one comma", 0x4000, minusHalf, ',', "4000;" + Blanks(12) + "-0,50000000000"},
      // Averages: s = 3 gives offset 4 and divisor 10.
      {"phase average", 0x1300, two, '.', "1300;" + Blanks(13) + "3.20000000000"},
      {"frequency average", 0x3300, two, '.', "3300;" + Blanks(8) + "0.3200000000000000"},
      // The first of several values keeps the plain form in mode 5.
      {"phase avg diff", 0x5300, two + two, '.',
       "5300;" + Blanks(13) + "2.00000000000" + ";" + Blanks(13) + "3.20000000000"},
      {"lost bit kept in the line", 0x8000, two, '.', "8000;" + Blanks(13) + "2.00000000000"},
  };
  // Phase state is reset per row so one row's unwrapping adds no offset to the next.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dec.SetFormatSettings(TFormatSettings{r.separator, '.'});
    dec.ResetPhaseData();
    EXPECT_EQ(Line(Word(r.header) + r.values), r.line);
  }
}

TEST_F(ValueDecoding, ColdFirePhaseUnwrapping) {
  const uint64_t high = uint64_t{15} << 48;  // 1.875 * 2^51: v = 245760 at e = 1
  const uint64_t low = uint64_t{1} << 47;    // v = 8192 at e = 1
  // Returns the line without its five-character "0000;" prefix.
  auto value = [&](int e, uint64_t m) {
    std::string line = Line(Word(0x0000) + CfValue(e, m));
    return line.substr(5);
  };
  // Same exponent, the value falls: one turn of 2^(e+17).
  EXPECT_EQ(value(1, high), Blanks(8) + "245760.00000000000");
  EXPECT_EQ(value(1, low), Blanks(8) + "270336.00000000000");
  EXPECT_EQ(dec.PhaseHigh(1), 262144);
  // Reset between the two values: nothing added.
  dec.ResetPhaseData();
  value(1, high);
  dec.ResetPhaseData();
  EXPECT_EQ(value(1, low), Blanks(10) + "8192.00000000000");
  EXPECT_EQ(dec.PhaseHigh(1), 0);
  // The exponent grew by one while the value fell: 2^(e+16) of the new e.
  value(1, high);
  // The low mantissa reads 16384 at e = 2, and the added 2^18 gives 278528.
  EXPECT_EQ(value(2, low), Blanks(8) + "278528.00000000000");
  EXPECT_EQ(dec.PhaseHigh(1), 262144);
  // An exponent jump of two: the offset is dropped.
  value(4, low);
  EXPECT_EQ(dec.PhaseHigh(1), 0);
}

TEST_F(ValueDecoding, ColdFireUnwrapWhenTheExponentShrinks) {
  struct Row {
    int oldNibble;
    int newNibble;
    int64_t added;  // in units of 2^(e+17), e the new exponent
  };
  // Each row sets a value at e = 3 and then e = 2; PhaseHigh is expected to hold added times 2^18,
  // e.g. 4 * 262144 = 1048576 for the 0xC, 0x0 row, and rows 0x4, 0x8 and 0x0, 0x0 add nothing.
  const Row rows[] = {{0x4, 0x0, 2}, {0x4, 0x8, 0}, {0x8, 0x8, 2}, {0xC, 0x0, 4}, {0xC, 0x8, 2}, {0x0, 0x0, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.oldNibble * 16 + r.newNibble);
    dec.ResetPhaseData();
    std::string line;
    dec.ProcessBinReport(Word(0x0000) + CfValue(3, (uint64_t(r.oldNibble) << 48) | 0xFFFFFFFFFFFFull), line);
    dec.ProcessBinReport(Word(0x0000) + CfValue(2, (uint64_t(r.newNibble) << 48) | 1), line);
    EXPECT_EQ(dec.PhaseHigh(1), r.added * (int64_t{1} << 18));
  }
}

TEST_F(ValueDecoding, EspValueFields) {
  dec.peer = ptESP;
  // Frequency: the double / 1000, decimals by the index.
  EXPECT_EQ(Line(Word(0x2000) + EspValue(12345678.5, 0)), "2000;" + Blanks(9) + "12345.67850000000");
  // A fraction that rounds to a full unit carries into the whole part.
  EXPECT_EQ(Line(Word(0x2000) + EspValue(9999.9999999999, 0)), "2000;" + Blanks(12) + "10.00000000000");
  EXPECT_EQ(Line(Word(0x4000) + EspValue(-2.5, 0)), "4000;" + Blanks(12) + "-2.50000000000");
  dec.SetFormatSettings(TFormatSettings{',', '.'});
  EXPECT_EQ(Line(Word(0x4000) + EspValue(-2.5, 0)), "4000;" + Blanks(12) + "-2,50000000000");
}

TEST_F(ValueDecoding, EspPhaseUnwrapping) {
  dec.peer = ptESP;
  // Index 3 prints 10 decimals after one more leading blank than index 0.
  EXPECT_EQ(Line(Word(0x0000) + EspValue(1000.5, 3)), "0000; " + Blanks(10) + "1000.5000000000");
  // Index 3: a fall adds 2^21.
  EXPECT_EQ(Line(Word(0x0000) + EspValue(10.25, 3)), "0000; " + Blanks(7) + "2097162.2500000000");
  EXPECT_EQ(dec.PhaseHigh(1), int64_t{1} << 21);
  EXPECT_EQ(log.count("ReadESPPhase[1] Overflow old=1000.5 new=10.25 Mask=0000200000"), 1);
  // Index 15 never moves the offset.
  dec.ResetPhaseData();
  Line(Word(0x0000) + EspValue(1000.5, 15));
  // Index 15 prints 7 decimals.
  EXPECT_EQ(Line(Word(0x0000) + EspValue(10.25, 15)), "0000; " + Blanks(15) + "10.2500000");
  EXPECT_EQ(dec.PhaseHigh(1), 0);
  // A value below 2 has all four index bits set in its exponent: restored.
  dec.ResetPhaseData();
  EXPECT_EQ(Line(Word(0x0000) + EspValue(0.75, 0)), "0000; " + Blanks(12) + "0.75000000000");
  EXPECT_EQ(log.count("ReadESPPhase[1] Expo=0 Bytes="), 1);
}

TEST_F(ValueDecoding, EspPhaseThatIsNoNumberPrintsTheOffset) {
  dec.peer = ptESP;
  std::string nan = EspValue(std::nan(""), 0);
  nan[7] = static_cast<char>(0x7F);  // exponent all ones even after the restore
  // A value that is no number prints the phase offset, here zero, with 7 decimals and one log
  // line.
  EXPECT_EQ(Line(Word(0x0000) + nan), "0000; " + Blanks(16) + "0.0000000");
  EXPECT_EQ(log.count("ReadESPPhase[1] invalid Phase"), 1);
}

TEST_F(ValueDecoding, SimulatorAndFpgaValues) {
  std::string line;
  // Simulator values are little-endian doubles, each printed with its own width and 11 decimals.
  dec.ProcessDemoReport(Word(0x0900) + LEDouble(10000000.0) + LEDouble(-0.25), line);
  EXPECT_EQ(line, "0900;" + Blanks(6) + "10000000.00000000000" + ";" + Blanks(12) + "-0.25000000000");
  dec.ProcessDemoReport(Word(0x2000) + LEDouble(1.5), line);
  EXPECT_EQ(line, "2000;" + Blanks(9) + "1.500000000000000");

  // One FPGA block: an 8-byte whole part of 5 and a double fraction of 0.25, printed as 5.25 with
  // 8 decimals.
  std::string block = std::string("\x05\0\0\0\0\0\0\0", 8) + LEDouble(0.25);
  EXPECT_EQ(FormatFPGABlocks(TFormatSettings{}, Word(0x2001) + block, 0x2000, log.id()),
            "2000;" + Blanks(16) + "5.25000000");
  // Data too short for a block gives the header alone.
  EXPECT_EQ(FormatFPGABlocks(TFormatSettings{}, std::string("\x20", 1), 0x2000, log.id()), "2000");
  EXPECT_EQ(FormatFPGABlocks(TFormatSettings{}, "", 0x2000, log.id()), "2000");
  dec.ProcessFPGAReport(Word(0x2001) + block, line);
  EXPECT_EQ(line, "2000;" + Blanks(16) + "5.25000000");
}

// A block fraction that is no number or beyond 64 bits is refused before
// any conversion: one error line, and the block shows as invalid.
TEST_F(ValueDecoding, FpgaBlocksBeyond64BitsShowAsInvalid) {
  const std::string good = std::string("\x05\0\0\0\0\0\0\0", 8) + LEDouble(0.25);
  // NaN, 1e308 and 2^63 as a fraction each make the second block invalid while the first still
  // prints.
  for (double frac : {std::nan(""), 1e308, 9223372036854775808.0}) {
    SCOPED_TRACE(frac);
    log.mark();
    const std::string bad = std::string(8, '\0') + LEDouble(frac);
    std::string line;
    dec.ProcessFPGAReport(Word(0x2001) + good + bad, line);
    EXPECT_EQ(line, "2000;" + Blanks(16) + "5.25000000;" + Blanks(19) + "invalid");
    EXPECT_EQ(log.count("FormatFPGABlocks: invalid value in block 2: " + StringToHex(bad)), 1);
    // The only FormatFPGABlocks log line is the one naming block 2.
    EXPECT_EQ(log.count("FormatFPGABlocks"), 1);
  }
}

TEST_F(ValueDecoding, RawDataMode) {
  const std::string cf = testsupport::HexBytes("01 02 03 04 05 06 07");
  // Without the raw-data option a $6000 report gives the unsupported-mode line.
  EXPECT_EQ(Line(Word(0x6000) + cf), "7FF0; unsupported mode");
  dec.SetOptRawData(true);
  // ColdFire raw data prints the first six bytes as three big-endian words.
  EXPECT_EQ(Line(Word(0x6000) + cf), "6000; 0102,0304,0506");
  dec.peer = ptESP;
  // ESP raw data prints its 8 bytes so that 01 to 06 read as 0605,0403,0201.
  EXPECT_EQ(Line(Word(0x6000) + testsupport::HexBytes("01 02 03 04 05 06 07 08")), "6000; 0605,0403,0201");
}

TEST_F(ValueDecoding, ChannelCapOfTwentyFour) {
  std::string values;
  // 25 values: 24 semicolons mean 24 channels are kept, and the cut is logged once.
  for (int i = 0; i < 25; ++i) values += CfValue(1, uint64_t{1} << 35);
  std::string line = Line(Word(0x0000) + values);
  EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 24);
  EXPECT_EQ(log.count("CheckHeader Measured data too long, 25 channels reported, truncated to 24 channels"), 1);

  // Each block of a packed report is cut the same way.
  log.mark();
  std::string line2;
  // A packed report of two 25-value blocks: both lines keep 24 channels, the pack count ends at 0,
  // and after the mark the cut is logged only once.
  dec.ProcessBinReport(testsupport::HexBytes("F1 00 00") + values + values, line);
  dec.ProcessPackedReport(line2);
  EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 24);
  EXPECT_EQ(std::count(line2.begin(), line2.end(), ';'), 24);
  EXPECT_EQ(dec.PackCount, 0);
  EXPECT_EQ(log.count("truncated to 24 channels"), 1);

  // An ESP report of any length never writes past the channel state.
  dec.peer = ptESP;
  std::string esp;
  // 30 ESP values still give 24 channels.
  for (int i = 0; i < 30; ++i) esp += EspValue(5.0, 0);
  line = Line(Word(0x0000) + esp);
  EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 24);
}

TEST_F(ValueDecoding, PackedReportGivesOneLinePerBlock) {
  const std::string v = CfValue(1, uint64_t{1} << 35);
  std::string line;
  // Header F1 89 00: the first block carries $8900, the second $0900, and a third call gives an
  // empty line.
  dec.ProcessBinReport(testsupport::HexBytes("F1 89 00") + v + v, line);
  // The lost bit belongs to the first block only.
  EXPECT_EQ(line, "8900;" + Blanks(13) + "2.00000000000");
  EXPECT_EQ(dec.PackCount, 1);
  dec.ProcessPackedReport(line);
  EXPECT_EQ(line, "0900;" + Blanks(13) + "2.00000000000");
  EXPECT_EQ(dec.PackCount, 0);
  dec.ProcessPackedReport(line);
  EXPECT_EQ(line, "");
}

TEST_F(ValueDecoding, IntervalBitsBeyondTheScaleTablesDecodePlain) {
  // Bit 1 with bits 11-8 = 7 points past the scale tables.
  const std::string two = CfValue(1, uint64_t{1} << 35);
  // The same invalid header twice decodes plain both times, and each header is logged once.
  EXPECT_EQ(Line(Word(0x1702) + two), "1702;" + Blanks(13) + "2.00000000000");
  EXPECT_EQ(Line(Word(0x1702) + two), "1702;" + Blanks(13) + "2.00000000000");
  EXPECT_EQ(Line(Word(0x2702) + two), "2702;" + Blanks(8) + "2." + std::string(16, '0'));
  EXPECT_EQ(log.count("invalid interval in header 1702"), 1);
  EXPECT_EQ(log.count("invalid interval in header 2702"), 1);
}

TEST_F(ValueDecoding, ShortReportsGiveNoLineAndChangeNothing) {
  struct Row {
    const char* name;
    TQX_PeerType peer;
    int kind;  // 0 ProcessBinReport, 1 ProcessDemoReport, 2 ProcessFPGAReport
    std::string report;
    std::string line;
  };
  const Row rows[] = {
      {"one byte", ptColdfire, 0, std::string("\x09", 1), ""},
      {"packed without block header", ptColdfire, 0, std::string("\xF1\x09", 2), ""},
      {"one byte ESP", ptESP, 0, std::string("\x09", 1), ""},
      {"one byte simulator", ptUnknown, 1, std::string("\x09", 1), ""},
      {"one byte FPGA", ptUnknown, 2, std::string("\x20", 1), ""},
      {"empty FPGA", ptUnknown, 2, std::string(), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dec.ResetPhaseData();
    dec.peer = r.peer;
    // The line is preset to "x" to show it is cleared. Each short report leaves no data header and
    // no pack count, and logs exactly one error.
    std::string line = "x";
    log.mark();
    if (r.kind == 0) dec.ProcessBinReport(r.report, line);
    if (r.kind == 1) dec.ProcessDemoReport(r.report, line);
    if (r.kind == 2) dec.ProcessFPGAReport(r.report, line);
    EXPECT_EQ(line, r.line);
    EXPECT_EQ(dec.DataHeader(), kNoHeader);
    EXPECT_EQ(dec.PackCount, 0);
    EXPECT_EQ(log.count("ERROR: "), 1);
  }
}

TEST(ValueText, RoundingCarriesIntoTheWholePart) {
  // 10 - 2^-40 with 11 decimals.
  TDecimalValue v = DecimalFromDyadic((uint64_t{10} << 40) - 1, 40, false, 11);
  EXPECT_EQ(DecimalText(v, '.'), "10.00000000000");
  EXPECT_EQ(DecimalText(DecimalFromFloat(9.9999999999999L, 12), '.'), "10.000000000000");
  // A value that rounds to zero prints with no minus sign.
  EXPECT_EQ(DecimalText(DecimalFromFloat(-0.0000000000001L, 3), '.'), "0.000");
  // A negative value below an offset of whole turns.
  EXPECT_EQ(DecimalText(AddWholeOffset(DecimalFromFloat(-0.25L, 2), 10), '.'), "9.75");
  EXPECT_EQ(DecimalText(AddWholeOffset(DecimalFromFloat(-2.0L, 2), 1), '.'), "-1.00");
}

TEST(ValueText, FixedWholeFieldDropsLeadingDigits) {
  TDecimalValue v;
  // 16 whole digits with 12 decimals leave 13 places, so only the last 13 digits, 4567890123456,
  // are kept.
  v.Whole = 1234567890123456ull;
  v.Frac = 5;
  v.Decimals = 12;  // 13 places for the whole part
  EXPECT_EQ(FixedWholeField(v, '.'), "4567890123456.000000000005");
  v.Negative = true;
  // The minus sign takes one of the 13 places, which leaves 12 digits.
  EXPECT_EQ(FixedWholeField(v, '.'), "-567890123456.000000000005");
  // 100.8 with 2 decimals in a 13-character field is 7 blanks and "100,80".
  EXPECT_EQ(FormatFixedWidth(100.8, 13, 2, ','), Blanks(7) + "100,80");
}

}  // namespace
