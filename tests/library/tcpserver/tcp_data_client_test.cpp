// The data server's sender threads against a plain-socket receiver: what a
// sender writes without being asked again, and what it no longer writes once
// its connection failed or its client is stopped.
#include "library/tcpserver/tcp_data_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/library/tcpserver/large_transfers.h"
#include "tests/support/data_receiver.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::DataReceiver;
using testsupport::Eventually;

// Lines of 4 KiB, twice what the socket buffers can hold (16 MiB at least):
// a receiver that does not read stalls the sender that writes them.
std::vector<std::string> bulkLines() {
  const size_t count = std::max<size_t>(16u << 20, 2 * tcpservertest::SocketBuffersMax()) / 4096;
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) lines.push_back(std::string(4094, static_cast<char>('a' + i % 26)));
  return lines;
}

std::string asStream(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    ASSERT_TRUE(client_.connect("127.0.0.1", rx_.port()).ok());
  }
  // A sender on client_ that only its own wake-up moves: it never looks at
  // its queue by itself. The bulk waits whole, beyond the default bound.
  std::unique_ptr<TClientThread> makeSender(TClientThreadOptions options = {}) {
    options.wakeMs = platform::kWaitForever;
    options.maxQueueBytes = SIZE_MAX;
    return std::make_unique<TClientThread>(log_.id(), client_, "127.0.0.1:" + std::to_string(rx_.port()),
                                           std::move(options));
  }

  testsupport::LogCapture log_;
  DataReceiver rx_;
  platform::TcpClient client_;
};

TEST_F(SenderTest, ALineQueuedWhileTheSenderWritesGoesOutWithoutAnotherSend) {
  std::atomic<TClientThread*> sender{nullptr};
  std::atomic<int> writes{0};
  TClientThreadOptions options;
  // Queued from the sender's own thread while it writes its first batch:
  // nobody wakes it for this line.
  options.beforeWrite = [&](std::string_view) {
    if (writes.fetch_add(1) == 0) sender.load()->Send(MakeFedLine("tail"));
  };
  auto t = makeSender(std::move(options));
  sender = t.get();
  t->Send(MakeFedLine("first"));
  ASSERT_TRUE(rx_.waitLines(0, 2));
  EXPECT_EQ(rx_.lines(0), (std::vector<std::string>{"first", "tail"}));
}

TEST_F(SenderTest, WhatTheConnectionDoesNotTakeAtOnceTheSenderWritesInOrder) {
  // WriteNow writes on the caller's thread as far as the stalled receiver's
  // socket takes it; the rest, and what was queued meanwhile, the sender
  // writes behind it once the receiver reads again.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<TClientThread*> sender{nullptr};
  std::vector<std::string> lines = bulkLines();
  std::mutex m;
  std::vector<bool> onCaller;  // per write: on the caller's thread
  TClientThreadOptions options;
  options.beforeWrite = [&](std::string_view) {
    std::lock_guard<std::mutex> lk(m);
    onCaller.push_back(std::this_thread::get_id() == caller);
    if (onCaller.size() == 1)  // queued while WriteNow writes
      for (const char* l : {"during 1", "during 2"}) sender.load()->Send(MakeFedLine(l));
  };
  auto t = makeSender(std::move(options));
  sender = t.get();
  // An empty line (nothing to write) until the sender is seen idle: then it
  // stays asleep, and the caller writes for it.
  bool idle = false;
  ASSERT_TRUE(Eventually([&] {
    t->Send(MakeFedLine(""), true, false, &idle);
    return idle;
  }));
  rx_.pause();
  for (const auto& l : lines) t->Send(MakeFedLine(l), true, false, &idle);
  t->WriteNow();
  for (const char* l : {"after 1", "after 2"}) t->Send(MakeFedLine(l), true, false, &idle);
  t->WriteNow();  // the sender is busy: it writes these itself
  rx_.resume();
  for (const char* l : {"during 1", "during 2", "after 1", "after 2"}) lines.push_back(l);
  const std::string stream = asStream(lines);
  ASSERT_TRUE(rx_.waitBytes(0, stream.size(), 60000));
  EXPECT_TRUE(rx_.bytes(0) == stream);
  std::lock_guard<std::mutex> lk(m);
  ASSERT_GE(onCaller.size(), 2u);
  EXPECT_TRUE(onCaller.front());
  EXPECT_FALSE(onCaller.back());
}

