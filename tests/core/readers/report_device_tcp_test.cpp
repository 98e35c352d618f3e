// The TCP archive reader on a fake device: records as the ring holds them,
// the device time they carry, a ring cleared under the reader, and a record
// cut by the end of the archive. (The live reader and both readers against a
// real data server: tests/library/devices/tcp/tcp_device_test.cpp.)
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/readers/report_device.h"
#include "tests/support/fake_device.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::FakeDevice;
using testsupport::HexBytes;
using testsupport::MakeFakeDevice;

class ArchiveReader : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = MakeFakeDevice({.logId = log.id(), .devType = QX_TCP_Archive, .open = true});
    reader = std::make_unique<TQX_ReportDevice>(dev);
  }
  testsupport::LogCapture log;
  std::shared_ptr<FakeDevice> dev;
  std::unique_ptr<TQX_ReportDevice> reader;
};

TEST_F(ArchiveReader, RecordsGiveTheirReportAndTheDeviceTime) {
  struct Row {
    const char* name;
    const char* record;
    const char* report;
    int64_t deviceMs;
  };
  const Row rows[] = {
      {"one byte, no code", "01 70", "70", -1},
      {"time stamp cut short", "03 70 16 00", "70 16 00", -1},
      {"100 ms time stamp", "06 70 16 00 00 00 05", "70 16 00 00 00 05", 500},
      {"second time stamp", "06 70 15 00 00 00 02", "70 15 00 00 00 02", 2000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    dev->feed(HexBytes(row.record) + HexBytes("01 55"));
    std::string data;
    EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
    EXPECT_EQ(data, HexBytes(row.report));
    EXPECT_EQ(reader->DeviceMs(), row.deviceMs);
    EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);  // the record behind it
    EXPECT_EQ(data, "\x55");
    EXPECT_EQ(dev->GetBufferAmount(), 0u);
  }
}

// Consumed before anything is taken from it: a ring cleared between the peek
// and the confirm delivers nothing and leaves the device time alone.
TEST_F(ArchiveReader, RingClearedBetweenPeekAndConfirmDeliversNothing) {
  dev->feed(HexBytes("06 70 16 00 00 00 05"));
  dev->setConfirmHook([](FakeDevice& d) {
    d.ReceiveBuffer().Clear();
    d.feed(HexBytes("06 70 16 00 00 00 09"));
  });
  std::string data;
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(reader->DeviceMs(), -1);
  EXPECT_EQ(log.count(".TCPArchiveGetReport confirmPeekedData failed!"), 1);
  EXPECT_TRUE(dev->ReceiveBufferCleared());
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, HexBytes("70 16 00 00 00 09"));
  EXPECT_EQ(reader->DeviceMs(), 900);
}

// A record whose tail is still on its way waits for it; once the device
// knows the archive is over, no tail comes: the cut record is dropped and the
// end reaches the caller. Any other error leaves the record waiting.
TEST_F(ArchiveReader, ARecordCutByTheEndOfTheArchiveIsDropped) {
  struct Row {
    const char* name;
    TQX_Result error;
    std::string text;
    bool dropped;
  };
  const Row rows[] = {
      {"end of the archive", QX_Err_EndOfFile, "End of archive data", true},
      {"transfer interrupted", QX_Err_DataTransferInterrupted, "TcpReceiver data transfer interrupted. Please wait...",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    log.mark();
    dev->feed(HexBytes("02 61 62 05 63 64"));
    std::string data;
    EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
    EXPECT_EQ(data, "ab");
    EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);  // not yet
    EXPECT_EQ(data, "");
    EXPECT_EQ(dev->GetBufferAmount(), 3u);
    dev->SetError(row.error, row.text);
    EXPECT_EQ(reader->DeviceGetReport(data), row.error);
    EXPECT_EQ(data, row.text);
    EXPECT_EQ(dev->GetBufferAmount(), row.dropped ? 0u : 3u);
    EXPECT_EQ(log.count(".TCPArchiveGetReport: end of archive, cut record dropped (3 of 6 bytes): 056364"),
              row.dropped ? 1 : 0);
  }
}

}  // namespace
