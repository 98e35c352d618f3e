// The command filter table, the refusals of SendCommand and the login.
#include <gtest/gtest.h>

#include "core/login_scramble.h"
#include "library/source/command_filter.h"
#include "library/source/source_item.h"
#include "tests/library/source/fake_factory.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::HexBytes;

// One case for CheckCommand: the command bytes as hex, the context it is judged in (peer, device
// type, hf, firmware, raw mode) and the expected refusal text.
struct FilterRow {
  std::string hex;
  TQX_PeerType peer;
  TQX_DeviceType type;
  uint32_t hf;
  int fw;
  bool raw;
  std::string verdict;  // empty: accepted
};

// In the table a nonzero hf changes what passes. With hf 0, "10", "0E" and "08" are unknown. With
// kZeb all three pass. With kPlk, "10" with arguments passes and bare "10" is invalid.
constexpr uint32_t kZeb = 0x2001;
constexpr uint32_t kPlk = 0x0004;

// An accepted command yields no verdict, which value_or turns into "" to match an empty
// expectation. Worked example: "85230007E000" "11" is refused at firmware 61 and at -1 but passes
// at 62 and at 0, so only 0 skips the firmware check.
TEST(CommandFilter, Table) {
  const std::string unknown = "Ignore unknown command";
  const std::string invalid = "Ignore invalid command";
  const FilterRow rows[] = {
      {"", ptColdfire, QX_CDC, 0, 0, false, unknown},
      {"85", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"A0", ptColdfire, QX_CDC, 0, 0, false, ""},
      {"20", ptColdfire, QX_CDC, 0, 0, false, ""},
      {"2001", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"2E", ptColdfire, QX_CDC, 0, 0, false, unknown},
      {"61", ptColdfire, QX_CDC, 0, 0, false, unknown},
      {"85200007FFFF11", ptColdfire, QX_CDC, 0, 0, false, ""},
      {"85200007FFFF1122", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"852000080000" "11", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"85202000FFFF11", ptColdfire, QX_CDC, 0, 0, false, ""},
      {"85202000FFF0" + std::string(32, '1'), ptColdfire, QX_CDC, 0, 0, false, ""},
      {"85202000FFF0" + std::string(34, '1'), ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"852030080000" "11", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"8520", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"854030000000" "80", ptColdfire, QX_CDC, 0, 0, false, ""},
      {"854030000000" "81", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"85403007FF80" "80", ptColdfire, QX_CDC, 0, 0, false, ""},
      {"85403007FF81" "80", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"85230007E000" "11", ptColdfire, QX_CDC, 0, 62, false, ""},
      {"85230007E000" "11", ptColdfire, QX_CDC, 0, 61, false, "Command not supported, Firmware < 62"},
      {"85230007E000" "11", ptColdfire, QX_CDC, 0, -1, false, "Command not supported, Firmware < 62"},
      {"85230007E000" "11", ptColdfire, QX_CDC, 0, 0, false, ""},
      {"852300000800" "11", ptColdfire, QX_CDC, 0, 62, false, invalid},
      {"85230000" + std::string(2, '0'), ptColdfire, QX_CDC, 0, 61, false, invalid},
      {"854401", ptColdfire, QX_CDC, 0, -1, false, "Command not supported, Firmware < 73"},
      {"0305", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"0302", ptColdfire, QX_CDC, 0, 0, false, ""},
      {"0302", ptESP, QX_CDC, 0, 0, false, "ZEB2: Command not supported"},
      {"03", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"10010203", ptColdfire, QX_CDC, kPlk, 0, false, ""},
      {"10", ptColdfire, QX_CDC, kPlk, 0, false, invalid},
      {"10", ptColdfire, QX_CDC, 0, 0, false, unknown},
      {"10", ptColdfire, QX_CDC, kZeb, 0, false, ""},
      {"10010203", ptUnknown, QX_BinFile, 0, 0, false, ""},
      {"46", ptColdfire, QX_CDC, 0, 0, false, "Mode raw data not supported"},
      {"46", ptColdfire, QX_CDC, 0, 0, true, ""},
      {"6001020304", ptESP, QX_CDC, 0, 114, false, ""},
      {"6001020304", ptESP, QX_CDC, 0, 113, false, "Command not supported, Firmware < 114"},
      {"6001020304", ptColdfire, QX_CDC, 0, 114, false, unknown},
      {"0E", ptESP, QX_CDC, 0, 0, false, ""},
      {"0E", ptColdfire, QX_CDC, 0, 0, false, unknown},
      {"0E", ptColdfire, QX_CDC, kZeb, 0, false, ""},
      {"8510", ptColdfire, QX_Serial, 0, 0, false, "Serial connection: Command not supported"},
      {"8510", ptESP, QX_Serial, 0, 0, false, ""},
      {"3F0C", ptColdfire, QX_CDC, 0, 0, false, ""},
      {"3F18", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"8548" "00" + std::string(16, '0'), ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"8548" "0A" + std::string(16, '0'), ptColdfire, QX_CDC, 0, 0, false, ""},
      {"8512" + std::string(16, '1'), ptColdfire, QX_CDC, 0, 0, false, ""},
      {"8512" + std::string(14, '1'), ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"8542", ptColdfire, QX_CDC, 0, 50, false, invalid},
      {"854201", ptColdfire, QX_CDC, 0, 50, false, ""},
      {"8573300000", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"857330000000", ptColdfire, QX_CDC, 0, 0, false, ""},
      {"857330080000", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"85FF", ptColdfire, QX_CDC, 0, 0, false, invalid},
      {"08", ptColdfire, QX_CDC, 0, 0, false, unknown},
      {"08", ptColdfire, QX_CDC, kZeb, 0, false, ""},
      {"11", ptColdfire, QX_CDC, kPlk, 0, false, ""},
  };
  for (const auto& r : rows) {
    // The trace names only hex, peer and firmware, so rows differing only in hf, device type or
    // raw mode (such as the three bare "10" rows) print the same header.
    SCOPED_TRACE(r.hex + " peer " + std::to_string(r.peer) + " fw " + std::to_string(r.fw));
    TCommandContext ctx{r.hf, r.fw, r.peer, r.type, r.raw};
    // An empty hex string gives an empty command, which the first row expects to be unknown.
    auto verdict = CheckCommand(ctx, HexBytes(r.hex));
    EXPECT_EQ(verdict.value_or(""), r.verdict);
  }
}

