// Whole ColdFire updates against the emulated CDC device and its device
// model: the flash afterwards, the routine and its parameters, the restart
// and the device found again; files the engine must refuse before it
// programs; a cancel in the middle.
#include <gtest/gtest.h>

#include "tests/tool/engine/engine_update_fixture.h"

using namespace enginetest;

namespace {

TEST_F(EngineUpdate, ColdFireFirmwareOverCdcLandsInFlashAndTheDeviceComesBack) {
  auto& d = coldFire();
  const std::vector<Record> records = {
      {2, 0x4000, pattern(0x4000, 32)}, {3, 0x4020, pattern(0x4020, 32)}, {3, 0x7FFE0, pattern(0x7FFE0, 32)}};
  EXPECT_EQ(engine.DoUpdate(file(records), false, 0xFFFFFFFFu), fw::kNoError);

  expectFlashHolds(records);
  // The checksum range was cleared in the RAM image: the first 64 of every
  // 128 bytes the file did not cover are $FF in flash now.
  EXPECT_EQ(d.model().flash(0x4080, 64), std::string(64, '\xFF'));
  EXPECT_EQ(d.model().flash(0x5F80, 64), std::string(64, '\xFF'));
  ASSERT_EQ(d.model().programmings().size(), 1u);
  EXPECT_TRUE(d.model().programmings()[0].routineOk);
  EXPECT_EQ(d.model().firstSource(), 0x30004000u);
  EXPECT_EQ(d.model().lastSource(), 0x3007FFFFu);
  EXPECT_EQ(d.model().destination(), 0x00004000u);
  for (const auto& [address, bytes] : testsupport::SystemCodeStandInRoutine())
    EXPECT_EQ(d.model().memory(address, bytes.size()), bytes);
  EXPECT_FALSE(d.model().written(0x20000000, 0x300));  // the vector table is never sent
  expectSoundWrites();
  EXPECT_TRUE(said("Transmitting system code finished: 0x0006EC (1772) Bytes"));
  EXPECT_TRUE(said("Transmitting user code finished: 0x000060 (96) Bytes"));
  EXPECT_TRUE(said("Programming finished"));
  EXPECT_EQ(d.restarts(), 1);  // by the routine; no reset command was needed
  EXPECT_EQ(d.countCommand(HexBytes("85 50")), 0);
  EXPECT_FALSE(said("No reset, send command"));
  expectFoundAgain();
  // The programming command followed the routine and its three parameters.
  const auto cmds = d.commands();
  ASSERT_GE(cmds.size(), 4u);
  size_t program = 0;
  for (size_t i = 0; i < cmds.size(); ++i)
    if (cmds[i].bytes == HexBytes("85 30")) program = i;
  ASSERT_GE(program, 3u);
  EXPECT_EQ(cmds[program - 3].bytes, HexBytes("85 20 20 00 F6 04 30 00 40 00"));
  EXPECT_EQ(cmds[program - 2].bytes, HexBytes("85 20 20 00 F6 08 30 07 FF FF"));
  EXPECT_EQ(cmds[program - 1].bytes, HexBytes("85 20 20 00 F6 0C 00 00 40 00"));
}

// Once it has the programming command the device programs its flash and
// restarts by itself: a Cancel in the wait for it changes neither the result
// nor a byte of what the device receives.
TEST_F(EngineUpdate, CancelAfterTheProgrammingCommandChangesNothing) {
  const std::vector<Record> records = {{3, 0x4000, pattern(0x4000, 32)}};
  std::vector<std::string> wire[2];
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "Cancel" : "no Cancel");
    auto& d = coldFire();
    messages.clear();
    cancelInTheResetWait(cancel);
    EXPECT_EQ(engine.DoUpdate(file(records), false, 0xFFFFFFFFu), fw::kNoError);
    expectFlashHolds(records);
    EXPECT_EQ(d.restarts(), 1);
    EXPECT_TRUE(said("Programming finished"));
    EXPECT_FALSE(said("Canceled by user"));
    expectFoundAgain();
    bool programmed = false;  // the wire from the programming command on
    for (const auto& c : d.commands())
      if ((programmed = programmed || c.bytes == HexBytes("85 30"))) wire[cancel].push_back(AnsiToHex(c.bytes));
  }
  EXPECT_EQ(wire[true], wire[false]);
}

