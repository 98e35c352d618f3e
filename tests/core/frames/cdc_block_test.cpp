/*
 * Tests CDC block handling, legacy frame encoding and report classification, checking the parser
 * and extractor against blocks that the testsupport builder writes. A block is a 32-byte header of
 * eight big-endian words followed by a buffer of BufferSize bytes; the payload sits at the masked
 * Offset inside that buffer. Header checks return 0 when valid, -1 when invalid and 1 when too
 * short. Extraction needs the whole block present and refuses it under the caller's maximum buffer
 * size. Tables of cases cover the boundaries, with the case name or address streamed into each
 * failure message.
 */
#include "core/frames/cdc_block.h"

#include <gtest/gtest.h>

#include "core/byte_string.h"
#include "core/frames/legacy_frame.h"
#include "core/wire_constants.h"
#include "tests/support/frame_builders.h"
#include "tests/support/hex_bytes.h"

using testsupport::CdcAddressRange;
using testsupport::CdcBlock;
using testsupport::CdcUserPointer;

namespace {

using testsupport::HexBytes;

// Sets only the three size words; magic, flags, pointers and the reserved word keep the builder's
// defaults.
CdcBlock block(uint32_t bufferSize, uint32_t byteCount, uint32_t offset) {
  CdcBlock b;
  b.bufferSize = bufferSize;
  b.byteCount = byteCount;
  b.offset = offset;
  return b;
}

}  // namespace

// --- Header parsing and validity ------------------------------------------------

TEST(CdcHeader, ParsesBigEndianWordsByteExact) {
  // Eight words, 32 bytes: magic, BufferSize, ByteCount, Offset, Flags, PointerA, PointerB,
  // Reserved.
  const std::string raw = HexBytes("BFBFBFBF 00000200 00000064 0001019C 00012306 00020100 00020000 A1B2C3D4");
  TCDCHeader h;
  ASSERT_EQ(CDCParseHeader(raw, h, kCdcMaxBufferSize), 0);
  EXPECT_EQ(h.Magic, 0xBFBFBFBFu);
  EXPECT_EQ(CDCBufferSize(h), 0x200u);
  EXPECT_EQ(CDCByteCount(h), 100u);
  EXPECT_EQ(h.Offset, 0x0001019Cu);
  EXPECT_EQ(CDCOffset(h), 0x19Cu);  // only the bits below BufferSize count
  EXPECT_EQ(CDCFlags(h), 0x00012306u);
  EXPECT_EQ(CDCPointerA(h), 0x00020100u);
  EXPECT_EQ(CDCPointerB(h), 0x00020000u);
  EXPECT_EQ(h.Reserved, 0xA1B2C3D4u);
  EXPECT_EQ(CDCHeaderWordsText(h),
            "BFBFBFBF, 00000200, 00000064, 0001019C, 00012306, 00020100, 00020000, A1B2C3D4");
  // 78 = 8 words of 8 hex digits plus 7 ", " separators of 2 characters each.
  EXPECT_EQ(CDCHeaderWordsText(h).size(), 78u);
  CdcBlock b = block(0x200, 100, 0x0001019C);
  b.flags = 0x00012306;
  b.pointerA = 0x00020100;
  b.pointerB = 0x00020000;
  b.reserved = 0xA1B2C3D4;
  // The builder must write exactly the parsed bytes, so both sides agree on word order and
  // endianness.
  EXPECT_EQ(b.header(), raw);
}

