// Port-thread cases that wait out the device objects' real close limits
// ((k + 1) x 100 ms) and so take more than a second each.
#include <gtest/gtest.h>

#include "core/byte_string.h"
#include "tests/support/frame_builders.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::LegacyFrames;
using testsupport::LegacyReport;
using testsupport::UsbEmulator;
using usbtest::Bytes;
using testsupport::Eventually;

namespace {

class PortThreadSlow : public ::testing::Test {
 protected:
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;

  void TearDown() override { EXPECT_EQ(TQX_UsbThreadList::Count(), 0); }
};

}  // namespace

// A ColdFire owner holds commands after the window until the awaited report
// ends it; the close still stops the device (it sends the held stop itself
// after its wait) and ends the thread.
TEST_F(PortThreadSlow, AColdFireHoldsCommandsUntilTheWindowIsEndedAndCloseStillEndsTheThread) {
  UsbEmulator::Options single;
  single.dataIntervalMs = 50;
  UsbEmulator one(single);
  auto usb = usbtest::MakeUsbDevice(one, logs.id());
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(one.waitForCommands(1, 10000));
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, '#', 0x00})));
  ASSERT_TRUE(one.waitForCommand(Bytes({0x85, '#', 0x00}), 10000));
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x42, 0x01})));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(one.countCommand(Bytes({0x85, 0x42, 0x01})), 0);
  usb->SetDelayNextCmdMs(0);
  EXPECT_TRUE(one.waitForCommand(Bytes({0x85, 0x42, 0x01}), 10000));

  // The window holds the stop command too: the port thread never sends it.
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, '#', 0x00})));
  ASSERT_TRUE(one.waitForCommand(Bytes({0x85, '#', 0x00}), 10000));
  auto thread = usb->UsbThread();
  const auto start = std::chrono::steady_clock::now();
  usb->ClosePort();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(thread->Terminated());
  EXPECT_FALSE(thread->GetUSBOpened());
  thread.reset();
  EXPECT_TRUE(logs.has("TQX_UsbDevice.CDCClose: thread <> nil -> terminate"));
  EXPECT_TRUE(one.waitForCommand(Bytes({0x85, 0x60}), 10000));
  EXPECT_TRUE(Eventually([&] { return !one.slotInUse(1); }));
  // The port is free again.
  usb->QuitError();
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  usb->ClosePort();
}

// Closing a multi-user object whose stop the port thread holds back waits its
// turn, sends the stop itself and leaves; as the last object it ends, closes
// and frees the thread.
TEST_F(PortThreadSlow, AMultiUserCloseWhoseStopIsHeldStillFreesThePort) {
  UsbEmulator::Options o;
  o.multiUser = true;
  o.dataIntervalMs = 0;
  UsbEmulator dev(o);
  auto a = usbtest::MakeUsbDevice(dev, logs.id());
  a->SetUserID(1);
  std::string error;
  ASSERT_TRUE(a->OpenPort(error)) << error;
  ASSERT_TRUE(Eventually([&] { return dev.slotInUse(1); }));
  dev.sendReport(1, LegacyReport(0x7016, Bytes({0, 0, 0, 1})));
  ASSERT_TRUE(Eventually([&] { return a->MultiUSB() && a->UserID() == 1; }));
  ASSERT_TRUE(a->DeviceWrite(Bytes({0x85, '#', 0x00})));
  ASSERT_TRUE(dev.waitForCommand(Bytes({0x85, '#', 0x00}), 10000));
  auto thread = a->UsbThread();
  const auto start = std::chrono::steady_clock::now();
  a->ClosePort();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(450));  // (k + 1) x 100 ms for the stop
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(logs.count("TQX_UsbDevice.CDCClose MultiUSB wait StopSent, retry("), 5);
  EXPECT_TRUE(dev.waitForCommand(Bytes({0x85, 0x60}), 10000));
  EXPECT_TRUE(Eventually([&] { return !dev.slotInUse(1); }));
  EXPECT_TRUE(thread->Terminated());
  EXPECT_FALSE(thread->GetUSBOpened());
  thread.reset();
  a->QuitError();
  ASSERT_TRUE(a->OpenPort(error)) << error;
  a->ClosePort();
}

