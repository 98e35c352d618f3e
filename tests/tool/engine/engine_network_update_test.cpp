// The engine against a network device on loopback: the ColdFire
// configuration write (76 bytes, the address the device returns at), a
// cancelled firmware transfer of both controller kinds, and the switch back
// to the factory partition of a device with a password.
#include <gtest/gtest.h>

#include "core/login_scramble.h"
#include "tests/tool/engine/engine_network_update_fixture.h"

using namespace enginetest;

namespace {

TEST_F(EngineNetUpdate, ColdFireConfigurationWriteSends76BytesAndWaitsAtTheNewAddress) {
  selectedColdFire();
  TQX_FlashVariables rec = engine.FlashVariables();
  rec.IPAddress = kNewIp;
  rec.ChangedFlags = flashcfg::kChangedIP;
  restartsOnReset(kNewIp);
  EXPECT_EQ(engine.SetFlashVariables(rec, true), fw::kNoError);

  std::string block;
  for (const auto& c : commands())
    if (c.compare(0, 2, "\x85\x22", 2) == 0) block = c.substr(2);
  ASSERT_EQ(block.size(), 76u);  // the password never goes over the network
  std::string expected = ConfigBlock().substr(0, 76);
  expected.replace(flashcfg::kOffIP, 4, HexBytes("7F 00 00 52"));
  EXPECT_EQ(block.substr(flashcfg::kOffKeep), expected.substr(flashcfg::kOffKeep));
  EXPECT_EQ(block.substr(0, 6), std::string("Bench\0", 6));
  EXPECT_EQ(sent(HexBytes("85 50")), 1);
  EXPECT_EQ(engine.FlashNewIP(), kNewIp);
  EXPECT_TRUE(said("Firmware configuration transmitted"));
  EXPECT_TRUE(said("Waiting for device IP " + kNewIp + "..."));
  EXPECT_GE(ping->calls(kNewIp), 1);
  EXPECT_TRUE(engine.ZustandNachReset());
  EXPECT_EQ(engine.FlashVariables().IPAddress, kNewIp);
  EXPECT_EQ(engine.FlashVariables().ChangedFlags, 0);

  // Another device selected: its wait must not look for this address.
  engine.SetBaseDevice(nullptr);
  EXPECT_EQ(engine.FlashNewIP(), "");
}

TEST_F(EngineNetUpdate, ColdFireConfigurationWriteWithoutResetOnlyDisconnects) {
  selectedColdFire();
  TQX_FlashVariables rec = engine.FlashVariables();
  rec.NickName = "Lab 2";
  rec.ChangedFlags = flashcfg::kChangedNickName;
  EXPECT_EQ(engine.SetFlashVariables(rec, false), fw::kNoError);
  EXPECT_EQ(sent(HexBytes("85 50")), 0);
  EXPECT_EQ(engine.FlashNewIP(), "");
  EXPECT_EQ(engine.FlashVariables().NickName.substr(0, 5), "Lab 2");
  EXPECT_TRUE(testsupport::Eventually([&] { return !net->dataConnected(1); }));
  EXPECT_TRUE(said("Disconnected from "));
}

// The device restarts on the reset that follows a configuration write: its
// data connection ends under the program, which owes a DISCONN for it, and
// the device that came back takes the next open at once.
TEST_F(EngineNetUpdate, AConfigurationWriteWithResetRestartsTheDeviceAndTheNextOpenIsTaken) {
  const struct {
    const char* name;
    FakeNetDevice::Kind kind;
    std::string reset;
  } rows[] = {{"ColdFire", FakeNetDevice::Kind::ColdFire, HexBytes("85 50")},
              {"ESP firmware 114", FakeNetDevice::Kind::ESP, HexBytes("85 51")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MissingDisconnects().Clear();
    messages.clear();
    const bool cf = row.kind == FakeNetDevice::Kind::ColdFire;
    if (cf) {
      selectedColdFire();
    } else {
      emulator(row.kind, kEspVersion, kIp);
      net->setStoreString(flashcfg::kKeyNickName, "zeb-lab");
      net->setStoreString(flashcfg::kKeyReservedString1, "-");
      device();
      std::string error;
      ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
      ASSERT_EQ(engine.FirmwareVersion(), 114);
    }
    TQX_FlashVariables rec = engine.FlashVariables();
    rec.Customer = 0x00C0DE01;
    rec.ChangedFlags = flashcfg::kChangedCustomer;
    restartsOnResetAndIsSeenToGo();
    EXPECT_EQ(engine.SetFlashVariables(rec, true), fw::kNoError);
    EXPECT_EQ(sent(row.reset), 1);
    EXPECT_EQ(net->restarts(), 1);
    EXPECT_TRUE(engine.ZustandNachReset());
    ASSERT_EQ(MissingDisconnects().Count(), 1u);
    EXPECT_EQ(MissingDisconnects().Items()[0].Slot, 1);

    const size_t before = net->requestCount();
    std::string error;
    ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(true, error), fw::kNoError) << error;
    EXPECT_TRUE(engine.FlashVariables().updated);
    using Kind = FakeNetDevice::RequestKind;
    std::vector<Kind> keywords;  // the open and the close, without a retry
    const auto requests = net->requests();
    for (size_t i = before; i < requests.size(); ++i)
      if (requests[i].kind != Kind::Cmd) keywords.push_back(requests[i].kind);
    EXPECT_EQ(keywords, (std::vector<Kind>{Kind::Connect, Kind::Disconnect}));
    engine.SetBaseDevice(nullptr);
  }
}

TEST_F(EngineNetUpdate, RefusedColdFireConfigurationWriteResetsTheDevice) {
  selectedColdFire();
  net->scriptCommand(std::string("\x85\x22", 2), FakeNetDevice::text("xx"));
  restartsOnReset();
  TQX_FlashVariables rec = engine.FlashVariables();
  rec.IPAddress = kNewIp;
  rec.ChangedFlags = flashcfg::kChangedIP;
  const int r = engine.SetFlashVariables(rec, true);
  EXPECT_LT(r, 0) << FWResultToText(r);
  EXPECT_FALSE(said("Firmware configuration transmitted"));
  EXPECT_EQ(sent(HexBytes("85 50")), 1);
  // The record stays as it was read: nothing was written.
  EXPECT_EQ(engine.FlashVariables().IPAddress, "192.168.0.5");
}

TEST_F(EngineNetUpdate, CancelledColdFireTransferIsResetBeforeProgramming) {
  selectedColdFire();
  restartsOnReset();
  std::string lines;
  for (uint32_t a = 0x4000; a < 0x4000 + 20 * 16; a += 16)
    lines += testsupport::SRecordLine(3, a, std::string(16, '\x11')) + "\r\n";
  const auto fw = file("fw.s19", lines);
  int steps = 0;
  // 64 steps clear the checksum range; cancel after three code records.
  engine.OnProgress = [&](TQXFirmwareClass*, TProgressType k, int, const std::string&) {
    if (k == tpt_StepBy && ++steps == 64 + 3) engine.SetCancelUpdate(true);
  };
  EXPECT_EQ(engine.DoUpdate(fw, false, 0xFFFFFFFFu), fw::kCanceled);
  EXPECT_TRUE(said("Canceled by user"));
  EXPECT_TRUE(said("Disconnected from "));
  int code = 0;
  for (const auto& c : commands()) code += c.compare(0, 4, HexBytes("85 20 30 00")) == 0 && c.size() == 2 + 4 + 16;
  EXPECT_EQ(code, 3);
  // Neither the routine nor its start: the old firmware runs on after the reset.
  EXPECT_EQ(sent(HexBytes("85 30")), 0);
  for (const auto& c : commands()) EXPECT_NE(c.substr(0, 4), HexBytes("85 20 20 00")) << AnsiToHex(c);
  EXPECT_EQ(sent(HexBytes("85 50")), 1);
  EXPECT_TRUE(testsupport::Eventually([&] { return !net->dataConnected(1); }));
}

// Once it has the programming command the device programs its flash and
// restarts by itself: a Cancel in the wait for it changes neither the result
// nor a command the device receives.
TEST_F(EngineNetUpdate, CancelAfterTheProgrammingCommandChangesNothing) {
  const std::string lines = testsupport::SRecordLine(3, 0x4000, std::string(16, '\x11')) + "\r\n";
  std::vector<std::string> wire[2];
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "Cancel" : "no Cancel");
    selectedColdFire();
    net->setRestartHook([this] { ping->queue(kIp, testsupport::FakePinger::noAnswer(), 1); });
    messages.clear();
    cancelInTheResetWait(cancel);
    EXPECT_EQ(engine.DoUpdate(file("fw.s19", lines), false, 0xFFFFFFFFu), fw::kNoError);
    EXPECT_EQ(net->model().flash(0x4000, 16), std::string(16, '\x11'));
    EXPECT_EQ(net->restarts(), 1);
    EXPECT_TRUE(said("Programming finished"));
    EXPECT_FALSE(said("Canceled by user"));
    bool programmed = false;  // the commands from the programming command on
    for (const auto& c : commands())
      if ((programmed = programmed || c == HexBytes("85 30"))) wire[cancel].push_back(AnsiToHex(c));
    // Nothing at all after the programming command: no reset, no disconnect.
    const auto requests = net->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().command, HexBytes("85 30"));
  }
  EXPECT_EQ(wire[true], wire[false]);
}