// A header is valid only when the magic matches, BufferSize is at most the transport maximum, and
// ByteCount plus masked Offset does not exceed BufferSize: 100 + 412 = 512 passes, 100 + 413 = 513
// fails.
TEST(CdcHeader, ValidityTable) {
  struct Case {
    const char* name;
    CdcBlock b;
    uint32_t max;
    int expected;
  };
  CdcBlock badMagic = block(512, 100, 0);
  badMagic.magic = 0xBFBFBFBE;
  const std::vector<Case> table = {
      {"payload ends at buffer end", block(512, 100, 412), kCdcMaxBufferSize, 0},
      {"payload one past buffer end", block(512, 100, 413), kCdcMaxBufferSize, -1},
      {"offset bits above buffer size ignored", block(512, 100, 0x7FFF0000 | 412), kCdcMaxBufferSize, 0},
      {"empty block", block(512, 0, 0), kCdcMaxBufferSize, 0},
      {"bad magic", badMagic, kCdcMaxBufferSize, -1},
      {"byte count above buffer", block(256, 257, 0), kCdcMaxBufferSize, -1},
      // 32-bit sums would wrap to 9 and to 0: both must be refused.
      {"byte count + offset wraps 32 bits", block(256, 0xFFFFFFF5, 0x14), kCdcMaxBufferSize, -1},
      {"byte count all ones", block(256, 0xFFFFFFFF, 1), kCdcNetworkMaxBufferSize, -1},
      {"buffer size near 4 GiB", block(0xFFFFFFF0, 0, 0), kCdcMaxBufferSize, -1},
      {"buffer size near 4 GiB on the network", block(0xFFFFFFF0, 16, 0), kCdcNetworkMaxBufferSize, -1},
      {"buffer size at USB maximum", block(1024, 1024, 0), kCdcMaxBufferSize, 0},
      {"buffer size above USB maximum", block(2048, 10, 0), kCdcMaxBufferSize, -1},
      {"same size on the network", block(2048, 10, 0), kCdcNetworkMaxBufferSize, 0},
      {"ring-sized block on the network", block(0x100000, 10, 0), kCdcNetworkMaxBufferSize, 0},
      {"above the ring size", block(0x100001, 10, 0), kCdcNetworkMaxBufferSize, -1},
      // No power-of-two rule: only the bounds matter.
      {"buffer size 768", block(768, 700, 0), kCdcMaxBufferSize, 0},
      {"buffer size 768, masked offset past end", block(768, 100, 700), kCdcMaxBufferSize, -1},
  };
  for (const auto& c : table) {
    TCDCHeader h;
    EXPECT_EQ(CDCParseHeader(c.b.header(), h, c.max), c.expected) << c.name;
    EXPECT_EQ(CDCHeaderValid(h, c.max), c.expected == 0) << c.name;
    // Even when the header is refused, the parsed words stay filled in, so ByteCount is readable
    // after a -1.
    EXPECT_EQ(CDCByteCount(h), c.b.sentByteCount()) << c.name << ": words are kept for logging";
  }
}

// Fewer than 32 bytes is "incomplete" (1), not invalid, and the header is reset to zeros.
TEST(CdcHeader, ShortInputGivesOneAndZeros) {
  const std::string header = block(512, 100, 412).header();
  TCDCHeader h;
  // A nonzero field proves that the short parse clears the output instead of leaving it untouched.
  h.Magic = 1;
  EXPECT_EQ(CDCParseHeader(header.substr(0, 31), h, kCdcMaxBufferSize), 1);
  EXPECT_EQ(CDCHeaderWordsText(h), CDCHeaderWordsText(TCDCHeader{}));
  EXPECT_EQ(CDCParseHeader("", h, kCdcMaxBufferSize), 1);
  EXPECT_EQ(CDCBlockIncomplete(header.substr(0, 31), kCdcMaxBufferSize), 1);
}

// 0x00010010 keeps only the bits below 0x100, giving 0x10; all ones under 0x400 gives 0x3FF.
TEST(CdcHeader, OffsetIsMaskedByBufferSize) {
  TCDCHeader h;
  h.BufferSize = 0x100;
  h.Offset = 0x00010010;
  EXPECT_EQ(CDCOffset(h), 0x10u);
  h.BufferSize = 0x400;
  h.Offset = 0xFFFFFFFF;
  EXPECT_EQ(CDCOffset(h), 0x3FFu);
}

