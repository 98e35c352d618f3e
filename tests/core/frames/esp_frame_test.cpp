/*
 * Unit tests for the frame layer: cutting frames out of received bytes, rebuilding their exact
 * wire bytes, reading header fields, classifying frames by type and code, and turning them into
 * legacy reports, text and lines. Test frames come from the testsupport builders, whose bytes()
 * output is the wire form that ESPFrameFromAnsi parses. Most tests are tables, where each row
 * names its case in the failure message. The last tests cover a chain of frames from one device
 * and ESPFindNextFrame, which finds where a frame starts in bytes that are out of step.
 */
#include "core/frames/esp_frame.h"

#include <gtest/gtest.h>

#include <bit>
#include <set>

#include "core/byte_string.h"
#include "core/wire_constants.h"
#include "tests/support/frame_builders.h"
#include "tests/support/hex_bytes.h"

using testsupport::EspFrame;

namespace {

using testsupport::HexBytes;

// Parses the wire bytes as a whole frame and records a test failure, showing the hex, when
// ESPFrameFromAnsi rejects them. The frame is returned even then, so later checks still run on
// whatever the parser left in it.
TESPFrame parse(const std::string& wire) {
  TESPFrame f;
  EXPECT_TRUE(ESPFrameFromAnsi(f, wire, false)) << AnsiToHex(wire);
  return f;
}

// Same as above, for a builder frame.
TESPFrame parse(const EspFrame& b) { return parse(b.bytes()); }

// Data frame: type $16 (100 ms gate), one value 1.5, FPGA time 500, counter
// $123, BufferPtr $100, scrambler 2, user slot 3.
EspFrame goldenData() {
  EspFrame f = testsupport::EspDataFrame(0x16, {1.5}, 500, 0x123);
  f.bufferPtr = 0x100;
  f.scrambler = 2;
  f.userSlot = 3;
  return f;
}

// A builder frame with default fields except the type byte, used where only the type decides the
// outcome.
EspFrame withType(uint8_t type) {
  EspFrame f;
  f.type = type;
  return f;
}

}  // namespace

// --- Cutting and building -----------------------------------------------------

TEST(EspFrame, BuilderBytesAreExact) {
  // The expected hex is laid out field by field: magic, type, value count, code (little-endian,
  // F401 is 500), flags (23010000 is $123), the control word with the check byte last, then the
  // 1.5 double.
  EXPECT_EQ(AnsiToHex(goldenData().bytes()), "5A454232" "16" "01" "F401" "23010000" "0001285D" "000000000000F83F");
  EXPECT_EQ(AnsiToHex(testsupport::EspHardFeatureFrame(0x12345678).bytes()),
            "5A454232" "78" "01" "6905" "00000000" "000000EE" "0478563412000000");

  const TESPFrame f = parse(goldenData());
  EXPECT_EQ(f.Type, 0x16);
  EXPECT_EQ(f.ValueCount, 1);
  EXPECT_EQ(f.Code, 500);
  EXPECT_EQ(f.Flags, 0x123u);
  // The control bytes 00 01 28 5D read little-endian, which gives 0x5D280100, so the check byte 5D
  // is the top byte.
  EXPECT_EQ(f.Control, 0x5D280100u);
  EXPECT_EQ(std::bit_cast<double>(ESPFrameValue(f, 0)), 1.5);
  // Indexes outside 0..ValueCount-1, negative ones included, read as 0 instead of failing.
  EXPECT_EQ(ESPFrameValue(f, 1), 0u);  // outside ValueCount
  EXPECT_EQ(ESPFrameValue(f, -1), 0u);
}

TEST(EspFrame, AcceptanceTable) {
  // 192 payload bytes make 24 values, which is the most a frame may hold: 16 header bytes plus 24
  // times 8 gives 208.
  EspFrame full = testsupport::EspToolsRawFrame(std::string(192, '\x11'));
  EspFrame tooMany = full;
  // One more value than allowed must be rejected even though the payload supplies all 200 bytes,
  // so the size limit is checked separately from the byte count.
  tooMany.valueCount = 25;
  tooMany.payload = std::string(200, '\x11');  // enough bytes for 25 values
  EspFrame badMagic = goldenData();
  badMagic.magic = "ZEB1";
  // A 3-value frame is 16 + 24 = 40 bytes, so substr(0, 16) is just its header and substr(0, 39)
  // is one byte short.
  const std::string three = testsupport::EspDataFrame(0x06, {1, 2, 3}).bytes();

  struct Case {
    const char* name;
    std::string data;
    bool headerOnly, expected;
  };
  const std::vector<Case> table = {
      {"24 values, 208 bytes", full.bytes(), false, true},
      {"25 values", tooMany.bytes(), false, false},
      {"25 values, header only", tooMany.bytes(), true, false},
      {"header of a 3-value frame, header only", three.substr(0, 16), true, true},
      {"header of a 3-value frame, whole frame wanted", three.substr(0, 16), false, false},
      {"3-value frame one byte short", three.substr(0, 39), false, false},
      {"3-value frame with the next frame's bytes", three + "ZEB2", false, true},
      {"no values", testsupport::EspStatusFrame(5).bytes(), false, true},
      {"15 bytes", three.substr(0, 15), true, false},
      {"bad magic", badMagic.bytes(), false, false},
  };
  // The same TESPFrame is reused for every row, so the expected result must not depend on what an
  // earlier row left in it.
  for (const auto& c : table) {
    TESPFrame f;
    EXPECT_EQ(ESPFrameFromAnsi(f, c.data, c.headerOnly), c.expected) << c.name;
  }
  const TESPFrame f = parse(full);
  EXPECT_EQ(ESPFrameSize(f), 208);
  EXPECT_EQ(ESPFramePayloadSize(f), 192);
  // Rebuilding the parsed frame gives the received bytes back exactly.
  EXPECT_EQ(ESPFrameToAnsi(f), full.bytes());
  EXPECT_EQ(ESPFrameHeaderSize(), 16);
  EXPECT_EQ(ESPFrameMaxSize(), 208);
}

