// What the data server does in real time: how long a management connection
// may take over a request line, and how soon a sender writes a line queued
// while it was writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/wire_constants.h"
#include "library/tcpserver/qx_tcp_server.h"
#include "platform/tcp_client.h"
#include "tests/support/data_receiver.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono;
using testsupport::Eventually;

class RequestTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    server_ = std::make_unique<TQX_TcpServer>(log_.id());
    ASSERT_EQ(server_->SetStorageRoot(dir_.path()), "");
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<platform::TcpClient> open() {
    auto c = std::make_unique<platform::TcpClient>();
    EXPECT_TRUE(c->connect("127.0.0.1", server_->Port()).ok());
    return c;
  }
  // The server closed c (without an answer): the next read ends.
  static bool closedByServer(platform::TcpClient& c, int timeoutMs) {
    std::string line;
    return c.readLine(line, static_cast<uint32_t>(timeoutMs)).status == platform::IoStatus::Closed && line.empty();
  }
  static std::string answer(platform::TcpClient& c) {
    std::string line;
    EXPECT_TRUE(c.readLine(line, 10000).ok());
    return line;
  }

  testsupport::LogCapture log_;
  testsupport::TempFolder dir_;
  std::unique_ptr<TQX_TcpServer> server_;
};

TEST_F(RequestTimeoutTest, AnUnfinishedRequestLineIsClosedAfterTheDefaultTimeOut) {
  ASSERT_TRUE(server_->StartServer(0));
  const auto start = steady_clock::now();
  auto c = open();
  ASSERT_TRUE(c->write("TRYBABY 127.0.0.1:1").ok());
  EXPECT_TRUE(closedByServer(*c, kTcpRequestTimeoutMs + 20000));
  EXPECT_GE(steady_clock::now() - start, milliseconds(kTcpRequestTimeoutMs));
  EXPECT_EQ(log_.count("TCP-Server.ServerExecute: request line unfinished after 30000 ms, Peer=127.0.0.1:"), 1);
}

TEST_F(RequestTimeoutTest, ALineMustArriveWholeWithinTheTimeOutButMayFollowAnyPause) {
  constexpr uint32_t kTimeoutMs = 2000;
  server_->SetRequestTimeoutMs(kTimeoutMs);
  ASSERT_TRUE(server_->StartServer(0));
  auto silent = open();
  auto partial = open();
  ASSERT_TRUE(partial->write("TRYBA").ok());
  auto paced = open();
  // A line, a pause longer than the time-out, then a line whose two parts
  // come well within the time-out counted from its first byte.
  ASSERT_TRUE(paced->write("TRYBABY 127.0.0.1:1\n").ok());
  EXPECT_EQ(answer(*paced), "Unknown client: 127.0.0.1:1");
  std::this_thread::sleep_for(milliseconds(kTimeoutMs * 3 / 2));
  ASSERT_TRUE(paced->write("TRYBABY 127.0").ok());
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(paced->write(".0.1:2\n").ok());
  EXPECT_EQ(answer(*paced), "Unknown client: 127.0.0.1:2");

  // Nothing at all, or a line never finished: closed without an answer.
  EXPECT_TRUE(closedByServer(*silent, 20000));
  EXPECT_TRUE(closedByServer(*partial, 20000));
  EXPECT_EQ(log_.count("TCP-Server.ServerExecute: empty request, Timeout=True"), 1);
  EXPECT_EQ(log_.count("TCP-Server.ServerExecute: request line unfinished after 2000 ms"), 1);
  ASSERT_TRUE(paced->write("TRYBABY 127.0.0.1:3\n").ok());
  EXPECT_EQ(answer(*paced), "Unknown client: 127.0.0.1:3");
}

// A peer that sends request after request and never reads its answers is
// as idle as one that says nothing: once its answers fill the connection,
// the answer that does not go out ends it after the idle time, and its place
// comes free.
TEST_F(RequestTimeoutTest, APeerThatNeverReadsItsAnswersIsClosedAfterTheIdleTime) {
  constexpr uint32_t kIdleMs = 1000;
  server_->SetIdleTimeoutMs(kIdleMs);
  ASSERT_TRUE(server_->StartServer(0));
  auto c = open();
  // Each answer repeats its request ("ERR unknown request: XXX..."): a few
  // hundred fill the socket buffers.
  const std::string request = std::string(kTcpRequestMaxLineLength / 2, 'X') + "\n";
  std::thread asker([&] {
    for (int i = 0; i < 100000; ++i)
      if (!c->write(request).ok()) return;  // the server closed it, or the test aborts it
  });
  const bool cut =
      // How soon the buffers fill is the machine's pace; the bound is only
      // for a server that never cuts.
      Eventually([&] { return log_.count("TCP-Server.ServerExecute: answer not sent: ") > 0; }, 120000);
  c->abort();
  asker.join();
  ASSERT_TRUE(cut);
  EXPECT_EQ(log_.count("TCP-Server.ServerExecute: answer not sent: No connection to data server"), 1);
  EXPECT_TRUE(
      Eventually([&] { return log_.count("TCP-Server.ServerDisconnect: Disconnect Client-Connection ok") == 1; }));
}

TEST(SenderTiming, ALineQueuedDuringAWriteGoesOutAtOnce) {
  // Each write queues the next line from the sender's own thread; the
  // sender writes it as soon as its write returns, without sleeping first.
  constexpr int kSamples = 200;
  testsupport::LogCapture log;
  testsupport::DataReceiver rx;
  platform::TcpClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", rx.port()).ok());
  std::atomic<TClientThread*> sender{nullptr};
  std::mutex m;
  std::vector<steady_clock::time_point> queued, written;
  TClientThreadOptions options;
  options.beforeWrite = [&](std::string_view) {
    std::lock_guard<std::mutex> lk(m);
    written.push_back(steady_clock::now());
    if (queued.size() < kSamples) {
      queued.push_back(steady_clock::now());
      sender.load()->Send(MakeFedLine("line " + std::to_string(queued.size())));
    }
  };
  auto t = std::make_unique<TClientThread>(log.id(), client, "rx", std::move(options));
  sender = t.get();
  t->Send(MakeFedLine("line 0"));
  ASSERT_TRUE(rx.waitLines(0, kSamples + 1, 60000));
  t.reset();
  std::vector<double> delaysMs;
  for (size_t i = 0; i < queued.size(); ++i)
    delaysMs.push_back(duration<double, std::milli>(written[i + 1] - queued[i]).count());
  std::sort(delaysMs.begin(), delaysMs.end());
  EXPECT_LT(delaysMs[delaysMs.size() / 2], 1.0) << "median delay in ms";
}

}  // namespace