// Block size is the 32-byte header plus BufferSize in 64 bits: 0xFFFFFFF0 + 0x20 = 0x100000010,
// which a 32-bit sum would wrap to 0x10.
TEST(CdcHeader, BlockSizeDoesNotWrap) {
  TCDCHeader h;
  h.BufferSize = 0xFFFFFFF0;
  EXPECT_EQ(CDCBlockSize(h), 0x100000010ull);
}

// --- Block extraction -------------------------------------------------------------

TEST(CdcBlockData, ExtractsPayloadAtOffsetAndRemovesWholeBlock) {
  // Offset 0x00010005 masked by 64 is 5, so the payload starts 5 filler bytes into the buffer at
  // byte 37 of the wire.
  CdcBlock b(64, "abc", 0x00010005);
  b.filler = 'F';
  const std::string wire = b.bytes();
  ASSERT_EQ(wire.size(), 32u + 64u);
  EXPECT_EQ(wire.substr(32, 8), "FFFFFabc");

  // Bytes after the block must survive extraction, and the stale output must be replaced.
  std::string data = wire + "next";
  std::string out = "stale";
  EXPECT_EQ(CDCBlockIncomplete(data, kCdcMaxBufferSize), 0);
  CDCExtractBlockData(data, out, kCdcMaxBufferSize);
  EXPECT_EQ(out, "abc");
  // The whole 96-byte block is removed, not just the 3 payload bytes.
  EXPECT_EQ(data, "next");
}

// A partial block must give an empty output and leave the input exactly as it was, so more bytes
// can be appended later.
TEST(CdcBlockData, PartialBlockLeavesDataUnchanged) {
  const std::string wire = CdcBlock(512, std::string(100, 'x')).bytes();
  std::string data = wire.substr(0, 32 + 256);
  std::string out = "stale";
  EXPECT_EQ(CDCBlockIncomplete(data, kCdcMaxBufferSize), 1);
  CDCExtractBlockData(data, out, kCdcMaxBufferSize);
  EXPECT_EQ(out, "");
  EXPECT_EQ(data, wire.substr(0, 32 + 256));

  // The payload ended at byte 132, yet 543 of 544 bytes is still incomplete: the whole buffer must
  // arrive.
  data = wire.substr(0, wire.size() - 1);  // one byte short
  EXPECT_EQ(CDCBlockIncomplete(data, kCdcMaxBufferSize), 1);
}

TEST(CdcBlockData, InvalidHeaderIsNeverExtracted) {
  // Without the 64-bit rule this header would pass and copy from far outside
  // the block.
  std::string data = block(256, 0xFFFFFFF5, 0x14).header() + std::string(256, 'x');
  const std::string before = data;
  std::string out;
  // -1 marks a block that can never become valid, unlike 1, which waits for more data.
  EXPECT_EQ(CDCBlockIncomplete(data, kCdcMaxBufferSize), -1);
  CDCExtractBlockData(data, out, kCdcMaxBufferSize);
  EXPECT_EQ(out, "");
  EXPECT_EQ(data, before);
}

// 4096 is above the USB maximum but below the network maximum, and "net" at 4000 fits inside 4096.
TEST(CdcBlockData, TransportMaximumDecides) {
  const std::string wire = CdcBlock(4096, "net", 4000).bytes();
  std::string data = wire, out;
  // Refused under the USB limit: nothing is extracted and no bytes are dropped.
  EXPECT_EQ(CDCBlockIncomplete(data, kCdcMaxBufferSize), -1);
  CDCExtractBlockData(data, out, kCdcMaxBufferSize);
  EXPECT_EQ(out, "");
  EXPECT_EQ(data.size(), wire.size());
  // The same bytes pass under the network limit and the block is consumed whole.
  CDCExtractBlockData(data, out, kCdcNetworkMaxBufferSize);
  EXPECT_EQ(out, "net");
  EXPECT_EQ(data, "");
}

