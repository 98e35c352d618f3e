// The report pipeline: held-back and synthetic reports, device errors, the
// archive and data-server hand-over, the byte-wise variant and the TCP log.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/byte_string.h"
#include "core/frames/simul_block.h"
#include "library/source/source_item.h"
#include "tests/library/source/fake_factory.h"
#include "tests/support/eventually.h"
#include "tests/support/frame_builders.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_files.h"

namespace {

using sourcetest::FakeFactory;
using testsupport::LegacyFrames;
using testsupport::LegacyReport;

// Stands in for the TCP data server that the source builds through the maker. It keeps what the
// source hands over: report lines from TakeDllData in lines, archive records from ArchiveData in
// records, and the storage root. It serves queued application strings from app; every other member
// does nothing.
class FakeServer : public TSourceDataServer {
 public:
  std::vector<std::string> lines, records, app;
  bool StartServer(uint16_t& port) override {
    // A zero port asks the server to choose one. The fake answers 40000, which
    // ApplicationStringsComeFirst checks; a non-zero port is kept as given.
    if (port == 0) port = 40000;
    return true;
  }
  bool StopServer() override { return true; }
  std::string ErrorMessage() const override { return ""; }
  // Application strings leave in the order they were queued, one per call. With app = {"abc"}, the
  // first call yields "abc" and the second returns false.
  bool GetAppData(std::string& data) override {
    if (app.empty()) return false;
    data = app.front();
    app.erase(app.begin());
    return true;
  }
  void TakeDllData(const std::string& line) override { lines.push_back(line); }
  void ArchiveData(const std::string& record) override { records.push_back(record); }
  void SetStorageEnabled(bool) override {}
  // Keeps the path so ArchiveHandOver can see that a root set before the server existed still
  // reached it.
  std::string SetStorageRoot(const std::string& path) override {
    root = path;
    return "";
  }
  void SetLowLevelLog(bool) override {}
  int ClientCount() const override { return 0; }
  std::string ClientsRemainingDataCounts() const override { return ""; }
  std::string ClientsTimeString() const override { return ""; }
  void TakeLogData(const std::string&, int) override {}
  void SaveLogData(const std::string&, int, int, int) override {}
  void ClearLogData(int, int, int) override {}
  void SetOnAppData(TQX_OnAppData) override {}
  std::string root;
};

const std::string kValue("\x10\x00\x08\x00\x00\x00\x00", 7);  // 2.0
// The report line the source renders for a 0600 report carrying kValue, as every test here expects
// it.
const std::string kLine = "0600;             2.00000000000";

// Each test gets a TSourceItem wired to a FakeFactory, so OpenConnection takes the device left in
// factory->next. A maker is installed so any data server the source starts is a FakeServer that
// the fixture can inspect.
class SourcePipeline : public ::testing::Test {
 protected:
  SourcePipeline() {
    // server is a raw pointer to an object the source owns, so it is only valid while the source
    // keeps that server.
    previous = SetSourceDataServerMaker([this](int) {
      auto s = std::make_unique<FakeServer>();
      server = s.get();
      return s;
    });
  }
  ~SourcePipeline() override {
    // The source goes first, taking its FakeServer with it, and only then is the previous maker
    // restored for later tests.
    source.reset();
    SetSourceDataServerMaker(previous);
  }
  std::shared_ptr<testsupport::FakeDevice> Open(TQX_DeviceType type) {
    auto d = testsupport::MakeFakeDevice({.devType = type, .peerType = ptColdfire, .open = true});
    factory->next = d;
    factory->hostAddresses = {"10.0.0.1"};
    EXPECT_EQ(source->OpenConnection(255, "10.0.0.1", "", false, false), QX_No_Err);
    d->setDevType(type);
    return d;
  }
  // The lines of the source's log file that contain text.
  int Logged(const std::string& file, const std::string& text) {
    // Flushes first so that lines still buffered for the source's log reach the file before it is
    // read.
    LogFlush(source->LogId());
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice counts once.
    for (const auto& l : testsupport::ReadLogLines(file)) n += l.find(text) != std::string::npos;
    return n;
  }
  // One GetReport call; every call made through this helper must come back with state 2.
  TGetReportItem Next() {
    TGetReportItem item;
    source->GetReport(item);
    EXPECT_EQ(item.state, 2);
    return item;
  }
  TSourceDataServerMaker previous;
  FakeServer* server = nullptr;
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  // Declared after factory because members are built in declaration order, and the source's
  // constructor takes the factory.
  std::unique_ptr<TSourceItem> source = std::make_unique<TSourceItem>(0, nullptr, true, factory);
};

TEST_F(SourcePipeline, ClearedAndOverflowReports) {
  auto d = Open(QX_CDC);
  // The ring is flagged while its report is read: 7022 first, then the report.
  d->feed(LegacyFrames({LegacyReport(0x0600, kValue)}));
  d->setConfirmHook([](testsupport::FakeDevice& dev) { dev.ReceiveBuffer().SetReceivedDataIgnored(); });
  EXPECT_EQ(Next().report, "7022; Buffer cleared");
  EXPECT_EQ(Next().report, kLine);

  // An overflow error set on the device comes back as the 7F23 report line, not as the error text.
  d->SetError(QX_Err_ReceiveBufferOverflow, "overflow");
  EXPECT_EQ(Next().report, "7F23; Buffer cleared after buffer overflow");
}

// After a measurement a CDC device's reconnect watch covers the measurement
// interval and the read time-out; other devices have no such watch.
TEST_F(SourcePipeline, MeasurementsSetTheUsbReconnectTimeout) {
  // Serial runs first, then CDC. reconnectTimeout is reset at the start of each pass, so a value
  // can only come from that pass's own measurement.
  for (TQX_DeviceType type : {QX_Serial, QX_CDC}) {
    SCOPED_TRACE(type);
    factory->reconnectTimeout = 0;
    auto d = Open(type);
    // With a read time-out of 700 ms, a header interval of 100 ms would give the CDC device a
    // reconnect watch of 800 ms.
    d->SetReadTimeoutMs(700);
    d->feed(LegacyFrames({LegacyReport(0x7015, std::string("\0\0\0\x07", 4)), LegacyReport(0x0600, kValue)}));
    EXPECT_EQ(Next().report, "7015; 7");
    // The time stamp alone sets no watch; only the measurement after it does.
    EXPECT_EQ(factory->reconnectTimeout, 0u);
    EXPECT_EQ(Next().report, kLine);
    ASSERT_GT(source->GetHeaderMs(), 0);
    EXPECT_EQ(factory->reconnectTimeout, type == QX_CDC ? source->GetHeaderMs() + 700u : 0u);
    // Closed so the next pass opens a new device of the other type.
    source->CloseConnection();
  }
}

TEST_F(SourcePipeline, DeviceErrors) {
  // staysOpen says whether source->Device() is still set after the error report.
  struct Row {
    TQX_DeviceType type;
    TQX_Result code;
    std::string text;
    std::string report;
    bool staysOpen;
  };
  // Server, write, disconnect and serial not-connected errors replace the given text with a fixed
  // one and close the device. A hardware fault appends " Connection closed" to its text. A USB
  // not-connected error keeps the device. Reconnected and CAN errors pass their text through and
  // keep the device.
  const Row rows[] = {
      {QX_CDC, QX_Err_ServerDown, "x", "No connection to server. Please check if server is running", false},
      {QX_CDC, QX_WriteError, "x", "No connection to device. Port closed", false},
      {QX_CDC, QX_HardwareFault, "Fault", "Fault Connection closed", false},
      {QX_CDC, QX_DeviceNotConnected, "x", "No connection to USB device. Please check connector", true},
      {QX_Serial, QX_DeviceNotConnected, "x", "No connection to device. Port closed", false},
      {QX_CDC, QX_Err_Reconnected, "again", "again", true},
      {QX_CDC, QX_Err_Disconnected, "x", "No connection to device. Port closed", false},
      {QX_CDC, QX_CAN_Err, "other", "other", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.report);
    auto d = Open(r.type);
    d->SetError(r.code, r.text);
    TGetReportItem item = Next();
    EXPECT_EQ(item.qxRes, r.code);
    EXPECT_EQ(item.report, r.report);
    EXPECT_EQ(source->Device() != nullptr, r.staysOpen);
    // Each row opens a new device, so the previous one is closed here.
    source->CloseConnection();
  }
}

// A caller keeps asking while its USB device is away: each call hears it,
// the log says it once per outage (a report ends the outage).
TEST_F(SourcePipeline, AUsbDeviceAwayIsLoggedOncePerOutage) {
  testsupport::TempFolder dir;
  const std::string file = dir.path() + "source.txt";
  // Sends the source's log to a file in the temporary folder so Logged can count its lines.
  SetLogFileName(source->LogId(), file);
  auto d = Open(QX_CDC);
  const std::string kAway = "GetReport: USB DeviceNotConnectedError -> try again";
  for (int outage = 1; outage <= 2; ++outage) {
    for (int i = 0; i < 100; ++i) {
      d->SetError(QX_DeviceNotConnected, "away " + std::to_string(i));  // a new text: the caller hears each
      EXPECT_EQ(Next().qxRes, QX_DeviceNotConnected);
      EXPECT_NE(source->Device(), nullptr);
    }
    // After the first 100 calls exactly one line is logged, and after the second outage two: one
    // per outage, not one per call.
    EXPECT_EQ(Logged(file, kAway), outage);
    // A real report between the outages ends the first one, so the next away is logged again.
    d->feed(LegacyFrames({LegacyReport(0x0600, kValue)}));
    EXPECT_EQ(Next().report, kLine);
  }
  // The log name is set back to empty before dir is removed at the end of the scope.
  SetLogFileName(source->LogId(), "");
}

// A device that closed itself between two calls (the end of an archive, a
// server gone) still tells the caller why, once.
TEST_F(SourcePipeline, TheReasonOfADeviceThatClosedItselfComesOnce) {
  auto d = Open(QX_TCP_Archive);
  // The device is given a closed-error and a closed port, so from the source's view it already
  // closed itself.
  d->setClosedError(QX_Err_EndOfFile, "End of archive data");
  d->setPortOpen(false);
  d->SetError(QX_Err_EndOfFile, "End of archive data");
  TGetReportItem item = Next();
  EXPECT_EQ(item.qxRes, QX_Err_EndOfFile);
  EXPECT_EQ(item.report, "End of archive data");
  // The second call gets no error and an empty report: the reason is delivered once only.
  item = Next();
  EXPECT_EQ(item.qxRes, QX_No_Err);
  EXPECT_EQ(item.report, "");
}

TEST_F(SourcePipeline, RepeatedErrorTextComesOnce) {
  auto d = Open(QX_CDC);
  d->SetError(QX_CAN_Err, "same");
  EXPECT_EQ(Next().qxRes, QX_CAN_Err);
  // Same code and same text as before. Unlike the outage test, where the text changes each time,
  // this repeat is dropped.
  d->SetError(QX_CAN_Err, "same");
  TGetReportItem item = Next();
  EXPECT_EQ(item.qxRes, QX_No_Err);
  EXPECT_EQ(item.report, "");
}

TEST_F(SourcePipeline, RawFileHasNoReader) {
  auto d = Open(QX_RawFile);
  d->feed("xx");
  // The reader was built for the type at open; a raw file gets none.
  source->SetActualDevice(d, false);
  // The missing reader shows as an internal error that names the device type.
  TGetReportItem item = Next();
  EXPECT_EQ(item.qxRes, QX_DLL_internalError);
  EXPECT_EQ(item.report, "No report reader for device type QX_RawFile");
  // The error is not repeated on the next call.
  EXPECT_EQ(Next().report, "");
}

TEST_F(SourcePipeline, ApplicationStringsComeFirst) {
  uint16_t port = 0;
  // Goes through the fixture's maker, so the port comes back as 40000 from the fake.
  ASSERT_TRUE(source->StartTcpServer(port));
  EXPECT_EQ(port, 40000);
  server->app = {"abc"};
  // A queued application string comes back prefixed with "7F40; ". The next call is empty because
  // the queue is drained.
  EXPECT_EQ(Next().report, "7F40; abc");
  EXPECT_EQ(Next().report, "");
}

TEST_F(SourcePipeline, ArchiveHandOver) {
  // The path and the archive switch are set before any server exists.
  source->SetArchivePath("/tmp/archive-root");
  source->EnableArchive(true);
  uint16_t port = 0;
  ASSERT_TRUE(source->StartTcpServer(port));
  EXPECT_EQ(server->root, "/tmp/archive-root");  // a path given before the server applies
  auto d = Open(QX_CDC);
  struct Row {
    std::string report;
    std::string record;  // empty: not archived
  };
  // Each row pairs a fed report with the one record the server must receive, or with none. A
  // record need not be the report itself, as the first and fourth rows show.
  const Row rows[] = {
      {LegacyReport(0x7016, std::string("\0\0\0\x1E", 4)), std::string("\x06\x70\x15\0\0\0\x03", 7)},
      {LegacyReport(0x7016, std::string("\0\0\0\x1F", 4)), ""},
      {LegacyReport(0x7900, "abcdef"), "\x08" + LegacyReport(0x7900, "abcdef")},
      {LegacyReport(0x7F23, ""), std::string("\x02\x7F\x23", 3)},
      {LegacyReport(0x7001, "VERSION"), ""},
      {LegacyReport(0x0600, kValue), "\x09" + LegacyReport(0x0600, kValue)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(StringToHex(r.report));
    // Cleared per row so each row sees only its own records.
    server->records.clear();
    d->feed(LegacyFrames({r.report}));
    // The report returned is not checked here; only what reached the server counts.
    Next();
    if (r.record.empty()) {
      EXPECT_TRUE(server->records.empty());
    } else {
      EXPECT_EQ(server->records, std::vector<std::string>{r.record});
    }
  }
}

// An archive record is a length byte and a binary report: text lines (of a
// replayed text file or a TCP-fed device) are no records, and a report too
// long for its length byte is left out with an error line (the simulator's
// blocks carry up to 255 values or text bytes).
TEST_F(SourcePipeline, TextLinesAndReportsOver255BytesAreNotArchived) {
  source->EnableArchive(true);
  uint16_t port = 0;
  ASSERT_TRUE(source->StartTcpServer(port));
  testsupport::TempFolder dir;
  const std::string logFile = dir.path() + "source.txt";
  SetLogFileName(source->LogId(), logFile);
  const std::string line = LegacyReport(0x3036, "00; 2");  // "0600; 2"
  // 31 values make the report of the row named "250 bytes". One more value adds 8 bytes, which
  // gives the 258-byte row.
  const std::string fits = BuildSimulValueBlock(0x0600, std::vector<double>(31, 1.0));
  const struct {
    const char* name;
    TQX_DeviceType type;
    std::string wire;
    // One byte more than the report, because the first byte holds the report length. For example,
    // 250 bytes become a 251-byte record whose first byte is 250.
    size_t recordSize;  // 0: not archived
    // An empty string means no error line is expected for this row.
    const char* tooLong = "";  // the size the error line names
  } rows[] = {
      {"replayed text line", QX_TxtFile, LegacyFrames({line}), 0},
      {"TCP-fed line", QX_TCP_Device, LegacyFrames({line}), 0},
      {"250 bytes", QX_Simul, fits, 251},
      {"255 bytes", QX_Simul, BuildSimulTextBlock(0x7F51, std::string(253, 'x')), 256},
      {"256 bytes", QX_Simul, BuildSimulTextBlock(0x7F51, std::string(254, 'x')), 0, "256"},
      {"258 bytes", QX_Simul, BuildSimulValueBlock(0x0600, std::vector<double>(32, 1.0)), 0, "258"},
  };
  const std::string kTooLong = ".ArchiveReport: report too long (";
  // Logged counts the whole file so far, so the previous total is subtracted. Each row must add
  // exactly 0 or 1 error line.
  int tooLongBefore = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = Open(r.type);
    d->setDemoDataQuiet(r.type == QX_Simul);
    server->records.clear();
    d->feed(r.wire);
    EXPECT_EQ(Next().qxRes, QX_No_Err);
    if (r.recordSize == 0) {
      EXPECT_TRUE(server->records.empty());
    } else {
      ASSERT_EQ(server->records.size(), 1u);
      EXPECT_EQ(server->records[0].size(), r.recordSize);
      EXPECT_EQ(static_cast<uint8_t>(server->records[0][0]), r.recordSize - 1);
    }
    const int tooLong = Logged(logFile, kTooLong);
    // Only the 256- and 258-byte rows add an error line; 255 bytes still fit the length byte.
    EXPECT_EQ(tooLong - tooLongBefore, *r.tooLong ? 1 : 0);
    if (*r.tooLong) {
      // The full line reads, for example, ".ArchiveReport: report too long (256 bytes), not
      // archived".
      EXPECT_EQ(Logged(logFile, kTooLong + r.tooLong + " bytes), not archived"), 1);
    }
    tooLongBefore = tooLong;
    source->CloseConnection();
  }
  SetLogFileName(source->LogId(), "");
}

TEST_F(SourcePipeline, PackedBlocksAllReachTheServer) {
  uint16_t port = 0;
  ASSERT_TRUE(source->StartTcpServer(port));
  auto d = Open(QX_CDC);
  // One packed block carries three kValue values behind a single header.
  d->feed(LegacyFrames({std::string("\xF2\x06\x00", 3) + kValue + kValue + kValue}));
  EXPECT_EQ(Next().report, kLine);
  EXPECT_EQ(Next().report, kLine);
  EXPECT_EQ(Next().report, kLine);
  // Each of the three lines produced from the one block is passed to the server, in order.
  EXPECT_EQ(server->lines, (std::vector<std::string>{kLine, kLine, kLine}));
}

TEST_F(SourcePipeline, ByteWiseAndToolsData) {
  std::string data;
  // With no device open, the tools call fails and puts "No connection" in data.
  EXPECT_EQ(source->GetToolsData(data), QX_DeviceNotConnected);
  EXPECT_EQ(data, "No connection");
  auto d = Open(QX_TxtFile);
  d->feed("0600; 1\r\n");
  // A text-file device has no binary reports, so the byte-wise call refuses with an internal error
  // and a text.
  EXPECT_EQ(source->GetBinaryReport(data), QX_DLL_internalError);
  EXPECT_EQ(data, "ASCII reports not supported");
  source->CloseConnection();
  d = Open(QX_CDC);
  // Tools bytes come back as upper-case hex, two characters per byte, so two bytes give "01AB".
  d->feedTools("\x01\xAB");
  EXPECT_EQ(source->GetToolsData(data), QX_No_Err);
  EXPECT_EQ(data, "01AB");
  d->feed(LegacyFrames({LegacyReport(0x0600, kValue)}));
  EXPECT_EQ(source->GetBinaryReport(data), QX_No_Err);
  // The binary report is the report as it was fed, without the frame added by LegacyFrames.
  EXPECT_EQ(data, LegacyReport(0x0600, kValue));
  EXPECT_EQ(source->BinReportToASCII(LegacyReport(0x0600, kValue)), kLine);
}

TEST_F(SourcePipeline, HeldBackItemsDoNotCrossIntoTheNextConnection) {
  auto a = Open(QX_CDC);
  source->SetULM(0);
  // Measurements of 100 ms, then a second with too few: a 7F22 is held.
  for (int s = 1; s <= 3; ++s) {
    for (int i = 0; i < (s == 3 ? 3 : 10); ++i) a->feed(LegacyFrames({LegacyReport(0x0600, kValue)}));
    a->feed(LegacyFrames({LegacyReport(0x7015, std::string("\0\0\0", 3) + static_cast<char>(s))}));
  }
  std::string last;
  // 10+1+10+1+3+1 = 26 reports were fed, and reading 26 items ends at the last time stamp while
  // the 7F22 is still held.
  for (int i = 0; i < 26; ++i) last = Next().report;
  EXPECT_EQ(last, "7015; 3");
  source->CloseConnection();
  auto b = Open(QX_CDC);
  b->feed(LegacyFrames({LegacyReport(0x7003, "")}));
  // The first item of the new connection is its own report, not the 7F22 held from the old one.
  EXPECT_EQ(Next().report, "7003; Block done");
}

TEST_F(SourcePipeline, TcpLogRing) {
  // Without a receiver the ring is still filled by the handler.
  struct Receiver : TSourceLogReceiver {
    bool OpenPort(const std::string&, bool, const std::string&) override { return true; }
    TQX_Result SendAppData(std::string&) override { return QX_No_Err; }
    TQX_Result ErrorCode() const override { return QX_No_Err; }
    std::string ErrorText() const override { return ""; }
    void ClearError() override {}
  };
  std::function<void(const std::string&)> handler;
  // The maker captures the line handler, so the test can deliver lines itself, as a receiver's
  // thread would.
  auto previousReceiver = SetSourceLogReceiverMaker(
      [&](int, const std::string&, uint16_t, std::function<void(const std::string&)> onLine) {
        handler = std::move(onLine);
        return std::make_unique<Receiver>();
      });
  std::string ipPort = "10.1.2.3:5000";
  ASSERT_EQ(source->OpenTcpLog(ipPort, "LOG", false, ""), QX_No_Err);
  std::thread writer([&] {
    // One line more than the ring holds.
    for (int i = 1; i <= TSourceItem::kTcpLogCapacity + 1; ++i) handler("line " + std::to_string(i));
  });
  writer.join();
  std::string line;
  EXPECT_EQ(source->GetTcpLog(line), QX_Err_ReceiveBufferOverflow);
  EXPECT_EQ(line, "line 1");
  EXPECT_EQ(source->GetTcpLog(line), QX_No_Err);
  EXPECT_EQ(line, "line 2");
  source->CloseTcpLog();
  SetSourceLogReceiverMaker(previousReceiver);

  struct Row {
    std::string ipPort;
    std::string text;
  };
  // Port above 65535, only three address parts, a part above 255, and a non-numeric port. On each
  // failure the in/out string is replaced by a text naming the input.
  const Row rows[] = {{"10.1.2.3:70000", "Invalid port number=10.1.2.3:70000"},
                      {"1.2.3:80", "Invalid <IP>:<Port>=1.2.3:80"},
                      {"1.2.3.256:80", "Invalid IP address=1.2.3.256:80"},
                      {"10.1.2.3:x", "Invalid port number=10.1.2.3:x"}};
  for (const auto& r : rows) {
    std::string s = r.ipPort;
    EXPECT_EQ(source->OpenTcpLog(s, "LOG", false, ""), QX_Err_BadFormat);
    EXPECT_EQ(s, r.text);
  }
  std::string s = "10.1.2.3:5000";
  // With the time flag set, this format string is refused, and the error comes back in the same
  // string.
  EXPECT_EQ(source->OpenTcpLog(s, "LOG", true, "hh:nn 'open"), QX_Err_BadFormat);
  EXPECT_EQ(s, "Invalid time format string=hh:nn 'open");
}

// A receiver whose own thread keeps delivering lines until it is freed.
class StreamingReceiver : public TSourceLogReceiver {
 public:
  // thread_ is declared after onLine_ and stop_, so both are built before the thread starts
  // calling onLine_.
  explicit StreamingReceiver(std::function<void(const std::string&)> onLine)
      : onLine_(std::move(onLine)), thread_([this] {
          while (!stop_) onLine_("log line");
        }) {}
  // Stops and joins the thread, so onLine_ is never called once destruction has begun.
  ~StreamingReceiver() override {
    stop_ = true;
    thread_.join();
  }
  bool OpenPort(const std::string&, bool, const std::string&) override { return true; }
  TQX_Result SendAppData(std::string&) override { return QX_No_Err; }
  TQX_Result ErrorCode() const override { return QX_No_Err; }
  std::string ErrorText() const override { return ""; }
  void ClearError() override {}

