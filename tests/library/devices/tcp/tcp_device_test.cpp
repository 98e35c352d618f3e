// The TCP-fed device and its two report readers: ring content, de-framing,
// resynchronisation, and the device fed by a data server on loopback.
#include "library/devices/tcp/tcp_device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/readers/report_device.h"
#include "library/archive/store_data_record.h"
#include "library/tcpserver/qx_tcp_server.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_data_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

using testsupport::Eventually;

std::shared_ptr<TQX_TcpDevice> liveDevice(int logId, uint16_t port = 1) {
  return std::make_shared<TQX_TcpDevice>(logId, 0, nullptr, false, "127.0.0.1", port);
}

std::shared_ptr<TQX_TcpDevice> archiveDevice(int logId, uint16_t port = 1, TDateTime start = {}, TDateTime end = {}) {
  return TQX_TcpDevice::CreateArchive(logId, 0, nullptr, false, "127.0.0.1", port, start, end);
}

// Every report the reader gives until it has nothing more.
std::vector<std::string> readAll(TQX_ReportDevice& rd) {
  std::vector<std::string> out;
  for (int guard = 0; guard < 10000; ++guard) {
    std::string d;
    const TQX_Result r = rd.DeviceGetReport(d);
    if (r == QX_No_Err && d.empty()) break;
    out.push_back(r == QX_No_Err ? d : "error " + std::to_string(r) + ": " + d);
  }
  return out;
}

TEST(TcpDevice, LiveLinesComeBackWhole) {
  testsupport::LogCapture log;
  auto dev = liveDevice(log.id());
  EXPECT_EQ(TQX_TcpDevice::LiveItem("12:34:56"), std::string("\x01" "8" "\x02" "12:34:56"));
  TQX_ReportDevice rd(dev);
  const std::string long300(300, 'L');
  for (const std::string& line : {std::string("0100;1"), std::string("12:34:56"), long300})
    dev->ReceiverCallBack(line);
  EXPECT_EQ(readAll(rd), (std::vector<std::string>{"0100;1", "12:34:56", long300}));
}

// An item shorter than the 8-byte head peek is whole once it is in the ring:
// the last line of a burst comes out at once, not when the next one arrives.
TEST(TcpDevice, ShortLiveLinesComeOutAtOnce) {
  testsupport::LogCapture log;
  for (size_t len = 0; len <= 5; ++len) {
    SCOPED_TRACE("line of " + std::to_string(len) + " characters");
    auto dev = liveDevice(log.id());
    TQX_ReportDevice rd(dev);
    const std::string line(len, 'A');
    // An empty line cannot come through the callback (empty means an error).
    ASSERT_TRUE(dev->ReceiveBuffer().WriteAnsiString(TQX_TcpDevice::LiveItem(line)));
    std::string d = "unset";
    EXPECT_EQ(rd.DeviceGetReport(d), QX_No_Err);
    EXPECT_EQ(d, line);
    EXPECT_EQ(dev->GetBufferAmount(), 0u);
  }
  auto dev = liveDevice(log.id());
  TQX_ReportDevice rd(dev);
  dev->ReceiverCallBack("0AAAA");
  dev->ReceiverCallBack("0BBB");
  EXPECT_EQ(readAll(rd), (std::vector<std::string>{"0AAAA", "0BBB"}));
  dev->ReceiverCallBack("A");
  EXPECT_EQ(readAll(rd), std::vector<std::string>{"A"});
}