// A reader cuts every frame into the same TESPFrame: nothing of a longer
// frame cut before may stay in its values.
TEST(EspFrame, CutOverAnEarlierFrameKeepsNoneOfItsValues) {
  const std::string full = testsupport::EspToolsRawFrame(std::string(192, '\x11')).bytes();
  const std::string three = testsupport::EspDataFrame(0x06, {1, 2, 3}).bytes();
  EspFrame badMagic = goldenData();
  badMagic.magic = "ZEB1";
  struct Case {
    const char* name;
    std::string data;
    bool headerOnly;
    int valuesKept;
  };
  const std::vector<Case> table = {
      {"3-value frame", three, false, 3},
      {"3-value frame, header only", three, true, 0},
      {"3-value frame one byte short", three.substr(0, 39), false, 0},
      {"no values", testsupport::EspStatusFrame(5).bytes(), false, 0},
      {"bad magic", badMagic.bytes(), false, 0},
  };
  for (const auto& c : table) {
    TESPFrame f;
    // Every row starts from a frame whose 24 values are all filled with 0x11, so any value the
    // next cut leaves alone would show up.
    ASSERT_TRUE(ESPFrameFromAnsi(f, full, false));
    // The result is ignored here: a failed cut (bad magic, too short) must still clear the values
    // just as a successful one does.
    ESPFrameFromAnsi(f, c.data, c.headerOnly);
    // Values up to valuesKept must equal the matching 8 bytes of the new frame, starting at byte
    // 16; all the others must be 8 zero bytes.
    for (int i = 0; i < kEspMaxValueCount; ++i) {
      const std::string expected =
          i < c.valuesKept ? c.data.substr(kEspHeaderSize + kEspValueSize * i, kEspValueSize) : std::string(8, '\0');
      EXPECT_EQ(AnsiToHex(std::string(f.Values[i].begin(), f.Values[i].end())), AnsiToHex(expected))
          << c.name << ", value " << i;
    }
  }
}

TEST(EspFrame, DamagedHeaderNeverReadsPastValues) {
  EspFrame b = testsupport::EspToolsTextFrame("x");
  // 200 values would need 1616 bytes, far beyond the 24-value storage, so every helper below must
  // limit itself to the stored values.
  b.valueCount = 200;
  TESPFrame f;
  EXPECT_FALSE(ESPFrameFromAnsi(f, b.bytes(), true));
  EXPECT_EQ(f.ValueCount, 200);  // the header stays readable for logs
  // The size is computed from the header as received (16 + 8 * 200), so it can exceed
  // ESPFrameMaxSize.
  EXPECT_EQ(ESPFrameSize(f), 16 + 8 * 200);
  // Rebuilding writes no more than the 24 stored values, so the output stops at 208 bytes.
  EXPECT_EQ(ESPFrameToAnsi(f).size(), 16u + 8u * 24u);
  // Zero means no magic was found; the search does not go beyond the stored values.
  EXPECT_EQ(FindMagicInValues(f), 0);
  EXPECT_FALSE(ESPFrameText(f, false).empty());
  EXPECT_FALSE(ESPFrameLine(f).empty());
  EXPECT_FALSE(ESPFrameToLegacyReport(f, false).empty());
}

// Each builder frame must parse, rebuild to the same bytes and have bytes that sum to zero modulo
// 256, which is what an empty checksum text reports.
TEST(EspFrame, BuilderFramesRoundTripWithZeroSum) {
  const std::vector<EspFrame> frames = {
      goldenData(),
      testsupport::EspMessageFrame(0x7F21, "Fehler"),
      testsupport::EspToolsTextFrame(std::string(191, 'q')),
      testsupport::EspToolsRawFrame(HexBytes("01 02 03")),
      testsupport::EspCounterFrame(0xFFFFFFFF),
      testsupport::EspTooManyUsersFrame(),
      testsupport::EspDiscardedFrame(),
      testsupport::EspNvsFrame('b', 2, "cal"),
      testsupport::EspHardFeatureFrame(0x80000001),
  };
  for (const auto& b : frames) {
    const std::string wire = b.bytes();
    const TESPFrame f = parse(wire);
    EXPECT_EQ(ESPFrameToAnsi(f), wire);
    EXPECT_EQ(ESPFrameChecksumText(f), "") << AnsiToHex(wire);
    // ESPFrameChecksum returns the check byte, which is the top byte of the control word.
    EXPECT_EQ(ESPFrameChecksum(f), b.control() >> 24);
  }
}

