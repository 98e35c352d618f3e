// Discovery against made-up udev device trees: the udev walk of the platform
// layer runs unchanged under umockdev, and the USB transport picks the
// maker's devices from it.
#include <gtest/gtest.h>

#include "core/log/log.h"
#include "tests/platform/umockdev/fake_usb_tree.h"
#include "tests/support/fake_hid_device.h"
#include "tests/support/usb_test_ids.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_enum.h"

using testsupport::kTestUsbIds;

namespace {

// The tests' ids as sysfs writes them.
const std::string kShared = "b0b0", kCdcPid = "0c01", kEspPid = "0c03", kMaker = "a0a0";

// Each test gets a new fixture, so every test starts from its own empty device tree and its own
// logger id, which Enumerate passes to the walk.
class UsbEnumUdev : public ::testing::Test {
 protected:
  testsupport::ScopedUsbIds ids;
  FakeUsbTree tree;
  int logId = CreateLoggers(3);

  // The error text starts out non-empty, so the check below proves that the walk sets it to empty
  // on success rather than leaving it untouched.
  std::unique_ptr<TQX_LocalDeviceList> Enumerate() {
    std::string error = "old";
    auto list = QX_EnumUsbDevices(logId, error, nullptr);
    EXPECT_EQ(error, "");
    return list;
  }
  // Builds one CDC device on the shared vendor id: a USB device, one interface named after its
  // port, and a tty node under it; an empty link means udev made no by-id link for the node.
  void AddCdc(const std::string& port, const std::string& pid, const char* serial, const std::string& tty,
              const std::string& link) {
    const std::string usb = tree.addUsbDevice({.name = port, .vid = kShared, .pid = pid, .serial = serial});
    tree.addTty(tree.addInterface(usb, port + ":1.0", "00"), tty, link);
  }
};

// A reference dynamic_cast throws std::bad_cast when an item is not a TQX_UsbDevice, so a wrong
// item type fails the test instead of being read through a bad pointer.
const TQX_UsbDevice& Usb(const std::shared_ptr<TQX_BaseDevice>& d) { return dynamic_cast<const TQX_UsbDevice&>(*d); }

}  // namespace

TEST_F(UsbEnumUdev, NothingPluggedIn) { EXPECT_EQ(Enumerate()->Count(), 0); }

// The device path is the stable by-id link, not /dev/ttyACM0; the display name is the part of the
// serial after the underscore, "1A2B_Lab3" giving "Lab3".
TEST_F(UsbEnumUdev, ColdFireOnACdcPortOpensThroughItsStableLink) {
  AddCdc("1-4", kCdcPid, "1A2B_Lab3", "ttyACM0", "/dev/serial/by-id/usb-Maker_Counter_1A2B_Lab3-if00");
  auto list = Enumerate();
  ASSERT_EQ(list->Count(), 1);
  const TQX_UsbDevice& d = Usb(list->Items(0));
  EXPECT_EQ(d.DevType(), QX_CDC);
  EXPECT_EQ(d.PeerType(), ptColdfire);
  EXPECT_EQ(d.DevicePath(), "/dev/serial/by-id/usb-Maker_Counter_1A2B_Lab3-if00");
  EXPECT_EQ(d.SerialNumber(), "1A2B_Lab3");
  EXPECT_EQ(d.PortDisplayName(), "Lab3");
  EXPECT_EQ(d.Vid(), kTestUsbIds.SharedVid);
  EXPECT_EQ(d.Pid(), kTestUsbIds.SharedCdcPid);
}

// The ESP is found both under the shared vendor id with the ESP product id and under the generic
// 303a:4001 ids; both are ESP peers that allow several USB users.
TEST_F(UsbEnumUdev, EspOnACdcPortUnderEitherId) {
  AddCdc("1-1", kEspPid, "ZEB2_A", "ttyACM0", "/dev/serial/by-id/usb-Maker_Counter_ZEB2_A-if00");
  const std::string generic = tree.addUsbDevice({.name = "1-2", .vid = "303a", .pid = "4001", .serial = "ZEB2_B"});
  tree.addTty(tree.addInterface(generic, "1-2:1.0", "00"), "ttyACM1", "/dev/serial/by-id/usb-Espressif_ZEB2_B-if00");
  auto list = Enumerate();
  ASSERT_EQ(list->Count(), 2);
  for (const auto& item : *list) {
    EXPECT_EQ(Usb(item).PeerType(), ptESP);
    EXPECT_TRUE(Usb(item).MultiUSB());
  }
  // The second item is the device on port 1-2, reached through its own by-id link.
  EXPECT_EQ(list->Items(1)->DevicePath(), "/dev/serial/by-id/usb-Espressif_ZEB2_B-if00");
}

TEST_F(UsbEnumUdev, HidDeviceByItsStableKey) {
  const std::string usb = tree.addUsbDevice({.name = "2-1", .vid = kMaker, .pid = "0004", .serial = "00C0FFEE",
                                             .product = "Bootloader"});
  tree.addHidraw(tree.addInterface(usb, "2-1:1.0", "00"), "0003:A0A0:0004.0001", "hidraw0");
  auto list = Enumerate();
  ASSERT_EQ(list->Count(), 1);
  const TQX_UsbDevice& d = Usb(list->Items(0));
  EXPECT_EQ(d.DevType(), QX_HID);
  EXPECT_TRUE(d.IsBootLoader());
  // A HID device's path is a "hidraw:" key, not a node; FindHidrawNode turns that key into the
  // node it names now.
  EXPECT_EQ(d.DevicePath().rfind("hidraw:", 0), 0u) << d.DevicePath();
  std::string error;
  EXPECT_EQ(platform::FindHidrawNode(d.DevicePath(), error), "/dev/hidraw0");
}

