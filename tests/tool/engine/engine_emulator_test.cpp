// The engine against the emulated devices: exact bytes on the wire, the
// version read at selection, the connected-user check with "(me)" in the
// ColdFire and the ESP form, the data-server port learnt and replaced when
// another process holds it, a reset with the device leaving and coming back,
// and the "Q+X device missing" path.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/ip_text.h"
#include "tests/support/port_retry.h"
#include "tests/support/taken_port.h"
#include "tests/support/temp_folder.h"
#include "tests/tool/engine/engine_emulator_fixture.h"

using namespace enginetest;

namespace {

TEST_F(EngineEmulator, UsbOpenAndCloseInBothModes) {
  UsbEmulator dev({.dataIntervalMs = 0});
  auto usb = usbDevice(dev, "1A2B Lab3");
  engine.SetBaseDevice(usb);
  ASSERT_EQ(engine.OpenDevice(usb, true, true), fw::kNoError) << engine.OpenErrorMsg();
  EXPECT_TRUE(said("Connected to USB: "));
  // The name the waits compare: blanks become "_".
  EXPECT_EQ(engine.UsbName(), "VID_B0B0&PID_0C01#1A2B_Lab3");
  EXPECT_EQ(engine.DevicePath(), dev.path());
  engine.CloseDevice(usb, false);
  EXPECT_TRUE(testsupport::Eventually([&] { return dev.received().size() >= 9; }));
  EXPECT_EQ(dev.received(), HexBytes("02 85 10 02 85 11 02 85 60"));

  dev.clearCommands();
  ASSERT_EQ(engine.OpenDevice(usb, false, false), fw::kNoError) << engine.OpenErrorMsg();
  engine.CloseDevice(usb, false);
  EXPECT_TRUE(testsupport::Eventually([&] { return dev.received().size() >= 5; }));
  EXPECT_EQ(dev.received(), HexBytes("01 BE 02 85 60"));
}

TEST_F(EngineEmulator, UsbColdFireSelectionReadsVersionAndConfiguration) {
  UsbEmulator dev({.firmwareVersion = 50, .serialNumber = 0x1A2B3C4D});
  dev.setMemory(0x7F000, ConfigBlock());
  auto usb = usbDevice(dev, "1A2B3C4D");
  engine.SetBaseDevice(usb);
  std::string error;
  ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
  EXPECT_EQ(engine.FirmwareVersion(), 50);
  EXPECT_EQ(engine.VersionSerialNumber(), 0x1A2B3C4Du);
  EXPECT_TRUE(engine.FlashVariables().updated);
  EXPECT_EQ(engine.FlashVariables().NickName, "Bench");
  EXPECT_EQ(engine.FlashVariables().SerialNumber, 0x1A2B3C4Du);
  EXPECT_EQ(engine.FlashVariables().Password, 0x01020304u);
  EXPECT_TRUE(dev.waitForCommand(HexBytes("85 40 00 07 F0 00 50"), 100));
  EXPECT_TRUE(said("Firmware version: "));
  EXPECT_FALSE(usb->PortIsOpened());
}

TEST_F(EngineEmulator, UsbResetLeavesAndComesBack) {
  UsbEmulator dev({.dataIntervalMs = 0, .replugAfterResetMs = 300});
  auto usb = restartingUsb(dev, "1A2B_Lab3");
  std::shared_ptr<TQX_BaseDevice> device = usb;
  ASSERT_EQ(engine.OpenDevice(device, true, true), fw::kNoError);
  EXPECT_EQ(engine.DoReset(device, 0x1A2B, false), fw::kNoError);
  EXPECT_EQ(dev.restarts(), 1);
  EXPECT_TRUE(engine.ZustandNachReset());
  ASSERT_TRUE(device);
  EXPECT_NE(device, usb);
  EXPECT_EQ(device, engine.BaseDevice());
  EXPECT_EQ(device->DevicePath(), dev.path());
  EXPECT_TRUE(said("...resetted"));
  // The fresh object opens the device that came back.
  ASSERT_EQ(engine.OpenDevice(device, true, false), fw::kNoError) << engine.OpenErrorMsg();
  engine.CloseDevice(device, false);
}

// A reset may be handed a device object nothing has opened yet (the one
// found again after a wait): it is opened before the reset goes out.
TEST_F(EngineEmulator, ResetOpensADeviceObjectNothingOpenedYet) {
  UsbEmulator dev({.dataIntervalMs = 0, .replugAfterResetMs = 300});
  auto usb = restartingUsb(dev, "1A2B_Lab3");
  std::shared_ptr<TQX_BaseDevice> device = usb;
  ASSERT_FALSE(usb->PortIsOpened());
  EXPECT_EQ(engine.DoReset(device, 0x1A2B, false), fw::kNoError);
  EXPECT_EQ(dev.countCommand(HexBytes("85 50")), 1);
  EXPECT_EQ(dev.restarts(), 1);
  EXPECT_TRUE(engine.ZustandNachReset());
}

TEST_F(EngineEmulator, UsbDeviceThatNeverComesBackIsMissing) {
  UsbEmulator dev({.dataIntervalMs = 0, .replugAfterResetMs = 200});
  auto usb = restartingUsb(dev, "1A2B_Lab3");
  std::shared_ptr<TQX_BaseDevice> device = usb;
  ASSERT_EQ(engine.OpenDevice(device, true, true), fw::kNoError);
  records.clear();  // it comes back, but not as any device we know
  EXPECT_EQ(engine.DoReset(device, 0x1A2B, false), fw::kDeviceMissing);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(engine.BaseDevice(), nullptr);
}

// A multi-user ColdFire device on USB that a measurement program also
// streams from (slot 2): both users are shown as USB users, and the user is
// asked before going on.
TEST_F(EngineEmulator, UsbColdFireUsersAreShownAsUsbUsers) {
  UsbEmulator dev({.multiUser = true, .firmwareVersion = 50, .dataIntervalMs = 20});
  auto usb = usbDevice(dev, "1A2B_Lab3");
  auto other = std::make_shared<TQX_UsbDevice>(logs.id(), 1, nullptr, false, *usb);
  other->SetUserID(2);
  std::string error;
  ASSERT_TRUE(other->OpenPort(error)) << error;
  ASSERT_TRUE(testsupport::Eventually([&] { return other->MultiUSB() && other->UserID() == 2; }));
  engine.SetBaseDevice(usb);
  ASSERT_EQ(engine.GetDeviceFirmwareVersion_intern(usb, error), fw::kNoError) << error;
  ASSERT_EQ(engine.FirmwareVersion(), 50);

  EXPECT_EQ(engine.CheckConnectedUser(), fw::kNoError);
  EXPECT_TRUE(said("Connected users:   1: usb (me)  2: usb (me)  3: ---  4: ---"));
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("1:  usb (me)\r\n          2:  usb (me)\r\n"), std::string::npos) << questions[0];
  other->ClosePort();
}

