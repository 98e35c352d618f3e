// Load and faults: 100 receivers connect and drop at random for a minute
// while report lines flow at about 1 kHz. A receiver keeps every line in
// order while it is connected; afterwards no thread, descriptor or memory
// is left behind. The feed keeps at most a second's lines ahead of the
// slowest receiver that stays: a machine that cannot keep up with 1 kHz (a
// loaded one, a sanitizer build) gets fewer lines, not a backlog that holds
// the server's requests up for longer than the waits allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/wire_constants.h"
#include "library/tcpserver/qx_tcp_server.h"
#include "platform/tcp_client.h"
#include "tests/support/data_receiver.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono;

size_t entriesIn(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// One receiver port and what it saw: every connection must carry the
// identification line, then consecutive numbers.
struct Slot {
  std::mutex m;
  std::vector<long> last;  // per connection: last number, -1 after AUTH, -2 before
  long errors = 0;
  bool connected = false;

  void onLine(size_t conn, const std::string& line) {
    std::lock_guard<std::mutex> lk(m);
    if (last.size() <= conn) last.resize(conn + 1, -2);
    long& prev = last[conn];
    if (prev == -2) {
      if (line != kTcpDataAuthLine) ++errors;
      prev = -1;
      return;
    }
    const long v = std::stol(line.substr(5));
    if (prev >= 0 && v != prev + 1) ++errors;
    prev = v;
  }
  long lastOf(size_t conn) {
    std::lock_guard<std::mutex> lk(m);
    return conn < last.size() ? last[conn] : -2;
  }
  // Last, so it is destroyed first: its thread calls onLine until it ends.
  std::unique_ptr<testsupport::DataReceiver> rx;
};

TEST(ServerLoad, HundredReceiversComeAndGoForAMinuteWithoutLossOrLeaks) {
  constexpr int kSlots = 100;
  constexpr int kStayers = 20;
  constexpr auto kRunTime = seconds(60);
  testsupport::LogCapture log;
  testsupport::TempFolder dir;
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < kSlots; ++i) {
    slots.push_back(std::make_unique<Slot>());
    Slot* s = slots.back().get();
    s->rx = std::make_unique<testsupport::DataReceiver>();
    s->rx->setLineHandler([s](size_t conn, const std::string& line) { s->onLine(conn, line); });
  }
  auto server = std::make_unique<TQX_TcpServer>(log.id());
  ASSERT_EQ(server->SetStorageRoot(dir.path()), "");
  ASSERT_TRUE(server->StartServer(0));
  platform::TcpClient mgmt;
  ASSERT_TRUE(mgmt.connect("127.0.0.1", server->Port()).ok());
  auto ask = [&](const std::string& req) {
    EXPECT_TRUE(mgmt.write(req + "\n").ok());
    std::string line;
    EXPECT_TRUE(mgmt.readLine(line, 20000).ok());
    return line;
  };
  auto addr = [&](int i) { return "127.0.0.1:" + std::to_string(slots[static_cast<size_t>(i)]->rx->port()); };

  const size_t threadsBefore = entriesIn("/proc/self/task");
  const size_t fdsBefore = entriesIn("/proc/self/fd");

  for (int i = 0; i < kStayers; ++i) {
    ASSERT_EQ(ask("CONNECT " + addr(i)), "OK");
    slots[static_cast<size_t>(i)]->connected = true;
  }
  constexpr long kAhead = 1000;
  auto slowestStayer = [&] {
    long least = std::numeric_limits<long>::max();
    for (int i = 0; i < kStayers; ++i) least = std::min(least, slots[static_cast<size_t>(i)]->lastOf(0));
    return least;
  };
  std::atomic<bool> stop{false};
  std::atomic<long> fed{0};
  std::thread feeder([&] {
    auto next = steady_clock::now();
    while (!stop.load()) {
      if (fed.load() - slowestStayer() > kAhead) {
        testsupport::Eventually([&] { return stop.load() || fed.load() - slowestStayer() <= kAhead; }, 60000, 1);
        next = steady_clock::now();  // no burst to make up for the wait
      }
      server->TakeDllData("0100;" + std::to_string(fed.load()));
      fed.fetch_add(1);
      next += milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  });

  std::mt19937 rng(12345);
  long rssWarm = 0;
  const auto start = steady_clock::now();
  while (steady_clock::now() - start < kRunTime) {
    std::this_thread::sleep_for(milliseconds(15));
    if (rssWarm == 0 && steady_clock::now() - start > seconds(10)) rssWarm = testsupport::ResidentKiB();
    const int i = kStayers + static_cast<int>(rng() % (kSlots - kStayers));
    Slot& s = *slots[static_cast<size_t>(i)];
    if (!s.connected) {
      // A receiver that went away is taken off at a later feed; until then
      // its address is still listed and a new CONNECT would be a second one.
      if (server->GetClientString().find("Peer=" + addr(i) + ",") != std::string::npos) continue;
      EXPECT_EQ(ask("CONNECT " + addr(i)), "OK");
      s.connected = true;
    } else if (rng() % 2 == 0) {
      EXPECT_EQ(ask("DISCONN " + addr(i)), "OK");
      s.connected = false;
    } else {
      s.rx->closeAll();  // the receiver goes away; the server finds out by itself
      s.connected = false;
    }
  }
  stop = true;
  feeder.join();
  const long total = fed.load();

  // Every receiver that stayed got every line, in order, once.
  for (int i = 0; i < kStayers; ++i) {
    Slot& s = *slots[static_cast<size_t>(i)];
    EXPECT_TRUE(testsupport::Eventually([&] { return s.lastOf(0) == total - 1; }, 30000)) << i;
  }
  for (const auto& s : slots) {
    std::lock_guard<std::mutex> lk(s->m);
    EXPECT_EQ(s->errors, 0);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer keeps freed memory in quarantine, so there it says nothing.)
  const long rssEnd = testsupport::ResidentKiB();
  EXPECT_LT(rssEnd - rssWarm, 32 * 1024) << "resident memory grew from " << rssWarm << " KiB to " << rssEnd;
#endif

  // Everyone leaves; nothing stays behind.
  for (int i = 0; i < kSlots; ++i) ask("DISCONN " + addr(i));
  server->TakeDllData("0100;end");  // removes clients whose receiver went away
  EXPECT_EQ(server->GetClientCount(), 0);
  mgmt.disconnect();
  // At most as many as before: a helper thread of the process that happened
  // to end meanwhile is no leak.
  EXPECT_TRUE(testsupport::Eventually([&] { return entriesIn("/proc/self/task") <= threadsBefore; }, 60000))
      << entriesIn("/proc/self/task") << " threads, before " << threadsBefore;
  EXPECT_TRUE(testsupport::Eventually([&] { return entriesIn("/proc/self/fd") <= fdsBefore; }, 60000))
      << entriesIn("/proc/self/fd") << " descriptors, before " << fdsBefore;
  server.reset();
}

}  // namespace
