/*
 * Drives TQX_BaseDevice through a fake device that records every written command, with a captured
 * log and a fake clock. The identity setters are checked against their exact log lines. ReadFlash
 * is a state machine stepped by repeated calls: 0 sends the configuration command, 1 and 2 wait
 * for a 76-byte block, and 3 means done. Calibration and FHR texts are compared with hand-built
 * command bytes for each peer type. FHR reads send slice requests through a command sink, and
 * Check7902Report assembles the answers. Binary capture is tested for file handling and for a
 * reader thread running alongside.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base_device.h"
#include "core/byte_string.h"
#include "tests/support/fake_clock.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_device.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"

using testsupport::FakeDevice;
using testsupport::LogCapture;
using testsupport::MakeFakeDevice;

namespace {

using testsupport::Bytes;

// Renders bytes as the hex text that the ReadFlash and failed-command log lines are compared with.
std::string Hex(const std::string& s) { return AnsiToHex(s); }

// Records what the device asks the report reader to send.
class RecordingSink : public TQX_CommandSink {
 public:
  // Stores each command and returns the preset result, so a test can make sending fail by changing
  // result.
  TQX_Result SendCommand(std::string& Value) override {
    sent.push_back(Value);
    return result;
  }
  std::vector<std::string> sent;
  // The FHR tests set QX_WriteError here to make ReadFHRData return false.
  TQX_Result result = QX_No_Err;
};

}  // namespace

// ---- Identity setters

TEST(BaseDeviceIdentity, SerialNumberLogsAChangeAndMarksItRead) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id()});
  dev->SetSerialNumberValue(0xFFFFFFFFu);  // the current value: nothing at all
  // Setting the value the serial already holds neither logs nor marks the serial as read.
  EXPECT_FALSE(dev->SerialNumberRead());
  dev->SetSerialNumberValue(0x00A1B2C3);
  EXPECT_TRUE(dev->SerialNumberRead());
  EXPECT_EQ(dev->SerialNumberValue(), 0x00A1B2C3u);
  // Only the real change is logged, with both values as eight hex digits.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"TQX_BaseDevice.SetSerialNumberValue old=FFFFFFFF, new=00A1B2C3"}));
}

TEST(BaseDeviceIdentity, SettersLogTheirChangesExactly) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id(), .peerType = ptESP});
  // The first log line shows the initial user ID as 255, and the repeated call is logged too.
  dev->SetCFUserID(2);
  dev->SetCFUserID(2);  // always logged
  // HardFeature logs only when the value differs, so the repeat below adds no line.
  dev->SetHardFeature(0x2345);
  dev->SetHardFeature(0x2345);
  dev->SetHardFeature32(0x00012345);  // low word already $2345: only the 32-bit line
  // The low word changes from $2345 to $7777, so a second line reports the 16-bit HardFeature
  // following it.
  dev->SetHardFeature32(0x00017777);
  dev->SetFirmwareVersionNumber(113);
  dev->SetFirmwareVersionNumber(113);
  // The ESP version starts as -1.-1, and only a changed pair is logged.
  dev->SetESPFirmwareVersion(1, 5);
  dev->SetESPFirmwareVersion(1, 6);
  dev->SetESPFirmwareVersion(1, 6);
  dev->SetCalibFactorFloatToInt(1000);
  dev->SetCalibFactorFloatToInt(1000);
  // Zero and negative factors are refused with an error line, and the stored 1000 stays.
  dev->SetCalibFactorFloatToInt(0);
  dev->SetCalibFactorFloatToInt(-3);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "TQX_BaseDevice.SetCFUserID old=255, new=2",
                             "TQX_BaseDevice.SetCFUserID old=2, new=2",
                             "TQX_BaseDevice.SetHardFeature old=0000, new=2345",
                             "TQX_BaseDevice.SetHardFeature32 old=00000000, new=00012345",
                             "TQX_BaseDevice.SetHardFeature32 old=00012345, new=00017777",
                             "TQX_BaseDevice.SetHardFeature32 -> HardFeature old=2345, new=7777",
                             "TQX_BaseDevice.SetFirmwareVersionNumber old=0, new=113",
                             "TQX_BaseDevice.SetESPFirmwareVersion old=-1.-1 new=1.5",
                             "TQX_BaseDevice.SetESPFirmwareVersion old=1.5 new=1.6",
                             "TQX_BaseDevice.SetCalibFactorFloatToInt old=0, new=1000",
                             "ERROR: TQX_BaseDevice.SetCalibFactorFloatToInt invalid 0",
                             "ERROR: TQX_BaseDevice.SetCalibFactorFloatToInt invalid -3",
                         }));
  EXPECT_EQ(dev->UserID(), 2);
  // HardFeature matches the low word of HardFeature32.
  EXPECT_EQ(dev->HardFeature(), 0x7777);
  EXPECT_EQ(dev->HardFeature32(), 0x00017777u);
  EXPECT_EQ(dev->CalibFactorFloatToInt(), 1000);
  int major, minor;
  dev->GetESPFirmwareVersion(major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 6);
}

TEST(BaseDeviceIdentity, FlagVersionFollowsTheFirmwareOfAnESPPeer) {
  auto esp = MakeFakeDevice({.peerType = ptESP});
  // For an ESP peer the flag version is 1 at firmware 114 and 0 at 113, while a ColdFire peer
  // stays at 0 even at firmware 120.
  esp->SetFirmwareVersionNumber(114);
  EXPECT_EQ(esp->FlagVersion(), 1);
  esp->SetFirmwareVersionNumber(113);
  EXPECT_EQ(esp->FlagVersion(), 0);
  auto cf = MakeFakeDevice({.peerType = ptColdfire});
  cf->SetFirmwareVersionNumber(120);
  EXPECT_EQ(cf->FlagVersion(), 0);
}

// ---- FPGA version

TEST(BaseDeviceIdentity, FPGAVersionTable) {
  testsupport::ScopedFakeClock clk;  // local year 2024
  struct Case {
    const char* name;
    std::string text;
    TQX_PeerType peer;
    int firmware;
    TQX_FPGAType expected;
    std::string errorLine;  // empty: no error line
  };
  const std::string tag = "ERROR: TQX_BaseDevice.SetFFPGAVersion: ";
  // The text reads as a two-digit year, month and day, a dot, then a two-hex-digit code. With the
  // clock in 2024, year 25 lies in the future. ColdFire firmware 72 gives Altera for year 23,
  // while firmware 73 gives MicroSemi for year 22 and Altera for year 21. "FFFFFF.FF" is reported
  // as an empty FPGA.
  const std::vector<Case> cases = {
      {"ESP", "230115.0A", ptESP, 0, ft_MicroSemi, ""},
      {"ColdFire 72", "230115.0A", ptColdfire, 72, ft_Altera, ""},
      {"ColdFire 73, year 22", "220115.0A", ptColdfire, 73, ft_MicroSemi, ""},
      {"ColdFire 73, year 21", "210115.0A", ptColdfire, 73, ft_Altera, ""},
      {"month 13", "231315.0A", ptESP, 0, ft_unknown, tag + "illegal FPGA month 13"},
      {"month 0", "230015.0A", ptESP, 0, ft_unknown, tag + "illegal FPGA month 00"},
      {"day 32", "230132.0A", ptESP, 0, ft_unknown, tag + "illegal FPGA day 32"},
      {"future year", "250115.0A", ptESP, 0, ft_unknown, tag + "illegal FPGA year 25, CurrentYear=2024"},
      {"no FPGA", "FFFFFF.FF", ptESP, 0, ft_unknown, tag + "empty FPGA"},
      {"empty", "", ptESP, 0, ft_unknown, tag + "empty string"},
      {"short", "23011", ptESP, 0, ft_unknown, tag + "illegal FPGA version 23011"},
      {"code cut", "230115.0", ptESP, 0, ft_unknown, tag + "illegal FPGA version 230115.0"},
      {"not a number", "23x115.0A", ptESP, 0, ft_unknown, tag + "illegal FPGA version 23x115.0A"},
      {"bad code", "230115.0G", ptESP, 0, ft_unknown, tag + "illegal FPGA version 230115.0G"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto dev = MakeFakeDevice({.logId = log.id(), .peerType = c.peer});
    dev->setFirmwareVersionNumber(c.firmware);
    dev->SetFFPGAVersion("000000.00");  // a different value first, so the case is a change
    log.mark();
    dev->SetFFPGAVersion(c.text);
    // The text is stored as given even when it is refused; only the type falls back to ft_unknown.
    EXPECT_EQ(dev->FPGAVersion(), c.text) << c.name;
    EXPECT_EQ(dev->FPGAtype(), c.expected) << c.name;
    auto texts = log.texts();
    int errors = 0;
    // Counts the lines that start with the error prefix, so each refusal is shown to log exactly
    // one error.
    for (const auto& t : texts) errors += t.rfind("ERROR: ", 0) == 0;
    if (c.errorLine.empty()) {
      EXPECT_EQ(errors, 0) << c.name;
    } else {
      EXPECT_EQ(errors, 1) << c.name;
      EXPECT_TRUE(log.has(c.errorLine)) << c.name;
    }
  }
}

TEST(BaseDeviceIdentity, FPGAVersionLogsItsPartsAndActsOnlyOnAChange) {
  testsupport::ScopedFakeClock clk;
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id(), .peerType = ptESP});
  dev->SetFFPGAVersion("230115.0A");
  // Setting the same text again logs nothing, so only the five lines of the first call appear.
  dev->SetFFPGAVersion("230115.0A");
  // Each part is logged as text and as the value decoded from it, with the code shown in hex.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "TQX_BaseDevice.SetFFPGAVersion: year=23 -> 23",
                             "TQX_BaseDevice.SetFFPGAVersion: month=01 -> 1",
                             "TQX_BaseDevice.SetFFPGAVersion: day=15 -> 15",
                             "TQX_BaseDevice.SetFFPGAVersion: code=0A -> 0x0A",
                             "TQX_BaseDevice.SetFFPGAVersion: FPGA type=MicroSemi",
                         }));
}

// ---- Connected users

TEST(BaseDeviceIdentity, UserConnectedText) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id()});
  dev->SetUserConnected(Bytes({0, 0, 0, 2, 0, 0, 0, 0, 0xC0, 0xA8, 0, 0x82, 0, 0, 0, 4}));
  const std::string expected = "Connected: USB     ---     192.168.0.130     Serial     ";
  EXPECT_EQ(dev->UserConnected(), expected);
  EXPECT_TRUE(log.has("TQX_BaseDevice.SetUserConnected " + expected));
  // Each group of 3 gives CAN.
  dev->SetUserConnected(Bytes({0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 3}));
  EXPECT_EQ(dev->UserConnected(), "Connected: CAN     CAN     CAN     CAN     ");

  // Fifteen bytes, one short of the sixteen used above, clear the text and log the input as 30 hex
  // zeros.
  dev->SetUserConnected(std::string(15, '\0'));
  EXPECT_EQ(dev->UserConnected(), "");
  EXPECT_TRUE(log.has("ERROR: TQX_BaseDevice.SetUserConnected invalid string " + std::string(30, '0')));
}

// ---- Configuration read

namespace {

// The configuration read command, compared byte for byte with what ReadFlash writes.
const std::string kReadConfigCommand = Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 0x4C});

// A 76-byte configuration block with the serial number at bytes 49-52.
std::string ConfigBlock(uint32_t serial, char fill = 'c') {
  // The serial is written big-endian, so the SerialNumberValue that ReadFlash reads from the block
  // must equal it.
  std::string b(76, fill);
  b.replace(48, 4, CardinalToBytesBE(serial));
  return b;
}

struct ReadFlashFixture : ::testing::Test {
  testsupport::ScopedFakeClock clk;
  LogCapture log;
  std::shared_ptr<FakeDevice> dev =
      MakeFakeDevice({.logId = log.id(), .devType = QX_CDC, .peerType = ptColdfire, .open = true});
  // Firmware 19 passes the firmware check that refuses 18, so each test starts from a device that
  // can read.
  void SetUp() override { dev->setFirmwareVersionNumber(19); }
};
using ReadFlash = ReadFlashFixture;

}  // namespace

TEST_F(ReadFlash, NotSupportedCasesOnlyLog) {
  struct Case {
    TQX_DeviceType type;
    TQX_PeerType peer;
    int firmware;
    std::string line;
  };
  // Each case fails one condition (firmware too old, a HID device or an ESP peer), logs one error
  // line and writes nothing.
  const std::vector<Case> cases = {
      {QX_CDC, ptColdfire, 18, "ERROR: TQX_BaseDevice.ReadFlash not supported FirmwareVersion=18"},
      {QX_HID, ptColdfire, 40, "ERROR: TQX_BaseDevice.ReadFlash not supported for device type QX_HID"},
      {QX_Remote, ptESP, 40, "ERROR: TQX_BaseDevice.ReadFlash not supported for peer type ESP"},
  };
  for (const Case& c : cases) {
    dev->setDevType(c.type);
    dev->setPeerType(c.peer);
    dev->setFirmwareVersionNumber(c.firmware);
    log.mark();
    dev->ReadFlash();
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    // The state stays 0, so a later call starts from the beginning again.
    EXPECT_EQ(dev->StatusReadFlash(), 0);
    EXPECT_EQ(dev->writeCount(), 0u);
  }
}

TEST_F(ReadFlash, SendsTheCommandAndTakesTheBlock) {
  // Unread data already in the tools buffer must be gone once the command is sent in the step from
  // 0 to 1.
  dev->feedTools("stale answer");
  dev->SetSerialNumberValue(0x01020304);
  log.mark();
  dev->ReadFlash();
  EXPECT_EQ(dev->StatusReadFlash(), 1);
  EXPECT_EQ(dev->writes(), std::vector<std::string>{kReadConfigCommand});
  EXPECT_EQ(dev->ToolsBuffer().Amount(), 0u);  // stale data dropped before sending
  EXPECT_FALSE(dev->ToolsBuffer().BufferCleared());
  // Starting a read marks the serial as not yet read.
  EXPECT_FALSE(dev->SerialNumberRead());

  dev->feedTools(ConfigBlock(0x00C0FFEE));
  dev->ReadFlash();
  // With 76 bytes present, state 1 takes the block, stores it as FlashVariables and reads the
  // serial from it, reaching 3.
  EXPECT_EQ(dev->StatusReadFlash(), 3);
  EXPECT_EQ(dev->FlashVariables(), ConfigBlock(0x00C0FFEE));
  EXPECT_EQ(dev->SerialNumberValue(), 0x00C0FFEEu);
  EXPECT_TRUE(dev->SerialNumberRead());
  dev->ReadFlash();  // done: nothing more
  EXPECT_EQ(dev->writeCount(), 1u);
  // Each call logs the state on entry and on exit, the block in hex and the serial as eight hex
  // digits.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "TQX_BaseDevice.ReadFlash status=0",
                             "CircularBuffer.Clear: set BufferCleared",
                             "{85400007F0004C}",
                             "TQX_BaseDevice.ReadFlash END status=1",
                             "TQX_BaseDevice.ReadFlash status=1",
                             "TQX_BaseDevice.ReadFlash ToolsBuffer=" + Hex(ConfigBlock(0x00C0FFEE)),
                             "TQX_BaseDevice.ReadFlash SerialNumberValue=00C0FFEE",
                             "TQX_BaseDevice.ReadFlash END status=3",
                             "TQX_BaseDevice.ReadFlash status=3",
                             "TQX_BaseDevice.ReadFlash END status=3",
                         }));
}

TEST_F(ReadFlash, TheLastCompleteBlockCounts) {
  dev->ReadFlash();
  // Two blocks plus two stray bytes make 154 bytes, and the serial comes from the second block,
  // the last complete 76.
  dev->feedTools(ConfigBlock(1) + ConfigBlock(2) + "xy");
  dev->ReadFlash();
  EXPECT_EQ(dev->StatusReadFlash(), 3);
  EXPECT_EQ(dev->SerialNumberValue(), 2u);
}

TEST_F(ReadFlash, WaitsUpToOneSecondThenStartsAgain) {
  // The first call writes the command; the second finds nothing and moves to the waiting state 2.
  dev->ReadFlash();  // 0 -> 1
  dev->ReadFlash();  // empty ring -> 2
  EXPECT_EQ(dev->StatusReadFlash(), 2);
  clk->advance(500);
  dev->feedTools(std::string(40, 'p'));
  log.mark();
  dev->ReadFlash();  // fewer than 76 within the second: wait again
  EXPECT_EQ(dev->StatusReadFlash(), 2);
  // 500 ms into the wait, 40 of 76 bytes leave the state at 2 with an error line.
  EXPECT_TRUE(log.has("ERROR: TQX_BaseDevice.ReadFlash wait again, Amount=40"));
  clk->advance(500);
  log.mark();
  dev->ReadFlash();  // 1000 ms: give up
  EXPECT_EQ(dev->StatusReadFlash(), 0);
  // At 1000 ms the wait still holds only 40 of 76 bytes, so state 2 logs the failure and falls
  // back to 0.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "TQX_BaseDevice.ReadFlash status=2",
                             "TQX_BaseDevice.ReadFlash wait for Amount=76",
                             "ERROR: TQX_BaseDevice.ReadFlash wait Failed Amount=40, requested=76",
                             "TQX_BaseDevice.ReadFlash END status=0",
                         }));
  dev->ReadFlash();  // sends again
  // Back in state 0, the command is written a second time.
  EXPECT_EQ(dev->writes(), (std::vector<std::string>{kReadConfigCommand, kReadConfigCommand}));
}

TEST_F(ReadFlash, AnAnswerDuringTheWaitIsTakenInTheSameCall) {
  dev->ReadFlash();
  dev->ReadFlash();
  clk->advance(300);
  dev->feedTools(ConfigBlock(77));
  // A complete block found during the state 2 wait takes the read straight to 3 in this one call.
  dev->ReadFlash();
  EXPECT_EQ(dev->StatusReadFlash(), 3);
  EXPECT_EQ(dev->SerialNumberValue(), 77u);
}

TEST_F(ReadFlash, APartialAnswerRestarts) {
  dev->ReadFlash();
  dev->feedTools(std::string(10, 'p'));
  log.mark();
  // In state 1 a short buffer that is not empty (10 of 76 bytes) is not waited on: the shortfall
  // is logged and the read restarts at 0.
  dev->ReadFlash();
  EXPECT_EQ(dev->StatusReadFlash(), 0);
  EXPECT_TRUE(log.has("TQX_BaseDevice.ReadFlash failed Amount=10, requested=76"));
}

TEST_F(ReadFlash, AFailedWriteStaysInStateZero) {
  dev->failNextWrites(1, {.setsError = true, .code = QX_WriteError, .message = "no port"});
  // The write fails and sets QX_WriteError, so the state stays 0 and the error code appears in the
  // log.
  dev->ReadFlash();
  EXPECT_EQ(dev->StatusReadFlash(), 0);
  EXPECT_TRUE(log.has("ERROR: TQX_BaseDevice.ReadFlash Block1 failed: ErrorCode=QX_WriteError"));
}

TEST_F(ReadFlash, OneStepAtATime) {
  // While one thread is inside (here: writing the command), another thread's
  // TryReadFlash does nothing and says so.
  bool otherStepped = true;
  // The write hook runs inside ReadFlash, so the other thread meets the step in progress and must
  // return false. Joining inside the hook would hang if TryReadFlash waited instead of returning.
  dev->setOnWrite([&](FakeDevice& d, const std::string&) {
    std::thread other([&] { otherStepped = d.TryReadFlash(); });
    other.join();
  });
  dev->ReadFlash();
  EXPECT_FALSE(otherStepped);
  EXPECT_EQ(dev->writeCount(), 1u);
  dev->setOnWrite(nullptr);
  EXPECT_TRUE(dev->TryReadFlash());  // nobody inside now: 1 -> 2
  EXPECT_EQ(dev->StatusReadFlash(), 2);
}

TEST_F(ReadFlash, TwoThreadsSteppingTakeTheBlockOnce) {
  // Every write feeds a full block, so whichever thread steps next can finish. A waiting stepper
  // and a try-only stepper race, and the block must be taken once with the expected serial.
  dev->setOnWrite([](FakeDevice& d, const std::string&) { d.feedTools(ConfigBlock(0x5A5A5A5A)); });
  std::atomic<bool> go{false};
  auto stepper = [&](bool tryOnly) {
    while (!go.load()) std::this_thread::yield();
    // Each thread takes at most 200 steps and stops early once it sees state 3.
    for (int i = 0; i < 200 && dev->StatusReadFlash() != 3; ++i) tryOnly ? (void)dev->TryReadFlash() : dev->ReadFlash();
  };
  std::thread a(stepper, false), b(stepper, true);
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(dev->StatusReadFlash(), 3);
  EXPECT_EQ(dev->SerialNumberValue(), 0x5A5A5A5Au);
  EXPECT_EQ(dev->FlashVariables(), ConfigBlock(0x5A5A5A5A));
}

// ---- Calibration

namespace {

std::string CalibrationValues(const std::vector<int32_t>& v) {
  std::string s;
  // Packs 24 big-endian 32-bit values and pads with zeros after the given ones: the 96-byte value
  // area of the calibration command.
  for (size_t i = 0; i < 24; ++i) s += CardinalToBytesBE(static_cast<uint32_t>(i < v.size() ? v[i] : 0));
  return s;
}

}  // namespace

TEST(BaseDeviceCalibration, CommandBytesForBothPeers) {
  const std::string data = "1.5;-2;0.0004;2.5;3.5;-2.5";
  // With factor 1000 each field is scaled and rounded: 1.5 gives 1500, -2 gives -2000, and 0.0004
  // gives 0.4, which rounds to 0.
  const std::string values = CalibrationValues({1500, -2000, 0, 2500, 3500, -2500});
  {
    auto dev = MakeFakeDevice({.peerType = ptColdfire});
    dev->SetCalibFactorFloatToInt(1000);
    EXPECT_TRUE(dev->SetCalibrationDataString(data));
    // ColdFire: six header bytes followed by the 96 value bytes.
    EXPECT_EQ(dev->writes(), std::vector<std::string>{Bytes({0x85, '#', 0x00, 0x07, 0xE0, 0x00}) + values});
  }
  {
    auto dev = MakeFakeDevice({.peerType = ptESP});
    dev->SetCalibFactorFloatToInt(1000);
    EXPECT_TRUE(dev->SetCalibrationDataString(data));
    ASSERT_EQ(dev->writeCount(), 1u);
    // ESP: four header bytes, the 96 value bytes and 32 zero bytes, 132 bytes in all.
    EXPECT_EQ(dev->writes()[0], Bytes({0x85, '%', 'b', 0x00}) + values + std::string(32, '\0'));
    EXPECT_EQ(dev->writes()[0].size(), 4u + 128u);
  }
}

TEST(BaseDeviceCalibration, HalvesRoundToEvenAndTheDeviceFormatIsUsed) {
  auto dev = MakeFakeDevice({.peerType = ptColdfire});
  dev->SetCalibFactorFloatToInt(1);
  dev->SetFormatSettings({',', '.'});
  // With factor 1 and a comma as the decimal separator, halves go to the even neighbour: 2.5 to 2,
  // 3.5 to 4, -2.5 to -2, and 0.5 to 0. The int32 limits pass unchanged.
  EXPECT_TRUE(dev->SetCalibrationDataString("2,5;3,5;-2,5;0.5;2147483647;-2147483648"));
  // substr(6) skips the six ColdFire header bytes.
  EXPECT_EQ(dev->writes()[0].substr(6), CalibrationValues({2, 4, -2, 0, 2147483647, INT32_MIN}));
}

TEST(BaseDeviceCalibration, RefusalsSendNothing) {
  struct Case {
    const char* name;
    std::string data;
    TQX_PeerType peer;
    int factor;
    std::string errorLine;
  };
  const std::string tag = "ERROR: TQX_BaseDevice.SetCalibrationDataString ";
  std::string fields25;
  for (int i = 0; i < 25; ++i) fields25 += "1;";
  // Limits: at most 24 fields, each field a finite number, a scaled value that fits int32 (3000000
  // × 1000 and -2147484 × 1000 do not), a positive factor, and a known peer type.
  const std::vector<Case> cases = {
      {"25 fields", fields25, ptColdfire, 1000, tag + "invalid index: 25"},
      {"not a number", "1;abc;2", ptColdfire, 1000, tag + "not a float: abc"},
      {"nan", "nan", ptColdfire, 1000, tag + "not a float: nan"},
      {"infinite", "inf", ptColdfire, 1000, tag + "not a float: inf"},
      {"too large", "3000000", ptColdfire, 1000, tag + "out of range: 3000000"},
      {"too small", "-2147484", ptColdfire, 1000, tag + "out of range: -2147484"},
      {"no factor", "1;2", ptColdfire, 0, tag + "invalid CalibFactorFloatToInt=0"},
      {"unknown peer", "1;2", ptUnknown, 1000, "ERROR: TQX_BaseDevice.SetCalibrationData failed: unknown peer type"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto dev = MakeFakeDevice({.logId = log.id(), .peerType = c.peer});
    // For factor 0 the setter is skipped, which leaves the initial 0 shown by the first
    // SetCalibFactorFloatToInt log line.
    if (c.factor > 0) dev->SetCalibFactorFloatToInt(c.factor);
    EXPECT_FALSE(dev->SetCalibrationDataString(c.data)) << c.name;
    EXPECT_EQ(dev->writeCount(), 0u) << c.name;
    EXPECT_TRUE(log.has(c.errorLine)) << c.name;
  }
}

TEST(BaseDeviceCalibration, AFailedWriteIsAFailure) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id(), .peerType = ptColdfire});
  dev->SetCalibFactorFloatToInt(1);
  dev->failNextWrites(1);
  EXPECT_FALSE(dev->SetCalibrationDataString("1"));
  const std::string cmd = Bytes({0x85, '#', 0x00, 0x07, 0xE0, 0x00}) + CalibrationValues({1});
  // The one write fails, and the whole command appears in hex in the error line.
  EXPECT_TRUE(log.has("ERROR: TQX_BaseDevice.SetCalibrationData failed cmd=" + Hex(cmd)));
}

// ---- FHR settings

namespace {

// Groups are separated by '/' and each holds ValueA;ValueB;active. The first two groups match the
// bytes of Slice(1), and the zero group adds nothing.
const std::string kFHRText = "2;1;1/3.5;1.5;0/0;0;0";

// The device image of kFHRText, written out by hand: slice number, then six
// groups of ValueA and ValueB (LE doubles) and the active byte.
std::string Slice(int s) {
  const std::string first = testsupport::HexBytes(
      "01"
      " 00 00 00 00 00 00 00 40  00 00 00 00 00 00 F0 3F  01"   // 2.0; 1.0; 1
      " 00 00 00 00 00 00 0C 40  00 00 00 00 00 00 F8 3F  00");  // 3.5; 1.5; 0
  // Slices 2 to 4 carry only their number, and every slice is padded with zeros to 128 bytes.
  const std::string slice = s == 1 ? first : Bytes({s});
  return slice + std::string(128 - slice.size(), '\0');
}

}  // namespace

TEST(BaseDeviceFHR, WriteSendsFourSlicesForEachPeer) {
  auto cf = MakeFakeDevice({.peerType = ptColdfire});
  EXPECT_TRUE(cf->SetFHRDataString(kFHRText));
  // ColdFire writes each slice at its own address, which grows by 0x80, the 128 bytes of one
  // slice.
  EXPECT_EQ(cf->writes(), (std::vector<std::string>{
                              Bytes({0x85, '#', 0x00, 0x07, 0xE0, 0x80}) + Slice(1),
                              Bytes({0x85, '#', 0x00, 0x07, 0xE1, 0x00}) + Slice(2),
                              Bytes({0x85, '#', 0x00, 0x07, 0xE1, 0x80}) + Slice(3),
                              Bytes({0x85, '#', 0x00, 0x07, 0xE2, 0x00}) + Slice(4),
                          }));

  // ESP and unknown peers share the '%' 'b' form, with the slice number as the fourth byte.
  for (TQX_PeerType peer : {ptESP, ptUnknown}) {
    auto dev = MakeFakeDevice({.peerType = peer});
    EXPECT_TRUE(dev->SetFHRDataString(kFHRText));
    std::vector<std::string> expected;
    for (int s = 1; s <= 4; ++s) expected.push_back(Bytes({0x85, '%', 'b', s}) + Slice(s));
    EXPECT_EQ(dev->writes(), expected) << int(peer);
  }
}

TEST(BaseDeviceFHR, AFailedSliceStopsAndFails) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id(), .peerType = ptESP});
  // The second write (index 1) fails, so two writes are counted and slices 3 and 4 are never sent.
  dev->failWriteAt(1);
  EXPECT_FALSE(dev->SetFHRDataString(kFHRText));
  EXPECT_EQ(dev->writeCount(), 2u);
  EXPECT_TRUE(log.has("ERROR: TQX_BaseDevice.SetFHRData failed cmd=" + Hex(Bytes({0x85, '%', 'b', 2}) + Slice(2))));
}

TEST(BaseDeviceFHR, ABadTextSendsNothing) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id(), .peerType = ptESP});
  // Two fields do not make a ValueA;ValueB;active group, so the text is refused before any write.
  EXPECT_FALSE(dev->SetFHRDataString("1;2"));
  EXPECT_EQ(dev->writeCount(), 0u);
  EXPECT_TRUE(log.has("ERROR: TQX_BaseDevice.SetFHRDataString failed Format error"));
}

namespace {

// The device's answers to "read slice s" (s and six channel groups, 103
// bytes) for kFHRReadText, written out by hand.
const std::string kFHRReadText = "2;1;1/3.5;1.5;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/4;3;1";
// Each answer is the slice number plus six 17-byte groups, 103 bytes. Slice 2 leaves its first
// group, the seventh overall, zero and fills its second, the eighth, with 4;3;1.
std::string SliceAnswer(int s) {
  std::string answer;
  if (s == 1) {
    answer = Slice(1);
  } else if (s == 2) {
    answer = Bytes({2}) + std::string(17, '\0') +
             testsupport::HexBytes("00 00 00 00 00 00 10 40  00 00 00 00 00 00 08 40  01");  // 4.0; 3.0; 1
  } else {
    answer = Bytes({s});
  }
  answer.resize(103, '\0');
  return answer;
}

std::string ClearedSettingsText() {
  // The text of a default TFHRSettings, which is what a cleared read reports.
  TFHRSettings s;
  return s.ToString();
}

}  // namespace

TEST(BaseDeviceFHR, ReadAssemblesTheFourSlicesThroughTheSender) {
  testsupport::ScopedFakeClock clk;
  TFHRSettings want;
  ASSERT_TRUE(want.FromString(kFHRReadText));
  for (TQX_PeerType peer : {ptColdfire, ptESP}) {
    auto dev = MakeFakeDevice({.peerType = peer});
    RecordingSink sink;
    // ReadFHRData sends only the slice 1 request. Each of the answers to slices 1 to 3 passed to
    // Check7902Report triggers the next request, so the sink ends with four commands.
    EXPECT_TRUE(dev->ReadFHRData(&sink));
    std::string result;
    for (int s = 1; s <= 4; ++s) result = dev->Check7902Report(SliceAnswer(s));
    std::vector<std::string> expected;
    // ESP asks with four bytes ending in the slice number, ColdFire with two.
    for (int s = 1; s <= 4; ++s) expected.push_back(peer == ptESP ? Bytes({0x85, 'E', 'b', s}) : Bytes({0x03, s}));
    EXPECT_EQ(sink.sent, expected) << int(peer);
    // Only the answer to slice 4 returns the assembled text, prefixed with the report number.
    EXPECT_EQ(result, "7902; " + want.ToString()) << int(peer);
    // Counters were reset: a new read starts at slice 1.
    sink.sent.clear();
    EXPECT_TRUE(dev->ReadFHRData(&sink));
    EXPECT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0].back(), '\x01');
  }
}

TEST(BaseDeviceFHR, ReadEndsTheDelayWindowAndRepeatsASliceAskedTwice) {
  testsupport::ScopedFakeClock clk;
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id(), .peerType = ptColdfire});
  RecordingSink sink;
  dev->ReadFHRData(&sink);
  // Sets a 100 ms window after the slice 1 request.
  dev->SetDelayNextCmdMs(100);
  clk->advance(200);  // the answer is overdue: the window holds with 1
  log.mark();
  EXPECT_TRUE(dev->ReadFHRData(&sink));  // the same slice again
  EXPECT_TRUE(log.has("ERROR: TQX_BaseDevice.ReadFHRData repeat FHRReadCount=0"));
  EXPECT_EQ(dev->GetDelayNextCmdMs(), 0u);
  // The slice 1 request is sent twice, and the delay is reset to 0.
  EXPECT_EQ(sink.sent, (std::vector<std::string>{Bytes({3, 1}), Bytes({3, 1})}));

  // A failing sink or no sink at all makes ReadFHRData return false.
  sink.result = QX_WriteError;
  EXPECT_FALSE(dev->ReadFHRData(&sink));
  EXPECT_FALSE(dev->ReadFHRData(nullptr));
}

TEST(BaseDeviceFHR, AnswerTable) {
  testsupport::ScopedFakeClock clk;
  const std::string cleared = "7902; " + ClearedSettingsText();
  struct Case {
    const char* name;
    std::string answer;
    uint16_t hardFeature;
    std::string result;
    size_t commandsSent;  // with a read in progress at slice 1
  };
  // A first byte of 0 or 7 gives the cleared text. 255 gives it too, unless HardFeature is 0x4000;
  // then the request is repeated and nothing is returned. Any other byte is returned as hex groups
  // of four bytes, and a cut group is dropped. A short slice 1 returns nothing and sends one
  // command, a short slice 4 ends the read cleared, and an empty answer does nothing.
  const std::vector<Case> cases = {
      {"single byte 0", Bytes({0}), 0, cleared, 0},
      {"empty FRAM", Bytes({7, 0, 0, 0, 0, 0}), 0, cleared, 0},
      {"empty flash", Bytes({255, 1, 2}), 0, cleared, 0},
      {"empty flash, repeat feature", Bytes({255}), 0x4000, "", 1},
      {"other answer", Bytes({9, 1, 2, 3, 4, 5, 6, 7}), 0, "7902; 09010203 04050607", 0},
      {"other answer, cut group", Bytes({9, 1, 2, 3, 4, 5}), 0, "7902; 09010203", 0},
      {"short slice 1", Bytes({1, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 0, "", 1},
      {"short slice 4", Bytes({4, 1, 2}), 0, cleared, 0},
      {"empty answer", "", 0, "", 0},
  };
  for (const Case& c : cases) {
    auto dev = MakeFakeDevice({.peerType = ptColdfire});
    dev->setHardFeature(c.hardFeature);
    RecordingSink sink;
    dev->ReadFHRData(&sink);
    // Slice 1 is now pending, and its request is dropped so that only commands caused by the
    // answer are counted.
    sink.sent.clear();
    EXPECT_EQ(dev->Check7902Report(c.answer), c.result) << c.name;
    EXPECT_EQ(sink.sent.size(), c.commandsSent) << c.name;
  }
}

TEST(BaseDeviceFHR, CheckLogLinesOfACompleteSlice) {
  testsupport::ScopedFakeClock clk;
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id(), .peerType = ptColdfire});
  RecordingSink sink;
  dev->ReadFHRData(&sink);
  log.mark();
  dev->Check7902Report(Bytes({1}));
  // A one-byte answer for slice 1 ends the command delay and asks for the next slice, with
  // FHRReadCount now 1.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "TQX_BaseDevice.Check7902Report 01",
                             "TQX_BaseDevice.Check7902Report slice=1",
                             "TQX_BaseDevice.SetDelayNextCmdMs 0 Device=FakeDevice",
                             "TQX_BaseDevice.SetDelayNextCmdms delay finished Device=FakeDevice",
                             "TQX_BaseDevice.Check7902Report next read 1",
                             "TQX_BaseDevice.ReadFHRData: FHRReadCount=1",
                         }));
}

TEST(BaseDeviceFHR, ARepeatOnEmptyFlashAsksForTheSameSliceAgain) {
  auto dev = MakeFakeDevice({.peerType = ptESP});
  dev->setHardFeature(0x4000);
  RecordingSink sink;
  dev->ReadFHRData(&sink);
  dev->Check7902Report(Bytes({1}));
  // With HardFeature 0x4000, an empty-flash answer (255) to slice 2 returns nothing and sends the
  // slice 2 request again.
  EXPECT_EQ(dev->Check7902Report(Bytes({255})), "");
  EXPECT_EQ(sink.sent, (std::vector<std::string>{Bytes({0x85, 'E', 'b', 1}), Bytes({0x85, 'E', 'b', 2}),
                                                 Bytes({0x85, 'E', 'b', 2})}));
}

// ---- Binary capture

namespace {

using testsupport::ReadFile;

struct CaptureFixture : ::testing::Test {
  // Below the test home, like every file a test writes.
  std::filesystem::path dir;
  void SetUp() override { dir = testsupport::UniqueTestDir("binary_capture"); }
  // Removes every file the test wrote.
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name) { return (dir / name).string(); }
};
using BinaryCapture = CaptureFixture;

}  // namespace

TEST_F(BinaryCapture, StartSaveStop) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id(), .devType = QX_Serial});
  const std::string name = file("capture.bin");
  { std::ofstream(name) << "old content"; }
  EXPECT_FALSE(dev->StopSaveBinaryData());  // nothing running
  ASSERT_TRUE(dev->StartSaveBinaryData(name));
  // A name without _Raw captures non-raw data.
  EXPECT_FALSE(dev->BinSaveRawData());
  dev->SaveBinaryData(std::string("\x01\x00\xBF", 3));
  dev->SaveBinaryData("ab", 2);
  // A zero length appends nothing.
  dev->SaveBinaryData("zz", 0);
  EXPECT_TRUE(dev->StopSaveBinaryData());
  EXPECT_FALSE(dev->StopSaveBinaryData());
  dev->SaveBinaryData("lost", 4);  // no capture: dropped
  // Five bytes including an embedded zero, so the length is given explicitly.
  EXPECT_EQ(ReadFile(name), std::string("\x01\x00\xBF"
                                        "ab",
                                        5));
  // The start logs the target name and the raw flag, and the successful stop logs one line; the
  // refused stops log nothing.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"TQX_BaseDevice.SaveBinaryData to " + name + ", SaveRawData=False",
                                                   "TQX_BaseDevice.StopSaveBinaryData"}));
}

TEST_F(BinaryCapture, RawNamesAndRestart) {
  auto dev = MakeFakeDevice({.devType = QX_CDC});
  ASSERT_TRUE(dev->StartSaveBinaryData(file("first_Raw.bin")));  // only the file's own name counts
  EXPECT_TRUE(dev->BinSaveRawData());
  dev->SaveBinaryData("1", 1);
  ASSERT_TRUE(dev->StartSaveBinaryData(file("second.bin")));  // closes the first
  EXPECT_FALSE(dev->BinSaveRawData());
  dev->SaveBinaryData("2", 1);
  std::filesystem::create_directories(dir / "RawCaptures");
  // "Raw" in the folder name does not set the raw flag.
  ASSERT_TRUE(dev->StartSaveBinaryData(file("RawCaptures/third.bin")));
  EXPECT_FALSE(dev->BinSaveRawData());
  ASSERT_TRUE(dev->StartSaveBinaryData(file("second.bin")));  // truncated again
  dev->SaveBinaryData("2", 1);
  dev.reset();  // destruction stops the capture
  EXPECT_EQ(ReadFile(file("first_Raw.bin")), "1");
  // second.bin holds one '2' because the restart truncated the earlier byte.
  EXPECT_EQ(ReadFile(file("second.bin")), "2");
}

TEST_F(BinaryCapture, OnlyForDeviceKindsThatCapture) {
  // These live device kinds may capture; the simulated, file-based and TCP kinds below refuse.
  for (TQX_DeviceType t : {QX_Serial, QX_HID, QX_CDC, QX_Remote, QX_CAN_Corva}) {
    auto dev = MakeFakeDevice({.devType = t});
    EXPECT_TRUE(dev->StartSaveBinaryData(file("ok.bin"))) << DeviceTypeToString(t);
  }
  for (TQX_DeviceType t : {QX_Simul, QX_BinFile, QX_TxtFile, QX_RawFile, QX_TCP_Device}) {
    auto dev = MakeFakeDevice({.devType = t});
    EXPECT_FALSE(dev->StartSaveBinaryData(file("no.bin"))) << DeviceTypeToString(t);
  }
  auto dev = MakeFakeDevice({.devType = QX_CDC});
  // A file in a folder that does not exist cannot be opened, so the start fails.
  EXPECT_FALSE(dev->StartSaveBinaryData(file("missing-folder/x.bin")));
}

// A reader thread appends and records errors while the caller stops the
// capture and reads the error state.
TEST_F(BinaryCapture, StopWhileAReaderThreadWrites) {
  auto dev = MakeFakeDevice({.devType = QX_CDC});
  const std::string name = file("threads.bin");
  ASSERT_TRUE(dev->StartSaveBinaryData(name));
  std::atomic<bool> stopped{false};
  std::thread reader([&] {
    for (int i = 0; !stopped.load(); ++i) {
      dev->SaveBinaryData("0123456789", 10);
      // Each save is a whole 10-byte write, and each error pairs a code with a message.
      dev->SetError(QX_Err_ReceiveBufferOverflow, "overflow " + std::to_string(i));
    }
    for (int i = 0; i < 100; ++i) dev->SaveBinaryData("late", 4);  // after the stop: dropped
  });
  // The reader has recorded an error before the caller reads the state, so
  // every read below sees one, whole.
  EXPECT_TRUE(testsupport::Eventually([&] { return dev->ErrorCode() != QX_No_Err; }));
  // Code and message are read together, so each message must start with "overflow " next to the
  // overflow code.
  for (int i = 0; i < 50; ++i) {
    TQX_DeviceError e = dev->GetError();
    EXPECT_EQ(e.Code, QX_Err_ReceiveBufferOverflow);
    EXPECT_EQ(e.Message.rfind("overflow ", 0), 0u) << e.Message;
  }
  // The stop happens while the reader is mid-loop, and the file must still hold whole writes only.
  EXPECT_TRUE(dev->StopSaveBinaryData());
  stopped = true;
  reader.join();
  std::string content = ReadFile(name);
  EXPECT_EQ(content.size() % 10, 0u);  // whole writes only
  // Nothing saved after the stop reaches the file.
  EXPECT_EQ(content.find("late"), std::string::npos);
}
