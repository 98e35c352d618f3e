/*
 * Checks the three vid/pid classifiers and the device-name parser against fixed expectations. The
 * first test passes kTestUsbIds explicitly and runs a table of pairs through IsHidVidPid,
 * IsCdcVidPid and IsEspVidPid. The second shows that calls without an id set use the build's ids,
 * and use the test ids only while a ScopedUsbIds is alive. The last feeds IsOwnUsbVidPid whole
 * device names.
 */
#include "transports/usb/usb_vidpid.h"

#include <gtest/gtest.h>

#include "tests/support/usb_test_ids.h"

using testsupport::kTestUsbIds;

namespace {

// One row per pair, with the expected answer of each classifier; in every row at most one of hid,
// cdc and esp is true.
struct IdCase {
  uint16_t vid, pid;
  bool hid, cdc, esp;
};

// M and S come from the test id set, so the rows follow kTestUsbIds rather than fixed numbers.
constexpr uint16_t M = kTestUsbIds.MakerVid;
constexpr uint16_t S = kTestUsbIds.SharedVid;

// Each test takes exactly its own pairs; swapped or neighbouring values never.
const IdCase kCases[] = {
    {0x303A, 0x4001, false, false, true},   // the ESP chip maker's generic ids
    {0x303A, 0x4002, false, false, false},
    {0x4001, 0x303A, false, false, false},  // swapped
    {M, 0x0003, true, false, false},        // HID application
    {M, 0x0004, true, false, false},        // HID boot loader
    {M, 0x0005, false, false, false},
    {M, 0x0002, false, false, false},
    {S, kTestUsbIds.SharedHidBootPid, true, false, false},
    {S, kTestUsbIds.SharedCdcPid, false, true, false},
    {S, kTestUsbIds.SharedEspPid, false, false, true},
    {S, 0x0003, false, false, false},       // the maker's HID pid under the shared vid
    {M, kTestUsbIds.SharedCdcPid, false, false, false},
    {kTestUsbIds.SharedCdcPid, S, false, false, false},  // swapped
    {0, 0, false, false, false},
};

}  // namespace

TEST(UsbVidPid, EachTestTakesExactlyItsOwnIds) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vid << ":" << c.pid);
    EXPECT_EQ(IsHidVidPid(c.vid, c.pid, kTestUsbIds), c.hid);
    EXPECT_EQ(IsCdcVidPid(c.vid, c.pid, kTestUsbIds), c.cdc);
    EXPECT_EQ(IsEspVidPid(c.vid, c.pid, kTestUsbIds), c.esp);
  }
}

// The build's CDC pair is accepted before and after the scope. Inside it, the pair is accepted
// only if it happens to equal the test pair, which is what the expression in the second check
// computes.
TEST(UsbVidPid, TheActiveIdsAreTheBuildsUntilATestInstallsOthers) {
  const TUsbIds build = BuildUsbIds();
  EXPECT_TRUE(IsCdcVidPid(build.SharedVid, build.SharedCdcPid));
  {
    testsupport::ScopedUsbIds ids;
    EXPECT_TRUE(IsCdcVidPid(S, kTestUsbIds.SharedCdcPid));
    EXPECT_EQ(IsCdcVidPid(build.SharedVid, build.SharedCdcPid),
              build.SharedVid == S && build.SharedCdcPid == kTestUsbIds.SharedCdcPid);
    // The maker's HID boot loader pid and the ESP chip maker's generic pair are accepted inside
    // the scope without passing an id set.
    EXPECT_TRUE(IsHidVidPid(M, 4));
    EXPECT_TRUE(IsEspVidPid(0x303A, 0x4001));
  }
  EXPECT_TRUE(IsCdcVidPid(build.SharedVid, build.SharedCdcPid));
}

// The name must carry VID_ and PID_, each followed by four hex digits in either case. A non-hex
// digit, a three-digit vid, either part alone, or an empty name all fail.
TEST(UsbVidPid, OwnDeviceNamesOfNotificationsAndUsbNames) {
  testsupport::ScopedUsbIds ids;
  struct {
    const char* name;
    bool own;
  } cases[] = {
      {"VID_B0B0&PID_0C01#1A2B_Lab3", true},
      {"\\\\?\\USB#VID_B0B0&PID_0C03#ZEB2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", true},
      {"USB#VID_a0a0&PID_0003#00C0FFEE#", true},  // lower-case hex counts
      {"VID_303A&PID_4001#x", true},
      {"VID_303A&PID_4002#x", false},
      {"VID_B0B0&PID_0C0G#", false},             // not hexadecimal: 0
      {"VID_B0B&PID_0C01", false},               // three digits then "&"
      {"PID_0C01 only", false},
      {"", false},
      {"VID_B0B0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnUsbVidPid(c.name), c.own) << c.name;
}
