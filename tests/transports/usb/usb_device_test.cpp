// TQX_UsbDevice's identity: what its serial number, ids and path make of it.
#include "transports/usb/usb_device.h"

#include <gtest/gtest.h>

#include "tests/support/fake_device.h"
#include "tests/support/usb_test_ids.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::kTestUsbIds;

namespace {

class UsbIdentity : public ::testing::Test {
 protected:
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;

  // Only the serial number and the path change between devices built here: the type is always CDC,
  // the ids are always the shared VID and CDC PID, and the product and maker strings are always
  // "Counter" and "Maker".
  std::shared_ptr<TQX_UsbDevice> Cdc(const std::string& serial, const std::string& path = "/dev/serial/by-id/x") {
    return std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_CDC, path, kTestUsbIds.SharedVid,
                                           kTestUsbIds.SharedCdcPid, serial, "Counter", "Maker");
  }
};

}  // namespace

TEST_F(UsbIdentity, SerialNumberNicknameAndValue) {
  // Traced from the rows: the nickname is the text after the first underscore ("a_b_c" gives
  // "b_c"), and the part is the text before it. A leading underscore ("_abc") or an empty tail
  // ("1A2B_") gives no nickname. The display is the nickname if there is one, else "USB: " plus
  // the whole serial. The value is the part read as hex, else 0xFFFFFFFF.
  struct {
    std::string serial;
    std::string nick, part, display;
    uint32_t value;
    // Whether the "not a LongWord" log line is expected. Several rows ("V1.0", "ZEB2_Esp") give
    // 0xFFFFFFFF without it.
    bool notALongWord;
  } cases[] = {
      {"1A2B_Lab3", "Lab3", "1A2B", "Lab3", 0x1A2B, false},
      {"_abc", "", "_abc", "USB: _abc", 0xFFFFFFFF, true},
      {"1A2B", "", "1A2B", "USB: 1A2B", 0x1A2B, false},
      {"1A2B_", "", "1A2B", "USB: 1A2B_", 0x1A2B, false},
      {"a_b_c", "b_c", "a", "b_c", 0xA, false},
      {"V1.0", "", "V1.0", "USB: V1.0", 0xFFFFFFFF, false},
      {"ZEB2_Esp", "Esp", "ZEB2", "Esp", 0xFFFFFFFF, false},
      {"xZEB2y", "", "xZEB2y", "USB: xZEB2y", 0xFFFFFFFF, false},
      {"12G4", "", "12G4", "USB: 12G4", 0xFFFFFFFF, true},
      {"123456789", "", "123456789", "USB: 123456789", 0xFFFFFFFF, true},  // 9 digits
      {"FFFFFFFE", "", "FFFFFFFE", "USB: FFFFFFFE", 0xFFFFFFFE, false},
      {"-12", "", "-12", "USB: -12", 0xFFFFFFFF, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    auto d = Cdc(c.serial);
    EXPECT_EQ(d->NickName(), c.nick);
    EXPECT_EQ(d->SerialNumberPart(), c.part);
    EXPECT_EQ(d->PortDisplayName(), c.display);
    // The check counts the lines added by this one call, so log lines left by earlier rows or
    // earlier calls don't count.
    const int before = logs.count("UsbDevice.GetSerialNumberValue: not a LongWord: " + c.part);
    EXPECT_EQ(d->GetSerialNumberValue(), c.value);
    EXPECT_EQ(logs.count("UsbDevice.GetSerialNumberValue: not a LongWord: " + c.part) - before, c.notALongWord ? 1 : 0);
    // Read after GetSerialNumberValue, it has to give the same value.
    EXPECT_EQ(d->SerialNumberValue(), c.value);
    EXPECT_TRUE(d->IsValidUsbState());
  }
}

TEST_F(UsbIdentity, WithoutSerialNumberThePathNamesTheDevice) {
  // With an empty serial number, the display name falls back to the device path, and the device is
  // not a valid USB state.
  auto d = Cdc("", "/dev/ttyACM3");
  EXPECT_EQ(d->PortDisplayName(), "USB: /dev/ttyACM3");
  EXPECT_FALSE(d->IsValidUsbState());
  auto windowsStyle = Cdc("", "\\\\.\\COM7");
  // For a "\\.\COM7" path, the display shows only "COM7".
  EXPECT_EQ(windowsStyle->PortDisplayName(), "USB: COM7");
}

TEST_F(UsbIdentity, BootLoaders) {
  // The maker VID with PID 4 is a boot loader, and its display name adds the product in
  // parentheses.
  auto maker = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_HID, "hidraw:k", kTestUsbIds.MakerVid,
                                               4, "00C0FFEE", "Loader", "Maker");
  EXPECT_TRUE(maker->IsBootLoader());
  EXPECT_EQ(maker->PortDisplayName(), "USB: 00C0FFEE (Loader)");
  auto shared = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_HID, "hidraw:k", kTestUsbIds.SharedVid,
                                                kTestUsbIds.SharedHidBootPid, "1", "HID Bootloader", "Maker");
  EXPECT_TRUE(shared->IsBootLoader());
  auto sharedOther = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_HID, "hidraw:k",
                                                     kTestUsbIds.SharedVid, kTestUsbIds.SharedHidBootPid, "1", "Counter");
  EXPECT_FALSE(sharedOther->IsBootLoader());
  // The maker VID with PID 3 is not a boot loader, even with "Bootloader" as its product; its peer
  // type is Coldfire.
  auto app = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_HID, "hidraw:k", kTestUsbIds.MakerVid, 3,
                                             "1", "Bootloader");
  EXPECT_FALSE(app->IsBootLoader());
  EXPECT_EQ(app->PeerType(), ptColdfire);
}

