// Connection strings, the choice of device, the user check and closing.
#include <gtest/gtest.h>

#include "library/source/source_item.h"
#include "tests/library/source/fake_factory.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"
#include "tests/support/log_capture.h"

namespace {

using sourcetest::FakeFactory;

// Each test gets a new fake factory and a source built on it. The source creates its devices
// through this factory, so tests can set the factory's fields before a call and read
// `factory->calls` after it.
class SourceConnection : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::unique_ptr<TSourceItem> source = std::make_unique<TSourceItem>(0, nullptr, true, factory);
};

// One split case: the input string and every output expected from it. The four flags are read back
// from the source after the split, not returned by it.
struct SplitRow {
  std::string input;
  TQX_Result result;
  uint8_t user;
  std::string port;
  std::string baud;
  bool zeb2, host, loop, wait;
};

TEST_F(SourceConnection, SplitConnectionString) {
  // This file is listed as a replay file, so its path is kept whole even though it contains a
  // colon. The unlisted `C:\data\...` row is split at its first colon into "C" and the rest.
  factory->replayFiles = {"/data/a:b_QX_ReportData.txt"};
  // All rows run in order against one source. Rows after the ZEB2 and HOST rows expect those flags
  // to be false again, so each split must reset flags its input does not set. In "HOST:/ZEB2:/x",
  // ZEB2 after HOST is taken as the host name, so ZEB2 is only seen first. A USERID of 2 or 3 is
  // kept, while 7 or an empty value leaves 255. The empty value also keeps the space before the
  // address.
  const SplitRow rows[] = {
      {"  COM4:57600  ", QX_No_Err, 255, "COM4", "57600", false, false, false, false},
      {"TCP:10.0.0.5:5025", QX_No_Err, 255, "TCP:10.0.0.5", "5025", false, false, false, false},
      {"CAN:CORVA3 CHANNEL1", QX_No_Err, 255, "CAN", "CORVA3 CHANNEL1", false, false, false, false},
      {"USERID=2 192.168.1.20", QX_No_Err, 2, "192.168.1.20", "", false, false, false, false},
      {"userid=3 192.168.0.7:0", QX_No_Err, 3, "192.168.0.7", "0", false, false, false, false},
      {"USERID=7 192.168.0.7", QX_No_Err, 255, "192.168.0.7", "", false, false, false, false},
      {"USERID= 192.168.0.7", QX_No_Err, 255, " 192.168.0.7", "", false, false, false, false},
      {":5000", QX_Err_BadFormat, 255, "", "", false, false, false, false},
      {"ZEB2:/HOST:/box:7000", QX_No_Err, 255, "box", "7000", true, true, false, false},
      {"HOST:/ZEB2:/x", QX_No_Err, 255, "ZEB2", "/x", false, true, false, false},
      {"f_QX_ReportData.txt LOOP_FOR_EVER wait_interval", QX_No_Err, 255, "f_QX_ReportData.txt", "", false, false,
       true, true},
      {"/data/a:b_QX_ReportData.txt", QX_No_Err, 255, "/data/a:b_QX_ReportData.txt", "", false, false, false, false},
      {"C:\\data\\QX_ReportData.txt", QX_No_Err, 255, "C", "\\data\\QX_ReportData.txt", false, false, false, false},
      {"ARCHIVE:10.0.0.9:5025 20240301_120000;20240301_130000", QX_No_Err, 255, "ARCHIVE:10.0.0.9",
       "5025 20240301_120000;20240301_130000", false, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    uint8_t user = 0;
    // The outputs start with values no row expects. This shows the split overwrites all three,
    // even with empty strings.
    std::string port = "x", baud = "y";
    EXPECT_EQ(source->SplitConnectionString(r.input, user, port, baud), r.result);
    EXPECT_EQ(user, r.user);
    EXPECT_EQ(port, r.port);
    EXPECT_EQ(baud, r.baud);
    // The flags are checked on every row because the same source is reused. A stale flag from an
    // earlier row would fail here.
    EXPECT_EQ(source->isZEB2(), r.zeb2);
    EXPECT_EQ(source->isHost(), r.host);
    EXPECT_EQ(source->FileDataLoopForEver, r.loop);
    EXPECT_EQ(source->FileDataWait, r.wait);
  }
}

struct OpenRow {
  std::string port;
  std::string baud;
  TQX_Result result;
  std::string call;  // the factory's creating call, empty when none
  std::string error;
};

// CAN worked example: "corva1 CHANNEL2 TYPE=0x21" gives Can(1,2,33), since 0x21 is 33. "CORVAF"
// gives device 15 with channel 0 and type 32 when neither is given. Channel 3 is accepted and 4 or
// 5 are not, and a lowercase "channel" is refused. "DemoData" matches only in that case. An
// address with an empty baud or "0" builds the same network device.
TEST_F(SourceConnection, ChoiceOfDevice) {
  const OpenRow rows[] = {
      {"CAN", "corva1 CHANNEL2 TYPE=0x21", QX_No_Err, "Can(1,2,33)", ""},
      {"can", "CORVAF", QX_No_Err, "Can(15,0,32)", ""},
      {"CAN", "CORVA1 channel2", QX_Err_BadFormat, "", "Invalid CAN address: "},
      {"CAN", "CORVAG", QX_Err_BadFormat, "", "Invalid CAN address: "},
      {"CAN", "CORVA", QX_Err_BadFormat, "", "Invalid CAN address: "},
      {"CAN", "CORVA1 CHANNEL3", QX_No_Err, "Can(1,3,32)", ""},
      {"CAN", "CORVA1 CHANNEL4", QX_Err_BadFormat, "", "Invalid CAN address: "},
      {"CAN", "CORVA1 CHANNEL5", QX_Err_BadFormat, "", "Invalid CAN address: "},
      {"CAN", "CORVA1 TYPE=0x22", QX_Err_BadFormat, "", "Invalid CAN address: "},
      {"TCP:10.0.0.5", "5025", QX_No_Err, "TcpLive(10.0.0.5,5025)", ""},
      {"TCP:10.0.0.500", "5025", QX_Err_BadFormat, "", "Invalid TCP-Server address: "},
      {"TCP:10.0.0.5", "65536", QX_Err_BadFormat, "", "Invalid TCP-Server address: "},
      {"ARCHIVE:10.0.0.9", "5025", QX_Err_BadFormat, "", "TCP-Archive StartTime missing: "},
      {"ARCHIVE:10.0.0.9", "5025 2024", QX_Err_BadFormat, "", "Invalid TCP-Archive StartTime: "},
      {"ARCHIVE:10.0.0.9", "5025 20240301_120000;x", QX_Err_BadFormat, "", "Invalid TCP-Archive EndTime: "},
      {"ARCHIVE:10.0.0.9", "5025 20240301_120000", QX_No_Err, "TcpArchive(10.0.0.9,5025," + std::to_string(EncodeDateTime(2024, 3, 1, 12, 0, 0, 0).Ms) + ",0)", ""},
      {"DemoData", "", QX_No_Err, "Simul", ""},
      {"demodata", "", QX_DeviceNotFound, "", "Q+X Device demodata: not found"},
      {"192.168.0.7", "", QX_No_Err, "Network(192.168.0.7,)", ""},
      {"192.168.0.7", "0", QX_No_Err, "Network(192.168.0.7,)", ""},
      {"192.168.0.7", "abc", QX_DeviceNotFound, "", "Q+X Device 192.168.0.7:abc not found"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.port + " " + r.baud);
    // Cleared for each row so only this open's calls are inspected.
    factory->calls.clear();
    EXPECT_EQ(source->OpenConnection(255, r.port, r.baud, false, false), r.result);
    std::string created;
    // Lookup calls (FindDevice..., Host...) are skipped. The last remaining call is the one that
    // built the device, or stays empty when none was built.
    for (const auto& c : factory->calls)
      if (c.rfind("FindDevice", 0) != 0 && c.rfind("Host", 0) != 0) created = c;
    EXPECT_EQ(created, r.call);
    if (r.result != QX_No_Err) {
      EXPECT_EQ(source->ErrorMessage(), r.error);
    }
    // A device must exist exactly when the open succeeded.
    EXPECT_EQ(source->Device() != nullptr, r.result == QX_No_Err);
    // Closing between rows makes each open start with no device.
    source->CloseConnection();
  }
}

TEST_F(SourceConnection, HostNamesNeedExactlyOneAddress) {
  testsupport::LogCapture log;  // the source's own log is not captured: look at results and calls
  uint8_t user;
  std::string port, baud;
  // The split sets the host flag and leaves "box" as the port, which the following opens use.
  source->SplitConnectionString("HOST:/box", user, port, baud);
  factory->hostAddresses = {"10.0.0.1", "10.0.0.2"};
  // With two addresses the open fails after the single HostAddresses lookup, before any device is
  // created.
  EXPECT_EQ(source->OpenConnection(user, port, baud, false, false), QX_DeviceNotFound);
  EXPECT_EQ(source->ErrorMessage(), "Host name box resolves to 2 addresses");
  EXPECT_EQ(factory->calls, std::vector<std::string>{"HostAddresses(box)"});
  factory->hostAddresses = {};
  EXPECT_EQ(source->OpenConnection(user, port, baud, false, false), QX_DeviceNotFound);
  // An empty address list reports "Host not found" inside the message.
  EXPECT_EQ(source->ErrorMessage(), "Host name box not found: Host not found");
  // A port after a host name is tested before anything is built.
  source->SplitConnectionString("HOST:/box:abc", user, port, baud);
  // Cleared so the next check proves that a bad port stops the open before even the host lookup.
  factory->calls.clear();
  EXPECT_EQ(source->OpenConnection(user, port, baud, false, false), QX_Err_BadFormat);
  EXPECT_TRUE(factory->calls.empty());
  source->SplitConnectionString("HOST:/box:7000", user, port, baud);
  factory->hostAddresses = {"10.0.0.1"};
  EXPECT_EQ(source->OpenConnection(user, port, baud, false, false), QX_No_Err);
  // The network device gets the resolved address and the host name. The port 7000 reaches the
  // factory as its `serverPort`, not through this call.
  EXPECT_EQ(factory->calls.back(), "Network(10.0.0.1,box)");
  EXPECT_EQ(factory->serverPort, 7000);
}

TEST_F(SourceConnection, EnumeratedAndFileDevices) {
  auto found = testsupport::MakeFakeDevice({.devType = QX_Serial, .name = "ttyUSB0"});
  factory->enumerated = found;
  factory->enumeratedName = "ttyUSB0";
  // The baud "fast" is turned into 115200 for the serial device.
  EXPECT_EQ(source->OpenConnection(255, "ttyUSB0", "fast", false, false), QX_No_Err);
  EXPECT_EQ(factory->calls.back(), "Serial(ttyUSB0,115200)");
  EXPECT_EQ(source->OpenConnection(255, "ttyUSB0", "57600", false, false), QX_No_Err);
  EXPECT_EQ(factory->calls.back(), "Serial(ttyUSB0,57600)");
  // The second lookup takes the baud part as part of the name.
  factory->enumeratedName = "USB: 12345";
  factory->enumerated = testsupport::MakeFakeDevice({.devType = QX_CDC, .name = "usb"});
  // Port "USB" and baud " 12345" together match the enumerated name "USB: 12345".
  EXPECT_EQ(source->OpenConnection(255, "USB", " 12345", false, false), QX_No_Err);
  EXPECT_EQ(factory->calls.back(), "Usb(usb)");
  // An invalid USB state makes the open fail with a system error and leaves no device.
  factory->validUsb = false;
  EXPECT_EQ(source->OpenConnection(255, "USB", " 12345", false, false), QX_System_Err);
  EXPECT_EQ(source->ErrorMessage(), "USB state of Q+X Device is invalid. Please re-power Q+X Device and try again");
  EXPECT_EQ(source->Device(), nullptr);
  // Not enumerated, but a replay file.
  factory->replayFiles = {"/data/x_QX_ReportData.txt"};
  // Set directly here, this flag shows up as "loop" in the file device's creating call.
  source->FileDataLoopForEver = true;
  EXPECT_EQ(source->OpenConnection(255, "/data/x_QX_ReportData.txt", "", false, false), QX_No_Err);
  EXPECT_EQ(factory->calls.back(), "File(/data/x_QX_ReportData.txt,loop)");
  // Neither enumerated nor a replay file (the real test of a file is in the
  // replay tests).
  EXPECT_EQ(source->OpenConnection(255, "/data/y_QX_ReportData.txt", "", false, false), QX_DeviceNotFound);
  EXPECT_EQ(source->Device(), nullptr);
}

// A device that records its own code keeps it; one that records nothing
// still fails the open.
TEST_F(SourceConnection, FailedOpenIsNeverSuccess) {
  // A device whose OpenPort fails without recording any code or message.
  struct Silent : testsupport::FakeDevice {
    using FakeDevice::FakeDevice;
    bool OpenPort(std::string&) override { return false; }
  };
  auto refusing = testsupport::MakeFakeDevice({.devType = QX_Remote});
  // This device's open fails with its own result. The row below expects QX_DeviceNotFound and an
  // empty message to reach the caller unchanged.
  refusing->setOpenResult(false, "");
  const struct {
    const char* name;
    std::shared_ptr<testsupport::FakeDevice> device;
    TQX_Result result;
    std::string error;
  } rows[] = {
      {"own code", refusing, QX_DeviceNotFound, ""},
      {"nothing recorded", std::make_shared<Silent>(testsupport::FakeDeviceOptions{.devType = QX_Remote}),
       QX_DeviceNotConnected, "OpenPort failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The factory hands this device out at its next creating call.
    factory->next = r.device;
    EXPECT_EQ(source->OpenConnection(255, "192.168.0.7", "", false, false), r.result);
    EXPECT_EQ(source->ErrorMessage(), r.error);
    EXPECT_EQ(source->Device(), nullptr);
  }
}

TEST_F(SourceConnection, ConfigureCopiesTheSwitches) {
  factory->next = testsupport::MakeFakeDevice({.devType = QX_Remote});
  auto dev = factory->next;
  // User 3 and both switches set to true must all reach the created device.
  EXPECT_EQ(source->OpenConnection(3, "192.168.0.7", "", true, true), QX_No_Err);
  EXPECT_TRUE(dev->BlockingIO());
  EXPECT_TRUE(dev->ContextTool());
  EXPECT_EQ(dev->RegisterID(), 3);
  // Opening again closes the open connection first.
  EXPECT_EQ(source->OpenConnection(255, "DemoData", "", false, false), QX_No_Err);
  EXPECT_NE(source->Device(), dev);
  // The old device's last port call is its close, recorded with tools=1.
  EXPECT_EQ(dev->portCalls().back(), "ClosePort(tools=1)");
}

// ---- The user check of USB and serial devices

class TooManyUsers : public SourceConnection {
 protected:
  // Builds a CDC device with a ptColdfire peer and queues it as the next device. The enumerated
  // entry named "USB: 1" makes the port found. The device is returned so frames can be fed before
  // the open.
  std::shared_ptr<testsupport::FakeDevice> Prepare(uint8_t) {
    auto d = testsupport::MakeFakeDevice({.devType = QX_CDC, .peerType = ptColdfire});
    factory->enumerated = testsupport::MakeFakeDevice({.devType = QX_CDC, .name = "usb"});
    factory->enumeratedName = "USB: 1";
    factory->next = d;
    return d;
  }
  TQX_Result Open(uint8_t user) { return source->OpenConnection(user, "USB: 1", "", false, false); }
  // Reads one report line through GetReport. It is empty when nothing is queued.
  std::string NextLine() {
    TGetReportItem item;
    source->GetReport(item);
    return item.report;
  }
  // A fake steady clock, so the pass waits of the user check advance fake time instead of
  // sleeping.
  testsupport::ScopedFakeClock clock;
};

TEST_F(TooManyUsers, RefusalClosesTheSource) {
  // A 7FFA report fed before the open is the device's refusal.
  auto d = Prepare(2);
  d->feed(testsupport::LegacyFrames({testsupport::LegacyReport(0x7FFA, "Too Many Users")}));
  EXPECT_EQ(Open(2), QX_TooManyUser);
  // With a real user ID the message names it; with 255, below, the report's own text is kept.
  EXPECT_EQ(source->ErrorMessage(), "7FFA: UserID 2 already in use");
  EXPECT_EQ(source->Device(), nullptr);

  d = Prepare(255);
  d->feed(testsupport::LegacyFrames({testsupport::LegacyReport(0x7FFA, "Too Many Users")}));
  EXPECT_EQ(Open(255), QX_TooManyUser);
  EXPECT_EQ(source->ErrorMessage(), "7FFA: Too Many Users");
}

TEST_F(TooManyUsers, RefusalAfterACleanedRingIsStillSeen) {
  auto d = Prepare(2);
  // Marks the ring as cleared. The refusal only arrives at the hook's peek, after the check has
  // started.
  d->ReceiveBuffer().SetReceivedDataIgnored();
  d->setPeekHook(1, [](testsupport::FakeDevice& dev) {
    dev.feed(testsupport::LegacyFrames({testsupport::LegacyReport(0x7FFA, "Too Many Users")}));
  });
  EXPECT_EQ(Open(2), QX_TooManyUser);
  EXPECT_EQ(source->ErrorMessage(), "7FFA: UserID 2 already in use");
}

TEST_F(TooManyUsers, FirstReportsAreKeptInOrder) {
  const std::string value = std::string("\x10\x00\x08\x00\x00\x00\x00", 7);  // 2.0
  auto d = Prepare(2);
  d->feed(testsupport::LegacyFrames({testsupport::LegacyReport(0x0600, value)}));
  EXPECT_EQ(Open(2), QX_No_Err);
  // The first data report comes out as its formatted line.
  EXPECT_EQ(NextLine(), "0600;             2.00000000000");

  // The ring was cleared before the measurement: 7022 first, then it.
  d = Prepare(2);
  d->ReceiveBuffer().SetReceivedDataIgnored();
  d->setPeekHook(1, [&](testsupport::FakeDevice& dev) {
    dev.feed(testsupport::LegacyFrames({testsupport::LegacyReport(0x0600, value)}));
  });
  EXPECT_EQ(Open(2), QX_No_Err);
  // When the ring was cleared, the 7022 line comes out before the data that followed it.
  EXPECT_EQ(NextLine(), "7022; Buffer cleared");
  EXPECT_EQ(NextLine(), "0600;             2.00000000000");

  // Nothing but the flag: the passes end without a verdict.
  d = Prepare(2);
  d->ReceiveBuffer().SetReceivedDataIgnored();
  EXPECT_EQ(Open(2), QX_No_Err);
  EXPECT_EQ(NextLine(), "7022; Buffer cleared");
  // Nothing is fed, so after the 7022 line no report is queued.
  EXPECT_EQ(NextLine(), "");
}

TEST_F(TooManyUsers, PassesWaitOnTheClock) {
  auto d = Prepare(2);
  const uint32_t before = clock->ticks32();
  EXPECT_EQ(Open(2), QX_No_Err);
  // 100 passes of 15 ms: about 1.5 s of the (fake) steady clock.
  EXPECT_EQ(clock->ticks32() - before, 100u * TSourceItem::kTooManyUsersPassWaitMs);
}

}  // namespace

namespace {

TEST_F(SourceConnection, PropertySetters) {
  factory->next = testsupport::MakeFakeDevice({.devType = QX_Remote});
  auto dev = factory->next;
  ASSERT_EQ(source->OpenConnection(255, "10.0.0.7", "", false, false), QX_No_Err);
  // After 0 and -5 the factor still reads 1000, so neither value replaces it.
  source->SetCalibFactorFloatToInt(0);
  source->SetCalibFactorFloatToInt(-5);
  EXPECT_EQ(source->CalibFactorFloatToInt(), 1000);
  source->SetCalibFactorFloatToInt(2000);
  EXPECT_EQ(source->CalibFactorFloatToInt(), 2000);
  // The new factor is passed on to the open device.
  EXPECT_EQ(dev->CalibFactorFloatToInt(), 2000);
  source->SetDecimalSeparator(';');
  // ';' is not taken as a decimal separator, so '.' stays.
  EXPECT_EQ(source->DecimalSeparator(), '.');
  source->SetDecimalSeparator(',');
  // Choosing ',' as the decimal separator makes '.' the thousand separator.
  EXPECT_EQ(source->FormatSettings().ThousandSeparator, '.');
  EXPECT_EQ(dev->FormatSettings().DecimalSeparator, ',');
  source->SetULM(3);
  // 3 is refused and the value reads 0; 2 is kept.
  EXPECT_EQ(source->ULM(), 0);
  source->SetULM(2);
  EXPECT_EQ(source->ULM(), 2);
  source->SetOpt7019(true);
  EXPECT_TRUE(dev->Opt7019());
  source->SetIsULMonly(true);
  // Setting the ULM-only mode gives the device a 1200 ms read timeout.
  EXPECT_EQ(dev->ReadTimeoutMs(), 1200u);
  EXPECT_EQ(source->GetDevType(), QX_Remote);
  source->CloseConnection();
  // After closing, the device type and user ID both read 255.
  EXPECT_EQ(source->GetDevType(), 255);
  EXPECT_EQ(source->GetUserID(), 255);
}

}  // namespace
