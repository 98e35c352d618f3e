// Whole ESP updates against the emulated devices and their device model:
// the image over USB in 128-byte commands and over the network as one block
// transfer, the enciphered marker, the ready signal of old and new firmware,
// the partition switch and the wait for the device; a power cut in the
// middle (ColdFire too), a ColdFire configuration write that needs the
// routine this build lacks, updates of a ColdFire device in its boot loader.
// Each waits in real time for the device's ready signal and restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/systemcode_standin.h"
#include "tests/tool/engine/engine_update_fixture.h"
#include "tool/engine/engine_resources.h"

using namespace enginetest;

namespace {

std::string imageBytes(size_t n) {
  std::string image(n, '\0');
  for (size_t i = 0; i < n; ++i) image[i] = static_cast<char>(i * 7 + 3);
  return image;
}

class EspUpdate : public EngineUpdate {
 protected:
  ~EspUpdate() override { engine.SetBaseDevice(nullptr); }
  UsbEmulator& esp(int firmware) {
    usb = std::make_unique<UsbEmulator>(UsbEmulator::Options{.personality = UsbEmulator::Personality::Esp,
                                                              .firmwareVersion = firmware,
                                                              .dataIntervalMs = 0,
                                                              .replugAfterResetMs = 300});
    first = usbDevice(*usb, "1A2B3C4D");
    engine.SetBaseDevice(first);
    notifyCable(*usb, "1A2B3C4D");
    listOnlyWhilePlugged(*usb);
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

  std::unique_ptr<UsbEmulator> usb;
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

// From the partition switch on the device restarts into its new firmware by
// itself: a Cancel in the wait for it changes neither the result nor what
// the device receives.
TEST_F(EspUpdate, CancelAfterThePartitionSwitchChangesNothing) {
  auto& d = esp(114);
  select(114);
  cancelInTheResetWait();
  const std::string image = imageBytes(300);
  EXPECT_EQ(engine.DoUpdate(file("fw.bin", image), false, 0xFFFFFFFFu), fw::kNoError);
  const auto cmds = imageCommands();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.back(), HexBytes("85 32"));
  EXPECT_EQ(d.countCommand(HexBytes("85 50")), 0);
  EXPECT_EQ(d.restarts(), 1);
  EXPECT_TRUE(d.model().activeImage() == image);
  EXPECT_TRUE(said("Programming finished"));
  EXPECT_FALSE(said("Canceled by user"));
  ASSERT_TRUE(engine.BaseDevice());
  EXPECT_NE(engine.BaseDevice(), first);
}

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
  cutPowerInside(d, "Transmitting user code...", 50);  // half the image
  const std::string path = file("fw.bin", imageBytes(128 * 100));
  const auto start = std::chrono::steady_clock::now();
  const int r = engine.DoUpdate(path, false, 0xFFFFFFFFu);
  EXPECT_NE(r, fw::kNoError);
  EXPECT_NE(r, fw::kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(said("Transmit canceled: ")) << r;
  EXPECT_FALSE(said("Programming finished"));
  EXPECT_TRUE(d.model().programmedImage().empty());
  EXPECT_EQ(d.model().partitionSwitches(), 0);

  // Power back: the window lists the device again and selects it afresh.
  engine.OnProgress = nullptr;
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
  std::vector<std::string> commandsSent() const { return CommandsOf(*net); }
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
  // The pieces as sent: the device's reads may join two that came close
  // together.
  EXPECT_EQ(logs.count(".BlockTransferContinue len="), 3);
  EXPECT_EQ(logs.count(".BlockTransferContinue len=1440 "), 2);
  EXPECT_EQ(logs.count(".BlockTransferContinue len=120 "), 1);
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

TEST_F(EspNetUpdate, CancelAfterThePartitionSwitchChangesNothing) {
  auto& d = device("127.0.0.83");
  select(114);
  pingsAcrossARestart();
  cancelInTheResetWait();
  const std::string image = imageBytes(3000);
  EXPECT_EQ(engine.DoUpdate(file("fw.bin", image), false, 0xFFFFFFFFu), fw::kNoError);
  const auto cmds = commandsSent();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.back(), HexBytes("85 32"));  // no reset after it
  EXPECT_EQ(net->requests().back().command, HexBytes("85 32"));  // nor a disconnect
  EXPECT_TRUE(d.model().activeImage() == image);
  EXPECT_EQ(d.restarts(), 1);
  EXPECT_TRUE(said("Programming finished"));
  EXPECT_FALSE(said("Canceled by user"));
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

// ---- A ColdFire power cut (the engine waits for the device that never
// comes back).

TEST_F(EngineUpdate, PowerCutDuringTheTransferFailsAndTheNextUpdateWorks) {
  auto& d = coldFire();
  std::vector<Record> records;
  for (uint32_t a = 0x4000; a < 0x4000 + 60 * 32; a += 32) records.push_back({3, a, pattern(a, 32)});
  const std::string path = file(records);
  cutPowerInside(d, "Transmitting user code...", 10);  // ten records into the code
  const auto start = std::chrono::steady_clock::now();
  const int r = engine.DoUpdate(path, false, 0xFFFFFFFFu);
  EXPECT_NE(r, fw::kNoError);
  EXPECT_NE(r, fw::kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(said("Transmit canceled: ")) << r;
  EXPECT_FALSE(said("Transmitting user code finished"));
  EXPECT_FALSE(said("Programming finished"));
  EXPECT_TRUE(d.model().programmings().empty());

  // Power back: the next update goes through on the same device.
  engine.OnProgress = nullptr;
  d.plug();
  messages.clear();
  if (!engine.BaseDevice()) engine.SetBaseDevice(first);
  EXPECT_EQ(engine.DoUpdate(path, false, 0xFFFFFFFFu), fw::kNoError);
  expectFlashHolds(records);
  ASSERT_EQ(d.model().programmings().size(), 1u);
  EXPECT_TRUE(said("Programming finished"));
}

// ---- A ColdFire configuration write in a build without the routine (each
// row reads the device's version in real time first).

// A ColdFire device below firmware 19 takes its configuration through the
// programming routine. A build without the routine refuses that write before
// the device hears of it: no tools mode, no reset, no restart. Where the
// version is not known yet it is asked first (that decides the way); a
// device that takes the block command needs no routine at all.
TEST_F(EngineUpdate, ConfigurationWriteThatNeedsTheMissingRoutineSendsNothing) {
  const struct {
    const char* name;
    int firmware;
    bool selected;  // version read at selection
    int result;
  } rows[] = {{"firmware 18", 18, true, fw::kSystemCodeMissing},
              {"firmware 18, version not read yet", 18, false, fw::kSystemCodeMissing},
              {"firmware 50 (block command)", 50, true, fw::kNoError}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& d = coldFire({.firmwareVersion = row.firmware, .dataIntervalMs = 0});
    if (row.selected) {
      std::string error;
      ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
      ASSERT_EQ(engine.FirmwareVersion(), row.firmware);
      // The selection's close is the last thing the device hears before the write.
      ASSERT_TRUE(d.waitForCommand(HexBytes("85 60"), 10000));
    }
    SetResourceDataForTests("SYSTEMCODE", std::nullopt);
    d.clearCommands();
    messages.clear();
    TQX_FlashVariables rec = engine.FlashVariables();
    rec.NickName = "Lab 2";
    rec.ChangedFlags = flashcfg::kChangedNickName;
    const int r = engine.SetFlashVariables(rec, false);
    EXPECT_EQ(r, row.result) << FWResultToText(r);
    SetResourceDataForTests("SYSTEMCODE", testsupport::SystemCodeStandIn());
    EXPECT_EQ(d.restarts(), 0);
    auto blockSent = [&] {
      for (const auto& c : d.commands())
        if (c.bytes.substr(0, 2) == HexBytes("85 22")) return true;
      return false;
    };
    if (row.result == fw::kNoError) {
      EXPECT_TRUE(testsupport::Eventually(blockSent));
      continue;
    }
    // The update's refusal, word for word.
    EXPECT_TRUE(said(FWResultToText(fw::kSystemCodeMissing)));
    if (row.selected) {
      EXPECT_TRUE(d.commands().empty()) << AnsiToHex(d.commands().front().bytes);
    } else {
      EXPECT_EQ(engine.FirmwareVersion(), row.firmware);
    }
    // Neither the tools mode nor a memory write nor a reset.
    for (const char* command : {"\x85\x10", "\x85\x50", "\x85\x11"})
      EXPECT_EQ(d.countCommand(command), 0) << AnsiToHex(command);
    for (const auto& c : d.commands()) EXPECT_NE(c.bytes.substr(0, 2), HexBytes("85 20")) << AnsiToHex(c.bytes);
    EXPECT_FALSE(blockSent());
  }
}

// ---- A ColdFire device in its boot loader (it does not restart after
// programming; the engine reads the status word after a 2 s pause).

struct FromBootLoader {
  const char* name;
  bool bootLoaderFile;
  uint32_t status;
  int result;
  std::vector<const char*> said;
  int resets;  // $85 $50 sent
};
void PrintTo(const FromBootLoader& c, std::ostream* os) { *os << c.name; }

class BootLoaderUpdate : public EngineUpdate, public ::testing::WithParamInterface<FromBootLoader> {
 protected:
  ~BootLoaderUpdate() override { engine.SetBaseDevice(nullptr); }
};

TEST_P(BootLoaderUpdate, ProgramsWithoutRestartAndActsOnTheStatusWord) {
  const FromBootLoader& p = GetParam();
  UsbEmulator dev({.dataIntervalMs = 0, .bootLoader = true});
  dev.model().setProgramStatus(p.status);
  usbDevice(dev, "1A2B3C4D");  // what the enumeration finds once the application runs
  // The boot loader's own identity (product 4 under the maker's vendor id):
  // it leaves under that name and the application comes back under its own.
  auto boot = std::make_shared<TQX_UsbDevice>(logs.id(), -1, nullptr, false, QX_CDC, dev.path(), kIds.MakerVid, 4,
                                              "1A2B3C4D", "Bootloader", "Maker");
  engine.SetBaseDevice(boot);
  const std::string bootName = platform::UsbName(kIds.MakerVid, 4, "1A2B3C4D");
  const std::string appName = platform::UsbName(kIds.SharedVid, kIds.SharedCdcPid, "1A2B3C4D");
  dev.setCableHook([this, bootName, appName, path = dev.path()](bool plugged) {
    pump.post([this, bootName, appName, path, plugged] {
      if (plugged) {
        engine.UsbAttached(appName);
        engine.PortAttached(path);
      } else {
        engine.UsbDetached(bootName);
        engine.PortDetached(path);
      }
    });
  });
  const uint32_t base = p.bootLoaderFile ? 0x0100 : 0x4000;
  const std::string data(32, '\x5A');
  EXPECT_EQ(engine.DoUpdate(file({{3, base, data}}), p.bootLoaderFile, 0xFFFFFFFFu), p.result);
  // Where the engine asks for a repower it does not wait for the device to
  // act on the programming command, which the device does on its own thread.
  ASSERT_TRUE(testsupport::Eventually([&] { return !dev.model().programmings().empty(); }));
  EXPECT_EQ(dev.model().flash(base, 32), data);
  ASSERT_EQ(dev.model().programmings().size(), 1u);
  EXPECT_TRUE(dev.model().violations().empty()) << dev.model().violations().front();
  for (const char* text : p.said) EXPECT_TRUE(said(text)) << text;
  EXPECT_TRUE(said("Programming finished"));
  EXPECT_EQ(dev.countCommand(HexBytes("85 50")), p.resets);
  EXPECT_EQ(dev.restarts(), p.resets);  // never by the programming itself
  if (p.resets) {
    ASSERT_TRUE(engine.BaseDevice());
    EXPECT_FALSE(engine.IsDeviceBootloader());  // found again as the application
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BootLoaderUpdate,
    ::testing::Values(
        FromBootLoader{"FirmwareThenApplication", false, 0, fw::kNoError,
                       {"Programming successful", "Switch to Q+X application...", "Q+X application ready"}, 1},
        FromBootLoader{"UnknownStatusCountsAsSuccess", false, 5, fw::kNoError, {"Programming successful"}, 1},
        FromBootLoader{"VerifyFailed", false, 48, fw::kProgrammingFailed,
                       {"Verify failed", "Disconnecting from Q+X device..."}, 0},
        FromBootLoader{"BootLoaderFromBootLoaderNeedsRepower", true, 0, fw::kRePowerNeeded, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });
