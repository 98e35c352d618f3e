// The reconnected watch in real time: a reopened device that shows nothing
// for 7000 ms is told to stop before it is started afresh. (The fake-clock
// test of the watch cannot wait for the stop to reach the device.)
#include <gtest/gtest.h>

#include "core/byte_string.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::UsbEmulator;
using usbtest::Bytes;
using testsupport::Eventually;

TEST(UsbRecoverySlow, TheReconnectedWatchStopsTheDeviceBeforeItStartsItAfresh) {
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
  UsbEmulator::Options o;
  o.dataIntervalMs = 50;
  UsbEmulator dev(o);
  usbtest::ScopedUsbPresence presence;
  presence.addCdc(dev);
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usb->SetReadTimeoutMs(2000);  // the silent port's thread outlives the watch
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(Eventually([&] { return usb->ReceiveBuffer().Amount() > 0; }));
  usb->SetReceivedSec(5);

  dev.unplug();
  ASSERT_TRUE(Eventually([&] { return usb->UsbThread()->Terminated(); }));
  dev.setQuiet(true);
  dev.plug();
  EXPECT_TRUE(usb->CheckDeviceClosed());
  ASSERT_TRUE(usb->IsReconnected());
  // The port thread sends a queued command after its current read (2 s).
  ASSERT_TRUE(dev.waitForCommand(Bytes({0x85, 'r', 0x05}), 10000));
  dev.clearCommands();
  usb->QuitError();

  // The consumer keeps reading an empty ring; the watch fires after 7000 ms.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return usb->CheckDeviceClosed(); }, 15000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6900));
  EXPECT_TRUE(logs.has("ERROR: CDCCheckThreadEnd isReconnected timed out (7000) -> recover"));
  EXPECT_EQ(usb->ErrorCode(), QX_Err_Reconnected);
  EXPECT_EQ(usb->ErrorMessage(), "Data lost! Data transfer restarted");
  ASSERT_TRUE(dev.waitForCommand(Bytes({0xBE, 0x00}), 10000));
  // Stop first, then the fresh start on the port opened anew.
  const auto c = dev.commands();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0].bytes, Bytes({0x85, 0x60}));
  EXPECT_EQ(c.back().bytes, Bytes({0xBE, 0x00}));
  usb->ClosePort();
  EXPECT_EQ(TQX_UsbThreadList::Count(), 0);
}