TEST(TcpDevice, ABrokenHeadIsReportedAndSkipped) {
  testsupport::LogCapture log;
  struct Case {
    const char* name;
    std::string junk;
  };
  const Case cases[] = {
      {"no start byte", "garbage!"},
      {"no end of head", std::string("\x01") + "1234567890"},
      {"length not a number", std::string("\x01") + "1x" + "\x02" + "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = liveDevice(log.id());
    TQX_ReportDevice rd(dev);
    dev->ReceiveBuffer().WriteAnsiString(c.junk + TQX_TcpDevice::LiveItem("0100;good"));
    std::string d;
    EXPECT_EQ(rd.DeviceGetReport(d), QX_Err_BadFormat);
    EXPECT_EQ(d.rfind("GetReport: Format error, no TCP string: ", 0), 0u);
    EXPECT_EQ(readAll(rd), std::vector<std::string>{"0100;good"});
  }
}

TEST(TcpDevice, ArchiveReportsSplitAcrossChunksWaitForTheirTail) {
  testsupport::LogCapture log;
  auto dev = archiveDevice(log.id());
  EXPECT_EQ(dev->SerialNumberValue(), 0xFFFFFFFFu);
  TQX_ReportDevice rd(dev);
  const std::string stream = std::string("\x05") + "hello" + "\x03" + "abc";
  dev->ReceiverCallBack(stream.substr(0, 8));  // the second report is cut
  std::string d;
  EXPECT_EQ(rd.DeviceGetReport(d), QX_No_Err);
  EXPECT_EQ(d, "hello");
  EXPECT_EQ(rd.DeviceGetReport(d), QX_No_Err);  // not yet, and no format error
  EXPECT_EQ(d, "");
  dev->ReceiverCallBack(stream.substr(8));
  EXPECT_EQ(rd.DeviceGetReport(d), QX_No_Err);
  EXPECT_EQ(d, "abc");
}

TEST(TcpDevice, SerialNumbersCountUpAndCommandsAreDropped) {
  testsupport::LogCapture log;
  auto a = liveDevice(log.id());
  auto b = liveDevice(log.id());
  EXPECT_GE(a->SerialNumberValue(), 0x12000001u);
  EXPECT_EQ(b->SerialNumberValue(), a->SerialNumberValue() + 1);
  TQX_ReportDevice rd(a);
  std::string cmd("\x81\x01", 2);
  EXPECT_EQ(rd.SendCommand(cmd), QX_No_Err);
  EXPECT_EQ(log.count("TcpDevice do not send cmd to TCP server: 8101"), 1);
}

TEST(TcpDevice, AFullRingIsClearedForTheNewItem) {
  testsupport::LogCapture log;
  auto dev = archiveDevice(log.id());
  const std::string big(600 * 1024, 'B');
  dev->ReceiverCallBack(big);
  dev->ReceiverCallBack(big);  // does not fit any more
  EXPECT_EQ(dev->GetError().Code, QX_Err_ReceiveBufferOverflow);
  EXPECT_EQ(dev->GetError().Message, "TcpDevice: Receive buffer overflow, buffer cleared");
  EXPECT_EQ(dev->GetBufferAmount(), big.size());
}

class TcpDeviceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TQX_TcpServer>(serverLog_.id());
    ASSERT_EQ(server_->SetStorageRoot(dir_.path()), "");
    ASSERT_TRUE(server_->StartServer(0));
  }
  // Minutes of the archive hour 2024-03-26 12:00.
  static TDateTime At(int minute) { return EncodeDateTime(2024, 3, 26, 12, minute, 0, 0); }
  // Reports "rep<first>".."rep<first + n - 1>", appended to data as archive records.
  static std::vector<std::string> ArchiveReports(int first, int n, std::string& data) {
    std::vector<std::string> reports;
    for (int i = first; i < first + n; ++i) {
      reports.push_back("rep" + std::to_string(i));
      data += static_cast<char>(reports.back().size()) + reports.back();
    }
    return reports;
  }
  // The server's archive file of that hour (or of the hour stamp names).
  void WriteArchiveHour(const std::string& records, const std::string& stamp = "20240326_120000") {
    const std::string archive = dir_.path() + std::to_string(server_->Port()) + "/MeasuringData_Archive/";
    std::filesystem::create_directories(archive);
    std::ofstream(archive + stamp + ".dat", std::ios::binary) << records;
  }
  // The records of data, then one beyond the end time of 12:30 that tells
  // the receiver the archive is over.
  void WriteArchiveEndingAt30(const std::string& data) {
    WriteArchiveHour(StoreDataRecordToBytes({At(0), At(1), data}) +
                     StoreDataRecordToBytes({At(45), At(46), "\x04late"}));
  }
  // Opens dev and reads its reports into got until a read gives an error:
  // its code comes back, its text in text. between runs after each round of
  // reads that found nothing more.
  static TQX_Result ReadToTheError(const std::shared_ptr<TQX_TcpDevice>& dev, std::vector<std::string>& got,
                                   std::string& text, const std::function<void()>& between = {}) {
    std::string err;
    EXPECT_TRUE(dev->OpenPort(err)) << err;
    TQX_ReportDevice rd(dev);
    TQX_Result r = QX_No_Err;
    EXPECT_TRUE(Eventually([&] {
      while ((r = rd.DeviceGetReport(text)) == QX_No_Err && !text.empty()) got.push_back(text);
      if (r != QX_No_Err) return true;
      if (between) between();
      return false;
    }, 30000)) << got.size();
    return r;
  }
  // Declared after a test's own fake clock: the server and its threads end
  // before the clock goes, since they log, and a log line reads the clock.
  struct StopServerBeforeTheClock {
    std::unique_ptr<TQX_TcpServer>& server;
    ~StopServerBeforeTheClock() { server.reset(); }
  };
  testsupport::LogCapture log_, serverLog_;
  testsupport::TempFolder dir_;
  std::unique_ptr<TQX_TcpServer> server_;
};