// --- Flags and texts -----------------------------------------------------------------

TEST(CdcFlags, EachBitAndTheChannelValue) {
  // CDCFlagValue gives true only when bit 2 is set, and then stores the upper 24 bits of Flags.
  TCDCHeader h;
  h.Flags = 0x00012306;  // bits 1 and 2, value $123
  uint32_t value = 7;
  EXPECT_TRUE(CDCFlagValue(h, value));
  EXPECT_EQ(value, 0x123u);
  EXPECT_TRUE(CDCIsToolsData(h));
  EXPECT_FALSE(CDCFlagBit0(h));
  EXPECT_FALSE(CDCFlagBit3(h));
  EXPECT_FALSE(CDCFlagBit5(h));

  // Low byte 0x2B lacks bit 2, so the value is refused and the caller's 7 stays untouched.
  h.Flags = 0xFFFFFF2B;  // bits 0, 1, 3, 5; not 2
  value = 7;
  EXPECT_FALSE(CDCFlagValue(h, value));
  EXPECT_EQ(value, 7u);
  EXPECT_TRUE(CDCFlagBit0(h));
  EXPECT_TRUE(CDCIsToolsData(h));
  EXPECT_TRUE(CDCFlagBit3(h));
  EXPECT_TRUE(CDCFlagBit5(h));

  // 0xFFFFFF04 >> 8 = 0xFFFFFF, the widest value the upper 24 bits can hold.
  h.Flags = 0xFFFFFF04;  // the value uses all 24 upper bits
  EXPECT_TRUE(CDCFlagValue(h, value));
  EXPECT_EQ(value, 0xFFFFFFu);
}

// ByteCount and the masked Offset print in decimal (0x19C = 412); Flags print as the upper 24
// bits, a dot, then the low byte, in hex.
TEST(CdcFlags, HeaderText) {
  TCDCHeader h;
  h.BufferSize = 512;
  h.ByteCount = 100;
  h.Offset = 0x0001019C;
  h.Flags = 0x00012306;
  EXPECT_EQ(CDCHeaderText(h), "CDC ByteCount=100, Offset=412, Flags=000123.06 ToolsData");
  h.Flags = 0xABCDEF04;
  // Low byte 0x04 lacks bit 1, so no ToolsData suffix is added.
  EXPECT_EQ(CDCHeaderText(h), "CDC ByteCount=100, Offset=412, Flags=ABCDEF.04");
}

// --- Pointers and banks --------------------------------------------------------------

TEST(CdcPointers, BankAndDistanceTable) {
  // Addresses below 0x70000000 use 128 KiB (0x20000) banks and those from 0x70000000 up use 512
  // KiB (0x80000) banks; the distance is A minus B taken modulo the bank size.
  struct Case {
    uint32_t a, b;
    int bank;
    uint32_t distance;
  };
  const std::vector<Case> table = {
      {0x00000100, 0x00000000, 1, 0x100},
      {0x00020100, 0x00020000, 2, 0x100},
      {0x0005FFFF, 0x00040000, 3, 0x1FFFF},
      {0x6FFFFFFF, 0x6FFE0000, 4, 0x1FFFF},  // last low-range address
      // Wrap in the 128 KiB buffer: a = 5, b = $1FFFA.
      {0x00020005, 0x0003FFFA, 2, 0xB},
      // Consecutive write positions across the wrap give consecutive distances.
      {0x0001FFFF, 0x00000005, 1, 0x1FFFA},
      {0x00000000, 0x00000005, 1, 0x1FFFB},
      {0x70000000, 0x70000000, 1, 0},  // first high-range address
      {0x70080010, 0x700FFFF0, 2, 0x20},  // wrap in the 512 KiB buffer
      {0x70100000, 0x70100000, 3, 0},
      {0x701FFFFF, 0x70180000, 4, 0x7FFFF},
      {0x70180000, 0x701FFFFF, 4, 1},
  };
  // In every row the user slot equals the bank number.
  for (const auto& c : table) {
    TCDCHeader h;
    h.PointerA = c.a;
    h.PointerB = c.b;
    EXPECT_EQ(CDCBankNumber(h), c.bank) << std::hex << c.a;
    EXPECT_EQ(CDCUserSlot(h), c.bank) << std::hex << c.a;
    EXPECT_EQ(CDCPointerDistance(h), c.distance) << std::hex << c.a << " " << c.b;
  }
}

