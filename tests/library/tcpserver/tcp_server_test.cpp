// The TCP data server against plain-socket peers on loopback: a management
// client that sends request lines, and data ports that take the connections
// the server opens back.
#include "library/tcpserver/qx_tcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/circular_buffer.h"
#include "core/wire_constants.h"
#include "library/archive/store_data_record.h"
#include "platform/tcp_client.h"
#include "tests/support/data_receiver.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

using testsupport::DataReceiver;
using testsupport::Eventually;

const std::string kAuth = std::string(kTcpDataAuthLine);

// text against a pattern in which "#" stands for any digit.
bool matchesDigits(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
  }
  return true;
}

// Data clients whose sender is held at its first write (the identification
// line, which the sender itself writes) until release(): meanwhile they take
// nothing off their queues, as for receivers that take far less than is fed,
// and no send time-out runs.
class HeldSenders {
 public:
  ~HeldSenders() { release(); }
  // For SetSenderWriteHook before each CONNECT whose client is to be held.
  std::function<void(std::string_view)> hook() {
    return [s = state_, first = std::make_shared<std::atomic<bool>>(true)](std::string_view) {
      if (!first->exchange(false)) return;
      std::unique_lock<std::mutex> lk(s->m);
      ++s->holding;
      s->released.wait(lk, [&] { return s->free; });
    };
  }
  int holding() {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->holding;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(state_->m);
      state_->free = true;
    }
    state_->released.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable released;
    int holding = 0;
    bool free = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A port on loopback that nobody listens on.
uint16_t closedPort() {
  platform::TcpServer s;
  EXPECT_TRUE(s.start(0, "127.0.0.1").ok());
  const uint16_t p = s.port();
  s.stop();
  return p;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    server_ = std::make_unique<TQX_TcpServer>(log_.id());
    ASSERT_EQ(server_->SetStorageRoot(dir_.path()), "");
    server_->SetStorageEnabled(true);
    ASSERT_TRUE(server_->StartServer(0));
    ASSERT_NE(server_->Port(), 0);
  }
  void TearDown() override { server_.reset(); }
  // Starts the server afresh after setup (settings and hooks that take
  // effect at a start); the port changes.
  void restart(const std::function<void()>& setup) {
    mgmt_.disconnect();
    server_->StopServer();
    setup();
    ASSERT_TRUE(server_->StartServer(0));
  }
  std::string archivePath() const {
    return dir_.path() + std::to_string(server_->Port()) + "/MeasuringData_Archive/";
  }

  // One request on the shared management connection; the answer line.
  std::string ask(const std::string& request, platform::TcpClient* via = nullptr) {
    platform::TcpClient& c = via ? *via : mgmt_;
    if (!c.connected()) {
      EXPECT_TRUE(c.connect("127.0.0.1", server_->Port()).ok());
    }
    EXPECT_TRUE(c.write(request + "\n").ok());
    std::string line;
    const platform::IoResult r = c.readLine(line, 10000);
    EXPECT_TRUE(r.ok()) << request;
    return line;
  }
  static std::string at(const DataReceiver& rx, const std::string& ip = "127.0.0.1") {
    return ip + ":" + std::to_string(rx.port());
  }

  testsupport::LogCapture log_;
  testsupport::TempFolder dir_;
  std::unique_ptr<TQX_TcpServer> server_;
  platform::TcpClient mgmt_;
};