TEST_F(TcpDeviceServerTest, LiveLinesOfTheServerReachTheReader) {
  auto dev = liveDevice(log_.id(), server_->Port());
  std::string err;
  ASSERT_TRUE(dev->OpenPort(err)) << err;
  ASSERT_TRUE(Eventually([&] { return server_->GetClientCount() == 1; }));
  TQX_ReportDevice rd(dev);
  for (int i = 0; i < 20; ++i) server_->TakeDllData("0100;" + std::to_string(i));
  std::vector<std::string> got;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : readAll(rd)) got.push_back(r);
    return got.size() >= 20;
  }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], "0100;" + std::to_string(i));
  std::string app = "note";
  EXPECT_EQ(dev->SendAppData(app), QX_No_Err);
  EXPECT_EQ(server_->GetAppData(), "note");
  EXPECT_TRUE(dev->ClosePort());
  EXPECT_EQ(server_->GetClientCount(), 0);
}

// A consumer that reads on after the server went away hears it on every
// read; the log says it once.
TEST_F(TcpDeviceServerTest, ReadingOnAfterTheServerWentAwayGrowsTheLogOnce) {
  testsupport::ScopedFakeClock clk;
  StopServerBeforeTheClock stopFirst{server_};
  auto dev = liveDevice(log_.id(), server_->Port());
  std::string err;
  ASSERT_TRUE(dev->OpenPort(err)) << err;
  ASSERT_TRUE(Eventually([&] { return server_->GetClientCount() == 1; }));
  server_->StopServer();
  ASSERT_TRUE(Eventually([&] {
    clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
    return dev->CheckDeviceClosed();
  }));
  EXPECT_FALSE(dev->PortIsOpened());
  log_.mark();
  for (int i = 0; i < 1000; ++i) {
    clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);  // each read finds the silence anew
    EXPECT_TRUE(dev->CheckDeviceClosed());
    dev->QuitError();
  }
  EXPECT_FALSE(dev->PortIsOpened());
  EXPECT_LE(log_.texts().size(), 4u) << ::testing::PrintToString(log_.texts());
}

// The data connection of an open port closes while the device is freed and
// tells the device so: the device is still whole when it hears it.
TEST_F(TcpDeviceServerTest, AnOpenDeviceCanBeFreed) {
  auto dev = liveDevice(log_.id(), server_->Port());
  std::string err;
  ASSERT_TRUE(dev->OpenPort(err)) << err;
  ASSERT_TRUE(Eventually([&] { return server_->GetClientCount() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    server_->TakeDllData("0100;1");
    return dev->GetBufferAmount() > 0;
  }));
  log_.mark();
  dev.reset();
  EXPECT_EQ(log_.count("TcpDevice.ReceiverCallBack (QX_Err_ServerDown): TCP-Server has closed"), 1);
}

TEST_F(TcpDeviceServerTest, OpeningWithoutServerFailsWithItsText) {
  auto dev = liveDevice(log_.id(), 1);
  std::string err;
  EXPECT_FALSE(dev->OpenPort(err));
  EXPECT_EQ(err, "No connection to TCP-Server");
  EXPECT_EQ(dev->GetError().Code, QX_Err_ConnectFailed);
}

