// The ESP device on USB through the engine: its store read at selection and
// the factory switch (each waits in real time for the emulated device).
#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/temp_folder.h"
#include "tests/tool/engine/engine_emulator_fixture.h"

using namespace enginetest;

namespace {

TEST_F(EngineEmulator, UsbEspSelectionReadsVersionAndStore) {
  UsbEmulator dev({.personality = UsbEmulator::Personality::Esp, .firmwareVersion = 114, .hardFeature = 0x47});
  dev.setStoreInt(2, 0x0501A8C0);
  dev.setStoreString(0, "esp-host");
  dev.setStoreString(1, "spare");
  auto usb = usbDevice(dev, "1A2B3C4D");
  engine.SetBaseDevice(usb);
  std::string error;
  ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
  EXPECT_EQ(engine.FirmwareVersion(), 114);
  EXPECT_EQ(engine.VersionString().substr(0, 4), "ZEB2");
  EXPECT_TRUE(engine.FlashVariables().updated);
  EXPECT_EQ(engine.FlashVariables().IPAddress, "192.168.1.5");
  EXPECT_EQ(engine.FlashVariables().NickName, "esp-host");
  EXPECT_EQ(engine.FlashVariables().HardFeature32, 0x47u);
  EXPECT_EQ(engine.FlashVariables().ReservedString1, "spare");
}


// A device streams until it takes the tools command: what it sent before that
// waits in the stream ring while the store is read. The string reads pull
// their answers from the port all the same, not only once the stream ring
// has been read empty a byte per poll (which took longer than the read's
// five seconds on a loaded machine).
TEST_F(EngineEmulator, UsbEspStoreReadBehindStreamDataSentBeforeToolsMode) {
  UsbEmulator dev({.personality = UsbEmulator::Personality::Esp, .firmwareVersion = 114, .hardFeature = 0x47,
                   .dataIntervalMs = 0});
  dev.setStoreInt(2, 0x0501A8C0);
  dev.setStoreString(0, "esp-host");
  dev.setStoreString(1, "spare");
  dev.setCommandHandler([](UsbEmulator& d, const UsbEmulator::Command& c) {
    if (c.bytes == HexBytes("85 10"))
      for (uint32_t n = 1; n <= 40; ++n) d.sendFrame(c.slot, testsupport::EspCounterFrame(n));
    return false;
  });
  auto usb = usbDevice(dev, "1A2B3C4D");
  engine.SetBaseDevice(usb);
  ASSERT_EQ(engine.ReadConfig(), fw::kNoError);
  EXPECT_EQ(engine.FlashVariables().IPAddress, "192.168.1.5");
  EXPECT_EQ(engine.FlashVariables().NickName, "esp-host");
  EXPECT_EQ(engine.FlashVariables().ReservedString1, "spare");
  EXPECT_FALSE(said("Reading nick name failed"));
}


// A device that has just restarted may answer its hard-feature request late
// or not at all. No store answer is taken for the request's and every read
// gets its own: at the selection (streaming) and at a configuration read
// (tools mode, where only reading brings the answer in). An answer that
// comes after the request has ended, in the device's order or after later
// answers, is still the request's.
struct LateHardFeatureAnswer {
  const char* name;
  testsupport::EspStore::HardFeatureAnswer how;
  uint32_t timeoutMs;  // the request's
  bool readConfig;     // ReadConfig, else the selection
  bool releasedWhenWaitedFor = false;  // a held-back answer goes once the engine waits for it
  bool releasedAfterTheTimeOut = false;  // a held-back answer goes once the request ended
};
using HowAnswered = testsupport::EspStore::HardFeatureAnswer;
const LateHardFeatureAnswer kLateHardFeatureAnswers[] = {
    // Held back until the next command or until the engine waits for it; a
    // time-out far beyond that, so only the answer ends the wait (an engine
    // that went on without it would meet the late answer among the store's).
    {"held back, selection", HowAnswered::AfterNextCommand, 20000, false, true},
    {"held back, configuration read", HowAnswered::AfterNextCommand, 20000, true, true},
    {"never given, selection", HowAnswered::Never, 300, false},
    {"never given, configuration read", HowAnswered::Never, 300, true},
    // Given after the request ended, in the device's order (it acts on
    // nothing meanwhile),
    {"after the time-out, selection", HowAnswered::UntilReleased, 300, false, false, true},
    {"after the time-out, configuration read", HowAnswered::UntilReleased, 300, true, false, true},
    // or after the answer to the command that followed it.
    {"after the time-out and the next answer, configuration read", HowAnswered::AfterNextCommandOnceReleased, 300, true,
     false, true},
};
const char kEngineWaitsForHardFeature[] = "TQXFirmwareClass.ReadFlashESP: waiting for the hard-feature answer";
const char* const kRequestEndedLines[] = {"QX_UsbThread.RequestHardFeature: no answer within 300 ms -> request ended",
                                          "NetworkDevice HardFeature: no answer within 300 ms -> request ended"};

// A value of its own in every integer key of the store (key 5, the
// hardware-feature word, is the device's 0x47), so that an answer taken for
// another key's shows.
const std::pair<uint8_t, uint32_t> kStoreIntegers[] = {
    {0, 0x00C0FFEE}, {1, 0x0BADF00D}, {2, 0x0501A8C0}, {3, 0x00FFFFFF}, {4, 0x0101A8C0}, {5, 0x47},
    {6, 0x00000601}, {7, 0x00000581}, {8, 0x00002468}, {9, 0x00001357}, {10, 25},
};

// The store of a case's device, its request answered as the case says; an
// answer held back until the next command is let go once the engine waits
// for it.
template <class Emulator>
std::jthread PrepareLateAnswer(Emulator& dev, const LateHardFeatureAnswer& c, testsupport::ScriptedEventPump& pump,
                               const testsupport::DeviceLogs& logs) {
  for (const auto& [key, value] : kStoreIntegers) dev.setStoreInt(key, value);
  dev.setStoreString(0, "esp-host");
  dev.setStoreString(1, "spare");
  dev.setNextHardFeatureAnswer(c.how);
  if (c.releasedAfterTheTimeOut) {
    // Not from the engine's message pump: a network device's store read
    // waits inside its write for the device, which answers on its own time.
    const int endedBefore = logs.count(kRequestEndedLines[0]) + logs.count(kRequestEndedLines[1]);
    // Let go until the request's answer went: the request may reach the
    // device only after the moment came.
    return std::jthread([&dev, &logs, endedBefore](std::stop_token stop) {
      testsupport::Eventually(
          [&] {
            if (stop.stop_requested()) return true;
            if (logs.count(kRequestEndedLines[0]) + logs.count(kRequestEndedLines[1]) > endedBefore)
              dev.releaseHardFeatureAnswer();
            return false;
          },
          120000);
    });
  }
  if (!c.releasedWhenWaitedFor) return {};
  const int waitsBefore = logs.count(kEngineWaitsForHardFeature);
  pump.setPoll([&dev, &logs, waitsBefore] {
    if (logs.count(kEngineWaitsForHardFeature) > waitsBefore) dev.releaseHardFeatureAnswer();
  });
  return {};
}

// Selects the device or reads its configuration: the whole store is read
// back, each key its own answer (over the network the password is not read).
void ReadExpectingTheWholeStore(TQXFirmwareClass& engine, testsupport::ScriptedEventPump& pump,
                                const LateHardFeatureAnswer& c, bool withPassword) {
  std::string error;
  const int result = c.readConfig ? engine.ReadConfig() : engine.GetDeviceFirmwareVersionAndFlash(false, error);
  pump.setPoll(nullptr);
  ASSERT_EQ(result, fw::kNoError) << error << engine.OpenErrorMsg();
  const TQX_FlashVariables& v = engine.FlashVariables();
  EXPECT_TRUE(v.updated);
  for (const auto& [key, value] : kStoreIntegers)
    EXPECT_EQ(v.EspInteger(key), key == flashcfg::kKeyPassword && !withPassword ? 0xFFFFFFFFu : value)
        << "key " << int(key);
  EXPECT_EQ(v.IPAddress, "192.168.1.5");
  EXPECT_EQ(v.NickName, "esp-host");
  EXPECT_EQ(v.ReservedString1, "spare");
  // The device learnt its word: from the request's answer, late or not, or
  // from the store read of key 5.
  EXPECT_EQ(engine.BaseDevice()->HardFeature32(), 0x47u);
}

TEST_F(EngineEmulator, UsbEspStoreReadWaitsForALateHardFeatureAnswer) {
  for (const auto& c : kLateHardFeatureAnswers) {
    SCOPED_TRACE(c.name);
    messages.clear();
    UsbEmulator dev({.personality = UsbEmulator::Personality::Esp, .firmwareVersion = 114, .hardFeature = 0x47});
    const std::jthread release = PrepareLateAnswer(dev, c, pump, logs);
    auto usb = usbDevice(dev, "1A2B3C4D");
    usb->SetHardFeatureTimeoutMs(c.timeoutMs);
    engine.SetBaseDevice(usb);
    ReadExpectingTheWholeStore(engine, pump, c, true);
    EXPECT_FALSE(said("Reading configuration failed"));
    engine.SetBaseDevice(nullptr);
  }
  EXPECT_EQ(logs.count(kRequestEndedLines[0]), 5);
}

TEST_F(EngineNetEmulator, EspStoreReadWaitsForALateHardFeatureAnswer) {
  for (const auto& c : kLateHardFeatureAnswers) {
    SCOPED_TRACE(c.name);
    messages.clear();
    auto& dev = emulator(FakeNetDevice::Kind::ESP,
                         "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 0500A8C0");
    const std::jthread release = PrepareLateAnswer(dev, c, pump, logs);
    device(c.timeoutMs);
    ReadExpectingTheWholeStore(engine, pump, c, false);
    EXPECT_FALSE(said("Reading configuration failed"));
    EXPECT_TRUE(dev.violations().empty()) << dev.violations().front();
    engine.SetBaseDevice(nullptr);
  }
  EXPECT_EQ(logs.count(kRequestEndedLines[1]), 5);
}

TEST_F(EngineEmulator, EspFactorySwitchRestartsTheDevice) {
  UsbEmulator dev({.personality = UsbEmulator::Personality::Esp, .firmwareVersion = 114, .dataIntervalMs = 0,
                   .replugAfterResetMs = 300});
  auto usb = usbDevice(dev, "1A2B3C4D");
  engine.SetBaseDevice(usb);
  notifyCable(dev, "1A2B3C4D");
  // The store was not read: the switch waits for the device's own serial.
  EXPECT_EQ(engine.SwitchFactoryPartition(), fw::kNoError);
  EXPECT_TRUE(dev.waitForCommand(HexBytes("85 31"), 100));
  EXPECT_EQ(dev.restarts(), 1);
  EXPECT_TRUE(said("Switched back to factory partition"));
  ASSERT_TRUE(engine.BaseDevice());
  EXPECT_NE(engine.BaseDevice(), usb);
}


TEST_F(EngineEmulator, PowerCutDuringAnEspImageEndsWithAnError) {
  UsbEmulator dev({.personality = UsbEmulator::Personality::Esp, .firmwareVersion = 114, .dataIntervalMs = 0,
                   .replugAfterResetMs = -1});
  auto usb = usbDevice(dev, "1A2B3C4D");
  engine.SetBaseDevice(usb);
  cutPowerInside(dev, "Transmitting user code...", 40);  // the cable goes part way through the image
  testsupport::TempFolder dir;
  const auto path = std::filesystem::path(dir.path()) / "powercut.bin";
  std::ofstream(path, std::ios::binary) << std::string(128 * 100, 'i');
  const auto start = std::chrono::steady_clock::now();
  const int r = engine.DoUpdate(path.string(), false, 0xFFFFFFFFu);
  EXPECT_NE(r, fw::kNoError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(said("Transmit canceled: ")) << r;
  EXPECT_FALSE(said("Programming finished"));
  EXPECT_EQ(dev.countCommand(HexBytes("85 32")), 0);
}

}  // namespace
