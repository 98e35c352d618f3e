#pragma once
// A source that serves an archive on loopback: its data server stores under
// a temporary folder, and the test writes the hour files it serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/date_time.h"
#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"
#include "tests/support/temp_folder.h"

namespace sourcetest {

class ArchiveServer {
 public:
  ArchiveServer() {
    EXPECT_EQ(server.SetArchivePath(dir.path()), "");
    EXPECT_TRUE(server.StartTcpServer(port)) << server.GetTcpServerError();
  }
  ~ArchiveServer() { server.StopTcpServer(); }
  // 2024-03-26 12:<minute>:00 UTC.
  static TDateTime At(int minute) { return EncodeDateTime(2024, 3, 26, 12, minute, 0, 0); }
  // The file of the hour 2024-03-26 12:00 (records as stored).
  void WriteHour(const std::string& records) {
    const std::string archive = dir.path() + std::to_string(port) + "/MeasuringData_Archive/";
    std::filesystem::create_directories(archive);
    std::ofstream(archive + "20240326_120000.dat", std::ios::binary) << records;
  }

  testsupport::TempFolder dir;
  TSourceItem server{0, nullptr, true, DefaultSourceDeviceFactory()};
  uint16_t port = 0;
};

}  // namespace sourcetest