// One failed write ends the connection: the later entries of its batch and
// later batches write nothing, log nothing more, and the error keeps its
// first cause.
TEST_F(SenderTest, NothingFollowsAWriteThatFailed) {
  client_.setWriteTimeoutMs(100);
  auto t = makeSender();
  rx_.pause();
  const auto lines = bulkLines();
  for (const auto& l : lines) t->Send(MakeFedLine(l));
  ASSERT_TRUE(Eventually([&] { return t->ErrorCode() == QX_WriteError; }));
  EXPECT_EQ(t->Send(MakeFedLine("after")), QX_WriteError);
  TStoreDataRecord rec{EncodeDateTime(2024, 3, 26, 12, 0, 0, 0), EncodeDateTime(2024, 3, 26, 12, 1, 0, 0), "\x01z"};
  t->Send(rec);
  ASSERT_TRUE(Eventually([&] { return t->GetRemainingDataCount() == 0; }));
  // Once stopped, the sender has done with every batch it took.
  t->Stop();
  t->Join();
  EXPECT_EQ(log_.count(").WriteLn failed"), 1);
  EXPECT_EQ(t->ErrorMessage(), "No connection to data server");
  rx_.resume();
  // The receiver gets the lines up to the cut and then the end of the
  // connection, never bytes after the cut that it would take for part of a
  // line.
  EXPECT_TRUE(rx_.waitClosed(0));
  const std::string got = rx_.bytes(0);
  const std::string stream = asStream(lines);
  EXPECT_LT(got.size(), stream.size());
  EXPECT_TRUE(stream.compare(0, got.size(), got) == 0) << "bytes after the cut";
  EXPECT_EQ(log_.count(").WriteLn failed: No connection to data server, content="), 1);
}

TEST(DataClientTest, StopEndsASenderBlockedOnAStalledReceiver) {
  testsupport::LogCapture log;
  DataReceiver rx;
  rx.pause();
  // The sender holds its first write (the identification line alone: the
  // lines are queued once it holds it) until every line is queued, however
  // long that takes, so it then takes them all in one batch that the stalled
  // receiver never lets it finish.
  std::atomic<bool> holding{false};
  std::unique_ptr<TTcpDataClient> client;
  // Declared after the client, the promise goes first however the test
  // ends: a write it still holds then goes on, and the client can stop.
  std::promise<void> queued;
  TClientThreadOptions options;
  options.maxQueueBytes = SIZE_MAX;  // the bulk waits whole, beyond the default bound
  options.beforeWrite = [&holding, allQueued = queued.get_future().share()](std::string_view) {
    if (!holding.exchange(true)) allQueued.wait();
  };
  // No send time-out: only the stop itself can end the blocked write.
  client = std::make_unique<TTcpDataClient>(log.id(), "127.0.0.1", rx.port(), kTcpModeAllReports, false, "",
                                            platform::TcpClient::kDefaultConnectTimeoutMs, platform::kWaitForever,
                                            std::move(options));
  std::string response;
  ASSERT_EQ(client->StartData(response), QX_No_Err);
  ASSERT_TRUE(Eventually([&] { return holding.load(); }, 60000));
  for (const auto& l : bulkLines()) client->SendData(l);
  queued.set_value();
  // The bulk in one batch: a bound for the thread build on a loaded machine.
  ASSERT_TRUE(Eventually([&] { return client->GetRemainingDataCount() == 0; }, 60000));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    client->StopData(response);
    stopped = true;
  });
  EXPECT_TRUE(Eventually([&] { return stopped.load(); }));
  rx.resume();  // a stop that waits for the write ends now, for the join
  stopper.join();
  EXPECT_EQ(response, "OK");
  EXPECT_TRUE(rx.waitClosed(0));
}

}  // namespace
