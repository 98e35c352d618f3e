// The TCP receiver against the data server on loopback, and against the
// fake data server where the test plays the server's part (what it answers,
// what comes on the data connection and when).
#include "library/tcpreceiver/tcp_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/wire_constants.h"
#include "core/byte_string.h"
#include "library/archive/store_data_record.h"
#include "library/decoding/source_decoder.h"
#include "library/tcpserver/qx_tcp_server.h"
#include "platform/clock.h"
#include "platform/tcp_client.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_data_server.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

using testsupport::Eventually;

// What the receiver handed to its owner.
struct Sink {
  std::mutex m;
  std::vector<std::string> items;
  void operator()(const std::string& s) {
    std::lock_guard<std::mutex> lk(m);
    items.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lk(m);
    return items;
  }
  size_t size() { return get().size(); }
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TQX_TcpServer>(serverLog_.id());
    ASSERT_EQ(server_->SetStorageRoot(dir_.path()), "");
    ASSERT_TRUE(server_->StartServer(0));
    rx_ = std::make_unique<TQX_TcpReceiver>(log_.id(), "127.0.0.1", server_->Port(),
                                            [this](const std::string& s) { sink_(s); });
  }
  void TearDown() override { stop(); }
  void stop() {
    if (rx_) rx_->ClosePort();
    rx_.reset();
    server_.reset();
  }
  // A test's own fake clock must outlive the receiver's and the server's
  // threads, which read it: declared after the clock, this stops them first.
  struct StopBeforeTheClock {
    ReceiverTest* test;
    ~StopBeforeTheClock() { test->stop(); }
  };

  testsupport::LogCapture log_, serverLog_;
  testsupport::TempFolder dir_;
  std::unique_ptr<TQX_TcpServer> server_;
  Sink sink_;
  std::unique_ptr<TQX_TcpReceiver> rx_;
};

TEST_F(ReceiverTest, LiveLinesArriveAndCloseDeregisters) {
  testsupport::ScopedFakeClock clk;
  StopBeforeTheClock stopFirst{this};
  ASSERT_TRUE(rx_->OpenPort("", true, "hh:nn"));  // no report mode: no time stamps asked for
  EXPECT_TRUE(rx_->Connected());
  EXPECT_TRUE(rx_->PortIsOpened());
  ASSERT_TRUE(Eventually([&] { return server_->GetClientCount() == 1; }));
  EXPECT_EQ(rx_->DataServerIPAndPort(), "127.0.0.1:" + std::to_string(rx_->DataPort()));
  EXPECT_TRUE(serverLog_.count("request=CONNECT " + rx_->DataServerIPAndPort()) == 1);
  // Lines fed before the identification line was read are not lost.
  for (int i = 0; i < 50; ++i) server_->TakeDllData("0100;" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return sink_.size() == 50; }));
  const auto got = sink_.get();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], "0100;" + std::to_string(i));
  std::string app = "hello";
  EXPECT_EQ(rx_->SendAppData(app), QX_No_Err);
  EXPECT_EQ(app, "OK");
  EXPECT_EQ(server_->GetAppData(), "hello");

  // The server closes the data connection on DISCONN; ClosePort waits for
  // that at most 20 times 10 ms.
  const uint64_t slept = clk->sleptMs();
  EXPECT_TRUE(rx_->ClosePort());
  EXPECT_LE(clk->sleptMs() - slept, 200u);
  EXPECT_FALSE(rx_->PortIsOpened());
  EXPECT_EQ(server_->GetClientCount(), 0);
  EXPECT_EQ(rx_->ErrorCode(), QX_No_Err);  // the server's close was asked for
  EXPECT_EQ(sink_.size(), 50u);
}

// One FPGA block: integer part 5 (LE64), fraction 0.25 (LE double).
const std::string kFpgaBlockHex = "0500000000000000000000000000D03F";