 private:
  std::function<void(const std::string&)> onLine_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SourcePipeline, DestroyingTheSourceEndsTheLogReceiverFirst) {
  auto previousReceiver = SetSourceLogReceiverMaker(
      [](int, const std::string&, uint16_t, std::function<void(const std::string&)> onLine) {
        return std::make_unique<StreamingReceiver>(std::move(onLine));
      });
  std::string ipPort = "127.0.0.1:5000";
  ASSERT_EQ(source->OpenTcpLog(ipPort, "LOG", false, ""), QX_No_Err);
  std::string line;
  // Waits until the ring holds a line or the read reports an error such as an overflow, so the
  // receiver is surely running.
  ASSERT_TRUE(testsupport::Eventually([&] { return source->GetTcpLog(line) != QX_No_Err || !line.empty(); }));
  // The receiver's thread is still writing the ring: the source goes now.
  source.reset();
  SetSourceLogReceiverMaker(previousReceiver);
}

TEST_F(SourcePipeline, WithoutServersTheKindsSayWhy) {
  // With no maker, no data server can be built, and each kind answers with its own reason.
  SetSourceDataServerMaker(nullptr);
  uint16_t port = 0;
  EXPECT_FALSE(source->StartTcpServer(port));
  EXPECT_EQ(source->GetTcpServerError(), "The TCP data server is not part of this build");
  std::string data = "x";
  EXPECT_EQ(source->TcpAppData(data), QX_Err_ServerDown);
  EXPECT_EQ(data, "No TCP-Server connection");
  // No device is open, so configuring a simulator channel finds none.
  EXPECT_EQ(source->ConfigSimulatorChannel(1, 1e7, 0), QX_DeviceNotFound);
}

}  // namespace