// Both pointers zero means no user even though the bank formula gives 1; any nonzero PointerB
// restores slot 1.
TEST(CdcPointers, BothPointersZeroBelongToNoUser) {
  TCDCHeader h;
  EXPECT_EQ(CDCUserSlot(h), kCdcNoUserSlot);
  EXPECT_EQ(CDCBankNumber(h), 1);
  h.PointerB = 1;
  EXPECT_EQ(CDCUserSlot(h), 1);
}

// Each slot and range must come back as its bank, and the distance 0x12345 - 0x12300 = 0x45 must
// not depend on the bank base.
TEST(CdcPointers, BuilderPointersGiveTheirSlot) {
  for (auto range : {CdcAddressRange::Low, CdcAddressRange::High}) {
    for (int slot = 1; slot <= 4; ++slot) {
      TCDCHeader h;
      h.PointerA = CdcUserPointer(slot, 0x12345, range);
      h.PointerB = CdcUserPointer(slot, 0x12300, range);
      EXPECT_EQ(CDCBankNumber(h), slot);
      EXPECT_EQ(CDCPointerDistance(h), 0x45u);
    }
  }
  // Slot 2 low is 0x20000 + 0x100; slot 2 high is 0x70000000 + 0x80000 + 0x100.
  EXPECT_EQ(CdcUserPointer(2, 0x100), 0x00020100u);
  EXPECT_EQ(CdcUserPointer(2, 0x100, CdcAddressRange::High), 0x70080100u);
}

TEST(CdcPointers, RepeatAddressAndAlignment) {
  TCDCHeader h;
  h.PointerB = 0xFFFFFFFF;
  // Bits outside 0x300FFFFF are dropped from PointerB.
  EXPECT_EQ(CDCPointerBAddress(h), 0x300FFFFFu);

  // The block's data began 64 KiB-aligned: PointerB = base + Offset + ByteCount.
  h.BufferSize = 0x100;
  h.Offset = 0x00012010;  // masked: $10; the unmasked word would not align
  h.ByteCount = 100;
  // PointerB minus masked Offset 0x10 minus ByteCount 100 gives 0x20030000, whose low 16 bits are
  // zero; one more byte breaks that alignment.
  h.PointerB = 0x20030000 + 0x10 + 100;
  EXPECT_TRUE(CDCBlockAligned(h));
  h.PointerB += 1;
  EXPECT_FALSE(CDCBlockAligned(h));
}

// --- Builder round trip ------------------------------------------------------------------

TEST(CdcBuilder, FlagsAndSlotSurviveParsing) {
  const std::string payload = testsupport::LegacyFrames({HexBytes("70 16 00 00 00 01"), HexBytes("7F FA")});
  CdcBlock b(256, payload, 0x40);
  // Each setter returns the builder so the calls chain, and each one sets a separate part of the
  // header checked below.
  b.forUser(3, 0x7FF00, CdcAddressRange::High).setChannelValue(0xABCDEF).setRepeatAddress(0x20000123)
      .setMultiUser().setToolsData().setDiscarded();
  std::string data = b.bytes();
  TCDCHeader h;
  ASSERT_EQ(CDCParseHeader(data, h, kCdcMaxBufferSize), 0);
  uint32_t value = 0;
  EXPECT_TRUE(CDCFlagValue(h, value));
  EXPECT_EQ(value, 0xABCDEFu);
  // All four flag bits set by the builder must survive the round trip together.
  EXPECT_TRUE(CDCFlagBit0(h) && CDCIsToolsData(h) && CDCFlagBit3(h) && CDCFlagBit5(h));
  EXPECT_EQ(CDCBankNumber(h), 3);
  EXPECT_EQ(CDCPointerBAddress(h), 0x20000123u);
  std::string out;
  CDCExtractBlockData(data, out, kCdcMaxBufferSize);
  EXPECT_EQ(out, payload);
  EXPECT_TRUE(data.empty());
}