TEST(ReceiverFpga, OnlyHexLinesWithAHeaderWordAreConverted) {
  const TFormatSettings fs;
  struct Case {
    std::string line;
    bool converted;
  };
  const Case cases[] = {
      {"8011" + kFpgaBlockHex, true},
      {"0011", true},  // a header word and no block
      {"7001VERSION Simulator: 3.0", false},  // message lines keep their text
      {"7F51: some message", false},
      {"7901" + kFpgaBlockHex, false},
      {"0100;5", false},
      {"80112", false},  // odd number of digits
      {"001", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::string got = TQX_TcpReceiver::GetFromFpgaString(c.line, fs, -1);
    if (!c.converted) {
      EXPECT_EQ(got, c.line);
      continue;
    }
    const std::string bytes = HexToString(c.line);
    const auto header = static_cast<uint16_t>((static_cast<uint8_t>(bytes[0]) << 8 | static_cast<uint8_t>(bytes[1])) & 0xFFFE);
    EXPECT_EQ(got, FormatFPGABlocks(fs, bytes, header, -1)) << c.line;
    EXPECT_EQ(got.substr(0, 4), c.line.substr(0, 3) + "0") << "bit 0 of the header is cleared";
  }
  const std::string oneBlock = TQX_TcpReceiver::GetFromFpgaString("8011" + kFpgaBlockHex, fs, -1);
  EXPECT_EQ(std::count(oneBlock.begin(), oneBlock.end(), ';'), 1) << oneBlock;
}

// A hex line's block whose fraction is no number or beyond 64 bits is
// refused before any conversion: one error line, and the block shows as
// invalid.
TEST(ReceiverFpga, BlocksBeyond64BitsShowAsInvalid) {
  testsupport::LogCapture log;
  for (const char* fracHex : {"000000000000F87F", "A0C8EB85F3CCE17F" /* 1e308 */, "000000000000E043" /* 2^63 */}) {
    SCOPED_TRACE(fracHex);
    log.mark();
    const std::string block = std::string("0000000000000000") + fracHex;
    EXPECT_EQ(TQX_TcpReceiver::GetFromFpgaString("2001" + block, TFormatSettings{}, log.id()),
              "2000;" + std::string(19, ' ') + "invalid");
    EXPECT_EQ(log.count("FormatFPGABlocks: invalid value in block 1: " + block), 1);
  }
}

TEST_F(ReceiverTest, LiveFpgaLinesAreConvertedAndMessageLinesKept) {
  ASSERT_TRUE(rx_->OpenPort("", false, ""));
  ASSERT_TRUE(Eventually([&] { return server_->GetClientCount() == 1; }));
  server_->TakeDllData("7001VERSION FPGA");
  server_->TakeDllData("8011" + kFpgaBlockHex);
  ASSERT_TRUE(Eventually([&] { return sink_.size() == 2; }));
  const auto got = sink_.get();
  EXPECT_EQ(got[0], "7001VERSION FPGA");
  EXPECT_EQ(got[1], TQX_TcpReceiver::GetFromFpgaString("8011" + kFpgaBlockHex, DefaultFormatSettings(), -1));
  EXPECT_EQ(got[1].rfind("8010;", 0), 0u) << got[1];
}

TEST_F(ReceiverTest, LogModeWithTimeStamps) {
  server_->TakeLogData("first", 0);
  ASSERT_TRUE(rx_->OpenPort("MODE=PHASELOG", true, "hh:nn:ss"));
  ASSERT_TRUE(Eventually([&] { return server_->GetClientCount() == 1; }));
  server_->TakeLogData("phase", 0);
  ASSERT_TRUE(Eventually([&] { return sink_.size() == 1; }));
  const std::string line = sink_.get()[0];
  ASSERT_EQ(line.size(), 8u + 1 + 5);
  EXPECT_EQ(line.substr(2, 1) + line.substr(5, 1), "::");
  EXPECT_EQ(line.substr(9), "phase");
}

TEST_F(ReceiverTest, ARefusedRequestIsReported) {
  EXPECT_FALSE(rx_->OpenPort("MODE=FREQLOG", false, ""));
  EXPECT_EQ(rx_->ErrorCode(), QX_Err_RequestDenied);
  EXPECT_EQ(rx_->ErrorMessage().rfind("Request CONNECT 127.0.0.1:", 0), 0u);
  EXPECT_NE(rx_->ErrorMessage().find(" MODE=FREQLOG failed: ERR mode not available: MODE=FREQLOG"), std::string::npos);
  EXPECT_FALSE(rx_->PortIsOpened());
}

TEST_F(ReceiverTest, NoServerGivesTheReceiverSocketText) {
  TQX_TcpReceiver rx(log_.id(), "127.0.0.1", 1, TQX_TcpReceivedObject([](const std::string&) {}));
  EXPECT_FALSE(rx.OpenPort("", false, ""));
  EXPECT_EQ(rx.ErrorCode(), QX_Err_ConnectFailed);
  EXPECT_EQ(rx.ErrorMessage(), "No connection to TCP-Server");
}

TEST_F(ReceiverTest, ServerClosingTheDataConnectionIsReported) {
  ASSERT_TRUE(rx_->OpenPort("", false, ""));
  ASSERT_TRUE(Eventually([&] { return server_->GetClientCount() == 1; }));
  server_->TakeDllData("0100;x");
  ASSERT_TRUE(Eventually([&] { return sink_.size() == 1; }));
  server_->StopServer();
  // The owner is told last, after the state and the error.
  ASSERT_TRUE(Eventually([&] { return sink_.size() == 2; }));
  EXPECT_EQ(sink_.get()[1], "");
  EXPECT_FALSE(rx_->Connected());
  EXPECT_EQ(rx_->ErrorCode(), QX_Err_ServerDown);
  EXPECT_EQ(rx_->ErrorMessage(), "TCP-Server has closed");
}

TEST_F(ReceiverTest, WatchdogAsksTheServerAfterTenSilentSeconds) {
  testsupport::ScopedFakeClock clk;
  StopBeforeTheClock stopFirst{this};
  ASSERT_TRUE(rx_->OpenPort("", false, ""));
  ASSERT_TRUE(Eventually([&] { return server_->GetClientCount() == 1; }));
  // The identification line counts as an arrival: taken after the clock
  // moved on, it would start the ten seconds again.
  ASSERT_TRUE(Eventually([&] { return log_.count("AUTH-String received") == 1; }));
  EXPECT_FALSE(rx_->CheckDataTransferInterrupted());
  clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
  EXPECT_TRUE(rx_->IsReceiveTimeExceeded());
  EXPECT_FALSE(rx_->CheckDataTransferInterrupted());  // TRYBABY started
  EXPECT_EQ(rx_->ErrorCode(), QX_Err_DataTransferInterrupted);
  EXPECT_EQ(rx_->ErrorMessage(), "TcpReceiver data transfer interrupted. Please wait...");
  ASSERT_TRUE(Eventually([&] { return serverLog_.count("response=OK") >= 2; }));
  ASSERT_TRUE(Eventually([&] { return log_.count("TcpReceiver.TestDataConnected Disconnected") == 1; }));
  // The request's thread logs that line a moment before it stores its result:
  // a check that still finds the request running waits ten seconds more.
  ASSERT_TRUE(Eventually([&] {
    clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
    return !rx_->CheckDataTransferInterrupted() && rx_->ErrorCode() == QX_No_Err;
  }));
  EXPECT_GE(log_.count("##### RecoverFromTCPError END, Verbindung besteht noch #####"), 1);
  EXPECT_EQ(log_.count("TcpReceiver.TestDataConnected Disconnected"), 1);
}

const std::string kAuth = std::string(kTcpDataAuthLine);
const TDateTime kHour12 = EncodeDateTime(2024, 3, 26, 12, 0, 0, 0);

// The fake server of a rig: the test opens the data connection itself.
testsupport::FakeDataServer::Options PlayedDataConnection(const std::string& bindIp = "127.0.0.1") {
  testsupport::FakeDataServer::Options o;
  o.bindIp = bindIp;
  o.connectBack = false;
  return o;
}

// A receiver of host:port on the fake server, with its log and what it
// delivered. ClosePort runs at the end.
struct PeerRig {
  explicit PeerRig(const std::string& host = "127.0.0.1",
                   testsupport::FakeDataServer::Options options = PlayedDataConnection())
      : peer(std::move(options)),
        rx(std::make_unique<TQX_TcpReceiver>(log.id(), host, peer.port(), [this](const std::string& s) { sink(s); })) {}
  ~PeerRig() {
    if (rx) rx->ClosePort();
  }
  // Sends bytes on the data connection, which the server opens first from
  // source (a loopback address; empty: the system's choice).
  void serverSends(const std::string& bytes, const std::string& source = "") {
    EXPECT_TRUE(peer.sendData(bytes, source));
  }
  // The data connection sends the identification line, and the receiver has it.
  void identify() {
    serverSends(kAuth + "\r\n");
    EXPECT_TRUE(Eventually([&] { return log.count("AUTH-String received") == 1; }));
  }
  // The server opens the data connection and closes it without a line, and
  // the receiver has told its owner.
  void dataConnectionClosesUnidentified() {
    EXPECT_TRUE(peer.openDataConnection());
    peer.closeDataConnection();
    EXPECT_TRUE(Eventually([&] { return sink.size() == 1; }));
  }
  // Opens the archive of 12:00 and asks for its first hour (GETDATA).
  void askForTheFirstHour() {
    ASSERT_TRUE(rx->OpenArchive(kHour12, TDateTime{}, dev.get()));
    identify();
    EXPECT_FALSE(rx->CheckDataTransferInterrupted());
  }
  // Lets the watchdog ask the server (TRYBABY).
  void watchdogAsks(testsupport::FakeClock& clk) {
    ASSERT_TRUE(rx->OpenPort("", false, ""));
    clk.advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
    EXPECT_FALSE(rx->CheckDataTransferInterrupted());
  }
  // An error line that begins with op and ends in "timed out".
  bool loggedTimeOut(const std::string& op) {
    const auto t = log.texts();
    return std::any_of(t.begin(), t.end(), [&](const std::string& l) {
      return l.rfind("ERROR: " + op + " ", 0) == 0 && l.size() > 9 && l.compare(l.size() - 9, 9, "timed out") == 0;
    });
  }

  testsupport::LogCapture log;
  testsupport::FakeDataServer peer;
  Sink sink;
  std::shared_ptr<TQX_BaseDevice> dev = testsupport::MakeFakeDevice({.logId = log.id()});
  std::unique_ptr<TQX_TcpReceiver> rx;
};

// The receiver holds the data connection's close as its error: not
// connected, told by the silence check once the receive time-out has
// passed (the clock moved on), and no archive hour asked for.
void ExpectTheCloseStaysTheError(PeerRig& rig, testsupport::FakeClock& clk) {
  EXPECT_FALSE(rig.rx->Connected());
  EXPECT_EQ(rig.rx->ErrorCode(), QX_Err_ServerDown);
  EXPECT_EQ(rig.rx->ErrorMessage(), "TCP-Server has closed");
  EXPECT_FALSE(rig.rx->CheckDataTransferInterrupted());
  clk.advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
  EXPECT_TRUE(rig.rx->CheckDataTransferInterrupted());
  EXPECT_EQ(rig.rx->ErrorCode(), QX_Err_ServerDown);
  EXPECT_EQ(rig.rx->ErrorMessage(), "TCP-Server has closed");
  EXPECT_EQ(rig.log.count("TTCPThreadGETDATA.Created"), 0);
}

TEST(ReceiverPeer, ForeignConnectionsAndWrongIdentificationAreIgnored) {
  PeerRig rig;
  ASSERT_TRUE(rig.rx->OpenPort("", false, ""));

  platform::TcpClient foreign;  // from 127.0.0.2: not the server's address
  ASSERT_TRUE(foreign.setSourceAddress("127.0.0.2"));
  ASSERT_TRUE(foreign.connect("127.0.0.1", rig.rx->DataPort()).ok());
  ASSERT_TRUE(foreign.write(kAuth + "\r\n0100;foreign\r\n").ok());
  ASSERT_TRUE(Eventually([&] { return rig.log.count("TcpReceiver.CheckPeer FALSE") == 2; }));

  std::string wrong = kAuth;
  wrong[17] ^= 1;
  rig.serverSends(wrong + "\r\n" + kAuth + "trailing\r\n0100;one\r\n");
  ASSERT_TRUE(Eventually([&] { return rig.sink.size() == 1; }));
  EXPECT_EQ(rig.log.count("TcpReceiver.ServerExecuteLine: not an AUTH-String="), 1);
  ASSERT_TRUE(foreign.write("0100;foreign again\r\n").ok());
  ASSERT_TRUE(Eventually([&] { return rig.log.count("ignore data, NOT from TCP-Server") == 1; }));
  EXPECT_EQ(rig.sink.get(), std::vector<std::string>{"0100;one"});
}

// The server's address is compared as an address, not as text: "010" is
// decimal 10, never octal 8.
TEST(ReceiverPeer, ThePeerCheckComparesTheServerAddressParsed) {
  struct Case {
    const char* from;
    bool accepted;
  };
  const Case cases[] = {{"127.0.0.10", true}, {"127.0.0.8", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    PeerRig rig("127.0.0.010", PlayedDataConnection("127.0.0.10"));
    ASSERT_TRUE(rig.rx->OpenPort("", false, ""));
    rig.serverSends(kAuth + "\r\n0100;x\r\n", c.from);
    if (c.accepted) {
      ASSERT_TRUE(Eventually([&] { return rig.sink.size() == 1; }));
      EXPECT_EQ(rig.sink.get()[0], "0100;x");
    } else {
      ASSERT_TRUE(Eventually([&] { return rig.log.count("TcpReceiver.CheckPeer FALSE") == 2; }));
      EXPECT_EQ(rig.sink.size(), 0u);
    }
  }
}

// Lines end with CR LF: what the server sent of a line before it closed is
// no line. The closing itself still reaches the owner as ''.
TEST(ReceiverPeer, AFragmentTheServerLeavesAtItsCloseIsDropped) {
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> delivered;
  };
  const Case cases[] = {
      {"line and fragment", "0123\r\n04", {"0123", ""}},
      {"fragment ending in CR", "0123\r\n04\r", {"0123", ""}},
      {"whole lines", "0123\r\n04\r\n", {"0123", "04", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRig rig;
    ASSERT_TRUE(rig.rx->OpenPort("", false, ""));
    rig.serverSends(kAuth + "\r\n" + c.sent);
    rig.peer.closeDataConnection();
    ASSERT_TRUE(Eventually([&] { return !rig.sink.get().empty() && rig.sink.get().back().empty(); }));
    EXPECT_EQ(rig.sink.get(), c.delivered);
    EXPECT_EQ(rig.rx->ErrorCode(), QX_Err_ServerDown);
    EXPECT_EQ(rig.log.count("TcpReceiver.ServerExecuteLine: line cut off by the close dropped, data=04"),
              c.delivered.size() == 2 ? 1 : 0);
  }
}

// The owner serves a line again and writes it to a file, ending it with CR
// LF: a control character inside a received line must not split it there.
TEST(ReceiverPeer, ControlCharactersInsideALineBecomeBlanks) {
  struct Case {
    const char* name;
    std::string sent;
    std::string delivered;
  };
  const Case cases[] = {
      {"CR inside", "0100;1\r2\r\n", "0100;1 2"},
      {"CR before the line end", "0100;1\r\r\n", "0100;1 "},
      {"tab, NUL and DEL", std::string("7F51;a\tb\0c\x7F" "d\r\n", 14), "7F51;a b c d"},
      {"Latin-1 letters kept", "7F51;\xE4\xFC\xA0\r\n", "7F51;\xE4\xFC\xA0"},
  };
  PeerRig rig;
  ASSERT_TRUE(rig.rx->OpenPort("", false, ""));
  rig.identify();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    rig.serverSends(c.sent);
    expected.push_back(c.delivered);
  }
  ASSERT_TRUE(Eventually([&] { return rig.sink.size() == expected.size(); }));
  EXPECT_EQ(rig.sink.get(), expected);
}

// The fake clock, but a thread other than the test's that reads the ticks
// while the test has it held is late by a moment: a loaded machine may run
// the receiver's thread that much behind the test's.
class LateTicksClock final : public platform::Clock {
 public:
  explicit LateTicksClock(testsupport::FakeClock& inner) : inner_(inner) {}
  void hold(bool on) { held_.store(on); }
  uint32_t ticks32() override {
    if (held_.load() && std::this_thread::get_id() != test_) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return inner_.ticks32();
  }
  std::chrono::steady_clock::time_point steadyNow() override { return inner_.steadyNow(); }
  std::chrono::system_clock::time_point now() override { return inner_.now(); }
  platform::CivilTime toLocal(std::chrono::system_clock::time_point t) override { return inner_.toLocal(t); }
  void sleepMs(uint32_t ms) override { inner_.sleepMs(ms); }

 private:
  testsupport::FakeClock& inner_;
  const std::thread::id test_ = std::this_thread::get_id();
  std::atomic<bool> held_{false};
};

// The watchdog counts from the last arrival (the server's "OK", the
// identification line) and steps in after 10 s, not at them. The arrival
// counts from when the line came, however late its thread goes on after
// telling it in the log.
TEST(ReceiverPeer, TheReceiveTimeRunsOutAfterTenSecondsFromTheLastArrival) {
  for (const bool lateThread : {false, true}) {
    SCOPED_TRACE(lateThread ? "receiver's thread late" : "threads in step");
    testsupport::ScopedFakeClock clk;
    LateTicksClock late(clk.get());
    platform::Clock* const previous = platform::setClock(&late);
    {
      PeerRig rig;
      ASSERT_TRUE(rig.rx->OpenPort("", false, ""));
      clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs);
      EXPECT_FALSE(rig.rx->IsReceiveTimeExceeded());
      late.hold(lateThread);
      rig.identify();
      clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs);
      EXPECT_FALSE(rig.rx->IsReceiveTimeExceeded());
      clk->advance(1);
      EXPECT_TRUE(rig.rx->IsReceiveTimeExceeded());
      late.hold(false);
    }
    platform::setClock(previous);
  }
}

