// Version read at selection, connected users, remote access and login needs,
// and what the engine logs and shows of the device password.
#include <gtest/gtest.h>

#include "core/byte_string.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/frame_builders.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_event_pump.h"
#include "tests/support/systemcode_standin.h"
#include "tool/engine/engine_resources.h"
#include "tool/engine/firmware_engine.h"

using testsupport::FakeDevice;
using testsupport::HexBytes;

namespace {

// Wraps one legacy report, the ZEB version text carrying firmware number fw, into frames as the
// device sends them in answer to the version command; the selection tests expect the text "fw
// 20240326" back from FWVersionString.
std::string ColdFireVersion(int fw) {
  return testsupport::LegacyFrames({testsupport::LegacyReport(
      0x7001, "VERSION ZEB: " + std::to_string(fw) + " U CF 20240326 User1 / 240101.01 / 0000ABCD / 192.168.0.5 / end")});
}

// Builds the 80-byte configuration block: the nickname "Lab" with its terminating zero, padded
// with $FF to 40 bytes, then 8 bytes of $11 at flashcfg::kOffKeep, then 28 bytes of fields and the
// 4-byte password; 40 + 8 + 28 + 4 = 80.
std::string ConfigBlock() {
  std::string b = "Lab";
  b += '\0';
  b.resize(40, '\xFF');
  b += std::string(8, '\x11');
  b += HexBytes("00 00 AB CD C0 A8 00 05 FF FF FF 00 C0 A8 00 01 04 00 00 05 00 00 01 00 00 00 02 00");
  b += HexBytes("DE AD BE EF");  // password
  return b;
}

class EngineVersion : public ::testing::Test {
 protected:
  // The engine logs into the captured log and runs its waits on the scripted pump. Every message
  // and its kind is recorded in order, and each confirmation question is stored and answered with
  // the current value of answer.
  EngineVersion() : engine(log.id()) {
    engine.SetEventPump(&pump);
    engine.OnMessage = [this](TQXFirmwareClass*, const std::string& t, TMessageType k) {
      messages.push_back(t);
      kinds.push_back(k);
    };
    engine.OnConfirm = [this](const std::string& q) {
      questions.push_back(q);
      return answer;
    };
  }
  // A ColdFire device that answers the version command with firmware fw and
  // memory reads with the configuration block.
  std::shared_ptr<FakeDevice> coldFire(int fw, TQX_DeviceType type = QX_CDC) {
    // The write handler answers three commands: the version command $81, a 7-byte memory read
    // starting 85 40 whose last byte is the length (the first that many bytes of the block are fed
    // on the tools channel), and the 3-byte connected-user read, answered with users. Other writes
    // get no answer.
    auto d = testsupport::MakeFakeDevice({.logId = log.id(), .devType = type, .peerType = ptColdfire});
    d->setOnWrite([this, fw](FakeDevice& dev, const std::string& cmd) {
      if (cmd == "\x81") dev.feed(ColdFireVersion(fw));
      if (cmd.size() == 7 && cmd.substr(0, 2) == "\x85\x40") dev.feedTools(ConfigBlock().substr(0, uint8_t(cmd[6])));
      if (cmd == std::string("\x85\x42\x01", 3)) dev.feedTools(users);
    });
    engine.SetBaseDevice(d);
    return d;
  }
  bool said(const std::string& part) const {
    for (const auto& m : messages)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  // Counts configuration reads as the 7-byte writes beginning 85 40, the shape the fake device
  // answers.
  int reads(const FakeDevice& d) const {
    int n = 0;
    for (const auto& w : d.writes()) n += w.size() == 7 && w.substr(0, 2) == "\x85\x40";
    return n;
  }

  testsupport::ScopedFakeClock clock;
  testsupport::LogCapture log;
  testsupport::ScriptedEventPump pump;
  TQXFirmwareClass engine;
  std::vector<std::string> messages, questions;
  std::vector<TMessageType> kinds;
  bool answer = true;
  std::string users = std::string(16, '\0');
};

struct SelectionCase {
  const char* name;
  int firmware;
  bool force;
  bool toolsSwitch;
  bool configRead;
};
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class EngineSelection : public EngineVersion, public ::testing::WithParamInterface<SelectionCase> {};

// Selection reads the version and, depending on the row, the configuration; the row says whether
// the port was reopened in tools mode (seen as an "OpenPort(tools=1)" call) and whether a read
// went out. After selection the device is always disconnected, so the last port call is a close.
TEST_P(EngineSelection, VersionAndConfiguration) {
  const auto& c = GetParam();
  auto dev = coldFire(c.firmware);
  std::string error;
  EXPECT_EQ(engine.GetDeviceFirmwareVersionAndFlash(c.force, error), fw::kNoError);
  EXPECT_EQ(engine.FirmwareVersion(), c.firmware);
  EXPECT_EQ(engine.FWVersionString(), std::to_string(c.firmware) + " 20240326");
  if (c.firmware >= 50) {  // older version texts carry no serial and address
    EXPECT_EQ(engine.VersionSerialNumber(), 0xABCDu);
    EXPECT_EQ(engine.VersionIPString(), "192.168.0.5");
  }
  const auto calls = dev->portCalls();
  const bool switched = std::find(calls.begin(), calls.end(), "OpenPort(tools=1)") != calls.end();
  EXPECT_EQ(switched, c.toolsSwitch);
  EXPECT_EQ(reads(*dev) > 0, c.configRead);
  EXPECT_EQ(engine.FlashVariables().updated, c.configRead);
  if (c.configRead) {
    EXPECT_EQ(engine.FlashVariables().NickName, "Lab");
    EXPECT_EQ(engine.FlashVariables().IPAddress, "192.168.0.5");
    // The second write is the read of all 80 bytes ($50) at $7F000, the whole block in one
    // command.
    EXPECT_EQ(dev->writes()[1], HexBytes("85 40 00 07 F0 00 50"));
  }
  EXPECT_TRUE(said("Disconnected from USB: FakeDevice"));
  EXPECT_EQ(dev->portCalls().back().substr(0, 9), "ClosePort");
}

// Firmware 18 reads no configuration unless forced, and a forced read needs the switch to tools
// mode; firmware 19 and 50 read it without switching.
INSTANTIATE_TEST_SUITE_P(Table, EngineSelection,
                         ::testing::Values(SelectionCase{"Fw18", 18, false, false, false},
                                           SelectionCase{"Fw18Forced", 18, true, true, true},
                                           SelectionCase{"Fw19", 19, false, false, true},
                                           SelectionCase{"Fw50", 50, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The version command is answered with report $7FFA instead of a version; the engine stops with
// kTooManyUser and never reads the configuration.
TEST_F(EngineVersion, TooManyUsers) {
  auto dev = coldFire(50);
  dev->setOnWrite([](FakeDevice& d, const std::string& cmd) {
    if (cmd == "\x81") d.feed(testsupport::LegacyFrames({testsupport::LegacyReport(0x7FFA, "Too many users")}));
  });
  std::string error;
  EXPECT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kTooManyUser);
  EXPECT_TRUE(said("No connection to Q+X device: Too many user"));
  EXPECT_EQ(reads(*dev), 0);
}

// A reference clock report ahead of the version is not fatal: the version is still taken, its text
// comes back in error and the device records the flag.
TEST_F(EngineVersion, ReferenceClockErrorThenVersion) {
  auto dev = coldFire(50);
  dev->setOnWrite([](FakeDevice& d, const std::string& cmd) {
    if (cmd != "\x81") return;
    d.feed(testsupport::LegacyFrames({testsupport::LegacyReport(0x7FF9, "Reference clock missing")}));
    d.feed(ColdFireVersion(50));
  });
  std::string error;
  EXPECT_EQ(engine.GetDeviceFirmwareVersion_intern(dev, error), fw::kNoError);
  EXPECT_EQ(error, "Reference clock missing");
  EXPECT_EQ(engine.FirmwareVersion(), 50);
  EXPECT_TRUE(dev->ReferenceClockError());
}

// With no write handler the device never answers. On the fake clock the wait ends between 10 and
// 11 seconds after it began, and the version stays at -1.
TEST_F(EngineVersion, SilentDeviceTimesOut) {
  auto dev = coldFire(50);
  dev->setOnWrite(nullptr);
  std::string error;
  const uint32_t start = clock->ticks32();
  EXPECT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kTimeout);
  EXPECT_GE(clock->ticks32() - start, 10000u);
  EXPECT_LT(clock->ticks32() - start, 11000u);
  EXPECT_TRUE(said("Timeout while reading firmware version"));
  EXPECT_EQ(engine.FirmwareVersion(), -1);
}

TEST_F(EngineVersion, OpenFailure) {
  auto dev = coldFire(50);
  dev->setOpenResult(false, "no such port");
  std::string error;
  EXPECT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kOpenError);
  EXPECT_EQ(error, "no such port");
  // The open error must be reported with the error kind, as the second message.
  EXPECT_EQ(kinds[1], mtErr);
}

// No base device was set, so selection reports it missing and each check refuses with
// kInvalidParameter.
TEST_F(EngineVersion, NoDevice) {
  std::string error;
  EXPECT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kDeviceMissing);
  EXPECT_EQ(error, "Q+X device missing");
  EXPECT_EQ(engine.CheckConnectedUser(), fw::kInvalidParameter);
  EXPECT_EQ(engine.CheckRemoteAccess(), fw::kInvalidParameter);
  EXPECT_EQ(engine.SwitchFactoryPartition(), fw::kInvalidParameter);
}

// answer is what the device returns for the connected-user read, asked whether one confirmation
// question is expected, and shown a text expected among the messages; an empty shown checks
// nothing.
struct UsersCase {
  const char* name;
  std::string answer;
  int firmware;
  bool asked;
  int result;
  std::string shown;
};
void PrintTo(const UsersCase& c, std::ostream* os) { *os << c.name; }

class EngineUsers : public EngineVersion, public ::testing::WithParamInterface<UsersCase> {};

TEST_P(EngineUsers, CheckConnectedUser) {
  const auto& c = GetParam();
  auto dev = coldFire(c.firmware);
  users = c.answer;
  std::string error;
  ASSERT_EQ(engine.GetDeviceFirmwareVersion_intern(dev, error), fw::kNoError);
  // Every question is declined from here on, so a row that asks ends with kTooManyUser.
  answer = false;
  EXPECT_EQ(engine.CheckConnectedUser(), c.result);
  EXPECT_EQ(questions.size(), c.asked ? 1u : 0u);
  if (!c.shown.empty()) {
    EXPECT_TRUE(said(c.shown)) << c.shown;
  }
}

// In these rows an entry of 2 is shown as "usb (me)", zero as "---", 3 as can and 4 as serial, and
// 0A000001 as 10.0.0.1. Twelve bytes instead of sixteen is a read error. Firmware 44 is not asked
// at all.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineUsers,
    ::testing::Values(
        UsersCase{"UsbAndIp", HexBytes("00000002 0A000001 00000000 00000000"), 50, true, fw::kTooManyUser,
                  "Connected users:   1: usb (me)  2: 10.0.0.1  3: ---  4: ---"},
        UsersCase{"OnlyMe", HexBytes("00000002 00000000 00000000 00000000"), 50, false, fw::kNoError, "1: usb (me)"},
        UsersCase{"CanAndSerial", HexBytes("00000003 00000004 00000000 00000002"), 50, true, fw::kTooManyUser,
                  "1: can  2: serial  3: ---  4: usb (me)"},
        UsersCase{"ShortAnswer", HexBytes("00000002 0A000001 00000000"), 50, false, fw::kReadError,
                  "Error reading connected user: Read error, requested=16, received=0"},
        UsersCase{"OldFirmwareNotAsked", HexBytes("00000002 0A000001 00000000 00000000"), 44, false, fw::kNoError,
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineVersion, UsersAreNotAskedAgainOnTheSameSelection) {
  auto dev = coldFire(50);
  users = HexBytes("00000002 0A000001 00000000 00000000");
  std::string error;
  ASSERT_EQ(engine.GetDeviceFirmwareVersion_intern(dev, error), fw::kNoError);
  answer = false;
  EXPECT_EQ(engine.CheckConnectedUser(), fw::kTooManyUser);
  EXPECT_FALSE(engine.ConnectedUserString().empty());
  EXPECT_NE(questions[0].find("Other users connected: \r\nConnected users: \r\n          1:  usb (me)"),
            std::string::npos);
  // Selecting the device again clears the stored user listing.
  engine.SetBaseDevice(dev);
  EXPECT_TRUE(engine.ConnectedUserString().empty());
}

TEST_F(EngineVersion, RemoteAccessAndLogin) {
  // A firmware 18 USB device is off the network, so the remote access check passes and no login is
  // needed.
  auto dev = coldFire(18);
  EXPECT_EQ(engine.CheckRemoteAccess(), fw::kNoError);  // not on the network
  EXPECT_FALSE(engine.CheckLogin());
}

TEST_F(EngineVersion, PasswordNeverLoggedOrShown) {
  auto dev = coldFire(50);
  std::string error;
  // A forced read, so the block with its password is fetched even though firmware 50 would read it
  // anyway.
  ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(true, error), fw::kNoError);
  ASSERT_EQ(engine.FlashVariables().Password, 0xDEADBEEFu);
  // The service read of the block shows it masked.
  EXPECT_EQ(engine.TestFunction(4, "$7F000 80"), fw::kNoError);
  // The same 80 bytes read again, with the address given in decimal: $7F000 is 520192.
  EXPECT_EQ(engine.TestFunction(6, "520192 80"), fw::kNoError);
  EXPECT_TRUE(said("Gelesen: "));
  for (const auto& m : messages) EXPECT_EQ(m.find("DEADBEEF"), std::string::npos) << m;
  for (const auto& t : log.texts()) EXPECT_EQ(t.find("DEADBEEF"), std::string::npos) << t;
  // The block does reach the log under FlashConfiguration, so the absence of the password there is
  // tested on a real entry.
  EXPECT_GT(log.count("FlashConfiguration: "), 0);
}

// A write that timed out goes out once more and its command is logged: the
// password in it stays masked, in the block command as in the memory write
// that puts the block into the RAM image for the routine (firmware below 19).
TEST_F(EngineVersion, PasswordOfARepeatedWriteIsMasked) {
  // The firmware 18 row writes the block through the RAM image, which needs the SYSTEMCODE
  // resource; it is removed again at the end so later tests do not see it.
  SetResourceDataForTests("SYSTEMCODE", testsupport::SystemCodeStandIn());
  const struct {
    int firmware;
    std::string command;
  } rows[] = {{50, HexBytes("85 22")}, {18, HexBytes("85 20 30 07 F0 00")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.firmware);
    auto dev = coldFire(row.firmware);
    TQX_FlashVariables rec;
    rec.Clear();
    rec.Password = 0xDEADBEEF;
    rec.ChangedFlags = flashcfg::kChangedPassword;
    // Only the first write starting with this row's command fails, with a request timeout; the
    // engine's repeat of it succeeds.
    dev->failNextWriteStartingWith(row.command,
                                   {.setsError = true, .code = QX_Err_RequestTimeout, .message = "timed out"});
    log.mark();
    messages.clear();
    EXPECT_EQ(engine.SetFlashVariables(rec, false), fw::kNoError);
    int repeats = 0;
    for (const auto& t : log.texts()) {
      // Exactly one log line begins with the command in hex after "{", the logged repeat, and
      // neither it nor any other line may show the password.
      repeats += t.rfind("{" + AnsiToHex(row.command), 0) == 0;
      EXPECT_EQ(t.find("DEADBEEF"), std::string::npos) << t;
    }
    EXPECT_EQ(repeats, 1);
    for (const auto& m : messages) EXPECT_EQ(m.find("DEADBEEF"), std::string::npos) << m;
  }
  SetResourceDataForTests("SYSTEMCODE", std::nullopt);
}

// The block read from one device never reaches another's write: what the
// program does not change in the block (bytes 40-47) comes from the device
// written to, never from the one selected before.
TEST_F(EngineVersion, AnotherDevicesBlockNeverReachesTheNextWrite) {
  // The first device's block is read, so the engine holds its 8 bytes of $11 at kOffKeep.
  coldFire(50);
  std::string error;
  ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(true, error), fw::kNoError);
  ASSERT_EQ(engine.FlashVariablesBuffer().substr(flashcfg::kOffKeep, 8), std::string(8, '\x11'));
  // A second device becomes the base device. The block written to it must carry zeros at kOffKeep,
  // not the first device's $11 bytes.
  auto next = coldFire(50);
  TQX_FlashVariables rec;
  rec.Clear();
  rec.NickName = "next";
  rec.ChangedFlags = flashcfg::kChangedNickName;
  EXPECT_EQ(engine.SetFlashVariables(rec, false), fw::kNoError);
  std::string block;
  for (const auto& w : next->writes())
    if (w.substr(0, 2) == "\x85\x22") block = w.substr(2);
  ASSERT_EQ(block.size(), flashcfg::kBlockSize);
  EXPECT_EQ(block.substr(flashcfg::kOffKeep, 8), std::string(8, '\0'));
}