// A keyboard and a modem with other vendor ids are skipped, as is the shared vendor id paired with
// a product id the transport does not know.
TEST_F(UsbEnumUdev, ForeignDevicesAreIgnored) {
  const std::string kb = tree.addUsbDevice({.name = "1-5", .vid = "046d", .pid = "c31c", .serial = nullptr,
                                            .product = "USB Keyboard", .manufacturer = "Logitech"});
  tree.addHidraw(tree.addInterface(kb, "1-5:1.0", "00"), "0003:046D:C31C.0004", "hidraw2");
  const std::string modem = tree.addUsbDevice({.name = "1-6", .vid = "1bc7", .pid = "1201", .serial = "M"});
  tree.addTty(tree.addInterface(modem, "1-6:1.0", "00"), "ttyACM5", "/dev/serial/by-id/usb-Modem-if00");
  // The maker's vendor id with another product id is not one of its devices.
  AddCdc("1-7", "0c09", "X", "ttyACM6", "/dev/serial/by-id/usb-Other-if00");
  EXPECT_EQ(Enumerate()->Count(), 0);
}

TEST_F(UsbEnumUdev, DevicesWithoutSerialNumber) {
  // A CDC device is listed by its node (udev makes no by-id link), but is no
  // valid USB state; a HID device cannot be listed at all.
  AddCdc("1-2.1", kCdcPid, nullptr, "ttyACM1", "");
  const std::string hid = tree.addUsbDevice({.name = "2-2", .vid = kMaker, .pid = "0003", .serial = nullptr});
  tree.addHidraw(tree.addInterface(hid, "2-2:1.0", "00"), "0003:A0A0:0003.0002", "hidraw1");
  auto list = Enumerate();
  ASSERT_EQ(list->Count(), 1);
  const TQX_UsbDevice& d = Usb(list->Items(0));
  // Without a by-id link the path falls back to the tty node, and the display name becomes "USB: "
  // plus that path.
  EXPECT_EQ(d.DevicePath(), "/dev/ttyACM1");
  EXPECT_FALSE(d.IsValidUsbState());
  EXPECT_EQ(d.PortDisplayName(), "USB: /dev/ttyACM1");
}

// HID devices are listed before CDC ones even when added later; the CDC devices keep the order
// they were added in (1-1, then 1-2), not the order of their tty names.
TEST_F(UsbEnumUdev, TwoDevicesHidFirst) {
  AddCdc("1-1", kCdcPid, "AAAA", "ttyACM1", "/dev/serial/by-id/usb-Maker_Counter_AAAA-if00");
  const std::string hid = tree.addUsbDevice({.name = "3-1", .vid = kMaker, .pid = "0003", .serial = "BBBB"});
  tree.addHidraw(tree.addInterface(hid, "3-1:1.0", "00"), "0003:A0A0:0003.0003", "hidraw3");
  AddCdc("1-2", kCdcPid, "CCCC", "ttyACM0", "/dev/serial/by-id/usb-Maker_Counter_CCCC-if00");
  auto list = Enumerate();
  ASSERT_EQ(list->Count(), 3);
  EXPECT_EQ(Usb(list->Items(0)).SerialNumber(), "BBBB");
  EXPECT_EQ(Usb(list->Items(1)).SerialNumber(), "AAAA");
  EXPECT_EQ(Usb(list->Items(1)).DevicePath(), "/dev/serial/by-id/usb-Maker_Counter_AAAA-if00");
  EXPECT_EQ(Usb(list->Items(2)).SerialNumber(), "CCCC");
  EXPECT_EQ(Usb(list->Items(2)).DevicePath(), "/dev/serial/by-id/usb-Maker_Counter_CCCC-if00");
}

// A HID device opens through its stable key: at every open the key finds the
// node the device has now, and presence follows the same key.
TEST_F(UsbEnumUdev, AHidDeviceOpensThroughItsStableKeyWhereverItIsPlugged) {
  const std::string usb = tree.addUsbDevice({.name = "2-1", .vid = kMaker, .pid = "0003", .serial = "00C0FFEE"});
  const std::string iface = tree.addInterface(usb, "2-1:1.0", "00");
  const std::string node = tree.addHidraw(iface, "0003:A0A0:0003.0001", "hidraw0");
  auto fake = std::make_shared<testsupport::FakeHidDevice>();
  // Opening /dev/hidraw0 goes to the fake device, so no real hidraw node is needed.
  testsupport::ScopedFakeHidOpener opener("/dev/hidraw0", fake);
  auto list = Enumerate();
  ASSERT_EQ(list->Count(), 1);
  auto d = std::dynamic_pointer_cast<TQX_UsbDevice>(list->Items(0));
  d->SetContextTool(true);
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  EXPECT_TRUE(d->IsDevicePresent());
  d->ClosePort();

  // Unplugged, then back under another node.
  tree.remove(node);
  // With the node gone, the key finds nothing: the device counts as absent and the open fails.
  EXPECT_FALSE(d->IsDevicePresent());
  EXPECT_FALSE(d->OpenPort(error));
  // The same interface comes back with a new instance suffix and node; the opener has to know the
  // new path before the open can reach the fake.
  tree.addHidraw(iface, "0003:A0A0:0003.0002", "hidraw5");
  opener.add("/dev/hidraw5", fake);
  EXPECT_TRUE(d->IsDevicePresent());
  // Clears the error state left by the failed open, so the next open can go ahead.
  d->QuitError();
  ASSERT_TRUE(d->OpenPort(error)) << error;
  // The opener saw only the two real nodes, so the failed open never got as far as opening a path.
  EXPECT_EQ(opener.openedPaths(), (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw5"}));
  d->ClosePort();
}
