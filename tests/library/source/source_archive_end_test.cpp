// An archive source on loopback: the end of the archive reaches the caller
// as an error line, once, and the source is closed afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/archive/store_data_record.h"
#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"
#include "library/tcpreceiver/tcp_receiver.h"
#include "tests/library/source/archive_server.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace {

using testsupport::Eventually;

class ArchiveSource : public ::testing::TestWithParam<std::tuple<bool, const char*>> {};

TEST_P(ArchiveSource, TheEndOfTheArchiveReachesTheCaller) {
  const auto [blocking, times] = GetParam();
  testsupport::ScopedFakeClock clk;
  sourcetest::ArchiveServer archive;
  const uint16_t port = archive.port;
  auto t = sourcetest::ArchiveServer::At;
  std::vector<std::string> texts;
  std::string data;
  for (int i = 0; i < 20; ++i) {
    texts.push_back("archived " + std::to_string(i));
    const std::string report = std::string("\x7F\x51", 2) + texts.back();
    data += static_cast<char>(report.size()) + report;
  }
  // A record beyond the end time ends the archive; its data is dropped.
  // With the end at 13:00 it comes from the silence after the last hour.
  const std::string late = std::string(1, 10) + std::string("\x7F\x51", 2) + "too late";
  archive.WriteHour(StoreDataRecordToBytes({t(0), t(1), data}) +
             (std::string(times).ends_with("123000") ? StoreDataRecordToBytes({t(45), t(46), late}) : ""));

  TSourceItem client{1, nullptr, true, DefaultSourceDeviceFactory()};
  ASSERT_EQ(client.OpenConnection(255, "ARCHIVE:127.0.0.1", std::to_string(port) + " " + times, blocking, false),
            QX_No_Err)
      << client.ErrorMessage();
  std::vector<std::string> lines;
  TQX_Result end = QX_No_Err;
  std::string endText;
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 100; ++i) {
      TGetReportItem item;
      client.GetReport(item);
      if (item.qxRes != QX_No_Err) {
        end = item.qxRes;
        endText = item.report;
        return true;
      }
      if (item.report.empty()) break;
      lines.push_back(item.report);
    }
    // Silence after everything arrived is how the receiver knows the end.
    if (lines.size() >= texts.size()) clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
    return false;
  }, 20000)) << lines.size();
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_NE(lines[i].find(texts[i]), std::string::npos) << lines[i];
  EXPECT_EQ(end, QX_Err_EndOfFile);
  EXPECT_EQ(endText, "End of archive data");
  // Once; then the closed source has nothing more.
  TGetReportItem item;
  client.GetReport(item);
  EXPECT_EQ(item.qxRes, QX_No_Err);
  EXPECT_EQ(item.report, "");
  client.CloseConnection();
}

INSTANTIATE_TEST_SUITE_P(BlockingAndEndTime, ArchiveSource,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values("20240326_120000;20240326_130000", "20240326_120000;20240326_123000")));

}  // namespace