// An address that is no number, a length of 129 and a missing length are each refused with
// kInvalidParameter.
TEST_F(EngineVersion, ServiceReadRefusesBadOptions) {
  coldFire(50);
  EXPECT_EQ(engine.TestFunction(4, "xyz 4"), fw::kInvalidParameter);
  EXPECT_TRUE(said("Fehler bei TestReadAdresse: "));
  EXPECT_EQ(engine.TestFunction(4, "$100 129"), fw::kInvalidParameter);
  EXPECT_TRUE(said("Fehler bei TestReadLänge: zu lang 129"));
  EXPECT_EQ(engine.TestFunction(4, "$100"), fw::kInvalidParameter);
}

// Stand-ins of the device code a build carries (test tree only): a copy
// routine (move.w #$2700,sr / lea $50000,a0 / lea $20000000,a1 /
// move.l #$3F80,d0 / move.l (a0)+,(a1)+ / subq.l #1,d0 / bne.s / bra.s *)
// and the jump to $2000FE00.
const std::string kCopyRoutineStandIn = HexBytes(
    "46FC2700 41F900050000 43F920000000 203C00003F80 22D8 5380 66FA 60FE");
const std::string kCopyJumpStandIn = HexBytes("4EF9 2000FE00");

TEST_F(EngineVersion, CopyFlashToRamNeedsItsDeviceCode) {
  auto dev = coldFire(50);
  // Without the copy routine the engine stops before it touches the device: no write and no port
  // call.
  SetResourceDataForTests("CopyRoutine", std::nullopt);
  EXPECT_EQ(engine.DoCopyFlashToRAM(), fw::kFileNotFound);
  EXPECT_TRUE(said("DoCopyFlashToRAM: resource COPYROUTINE missing"));
  EXPECT_EQ(dev->writeCount(), 0u);
  EXPECT_TRUE(dev->portCalls().empty());
}