TEST_F(TcpDeviceServerTest, AnArchiveHourIsReplayedToItsEnd) {
  testsupport::ScopedFakeClock clk;
  StopServerBeforeTheClock stopFirst{server_};
  std::string data1, data2;
  std::vector<std::string> reports = ArchiveReports(0, 150, data1);
  for (const std::string& rep : ArchiveReports(150, 150, data2)) reports.push_back(rep);
  WriteArchiveHour(StoreDataRecordToBytes({At(0), At(1), data1}) + StoreDataRecordToBytes({At(1), At(2), data2}));
  auto dev = archiveDevice(log_.id(), server_->Port(), At(0), EncodeDateTime(2024, 3, 26, 13, 0, 0, 0));
  std::string err;
  ASSERT_TRUE(dev->OpenPort(err)) << err;
  TQX_ReportDevice rd(dev);
  std::vector<std::string> got;
  bool closed = false;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : readAll(rd)) got.push_back(r);
    if (got.size() >= reports.size()) clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
    closed = dev->CheckDeviceClosed();
    return closed;
  }, 30000));
  EXPECT_EQ(got, reports);
  EXPECT_EQ(dev->GetError().Code, QX_Err_EndOfFile);
  EXPECT_EQ(dev->GetError().Message, "End of archive data");
  EXPECT_FALSE(dev->PortIsOpened());
}

// The end of the archive can be known while its last reports still wait in
// the ring (a reader found the ring empty just before they came): the
// reports go first, and the end comes with the read that finds nothing.
TEST_F(TcpDeviceServerTest, TheEndOfTheArchiveWaitsForTheReportsInTheRing) {
  std::string data;
  const std::vector<std::string> reports = ArchiveReports(0, 20, data);
  WriteArchiveEndingAt30(data);
  auto dev = archiveDevice(log_.id(), server_->Port(), At(0), At(30));
  std::string err;
  ASSERT_TRUE(dev->OpenPort(err)) << err;
  ASSERT_TRUE(Eventually([&] {
    return dev->Receiver().CheckDataTransferInterrupted() && dev->Receiver().ErrorCode() == QX_Err_EndOfFile;
  }));
  ASSERT_EQ(dev->GetBufferAmount(), data.size());
  EXPECT_FALSE(dev->CheckDeviceClosed());
  EXPECT_TRUE(dev->PortIsOpened());
  TQX_ReportDevice rd(dev);
  std::vector<std::string> got;
  std::string d;
  TQX_Result r;
  while ((r = rd.DeviceGetReport(d)) == QX_No_Err && !d.empty() && got.size() < reports.size()) got.push_back(d);
  EXPECT_EQ(got, reports);
  EXPECT_EQ(r, QX_Err_EndOfFile);
  EXPECT_EQ(d, "End of archive data");
  EXPECT_FALSE(dev->PortIsOpened());
  // A caller that reads on hears the end again, and the log does not grow.
  const int lines = log_.count("");
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(rd.DeviceGetReport(d), QX_Err_EndOfFile);
    ASSERT_EQ(d, "End of archive data");
  }
  EXPECT_EQ(log_.count(""), lines);
}

// An archive file whose last record is cut: the whole reports come, the cut
// one is dropped, and the end still comes, once, with the port closed.
TEST_F(TcpDeviceServerTest, AnArchiveWhoseLastRecordIsCutEnds) {
  std::string data;
  const std::vector<std::string> reports = ArchiveReports(0, 5, data);
  WriteArchiveEndingAt30(data + "\x09" + "cut");
  auto dev = archiveDevice(log_.id(), server_->Port(), At(0), At(30));
  std::vector<std::string> got;
  std::string d;
  const TQX_Result r = ReadToTheError(dev, got, d);
  EXPECT_EQ(got, reports);
  EXPECT_EQ(r, QX_Err_EndOfFile);
  EXPECT_EQ(d, "End of archive data");
  EXPECT_EQ(log_.count("cut record dropped (4 of 10 bytes)"), 1);
  EXPECT_EQ(dev->GetBufferAmount(), 0u);
  EXPECT_FALSE(dev->PortIsOpened());
}