TEST(EspFrame, MagicAt8AndMagicInValues) {
  // The magic occupies bytes 8-11 of this 16-byte string.
  const std::string at8 = "12345678ZEB2abcd";
  EXPECT_TRUE(HasESPMagicAt8(at8));
  // Fifteen bytes are too few, even though the magic is fully present.
  EXPECT_FALSE(HasESPMagicAt8(at8.substr(0, 15)));
  // A normal frame starts with the magic at byte 0, not at byte 8.
  EXPECT_FALSE(HasESPMagicAt8(goldenData().bytes()));

  // A frame that swallowed the start of the next one in its second value.
  EspFrame swallowed = testsupport::EspToolsRawFrame(std::string(8, '\0') + "ZEB2" + HexBytes("16 01 00 00"));
  // Eight zero bytes fill value 1, so the magic opens value 2; the result is that 1-based value
  // number.
  EXPECT_EQ(FindMagicInValues(parse(swallowed)), 2);
  EXPECT_EQ(FindMagicInValues(parse(goldenData())), 0);

  TESPFrame f = parse(swallowed);
  f.ValueCount = 1;  // the magic lies beyond the values that count
  EXPECT_EQ(FindMagicInValues(f), 0);
}

TEST(EspFrame, MessageFramePaddingAndTruncation) {
  TESPFrame f;
  // The text is stored as a length byte followed by the characters: 1 + 7 = 8 bytes fits one value
  // exactly.
  BuildESPMessageFrame(f, "1234567");
  EXPECT_EQ(f.ValueCount, 1);
  EXPECT_EQ(AnsiToHex(ESPFrameToAnsi(f)), "5A454232" "70" "01" "217F" "00000000" "00000000" "0731323334353637");

  // 1 + 8 = 9 bytes need a second value; the ninth byte, '8', opens it and the rest is zero
  // padding.
  BuildESPMessageFrame(f, "12345678");
  EXPECT_EQ(f.ValueCount, 2);
  EXPECT_EQ(AnsiToHex(ESPFrameToAnsi(f).substr(16)), "0831323334353637" "3800000000000000");
  EXPECT_EQ(ESPFramePayloadText(f), "12345678");

  // Even an empty text takes one value, holding only its length byte.
  BuildESPMessageFrame(f, "");
  EXPECT_EQ(f.ValueCount, 1);

  std::string text;
  // 300 characters cycling A-Z, more than the 191 that fit: 24 values times 8 bytes, minus the
  // length byte.
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>('A' + i % 26));
  BuildESPMessageFrame(f, text);
  EXPECT_EQ(f.ValueCount, 24);
  // A truncated text is marked through the code field.
  EXPECT_EQ(f.Code, kReportFramesLost);
  // The length byte records the truncated length of 191, not 300.
  EXPECT_EQ(f.Values[0][0], 191);
  TESPFrame back;
  ASSERT_TRUE(ESPFrameFromAnsi(back, ESPFrameToAnsi(f), false));
  EXPECT_EQ(ESPFramePayloadText(back), text.substr(0, 191));
  EXPECT_EQ(ESPFrameToLegacyReport(back, false), "\x7F!" + text.substr(0, 191));
}

TEST(EspFrame, CounterReport) {
  // After the two bytes 70 16 the counter follows most significant byte first, so 0x01020304
  // appears as 01 02 03 04.
  EXPECT_EQ(AnsiToHex(BuildCounterReport(0x01020304)), "701601020304");
  EXPECT_EQ(BuildCounterReportString(0x123), HexBytes("70 16 00 00 01 23"));
}

// --- Header values --------------------------------------------------------------

TEST(EspFrame, BufferPointers) {
  struct Case {
    uint32_t ptr;
    uint8_t values;
    uint32_t bufferPtr, next;
  };
  // The next pointer is the current one plus 4 plus 2 per value, modulo $20000. For example,
  // $1FFFE with 3 values gives $1FFFE + 10 = $20008, which wraps to 8, and $3FFFF with none gives
  // $40003, which wraps to 3.
  const std::vector<Case> table = {
      {0x1FFFE, 3, 0x1FFFE, 8},  // wraps at $20000
      {0x00000, 0, 0x00000, 4},
      {0x00100, 24, 0x00100, 0x100 + 52},
      {0x3FFFF, 0, 0x3FFFF, 3},  // bit 17 is part of the field, not of the next pointer
  };
  for (const auto& c : table) {
    // Each value is 8 bytes of filler, so values controls the value count.
    EspFrame b = testsupport::EspToolsRawFrame(std::string(8u * c.values, 'v'));
    b.bufferPtr = c.ptr;
    const TESPFrame f = parse(b);
    EXPECT_EQ(ESPFrameBufferPtr(f), c.bufferPtr) << std::hex << c.ptr;
    EXPECT_EQ(ESPFrameNextBufferPtr(f), c.next) << std::hex << c.ptr;
    // The tests' own computation, which the emulators use, agrees.
    EXPECT_EQ(testsupport::EspNextBufferPtr(c.ptr, c.values), c.next) << std::hex << c.ptr;
  }
}