TEST_F(EngineVersion, CopyFlashToRamSendsTheRoutineAndLetsGoOfTheDevice) {
  auto dev = coldFire(50);
  // The resource names are given in different cases here; the engine is expected to find the
  // routine under either.
  SetResourceDataForTests("copyroutine", kCopyRoutineStandIn);
  SetResourceDataForTests("COPYJUMP", kCopyJumpStandIn);
  EXPECT_EQ(engine.DoCopyFlashToRAM(), fw::kNoError);
  SetResourceDataForTests("COPYROUTINE", std::nullopt);
  SetResourceDataForTests("COPYJUMP", std::nullopt);
  const auto w = dev->writes();
  ASSERT_GE(w.size(), 3u);
  const auto n = w.size();
  // The last three writes are the routine written at $2000FE00 in one command under 128 bytes, the
  // jump stored at $2000F700 and the start command 85 32. The engine then lets go of the device
  // and closes its tools port.
  EXPECT_EQ(w[n - 3].substr(0, 6), HexBytes("85 20 20 00 FE 00"));
  EXPECT_EQ(w[n - 3].substr(6), kCopyRoutineStandIn);
  EXPECT_LT(w[n - 3].size(), 128u);
  EXPECT_EQ(w[n - 2], HexBytes("85 20 20 00 F7 00 4E F9 20 00 FE 00"));
  EXPECT_EQ(w[n - 1], HexBytes("85 32"));
  EXPECT_EQ(engine.BaseDevice(), nullptr);
  EXPECT_EQ(dev->portCalls().back(), "ClosePort(tools=1)");
}

}  // namespace