// An hour the server cannot send (its file is damaged) ends the replay in
// the server's refusal, after the reports of the hours before it: never as
// the end of the archive.
TEST_F(TcpDeviceServerTest, AnHourTheServerCannotSendEndsTheReplayInItsRefusal) {
  testsupport::ScopedFakeClock clk;
  StopServerBeforeTheClock stopFirst{server_};
  std::string data;
  const std::vector<std::string> reports = ArchiveReports(0, 20, data);
  const TDateTime at13 = EncodeDateTime(2024, 3, 26, 13, 0, 0, 0);
  WriteArchiveHour(StoreDataRecordToBytes({At(0), At(1), data}));
  WriteArchiveHour(StoreDataRecordHeader(at13, at13, 100) + "cut", "20240326_130000");
  auto dev = archiveDevice(log_.id(), server_->Port(), At(0), EncodeDateTime(2024, 3, 26, 13, 30, 0, 0));
  std::vector<std::string> got;
  std::string d;
  // Once every report came, the silence that tells the refusal.
  const TQX_Result r = ReadToTheError(dev, got, d, [&] {
    if (got.size() >= reports.size()) clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
  });
  EXPECT_EQ(got, reports);
  EXPECT_EQ(r, QX_Err_RequestDenied);
  const std::string refusal = "Request GETDATA " + dev->DataServerIPAndPort() +
                              " 20240326_130000 failed: ERR sending archive data failed: 20240326_130000.dat: ";
  EXPECT_EQ(d.substr(0, refusal.size()), refusal) << d;
  EXPECT_FALSE(dev->PortIsOpened());
}

// The server closes the data connection while the device's open finishes:
// after its identification line and before its "OK" to CONNECT or ARCHIVE,
// or before its identification line (before or after that "OK"). The open
// stands, and the close is the device's error, told at the first read.
TEST(TcpDevicePeer, ADataConnectionClosedWhileTheOpenFinishesIsTheDevicesError) {
  struct Case {
    const char* name;
    bool identified;   // the server connects back and identifies itself first
    bool beforeTheOk;  // closed before the server answers
  };
  const Case cases[] = {
      {"identified, closed before the OK", true, true},
      {"unidentified, closed before the OK", false, true},
      {"unidentified, closed after the OK", false, false},
  };
  for (const bool archive : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(archive ? "archive, " : "live, ") + c.name);
      testsupport::LogCapture log;
      testsupport::FakeDataServer::Options options;
      options.connectBack = c.identified;
      testsupport::FakeDataServer peer(options);
      auto closeTheDataConnection = [&] {
        if (!c.identified) {
          EXPECT_TRUE(peer.openDataConnection());
        }
        peer.closeDataConnection();
        EXPECT_TRUE(Eventually(
            [&] { return log.count("TcpDevice.ReceiverCallBack (QX_Err_ServerDown): TCP-Server has closed") == 1; }));
      };
      if (c.beforeTheOk) {
        peer.setAnswerHook([&](const std::string& request, std::string&) {
          if (request.rfind("CONNECT", 0) == 0 || request.rfind("ARCHIVE", 0) == 0) closeTheDataConnection();
        });
      }
      auto dev = archive ? archiveDevice(log.id(), peer.port(), EncodeDateTime(2024, 3, 26, 12, 0, 0, 0),
                                         EncodeDateTime(2024, 3, 26, 13, 0, 0, 0))
                         : liveDevice(log.id(), peer.port());
      std::string err;
      ASSERT_TRUE(dev->OpenPort(err)) << err;
      if (!c.beforeTheOk) closeTheDataConnection();
      TQX_ReportDevice rd(dev);
      std::string d;
      EXPECT_EQ(rd.DeviceGetReport(d), QX_Err_ServerDown);
      EXPECT_EQ(d, "TCP-Server has closed");
      dev->ClosePort();
    }
  }
}

TEST_F(TcpDeviceServerTest, WithoutAQueueALaggingConsumerOverflowsTheRing) {
  WriteArchiveHour(StoreDataRecordToBytes({At(0), At(1), std::string(1500000, 'a')}));
  auto dev = archiveDevice(log_.id(), server_->Port(), At(0));
  dev->Receiver().SetArchiveQueueLimit(0);
  std::string err;
  ASSERT_TRUE(dev->OpenPort(err)) << err;
  // 1.5 MB through the server and the reader: a bound for the thread build on
  // a loaded machine.
  ASSERT_TRUE(Eventually([&] {
    dev->Receiver().CheckDataTransferInterrupted();  // sends GETDATA once identified
    return dev->GetError().Code == QX_Err_ReceiveBufferOverflow;
  }, 60000));
  EXPECT_TRUE(dev->ReceiveBuffer().BufferCleared());
  dev->ClosePort();
}

}  // namespace