TEST_F(EngineNetUpdate, CancelledEspTransferKeepsTheCancelAndResets) {
  auto& dev = emulator(FakeNetDevice::Kind::ESP, kEspVersion, kIp);
  dev.setBlockIdleMs(100);
  dev.setToolsAnswer(std::string("\x85\x42\x01", 3), std::string(16, '\0'));
  std::shared_ptr<TQX_BaseDevice> d = device();
  // Selected before: the peer is known to be an ESP device.
  ASSERT_EQ(engine.OpenDevice(d, true, false), fw::kNoError) << engine.OpenErrorMsg();
  // The peer type comes with the stream's first frame, which may follow the open.
  ASSERT_TRUE(testsupport::Eventually([&] { return d->PeerType() == ptESP; }));
  engine.CloseDevice(d, false);
  restartsOnReset();
  std::string image(5000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 5);
  const auto fw = file("app.bin", image);
  engine.OnProgress = [&](TQXFirmwareClass*, TProgressType k, int, const std::string& unit) {
    if (k == tpt_StepBy && unit == "bytes") engine.SetCancelUpdate(true);  // after the first piece
  };
  EXPECT_EQ(engine.DoUpdate(fw, false, 0xFFFFFFFFu), fw::kCanceled);
  EXPECT_TRUE(said("Canceled by user"));
  // The stop's failure on the incomplete block is logged, never shown.
  EXPECT_FALSE(said("Transmit user code failed"));
  EXPECT_GT(logs.count("Transmit user code failed"), 0);
  bool block = false;
  for (const auto& r : dev.requests()) {
    if (r.kind != FakeNetDevice::RequestKind::Block) continue;
    block = true;
    EXPECT_EQ(r.blockLength, 5000u);
    EXPECT_EQ(r.blockData, image.substr(0, 1440));
  }
  EXPECT_TRUE(block);
  for (const auto& c : commands()) EXPECT_NE(c.substr(0, 2), HexBytes("85 30")) << AnsiToHex(c);
  EXPECT_EQ(sent(HexBytes("85 32")), 0);
  EXPECT_EQ(sent(HexBytes("85 50")), 1);
}

