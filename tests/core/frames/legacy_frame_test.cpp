// How strictly a legacy frame is judged where it may have been cut: whole
// only with its check sum, escape count and end byte; where another frame's
// bytes may begin when it is broken.
#include "core/frames/legacy_frame.h"

#include <gtest/gtest.h>

#include "core/byte_string.h"
#include "tests/support/frame_builders.h"

namespace {

TEST(LegacyFrameCut, AFrameIsWholeOnlyWithItsCheckSumEscapeCountAndEndByte) {
  using enum TLegacyFrameCheck;
  // 00 06 | 06 00 11 22 | check | BF: 8 bytes, the check byte at 6.
  const std::string frame = testsupport::LegacyFrame(std::string("\x06\x00\x11\x22", 4));
  ASSERT_EQ(frame.size(), 8u);
  // With an escape: 01 06 | 06 00 BC C0 22 | check | BF.
  const std::string escaped = testsupport::LegacyFrame(std::string("\x06\x00\xBC\x22", 4));
  ASSERT_EQ(escaped.size(), 9u);
  std::string badSum = frame;
  badSum[6] = static_cast<char>(badSum[6] + 1);
  std::string badCount = escaped;
  badCount[0] = 0;  // one escape fewer than the body holds: the frame ends a byte early
  const struct {
    const char* name;
    std::string bytes;
    TLegacyFrameCheck check;
    uint32_t size, nextBy;
  } rows[] = {
      {"whole", frame, Whole, 8, 7},
      {"whole, the next frame after it", frame + frame, Whole, 8, 7},
      {"with an escape", escaped, Whole, 9, 8},
      {"alternative end byte", frame.substr(0, 7) + "\xBD", Whole, 8, 7},
      {"escape count and length only", frame.substr(0, 2), Open, 0, 0},
      {"a byte short", frame.substr(0, 6), Open, 0, 0},
      {"its end byte not come yet", frame.substr(0, 7), EndDue, 7, 7},
      {"another byte where its end byte is due", frame.substr(0, 7) + std::string(1, '\0'), EndMissing, 7, 7},
      {"check sum wrong", badSum, Broken, 0, 6},
      {"escape count wrong", badCount, Broken, 0, 6},
      {"an end byte inside", frame.substr(0, 4) + "\xBF" + frame.substr(5), Broken, 0, 3},
      {"$BE inside", frame.substr(0, 3) + "\xBE" + frame.substr(4), Broken, 0, 2},
      {"an end byte as its escape count", "\xBF" + frame.substr(1), Broken, 0, 0},
      {"an end byte as its length byte", std::string("\x00\xBD", 2) + frame.substr(2), Broken, 0, 0},
      {"no report code", testsupport::LegacyFrame(std::string("\x06", 1)), Broken, 0, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + ": " + AnsiToHex(r.bytes));
    const TLegacyFrameJudgement j = CheckLegacyFrame(r.bytes);
    EXPECT_EQ(j.Check, r.check);
    EXPECT_EQ(j.Size, r.size);
    EXPECT_EQ(j.NextBy, r.nextBy);
  }
}

}  // namespace