// A command with a minimum firmware that a device below it is sent hears of
// its firmware, whatever else is wrong with the command (the peer, the
// length, an argument); a version of 0 leaves the other reason.
TEST(CommandFilter, TooOldFirmwareIsTheReasonWhateverElseFails) {
  const std::string unknown = "Ignore unknown command";
  const std::string invalid = "Ignore invalid command";
  // Each row pairs a command with its minimum firmware and the verdict it earns from another check
  // (named in the trailing comment) whenever the firmware check does not apply.
  const struct {
    std::string hex;
    TQX_PeerType peer;
    int minimum;
    std::string otherwise;  // the verdict at the minimum and with version 0
  } rows[] = {
      {"6001020304", ptColdfire, 114, unknown},  // ESP only
      {"60010203", ptESP, 114, invalid},         // length
      {"85210102", ptColdfire, 19, invalid},     // length
      {"8522", ptColdfire, 19, invalid},         // length
      {"854100", ptColdfire, 19, invalid},       // length
      {"854202", ptColdfire, 45, invalid},       // argument
      {"8544", ptColdfire, 73, invalid},         // length
      {"85230000" "0800" "11", ptColdfire, 62, invalid},  // address
      {"85430000" "0000" "7F", ptColdfire, 62, invalid},  // count
  };
  for (const auto& r : rows) {
    const std::string tooOld = "Command not supported, Firmware < " + std::to_string(r.minimum);
    // -1 and 1 are below every minimum here. 45 is above the minimum of 19, equal to the minimum
    // of 45 (so that row gets its argument refusal), and below the rest. minimum - 1 and minimum
    // test the boundary, and 0 is the no-version case.
    for (int fw : {-1, 1, 45, r.minimum - 1, r.minimum, 0}) {
      SCOPED_TRACE(r.hex + " peer " + std::to_string(r.peer) + " fw " + std::to_string(fw));
      TCommandContext ctx{0, fw, r.peer, QX_CDC, false};
      // 0 is never below, while -1 is: only a zero version skips the check. Example: minimum 62
      // with firmware 61 gives the too-old text, and firmware 0 gives "Ignore invalid command".
      const bool below = fw != 0 && fw < r.minimum;
      EXPECT_EQ(CheckCommand(ctx, HexBytes(r.hex)).value_or(""), below ? tooOld : r.otherwise);
    }
  }
}

// Opens source on a scripted ColdFire CDC device ("USB: 1"), which the
// factory hands out; its first report is read.
std::shared_ptr<testsupport::FakeDevice> OpenOnScriptedUsb(TSourceItem& source, sourcetest::FakeFactory& factory) {
  // Already open and reporting a ColdFire peer over CDC; set as next, this is the device the
  // source ends up using.
  auto d = testsupport::MakeFakeDevice({.devType = QX_CDC, .peerType = ptColdfire, .open = true});
  d->setHasCommandList(true);
  factory.next = d;
  // This device only answers the factory's FindDevice for the name "USB: 1", so the lookup during
  // the open succeeds.
  factory.enumerated = testsupport::MakeFakeDevice({.devType = QX_CDC});
  factory.enumeratedName = "USB: 1";
  // The queued bytes are the first report the open reads.
  d->feed(std::string("\x02\x06\x00\x10\x00\x08\x00\x00\x00\x00\xBF", 11));
  // EXPECT rather than ASSERT, so a failed open still returns the device to the caller.
  EXPECT_EQ(source.OpenConnection(255, "USB: 1", "", true, false), QX_No_Err);
  return d;
}

