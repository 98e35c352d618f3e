// The ESP reader on the stream the emulated USB device sends, as each
// firmware generation sends it: below 114 measurement frames only, whose
// FPGA stamps the reader makes the 100 ms time stamps from (ahead of the
// measurement up to firmware 110; after it above, where the device stamps
// the end of its interval); from 114 on the device's own counter frames.
#include <gtest/gtest.h>

#include <vector>

#include "core/byte_string.h"
#include "core/readers/report_device.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::Eventually;
using testsupport::UsbEmulator;

namespace {

// The reports that follow the version report, n of them (fewer when they
// do not come).
std::vector<std::string> StreamReports(TQX_ReportDevice& reader, size_t n) {
  std::vector<std::string> reports;
  bool version = false;
  Eventually([&] {
    std::string data;
    EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err) << data;
    if (data.empty()) return false;
    if (version)
      reports.push_back(data);
    else
      version = ReportCode(data) == 0x7001;
    return reports.size() >= n;
  });
  return reports;
}

struct StreamCase {
  const char* name;
  int firmware;
  // What follows the version: 'T' the time stamp of the next 100 ms, 'M' a
  // measurement, repeated.
  std::string pattern;
};

class EspStreamShape : public ::testing::TestWithParam<StreamCase> {
 protected:
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
};

TEST_P(EspStreamShape, TheReaderDeliversATimeStampForEvery100Ms) {
  const StreamCase& c = GetParam();
  UsbEmulator dev({.personality = UsbEmulator::Personality::Esp, .firmwareVersion = c.firmware, .dataIntervalMs = 20});
  auto usb = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  {
    TQX_ReportDevice reader(usb);
    const std::vector<std::string> reports = StreamReports(reader, 3 * c.pattern.size());
    ASSERT_EQ(reports.size(), 3 * c.pattern.size()) << logs.text(0);
    uint32_t stamp = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string& r = reports[i];
      if (c.pattern[i % c.pattern.size()] == 'M') {
        EXPECT_EQ(ReportCode(r), 0x1600) << AnsiToHex(r);
        continue;
      }
      ASSERT_EQ(r.size(), 6u);
      ASSERT_EQ(ReportCode(r), 0x7016);
      const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(r[2])) << 24 |
                         static_cast<uint32_t>(static_cast<uint8_t>(r[3])) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(r[4])) << 8 | static_cast<uint8_t>(r[5]);
      EXPECT_EQ(n, ++stamp);
    }
    EXPECT_FALSE(logs.has("FPGA time Error"));
  }
  usb->ClosePort();
}

INSTANTIATE_TEST_SUITE_P(Firmware, EspStreamShape,
                         ::testing::Values(StreamCase{"Fw110StampsTheIntervalStart", 110, "TM"},
                                           StreamCase{"Fw113StampsTheIntervalEnd", 113, "MT"},
                                           StreamCase{"Fw114SendsItsOwnTimeStamps", 114, "T"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