// Each management request waits for its answer as long as its own time-out
// says, whatever the others say.
TEST(ReceiverPeer, EachRequestWaitsItsOwnTimeOut) {
  using Ask = std::function<void(PeerRig&, testsupport::FakeClock&)>;
  struct Case {
    const char* command;
    uint32_t TTcpReceiverTimeouts::*timeOut;
    Ask ask;
    const char* op;  // the error line: op + " " + a text ending in "timed out"
  };
  const Case cases[] = {
      {"CONNECT", &TTcpReceiverTimeouts::ConnectMs,
       [](PeerRig& r, testsupport::FakeClock&) { EXPECT_FALSE(r.rx->OpenPort("", false, "")); }, "TcpReceiver.StartData"},
      {"ARCHIVE", &TTcpReceiverTimeouts::ConnectMs,
       [](PeerRig& r, testsupport::FakeClock&) { EXPECT_FALSE(r.rx->OpenArchive(kHour12, TDateTime{}, r.dev.get())); },
       "TcpReceiver.StartData"},
      {"GETDATA", &TTcpReceiverTimeouts::GetDataMs, [](PeerRig& r, testsupport::FakeClock&) { r.askForTheFirstHour(); },
       "TcpReceiver.GetArchiveData"},
      {"TRYBABY", &TTcpReceiverTimeouts::OtherMs, [](PeerRig& r, testsupport::FakeClock& clk) { r.watchdogAsks(clk); },
       "TcpReceiver.TestDataConnected"},
      {"DISCONN", &TTcpReceiverTimeouts::OtherMs,
       [](PeerRig& r, testsupport::FakeClock&) {
         ASSERT_TRUE(r.rx->OpenPort("", false, ""));
         r.rx->ClosePort();
       },
       "TcpReceiver.StopData"},
      {"APPDATA", &TTcpReceiverTimeouts::OtherMs,
       [](PeerRig& r, testsupport::FakeClock&) {
         ASSERT_TRUE(r.rx->OpenPort("", false, ""));
         std::string text = "hello";
         EXPECT_EQ(r.rx->SendAppData(text), QX_Err_RequestTimeout);
       },
       "TcpReceiver.SendAppData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    testsupport::ScopedFakeClock clk;
    PeerRig rig;
    TTcpReceiverTimeouts timeOuts{600000, 600000, 600000};
    timeOuts.*c.timeOut = 50;
    rig.rx->SetTimeouts(timeOuts);
    rig.peer.leaveUnanswered(c.command);
    std::thread asking([&] { c.ask(rig, clk.get()); });
    const bool timedOut = Eventually([&] { return rig.loggedTimeOut(c.op); });
    rig.peer.release();  // a request that waits the wrong time-out ends here
    asking.join();
    EXPECT_TRUE(timedOut);
    // The peer's own thread reads and records the request; under load that
    // may come after a 50 ms time-out.
    EXPECT_TRUE(Eventually([&] { return rig.peer.received(c.command); }));
  }
}

// Closing or freeing the receiver ends a request the server leaves
// unanswered at once, however long that request would wait.
TEST(ReceiverPeer, CloseAndDestroyAbortARequestTheServerLeavesUnanswered) {
  struct Case {
    const char* command;
    bool destroy;  // else ClosePort
  };
  const Case cases[] = {{"TRYBABY", false}, {"GETDATA", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    testsupport::ScopedFakeClock clk;
    PeerRig rig;
    rig.rx->SetTimeouts({600000, 600000, 600000});
    rig.peer.leaveUnanswered(c.command);
    if (std::string(c.command) == "TRYBABY")
      rig.watchdogAsks(clk.get());
    else
      rig.askForTheFirstHour();
    ASSERT_TRUE(Eventually([&] { return rig.peer.received(c.command); }));
    std::atomic<bool> ended{false};
    std::thread closing([&] {
      if (c.destroy)
        rig.rx.reset();
      else
        rig.rx->ClosePort();
      ended = true;
    });
    const bool endedInTime = Eventually([&] { return ended.load(); });
    rig.peer.release();  // a request that was not aborted ends here
    closing.join();
    EXPECT_TRUE(endedInTime);
  }
}

// ClosePort waits 20 times 10 ms for the server to close the data connection.
TEST(ReceiverPeer, CloseReturnsSoonWhenTheServerKeepsTheDataConnection) {
  testsupport::ScopedFakeClock clk;
  auto keeping = PlayedDataConnection();
  keeping.keepDataConnection = true;
  PeerRig rig("127.0.0.1", keeping);
  ASSERT_TRUE(rig.rx->OpenPort("", false, ""));
  rig.identify();
  const uint64_t slept = clk->sleptMs();
  EXPECT_TRUE(rig.rx->ClosePort());
  EXPECT_EQ(clk->sleptMs() - slept, 200u);
  EXPECT_EQ(rig.log.count("### TcpReceiver.ClosePort: 20. Sleep 10 ms"), 1);
  EXPECT_EQ(rig.peer.requests().back(), "DISCONN " + rig.rx->DataServerIPAndPort());
}

// The server dropped the client, and its close never reached the receiver:
// the watchdog's TRYBABY is answered "Unknown client: ...". A live receiver
// registers again; an archive replay cannot go on and ends.
TEST(ReceiverPeer, AServerThatNoLongerKnowsTheClientIsAskedAgain) {
  struct Case {
    const char* name;
    bool archive;
  };
  const Case cases[] = {{"live", false}, {"archive", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedFakeClock clk;
    PeerRig rig("127.0.0.1", testsupport::FakeDataServer::Options{});  // connects back
    if (c.archive)
      ASSERT_TRUE(rig.rx->OpenArchive(kHour12, TDateTime{}, rig.dev.get()));
    else
      ASSERT_TRUE(rig.rx->OpenPort("", false, ""));
    ASSERT_TRUE(Eventually([&] { return rig.log.count("AUTH-String received") == 1; }));
    if (c.archive) {
      EXPECT_FALSE(rig.rx->CheckDataTransferInterrupted());  // the first hour asked for
      ASSERT_TRUE(Eventually([&] { return rig.log.count("TcpReceiver.GetArchiveData successful") == 1; }));
    } else {
      rig.serverSends("0100;before\r\n");
      ASSERT_TRUE(Eventually([&] { return rig.sink.size() == 1; }));
    }
    const std::string address = rig.rx->DataServerIPAndPort();

    rig.peer.forgetClients();
    clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
    EXPECT_FALSE(rig.rx->CheckDataTransferInterrupted());  // TRYBABY started
    ASSERT_TRUE(Eventually([&] { return rig.log.count("TcpReceiver.TestDataConnected Disconnected") == 1; }));
    // Its thread stores the answer a moment after that line.
    bool ended = false;
    ASSERT_TRUE(Eventually([&] {
      clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
      ended = rig.rx->CheckDataTransferInterrupted();
      return ended || rig.log.count("##### RecoverFromTCPError: reopened  #####################") == 1;
    }));
    EXPECT_EQ(rig.log.count("TcpReceiver.TestDataConnected Request TRYBABY " + address +
                            " failed: Unknown client: " + address),
              1);
    if (c.archive) {
      EXPECT_TRUE(ended);
      EXPECT_EQ(rig.rx->ErrorCode(), QX_Err_RequestDenied);
      EXPECT_EQ(rig.rx->ErrorMessage(), "TCP-Server lost, connection closed!");
      EXPECT_FALSE(rig.rx->Connected());
      continue;
    }
    EXPECT_FALSE(ended);
    EXPECT_EQ(rig.rx->ErrorCode(), QX_No_Err);
    EXPECT_TRUE(rig.rx->Connected());
    EXPECT_EQ(rig.peer.clients(), std::vector<std::string>{address});
    const auto requests = rig.peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1], "TRYBABY " + address);
    EXPECT_EQ(requests[2], "CONNECT " + address);
    ASSERT_TRUE(Eventually([&] { return rig.log.count("AUTH-String received") == 2; }));
    rig.serverSends("0100;after\r\n");
    ASSERT_TRUE(Eventually([&] { return rig.sink.size() == 2; }));
    EXPECT_EQ(rig.sink.get(), (std::vector<std::string>{"0100;before", "0100;after"}));
  }
}

// DISCONN for a client the server no longer has is answered with an empty
// line: there is no data connection for the server to close, and nothing
// went wrong.
TEST(ReceiverPeer, AnEmptyAnswerToDisconnEndsTheCloseAtOnce) {
  testsupport::ScopedFakeClock clk;
  PeerRig rig("127.0.0.1", testsupport::FakeDataServer::Options{});  // connects back
  ASSERT_TRUE(rig.rx->OpenPort("", false, ""));
  ASSERT_TRUE(Eventually([&] { return rig.log.count("AUTH-String received") == 1; }));
  rig.peer.forgetClients();
  const uint64_t slept = clk->sleptMs();
  EXPECT_TRUE(rig.rx->ClosePort());
  EXPECT_EQ(clk->sleptMs() - slept, 0u);
  EXPECT_FALSE(rig.rx->PortIsOpened());
  EXPECT_FALSE(rig.rx->Connected());
  EXPECT_EQ(rig.peer.requests().back(), "DISCONN " + rig.rx->DataServerIPAndPort());
  EXPECT_EQ(rig.rx->ErrorCode(), QX_No_Err) << rig.rx->ErrorMessage();
  EXPECT_FALSE(rig.loggedTimeOut("TcpReceiver.StopData"));
  // Open again: the server takes the client anew.
  ASSERT_TRUE(rig.rx->OpenPort("", false, ""));
  EXPECT_EQ(rig.peer.clients().size(), 1u);
}

// With an end time, the end of the archive is known once a record past it
// came. The server sends the hour before it answers GETDATA, so that answer
// may come after the end was told: it leaves the end as it is.
TEST(ReceiverPeer, AGetDataAnswerAfterTheArchivesEndLeavesTheEnd) {
  PeerRig rig;
  rig.peer.leaveUnanswered("GETDATA");
  const TDateTime at1230 = EncodeDateTime(2024, 3, 26, 12, 30, 0, 0);
  ASSERT_TRUE(rig.rx->OpenArchive(kHour12, at1230, rig.dev.get()));
  rig.identify();
  EXPECT_FALSE(rig.rx->CheckDataTransferInterrupted());
  ASSERT_TRUE(Eventually([&] { return rig.peer.received("GETDATA"); }));
  rig.serverSends(StoreDataRecordToBytes({kHour12, EncodeDateTime(2024, 3, 26, 12, 20, 0, 0), "abc"}) +
                  StoreDataRecordToBytes({EncodeDateTime(2024, 3, 26, 12, 45, 0, 0),
                                          EncodeDateTime(2024, 3, 26, 12, 59, 0, 0), "def"}));
  ASSERT_TRUE(Eventually(
      [&] { return rig.rx->CheckDataTransferInterrupted() && rig.rx->ErrorCode() == QX_Err_EndOfFile; }));
  rig.peer.answerHeld();
  ASSERT_TRUE(Eventually([&] { return rig.log.count("TcpReceiver.GetArchiveData successful") == 1; }));
  EXPECT_EQ(rig.rx->ErrorCode(), QX_Err_EndOfFile);
  EXPECT_EQ(rig.rx->ErrorMessage(), "End of archive data");
}

// A GETDATA the server does not serve ends the archive read in that
// failure, never in its end: the hours asked for so far are not the archive
// up to the end time, and no later hour is asked for.
TEST(ReceiverPeer, AGetDataTheServerDoesNotServeEndsTheReadInItsFailure) {
  struct Case {
    const char* name;
    bool refused;  // else the server closes the request's connection unanswered
    TQX_Result code;
    std::string text;  // refused: the server's answer
  };
  const Case cases[] = {
      {"refused", true, QX_Err_RequestDenied, "ERR damaged hour file 20240326_120000.dat"},
      {"closed unanswered", false, QX_Err_RequestFailed, "GetArchiveData failed: TCP-Server closed connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedFakeClock clk;
    PeerRig rig;
    if (c.refused) {
      rig.peer.setAnswerHook([&c](const std::string& request, std::string& answer) {
        if (request.rfind("GETDATA", 0) == 0) answer = c.text;
      });
    } else {
      rig.peer.leaveUnanswered("GETDATA");
    }
    ASSERT_TRUE(rig.rx->OpenArchive(kHour12, EncodeDateTime(2024, 3, 26, 13, 30, 0, 0), rig.dev.get()));
    rig.identify();
    EXPECT_FALSE(rig.rx->CheckDataTransferInterrupted());  // GETDATA of 12:00
    ASSERT_TRUE(Eventually([&] { return rig.peer.received("GETDATA"); }));
    rig.peer.release();
    const std::string address = rig.rx->DataServerIPAndPort();
    // The request's thread stores its outcome a moment after it logged it;
    // what the server sent before the failure may still be on its way, so
    // the failure is told once the data connection has gone quiet.
    ASSERT_TRUE(Eventually([&] {
      clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
      return rig.rx->CheckDataTransferInterrupted();
    }));
    EXPECT_EQ(rig.rx->ErrorCode(), c.code);
    EXPECT_EQ(rig.rx->ErrorMessage(),
              c.refused ? "Request GETDATA " + address + " 20240326_120000 failed: " + c.text : c.text);
    EXPECT_EQ(rig.log.count("TcpReceiver all archive data received"), 0);
    EXPECT_FALSE(rig.peer.received("GETDATA " + address + " 20240326_130000"));
    // The owner's next check hears the same.
    EXPECT_TRUE(rig.rx->CheckDataTransferInterrupted());
    EXPECT_EQ(rig.rx->ErrorCode(), c.code);
  }
}

// The server closes the data connection after its identification line and
// before the receiver has read its "OK" to CONNECT or ARCHIVE: the close
// stays seen. The open stands (the server took the request), the receiver
// is not connected, asks for no archive hour, and the silence after it
// tells the close, never the end of the archive.
TEST(ReceiverPeer, ADataConnectionClosedWhileTheOpenFinishesStaysClosed) {
  for (const bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "ARCHIVE" : "CONNECT");
    testsupport::ScopedFakeClock clk;
    PeerRig rig("127.0.0.1", testsupport::FakeDataServer::Options{});  // connects back
    rig.peer.setAnswerHook([&rig](const std::string& request, std::string&) {
      if (request.rfind("CONNECT", 0) != 0 && request.rfind("ARCHIVE", 0) != 0) return;
      rig.peer.closeDataConnection();
      EXPECT_TRUE(Eventually([&] { return rig.sink.size() == 1; }));  // the receiver told its owner
    });
    if (archive)
      EXPECT_TRUE(rig.rx->OpenArchive(kHour12, EncodeDateTime(2024, 3, 26, 13, 0, 0, 0), rig.dev.get()));
    else
      EXPECT_TRUE(rig.rx->OpenPort("", false, ""));
    EXPECT_EQ(rig.log.count("TcpReceiver.ServerExecuteLine: AUTH-String received"), 1);
    ExpectTheCloseStaysTheError(rig, clk.get());
    EXPECT_EQ(rig.sink.get(), std::vector<std::string>{""});
  }
}

// The server opens the data connection and closes it before its
// identification line, before or after its "OK" to CONNECT or ARCHIVE: the
// data connection failed. The owner hears the close at once, the receiver
// is not connected and asks for no archive hour, and the silence after it
// tells the close: no TRYBABY to a server that still knows the client, and
// never the end of the archive.
TEST(ReceiverPeer, ADataConnectionClosedBeforeItsIdentificationLineFailed) {
  struct Case {
    const char* name;
    bool archive;
    bool beforeTheOk;
  };
  const Case cases[] = {
      {"CONNECT, closed before the OK", false, true},
      {"CONNECT, closed after the OK", false, false},
      {"ARCHIVE, closed before the OK", true, true},
      {"ARCHIVE, closed after the OK", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedFakeClock clk;
    PeerRig rig;  // the test plays the data connection
    if (c.beforeTheOk) {
      rig.peer.setAnswerHook([&rig](const std::string& request, std::string&) {
        if (request.rfind("CONNECT", 0) == 0 || request.rfind("ARCHIVE", 0) == 0)
          rig.dataConnectionClosesUnidentified();
      });
    }
    if (c.archive)
      ASSERT_TRUE(rig.rx->OpenArchive(kHour12, EncodeDateTime(2024, 3, 26, 13, 0, 0, 0), rig.dev.get()));
    else
      ASSERT_TRUE(rig.rx->OpenPort("", false, ""));
    if (!c.beforeTheOk) rig.dataConnectionClosesUnidentified();
    EXPECT_EQ(rig.sink.get(), std::vector<std::string>{""});
    ExpectTheCloseStaysTheError(rig, clk.get());
    EXPECT_EQ(rig.log.count("TTCPThreadTRYBABY.Created"), 0);
    EXPECT_EQ(rig.log.count("AUTH-String received"), 0);
  }
}

// The server connects back and then refuses CONNECT or ARCHIVE: the open
// fails with the refusal. The data connection the failed open ends on this
// side is no close of the server's, whether it had identified itself or not.
TEST(ReceiverPeer, AnOpenRefusedAfterTheConnectBackFailsWithTheRefusal) {
  const std::string refusal = "ERR client table full";
  for (const bool archive : {false, true}) {
    for (const bool identified : {true, false}) {
      SCOPED_TRACE(std::string(archive ? "ARCHIVE" : "CONNECT") + (identified ? ", identified" : ", unidentified"));
      testsupport::FakeDataServer::Options options;
      options.connectBack = identified;
      PeerRig rig("127.0.0.1", options);
      rig.peer.setAnswerHook([&](const std::string& request, std::string& answer) {
        if (request.rfind("CONNECT", 0) != 0 && request.rfind("ARCHIVE", 0) != 0) return;
        if (identified) {
          EXPECT_TRUE(Eventually([&] { return rig.log.count("AUTH-String received") == 1; }));
        } else {
          EXPECT_TRUE(rig.peer.openDataConnection());
          EXPECT_TRUE(Eventually([&] { return rig.log.count("TcpReceiver.ServerConnect: ") == 1; }));
        }
        answer = refusal;
      });
      if (archive)
        EXPECT_FALSE(rig.rx->OpenArchive(kHour12, TDateTime{}, rig.dev.get()));
      else
        EXPECT_FALSE(rig.rx->OpenPort("", false, ""));
      EXPECT_FALSE(rig.rx->PortIsOpened());
      EXPECT_EQ(rig.rx->ErrorCode(), QX_Err_RequestDenied);
      const std::string address = rig.rx->DataServerIPAndPort();
      EXPECT_EQ(rig.rx->ErrorMessage(), "Request " + (archive ? "ARCHIVE " + address + " 20240326_120000"
                                                              : "CONNECT " + address) + " failed: " + refusal);
      EXPECT_EQ(rig.log.count("TcpReceiver.ServerDisconnect TCP-Server has closed"), 0);
      EXPECT_EQ(rig.sink.size(), 0u);
    }
  }
}

// A GETDATA "OK" that comes after the data connection dropped: the close
// stays the receiver's error, code and text together, and no further hour
// is asked for on a connection that is gone.
TEST(ReceiverPeer, AGetDataAnswerAfterTheDataConnectionDroppedLeavesTheClose) {
  testsupport::ScopedFakeClock clk;
  PeerRig rig;
  rig.peer.leaveUnanswered("GETDATA");
  ASSERT_TRUE(rig.rx->OpenArchive(kHour12, EncodeDateTime(2024, 3, 26, 14, 0, 0, 0), rig.dev.get()));
  rig.identify();
  EXPECT_FALSE(rig.rx->CheckDataTransferInterrupted());
  ASSERT_TRUE(Eventually([&] { return rig.peer.received("GETDATA"); }));
  rig.peer.closeDataConnection();
  ASSERT_TRUE(Eventually([&] { return rig.sink.size() == 1; }));
  rig.peer.answerHeld();
  // The request's thread logs this holding the receiver's state: what it
  // decided is there once the line is.
  ASSERT_TRUE(Eventually([&] { return rig.log.count("TcpReceiver.GetArchiveData successful") == 1; }));
  EXPECT_EQ(rig.rx->ErrorCode(), QX_Err_ServerDown);
  EXPECT_EQ(rig.rx->ErrorMessage(), "TCP-Server has closed");
  EXPECT_EQ(rig.log.count("TcpReceiver.GetArchiveData next time stamp="), 0);
  EXPECT_FALSE(rig.rx->CheckDataTransferInterrupted());
  clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);
  EXPECT_TRUE(rig.rx->CheckDataTransferInterrupted());
  EXPECT_EQ(rig.rx->ErrorCode(), QX_Err_ServerDown);
  EXPECT_EQ(rig.log.count("TTCPThreadGETDATA.Created"), 1);
}

TEST(ReceiverPeer, ABrokenArchiveRecordEndsTheStream) {
  PeerRig rig;
  ASSERT_TRUE(rig.rx->OpenArchive(kHour12, TDateTime{}, rig.dev.get()));
  rig.identify();
  rig.serverSends(StoreDataRecordHeader(kHour12, kHour12, -5));
  ASSERT_TRUE(Eventually([&] { return rig.rx->ErrorCode() == QX_Err_ReceiveServerFailed; }));
  EXPECT_EQ(rig.rx->ErrorMessage(), "TcpReceiver.ServerExecuteArchive: broken record (dataLen=-5)");
  ASSERT_TRUE(Eventually([&] { return rig.sink.size() == 1; }));
  EXPECT_EQ(rig.sink.get()[0], "");
}

// Archive replay: the hour files of the server's archive, read by a
// consumer that lags; every byte arrives once, in order, and the replay
// ends by itself.
TEST_F(ReceiverTest, ArchiveReplayToItsEndWithASlowConsumer) {
  testsupport::ScopedFakeClock clk;
  StopBeforeTheClock stopFirst{this};
  auto t = [](int h, int m) { return EncodeDateTime(2024, 3, 26, h, m, 0, 0); };
  const std::string archive = dir_.path() + std::to_string(server_->Port()) + "/MeasuringData_Archive/";
  std::filesystem::create_directories(archive);
  std::string expected;
  auto writeHour = [&](int h) {
    std::string bytes;
    for (int m = 0; m < 60; m += 20) {
      std::string data(700000, '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31 + static_cast<size_t>(h * 60 + m)) & 0xFF);
      TStoreDataRecord rec{t(h, m), t(h, m + 19), data};
      bytes += StoreDataRecordToBytes(rec);
      if (h == 12 && m >= 20) expected += data;  // from 12:25 on (EndTime 12:39 and later)
      if (h == 13) expected += data;
    }
    std::ofstream(archive + "20240326_" + (h == 12 ? "12" : "13") + "0000.dat", std::ios::binary) << bytes;
  };
  writeHour(12);
  writeHour(13);

  auto dev = testsupport::MakeFakeDevice({.logId = log_.id()});
  TQX_TcpReceiver rx(log_.id(), "127.0.0.1", server_->Port(),
                     [&](const std::string& s) { dev->ReceiveBuffer().WriteAnsiString(s); });
  ASSERT_TRUE(rx.OpenArchive(t(12, 25), t(14, 0), dev.get()));
  // The owner checks as it would while it waits; it reads nothing until its
  // ring is full and chunks wait in the receiver.
  ASSERT_TRUE(Eventually([&] {
    EXPECT_FALSE(rx.CheckDataTransferInterrupted());
    return dev->ReceiveBuffer().AvailableSpace() < TQX_TcpReceiver::kArchiveChunk;
  }, 30000));
  std::string got;
  bool ended = false;
  ASSERT_TRUE(Eventually([&] {
    const uint32_t n = dev->ReceiveBuffer().Amount();
    if (n > 0) got += dev->ReceiveBuffer().ReadAnsiString(n);
    if (got.size() == expected.size()) {
      clk->advance(TQX_TcpReceiver::kReceiveTimeoutMs + 1);  // silence after the last hour
    }
    ended = rx.CheckDataTransferInterrupted();
    return ended || got.size() > expected.size();
  }, 60000));
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(rx.ErrorCode(), QX_Err_EndOfFile);
  EXPECT_EQ(rx.ErrorMessage(), "End of archive data");
  EXPECT_EQ(serverLog_.count("WriteLn failed"), 0);  // the server never stalled on us
  rx.ClosePort();
}

}  // namespace
