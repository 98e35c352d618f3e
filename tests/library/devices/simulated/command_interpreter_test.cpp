// The command interpreter's table: accepted commands with the values and
// flags they set, refused ones with their texts and no change.
#include "library/devices/simulated/command_interpreter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/byte_string.h"
#include "tests/support/hex_bytes.h"

namespace {

using testsupport::HexBytes;

// Every read-once flag, read (and so cleared) in one go.
std::string Flags(TQX_CommandInterpreter& c) {
  std::string s;
  auto add = [&](bool f, const char* name) {
    // The comma goes only between names, so one set flag gives "Version" and two give
    // "ClearBuffer,Interval"; no set flag gives the empty string that the table uses for both
    // refused and silent commands.
    if (f) s += std::string(s.empty() ? "" : ",") + name;
  };
  // The calls run in this fixed order, so the names in each expected flags string must appear in
  // this same order. Calling Flags a second time without a new command gives "".
  add(c.ChannelCountCmd(), "ChannelCount");
  add(c.ClearBuffer(), "ClearBuffer");
  add(c.GetCalibCmd(), "GetCalib");
  add(c.GetFHRCmd(), "GetFHR");
  add(c.IntervalCmd(), "Interval");
  add(c.ModeCmd(), "Mode");
  add(c.ResetPhaseDiffCmd(), "ResetPhaseDiff");
  add(c.ReSyncCmd(), "ReSync");
  add(c.ScramblerCmd(), "Scrambler");
  add(c.SetDACCmd(), "SetDAC");
  add(c.VersionCmd(), "Version");
  add(c.WriteFRAMCmd(), "WriteFRAM");
  return s;
}

// Joins all eight stored values into one line, so each case compares every value in a single
// expectation.
std::string Values(const TQX_CommandInterpreter& c) {
  return "ch=" + std::to_string(c.ChannelCount()) + " dac=" + std::to_string(c.DAC()) +
         " mode=" + std::to_string(c.Mode()) + " rate=" + std::to_string(c.Rate()) +
         " interval=" + std::to_string(c.Interval()) + " scr=" + std::to_string(c.Scrambler()) +
         " fhr=" + std::to_string(c.FHRBlock()) + " fram=" + std::to_string(c.FRAMAdr());
}

// The values of a fresh interpreter. A refused command must leave them unchanged.
const std::string kNothing = "ch=0 dac=0 mode=0 rate=0 interval=0 scr=0 fhr=0 fram=0";

// Builds a two-byte prefix, four big-endian address bytes and dataBytes filler bytes. The data
// therefore starts at offset 6, which the last test relies on.
std::string FramWrite(uint32_t address, size_t dataBytes) {
  return std::string("\x85#", 2) + CardinalToBytesBE(address) + std::string(dataBytes, '\x5A');
}

struct Case {
  std::string cmd;
  std::string flags;   // after an accepted command
  std::string values;  // after it
  std::string error;   // for a refused one: the whole message
};

TEST(CommandInterpreter, Table) {
  // A fresh interpreter is made for each row, so no state carries from one row to the next. Length
  // counts: $10 needs exactly three more bytes, so 12 34 56 gives dac 0x123456 = 1193046, and two
  // or four bytes are refused. The FRAM rows accept 0x7E080 (fram=128) and 0x7E200 (fram=512) with
  // 128 data bytes. They refuse 0x7DFFF, 0x7E201 and a 127-byte payload.
  const std::vector<Case> cases = {
      {HexBytes("00"), "", kNothing, ""},
      {HexBytes("05"), "", kNothing, ""},
      {HexBytes("01"), "Version", kNothing, ""},
      {HexBytes("02"), "GetCalib", kNothing, ""},
      {HexBytes("0A"), "ResetPhaseDiff", kNothing, ""},
      {HexBytes("0F"), "ReSync", kNothing, ""},
      {HexBytes("07"), "", "", "Unknown command 07"},
      {HexBytes("13"), "", kNothing, ""},
      {HexBytes("6F"), "", kNothing, ""},
      {HexBytes("7A"), "", kNothing, ""},
      {HexBytes("80"), "ClearBuffer", kNothing, ""},
      {HexBytes("A1"), "ClearBuffer,Interval", "ch=0 dac=0 mode=0 rate=1 interval=2 scr=0 fhr=0 fram=0", ""},
      {HexBytes("2D"), "Interval", "ch=0 dac=0 mode=0 rate=13 interval=20000 scr=0 fhr=0 fram=0", ""},
      {HexBytes("2E"), "", "", "Unknown command 2E"},
      {HexBytes("AE"), "", "", "Unknown command AE"},  // refused: bit 7 sets nothing either
      {HexBytes("30"), "ChannelCount", "ch=24 dac=0 mode=0 rate=0 interval=0 scr=0 fhr=0 fram=0", ""},
      {HexBytes("3B"), "ChannelCount", "ch=11 dac=0 mode=0 rate=0 interval=0 scr=0 fhr=0 fram=0", ""},
      {HexBytes("3C"), "", "", "Unknown command 3C"},
      {HexBytes("3F 0C"), "ChannelCount", "ch=12 dac=0 mode=0 rate=0 interval=0 scr=0 fhr=0 fram=0", ""},
      {HexBytes("3F 17"), "ChannelCount", "ch=23 dac=0 mode=0 rate=0 interval=0 scr=0 fhr=0 fram=0", ""},
      {HexBytes("3F 18"), "", "", "Unknown command 3F18"},
      {HexBytes("46"), "Mode", "ch=0 dac=0 mode=6 rate=0 interval=0 scr=0 fhr=0 fram=0", ""},
      {HexBytes("47"), "", "", "Unknown command 47"},
      {HexBytes("5E"), "Scrambler", "ch=0 dac=0 mode=0 rate=0 interval=0 scr=1 fhr=0 fram=0", ""},
      {HexBytes("5F"), "Scrambler", "ch=0 dac=0 mode=0 rate=0 interval=0 scr=2 fhr=0 fram=0", ""},
      {HexBytes("56"), "", "", "Unsupported scrambler command 56"},
      {HexBytes("85"), "", "", "Unknown command 85"},
      {"", "", "", "command missing"},
      {HexBytes("03 04"), "GetFHR", "ch=0 dac=0 mode=0 rate=0 interval=0 scr=0 fhr=4 fram=0", ""},
      {HexBytes("03 05"), "", "", "Unknown command 0305"},
      {HexBytes("10 12 34 56"), "SetDAC", "ch=0 dac=1193046 mode=0 rate=0 interval=0 scr=0 fhr=0 fram=0", ""},
      {HexBytes("10 12 34"), "", "", "Unknown command 101234"},
      {HexBytes("10 12 34 56 78"), "", "", "Unknown command 1012345678"},
      {HexBytes("85 24 00"), "", "", "Unsupported command 852400"},
      {HexBytes("21 00"), "", "", "Unknown command 2100"},
      {FramWrite(0x7E080, 128), "WriteFRAM", "ch=0 dac=0 mode=0 rate=0 interval=0 scr=0 fhr=0 fram=128", ""},
      {FramWrite(0x7E200, 128), "WriteFRAM", "ch=0 dac=0 mode=0 rate=0 interval=0 scr=0 fhr=0 fram=512", ""},
      {FramWrite(0x7E201, 128), "", "", "Unknown command " + AnsiToHex(FramWrite(0x7E201, 128))},
      {FramWrite(0x7DFFF, 128), "", "", "Unknown command " + AnsiToHex(FramWrite(0x7DFFF, 128))},
      {FramWrite(0x7E080, 127), "", "", "Unknown command " + AnsiToHex(FramWrite(0x7E080, 127))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("command " + AnsiToHex(c.cmd));
    TQX_CommandInterpreter ci(-1);
    // A row counts as refused exactly when it has an error text. This includes the empty command,
    // which expects "command missing".
    const bool accepted = c.error.empty();
    EXPECT_EQ(ci.CheckCommand(c.cmd), accepted);
    EXPECT_EQ(ci.ErrorCode(), accepted ? QX_No_Err : QX_CmdIgnored);
    // For a refused command the message is compared whole, including the command's bytes in hex.
    EXPECT_EQ(ci.ErrorMessage(), c.error);
    // The flags are read after the error checks, because Flags clears them.
    EXPECT_EQ(Flags(ci), c.flags);
    // Refused rows leave their values column empty. The expectation falls back to kNothing, so a
    // refusal must change nothing.
    EXPECT_EQ(Values(ci), accepted ? c.values : kNothing);
  }
}

// Runs three commands in a row on one interpreter, so state carries between them.
TEST(CommandInterpreter, FlagsAreReadOnceAndRefusalsKeepEarlierValues) {
  TQX_CommandInterpreter ci(-1);
  ASSERT_TRUE(ci.CheckCommand(HexBytes("01")));
  EXPECT_TRUE(ci.VersionCmd());
  EXPECT_FALSE(ci.VersionCmd());

  // $23 sets the interval to 10, and $2F is refused afterwards.
  ASSERT_TRUE(ci.CheckCommand(HexBytes("23")));
  EXPECT_FALSE(ci.CheckCommand(HexBytes("2F")));
  // The refusal did not touch the interval that $23 set.
  EXPECT_EQ(ci.Interval(), 10);
  EXPECT_TRUE(ci.IntervalCmd());  // the accepted command's flag stays until read
  // A later accepted command clears the last refusal.
  ASSERT_TRUE(ci.CheckCommand(HexBytes("00")));
  EXPECT_EQ(ci.ErrorCode(), QX_No_Err);
  EXPECT_EQ(ci.ErrorMessage(), "");
}

// Checks that the bytes after the address are kept exactly, not only that the write is accepted.
TEST(CommandInterpreter, FramWriteKeepsItsDataAndFitsTheImage) {
  TQX_CommandInterpreter ci(-1);
  std::string cmd = FramWrite(0x7E000, 128);
  // Offset 6 skips the prefix and the address. Distinct bytes 0..127 show that the data keeps its
  // order.
  for (size_t i = 0; i < 128; ++i) cmd[6 + i] = static_cast<char>(i);
  ASSERT_TRUE(ci.CheckCommand(cmd));
  // Address 0x7E000 gives 0. Together with 0x7E080 giving 128 and 0x7E200 giving 512 in the table,
  // FRAMAdr is the offset from 0x7E000.
  EXPECT_EQ(ci.FRAMAdr(), 0);
  EXPECT_EQ(ci.FRAMContent(), cmd.substr(6));
  EXPECT_EQ(ci.FRAMContent().size(), TQX_CommandInterpreter::kFRAMBlockSize);
}

}  // namespace
