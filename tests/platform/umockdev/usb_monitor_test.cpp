#include "platform/usb_monitor.h"

#include <gtest/gtest.h>

#include "tests/platform/umockdev/fake_usb_tree.h"

using platform::UsbAction;
using platform::UsbEvent;
using platform::UsbMonitor;

namespace {
constexpr const char* kById = "/dev/serial/by-id/usb-Maker_Counter_1A2B_Lab_3-if00";
}

class UsbMonitorTest : public ::testing::Test {
 protected:
  // The test bed announces every device it adds; the tests start listening
  // after the tree is built and emit the events they want.
  void SetUp() override {
    usb = tree.addUsbDevice({.name = "1-4", .vid = "abcd", .pid = "0f10", .serial = "1A2B_Lab 3"});
    tty = tree.addTty(tree.addInterface(usb, "1-4:1.0", "00"), "ttyACM0", kById);
    std::string error;
    ASSERT_TRUE(monitor.start(error)) << error;
    ASSERT_GE(monitor.fd(), 0);
  }

  // Drops the announcements of devices a test added.
  void drain() {
    UsbEvent ev;
    while (monitor.waitForEvent(100) && monitor.receive(ev)) {
    }
  }

  UsbEvent next() {
    UsbEvent ev;
    EXPECT_TRUE(monitor.waitForEvent(5000)) << "no event";
    EXPECT_TRUE(monitor.receive(ev));
    return ev;
  }

  FakeUsbTree tree;  // outlives the monitor
  UsbMonitor monitor;
  std::string usb, tty;
};

TEST_F(UsbMonitorTest, NothingWaitingReturnsAtOnce) {
  UsbEvent ev;
  EXPECT_FALSE(monitor.receive(ev));
  EXPECT_FALSE(monitor.waitForEvent(0));
}

// The port path is the by-id link in both directions, so the path a device
// was opened with matches its removal.
TEST_F(UsbMonitorTest, PortEventsCarryTheStableLinkAndTheUsbName) {
  tree.uevent(tty, "add");
  tree.uevent(tty, "remove");

  const UsbEvent add = next();
  EXPECT_EQ(add.action, UsbAction::Add);
  EXPECT_EQ(add.actionText, "add");
  EXPECT_EQ(add.subsystem, "tty");
  EXPECT_EQ(add.portPath, kById);
  EXPECT_EQ(add.devNode, "/dev/ttyACM0");
  EXPECT_EQ(add.sysPath, tty);
  EXPECT_TRUE(add.hasIds);
  EXPECT_EQ(add.vendorId, 0xABCD);
  EXPECT_EQ(add.usbName, "VID_ABCD&PID_0F10#1A2B_Lab_3");

  const UsbEvent remove = next();
  EXPECT_EQ(remove.action, UsbAction::Remove);
  EXPECT_EQ(remove.portPath, kById);
  EXPECT_EQ(remove.usbName, "VID_ABCD&PID_0F10#1A2B_Lab_3");
}

TEST_F(UsbMonitorTest, DeviceEventsCarryTheUsbName) {
  tree.uevent(usb, "add");
  tree.uevent(usb, "remove");
  for (UsbAction action : {UsbAction::Add, UsbAction::Remove}) {
    const UsbEvent ev = next();
    EXPECT_EQ(ev.action, action);
    EXPECT_EQ(ev.subsystem, "usb");
    EXPECT_EQ(ev.usbName, "VID_ABCD&PID_0F10#1A2B_Lab_3");
  }
}

// After an unplug sysfs may no longer hold the parents: the name then comes
// from the event's own properties, and matches the name taken from sysfs.
TEST_F(UsbMonitorTest, NameFromEventPropertiesWhenTheParentsAreGone) {
  const std::string orphanTty = tree.addTty(tree.add("virtual", "gone", "", {}, {}), "ttyACM7", kById,
                                            {{"ID_VENDOR_ID", "abcd"}, {"ID_MODEL_ID", "0f10"},
                                             {"ID_SERIAL_SHORT", "1A2B_Lab_3"}});
  const std::string bareUsb = tree.add("usb", "3-1", "", {}, {{"DEVTYPE", "usb_device"}, {"PRODUCT", "303a/4001/100"}});
  drain();
  tree.uevent(orphanTty, "remove");
  tree.uevent(bareUsb, "remove");

  const UsbEvent port = next();
  EXPECT_EQ(port.subsystem, "tty");
  EXPECT_EQ(port.portPath, kById);
  EXPECT_EQ(port.usbName, "VID_ABCD&PID_0F10#1A2B_Lab_3");

  const UsbEvent device = next();
  EXPECT_EQ(device.subsystem, "usb");
  EXPECT_TRUE(device.hasIds);
  EXPECT_EQ(device.usbName, "VID_303A&PID_4001#");
}