// Only 16 - 12 = 4 payload bytes fit the buffer, so the builder writes "abcd" and drops "efgh".
// The header still claims 8 bytes, so the result is 32 + 16 = 48 bytes.
TEST(CdcBuilder, PayloadPastTheBufferIsCut) {
  const std::string wire = CdcBlock(16, "abcdefgh", 12).bytes();
  EXPECT_EQ(wire.size(), 48u);
  EXPECT_EQ(wire.substr(44), "abcd");
  TCDCHeader h;
  EXPECT_EQ(CDCParseHeader(wire, h, kCdcMaxBufferSize), -1);  // ByteCount 8 at 12 does not fit 16
}

// --- Legacy frames -------------------------------------------------------------------------

TEST(LegacyFrame, ByteExactTable) {
  // Each row pairs a payload with its full frame: the length byte is the payload size plus 2, then
  // the payload, a check byte and the end byte $BF.
  const std::vector<std::pair<std::string, std::string>> table = {
      // The end byte inside the payload is escaped.
      {HexBytes("70 21 BF"), HexBytes("01 05 70 21 BC C3 AB BF")},
      // Every escaped byte.
      {HexBytes("BC BD BE BF"), HexBytes("04 06 BC C0 BC C1 BC C2 BC C3 04 BF")},
      // A check byte that needs escaping.
      {HexBytes("70 21 AB"), HexBytes("01 05 70 21 AB BC C3 BF")},
      // Empty payload: length 2, check $FE.
      {"", HexBytes("00 02 FE BF")},
      {HexBytes("C0 BB"), HexBytes("00 04 C0 BB 81 BF")},  // neighbours of the escaped range stay
  };
  // The tests' own builder, which the emulators use, is held to the same bytes.
  for (const auto& [payload, frame] : table) {
    // Comparing hex text makes a mismatch print readable bytes instead of raw control characters.
    EXPECT_EQ(AnsiToHex(BuildLegacyFrame(payload)), AnsiToHex(frame));
    EXPECT_EQ(AnsiToHex(testsupport::LegacyFrame(payload)), AnsiToHex(frame));
  }
}

TEST(LegacyFrame, LengthByteItselfEscaped) {
  // 186 payload bytes: length byte (186 + 2) = $BC.
  const std::string payload(186, '\x01');
  // The escaped length byte adds one byte to the frame; the payload itself needs no escaping.
  const std::string expected = HexBytes("01 BC C0") + payload + HexBytes("8A BF");
  EXPECT_EQ(AnsiToHex(BuildLegacyFrame(payload)), AnsiToHex(expected));
  EXPECT_EQ(AnsiToHex(testsupport::LegacyFrame(payload)), AnsiToHex(expected));
  EXPECT_EQ(testsupport::DecodeLegacyFrame(BuildLegacyFrame(payload)), payload);
}

// Payload bytes run from 255 down to 3. 253 is the largest size whose length byte, 253 + 2 = 255,
// still fits one byte.
TEST(LegacyFrame, EveryByteValueRoundTrips) {
  std::string payload;
  for (int i = 0; i < 253; ++i) payload.push_back(static_cast<char>(255 - i));
  for (size_t n : {size_t{1}, size_t{2}, size_t{64}, size_t{253}}) {
    const std::string frame = BuildLegacyFrame(payload.substr(0, n));
    size_t used = 0;
    // The decoder stops at the end byte and reports how much it consumed, leaving the "tail" for
    // the next frame.
    EXPECT_EQ(testsupport::DecodeLegacyFrame(frame + "tail", &used), payload.substr(0, n)) << n;
    EXPECT_EQ(used, frame.size());
    // Only the final byte is an end byte.
    EXPECT_EQ(frame.find(static_cast<char>(kLegacyEndByte)), frame.size() - 1) << n;
  }
}

