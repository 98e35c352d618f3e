// The emulators' device model on its own: the checks that make the
// end-to-end update tests able to fail (a wrong routine, wrong parameters, a
// write the device cannot take) and what programming does to flash.
#include <gtest/gtest.h>

#include <functional>

#include "core/byte_string.h"
#include "tests/support/flash_device_model.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/systemcode_standin.h"

using testsupport::FlashDeviceModel;
using testsupport::HexBytes;

namespace {

std::string write(uint32_t address, const std::string& data) {
  return HexBytes("85 20") + CardinalToBytesBE(address) + data;
}

// Loads the stand-in routine and parameters for [first, last] -> destination.
void load(FlashDeviceModel& m, uint32_t first, uint32_t last, uint32_t destination) {
  for (const auto& [address, data] : testsupport::SystemCodeStandInRoutine()) m.command(write(address, data));
  m.command(write(0x2000F604, CardinalToBytesBE(first)));
  m.command(write(0x2000F608, CardinalToBytesBE(last)));
  m.command(write(0x2000F60C, CardinalToBytesBE(destination)));
}

TEST(FlashDeviceModel, ProgrammingCopiesTheRamImageAndRestartsAnApplication) {
  FlashDeviceModel m;
  m.command(write(0x30004000, "abcd"));
  load(m, 0x30004000, 0x30004003, 0x4000);
  m.setProgramStatus(48);
  const auto r = m.command(HexBytes("85 30"));
  EXPECT_TRUE(r.restart);
  EXPECT_EQ(m.flash(0x4000, 4), "abcd");
  EXPECT_EQ(m.memory(0x2000F614, 4), HexBytes("00 00 00 30"));
  EXPECT_TRUE(m.violations().empty());
  // A memory read answers from the same memory.
  EXPECT_EQ(m.command(HexBytes("85 40 00 00 40 00 04")).answer, "abcd");

  FlashDeviceModel boot({.bootLoader = true});
  load(boot, 0x30000000, 0x30000000, 0);
  EXPECT_FALSE(boot.command(HexBytes("85 30")).restart);
}

// A file with no record in range leaves the parameters at $FFFFFFFF,
// $30000000, $FFFFFFFF and the programming is started all the same: the
// device copies nothing, which is no fault of the tool's.
TEST(FlashDeviceModel, ProgrammingWithNoRecordInRangeCopiesNothing) {
  FlashDeviceModel m;
  m.command(write(0x30004000, "abcd"));
  load(m, 0xFFFFFFFF, 0x30000000, 0xFFFFFFFF);
  m.setProgramStatus(48);
  EXPECT_TRUE(m.command(HexBytes("85 30")).restart);
  EXPECT_TRUE(m.violations().empty()) << m.violations().front();
  EXPECT_FALSE(m.written(0, 0x80000));
  EXPECT_EQ(m.memory(0x2000F614, 4), HexBytes("00 00 00 30"));
  ASSERT_EQ(m.programmings().size(), 1u);
  EXPECT_TRUE(m.programmings()[0].routineOk);
  EXPECT_FALSE(m.programmings()[0].done);
}

struct Fault {
  const char* name;
  std::function<void(FlashDeviceModel&)> act;
  const char* violation;
  bool programs = false;  // the device could still program
};
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

class FlashDeviceModelFault : public ::testing::TestWithParam<Fault> {};

TEST_P(FlashDeviceModelFault, IsReportedAndNothingIsProgrammed) {
  FlashDeviceModel m;
  m.command(write(0x30004000, "abcd"));
  GetParam().act(m);
  m.command(HexBytes("85 30"));
  ASSERT_FALSE(m.violations().empty());
  EXPECT_NE(m.violations().front().find(GetParam().violation), std::string::npos) << m.violations().front();
  EXPECT_EQ(m.flash(0x4000, 4), GetParam().programs ? "abcd" : std::string(4, '\0'));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FlashDeviceModelFault,
    ::testing::Values(
        Fault{"RoutineByteWrong",
              [](FlashDeviceModel& m) {
                load(m, 0x30004000, 0x30004003, 0x4000);
                m.command(write(0x2000FDEB, std::string(1, static_cast<char>(~m.memory(0x2000FDEB, 1)[0]))));
              },
              "routine byte at $2000FDEB"},
        Fault{"RoutineMissing", [](FlashDeviceModel& m) { m.command(write(0x2000F604, std::string(12, '\0'))); },
              "routine byte at $2000F7"},
        Fault{"VectorTableSent",
              [](FlashDeviceModel& m) {
                load(m, 0x30004000, 0x30004003, 0x4000);
                m.command(write(0x20000000, "v"));
              },
              "vector table"},
        Fault{"DestinationNotTheSource", [](FlashDeviceModel& m) { load(m, 0x30004000, 0x30004003, 0x4100); },
              "programming range"},
        Fault{"RangeInverted", [](FlashDeviceModel& m) { load(m, 0x30004003, 0x30004000, 0x4003); },
              "programming range"},
        Fault{"WriteTooLong",
              [](FlashDeviceModel& m) {
                m.command(write(0x30004010, std::string(122, 'x')));
                load(m, 0x30004000, 0x30004003, 0x4000);
              },
              "memory write of 128 bytes", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashDeviceModel, EspImageIsProgrammedAndSwitchedTo) {
  FlashDeviceModel m({.kind = FlashDeviceModel::Kind::Esp, .firmwareVersion = 113});
  m.command(HexBytes("85 26 00 00 00 00") + "abc");
  m.command(HexBytes("85 26 00 00 00 03") + "de");
  EXPECT_EQ(m.command(HexBytes("85 30 00 00 00 05")).signal, FlashDeviceModel::Signal::EspCleared);
  EXPECT_TRUE(m.command(HexBytes("85 32")).restart);
  EXPECT_EQ(m.activeImage(), "abcde");
  EXPECT_TRUE(m.violations().empty());

  FlashDeviceModel next({.kind = FlashDeviceModel::Kind::Esp, .firmwareVersion = 114});
  next.command(HexBytes("85 26 00 00 00 00") + "abc");
  next.command(HexBytes("85 26 00 00 00 04") + "e");  // a gap
  EXPECT_EQ(next.command(HexBytes("85 30 00 00 00 03")).signal, FlashDeviceModel::Signal::EspReady);
  EXPECT_EQ(next.violations().size(), 2u);  // the gap and the size
}

}  // namespace
