// Receivers that read in real time: the send time-out ends a stream the
// receiver takes nothing of for that long, never one it takes slowly or
// after a short pause, an hour of archive and live lines alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/wire_constants.h"
#include "library/tcpserver/qx_tcp_server.h"
#include "platform/tcp_client.h"
#include "tests/library/tcpserver/large_transfers.h"
#include "tests/support/data_receiver.h"
#include "tests/support/eventually.h"
#include "tests/support/file_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono;
using testsupport::DataReceiver;
using testsupport::Eventually;

constexpr size_t kMiB = 1u << 20;
const std::string kHour = "20240326_120000";

class PaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    server_ = std::make_unique<TQX_TcpServer>(log_.id());
    const std::string archive = tcpservertest::StartWithArchive(*server_, dir_.path());
    ASSERT_NE(archive, "");
    tcpservertest::WriteLargeHourFile(archive + kHour + ".dat", streamBytes_ / 60);
    hourStream_ = auth() + testsupport::ReadFileBytes(archive + kHour + ".dat");
  }
  void TearDown() override { server_.reset(); }

  static std::string auth() { return std::string(kTcpDataAuthLine) + "\r\n"; }
  // One request for rx on a management connection of its own; the answer.
  std::string ask(const std::string& command, DataReceiver& rx, const std::string& data = std::string()) {
    platform::TcpClient c;
    EXPECT_TRUE(c.connect("127.0.0.1", server_->Port()).ok());
    const std::string request =
        command + " 127.0.0.1:" + std::to_string(rx.port()) + (data.empty() ? "" : " " + data);
    std::string answer;
    EXPECT_TRUE(c.write(request + "\n").ok());
    EXPECT_TRUE(c.readLine(answer, 60000).ok()) << request;
    return answer;
  }
  std::string getHour(DataReceiver& rx) {
    const std::string archive = ask("ARCHIVE", rx, kHour);
    return archive + ";" + ask("GETDATA", rx, kHour);
  }

  // Larger than a connection holds: the server must wait for its receiver,
  // not only fill the socket buffers.
  const size_t streamBytes_ = std::max<size_t>(6 * kMiB, tcpservertest::SocketBuffersMax() + 2 * kMiB);
  testsupport::LogCapture log_;
  testsupport::TempFolder dir_;
  std::unique_ptr<TQX_TcpServer> server_;
  std::string hourStream_;  // what a receiver of the hour gets: the AUTH line, the hour file
};

TEST_F(PaceTest, ReceiversThatReadSlowlyOrPauseGetEverything) {
  struct Row {
    const char* what;
    bool live;  // CONNECT and fed lines, else GETDATA of the hour
    size_t bytesPerSecond;
    int pauseMs;  // once, after the first MiB
  };
  // A receiver that reads slowly keeps its socket buffer small, so the
  // server's writes wait for it, in its pause too.
  const Row rows[] = {
      {"an hour at 0.25 MiB/s", false, kMiB / 4, 0},
      {"an hour at 1 MiB/s with a pause of 0.4 s", false, kMiB, 400},
      {"live lines at 0.25 MiB/s", true, kMiB / 4, 0},
  };
  // Report lines of 4 KiB, as many as the hour has bytes.
  std::vector<std::string> lines;
  std::string liveStream = auth();
  for (size_t i = 0; liveStream.size() < hourStream_.size(); ++i) {
    lines.push_back("01;" + std::to_string(i) + ";" + std::string(4080, static_cast<char>('a' + i % 26)));
    liveStream += lines.back() + "\r\n";
  }
  // The rows run at once, each with its own receiver.
  std::vector<std::unique_ptr<DataReceiver>> receivers;
  for (const Row& row : rows) {
    receivers.push_back(std::make_unique<DataReceiver>());
    DataReceiver& rx = *receivers.back();
    rx.setReadRate(row.bytesPerSecond);
    if (row.pauseMs > 0) rx.pauseAt(kMiB, row.pauseMs);
    if (row.live) {
      ASSERT_EQ(ask("CONNECT", rx), "OK") << row.what;
      ASSERT_TRUE(rx.waitLines(0, 1)) << row.what;
    } else {
      ASSERT_EQ(getHour(rx), "OK;OK") << row.what;
    }
  }
  for (const auto& l : lines) server_->TakeDllData(l);
  const int boundMs = static_cast<int>(hourStream_.size() / (kMiB / 4) * 1000 * 2 + 30000);
  for (size_t i = 0; i < receivers.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    DataReceiver& rx = *receivers[i];
    const std::string& stream = rows[i].live ? liveStream : hourStream_;
    EXPECT_TRUE(Eventually([&] { return rx.closedByPeer(0) || rx.waitBytes(0, stream.size(), 0); }, boundMs));
    EXPECT_EQ(rx.bytes(0).size(), stream.size());
    EXPECT_TRUE(rx.bytes(0) == stream);
    EXPECT_FALSE(rx.closedByPeer(0));
    if (rows[i].pauseMs > 0) std::cout << "the receiver paused " << rx.pausedMs(0) << " ms" << std::endl;
  }
  EXPECT_EQ(log_.count(").WriteLn failed"), 0);
}

// A receiver that stops reading is cut once it has taken nothing for the
// send time-out; the log says why, and it gets no bytes after the cut.
TEST_F(PaceTest, AReceiverThatStopsReadingIsCutAfterTheSendTimeOut) {
  DataReceiver rx;
  // Slowly, so that its socket buffer stays small and the server's writes
  // must wait for it once it stopped.
  rx.setReadRate(kMiB / 4);
  rx.pauseAt(kMiB / 4, -1);
  ASSERT_EQ(getHour(rx), "OK;OK");
  EXPECT_TRUE(Eventually([&] { return log_.count(").WriteLn failed") > 0; }, 60000));
  const auto cut = steady_clock::now();
  rx.setReadRate(0);
  rx.resume();
  const auto resumed = steady_clock::now();
  EXPECT_EQ(log_.count("SocketError=10060 -> No connection to data server"), 1);
  EXPECT_EQ(log_.count(").WriteLn failed: No connection to data server, content=record " + kHour), 1);
  // Its own buffer still took bytes after it stopped: the cut comes at
  // least the time-out after its last read.
  EXPECT_GE(cut - (resumed - milliseconds(rx.pausedMs(0))), milliseconds(kTcpDataSendTimeoutMs));
  std::cout << "cut " << duration_cast<milliseconds>(cut - (resumed - milliseconds(rx.pausedMs(0)))).count()
            << " ms after the receiver's last read" << std::endl;
  ASSERT_TRUE(rx.waitClosed(0, 60000));
  const std::string got = rx.bytes(0);
  EXPECT_GT(got.size(), kMiB / 4);
  EXPECT_LT(got.size(), hourStream_.size());
  EXPECT_TRUE(hourStream_.compare(0, got.size(), got) == 0) << "bytes after the cut";
}

}  // namespace
