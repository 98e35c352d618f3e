// Receivers that read slowly but steadily, in real time: report lines of
// 1 kB fed at 1 kHz to a receiver that takes a quarter of that. Such a
// receiver never lets a write stall for the send time-out, so only the bound
// on what its client may hold cuts it; then the process stops growing.
// Among 100 receivers only the slow ones go.
//
// The slow reader takes 64 KiB every 250 ms. One that takes 2 KB a time, as
// a slow receiver across a network may, makes no steady progress on
// loopback: its window opens only once the room of a whole received piece
// of up to 64 KiB is free, so the send time-out cuts it after a few seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/wire_constants.h"
#include "library/tcpserver/qx_tcp_server.h"
#include "platform/tcp_client.h"
#include "tests/support/data_receiver.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_memory.h"

namespace {

using namespace std::chrono;
using testsupport::DataReceiver;
using testsupport::Eventually;

constexpr size_t kReadBytes = 64 * 1024;
constexpr int kReadStepMs = 250;
// The receiver's read rate in bytes a second.
constexpr size_t kSlowRate = kReadBytes * 1000 / kReadStepMs;

// Report line n of 1,000 bytes: "0100;" n ";" and padding.
std::string numberedKiloLine(long n) {
  std::string l = "0100;" + std::to_string(n) + ";";
  return l + std::string(1000 - l.size(), 'q');
}

// Feeds numbered 1 kB lines at 1 kHz on a thread of its own, never more than
// ahead lines beyond what behind() says the receivers that must keep up
// have taken: a machine that cannot keep up gets fewer lines, and a delay
// is not made up by a burst.
class KiloHertzFeeder {
 public:
  KiloHertzFeeder(TQX_TcpServer& server, std::function<long()> behind, long ahead)
      : thread_([this, &server, behind = std::move(behind), ahead] {
          auto next = steady_clock::now();
          while (!stop_.load()) {
            if (behind && fed_.load() - behind() > ahead) {
              Eventually([&] { return stop_.load() || fed_.load() - behind() <= ahead; }, 120000, 1);
              next = steady_clock::now();
            }
            server.TakeDllData(numberedKiloLine(fed_.load()));
            fed_.fetch_add(1);
            next = std::max(next + milliseconds(1), steady_clock::now() - milliseconds(20));
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~KiloHertzFeeder() { stop(); }
  long fed() const { return fed_.load(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> fed_{0};
  std::thread thread_;
};

std::string askServer(TQX_TcpServer& server, const std::string& request) {
  platform::TcpClient c;
  std::string answer;
  EXPECT_TRUE(c.connect("127.0.0.1", server.Port()).ok());
  EXPECT_TRUE(c.write(request + "\n").ok());
  EXPECT_TRUE(c.readLine(answer, 20000).ok()) << request;
  return answer;
}

std::string addressOf(const DataReceiver& rx) { return "127.0.0.1:" + std::to_string(rx.port()); }

bool listed(TQX_TcpServer& server, const DataReceiver& rx) {
  return server.GetClientString().find("Peer=" + addressOf(rx) + ",") != std::string::npos;
}

double secondsOf(steady_clock::duration d) { return duration<double>(d).count(); }

// What one receiver saw: numbered lines after the identification line, in
// order.
struct LineTally {
  std::mutex m;
  long last = -2;  // -1 after the identification line
  long errors = 0;

  void onLine(const std::string& line) {
    std::lock_guard<std::mutex> lk(m);
    if (last == -2) {
      if (line != kTcpDataAuthLine) ++errors;
      last = -1;
      return;
    }
    const long n = std::stol(line.substr(5));
    if (n != last + 1) ++errors;
    last = n;
  }
  long lastLine() {
    std::lock_guard<std::mutex> lk(m);
    return last;
  }
  // Last, so it goes first: its threads call onLine until they end.
  std::unique_ptr<DataReceiver> rx;
};

TEST(SlowReader, OneThatTakesAQuarterOfTheFeedIsCutOnceItsQueuePassesTheBoundAndMemoryStopsGrowing) {
  testsupport::LogCapture log;
  LineTally tally;
  tally.rx = std::make_unique<DataReceiver>();
  DataReceiver& rx = *tally.rx;
  // What it takes is counted, not kept: the process's memory is the server's.
  rx.setLineHandler([&tally](size_t, const std::string& line) { tally.onLine(line); });
  rx.setReadRate(kSlowRate, kReadStepMs);
  auto server = std::make_unique<TQX_TcpServer>(log.id());
  ASSERT_TRUE(server->StartServer(0));
  ASSERT_EQ(askServer(*server, "CONNECT " + addressOf(rx)), "OK");
  ASSERT_TRUE(Eventually([&] { return tally.lastLine() == -1; }));

  ASSERT_TRUE(testsupport::ResetPeakResident());
  const long before = testsupport::ResidentKiB();
  const auto start = steady_clock::now();
  KiloHertzFeeder feeder(*server, nullptr, 0);
  // The bound's worth at the feed's rate, with room for a loaded machine.
  const bool cut = Eventually([&] { return server->GetClientCount() == 0; }, 150000, 50);
  const auto cutAt = steady_clock::now();
  const long fedAtCut = feeder.fed();
  const long peakAtCut = testsupport::PeakResidentKiB();
  // Lines keep coming for another 10 s, which nobody holds any more: the
  // time itself is what is measured.
  std::this_thread::sleep_for(seconds(10));
  const long fedAfter = feeder.fed();
  const long peakAfter = testsupport::PeakResidentKiB();
  feeder.stop();

  std::string cutLine;
  for (const auto& t : log.texts())
    if (t.find(").Send: receiver too slow, ") != std::string::npos) cutLine = t;
  std::cout << (cut ? "cut after " : "not cut after ") << secondsOf(cutAt - start) << " s, " << fedAtCut
            << " lines fed, " << tally.lastLine() + 1 << " taken by the receiver by now\n"
            << "  " << cutLine << "\n"
            << "  peak resident memory grew by " << (peakAtCut - before) / 1024 << " MiB until then, by "
            << (peakAfter - peakAtCut) / 1024 << " MiB in the " << fedAfter - fedAtCut << " lines after"
            << std::endl;
  ASSERT_TRUE(cut);
  EXPECT_EQ(askServer(*server, "TRYBABY " + addressOf(rx)), "Unknown client: " + addressOf(rx));
  EXPECT_EQ(log.count(").Send: receiver too slow, "), 1);
  EXPECT_EQ(log.count(").WriteLn failed"), 0) << "cut by the send time-out";
  // What its buffers still hold it takes at once now, then the end.
  rx.setReadRate(0);
  EXPECT_TRUE(rx.waitClosed(0, 30000));
  {
    std::lock_guard<std::mutex> lk(tally.m);
    EXPECT_EQ(tally.errors, 0);
  }
  // Not before the bound's worth of lines is fed beyond what it took.
  EXPECT_GT(fedAtCut, static_cast<long>(kTcpDataClientMaxQueueBytes / 1100));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer keeps freed memory in quarantine, so there it says nothing.)
  EXPECT_LT(peakAtCut - before, static_cast<long>(kTcpDataClientMaxQueueBytes / 1024) + 16 * 1024);
  EXPECT_LT(peakAfter - peakAtCut, 4 * 1024);
#endif
  server.reset();
}

// 100 receivers: 10 slow, 10 that keep up in bursts (a pause of 1 s after
// every 2 MiB), 80 that take all that comes. Only the slow ones are cut;
// memory stays bounded and stops growing once they are gone.
TEST(SlowReader, OfHundredReceiversOnlyTheSlowOnesAreCut) {
  constexpr int kReceivers = 100;
  const auto slow = [](int i) { return i % 10 == 3; };
  const auto bursty = [](int i) { return i % 10 == 7; };
  std::vector<std::unique_ptr<LineTally>> tallies;
  for (int i = 0; i < kReceivers; ++i) {
    tallies.push_back(std::make_unique<LineTally>());
    LineTally* t = tallies.back().get();
    t->rx = std::make_unique<DataReceiver>();
    t->rx->setLineHandler([t](size_t, const std::string& line) { t->onLine(line); });
    if (slow(i)) t->rx->setReadRate(kSlowRate, kReadStepMs);
    if (bursty(i)) t->rx->pauseEvery(2u << 20, 1000);
  }
  // Without a log file: 100 clients' lines of 1 kB would be most of the work.
  auto server = std::make_unique<TQX_TcpServer>(CreateLogger());
  ASSERT_TRUE(server->StartServer(0));
  for (int i = 0; i < kReceivers; ++i) {
    LineTally& t = *tallies[static_cast<size_t>(i)];
    ASSERT_EQ(askServer(*server, "CONNECT " + addressOf(*t.rx)), "OK") << i;
    ASSERT_TRUE(Eventually([&] { return t.lastLine() == -1; })) << i;
  }
  const auto slowestKeepingUp = [&] {
    long least = std::numeric_limits<long>::max();
    for (int i = 0; i < kReceivers; ++i)
      if (!slow(i)) least = std::min(least, tallies[static_cast<size_t>(i)]->lastLine());
    return least;
  };

  ASSERT_TRUE(testsupport::ResetPeakResident());
  const long before = testsupport::ResidentKiB();
  const auto start = steady_clock::now();
  std::vector<double> cutSeconds;
  std::vector<long> cutLines;
  // Up to 3 s of lines ahead of the slowest receiver that keeps up: more
  // than a burst's pause.
  KiloHertzFeeder feeder(*server, slowestKeepingUp, 3000);
  std::vector<bool> gone(kReceivers, false);
  const bool allCut = Eventually(
      [&] {
        for (int i = 0; i < kReceivers; ++i) {
          if (!slow(i) || gone[static_cast<size_t>(i)]) continue;
          if (listed(*server, *tallies[static_cast<size_t>(i)]->rx)) continue;
          gone[static_cast<size_t>(i)] = true;
          cutSeconds.push_back(secondsOf(steady_clock::now() - start));
          cutLines.push_back(feeder.fed());
        }
        return cutSeconds.size() == kReceivers / 10;
      },
      240000, 50);
  const long peakAtCut = testsupport::PeakResidentKiB();
  // Lines keep coming for another 10 s: the time itself is what is measured.
  std::this_thread::sleep_for(seconds(10));
  const long peakAfter = testsupport::PeakResidentKiB();
  feeder.stop();
  const long total = feeder.fed();
  std::cout << cutSeconds.size() << " slow receivers cut, after";
  for (size_t k = 0; k < cutSeconds.size(); ++k) std::cout << " " << cutSeconds[k] << " s (" << cutLines[k] << ")";
  std::cout << " lines fed, " << total << " in all\n  peak resident memory grew by " << (peakAtCut - before) / 1024
            << " MiB until the last cut, by " << (peakAfter - peakAtCut) / 1024 << " MiB in the 10 s after"
            << std::endl;
  ASSERT_TRUE(allCut);
  for (int i = 0; i < kReceivers; ++i) {
    LineTally& t = *tallies[static_cast<size_t>(i)];
    SCOPED_TRACE(i);
    if (slow(i)) {
      EXPECT_EQ(askServer(*server, "TRYBABY " + addressOf(*t.rx)), "Unknown client: " + addressOf(*t.rx));
      t.rx->setReadRate(0);
      EXPECT_TRUE(t.rx->waitClosed(0, 30000));
    } else {
      EXPECT_EQ(askServer(*server, "TRYBABY " + addressOf(*t.rx)), "OK");
    }
  }
  EXPECT_EQ(server->GetClientCount(), kReceivers - kReceivers / 10);
  for (int i = 0; i < kReceivers; ++i) {
    LineTally& t = *tallies[static_cast<size_t>(i)];
    if (!slow(i)) {
      EXPECT_TRUE(Eventually([&] { return t.lastLine() == total - 1; }, 60000)) << i;
    }
    std::lock_guard<std::mutex> lk(t.m);
    EXPECT_EQ(t.errors, 0) << i;
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The slow clients' queues hold the same lines: about one bound's worth
  // of text, and each its own bookkeeping.
  EXPECT_LT(peakAtCut - before, static_cast<long>(2 * kTcpDataClientMaxQueueBytes / 1024) + 32 * 1024);
  EXPECT_LT(peakAfter - peakAtCut, 8 * 1024);
#endif
  server.reset();
}

}  // namespace
