// End to end over the device emulator, as the engine reads a device at
// selection: open in tools or streaming mode (start commands byte for byte),
// read the version report through TQX_ReportDevice, close with the stop
// command.
#include <gtest/gtest.h>

#include "core/readers/report_device.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::UsbEmulator;
using usbtest::Bytes;
using testsupport::Eventually;

namespace {

struct VersionCase {
  const char* name;
  UsbEmulator::Personality personality;
  bool tools;
  std::string start;  // what the open writes, length bytes included
  std::string stop;   // what the close writes
  int firmware;
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class UsbVersionRead : public ::testing::TestWithParam<VersionCase> {
 protected:
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
};

// Reads reports until one with code code arrives (or 3 s passed).
std::string ReadUntil(TQX_ReportDevice& reader, uint16_t code) {
  std::string found;
  Eventually(
      [&] {
        std::string data;
        const TQX_Result r = reader.DeviceGetReport(data);
        EXPECT_EQ(r, QX_No_Err) << data;
        if (ReportCode(data) == code) found = data;
        return !found.empty();
      },
      3000);
  return found;
}

}  // namespace

TEST_P(UsbVersionRead, OpenReadTheVersionClose) {
  const VersionCase& c = GetParam();
  UsbEmulator::Options o;
  o.personality = c.personality;
  o.firmwareVersion = c.firmware;
  UsbEmulator dev(o);
  const bool esp = c.personality == UsbEmulator::Personality::Esp;
  auto usb = usbtest::MakeUsbDevice(dev, logs.id(), esp ? "ZEB2_Esp" : "1A2B_Lab3");
  usb->SetContextTool(c.tools);

  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(Eventually([&] { return dev.received().size() >= c.start.size(); }));
  EXPECT_EQ(dev.received(), c.start);

  {
    TQX_ReportDevice reader(usb);
    EXPECT_EQ(reader.FirmwareVersion(), -1);
    std::string version = "\x01";
    ASSERT_EQ(reader.SendCommand(version), QX_No_Err) << version;
    const std::string report = ReadUntil(reader, 0x7001);
    ASSERT_FALSE(report.empty()) << logs.text(0);
    EXPECT_EQ(reader.FirmwareVersion(), c.firmware);
    EXPECT_EQ(reader.VersionSerialNumber(), o.serialNumber);
    EXPECT_EQ(reader.VersionIP(), "192.168.0.5");
    EXPECT_EQ(usb->FirmwareVersionNumber(), c.firmware);
  }
  // An ESP device sent its version when its stream started: the first
  // version command was not sent to it. The version command that follows
  // the hard-feature request is the transport's own (it marks the order of
  // the answers).
  if (esp) {
    EXPECT_TRUE(Eventually([&] { return dev.countCommand(Bytes({0x85, 'E', 'i', 0x05})) == 1; }));
    const auto commands = dev.commands();
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].bytes == Bytes({0x01})) {
        EXPECT_TRUE(i > 0 && commands[i - 1].bytes == Bytes({0x85, 'E', 'i', 0x05})) << "the caller's $01 went";
      }
    }
  } else {
    EXPECT_EQ(dev.countCommand(Bytes({0x01})), 1);
  }

  dev.clearCommands();
  EXPECT_TRUE(usb->ClosePort());
  ASSERT_TRUE(Eventually([&] { return dev.received().size() >= c.stop.size(); }));
  EXPECT_EQ(dev.received(), c.stop);
  EXPECT_EQ(TQX_UsbThreadList::Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    PeersAndModes, UsbVersionRead,
    ::testing::Values(
        VersionCase{"ColdFireStreaming", UsbEmulator::Personality::ColdFire, false, Bytes({0x01, 0xBE}),
                    Bytes({0x02, 0x85, 0x60}), 70},
        VersionCase{"ColdFireTools", UsbEmulator::Personality::ColdFire, true, Bytes({0x02, 0x85, 0x10}),
                    Bytes({0x02, 0x85, 0x11, 0x02, 0x85, 0x60}), 70},
        VersionCase{"EspStreaming", UsbEmulator::Personality::Esp, false,
                    Bytes({0x01, 0xBE, 0x04, 0x85, 'E', 'i', 0x05}),
                    Bytes({0x02, 0x85, 0x28, 0x02, 0x85, 0x60}), 114},
        // In tools mode the hard-feature request follows the start's version
        // report, which only reading brings in.
        VersionCase{"EspTools", UsbEmulator::Personality::Esp, true,
                    Bytes({0x01, 0xBE, 0x02, 0x85, 0x10, 0x04, 0x85, 'E', 'i', 0x05, 0x01, 0x01}),
                    Bytes({0x02, 0x85, 0x11, 0x02, 0x85, 0x28, 0x02, 0x85, 0x60}), 114}),
    [](const auto& info) { return std::string(info.param.name); });
