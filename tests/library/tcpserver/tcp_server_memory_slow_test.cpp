// The memory the data server takes to send an hour of archive: receivers
// that ask for a large hour and never read must not make it hold the hour.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/wire_constants.h"
#include "library/tcpserver/qx_tcp_server.h"
#include "platform/tcp_client.h"
#include "tests/library/tcpserver/large_transfers.h"
#include "tests/support/data_receiver.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_folder.h"

namespace {

// Eight receivers ask at once for an hour of 64 MiB and never read: the
// server's peak memory grows by far less than one hour, let alone eight.
TEST(ArchiveMemory, EightGetDataOfALargeHourForReceiversThatNeverReadTakeLittleMemory) {
  constexpr int kRequests = 8;
  constexpr size_t kRecordBytes = (64u << 20) / 60;
  // A few MiB per request at most, whatever the size of the hour.
  constexpr long kBoundKiB = 32 * 1024;
  testsupport::LogCapture log;
  testsupport::TempFolder dir;
  auto server = std::make_unique<TQX_TcpServer>(log.id());
  const std::string archive = tcpservertest::StartWithArchive(*server, dir.path());
  ASSERT_NE(archive, "");
  tcpservertest::WriteLargeHourFile(archive + "20240326_120000.dat", kRecordBytes);

  std::vector<std::unique_ptr<testsupport::DataReceiver>> receivers;
  platform::TcpClient mgmt;
  ASSERT_TRUE(mgmt.connect("127.0.0.1", server->Port()).ok());
  auto ask = [](platform::TcpClient& c, const std::string& request) {
    std::string line;
    EXPECT_TRUE(c.write(request + "\n").ok());
    EXPECT_TRUE(c.readLine(line, 60000).ok()) << request;
    return line;
  };
  auto address = [&](int i) { return "127.0.0.1:" + std::to_string(receivers[static_cast<size_t>(i)]->port()); };
  for (int i = 0; i < kRequests; ++i) {
    receivers.push_back(std::make_unique<testsupport::DataReceiver>());
    receivers.back()->pause();
    ASSERT_EQ(ask(mgmt, "ARCHIVE " + address(i) + " 20240326_120000"), "OK");
  }

  ASSERT_TRUE(testsupport::ResetPeakResident());
  const long before = testsupport::ResidentKiB();
  std::vector<std::string> answers(kRequests);
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i)
    requests.emplace_back([&, i] {
      platform::TcpClient c;
      EXPECT_TRUE(c.connect("127.0.0.1", server->Port()).ok());
      answers[static_cast<size_t>(i)] = ask(c, "GETDATA " + address(i) + " 20240326_120000");
    });
  for (auto& t : requests) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "OK");
  // Each sender writes until its receiver's socket is full, then its send
  // time-out ends the connection. The log is read every 0.1 s: under the
  // address sanitizer what each read frees stays resident for a while and
  // would count as the server's.
  EXPECT_TRUE(testsupport::Eventually([&] { return log.count(").WriteLn failed: ") == kRequests; }, 60000, 100));
  const long grownKiB = testsupport::PeakResidentKiB() - before;
  std::cout << "peak resident memory grew by " << grownKiB / 1024 << " MiB" << std::endl;
  EXPECT_LT(grownKiB, kBoundKiB);
  for (auto& rx : receivers) rx->resume();
  server.reset();
}

}  // namespace
