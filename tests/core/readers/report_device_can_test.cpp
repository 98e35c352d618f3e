// The CAN device's report reader: legacy frames as on USB, and the serial
// number taken from a version report.
#include <gtest/gtest.h>

#include "core/frames/legacy_frame.h"
#include "core/readers/report_device.h"
#include "tests/support/fake_device.h"
#include "tests/support/frame_builders.h"
#include "tests/support/log_capture.h"

namespace {

TEST(CanReportReader, VersionReportGivesTheDeviceItsSerialNumber) {
  testsupport::LogCapture log;
  auto dev = testsupport::MakeFakeDevice({.logId = log.id(), .devType = QX_CAN_Corva, .peerType = ptColdfire, .open = true});
  TQX_ReportDevice reader(dev);
  std::string data;
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "");
  const struct {
    std::string report;
    uint32_t serial;  // what the device holds afterwards
  } rows[] = {
      {testsupport::LegacyReport(0x0116, std::string(8, '\x22')), 0xFFFFFFFFu},
      {testsupport::LegacyReport(0x7001, "QX VERSION / 2.3 / 1A2B / User1"), 0x1A2Bu},
      // Too few parts, or no hexadecimal number in part 3: left as it is.
      {testsupport::LegacyReport(0x7001, "QX VERSION / 2.3"), 0x1A2Bu},
      {testsupport::LegacyReport(0x7001, "QX VERSION / 2.3 / zz / User1"), 0x1A2Bu},
      {testsupport::LegacyReport(0x7001, "QX VERSION / 2.3 / 00C0FFEE"), 0xC0FFEEu},
  };
  for (const auto& r : rows) {
    dev->feed(testsupport::LegacyFrames({r.report}));
    ASSERT_EQ(reader.DeviceGetReport(data), QX_No_Err);
    EXPECT_EQ(data, r.report);
    EXPECT_EQ(dev->SerialNumberValue(), r.serial);
  }
}

TEST(CanReportReader, AnEspPeerSwitchesToTheEspReader) {
  auto dev = testsupport::MakeFakeDevice({.devType = QX_CAN_Corva, .peerType = ptESP, .open = true});
  TQX_ReportDevice reader(dev);
  EXPECT_EQ(reader.CurrentGetReport(), &TQX_ReportDevice::CANGetReport);
  std::string data;
  reader.DeviceGetReport(data);
  EXPECT_EQ(reader.CurrentGetReport(), &TQX_ReportDevice::GetESPReport);
}

}  // namespace