TEST(LegacyFrame, ValueAndFramesLostFrames) {
  // Only the low 24 bits of the value are sent; the top byte 0xAB is dropped.
  EXPECT_EQ(AnsiToHex(BuildValueFrame(0xAB123456)), "0007702112345" "6CCBF");
  EXPECT_EQ(BuildValueFrame(0xAB123456), BuildLegacyFrame(testsupport::LegacyReport(kReportChannelValue, HexBytes("12 34 56"))));
  // Value bytes that equal reserved frame bytes must be escaped on build and restored on decode.
  EXPECT_EQ(testsupport::DecodeLegacyFrame(BuildValueFrame(0xBFBCBD)), HexBytes("70 21 BF BC BD"));

  // The decoder returns an optional, so the frame must decode before its text is compared.
  const auto lost = testsupport::DecodeLegacyFrame(BuildFramesLostFrame());
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, "\x7F!Read error on USB. USB frames lost");
  EXPECT_EQ(ReportCode(*lost), kReportFramesLost);
  EXPECT_EQ(ReportCode(*testsupport::DecodeLegacyFrame(BuildValueFrame(1))), kReportChannelValue);
}

// --- Report codes and tools commands ------------------------------------------------------

TEST(ReportCodes, CodeLostDataAndDeviceMessage) {
  // ReportCode needs at least two bytes and reads the first two as a big-endian code: "p!" gives
  // 0x7021.
  EXPECT_EQ(ReportCode(""), std::nullopt);
  EXPECT_EQ(ReportCode("p"), std::nullopt);
  EXPECT_EQ(ReportCode("p!\x01"), 0x7021);
  EXPECT_EQ(ReportCode(HexBytes("FF FA")), 0xFFFA);

  struct Case {
    uint16_t code;
    bool lost, message;
  };
  // Lost data follows bit 15. In these cases a device message is a code from 0x7000 up once bit 15
  // is ignored, so 0xF021 is both lost and a message.
  for (const Case& c : std::vector<Case>{{0x7000, false, true},
                                         {0x6FFF, false, false},
                                         {0x0016, false, false},
                                         {0xF021, true, true},
                                         {0x8016, true, false},
                                         {0x7FFF, false, true}}) {
    EXPECT_EQ(ReportCodeLostData(c.code), c.lost) << std::hex << c.code;
    EXPECT_EQ(ReportCodeIsDeviceMessage(c.code), c.message) << std::hex << c.code;
  }
}

// Only the lead byte 0x85 followed by one of the accepted second bytes counts as a tools command;
// neighbouring values such as 0x3F and 0x43 do not. Bytes after the second one do not matter.
TEST(ToolsCommand, Table) {
  const std::vector<std::pair<std::string, bool>> table = {
      {HexBytes("85 3F"), false}, {HexBytes("85 44"), true},  {HexBytes("85"), false},    {HexBytes("85 38"), true},
      {HexBytes("85 3E"), true},  {HexBytes("85 43"), false}, {HexBytes("85 37"), false}, {HexBytes("85 40"), true},
      {HexBytes("85 42"), true},  {HexBytes("85 45"), false}, {HexBytes("84 40"), false}, {"", false},
      {HexBytes("85 41 00 07 F0 00"), true},           {HexBytes("85 10"), false},
  };
  for (const auto& [cmd, expected] : table) EXPECT_EQ(IsToolsCommand(cmd), expected) << AnsiToHex(cmd);
}
