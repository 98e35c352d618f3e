// Whole ESP updates against the emulated devices and their device model:
// the image over USB in 128-byte commands and over the network as one block
// transfer, the enciphered marker, the ready signal of old and new firmware,
// the partition switch and the wait for the device; a power cut in the
// middle. Each waits in real time for the device's ready signal and restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/tool/engine/engine_emulator_fixture.h"

using namespace enginetest;

namespace {

std::string imageBytes(size_t n) {
  std::string image(n, '\0');
  for (size_t i = 0; i < n; ++i) image[i] = static_cast<char>(i * 7 + 3);
  return image;
}

class EspUpdate : public EngineEmulator {
 protected:
  EspUpdate() {
    dir = std::filesystem::path(std::getenv("TRELVOR_HOME") ? std::getenv("TRELVOR_HOME") : "/tmp") /
          ("esp_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~EspUpdate() override {
    if (HasFailure())
      for (const auto& m : messages) std::printf("message: %s\n", m.c_str());
    engine.SetBaseDevice(nullptr);
    std::filesystem::remove_all(dir);
  }
  std::string file(const std::string& relative, const std::string& bytes) {
    const auto p = dir / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  UsbEmulator& esp(int firmware) {
    usb = std::make_unique<UsbEmulator>(UsbEmulator::Options{.personality = UsbEmulator::Personality::Esp,
                                                              .firmwareVersion = firmware,
                                                              .dataIntervalMs = 0,
                                                              .replugAfterResetMs = 300});
    first = usbDevice(*usb, "1A2B3C4D");
    engine.SetBaseDevice(first);
    notifyCable(*usb, "1A2B3C4D");
    return *usb;
  }
  // The version as the window reads it at selection: the ready wait depends on it.
  void select(int firmware) {
    std::string error;
    ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
    ASSERT_EQ(engine.FirmwareVersion(), firmware);
  }
  std::vector<std::string> imageCommands() const {
    std::vector<std::string> out;
    for (const auto& c : usb->commands())
      if (c.bytes.size() >= 2 && c.bytes[0] == '\x85' && (c.bytes[1] == '\x26' || c.bytes[1] == '\x27' ||
                                                          c.bytes[1] == '\x30' || c.bytes[1] == '\x32'))
        out.push_back(c.bytes);
    return out;
  }

  std::filesystem::path dir;
  std::unique_ptr<UsbEmulator> usb;
  std::shared_ptr<TQX_BaseDevice> first;
};

// Old firmware signals "ready" by clearing its buffer (status 255), new
// firmware by status 253; the engine must wait for the right one.
class EspUsbUpdate : public EspUpdate, public ::testing::WithParamInterface<int> {};

TEST_P(EspUsbUpdate, ImageIn128ByteCommandsProgramsSwitchesAndComesBack) {
  const int firmware = GetParam();
  auto& d = esp(firmware);
  select(firmware);
  const std::string image = imageBytes(300);
  EXPECT_EQ(engine.DoUpdate(file("fw.bin", image), false, 0xFFFFFFFFu), fw::kNoError);
  const std::vector<std::string> expected = {HexBytes("85 26 00 00 00 00") + image.substr(0, 128),
                                             HexBytes("85 26 00 00 00 80") + image.substr(128, 128),
                                             HexBytes("85 26 00 00 01 00") + image.substr(256),
                                             HexBytes("85 30 00 00 01 2C"), HexBytes("85 32")};
  EXPECT_EQ(imageCommands(), expected);
  EXPECT_TRUE(d.model().activeImage() == image);
  EXPECT_FALSE(d.model().enciphered());
  EXPECT_TRUE(d.model().violations().empty()) << d.model().violations().front();
  EXPECT_EQ(d.model().partitionSwitches(), 1);
  EXPECT_EQ(d.restarts(), 1);
  EXPECT_TRUE(said("Transmitting user code finished: 0x00012C"));
  EXPECT_TRUE(said("Programming finished"));
  EXPECT_FALSE(said("Programming failed"));
  ASSERT_TRUE(engine.BaseDevice());
  EXPECT_NE(engine.BaseDevice(), first);
}

INSTANTIATE_TEST_SUITE_P(ReadySignal, EspUsbUpdate, ::testing::Values(113, 114));

TEST_F(EspUpdate, EncipheredMarkerComesFromTheFileNameOnly) {
  auto& d = esp(114);
  select(114);
  const std::string image = imageBytes(200);
  // A folder with the marker holds a plain image.
  EXPECT_EQ(engine.DoUpdate(file("fw_Blowup/app.bin", image), false, 0xFFFFFFFFu), fw::kNoError);
  EXPECT_EQ(d.countCommand(HexBytes("85 27 00 00 00 C8")), 0);
  EXPECT_FALSE(d.model().deciphered());

  // The marker in the name: the device deciphers, signals, then programs.
  ASSERT_TRUE(testsupport::Eventually([&] { return d.plugged(); }));
  engine.SetBaseDevice(engine.BaseDevice());
  select(114);
  d.clearCommands();
  d.model().clearHistory();
  EXPECT_EQ(engine.DoUpdate(file("fw_Blow.bin", image), false, 0xFFFFFFFFu), fw::kNoError);
  const auto cmds = imageCommands();
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[2], HexBytes("85 27 00 00 00 C8"));
  EXPECT_EQ(cmds[3], HexBytes("85 30 00 00 00 C8"));
  EXPECT_TRUE(d.model().deciphered());
  EXPECT_TRUE(d.model().activeImage() == image);
  EXPECT_TRUE(said("Decrypting user code..."));
}

TEST_F(EspUpdate, UsbPowerCutMidImageFailsInTimeAndTheNextUpdateWorks) {
  auto& d = esp(114);
  select(114);
  int blocks = 0;
  d.setCommandHandler([&](UsbEmulator& e, const UsbEmulator::Command& c) {
    if (c.bytes.size() > 2 && c.bytes.substr(0, 2) == HexBytes("85 26") && ++blocks == 50) e.unplug();
    return false;
  });
  const std::string path = file("fw.bin", imageBytes(128 * 100));
  const auto start = std::chrono::steady_clock::now();
  const int r = engine.DoUpdate(path, false, 0xFFFFFFFFu);
  EXPECT_NE(r, fw::kNoError);
  EXPECT_NE(r, fw::kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(said("Programming finished"));
  EXPECT_TRUE(d.model().programmedImage().empty());
  EXPECT_EQ(d.model().partitionSwitches(), 0);

  // Power back: the window lists the device again and selects it afresh.
  d.setCommandHandler(nullptr);
  d.plug();
  messages.clear();
  engine.SetBaseDevice(usbDevice(d, "1A2B3C4D"));
  select(114);
  EXPECT_EQ(engine.DoUpdate(path, false, 0xFFFFFFFFu), fw::kNoError);
  EXPECT_TRUE(d.model().activeImage() == imageBytes(128 * 100));
  EXPECT_TRUE(said("Programming finished"));
}

// ---- Network

const std::string kEspVersion = "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 0500A8C0";

class EspNetUpdate : public EspUpdate {
 protected:
  FakeNetDevice& device(const std::string& ip) {
    auto o = FakeNetDevice::Options::at(ip, FakeNetDevice::Kind::ESP);
    o.version = kEspVersion;
    o.firmwareVersion = 114;
    o.releaseOnDataClose = true;  // as the device does when the program closes
    net = std::make_unique<FakeNetDevice>(o);
    EXPECT_TRUE(net->start());
    TQX_NetworkTimings t;
    t.ConnectReplyMs = 5000;
    t.DataConnectPollMs = 250;
    t.CloseWaitPollMs = 100;
    netDevice = std::make_shared<TQX_NetworkDevice>(logs.id(), -1, nullptr, false, net->ip(), "", net->port(), t);
    engine.SetBaseDevice(netDevice);
    return *net;
  }
  // The reboot as the pings see it: one silence when the device restarts.
  void pingsAcrossARestart() {
    net->setRestartHook([this] { ping->queue(net->ip(), testsupport::FakePinger::noAnswer(), 1); });
  }
  std::vector<FakeNetDevice::Request> blocks() const {
    std::vector<FakeNetDevice::Request> out;
    for (const auto& r : net->requests())
      if (r.kind == FakeNetDevice::RequestKind::Block) out.push_back(r);
    return out;
  }
  std::vector<std::string> commandsSent() const {
    std::vector<std::string> out;
    for (const auto& r : net->requests())
      if (r.kind == FakeNetDevice::RequestKind::Cmd) out.push_back(r.command);
    return out;
  }
  void TearDown() override {
    if (HasFailure() && net)
      for (const auto& r : net->requests())
        std::printf("request %d %s\n", static_cast<int>(r.kind), AnsiToHex(r.bytes.substr(0, 24)).c_str());
    engine.SetBaseDevice(nullptr);
    if (net) {
      EXPECT_TRUE(net->violations().empty()) << net->violations().front();
    }
  }

  std::unique_ptr<FakeNetDevice> net;
  std::shared_ptr<TQX_NetworkDevice> netDevice;
};

TEST_F(EspNetUpdate, ImageAsOneBlockTransferProgramsSwitchesAndWaitsForPings) {
  auto& d = device("127.0.0.81");
  select(114);
  const std::string image = imageBytes(3000);
  pingsAcrossARestart();
  EXPECT_EQ(engine.DoUpdate(file("fw.bin", image), false, 0xFFFFFFFFu), fw::kNoError);
  const auto b = blocks();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FALSE(b[0].crypted);
  EXPECT_EQ(b[0].blockLength, 3000u);
  EXPECT_EQ(b[0].blockChunks, (std::vector<size_t>{1440, 1440, 120}));
  const auto cmds = commandsSent();
  auto at = [&](const std::string& c) { return std::find(cmds.begin(), cmds.end(), c) - cmds.begin(); };
  EXPECT_LT(at(HexBytes("85 30 00 00 0B B8")), at(HexBytes("85 32")));
  EXPECT_LT(at(HexBytes("85 32")), static_cast<long>(cmds.size()));
  EXPECT_TRUE(d.model().activeImage() == image);
  EXPECT_EQ(d.restarts(), 1);
  EXPECT_TRUE(said("Waiting for device IP 127.0.0.81..."));
  EXPECT_TRUE(said("Programming finished"));
  EXPECT_EQ(engine.BaseDevice(), netDevice);
}

TEST_F(EspNetUpdate, ConnectionDroppedMidBlockFailsAndTheNextUpdateWorks) {
  auto& d = device("127.0.0.82");
  select(114);
  const std::string path = file("fw_Blow.bin", imageBytes(3000));
  d.setBlockResetAfter(1440);
  const auto start = std::chrono::steady_clock::now();
  const int r = engine.DoUpdate(path, false, 0xFFFFFFFFu);
  EXPECT_NE(r, fw::kNoError);
  EXPECT_NE(r, fw::kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(said("Transmit user code failed"));
  EXPECT_FALSE(said("Programming finished"));
  EXPECT_TRUE(d.model().programmedImage().empty());

  messages.clear();
  select(114);
  pingsAcrossARestart();
  EXPECT_EQ(engine.DoUpdate(path, false, 0xFFFFFFFFu), fw::kNoError);
  EXPECT_TRUE(d.model().enciphered());  // BLO, from the file name
  EXPECT_TRUE(d.model().activeImage() == imageBytes(3000));
  EXPECT_TRUE(said("Programming finished"));
}

}  // namespace
