/*
 * Checks how TQXHeader splits a 16-bit header word into its lost bit, mode, interval index, band,
 * filter and multiplier, and the texts and gate times it gives for them. It also checks which
 * modes and indexes count as valid, and that IntervalMsToIndex maps a gate time to its place in
 * the step. Text headers may be decimal or '$'-hex; text that will not parse throws EConvertError.
 */
#include "library/decoding/qx_header.h"

#include <gtest/gtest.h>

#include "core/number_text.h"

namespace {

TEST(QXHeader, LostBitBroadbandAndFpgaBit) {
  // The top bit is the lost flag, and Header() drops it: 0x9305 gives 0x1305.
  TQXHeader h(0x9305);
  EXPECT_TRUE(h.Lost());
  EXPECT_EQ(h.Header(), 0x1305u);
  EXPECT_EQ(h.Mode(), 1);
  EXPECT_EQ(h.ModeText(), "Phase Average");
  EXPECT_EQ(h.IntervalIndex(), 3);
  EXPECT_EQ(h.IntervalText(), "10ms");
  EXPECT_EQ(h.GateTime(), 10u);
  EXPECT_TRUE(h.FpgaBit());
  EXPECT_EQ(h.Band(), "BB");
  EXPECT_EQ(h.BandText(), "Broadband");
  EXPECT_EQ(h.FilterIndex(), 0);
  EXPECT_EQ(h.MeasFrequence(), 0);
  EXPECT_EQ(h.Multiplier(), 1);
  EXPECT_EQ(h.MultiplierText(), "1E+0");
}

struct IntervalRow {
  uint32_t header;
  bool modeValid;
  bool indexValid;
  int index;
  std::string text;
  uint32_t gateMs;
};

TEST(QXHeader, IntervalIndexAndValidity) {
  // An invalid index still yields an IntervalIndex and a GateTime, but an empty text. 0xFFFF and
  // 0x0F02 both end at index 28, and 0x7000 has an invalid mode but a valid index.
  const IntervalRow rows[] = {
      {0x0A02, true, false, 23, "", 50000000},
      {0x0102, true, true, 14, "50s", 50000},
      {0x0602, true, true, 19, "2000s", 2000000},
      {0x0002, true, false, 13, "", 20000},
      {0x0D00, true, true, 13, "20s", 20000},
      {0x0E00, true, false, 14, "", 50000},
      {0x0F02, true, false, 28, "", 2000000000},
      {0xFFFF, false, false, 28, "", 2000000000},
      {0x7000, false, true, 0, "1ms", 1},
  };
  for (const auto& r : rows) {
    TQXHeader h(r.header);
    SCOPED_TRACE(r.header);
    EXPECT_EQ(h.ModeValid(), r.modeValid);
    EXPECT_EQ(h.IntervalIndexValid(), r.indexValid);
    EXPECT_EQ(h.IntervalIndex(), r.index);
    EXPECT_EQ(h.IntervalText(), r.text);
    EXPECT_EQ(h.GateTime(), r.gateMs);
  }
}

TEST(QXHeader, FieldTexts) {
  // The multiplier text follows the low bits: 0x0000 gives 1E+3 and 0x0001 gives 1E+5, while
  // 0x9305 gave 1E+0.
  EXPECT_EQ(TQXHeader(0x0000).MultiplierText(), "1E+3");
  EXPECT_EQ(TQXHeader(0x0001).MultiplierText(), "1E+5");
  TQXHeader h(0x20F8);  // frequency, PPI 3, 5 MHz, scrambler 3, dithering
  EXPECT_EQ(h.ModeText(), "Frequency");
  EXPECT_EQ(h.PPItext(), "used");
  EXPECT_EQ(h.MeasFrequenceText(), "5000000");
  EXPECT_EQ(h.ScramblerText(), "used");
  EXPECT_EQ(h.ScramblingText(), "ON");
  EXPECT_EQ(h.DitheringText(), "ON");
  EXPECT_EQ(h.BandText(), "Narrowband");
  // A zero frequency field reads as 10000000 in text, although 0x9305's MeasFrequence() was 0.
  EXPECT_EQ(TQXHeader(0x0000).MeasFrequenceText(), "10000000");
  EXPECT_EQ(TQXHeader(0x7000).ModeText(), "");
  EXPECT_TRUE(TQXHeader(0x0600).IsZEBData());
  EXPECT_FALSE(TQXHeader(0x7015).IsZEBData());
}

TEST(QXHeader, IntervalMsToIndexIsThePositionInTheStep) {
  // 1, 10 and 10000 all map to 0, 2 and 20000 to 1, 5 and 5000 to 2. Values off the step (3, 0)
  // give -1, and so does 50000, which lies past the top of the step.
  const std::pair<uint32_t, int> rows[] = {{1, 0},     {10, 0},  {10000, 0}, {20000, 1}, {2, 1},
                                           {5000, 2},  {5, 2},   {50000, -1}, {3, -1},   {0, -1}};
  for (auto [ms, index] : rows) EXPECT_EQ(TQXHeader::IntervalMsToIndex(ms), index) << ms;
}

TEST(QXHeader, TextForms) {
  // Surrounding spaces are ignored, '$' marks hex, and plain digits are decimal: "4096" is 0x1000.
  EXPECT_EQ(TQXHeader(std::string(" $9305 ")).Header(), TQXHeader(0x9305).Header());
  EXPECT_TRUE(TQXHeader(std::string("$9305")).Lost());
  EXPECT_EQ(TQXHeader(std::string("4096")).Header(), 0x1000u);
  // A non-number, a bare '$' and a non-hex digit after '$' each throw.
  EXPECT_THROW(TQXHeader(std::string("x")), EConvertError);
  EXPECT_THROW(TQXHeader(std::string("$")), EConvertError);
  EXPECT_THROW(TQXHeader(std::string("$12G")), EConvertError);
}

}  // namespace