TEST(EspFrame, ControlAndFlagFields) {
  // The control word's scrambler (1) and the one in the flags (2) differ on purpose, so each
  // source can be told apart.
  EspFrame b = testsupport::EspDataFrame(0x06, {}, 0, 0x0000000E);  // Flags: scrambler 2, bits 2-3 = 3
  b.scrambler = 1;
  b.userSlot = 16;
  TESPFrame f = parse(b);
  EXPECT_EQ(ESPFrameUserID(f), 16);
  EXPECT_EQ(ESPFrameScramblerIndex(f, false), 1);
  // The second argument picks the source: false reads the control word, true reads the flags.
  EXPECT_EQ(ESPFrameScramblerIndex(f, true), 2);
  EXPECT_EQ(ESPFrameFlagBits23(f), 3);
  b.userSlot = 1;
  EXPECT_EQ(ESPFrameUserID(parse(b)), 1);
}

TEST(EspFrame, GateTimes) {
  // Types 0x16 and 0x6D give the same times as 0x06 and 0x0D, so the high digit of a data type
  // does not change its gate time. Low digits E and F, and the letter types 'p' and 'r', have no
  // gate time and give -1.
  const std::vector<std::pair<uint8_t, int>> table = {
      {0x00, 1},    {0x01, 2},     {0x02, 5},     {0x03, 10},    {0x04, 20},   {0x05, 50},
      {0x06, 100},  {0x07, 200},   {0x08, 500},   {0x09, 1000},  {0x0A, 2000}, {0x0B, 5000},
      {0x0C, 10000}, {0x0D, 20000}, {0x16, 100},  {0x6D, 20000},
      {0x0E, -1},   {0x0F, -1},    {0x5F, -1},    {'p', -1},     {'r', -1},
  };
  for (const auto& [type, ms] : table) {
    EspFrame b = withType(type);
    EXPECT_EQ(ESPFrameGateTimeMs(parse(b)), ms) << std::hex << int{type};
  }
}

TEST(EspFrame, CodeFieldsByKind) {
  const TESPFrame msg = parse(testsupport::EspMessageFrame(0x7F21, "x"));
  EXPECT_EQ(ESPFrameMessageCode(msg), 0x7F21);
  EXPECT_EQ(ESPFrameNVSId(msg), -1);
  EXPECT_EQ(ESPFrameNVSIndexByte(msg), -1);
  EXPECT_EQ(ESPFrameMessageCode(parse(goldenData())), 0);

  const TESPFrame b3 = parse(testsupport::EspNvsFrame('b', 3, ""));
  EXPECT_EQ(ESPFrameNVSId(b3), 'b');
  EXPECT_EQ(ESPFrameNVSIndexByte(b3), 3);
  EXPECT_EQ(ESPFrameNVSIndexB(b3), 3);
  const TESPFrame i5 = parse(testsupport::EspHardFeatureFrame(1));
  EXPECT_EQ(ESPFrameNVSId(i5), 'i');
  EXPECT_EQ(ESPFrameNVSIndexByte(i5), 5);
  EXPECT_EQ(ESPFrameNVSIndexB(i5), -1);
}

TEST(EspFrame, TypeTestsMatrix) {
  struct Pred {
    const char* name;
    bool (*fn)(const TESPFrame&);
  };
  const std::vector<Pred> preds = {
      {"data", IsDataFrame},     {"p", IsMessageFrame},      {"q", IsFrameQ},
      {"qv", IsFrameQorV},       {"r", IsCounterFrame},      {"s", IsStatusFrame},
      {"t", IsFrameT},           {"v", IsFrameV},            {"w", IsFrameW},
      {"x", IsNVSFrame},         {"}", IsFrameBrace},        {"~", IsFrameTilde},
      {"xb", IsNVSFrameB},       {"xi5", IsNVSFrameI5},      {"header", IsStatusHeader},
      {"253", IsStatus253},      {"254", IsTooManyUsersFrame}, {"255", IsStatusFrameFF},
  };
  struct Case {
    EspFrame frame;
    std::set<std::string> trueFor;
  };
  // Each row lists the only predicates that may be true; every predicate not listed must be false.
  const std::vector<Case> table = {
      {withType(0x00), {"data"}},
      {withType(0x6F), {"data"}},
      {testsupport::EspDataFrame(0x06, {}, 254), {"data"}},  // a status code in a data frame means nothing
      {withType('p'), {"p"}},
      {withType('q'), {"q", "qv"}},
      {withType('v'), {"v", "qv"}},
      {withType('r'), {"r"}},
      {testsupport::EspStatusFrame(0), {"s", "header"}},
      {testsupport::EspStatusFrame(239), {"s", "header"}},
      {testsupport::EspStatusFrame(240), {"s"}},
      {testsupport::EspStatusFrame(253), {"s", "253"}},
      {testsupport::EspTooManyUsersFrame(), {"s", "254"}},
      {testsupport::EspDiscardedFrame(), {"s", "255"}},
      {withType('t'), {"t"}},
      {withType('w'), {"w"}},
      {withType('}'), {"}"}},
      {withType('~'), {"~"}},
      {testsupport::EspNvsFrame('b', 2, ""), {"x", "xb"}},
      {testsupport::EspHardFeatureFrame(0), {"x", "xi5"}},
      {testsupport::EspNvsFrame('i', 4, ""), {"x"}},
      {withType('u'), {}},
  };
  // Every predicate is checked against every frame, so the table also proves that predicates do
  // not overlap where no row allows it.
  for (const auto& c : table) {
    const TESPFrame f = parse(c.frame);
    for (const auto& p : preds)
      EXPECT_EQ(p.fn(f), c.trueFor.count(p.name) == 1) << "type " << std::hex << int{f.Type} << " code " << f.Code
                                                      << ": " << p.name;
  }
}

