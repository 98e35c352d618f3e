// The ESP reader on an emulated USB device that measures nothing and sends
// only its heartbeat: after 5 s without a time stamp or a measurement the
// reader says so, once. Waits those 5 s in real time.
#include <gtest/gtest.h>

#include <chrono>

#include "core/byte_string.h"
#include "core/readers/report_device.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::Eventually;
using testsupport::UsbEmulator;

namespace {

TEST(EspSilence, HeartbeatsAloneGiveOneMessageAfterFiveSeconds) {
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
  UsbEmulator dev({.personality = UsbEmulator::Personality::Esp,
                   .firmwareVersion = 114,
                   .dataIntervalMs = 100,
                   .espStream = UsbEmulator::EspStream::Heartbeat});
  auto usb = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  {
    TQX_ReportDevice reader(usb);
    // Before the reader has seen the device's first frame.
    const auto start = std::chrono::steady_clock::now();
    int heartbeats = 0;
    std::string message;
    auto next = [&] {
      std::string data;
      EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err) << data;
      if (ReportCode(data) == 0x7EFF) ++heartbeats;
      if (ReportCode(data) == 0x7FF7) message = data;
      return data;
    };
    ASSERT_TRUE(Eventually([&] { return !next().empty() && !message.empty(); }, 30000)) << logs.text(0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    EXPECT_GT(heartbeats, 0);
    EXPECT_EQ(message, "\x7F\xF7" + std::string("Device does not send measurement data: Please check reference!"));
    // Once per silence: the heartbeats go on without another message.
    message.clear();
    const int before = heartbeats;
    ASSERT_TRUE(Eventually([&] {
      next();
      return heartbeats >= before + 10;
    }));
    EXPECT_EQ(message, "") << AnsiToHex(message);
    EXPECT_EQ(logs.count("GetESPReport.Heartbeat: no measurement/timestamp received -> 7FF7"), 1);
  }
  usb->ClosePort();
}

}  // namespace