// With the default read time-outs a quiet port ends after 6 empty reads of
// 200 ms (ColdFire) or 31 of 100 ms (ESP).
TEST_F(PortThreadSlow, EmptyReadsEndTheThreadAfterTheLimitOfItsPeer) {
  struct {
    UsbEmulator::Personality personality;
    int ignored;  // empty reads that are only counted
    int minMs;
  } cases[] = {
      {UsbEmulator::Personality::ColdFire, 5, 6 * 200},
      {UsbEmulator::Personality::Esp, 30, 31 * 100},
  };
  for (const auto& c : cases) {
    usbtest::DeviceLogs caseLogs;
    UsbEmulator::Options o;
    o.personality = c.personality;
    o.dataIntervalMs = 0;
    UsbEmulator dev(o);
    auto usb = usbtest::MakeUsbDevice(dev, caseLogs.id(), "1234");
    std::string error;
    // Before the open, which starts the thread: the lower bound holds however
    // long the open takes after that.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(usb->OpenPort(error)) << error;
    auto thread = usb->UsbThread();
    ASSERT_TRUE(Eventually([&] { return thread->Terminated(); }, 20000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.minMs - 250));
    const std::string counted = c.personality == UsbEmulator::Personality::Esp
                                    ? "TQX_UsbThread.ReadESPNoReceive: timeout count ="
                                    : "ReadCDCBlock: timeout count =";
    EXPECT_EQ(caseLogs.count(counted), c.ignored);
    // The thread marks its end, then writes the banner.
    EXPECT_TRUE(Eventually([&] { return caseLogs.count(kLogTerminatedText, 1) >= 1; }));
    EXPECT_EQ(caseLogs.count(kLogTerminatedText, 1), 1);
    thread.reset();
    usb->ClosePort();
  }
}

// After a store write of a key, a read of that key never gets a value the
// device gave before the write: not one held unread (a caller that reads
// without taking every answer), nor one still on its way. Integers come as
// NVS frames of their key (firmware 114) or as "q" frames that name none
// (firmware 108). The device's pause after each store command makes the
// seventy reads take seconds in streaming mode.
TEST_F(PortThreadSlow, AStoreReadAfterAWriteGetsTheWrittenValue) {
  for (const int firmware : {114, 108}) {
    for (const bool tools : {false, true}) {
      SCOPED_TRACE(std::to_string(firmware) + (tools ? " tools mode" : " streaming"));
      usbtest::DeviceLogs caseLogs;
      UsbEmulator::Options o;
      o.personality = UsbEmulator::Personality::Esp;
      o.firmwareVersion = firmware;
      UsbEmulator dev(o);
      dev.setStoreInt(2, 0x11223344);
      auto usb = usbtest::MakeUsbDevice(dev, caseLogs.id(), "ZEB2_Esp");
      usb->SetContextTool(tools);
      usb->SetFirmwareVersionNumber(firmware);
      std::string error;
      ASSERT_TRUE(usb->OpenPort(error)) << error;
      ASSERT_TRUE(Eventually([&] {
        usb->ToolsRead(0);  // tools mode: reading pulls from the port
        return usb->HardFeature32() == dev.options().hardFeature;
      }));
      const std::string read = Bytes({0x85, 'E', 'i', 0x02});
      for (int i = 0; i < 70; ++i) ASSERT_TRUE(usb->DeviceWrite(read));
      ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, '%', 'i', 0x02, 0x0A, 0x01, 0x02, 0x03})));
      ASSERT_TRUE(usb->DeviceWrite(read));
      std::string answer;
      ASSERT_TRUE(Eventually([&] {
        usb->ToolsRead(0);
        return usb->StoreAnswers().Take('i', 2, answer, caseLogs.id(), "Reader");
      }));
      EXPECT_EQ(AnsiToHex(answer), "0A010203");
      usb->ClosePort();
    }
  }
}
