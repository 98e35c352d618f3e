// The device-change notifier on the real udev monitor, against a made-up
// udev tree (umockdev): events arrive through the socket notifier on the
// event loop and come out as the main window takes them.
#include "tool/ui/device_change.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <functional>
#include <vector>

#include "tests/platform/umockdev/fake_usb_tree.h"

namespace {

constexpr const char* kById = "/dev/serial/by-id/usb-Maker_Counter_1A2B_Lab_3-if00";

TEST(DeviceChangeNotifier, UsbAndPortEventsArriveThroughTheEventLoop) {
  int argc = 1;
  char name[] = "device_change_notifier_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  FakeUsbTree tree;
  const std::string usb = tree.addUsbDevice({.name = "1-4", .vid = "abcd", .pid = "0f10", .serial = "1A2B_Lab 3"});
  const std::string iface = tree.addInterface(usb, "1-4:1.0", "00");
  const std::string tty = tree.addTty(iface, "ttyACM0", kById);
  const std::string hid = tree.addHidraw(tree.addInterface(usb, "1-4:1.1", "01"), "0003:ABCD:0F10.0001", "hidraw0");

  std::vector<tool::DeviceChange> seen;
  tool::DeviceChangeNotifier notifier([&](const tool::DeviceChange& c) { seen.push_back(c); });
  std::string error;
  ASSERT_TRUE(notifier.start(error)) << error;
  auto pumpUntil = [&](const std::function<bool()>& done) {
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && !done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  };
  const std::string usbName = "VID_ABCD&PID_0F10#1A2B_Lab_3";
  // Announcements of the tree just built may still come: a marker event
  // sent now arrives after all of them.
  tree.uevent(usb, "remove");
  pumpUntil([&] {
    return !seen.empty() && seen.back().event == tool::DBT_DEVICEREMOVECOMPLETE && seen.back().name == usbName;
  });
  ASSERT_FALSE(seen.empty());
  seen.clear();

  tree.uevent(hid, "add");  // nothing: hidraw nodes are no device-change
  tree.uevent(usb, "add");
  tree.uevent(tty, "add");
  tree.uevent(tty, "remove");
  tree.uevent(usb, "remove");
  pumpUntil([&] { return seen.size() >= 4; });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].event, tool::DBT_DEVICEARRIVAL);
  EXPECT_EQ(seen[0].deviceType, tool::DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_EQ(seen[0].name, usbName);
  EXPECT_EQ(seen[1].event, tool::DBT_DEVICEARRIVAL);
  EXPECT_EQ(seen[1].deviceType, tool::DBT_DEVTYP_PORT);
  EXPECT_EQ(seen[1].name, kById);
  EXPECT_EQ(seen[2].event, tool::DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(seen[2].name, kById);  // the same path as at arrival
  EXPECT_EQ(seen[3].event, tool::DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(seen[3].name, usbName);
  notifier.stop();
  EXPECT_FALSE(notifier.running());
}

}  // namespace