// A device with a password takes the switch back to its factory partition
// only from a user who logged in: the switch opens the device with the login
// the window asked for, as an update does.
TEST_F(EngineNetUpdate, EspFactorySwitchLogsInWithThePasswordFirst) {
  const uint32_t password = 0x5EC2E7A1;
  auto o = FakeNetDevice::Options::at(kIp, FakeNetDevice::Kind::ESP);
  o.version = kEspVersion;
  o.hardFeature = 0x47;
  o.loginPassword = password;
  o.loginNeededFor = {HexBytes("85 31")};
  net = std::make_unique<FakeNetDevice>(o);
  ASSERT_TRUE(net->start());
  net->setToolsAnswer(std::string("\x85\x42\x01", 3), HexBytes("7F 00 00 01") + std::string(12, '\0'));
  net->setStoreString(flashcfg::kKeyNickName, "zeb-lab");
  net->setStoreString(flashcfg::kKeyReservedString1, "-");
  net->setRestartHook([this] { ping->queue(kIp, testsupport::FakePinger::noAnswer(), 1); });
  device();
  std::string error;
  ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
  ASSERT_EQ(engine.BaseDevice()->PeerType(), ptESP);
  const struct {
    const char* name;
    std::string login;
    int result;
  } rows[] = {{"no password given", "", fw::kCommandDenied},
              {"wrong password", ScrambleLogin(password ^ 1, 0x1234567), fw::kOpenError},
              {"its password", ScrambleLogin(password, 0x1234567), fw::kNoError}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    messages.clear();
    const size_t before = net->requestCount();
    engine.SetCryptPassword(row.login);
    EXPECT_EQ(engine.SwitchFactoryPartition(), row.result);
    std::vector<std::string> sent;
    const auto requests = net->requests();
    for (size_t i = before; i < requests.size(); ++i)
      if (requests[i].kind == FakeNetDevice::RequestKind::Cmd) sent.push_back(AnsiToHex(requests[i].command));
    if (row.result == fw::kNoError) {
      EXPECT_TRUE(said("Switched back to factory partition"));
      EXPECT_EQ(net->restarts(), 1);
      // The login, then the tools mode, then the switch.
      ASSERT_GE(sent.size(), 3u);
      EXPECT_EQ(sent[0], "8512" + AnsiToHex(row.login));
      EXPECT_EQ(sent[1], "8510");
      EXPECT_EQ(sent[2], "8531");
    } else {
      EXPECT_TRUE(said("Switch back to Factory Partition failed: " + FWResultToText(row.result)));
      EXPECT_EQ(net->restarts(), 0);
    }
  }
}

}  // namespace