// --- Conversion to report strings --------------------------------------------------

TEST(EspFrame, LegacyReportTable) {
  // Flags 0x0D hold scrambler 1 and bits 2-3 = 3, while the control word carries scrambler 2; the
  // opt7019 rows show that the second byte of the report changes with the option.
  EspFrame data = testsupport::EspDataFrame(0x16, {1.5}, 0, 0x0000000D);  // Flags: scrambler 1, bits 2-3 = 3
  data.scrambler = 2;
  EspFrame w = withType('w');
  w.payload = "12345678";
  EspFrame counterWithValues = testsupport::EspCounterFrame(0x123);
  counterWithValues.setValues({1.0});
  EspFrame t = withType('t');
  t.setValuesU64({0x1122334455667788, 0xFFFFFFFF00000001});
  EspFrame brace = withType('}');
  brace.setValuesU64({0x1122334455667788, 2});
  const EspFrame tilde = withType('~');
  const EspFrame nvsB5 = testsupport::EspNvsFrame('b', 5, "z");
  const EspFrame q = testsupport::EspToolsTextFrame("ok");

  struct Case {
    const char* name;
    EspFrame frame;
    bool opt7019;
    std::string report;
  };
  // Status codes below 240 give 70 20 followed by the code, low byte first. Kinds without a
  // dedicated report give 7F 20 followed by the hex text of the frame bytes after the magic. 't'
  // and brace reports list the values as 32-bit hex halves, low half first, and a counter frame's
  // values are left out.
  const std::vector<Case> table = {
      {"data", data, false, HexBytes("16 20 000000000000F83F")},
      {"data, opt7019", data, true, HexBytes("16 D0 000000000000F83F")},
      {"w", w, false, "y" + std::string(1, '\0') + "12345678"},
      {"counter", testsupport::EspCounterFrame(0x123), false, HexBytes("70 16 00 00 01 23")},
      {"counter with values", counterWithValues, false, HexBytes("70 16 00 00 01 23")},
      {"message", testsupport::EspMessageFrame(0x7F21, "abc"), false, HexBytes("7F 21 61 62 63")},
      {"NVS b0", testsupport::EspNvsFrame('b', 0, "xyz"), false, HexBytes("79 01 78 79 7A")},
      {"NVS b1", testsupport::EspNvsFrame('b', 1, "xyz"), false, HexBytes("79 02 78 79 7A")},
      {"NVS b4", testsupport::EspNvsFrame('b', 4, "xyz"), false, HexBytes("79 02 78 79 7A")},
      {"NVS i5", testsupport::EspHardFeatureFrame(0x12345678), false, HexBytes("70 19 78 56 34 12")},
      {"header status 5", testsupport::EspStatusFrame(5), false, HexBytes("70 20 05 00")},
      {"header status 239", testsupport::EspStatusFrame(239), false, HexBytes("70 20 EF 00")},
      {"t", t, false, "q" + std::string(1, '\0') + " 55667788 00000001"},
      {"status 255", testsupport::EspDiscardedFrame(), false, HexBytes("70 22")},
      {"status 254", testsupport::EspTooManyUsersFrame(), false, HexBytes("7F FA") + "Too many users"},
      {"status 253", testsupport::EspStatusFrame(253), false, HexBytes("7E FE")},
      {"brace", brace, false, HexBytes("7E FF") + ";55667788;11223344;00000002;00000000"},
      {"status 240", testsupport::EspStatusFrame(240), false, HexBytes("7F 20") + "7300F000000000000000008A"},
      {"tilde", tilde, false, HexBytes("7F 20") + AnsiToHex(tilde.bytes().substr(4))},
      {"NVS b5", nvsB5, false, HexBytes("7F 20") + AnsiToHex(nvsB5.bytes().substr(4))},
      {"q", q, false, HexBytes("7F 20") + AnsiToHex(q.bytes().substr(4))},
  };
  // Each row is checked three ways: as bytes, as a string, and written into an existing string.
  for (const auto& c : table) {
    const TESPFrame f = parse(c.frame);
    EXPECT_EQ(AnsiToHex(ESPFrameToLegacyReport(f, c.opt7019)), AnsiToHex(c.report)) << c.name;
    EXPECT_EQ(ESPFrameToLegacyReportString(f, c.opt7019), c.report) << c.name;
    // Into a string that still holds a longer report.
    std::string into(300, 'x');
    // The 300 'x' characters must all be replaced, which proves the report overwrites the target
    // instead of appending to it.
    ESPFrameToLegacyReport(f, c.opt7019, into);
    EXPECT_EQ(AnsiToHex(into), AnsiToHex(c.report)) << c.name;
  }
}

