/*
 * Checks EnumerateUsbDevices, HidrawStableKey and FindHidrawNode against a FakeUsbTree that the
 * UsbDiscovery fixture builds fresh for each test. Each test adds USB devices with interfaces and
 * tty or hidraw children, then compares the returned records: ids parsed from hex text, the string
 * attributes, bus port and sysfs path, and the ttys and hidraws grouped under their own device in
 * interface order. The hidraw tests remove and re-add a device to show that a stable key finds the
 * node again under a new name and port. Enumerate fails the test on any reported error.
 */
#include "platform/usb_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/platform/umockdev/fake_usb_tree.h"

using platform::UsbDeviceRecord;

namespace {

// The tests' own ids (discovery does not filter; callers do).
constexpr const char* kCdcVid = "abcd";
constexpr const char* kCdcPid = "0f10";

// Expects success with an empty error, so each test only inspects the returned records.
std::vector<UsbDeviceRecord> Enumerate() {
  std::vector<UsbDeviceRecord> devices;
  std::string error;
  EXPECT_TRUE(platform::EnumerateUsbDevices(devices, error)) << error;
  EXPECT_EQ(error, "");
  return devices;
}

// Returns a pointer into devices, valid only while that vector lives, or nullptr when no device
// has that port path.
const UsbDeviceRecord* FindByPort(const std::vector<UsbDeviceRecord>& devices, const std::string& port) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.portPath == port; });
  return it == devices.end() ? nullptr : &*it;
}

}  // namespace

// A new tree per test, so every test starts from an empty device tree.
class UsbDiscovery : public ::testing::Test {
 protected:
  FakeUsbTree tree;
};

// An empty tree still counts as success, with no devices.
TEST_F(UsbDiscovery, NoDevicesGiveAnEmptyListAndNoError) { EXPECT_TRUE(Enumerate().empty()); }

TEST_F(UsbDiscovery, CdcDeviceWithItsTtyAndStableLink) {
  const std::string usb = tree.addUsbDevice({.name = "1-4", .vid = kCdcVid, .pid = kCdcPid, .serial = "1A2B_Lab 3",
                                             .product = "Phase Counter", .manufacturer = "Maker GmbH",
                                             .bcd = "0210", .busnum = "3", .devnum = "7"});
  const std::string byId = "/dev/serial/by-id/usb-Maker_GmbH_Phase_Counter_1A2B_Lab_3-if00";
  tree.addTty(tree.addInterface(usb, "1-4:1.0", "00"), "ttyACM0", byId);

  const auto devices = Enumerate();
  ASSERT_EQ(devices.size(), 1u);
  const UsbDeviceRecord& d = devices[0];
  // Hex strings become numbers: "abcd" gives 0xABCD, "0f10" gives 0x0F10, bcd "0210" gives 0x0210.
  EXPECT_EQ(d.vendorId, 0xABCD);
  EXPECT_EQ(d.productId, 0x0F10);
  EXPECT_EQ(d.bcdDevice, 0x0210);
  EXPECT_TRUE(d.hasSerialNumber);
  EXPECT_EQ(d.serialNumber, "1A2B_Lab 3");
  EXPECT_EQ(d.product, "Phase Counter");
  EXPECT_EQ(d.manufacturer, "Maker GmbH");
  // busnum "3" and devnum "7" become bus 3 and device address 7.
  EXPECT_EQ(d.busNumber, 3);
  EXPECT_EQ(d.deviceAddress, 7);
  EXPECT_EQ(d.portPath, "1-4");
  EXPECT_EQ(d.sysPath, usb);
  // Built as "VID_" + vid + "&PID_" + pid + "#" + serial, with ids in upper case and the serial's
  // space turned into "_": "1A2B_Lab 3" gives "1A2B_Lab_3".
  EXPECT_EQ(d.usbName(), "VID_ABCD&PID_0F10#1A2B_Lab_3");
  ASSERT_EQ(d.ttys.size(), 1u);
  EXPECT_EQ(d.ttys[0].devNode, "/dev/ttyACM0");
  EXPECT_EQ(d.ttys[0].byIdLink, byId);
  // With a by-id link present, openPath() returns the link rather than /dev/ttyACM0.
  EXPECT_EQ(d.ttys[0].openPath(), byId);
  EXPECT_EQ(d.ttys[0].interfaceNumber, 0);
  EXPECT_TRUE(d.hidraws.empty());
}

// udev makes no by-id link for a device without serial number, for instance:
// the node itself is the path then.
TEST_F(UsbDiscovery, EspDeviceWithoutStableLinkOpensByNode) {
  // The device has a serial, yet its tty has no by-id link: the missing link alone makes
  // openPath() fall back to the node.
  const std::string usb = tree.addUsbDevice({.name = "1-1", .vid = "303a", .pid = "4001", .serial = "ZEB2_Esp"});
  tree.addTty(tree.addInterface(usb, "1-1:1.0", "00"), "ttyACM3", "");

  const auto devices = Enumerate();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].usbName(), "VID_303A&PID_4001#ZEB2_Esp");
  ASSERT_EQ(devices[0].ttys.size(), 1u);
  EXPECT_EQ(devices[0].ttys[0].byIdLink, "");
  EXPECT_EQ(devices[0].ttys[0].openPath(), "/dev/ttyACM3");
}

TEST_F(UsbDiscovery, HidDeviceWithHidrawNodeAndStableKey) {
  const std::string usb = tree.addUsbDevice({.name = "2-1", .vid = "1209", .pid = "0003", .serial = "00C0FFEE"});
  tree.addHidraw(tree.addInterface(usb, "2-1:1.0", "00"), "0003:1209:0003.0001", "hidraw0");

  const auto devices = Enumerate();
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(devices[0].hidraws.size(), 1u);
  const auto& h = devices[0].hidraws[0];
  EXPECT_EQ(h.devNode, "/dev/hidraw0");
  EXPECT_EQ(h.interfaceNumber, 0);
  // The record's key equals HidrawStableKey for the same device and interface 0.
  EXPECT_EQ(h.stableKey, platform::HidrawStableKey(devices[0], 0));
  EXPECT_TRUE(devices[0].ttys.empty());
  std::string error;
  // The key resolves back to the node with no error.
  EXPECT_EQ(platform::FindHidrawNode(h.stableKey, error), "/dev/hidraw0");
  EXPECT_EQ(error, "");
}

// hidrawN renumbers when a device comes back while its old node is still
// held; the key finds the new node.
TEST_F(UsbDiscovery, HidrawKeyFollowsTheDeviceToItsNewNode) {
  FakeUsbTree::UsbDevice hid{.name = "2-1", .vid = "1209", .pid = "0003", .serial = "00C0FFEE"};
  std::string usb = tree.addUsbDevice(hid);
  tree.addHidraw(tree.addInterface(usb, "2-1:1.0", "00"), "0003:1209:0003.0001", "hidraw0");
  const std::string key = Enumerate().at(0).hidraws.at(0).stableKey;

  tree.remove(usb);
  std::string error;
  // A key whose device is gone yields an empty path and still no error.
  EXPECT_EQ(platform::FindHidrawNode(key, error), "");
  EXPECT_EQ(error, "");

  // Same ids and serial on another port with hidraw4: the key still resolves, so it does not tie
  // itself to the old port or node.
  hid.name = "2-3";  // another port, even
  usb = tree.addUsbDevice(hid);
  tree.addHidraw(tree.addInterface(usb, "2-3:1.0", "00"), "0003:1209:0003.0002", "hidraw4");
  EXPECT_EQ(platform::FindHidrawNode(key, error), "/dev/hidraw4");
}

// Without a serial number the key falls back to the bus port.
TEST_F(UsbDiscovery, DeviceWithoutSerialNumber) {
  // serial nullptr adds no serial attribute at all.
  const std::string usb = tree.addUsbDevice({.name = "1-2.1", .vid = kCdcVid, .pid = kCdcPid, .serial = nullptr});
  const std::string intf = tree.addInterface(usb, "1-2.1:1.0", "00");
  tree.addTty(intf, "ttyACM1", "");
  tree.addHidraw(intf, "0003:ABCD:0F10.0003", "hidraw1");

  const auto devices = Enumerate();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_FALSE(devices[0].hasSerialNumber);
  EXPECT_EQ(devices[0].serialNumber, "");
  // Without a serial the name ends right after "#".
  EXPECT_EQ(devices[0].usbName(), "VID_ABCD&PID_0F10#");
  ASSERT_EQ(devices[0].hidraws.size(), 1u);
  // The key carries the bus port "1-2.1" in place of a serial.
  EXPECT_NE(devices[0].hidraws[0].stableKey.find("1-2.1"), std::string::npos) << devices[0].hidraws[0].stableKey;
  std::string error;
  EXPECT_EQ(platform::FindHidrawNode(devices[0].hidraws[0].stableKey, error), "/dev/hidraw1");
}

// Two of the same kind: each node stays with its own device.
TEST_F(UsbDiscovery, TwoDevicesKeepTheirOwnNodes) {
  // Device a is created before b, but the ttys below are attached in reverse order to check each
  // follows its own parent.
  const std::string a = tree.addUsbDevice({.name = "1-1", .vid = kCdcVid, .pid = kCdcPid, .serial = "AAAA", .devnum = "3"});
  const std::string b = tree.addUsbDevice({.name = "1-2", .vid = kCdcVid, .pid = kCdcPid, .serial = "BBBB", .devnum = "4"});
  tree.addTty(tree.addInterface(b, "1-2:1.0", "00"), "ttyACM0", "/dev/serial/by-id/usb-Maker_Counter_BBBB-if00");
  tree.addTty(tree.addInterface(a, "1-1:1.0", "00"), "ttyACM1", "/dev/serial/by-id/usb-Maker_Counter_AAAA-if00");

  const auto devices = Enumerate();
  ASSERT_EQ(devices.size(), 2u);
  // Device order follows sysfs order, a then b, not the order the ttys were added.
  EXPECT_EQ(devices[0].serialNumber, "AAAA");  // in sysfs order
  EXPECT_EQ(devices[1].serialNumber, "BBBB");
  ASSERT_EQ(devices[0].ttys.size(), 1u);
  ASSERT_EQ(devices[1].ttys.size(), 1u);
  EXPECT_EQ(devices[0].ttys[0].devNode, "/dev/ttyACM1");
  EXPECT_EQ(devices[0].ttys[0].byIdLink, "/dev/serial/by-id/usb-Maker_Counter_AAAA-if00");
  EXPECT_EQ(devices[1].ttys[0].devNode, "/dev/ttyACM0");
  EXPECT_EQ(devices[1].ttys[0].byIdLink, "/dev/serial/by-id/usb-Maker_Counter_BBBB-if00");
}

// A composite device: nodes come in interface order.
TEST_F(UsbDiscovery, NodesOfSeveralInterfacesInInterfaceOrder) {
  // Interface 02 is added before 00, yet the ttys come back sorted by interface number.
  const std::string usb = tree.addUsbDevice({.name = "1-3", .vid = kCdcVid, .pid = kCdcPid, .serial = "C0"});
  tree.addTty(tree.addInterface(usb, "1-3:1.2", "02"), "ttyACM0", "/dev/serial/by-id/usb-Maker_Counter_C0-if02");
  tree.addTty(tree.addInterface(usb, "1-3:1.0", "00"), "ttyACM1", "/dev/serial/by-id/usb-Maker_Counter_C0-if00");

  const auto devices = Enumerate();
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(devices[0].ttys.size(), 2u);
  EXPECT_EQ(devices[0].ttys[0].interfaceNumber, 0);
  EXPECT_EQ(devices[0].ttys[0].devNode, "/dev/ttyACM1");
  EXPECT_EQ(devices[0].ttys[1].interfaceNumber, 2);
}

// A foreign device is listed for the caller's own tests to drop; a device
// whose ids cannot be read is skipped and hides nobody; a tty that is not on
// USB belongs to no device.
TEST_F(UsbDiscovery, ForeignOddAndNonUsbDevicesDoNotDisturbTheOthers) {
  // A device with foreign ids is still listed; filtering is left to callers.
  const std::string keyboard = tree.addUsbDevice({.name = "1-5", .vid = "046d", .pid = "c31c", .serial = nullptr,
                                                  .product = "USB Keyboard", .manufacturer = "Logitech"});
  tree.addHidraw(tree.addInterface(keyboard, "1-5:1.0", "00"), "0003:046D:C31C.0004", "hidraw2");
  // "zz12" is not hex, so this device is skipped, and the devices around it are unaffected.
  const std::string odd = tree.addUsbDevice({.name = "1-6", .vid = "zz12", .pid = "0001", .serial = "X"});
  tree.addTty(tree.addInterface(odd, "1-6:1.0", "00"), "ttyACM5", "");
  const std::string ours = tree.addUsbDevice({.name = "1-7", .vid = kCdcVid, .pid = kCdcPid, .serial = "1234"});
  tree.addTty(tree.addInterface(ours, "1-7:1.0", "00"), "ttyACM6", "/dev/serial/by-id/usb-Maker_Counter_1234-if00");
  // ttyS0 under a platform device is attached to no USB record.
  tree.addTty(tree.add("platform", "serial8250", "", {}, {}), "ttyS0", "");

  const auto devices = Enumerate();
  ASSERT_EQ(devices.size(), 2u);
  const UsbDeviceRecord* kb = FindByPort(devices, "1-5");
  const UsbDeviceRecord* counter = FindByPort(devices, "1-7");
  ASSERT_NE(kb, nullptr);
  ASSERT_NE(counter, nullptr);
  // The device with unreadable ids is absent from the list.
  EXPECT_EQ(FindByPort(devices, "1-6"), nullptr);
  EXPECT_EQ(kb->vendorId, 0x046D);
  EXPECT_EQ(kb->hidraws.size(), 1u);
  EXPECT_TRUE(kb->ttys.empty());
  ASSERT_EQ(counter->ttys.size(), 1u);
  EXPECT_EQ(counter->ttys[0].devNode, "/dev/ttyACM6");
}