TEST_F(EngineUpdate, BootLoaderFileProgramsTheBootArea) {
  auto& d = coldFire();
  // A record without data bytes next to real data widens nothing.
  const std::vector<Record> records = {{1, 0x0000, ""}, {1, 0x0100, pattern(0x100, 32)}, {3, 0x3FE0, pattern(0x3FE0, 32)}};
  EXPECT_EQ(engine.DoUpdate(file(records), true, 0xFFFFFFFFu), fw::kNoError);
  expectFlashHolds({records[1], records[2]});
  EXPECT_EQ(d.model().firstSource(), 0x30000100u);
  EXPECT_EQ(d.model().lastSource(), 0x30003FFFu);
  EXPECT_EQ(d.model().destination(), 0x00000100u);
  EXPECT_FALSE(d.model().written(0x30004000, 0x2000));  // no checksum clear for a boot loader
  expectSoundWrites();
  EXPECT_TRUE(said("Transmitting bootloader code finished: 0x000040 (64) Bytes"));
  expectFoundAgain();
}

// Files the engine refuses before the programming command: the device is
// reset once (it was left in the middle of an update) and found again, its
// flash untouched.
struct Refused {
  const char* name;
  bool bootLoader;
  std::vector<Record> records;
  int result;
  const char* message;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class EngineUpdateRefused : public EngineUpdate, public ::testing::WithParamInterface<Refused> {};

TEST_P(EngineUpdateRefused, StopsBeforeProgrammingAndResetsTheDevice) {
  const Refused& p = GetParam();
  auto& d = coldFire();
  EXPECT_EQ(engine.DoUpdate(file(p.records), p.bootLoader, 0xFFFFFFFFu), p.result);
  EXPECT_TRUE(said(p.message)) << p.message;
  EXPECT_EQ(d.countCommand(HexBytes("85 30")), 0);
  EXPECT_TRUE(d.model().programmings().empty());
  EXPECT_EQ(d.countCommand(HexBytes("85 50")), 1);
  EXPECT_EQ(d.restarts(), 1);
  EXPECT_FALSE(said("Programming finished"));
  EXPECT_FALSE(d.model().written(0x2000F604, 12));  // no parameters
  expectFoundAgain();
}

INSTANTIATE_TEST_SUITE_P(
    Files, EngineUpdateRefused,
    ::testing::Values(
        Refused{"RecordBelowFirmwareArea", false, {{2, 0x4000, pattern(0, 16)}, {2, 0x3F00, pattern(0, 16)}},
                fw::kNotFirmwareFile, "No Firmware address: 0x00003F00"},
        Refused{"RecordRunningPastFlash", false, {{3, 0x7FFF0, pattern(0, 32)}}, fw::kNotFirmwareFile,
                "No Firmware address: 0x0008000F"},
        Refused{"BootRecordRunningIntoFirmware", true, {{1, 0x3FF0, pattern(0, 32)}}, fw::kNotBootloaderFile,
                "No Bootloader address: 0x0000400F"},
        Refused{"NoRecordInRange", false, {{3, 0x01000000, pattern(0, 16)}}, fw::kNotFirmwareFile,
                "Transmit canceled: Not a firmware file"},
        Refused{"EmptyBootRecordAlone", true, {{1, 0x0000, ""}}, fw::kNotBootloaderFile,
                "Transmit canceled: Not a bootloader file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineUpdate, CancelDuringTheCodeTransferResetsTheUnprogrammedDevice) {
  auto& d = coldFire();
  std::vector<Record> records;
  for (uint32_t a = 0x4000; a < 0x4000 + 40 * 32; a += 32) records.push_back({3, a, pattern(a, 32)});
  const std::string path = file(records);
  // The user presses Cancel while the tenth line goes out.
  int steps = 0;
  bool transmitting = false;
  engine.OnMessage = [&](TQXFirmwareClass*, const std::string& t, TMessageType) {
    onMessage(t);
    transmitting = transmitting || t == "Transmitting user code...";
  };
  engine.OnProgress = [&](TQXFirmwareClass*, TProgressType k, int, const std::string&) {
    if (transmitting && k == tpt_StepBy && ++steps == 10) engine.SetCancelUpdate(true);
  };
  EXPECT_EQ(engine.DoUpdate(path, false, 0xFFFFFFFFu), fw::kCanceled);
  EXPECT_TRUE(said("Canceled by user"));
  EXPECT_EQ(d.countCommand(HexBytes("85 30")), 0);
  EXPECT_FALSE(d.model().written(0x2000F604, 12));
  EXPECT_TRUE(d.model().written(0x30004000, 32));       // part of the image was in RAM
  EXPECT_FALSE(d.model().written(0x30004000 + 39 * 32, 32));  // not all of it
  EXPECT_FALSE(d.model().written(0x4000, 0x500));      // flash untouched
  EXPECT_EQ(d.countCommand(HexBytes("85 50")), 1);     // reset back to the old firmware
  // The cancel does not cut the reset's wait short: the device is back.
  EXPECT_TRUE(said("...announced"));
  expectFoundAgain();
  auto again = engine.BaseDevice();
  ASSERT_EQ(engine.OpenDevice(again, true, false), fw::kNoError) << engine.OpenErrorMsg();
  engine.CloseDevice(again, false);
}

}  // namespace
