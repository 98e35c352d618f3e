// Discovery and hot-plug against this machine's own udev view: whatever is
// plugged in (often nothing in a container, no udev daemon either), the walk
// and the monitor must work without an error.
#include <gtest/gtest.h>

#include "platform/usb_discovery.h"
#include "platform/usb_monitor.h"

TEST(UsbOnThisMachine, EnumerationSucceeds) {
  std::vector<platform::UsbDeviceRecord> devices;
  std::string error;
  EXPECT_TRUE(platform::EnumerateUsbDevices(devices, error)) << error;
  EXPECT_EQ(error, "");
  for (const auto& d : devices) EXPECT_FALSE(d.sysPath.empty());
}

TEST(UsbOnThisMachine, MonitorStartsAndWaitsWithoutEvents) {
  platform::UsbMonitor monitor;
  std::string error;
  ASSERT_TRUE(monitor.start(error)) << error;
  EXPECT_GE(monitor.fd(), 0);
  // receive() takes what is pending and then says "nothing" without
  // blocking: a bounded drain ends (a blocking receive would hang the test
  // instead, one that never said "nothing" would reach the bound).
  platform::UsbEvent ev;
  int drained = 0;
  while (drained < 1000 && monitor.receive(ev)) ++drained;
  EXPECT_LT(drained, 1000);
}