TEST_F(ServerTest, RequestLinesGetTheirExactAnswers) {
  DataReceiver rx;
  const std::string a = at(rx);
  const std::string dead = "127.0.0.1:" + std::to_string(closedPort());
  struct Case {
    std::string request, answer;
  };
  const Case cases[] = {
      {"CONNEC 127.0.0.1:5000", "ERR unknown request: CONNEC 127.0.0.1:5000"},
      {"CONNECTX 127.0.0.1:5000", "ERR unknown request: CONNECTX 127.0.0.1:5000"},
      {"CONNECT", "ERR unknown request: CONNECT"},
      {"FOOBARX 127.0.0.1:5000", "ERR request not supported: FOOBARX"},
      {"CONNECT 1.2.3:5000", "ERR bad format (IP:Port): 1.2.3:5000"},  // IP shorter than 7 characters
      {"CONNECT 1.2.3.4:5000", "ERR address not allowed: 1.2.3.4:5000"},  // 7 characters: a well-formed request
      {"CONNECT 127.0.0.1:65536", "ERR bad format (IP:Port): 127.0.0.1:65536"},
      {"CONNECT 127.0.0.1:port", "ERR bad format (IP:Port): 127.0.0.1:port"},
      {"CONNECT 127.0.0.1", "ERR bad format (IP:Port): 127.0.0.1"},
      {"CONNECT 127.0.0.256:5000", "ERR bad format (IP:Port): 127.0.0.256:5000"},
      {"CONNECT " + a + " UTC-Time=hh:nn", "ERR bad format (MODE=): UTC-Time=hh:nn"},
      {"CONNECT " + a + " MODE=BOGUS", "ERR bad format (MODE=): MODE=BOGUS"},
      {"CONNECT " + a + " MODE=FREQLOG", "ERR mode not available: MODE=FREQLOG"},
      {"CONNECT " + a + "  UTC-Time='open", "ERR bad format (UTC-Time=): 'open"},
      {"CONNECT " + dead, "ERR Connect to data server failed: No connection to data server"},
      {"CONNECT 127.0.0.2:" + std::to_string(rx.port()), "ERR address not allowed: 127.0.0.2:" + std::to_string(rx.port())},
      {"DISCONN " + a, ""},
      {"TRYBABY " + a, "Unknown client: " + a},
      {"APPDATA " + a + " hello", "ERR: Unknown client: " + a},
      {"ARCHIVE " + a + " 2024", "ERR bad format (StartTime): 2024"},
      {"ARCHIVE " + a + " 20240326_120000", "ERR no archive data"},
      {"GETDATA " + a + " 20240326_120000", "ERR no archive data"},
      {"GETDATA " + a + " 20241326_120000", "ERR bad format (StartTime): 20241326_120000"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.answer) << c.request;
  EXPECT_EQ(server_->GetClientCount(), 0);
  EXPECT_EQ(rx.connections(), 0u);
}

TEST_F(ServerTest, ConnectSendsTheIdentificationLineThenLiveLines) {
  DataReceiver rx1, rx2;
  ASSERT_EQ(ask("CONNECT " + at(rx1)), "OK");
  ASSERT_EQ(ask("CONNECT " + at(rx2)), "OK");
  EXPECT_EQ(ask("TRYBABY " + at(rx1)), "OK");
  server_->TakeDllData("0100;1");
  server_->TakeDllData("");  // nothing to send
  server_->TakeDllData("0100;2");
  // No further feed: each sender writes what it holds without waiting for more.
  for (DataReceiver* rx : {&rx1, &rx2}) {
    ASSERT_TRUE(rx->waitLines(0, 3));
    EXPECT_EQ(rx->lines(0), (std::vector<std::string>{kAuth, "0100;1", "0100;2"}));
  }
  EXPECT_EQ(server_->GetClientCount(), 2);
  EXPECT_EQ(server_->GetClientString(),
            "0: TcpDataClient: Peer=" + at(rx1) + ", Mode=all Reports 1: TcpDataClient: Peer=" + at(rx2) +
                ", Mode=all Reports ");
  EXPECT_EQ(ask("DISCONN " + at(rx1)), "OK");
  EXPECT_TRUE(rx1.waitClosed(0));
  EXPECT_EQ(server_->GetClientCount(), 1);
  EXPECT_EQ(ask("TRYBABY " + at(rx1)), "Unknown client: " + at(rx1));
}

// A feeding call only queues the line: its send to each client, with the
// client's own time stamp and log line, is done on the feed side, so the
// caller's cost does not grow with the clients.
TEST_F(ServerTest, TakeDllDataOnlyQueuesTheLine) {
  DataReceiver rx1, rx2;
  ASSERT_EQ(ask("CONNECT " + at(rx1) + "  UTC-Time=hh:nn:ss"), "OK");
  ASSERT_EQ(ask("CONNECT " + at(rx2)), "OK");
  for (DataReceiver* rx : {&rx1, &rx2}) ASSERT_TRUE(rx->waitLines(0, 1));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  server_->SetFeedHook([&held, released] {
    if (!held.exchange(true)) released.wait();
  });
  server_->TakeDllData("0100;1");
  EXPECT_EQ(log_.count("TcpServer.SendData=0100;1"), 0) << "sent by the caller";
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  EXPECT_EQ(log_.count("TcpServer.SendData=0100;1"), 0);
  release.set_value();
  for (DataReceiver* rx : {&rx1, &rx2}) {
    ASSERT_TRUE(rx->waitLines(0, 2));
    EXPECT_NE(rx->lines(0).back().find("0100;1"), std::string::npos) << rx->lines(0).back();
  }
  EXPECT_TRUE(Eventually([&] { return log_.count("TcpServer.SendData=0100;1") == 2; }));
  server_->SetFeedHook(nullptr);
}

TEST_F(ServerTest, TimeStampedLinesFollowAnUnstampedIdentificationLine) {
  DataReceiver rx, rxLog;
  ASSERT_EQ(ask("CONNECT " + at(rx) + "  UTC-Time=hh:nn:ss"), "OK");
  server_->TakeDllData("0100;1");
  server_->TakeLogData("phase log", 0);
  ASSERT_EQ(ask("CONNECT " + at(rxLog) + " MODE=PHASELOG UTC-Time=\"t=\"hh:nn:ss.zzz"), "OK");
  server_->TakeLogData("phase log 2", 0);
  server_->TakeLogData("freq log", 1);
  ASSERT_TRUE(rx.waitLines(0, 2));
  ASSERT_TRUE(rxLog.waitLines(0, 2));
  const auto l = rx.lines(0);
  EXPECT_EQ(l[0], kAuth);
  EXPECT_TRUE(matchesDigits(l[1], "##:##:## 0100;1")) << l[1];
  const auto g = rxLog.lines(0);
  EXPECT_EQ(g[0], kAuth);
  EXPECT_TRUE(matchesDigits(g[1], "t=##:##:##.### phase log 2")) << g[1];
  EXPECT_EQ(g.size(), 2u);
  EXPECT_EQ(rx.lines(0).size(), 2u);  // log lines never reach a report client
}

TEST_F(ServerTest, KeptStatusLinesReachALateClientOnceAndFirst) {
  DataReceiver early, late;
  ASSERT_EQ(ask("CONNECT " + at(early)), "OK");
  server_->TakeDllData("7901;a");
  server_->TakeDllData("7902;b");
  ASSERT_EQ(ask("CONNECT " + at(late)), "OK");
  server_->TakeDllData("0900;c");
  server_->TakeDllData("0900;d");
  const std::vector<std::string> expected{kAuth, "7901;a", "7902;b", "0900;c", "0900;d"};
  ASSERT_TRUE(early.waitLines(0, 5));
  ASSERT_TRUE(late.waitLines(0, 5));
  EXPECT_EQ(early.lines(0), expected);
  EXPECT_EQ(late.lines(0), expected);
}

TEST_F(ServerTest, AChangeOfMeasurementKindWithdrawsThePhaseLogs) {
  const std::string dead = "127.0.0.1:" + std::to_string(closedPort());
  const std::string available = "ERR Connect to data server failed: No connection to data server";
  const std::string refused = "ERR mode not available: MODE=PHASELOG";
  server_->TakeDllData("0100;phase");
  server_->TakeLogData("log", 0);
  EXPECT_EQ(ask("CONNECT " + dead + " MODE=PHASELOG"), available);
  for (const char* line : {"7001VERSION", "E000;x", "F000;x", "abc", "6000;x", "1000;phase"}) {
    server_->TakeDllData(line);
    EXPECT_EQ(ask("CONNECT " + dead + " MODE=PHASELOG"), available) << line;
  }
  server_->TakeDllData("2100;frequency");
  EXPECT_EQ(ask("CONNECT " + dead + " MODE=PHASELOG"), refused);
}

TEST_F(ServerTest, AKeptLogLineReachesALaterClientOnceAtTheNextFeed) {
  DataReceiver rx;
  server_->TakeLogData("first", 1);
  server_->SaveLogData("kept", 1, 0x7F51, 0);
  server_->SaveLogData("kept v2", 1, 0x7F51, 0);  // same item, new text
  server_->SaveLogData("gone", 1, 0x7F52, 0);
  server_->ClearLogData(1, 0x7F52, 0);
  server_->SaveLogData("bad", 9, 0, 0);
  ASSERT_EQ(ask("CONNECT " + at(rx) + " MODE=FREQLOG"), "OK");
  server_->TakeDllData("2000;x");
  server_->TakeDllData("2000;y");
  server_->TakeLogData("next", 1);
  ASSERT_TRUE(rx.waitLines(0, 3));
  EXPECT_EQ(rx.lines(0), (std::vector<std::string>{kAuth, "kept v2", "next"}));
  EXPECT_EQ(log_.count("TQX_TcpServer.SaveLogData logType(9) abgewiesen"), 1);
}

TEST_F(ServerTest, AReceiverThatWentAwayIsRemovedWithoutHarm) {
  DataReceiver rx, stays;
  ASSERT_EQ(ask("CONNECT " + at(rx)), "OK");
  ASSERT_EQ(ask("CONNECT " + at(stays)), "OK");
  ASSERT_TRUE(rx.waitLines(0, 1));
  rx.closeAll();
  // Writes to the closed socket fail (never a signal); the next feed removes it.
  int n = 0;
  ASSERT_TRUE(Eventually([&] {
    server_->TakeDllData("0100;" + std::to_string(n++));
    return server_->GetClientCount() == 1;
  }));
  EXPECT_GE(log_.count("TcpServer.TakeDllData: lösche Client TcpDataClient: Peer=" + at(rx)), 1);
  ASSERT_TRUE(stays.waitLines(0, static_cast<size_t>(n) + 1));
  const auto l = stays.lines(0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(l[static_cast<size_t>(i) + 1], "0100;" + std::to_string(i));
}

TEST_F(ServerTest, AppDataIsKeptFirstInFirstOutUpTo101Strings) {
  DataReceiver rx;
  ASSERT_EQ(ask("CONNECT " + at(rx)), "OK");
  for (int i = 0; i < 101; ++i) ASSERT_EQ(ask("APPDATA " + at(rx) + " s" + std::to_string(i)), "OK");
  EXPECT_EQ(ask("APPDATA " + at(rx) + " one too many"), "ERR: Too many strings");
  EXPECT_EQ(server_->GetAppData(), "s0");
  EXPECT_EQ(ask("APPDATA " + at(rx) + " s101"), "OK");
  server_->SetOnAppData([](const std::string& cmd, std::string& response) {
    response = "handled " + cmd;
    return true;
  });
  EXPECT_EQ(ask("APPDATA " + at(rx) + " x"), "handled x");
  for (int i = 1; i <= 101; ++i) EXPECT_EQ(server_->GetAppData(), "s" + std::to_string(i));
  EXPECT_EQ(server_->GetAppData(), "");
}

TEST_F(ServerTest, RequestsNamingAnotherHostAreRefusedUnlessAllowed) {
  DataReceiver rx("");  // every local address, so 127.0.0.2 reaches it too
  const std::string other = "127.0.0.2:" + std::to_string(rx.port());
  EXPECT_EQ(ask("CONNECT " + other), "ERR address not allowed: " + other);
  EXPECT_EQ(ask("FOOBARX " + other), "ERR request not supported: FOOBARX");
  // A management connection from 127.0.0.2 may name 127.0.0.2.
  platform::TcpClient fromOther;
  ASSERT_TRUE(fromOther.setSourceAddress("127.0.0.2"));
  EXPECT_EQ(ask("CONNECT " + other, &fromOther), "OK");
  EXPECT_EQ(ask("DISCONN " + other), "ERR address not allowed: " + other);
  EXPECT_EQ(ask("TRYBABY " + other), "ERR address not allowed: " + other);
  server_->SetCheckRequestAddress(false);
  EXPECT_EQ(ask("TRYBABY " + other), "OK");
  EXPECT_EQ(ask("DISCONN " + other), "OK");
}

// Writes an hour file the way the archive builds it.
std::string writeHourFile(const std::string& archivePath, const std::vector<TStoreDataRecord>& recs,
                          const std::string& hour = "20240326_120000") {
  std::filesystem::create_directories(archivePath);
  std::string bytes;
  for (const auto& r : recs) bytes += StoreDataRecordToBytes(r);
  std::ofstream(archivePath + hour + ".dat", std::ios::binary) << bytes;
  return bytes;
}

TEST_F(ServerTest, GetDataSendsTheRecordsOfTheHourByteForByte) {
  auto t = [](int m) { return EncodeDateTime(2024, 3, 26, 12, m, 0, 0); };
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Records that end before the time asked for are left out, also between
  // others; a record larger than a piece of the hour goes out whole.
  const std::vector<TStoreDataRecord> recs{{t(0), t(10), "\x03" "abc"}, {t(10), t(20), big},
                                           {t(5), t(14), "\x01y"},      {t(20), t(30), ""},
                                           {t(30), t(59), "\x01z"},     {t(40), t(50), big}};
  const std::string archive = dir_.path() + std::to_string(server_->Port()) + "/MeasuringData_Archive/";
  writeHourFile(archive, recs);
  std::string expected;
  for (size_t i : {1, 3, 4, 5}) expected += StoreDataRecordToBytes(recs[i]);

  // Two receivers asking at the same time each get their own records.
  DataReceiver rx1, rx2;
  ASSERT_EQ(ask("ARCHIVE " + at(rx1) + " 20240326_121500"), "OK");
  ASSERT_EQ(ask("ARCHIVE " + at(rx2) + " 20240326_121500"), "OK");
  platform::TcpClient second;
  std::string answer2;
  std::thread other([&] { answer2 = ask("GETDATA " + at(rx2) + " 20240326_121500", &second); });
  EXPECT_EQ(ask("GETDATA " + at(rx1) + " 20240326_121500"), "OK");
  other.join();
  EXPECT_EQ(answer2, "OK");
  const std::string head = kAuth + "\r\n";
  for (DataReceiver* rx : {&rx1, &rx2}) {
    ASSERT_TRUE(rx->waitBytes(0, head.size() + expected.size()));
    EXPECT_TRUE(rx->bytes(0) == head + expected);
  }
  EXPECT_EQ(ask("GETDATA 127.0.0.1:1 20240326_121500"), "ERR unknown client: 127.0.0.1:1");
  EXPECT_NE(server_->GetClientString().find(", Mode=FF "), std::string::npos);
}

TEST_F(ServerTest, TwoGetDataAtOnceEachSendTheirOwnHour) {
  // The first request holds, between reading its hour file and queuing its
  // records, until the second has read and sent another hour.
  std::atomic<int> calls{0};
  std::atomic<bool> secondAnswered{false};
  restart([&] {
    server_->SetArchiveLoadedHook([&] {
      if (calls.fetch_add(1) == 0) Eventually([&] { return secondAnswered.load(); });
    });
  });
  auto rec = [](int h) {
    return TStoreDataRecord{EncodeDateTime(2024, 3, 26, h, 0, 0, 0), EncodeDateTime(2024, 3, 26, h, 1, 0, 0),
                            std::string("\x01") + static_cast<char>('0' + h % 10)};
  };
  writeHourFile(archivePath(), {rec(12)}, "20240326_120000");
  writeHourFile(archivePath(), {rec(13)}, "20240326_130000");
  DataReceiver rx12, rx13;
  ASSERT_EQ(ask("ARCHIVE " + at(rx12) + " 20240326_120000"), "OK");
  ASSERT_EQ(ask("ARCHIVE " + at(rx13) + " 20240326_130000"), "OK");
  platform::TcpClient first;
  std::string answer12;
  std::thread t12([&] { answer12 = ask("GETDATA " + at(rx12) + " 20240326_120000", &first); });
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  EXPECT_EQ(ask("GETDATA " + at(rx13) + " 20240326_130000"), "OK");
  secondAnswered = true;
  t12.join();
  EXPECT_EQ(answer12, "OK");
  const std::string head = kAuth + "\r\n";
  const std::pair<DataReceiver*, int> expected[] = {{&rx12, 12}, {&rx13, 13}};
  for (const auto& [rx, h] : expected) {
    const std::string want = head + StoreDataRecordToBytes(rec(h));
    ASSERT_TRUE(rx->waitBytes(0, want.size())) << h;
    EXPECT_TRUE(rx->bytes(0) == want) << h;
  }
}

// An hour file that cannot be read whole sends nothing, not even its intact
// records, and the answer says what is wrong where: in the hour file's name
// only, for the peer learns nothing of the server's folders; the log names
// the whole path.
TEST_F(ServerTest, ADamagedHourFileIsRefusedWithItsFault) {
  auto t = [](int m) { return EncodeDateTime(2024, 3, 26, 12, m, 0, 0); };
  const std::string intact = StoreDataRecordToBytes({t(0), t(1), "\x01x"});  // 22 bytes
  const std::string second = StoreDataRecordToBytes({t(1), t(2), "\x02yz"});
  auto withLen = [](std::string rec, int32_t len) {
    std::memcpy(rec.data() + 16, &len, 4);
    return rec;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string fault;
  };
  const Case cases[] = {
      {"huge length", intact + withLen(second, 2147483632), "bad record length 2147483632 at offset 22 (3 bytes left)"},
      {"negative length", intact + withLen(second, -16), "bad record length -16 at offset 22 (3 bytes left)"},
      {"last record cut", intact + second.substr(0, second.size() - 1), "bad record length 3 at offset 22 (2 bytes left)"},
      {"seven bytes", intact.substr(0, 7), "record header cut short at offset 0"},
  };
  const std::string archive = dir_.path() + std::to_string(server_->Port()) + "/MeasuringData_Archive/";
  const std::string file = archive + "20240326_120000.dat";
  writeHourFile(archive, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    DataReceiver rx;
    ASSERT_EQ(ask("ARCHIVE " + at(rx) + " 20240326_120000"), "OK");
    log_.mark();
    EXPECT_EQ(ask("GETDATA " + at(rx) + " 20240326_120000"),
              "ERR sending archive data failed: 20240326_120000.dat: " + c.fault);
    EXPECT_GE(log_.count(file + ": " + c.fault), 1);
    // What the failed request queued would arrive before the next answer's records.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << intact;
    ASSERT_EQ(ask("GETDATA " + at(rx) + " 20240326_120000"), "OK");
    const std::string expected = kAuth + "\r\n" + intact;
    ASSERT_TRUE(rx.waitBytes(0, expected.size()));
    EXPECT_TRUE(rx.bytes(0) == expected);
    ASSERT_EQ(ask("DISCONN " + at(rx)), "OK");
  }
}

TEST_F(ServerTest, StartingTwiceKeepsTheStoreAndItsLock) {
  const std::string root = dir_.path() + std::to_string(server_->Port()) + "/";
  const std::string lock = root + "Measuring Data Write Access is exclusive";
  EXPECT_TRUE(std::filesystem::exists(lock));
  const uint16_t port = server_->Port();
  EXPECT_TRUE(server_->StartServer(0));
  EXPECT_TRUE(server_->StartServer(port));
  EXPECT_EQ(server_->Port(), port);
  EXPECT_TRUE(server_->HasStore());
  EXPECT_TRUE(std::filesystem::exists(lock));
  EXPECT_EQ(server_->SetStorageRoot("/elsewhere"), "Can't change archiv path. Archiv path in use: " + dir_.path());
  server_->ArchiveData("\x02xy");
  server_->StopServer();
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_TRUE(std::filesystem::exists(root + "MeasuringData_Current/StoreData.ini"));
  EXPECT_EQ(server_->SetStorageRoot(dir_.path()), "");
}

TEST_F(ServerTest, AnOverlongRequestLineClosesTheConnection) {
  platform::TcpClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", server_->Port()).ok());
  ASSERT_TRUE(c.write(std::string(kTcpRequestMaxLineLength + 10, 'A')).ok());
  std::string rest;
  platform::IoResult r;
  ASSERT_TRUE(Eventually([&] {
    r = c.readAvailable(rest, 100);
    return r.status == platform::IoStatus::Closed || r.status == platform::IoStatus::Error;
  }));
  EXPECT_EQ(ask("TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");  // the server still serves others
}

TEST_F(ServerTest, ClientsComingAndGoingWhileLinesAreFed) {
  // Report and log clients join and leave while both kinds of line flow
  // (under the thread build: the client list is shared with the feeder).
  // The log mode is available from the start. A report line of another
  // kind than the last makes the log lines taken so far void, so the kind of
  // the feeder's lines comes first: else a CONNECT between the feeder's first
  // report line and its next log line is refused.
  server_->TakeDllData("0100;start");
  server_->TakeLogData("log", 0);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    int i = 0;
    while (!stop.load()) {
      server_->TakeDllData("0100;" + std::to_string(i++));
      server_->TakeLogData("log", 0);
    }
  });
  DataReceiver rx, rxLog;
  platform::TcpClient second;
  std::thread churn([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(ask("CONNECT " + at(rxLog) + " MODE=PHASELOG", &second), "OK");
      EXPECT_EQ(ask("DISCONN " + at(rxLog), &second), "OK");
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ask("CONNECT " + at(rx)), "OK");
    server_->GetClientsSendCount();
    server_->GetClientsRemainingDataCount();
    server_->GetClientsTimeString();
    ask("DISCONN " + at(rx));
  }
  churn.join();
  stop = true;
  feeder.join();
  EXPECT_EQ(server_->GetClientCount(), 0);
  // (A client stopped at once may go before its sender wrote anything.)
  ASSERT_TRUE(Eventually([&] { return rxLog.connections() == 20; }));
  for (size_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(rxLog.waitClosed(i));
    const auto l = rxLog.lines(i);
    for (size_t k = 0; k < l.size(); ++k) EXPECT_EQ(l[k], k == 0 ? kAuth : "log") << i;
  }
}

TEST_F(ServerTest, AConnectInFlightWhenTheServerStopsLeavesNoClient) {
  // The CONNECT's data connection is up when the owner stops the server;
  // the request lists its client only after the stop took the list.
  std::atomic<bool> inFlight{false};
  restart([&] {
    server_->SetDataClientStartedHook([&] {
      inFlight = true;
      // The stop closes the management connections after it stopped every
      // listed client.
      Eventually([&] {
        std::string rest;
        return mgmt_.readAvailable(rest, 100).status != platform::IoStatus::Timeout;
      });
    });
  });
  DataReceiver rx;
  ASSERT_TRUE(mgmt_.connect("127.0.0.1", server_->Port()).ok());
  ASSERT_TRUE(mgmt_.write("CONNECT " + at(rx) + "\n").ok());
  ASSERT_TRUE(Eventually([&] { return inFlight.load(); }));
  server_->StopServer();
  EXPECT_EQ(server_->GetClientCount(), 0);
  EXPECT_TRUE(rx.waitClosed(0));
  EXPECT_EQ(log_.count("response=ERR Connect to data server failed: server stopped"), 1);
}

// No host may take every place: beyond the total, and beyond its own share,
// a management connection is answered with one line and closed; a place
// that comes free is taken by the next one.
TEST_F(ServerTest, ManagementConnectionsBeyondALimitAreRefusedWithOneLine) {
  struct Case {
    const char* name;
    size_t total, perPeer;  // 0: left at the default
    std::vector<std::pair<std::string, size_t>> held;  // served connections kept open, per source address
    std::string extraFrom;   // the next connection's source address
    std::string refusal;
    std::string servedFrom;  // a host still served meanwhile ('' : none)
  };
  const Case cases[] = {
      {"total, default", 0, 0, {{"127.0.0.1", 64}, {"127.0.0.2", 64}}, "127.0.0.3",
       "ERR too many connections (at most 128)", ""},
      {"one host, default", 0, 0, {{"127.0.0.1", 64}}, "127.0.0.1",
       "ERR too many connections (at most 64 from one address)", "127.0.0.2"},
      {"total, set", 3, 100, {{"127.0.0.1", 3}}, "127.0.0.2", "ERR too many connections (at most 3)", ""},
      {"one host, set", kTcpMaxManagementConnections, 2, {{"127.0.0.1", 2}}, "127.0.0.1",
       "ERR too many connections (at most 2 from one address)", "127.0.0.2"},
  };
  auto from = [](const std::string& ip) {
    auto c = std::make_unique<platform::TcpClient>();
    EXPECT_TRUE(c->setSourceAddress(ip));
    return c;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh start for each case: the last case's connections are gone.
    restart([&] {
      if (c.total != 0) server_->SetMaxManagementConnections(c.total);
      if (c.perPeer != 0) server_->SetMaxConnectionsPerPeer(c.perPeer);
    });
    log_.mark();
    std::vector<std::unique_ptr<platform::TcpClient>> served;
    for (const auto& [ip, n] : c.held)
      for (size_t i = 0; i < n; ++i) {
        served.push_back(from(ip));
        ASSERT_EQ(ask("TRYBABY " + ip + ":1", served.back().get()), "Unknown client: " + ip + ":1") << i;
      }
    auto extra = from(c.extraFrom);
    ASSERT_TRUE(extra->connect("127.0.0.1", server_->Port()).ok());
    std::string line;
    ASSERT_TRUE(extra->readLine(line, 10000).ok());
    EXPECT_EQ(line, c.refusal);
    EXPECT_EQ(extra->readLine(line, 10000).status, platform::IoStatus::Closed);
    EXPECT_EQ(log_.count("TCP-Server.ServerConnect: " + c.refusal + ", Peer=" + c.extraFrom + ":"), 1);
    if (!c.servedFrom.empty()) {
      auto other = from(c.servedFrom);
      EXPECT_EQ(ask("TRYBABY " + c.servedFrom + ":1", other.get()), "Unknown client: " + c.servedFrom + ":1");
    }
    // A place that comes free is taken by the next connection.
    served.front()->disconnect();
    EXPECT_TRUE(Eventually([&] {
      auto next = from(c.extraFrom);
      std::string answer;
      return next->connect("127.0.0.1", server_->Port()).ok() &&
             next->write("TRYBABY " + c.extraFrom + ":1\n").ok() && next->readLine(answer, 10000).ok() &&
             answer == "Unknown client: " + c.extraFrom + ":1";
    }));
  }
}

// A management connection that has had its answers and then says nothing
// is closed after the idle time, counted from its last request (by the fake
// clock); one that goes on asking stays.
TEST_F(ServerTest, AManagementConnectionIdleAfterItsRequestIsClosed) {
  testsupport::ScopedFakeClock clk;
  std::atomic<int> checks{0};
  const uint32_t idleTimes[] = {kTcpIdleTimeoutMs, 5000};  // the default, then a setting
  for (const uint32_t idleMs : idleTimes) {
    SCOPED_TRACE(idleMs);
    restart([&] {
      if (idleMs != kTcpIdleTimeoutMs) server_->SetIdleTimeoutMs(idleMs);
      server_->SetIdleCheckHook([&] { checks.fetch_add(1); }, 5);
    });
    log_.mark();
    // Moves the fake clock, then waits until the connection has looked at it.
    auto pass = [&](uint32_t ms) {
      const int seen = checks.load();
      clk->advance(ms);
      return Eventually([&] { return checks.load() >= seen + 2; });
    };
    platform::TcpClient c;
    ASSERT_EQ(ask("TRYBABY 127.0.0.1:1", &c), "Unknown client: 127.0.0.1:1");
    for (int i = 2; i <= 3; ++i) {
      ASSERT_TRUE(pass(idleMs - 1));
      ASSERT_EQ(ask("TRYBABY 127.0.0.1:" + std::to_string(i), &c), "Unknown client: 127.0.0.1:" + std::to_string(i));
    }
    ASSERT_TRUE(pass(idleMs - 1));
    EXPECT_EQ(log_.count("TCP-Server.ServerExecute: no request for"), 0);
    clk->advance(1);
    std::string line;
    EXPECT_EQ(c.readLine(line, 10000).status, platform::IoStatus::Closed);
    EXPECT_EQ(log_.count("TCP-Server.ServerExecute: no request for " + std::to_string(idleMs) +
                         " ms, close connection Peer=127.0.0.1:"),
              1);
  }
  server_.reset();  // its threads read the clock: gone before the fake one
}

// A fed line reaches an idle receiver from the feed thread: here the senders
// never look at their queues by themselves.
TEST_F(ServerTest, AFedLineReachesAnIdleReceiverWithoutTheSenderWaking) {
  restart([&] { server_->SetSenderWakeMs(platform::kWaitForever); });
  server_->TakeLogData("log 1", 0);
  DataReceiver rx, rxLog;
  ASSERT_EQ(ask("CONNECT " + at(rx)), "OK");
  ASSERT_EQ(ask("CONNECT " + at(rxLog) + " MODE=PHASELOG"), "OK");
  for (DataReceiver* r : {&rx, &rxLog}) ASSERT_TRUE(r->waitLines(0, 1));
  for (int i = 1; i <= 3; ++i) {
    server_->TakeDllData("0100;" + std::to_string(i));
    server_->TakeLogData("log " + std::to_string(i + 1), 0);
    ASSERT_TRUE(rx.waitLines(0, static_cast<size_t>(i) + 1)) << i;
    ASSERT_TRUE(rxLog.waitLines(0, static_cast<size_t>(i) + 1)) << i;
  }
  EXPECT_EQ(rx.lines(0), (std::vector<std::string>{kAuth, "0100;1", "0100;2", "0100;3"}));
  EXPECT_EQ(rxLog.lines(0), (std::vector<std::string>{kAuth, "log 2", "log 3", "log 4"}));
}

// A report line of 1,000 bytes, numbered.
std::string kiloLine(int n) {
  std::string l = "0100;" + std::to_string(n) + ";";
  return l + std::string(1000 - l.size(), 'v');
}

// Receivers that fall behind, here 10 of 100: only their clients are cut,
// once their queues pass the bound, each logged once and gone for TRYBABY;
// the others get every line.
TEST_F(ServerTest, OnlyTheClientsWhoseQueuePassesTheBoundAreCut) {
  constexpr size_t kBound = 64 * 1024;
  constexpr int kReceivers = 100;
  constexpr int kSlow = kReceivers / 10;
  server_->SetMaxClientQueueBytes(kBound);
  const auto slow = [](int i) { return i % 10 == 3; };
  HeldSenders held;
  std::vector<std::unique_ptr<DataReceiver>> rx;
  for (int i = 0; i < kReceivers; ++i) {
    rx.push_back(std::make_unique<DataReceiver>());
    server_->SetSenderWriteHook(slow(i) ? held.hook() : nullptr);
    ASSERT_EQ(ask("CONNECT " + at(*rx.back())), "OK") << i;
  }
  server_->SetSenderWriteHook(nullptr);
  ASSERT_TRUE(Eventually([&] { return held.holding() == kSlow; }));
  const auto othersHaveAll = [&](size_t bytes) {
    for (int i = 0; i < kReceivers; ++i)
      if (!slow(i) && !rx[static_cast<size_t>(i)]->waitBytes(0, bytes, 0)) return false;
    return true;
  };
  // 16 lines at a time, each time until the others have them: what a feed
  // brings at once stays far below the bound.
  std::string stream = kAuth + "\r\n";
  int fed = 0;
  const auto feedTo = [&](size_t bytes) {
    while (stream.size() < bytes) {
      for (int k = 0; k < 16; ++k) {
        const std::string line = kiloLine(fed++);
        server_->TakeDllData(line);
        stream += line + "\r\n";
      }
      // A client is stopped as soon as it is cut, which waits for its held
      // write: the lines after the cut would wait behind it.
      ASSERT_TRUE(Eventually([&] {
        if (server_->GetClientCount() < kReceivers) held.release();
        return othersHaveAll(stream.size());
      }));
    }
  };
  feedTo(kBound / 2);
  EXPECT_EQ(server_->GetClientCount(), kReceivers);
  EXPECT_EQ(log_.count(").Send: receiver too slow, "), 0);
  feedTo(2 * kBound);
  EXPECT_EQ(server_->GetClientCount(), kReceivers - kSlow);
  for (int i = 0; i < kReceivers; ++i) {
    DataReceiver& r = *rx[static_cast<size_t>(i)];
    SCOPED_TRACE(i);
    if (!slow(i)) {
      EXPECT_EQ(ask("TRYBABY " + at(r)), "OK");
      EXPECT_TRUE(r.bytes(0) == stream);
      continue;
    }
    EXPECT_EQ(ask("TRYBABY " + at(r)), "Unknown client: " + at(r));
    EXPECT_EQ(log_.count("TcpClientThread(" + at(r) + ").Send: receiver too slow, "), 1);
    EXPECT_EQ(log_.count("TcpServer.TakeDllData: lösche Client TcpDataClient: Peer=" + at(r) + ","), 1);
    // Its connection is closed: the write it was held at goes nowhere.
    EXPECT_TRUE(r.waitClosed(0));
    EXPECT_EQ(r.bytes(0), "");
  }
  EXPECT_EQ(log_.count(").Send: receiver too slow, "), kSlow);
  EXPECT_EQ(log_.count(").WriteLn failed"), 0);
}

// A receiver that keeps up on average is not cut by the largest burst the
// feeder makes, fed while it takes nothing (a full receive ring of the
// shortest reports as time-stamped lines, then 2 s of 1 kB lines at 1 kHz),
// nor by more lines than the bound in all once it takes them as they come.
TEST_F(ServerTest, AReceiverThatKeepsUpOnAverageIsNotCutByTheLargestBurst) {
  HeldSenders held;
  DataReceiver rx;
  server_->SetSenderWriteHook(held.hook());
  ASSERT_EQ(ask("CONNECT " + at(rx) + "  UTC-Time=yyyy-mm-dd hh:nn:ss.zzz"), "OK");
  server_->SetSenderWriteHook(nullptr);
  ASSERT_TRUE(Eventually([&] { return held.holding() == 1; }));
  // The shortest measurement report takes about 12 bytes in the ring: a
  // code, one value, the frame around them.
  const int shortLines = static_cast<int>(TCircularBuffer::kSize / 12);
  int fed = 0;
  size_t bytes = kAuth.size() + 2;  // what the receiver gets: each line with its stamp and a blank
  const auto feed = [&](const std::string& line) {
    server_->TakeDllData(line);
    ++fed;
    bytes += 24 + line.size() + 2;
  };
  for (int i = 0; i < shortLines; ++i) feed("0100;" + std::to_string(100000000 + i) + ".12345678");
  for (int i = 0; i < 2000; ++i) feed(kiloLine(i));
  ASSERT_TRUE(Eventually([&] { return server_->GetClientsRemainingDataCount() == "0: " + std::to_string(fed) + " "; },
                         60000));
  held.release();
  ASSERT_TRUE(rx.waitBytes(0, bytes, 60000));
  // Then 8 MiB more, 2 MiB at a time as the receiver takes them.
  const std::string big(8192 - 2, 'b');
  for (int chunk = 0; chunk < 4; ++chunk) {
    for (int i = 0; i < 256; ++i) feed(big);
    ASSERT_TRUE(rx.waitBytes(0, bytes, 60000)) << chunk;
  }
  EXPECT_EQ(rx.lines(0).size(), static_cast<size_t>(fed) + 1);
  EXPECT_EQ(ask("TRYBABY " + at(rx)), "OK");
  EXPECT_EQ(log_.count(").Send: receiver too slow, "), 0);
  EXPECT_FALSE(rx.closedByPeer(0));
}

}  // namespace