TEST(CommandFilter, SendCommandRefusalsAndLogin) {
  testsupport::LogCapture log;
  auto factory = std::make_shared<sourcetest::FakeFactory>();
  TSourceItem source(0, nullptr, true, factory);
  // Routes the source's log into the capture, so the last loop can scan every line it wrote.
  SetLogFileName(source.LogId(), log.fileName());

  std::string err;
  EXPECT_EQ(source.RemoteLogin(0x12345678, err), QX_CmdIgnored);
  // Before a connection exists the login is refused, and the message shows only the two command
  // bytes, masking the rest as <hidden>.
  EXPECT_EQ(err, "No connection, Command ignored: 8512<hidden>");
  std::string cmd("\x20", 1);
  EXPECT_EQ(source.SendCommand(cmd), QX_CmdIgnored);
  // SendCommand reports a refusal by overwriting the command string with the reason and the
  // command's hex, which is why cmd is rebuilt before each later call.
  EXPECT_EQ(cmd, "No connection, Command ignored: 20");

  auto d = OpenOnScriptedUsb(source, *factory);
  // A USB device is no network device: the login is not sent.
  EXPECT_EQ(source.RemoteLogin(0x12345678, err), QX_No_Err);
  // No write at all proves the login bytes never reached the USB device.
  EXPECT_EQ(d->writeCount(), 0u);

  cmd = std::string("\x2E", 1);
  EXPECT_EQ(source.SendCommand(cmd), QX_CmdIgnored);
  EXPECT_EQ(cmd, "Ignore unknown command: 2E");
  cmd = std::string("\x20", 1);
  EXPECT_EQ(source.SendCommand(cmd), QX_No_Err);
  // An accepted command reaches the device unchanged, as its latest write.
  EXPECT_EQ(d->writes().back(), std::string("\x20", 1));

  // With a limit of 2, three pending commands count as full and two do not: the queue is full only
  // when the pending count exceeds the limit.
  source.SetCmdLimit(2);
  d->setPendingCmdsCount(3);
  cmd = std::string("\x20", 1);
  EXPECT_EQ(source.SendCommand(cmd), QX_CmdIgnored);
  EXPECT_EQ(cmd, "Command FiFo full, Command ignored: 20");
  d->setPendingCmdsCount(2);
  cmd = std::string("\x20", 1);
  EXPECT_EQ(source.SendCommand(cmd), QX_No_Err);

  // A refused login never shows its bytes.
  d->setDevType(QX_Serial);
  cmd = BuildLoginCommand(0x12345678, 0x01020304);
  // The hex of everything after the two-byte header, the scrambled part the log must never
  // contain.
  const std::string secret = StringToHex(cmd.substr(2));
  EXPECT_EQ(source.SendCommand(cmd), QX_CmdIgnored);
  // Serial devices refuse this command, and even this refusal keeps the "8512" prefix but hides
  // the rest.
  EXPECT_EQ(cmd, "Serial connection: Command not supported: 8512<hidden>");
  // Closing first means lines written while closing are scanned as well.
  source.CloseConnection();
  for (const auto& line : log.texts()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// $85 $12 and the scramble the devices undo; RemoteLogin sends it to a
// network device with a fresh random number below $7FFFFFFF.
TEST(CommandFilter, LoginCommandCarriesPasswordAndRandom) {
  const struct {
    uint32_t password, random;
  } cases[] = {{0, 0}, {0x12345678, 0x01020304}, {0xFFFFFFFF, 0x7FFFFFFE}};
  for (const auto& c : cases) {
    const std::string cmd = BuildLoginCommand(c.password, c.random);
    ASSERT_EQ(cmd.substr(0, 2), std::string("\x85\x12", 2));
    uint32_t password = 0, random = 0;
    // A round trip: the unscramble must succeed and give back both numbers unchanged.
    ASSERT_TRUE(UnscrambleLogin(cmd.substr(2), password, random));
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(random, c.random);
  }

  auto factory = std::make_shared<sourcetest::FakeFactory>();
  TSourceItem source(0, nullptr, true, factory);
  auto d = OpenOnScriptedUsb(source, *factory);
  // Turning the open fake into a network device after the open is what makes RemoteLogin actually
  // send.
  d->setDevType(QX_Remote);
  std::string err;
  ASSERT_EQ(source.RemoteLogin(0x12345678, err), QX_No_Err) << err;
  // Exactly one write, so the login is the only thing sent since the open.
  ASSERT_EQ(d->writeCount(), 1u);
  const std::string sent = d->writes().back();
  ASSERT_EQ(sent.substr(0, 2), std::string("\x85\x12", 2));
  uint32_t password = 0, random = 0;
  ASSERT_TRUE(UnscrambleLogin(sent.substr(2), password, random));
  EXPECT_EQ(password, 0x12345678u);
  // The random number is fresh on each call, so only its bound can be checked.
  EXPECT_LT(random, 0x7FFFFFFFu);
  source.CloseConnection();
}

}  // namespace
