// The ESP device on USB through the engine: its store read at selection and
// the factory switch (each waits in real time for the emulated device).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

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