TEST(EspFrame, LegacyReportCodes) {
  // Pairs each frame kind with the report code that ReportCode reads back from the front of its
  // legacy report.
  const std::vector<std::pair<EspFrame, uint16_t>> table = {
      {testsupport::EspCounterFrame(1), kReportCounter},
      {testsupport::EspHardFeatureFrame(1), kReportFeatureWord},
      {testsupport::EspStatusFrame(1), kReportHeaderStatus},
      {testsupport::EspDiscardedFrame(), kReportDeviceDiscarded},
      {testsupport::EspStatusFrame(253), kReportStatus253},
      {withType('}'), kReportBraceFrame},
      {withType('~'), kReportUnknownFrame},
      {testsupport::EspTooManyUsersFrame(), kReportTooManyUsers},
  };
  for (const auto& [frame, code] : table)
    EXPECT_EQ(ReportCode(ESPFrameToLegacyReport(parse(frame), false)), code) << std::hex << code;
}

// --- Texts -----------------------------------------------------------------------------

TEST(EspFrameText, HeaderTextOfEachKind) {
  // For data and counter frames, the field after FPGAtime is shown as a decimal 100ms counter (291
  // is $123). The option switches this to Flags in hex for data frames only: the counter frame
  // keeps the counter even with the option on. Other kinds label their code field by kind:
  // Message, Header, Status or NVS.
  const std::vector<std::tuple<EspFrame, bool, std::string>> table = {
      {goldenData(), false,
       "Magic: ZEB2 Type: 0x16 ValueCount: 1 FPGAtime: 500 100msCounter: 291 CheckSum: 0x5D UserID: 0x2 "
       "Scrambler: 0x2 BufferPtr: 0x00100"},
      {goldenData(), true,
       "Magic: ZEB2 Type: 0x16 ValueCount: 1 FPGAtime: 500 Flags: 0x00000123 CheckSum: 0x5D UserID: 0x2 "
       "Scrambler: 0x2 BufferPtr: 0x00100"},
      {testsupport::EspMessageFrame(0x7F21, "abc"), false,
       "Magic: ZEB2 Type: 0x70 ValueCount: 1 Message: 0x7F21 Flags: 0x00000000 CheckSum: 0xB3 UserID: 0x0 "
       "Scrambler: 0x0 BufferPtr: 0x00000"},
      {testsupport::EspStatusFrame(5), false,
       "Magic: ZEB2 Type: 0x73 ValueCount: 0 Header: 0x0005 Flags: 0x00000000 CheckSum: 0x75 UserID: 0x0 "
       "Scrambler: 0x0 BufferPtr: 0x00000"},
      {testsupport::EspTooManyUsersFrame(), false,
       "Magic: ZEB2 Type: 0x73 ValueCount: 0 Status: 0x00FE Flags: 0x00000000 CheckSum: 0x7C UserID: 0x0 "
       "Scrambler: 0x0 BufferPtr: 0x00000"},
      {testsupport::EspHardFeatureFrame(0x12345678), false,
       "Magic: ZEB2 Type: 0x78 ValueCount: 1 NVS i 5 Flags: 0x00000000 CheckSum: 0xEE UserID: 0x0 "
       "Scrambler: 0x0 BufferPtr: 0x00000"},
      {testsupport::EspCounterFrame(0x123), true,
       "Magic: ZEB2 Type: 0x72 ValueCount: 0 FPGAtime: 0 100msCounter: 291 CheckSum: 0x57 UserID: 0x0 "
       "Scrambler: 0x0 BufferPtr: 0x00000"},
  };
  for (const auto& [frame, opt, text] : table) EXPECT_EQ(ESPFrameHeaderText(parse(frame), opt), text);
}

TEST(EspFrameText, ValuesAndFrameText) {
  EspFrame two = testsupport::EspDataFrame(0x06, {1.5, -2.0});
  // Each value is printed as its 16 hex digits in byte order, with the values separated by "; ".
  EXPECT_EQ(ESPFrameValuesText(parse(two)), " Values: 0x000000000000F83F; 0x00000000000000C0");
  EspFrame t = withType('t');
  t.setValuesU64({0x1122334455667788});
  EXPECT_EQ(ESPFrameValuesText(parse(t)), " Values: 0x1122334455667788");
  // A frame with no values still gives the label.
  EXPECT_EQ(ESPFrameValuesText(parse(testsupport::EspStatusFrame(5))), " Values: ");
  const TESPFrame g = parse(goldenData());
  EXPECT_EQ(ESPFrameText(g, false), ESPFrameHeaderText(g, false) + " Values: 0x000000000000F83F");
}