// At a removal sysfs is gone and the name comes from udev's ID_SERIAL_SHORT,
// which udev made from the serial: blanks at the ends dropped, a run of
// blanks one "_", a character outside its set "_", and no serial at all for
// one with control, non-ASCII or "," bytes. The removal must still name the
// device as its arrival did.
TEST_F(UsbMonitorTest, RemovalNamesTheDeviceAsItsArrivalDid) {
  const struct {
    const char* serial;      // in sysfs
    const char* udevSerial;  // ID_SERIAL_SHORT; nullptr: udev sets none
  } rows[] = {{"12 34 ", "12_34"},          {"12  34", "12_34"},
              {" 12 34", "12_34"},          {"AB/12&x", "AB_12_x"},
              {"a.b-c:d=e@f+g#h", "a.b-c:d=e@f+g#h"}, {"Z\\x41\\", "Z\\x41_"},
              {"Z\xC3\xA4hler", nullptr}, {"12,34", nullptr}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.serial);
    ++n;
    const std::string arriving = tree.addUsbDevice(
        {.name = "2-" + std::to_string(n), .vid = "abcd", .pid = "0f10", .serial = row.serial});
    FakeUsbTree::Pairs props = {{"DEVTYPE", "usb_device"}, {"ID_VENDOR_ID", "abcd"}, {"ID_MODEL_ID", "0f10"}};
    if (row.udevSerial) props.emplace_back("ID_SERIAL_SHORT", row.udevSerial);
    const std::string leaving = tree.add("usb", "3-" + std::to_string(n), "", {}, props);
    drain();
    tree.uevent(arriving, "add");
    tree.uevent(leaving, "remove");
    const UsbEvent add = next();
    const UsbEvent remove = next();
    EXPECT_EQ(remove.action, UsbAction::Remove);
    EXPECT_EQ(add.usbName, remove.usbName);
  }
}

TEST_F(UsbMonitorTest, NonUsbPortHasNoUsbName) {
  const std::string serial = tree.addTty(tree.add("platform", "serial8250", "", {}, {}), "ttyS0", "");
  drain();
  tree.uevent(serial, "add");
  const UsbEvent ev = next();
  EXPECT_EQ(ev.subsystem, "tty");
  EXPECT_FALSE(ev.hasIds);
  EXPECT_EQ(ev.usbName, "");
  EXPECT_EQ(ev.portPath, "/dev/ttyS0");
}

TEST_F(UsbMonitorTest, OnlyUsbDevicesTtysAndHidrawsAreReported) {
  const std::string intf = usb + "/1-4:1.0";
  const std::string input = tree.add("input", "input5", usb, {}, {});
  const std::string hidraw = tree.addHidraw(intf, "0003:ABCD:0F10.0001", "hidraw3");
  drain();
  tree.uevent(intf, "add");   // usb_interface
  tree.uevent(input, "add");
  tree.uevent(hidraw, "add");

  const UsbEvent ev = next();
  EXPECT_EQ(ev.subsystem, "hidraw");
  EXPECT_EQ(ev.devNode, "/dev/hidraw3");
  EXPECT_EQ(ev.portPath, "/dev/hidraw3");
  EXPECT_EQ(ev.usbName, "VID_ABCD&PID_0F10#1A2B_Lab_3");
  UsbEvent more;
  EXPECT_FALSE(monitor.waitForEvent(200) && monitor.receive(more)) << more.subsystem;
}

TEST_F(UsbMonitorTest, StoppedMonitorHasNoDescriptor) {
  monitor.stop();
  EXPECT_FALSE(monitor.running());
  EXPECT_EQ(monitor.fd(), -1);
  UsbEvent ev;
  EXPECT_FALSE(monitor.receive(ev));
}