TEST_F(EngineEmulator, ColdFireFactorySwitchIsRefused) {
  UsbEmulator dev({.dataIntervalMs = 0});
  engine.SetBaseDevice(usbDevice(dev, "1A2B"));
  EXPECT_EQ(engine.SwitchFactoryPartition(), fw::kInvalidParameter);
}

// ---- Network

const std::string kCfVersion50 =
    "p\x01VERSION ZEB: 50 U CF 20240326 User1 / 240101.01 / 1A2B3C4D / 127.0.0.71 / end";

TEST_F(EngineNetEmulator, ColdFireSelectionAndUsersWithMe) {
  auto& dev = emulator(FakeNetDevice::Kind::ColdFire, kCfVersion50);
  dev.setToolsAnswer(std::string("\x85\x40", 2), ConfigBlock().substr(0, 76));
  auto d = device();
  std::string error;
  ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
  EXPECT_EQ(engine.FirmwareVersion(), 50);
  EXPECT_TRUE(engine.FlashVariables().updated);
  EXPECT_EQ(engine.FlashVariables().NickName, "Bench");
  EXPECT_FALSE(engine.FlashVariables().PasswordEnabled);
  EXPECT_EQ(engine.FlashVariables().Password, 0xFFFFFFFFu);  // never read over the network
  EXPECT_NE(engine.UseServerPort(), 0);

  const std::string server = d->ServerIPAndPort();
  const std::string me = server.substr(0, server.find(':'));
  // Slot 2 holds an address that our own contains ("27.0.0.1" in
  // "127.0.0.1:port"): another user all the same.
  ASSERT_EQ(me.substr(0, 4), "127.");
  const std::string within = me.substr(1);
  dev.occupySlot(2, FakeNetDevice::Holder::Ip, within, 5000);
  dev.occupySlot(4, FakeNetDevice::Holder::Usb);
  EXPECT_EQ(engine.CheckConnectedUser(), fw::kNoError);  // the program's registration takes slot 1
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("1:  " + me + " (me)\r\n"), std::string::npos) << questions[0];
  EXPECT_NE(questions[0].find("2:  " + within + "\r\n"), std::string::npos) << questions[0];
  EXPECT_NE(questions[0].find("4:  usb\r\n"), std::string::npos) << questions[0];
}