TEST(EspFrameText, ChecksumText) {
  EXPECT_EQ(ESPFrameChecksumText(parse(goldenData())), "");
  EspFrame bad = goldenData();
  bad.checkByte = 0x00;
  // The check byte was 5D, so the other bytes sum to A3 modulo 256 (5D + A3 = 100). With the check
  // byte zeroed, the sum shown is A3.
  EXPECT_EQ(ESPFrameChecksumText(parse(bad)), "CheckSum: 00 Sum: A3");
  TESPFrame msg;
  BuildESPMessageFrame(msg, "1234567");  // built with check byte 0
  // BuildESPMessageFrame does not fill in the check byte, so its frame reports a checksum
  // mismatch.
  EXPECT_FALSE(ESPFrameChecksumText(msg).empty());
}

TEST(EspFrameText, LineOfEachKind) {
  EspFrame brace = withType('}');
  brace.setValuesU64({0x1122334455667788});
  EspFrame noMagic = goldenData();
  noMagic.magic = "ZEB3";

  // Data lines end with the values decoded as numbers; the code column shows the FPGA time for
  // data frames, "i 5" for NVS and "x"-prefixed hex for messages.
  EXPECT_EQ(ESPFrameLine(parse(goldenData())),
            "5A454232 16 01   500 00000123 5D 2 2 00100 000000000000F83F    1.5");
  EXPECT_EQ(ESPFrameLine(parse(testsupport::EspHardFeatureFrame(0x12345678))),
            "5A454232 78 01   i 5 00000000 EE 0 0 00000 0478563412000000");
  EXPECT_EQ(ESPFrameLine(parse(testsupport::EspMessageFrame(0x7F21, "abc"))),
            "5A454232 70 01 x7F21 00000000 B3 0 0 00000 0361626300000000");
  EXPECT_EQ(ESPFrameLine(parse(brace)), "5A454232 7D 01     0 00000000 0B 0 0 00000  55667788 11223344");
  EXPECT_EQ(ESPFrameLine(parse(testsupport::EspTooManyUsersFrame())), "5A454232 73 00   254 00000000 7C 0 0 00000 ");

  // Received bytes: a whole frame gives its line, anything else its hex.
  EXPECT_EQ(ESPFrameLine(goldenData().bytes()), ESPFrameLine(parse(goldenData())));
  // The builder recomputes the check byte to keep the sum at zero, so raising the magic's last
  // byte by one lowers 5D to 5C. Bytes with no valid magic are printed as plain hex.
  EXPECT_EQ(ESPFrameLine(noMagic.bytes()), "5A4542331601F401230100000001285C000000000000F83F");
  EXPECT_EQ(ESPFrameLine(goldenData().bytes().substr(0, 20)), "5A4542321601F401230100000001285D00000000");
  TESPFrame noMagicFrame = parse(goldenData());
  noMagicFrame.Magic[3] = '3';
  // Changing the magic on an already parsed frame leaves its check byte at 5D, and the line again
  // falls back to plain hex.
  EXPECT_EQ(ESPFrameLine(noMagicFrame), "5A4542331601F401230100000001285D000000000000F83F");
}

TEST(EspFrameText, LineRepairsBorrowedExponentBitsOfEarlyTypes) {
  // 1.5 and 2.5 with the device's flag use of exponent bits 58-61.
  EspFrame early = testsupport::EspDataFrame(0x16, {});
  // The values are 1.5 and 2.5 with exponent bits 58-61 reused, so they only read as those numbers
  // after the line repairs them.
  early.setValuesU64({0x03F8000000000000, 0x7C04000000000000});
  EXPECT_TRUE(ESPFrameLine(parse(early)).ends_with("F803000000000000047C    1.5 2.5"))
      << ESPFrameLine(parse(early));
  EspFrame later = early;
  later.type = 0x26;  // shown as sent
  EXPECT_FALSE(ESPFrameLine(parse(later)).ends_with(" 1.5 2.5"));
  EspFrame noDecimals = early;
  noDecimals.type = 0x66;
  // Type 0x66 shows the raw hex but, unlike 0x16, appends no decoded numbers.
  EXPECT_TRUE(ESPFrameLine(parse(noDecimals)).ends_with("F803000000000000047C"));
}