TEST_F(UsbIdentity, PeerTypeFromTheIds) {
  auto cf = Cdc("1");
  EXPECT_EQ(cf->PeerType(), ptColdfire);
  EXPECT_FALSE(cf->MultiUSB());
  EXPECT_EQ(cf->ReadTimeoutMs(), 200u);
  // Both id pairs give an ESP peer, which is multi-USB and has a 100 ms read timeout, against 200
  // ms for the Coldfire device above.
  for (auto [vid, pid] : {std::pair<uint16_t, uint16_t>{0x303A, 0x4001}, {kTestUsbIds.SharedVid, kTestUsbIds.SharedEspPid}}) {
    auto esp = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_CDC, "/p", vid, pid, "ZEB2");
    EXPECT_EQ(esp->PeerType(), ptESP);
    EXPECT_TRUE(esp->MultiUSB());
    EXPECT_EQ(esp->ReadTimeoutMs(), 100u);
  }
  // Built from the four leading arguments only, a device is CDC with an empty path.
  auto bare = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false);
  EXPECT_EQ(bare->DevType(), QX_CDC);
  EXPECT_EQ(bare->DevicePath(), "");
}

TEST_F(UsbIdentity, AClonePointsAtTheSameDevice) {
  auto esp = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_CDC, "/dev/serial/by-id/esp",
                                             kTestUsbIds.SharedVid, kTestUsbIds.SharedEspPid, "ZEB2_E", "Prod", "Man");
  // The device is built from another device: it takes that device's path, strings, ids and peer
  // type, and its own second argument, 7, becomes its MultiId.
  auto clone = std::make_shared<TQX_UsbDevice>(logs.id() , 7, nullptr, false, *esp);
  EXPECT_EQ(clone->DevicePath(), esp->DevicePath());
  EXPECT_EQ(clone->SerialNumber(), "ZEB2_E");
  EXPECT_EQ(clone->ProductString(), "Prod");
  EXPECT_EQ(clone->ManufacturerString(), "Man");
  EXPECT_EQ(clone->Vid(), esp->Vid());
  EXPECT_EQ(clone->Pid(), esp->Pid());
  EXPECT_EQ(clone->PeerType(), ptESP);
  EXPECT_EQ(clone->MultiId(), 7);
  EXPECT_TRUE(clone->IsEqual(esp.get()));
  EXPECT_TRUE(esp->IsEqual(clone.get()));
  EXPECT_TRUE(esp->IsEqual(esp.get()));
  // The same serial number on a different path is not equal, and a null pointer is never equal.
  EXPECT_FALSE(esp->IsEqual(Cdc("ZEB2_E", "/dev/serial/by-id/other").get()));
  EXPECT_FALSE(esp->IsEqual(nullptr));
}

// Device strings go into log lines and the display name: they never break a
// line.
TEST_F(UsbIdentity, TextsForLogsAndUsers) {
  auto d = Cdc("1A2B_Lab3");
  d->SetUserID(2);
  // With a nickname, ToString shows "Friendly=" in place of the ids. Only the user id was set (2);
  // the second value still prints as 255.
  EXPECT_EQ(d->ToString(), "QX_CDC: User/CF=2/255, Friendly=Lab3");
  EXPECT_EQ(d->ToUserString(), "Lab3: User/CF=2/255, MultiUSB=False, TooManyUsers=False");
  // The CR LF in this serial number shows up in ToString and the display name as "\x0D\x0A", so it
  // cannot split a log line. VID and PID print as four hex digits.
  auto plain = Cdc("1A2B\r\n", "/dev/ttyACM0");
  EXPECT_EQ(plain->ToString(),
            "QX_CDC: User/CF=255/255, VID=B0B0, PID=0C01, Serialnumber=1A2B\\x0D\\x0A, Path=/dev/ttyACM0, "
            "PeerType=Coldfire");
  EXPECT_EQ(plain->PortDisplayName(), "USB: 1A2B\\x0D\\x0A");
  // A device that was never opened reports a closed handle and no pending commands.
  EXPECT_TRUE(plain->HandleClosed());
  EXPECT_EQ(plain->GetPendingCmdsCount(), 0u);
}