// The data-server port the engine learnt may be held by another process by
// the next open (an outgoing connection's ephemeral port, on a busy host):
// that open starts the server on a port the system picks, the engine learns
// that one and gives it to later devices.
TEST_F(EngineNetEmulator, ALearntServerPortThatAnotherProcessHoldsIsReplacedByTheNextOpen) {
  const struct {
    const char* name;
    bool sameObject;  // the window keeps the object for the same address
  } rows[] = {{"a new device object", false}, {"the same object", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::RetryWhilePortTaken([&](bool& taken) {
      auto& dev = emulator(FakeNetDevice::Kind::ColdFire, kCfVersion50);
      auto first = device();
      ASSERT_EQ(engine.OpenDevice(first, false, false), fw::kNoError) << engine.OpenErrorMsg();
      const uint16_t learnt = engine.UseServerPort();
      ASSERT_EQ(learnt, first->ServerPort());
      engine.CloseDevice(first, false);
      testsupport::TakenPort other(learnt);
      // Someone else's socket got it first: it may let it go at any time.
      if (!other.held() && other.error() == EADDRINUSE) {
        taken = true;
        return;
      }
      ASSERT_TRUE(other.held()) << other.error();

      auto second = row.sameObject ? first : device();
      const size_t before = logs.text(0).size();
      ASSERT_EQ(engine.OpenDevice(second, false, false), fw::kNoError) << engine.OpenErrorMsg();
      const uint16_t picked = second->ServerPort();
      EXPECT_NE(picked, 0);
      EXPECT_NE(picked, learnt);
      EXPECT_EQ(engine.UseServerPort(), picked);
      EXPECT_EQ(dev.requests().back().serverPort, picked);  // the CONNECT names it
      std::string text = logs.text(0).substr(before);
      EXPECT_NE(text.find("WARN:  TQX_NetworkDevice.StartServer: port " + std::to_string(learnt) +
                          " in use -> port chosen by the system"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("TQXFirmwareClass.OpenDevice: server port " + std::to_string(picked) + " (was " +
                          std::to_string(learnt) + ")"),
                std::string::npos)
          << text;
      engine.CloseDevice(second, false);

      // A later device is given the new port.
      auto third = device();
      const size_t later = logs.text(0).size();
      ASSERT_EQ(engine.OpenDevice(third, false, false), fw::kNoError) << engine.OpenErrorMsg();
      const uint16_t reopened = third->ServerPort();
      engine.CloseDevice(third, false);
      text = logs.text(0).substr(later);
      EXPECT_NE(text.find("TQX_NetworkDevice.SetServerPort: old=0, new=" + std::to_string(picked)), std::string::npos)
          << text;
      if (reopened != picked) {  // the freed port was taken meanwhile
        taken = true;
        return;
      }
      EXPECT_EQ(engine.UseServerPort(), picked);
      EXPECT_EQ(text.find("TQXFirmwareClass.OpenDevice: server port "), std::string::npos) << text;
    });
  }
}

// An ESP device names the kind of a slot's holder in the entry's first byte
// (a ColdFire device in its last).
TEST_F(EngineNetEmulator, EspUsersShowTheirKindsAndMe) {
  auto o = FakeNetDevice::Options::at("127.0.0.71", FakeNetDevice::Kind::ESP);
  // Slot 1 is taken: the version report names slot 2 as the program's.
  o.version = "ZEB2 U / 1A2B3C4D 2 / FW: ZEB2-1.01 230405 / HW: 230101.01 / IP: 4700007F";
  o.firmwareVersion = 101;
  o.hardFeature = 0x47;
  net = std::make_unique<FakeNetDevice>(o);
  ASSERT_TRUE(net->start());
  net->setStoreString(flashcfg::kKeyNickName, "esp-host");
  net->setStoreString(flashcfg::kKeyReservedString1, "-");
  net->occupySlot(1, FakeNetDevice::Holder::Usb);
  net->occupySlot(4, FakeNetDevice::Holder::Serial);
  auto d = device();
  std::string error;
  ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
  ASSERT_EQ(engine.FirmwareVersion(), 101);
  EXPECT_EQ(engine.CheckConnectedUser(), fw::kNoError);  // the user goes on
  const std::string server = d->ServerIPAndPort();
  const std::string me = server.substr(0, server.find(':'));
  const std::string expected = "Connected users: \r\n          1:  usb\r\n          2:  " + me +
                               " (me)\r\n          3:  ---\r\n          4:  serial";
  EXPECT_EQ(engine.ConnectedUserString(), expected);
  ASSERT_EQ(questions.size(), 1u);  // three slots taken
  EXPECT_NE(questions[0].find(expected), std::string::npos) << questions[0];
}

// A device that starts its stream a while after its data connection is made
// (a loaded device, or host): what the engine asks meanwhile is answered once
// the stream runs, and nothing is decided on a peer type not yet seen.
TEST_F(EngineNetEmulator, ADeviceThatStartsItsStreamLateIsReadAllTheSame) {
  const std::string esp = "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 0500A8C0";
  const struct {
    const char* name;
    FakeNetDevice::Kind kind;
    bool readConfig;  // ReadConfig on a fresh device object, else the selection
  } cases[] = {
      {"ColdFire, selection", FakeNetDevice::Kind::ColdFire, false},
      {"ColdFire, configuration read", FakeNetDevice::Kind::ColdFire, true},
      {"ESP, selection", FakeNetDevice::Kind::ESP, false},
      {"ESP, configuration read", FakeNetDevice::Kind::ESP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool cf = c.kind == FakeNetDevice::Kind::ColdFire;
    auto& dev = emulator(c.kind, cf ? kCfVersion50 : esp);
    if (cf) dev.setToolsAnswer(std::string("\x85\x40", 2), ConfigBlock().substr(0, 76));
    dev.setStoreInt(2, 0x0501A8C0);
    dev.setStoreString(0, "esp-host");
    dev.setStoreString(1, "spare");
    dev.setStreamStartDelayMs(300);
    auto d = device();
    std::string error;
    const int result = c.readConfig ? engine.ReadConfig() : engine.GetDeviceFirmwareVersionAndFlash(false, error);
    ASSERT_EQ(result, fw::kNoError) << error;
    EXPECT_EQ(d->PeerType(), cf ? ptColdfire : ptESP);
    EXPECT_TRUE(engine.FlashVariables().updated);
    EXPECT_EQ(engine.FlashVariables().NickName, cf ? "Bench" : "esp-host");
    if (!cf) {
      EXPECT_EQ(engine.FlashVariables().IPAddress, "192.168.1.5");
    }
    EXPECT_TRUE(dev.violations().empty()) << dev.violations().front();
    engine.SetBaseDevice(nullptr);
  }
}

TEST_F(EngineNetEmulator, OldColdFireIsNotForNetworkAccess) {
  emulator(FakeNetDevice::Kind::ColdFire,
           "p\x01VERSION ZEB: 18 U CF 20200101 User1 / 200101.01 / 1A2B3C4D / 127.0.0.71 / end");
  device();
  std::string error;
  ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
  EXPECT_EQ(engine.FirmwareVersion(), 18);
  EXPECT_FALSE(engine.FlashVariables().updated);
  EXPECT_EQ(engine.CheckRemoteAccess(), fw::kNetworkNotSupported);
  EXPECT_TRUE(engine.CheckLogin());
}

// A selection that went well ends with DISCONN, also when the configuration
// was not read (ColdFire firmware 18 over the network): closed by force the
// device would keep our registration and refuse the next open.
TEST_F(EngineNetEmulator, SelectionThatWentWellClosesWithDisconn) {
  const struct {
    int firmware;
    bool read;
    int disconnects;
  } rows[] = {{50, true, 1}, {18, false, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.firmware);
    auto& dev = emulator(FakeNetDevice::Kind::ColdFire,
                         "p\x01VERSION ZEB: " + std::to_string(row.firmware) +
                             " U CF 20240326 User1 / 240101.01 / 1A2B3C4D / 127.0.0.71 / end");
    dev.setToolsAnswer(std::string("\x85\x40", 2), ConfigBlock().substr(0, 76));
    device();
    std::string error;
    ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
    EXPECT_EQ(engine.FlashVariables().updated, row.read);
    int disconnects = 0;
    for (const auto& r : dev.requests()) disconnects += r.kind == FakeNetDevice::RequestKind::Disconnect;
    EXPECT_EQ(disconnects, row.disconnects);
    EXPECT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
    EXPECT_EQ(engine.FirmwareVersion(), row.firmware);
  }
}

TEST_F(EngineNetEmulator, ResetWaitsForPingsToStopAndResume) {
  auto& dev = emulator(FakeNetDevice::Kind::ColdFire, kCfVersion50);
  auto d = device();
  std::shared_ptr<TQX_BaseDevice> base = d;
  ASSERT_EQ(engine.OpenDevice(base, true, true), fw::kNoError) << engine.OpenErrorMsg();
  // The device answers 2 more pings, misses one, then answers again.
  ping->queue(dev.ip(), testsupport::FakePinger::answer(), 2);
  ping->queue(dev.ip(), testsupport::FakePinger::noAnswer(), 1);
  ping->setAnswering(dev.ip(), true);
  EXPECT_EQ(engine.DoReset(base, 0, false), fw::kNoError);
  EXPECT_EQ(base, d);  // a network device stays the same object
  EXPECT_TRUE(engine.ZustandNachReset());
  bool resetSent = false;
  for (const auto& r : dev.requests()) resetSent = resetSent || r.command == HexBytes("85 50");
  EXPECT_TRUE(resetSent);
  EXPECT_TRUE(said("Waiting for device IP 127.0.0.71..."));
}

TEST_F(EngineNetEmulator, EspImageGoesAsOneBlockTransferIn1440BytePieces) {
  auto& dev = emulator(FakeNetDevice::Kind::ESP, "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 0500A8C0");
  auto d = device();
  std::shared_ptr<TQX_BaseDevice> base = d;
  ASSERT_EQ(engine.OpenDevice(base, true, true), fw::kNoError) << engine.OpenErrorMsg();
  testsupport::TempFolder dir;
  const auto path = std::filesystem::path(dir.path()) / "net_fw_Blow.bin";
  std::string image(3000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 3);
  std::ofstream(path, std::ios::binary) << image;
  EXPECT_EQ(engine.TransmitESPCode(base, path.string()), fw::kNoError);
  engine.CloseDevice(base, false);
  bool seen = false;
  for (const auto& r : dev.requests()) {
    if (r.kind != FakeNetDevice::RequestKind::Block) continue;
    seen = true;
    EXPECT_TRUE(r.crypted);  // the marker of the file name, no decipher command
    EXPECT_EQ(r.blockLength, 3000u);
    EXPECT_EQ(r.blockData, image);
  }
  EXPECT_TRUE(seen);
  for (const auto& r : dev.requests()) EXPECT_NE(r.command.substr(0, 2), HexBytes("85 27"));
}

}  // namespace