TEST(EspFrameText, PayloadText) {
  EspFrame w = withType('w');
  w.payload = "\x05raw";
  EspFrame shortText = withType('q');
  // The length byte claims 10 characters but only 7 bytes follow within the value, so the text
  // stops at the end of the value.
  shortText.payload = "\x0Ahi";  // length byte beyond the payload
  EspFrame brace = withType('}');
  brace.setValuesU64({0x4142434445464748});

  // Data and 'w' frames have no payload text.
  EXPECT_EQ(ESPFramePayloadText(parse(goldenData())), "");
  EXPECT_EQ(ESPFramePayloadText(parse(w)), "");
  // Raw frames give the whole value, including its zero padding.
  EXPECT_EQ(ESPFramePayloadText(parse(testsupport::EspToolsRawFrame("abc"))), "abc" + std::string(5, '\0'));
  // The value's bytes are taken in memory order, least significant first, hence the reversed
  // letters.
  EXPECT_EQ(ESPFramePayloadText(parse(brace)), "HGFEDCBA");
  EXPECT_EQ(ESPFramePayloadText(parse(testsupport::EspToolsTextFrame("hello"))), "hello");
  // The 2 text bytes plus 5 zero padding bytes are the 7 bytes left in the value after the length
  // byte.
  EXPECT_EQ(ESPFramePayloadText(parse(shortText)), "hi" + std::string(5, '\0'));
  EXPECT_EQ(ESPFramePayloadText(parse(withType('q'))), "");
}

// --- Frames of one device -------------------------------------------------------------

TEST(EspFrameChain, ConsecutiveBufferPointersAcrossTheWrap) {
  // The chain stamps user 2 and consecutive buffer pointers starting at $1FFFE, and keeps each
  // check byte valid.
  testsupport::EspFrameChain chain(2, 0x1FFFE);
  std::string wire = chain.appendAll({testsupport::EspDataFrame(0x06, {1, 2, 3}), testsupport::EspCounterFrame(5),
                                      testsupport::EspToolsTextFrame("ok")});
  // $1FFFE with 3 values wraps to 8; 8 plus 4 for the valueless counter frame gives 12; 12 plus 6
  // for the one-value text frame gives 18.
  const std::vector<uint32_t> expectedPtrs = {0x1FFFE, 8, 12};
  uint32_t expected = 0x1FFFE;
  for (uint32_t ptr : expectedPtrs) {
    TESPFrame f;
    ASSERT_TRUE(ESPFrameFromAnsi(f, wire, false));
    EXPECT_EQ(ESPFrameBufferPtr(f), ptr);
    EXPECT_EQ(ESPFrameBufferPtr(f), expected);
    EXPECT_EQ(ESPFrameUserID(f), 2);
    EXPECT_EQ(ESPFrameChecksumText(f), "");
    expected = ESPFrameNextBufferPtr(f);
    // Drops the frame just checked, so the next pass parses the following frame from the start of
    // the string.
    wire.erase(0, static_cast<size_t>(ESPFrameSize(f)));
  }
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ(chain.nextBufferPtr(), 18u);
  EXPECT_EQ(chain.nextBufferPtr(), expected);
}

// Where the next frame begins in bytes out of step: one row per line of the
// rule's table.
TEST(EspFindNextFrame, EachLineOfTheRule) {
  EspFrame beat;
  beat.type = kEspTypeBrace;
  beat.setValuesU64({42});
  const std::string frame = beat.bytes();  // 24 bytes, summing to 0
  std::string badSum = frame;
  // Byte 20 lies inside the single value, so the header stays intact and only the sum breaks.
  badSum[20] = static_cast<char>(badSum[20] + 1);
  std::string countAbove24 = frame;
  // Byte 5 is the value count, following the 4 magic bytes and the type byte.
  countAbove24[5] = 25;
  const std::string junk = "\x01\x02\x03\x04\x05";
  // at is where the search leaves off. When found is true, the next frame starts there; otherwise,
  // the bytes before it can be dropped. complete tells whether the bytes reach the end of what the
  // ring holds, or only the end of one part of it.
  const struct {
    const char* name;
    std::string bytes;
    bool complete;
    bool found;
    size_t at;
  } rows[] = {
      {"no magic: all but the last 3 bytes dropped", junk + "abcdefgh", true, false, 10},
      {"no magic, the last bytes begin one", junk + "ZEB", true, false, 5},
      {"a count above 24", junk + countAbove24, true, false, junk.size() + 21},
      {"a header not whole yet", junk + frame.substr(0, 10), true, false, 5},
      {"a frame not whole yet", junk + frame.substr(0, 20), true, false, 5},
      {"a frame not whole yet, a later one taken", junk + frame.substr(0, 20) + frame + frame, true, true, 25},
      {"bytes not summing to 0", junk + badSum + frame, true, true, 29},
      {"the magic right after it", junk + frame + frame.substr(0, 4), false, true, 5},
      {"the end of all the ring holds", junk + frame, true, true, 5},
      {"1-3 bytes after it that begin the magic", junk + frame + "ZE", true, true, 5},
      {"the end of a part of the ring", junk + frame + "ZE", false, false, 5},
      {"anything else after it", junk + frame + "abcd" + frame, true, true, 33},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected offsets build on the 5 junk bytes and the 24-byte frame. A count above 24 drops
    // all but the last 3 of the 29 bytes, giving 26. A short frame followed by whole ones gives 5
    // + 20 = 25. A bad sum skips to the next frame at 29. Trailing "abcd" rejects the first frame,
    // and the second one is found at 33.
    const TESPFrameSearch s = ESPFindNextFrame(row.bytes, row.complete);
    EXPECT_EQ(s.found, row.found);
    EXPECT_EQ(s.at, row.at);
  }
}
