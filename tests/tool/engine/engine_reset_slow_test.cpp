// The engine's reset wait against a device that takes its own time to
// restart, in real time: the waits run as they would at a real device,
// without the fixture's hook that starts each wait only once the emulated
// device is back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/tool/engine/engine_emulator_fixture.h"

using namespace enginetest;

namespace {

// The device goes away a second after it took the reset command and comes
// back three seconds later: within the ColdFire wait of 5 s, and long enough
// that the engine is waiting well before either notification comes.
TEST_F(EngineEmulator, UsbResetOfADeviceThatRestartsSlowly) {
  struct Case {
    const char* name;
    UsbEmulator::Personality personality;
  };
  const Case cases[] = {{"ColdFire", UsbEmulator::Personality::ColdFire}, {"ESP", UsbEmulator::Personality::Esp}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    UsbEmulator dev({.personality = c.personality, .dataIntervalMs = 0, .replugAfterResetMs = -1});
    // The restart runs on the device's own thread, which takes nothing in
    // while it lasts, as a restarting device does not.
    dev.setCommandHandler([](UsbEmulator& d, const UsbEmulator::Command& cmd) {
      if (cmd.bytes != HexBytes("85 50")) return false;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      d.unplug();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      d.plug();
      return true;
    });
    auto usb = usbDevice(dev, "1A2B_Lab3");
    engine.SetBaseDevice(usb);
    notifyCable(dev, "1A2B_Lab3");
    std::shared_ptr<TQX_BaseDevice> device = usb;
    ASSERT_EQ(engine.OpenDevice(device, true, true), fw::kNoError) << engine.OpenErrorMsg();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.DoReset(device, 0x1A2B, false), fw::kNoError);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(dev.countCommand(HexBytes("85 50")), 1);
    EXPECT_TRUE(said("...resetted"));
    EXPECT_TRUE(said("...announced"));
    EXPECT_FALSE(said("Device will be installed"));
    EXPECT_TRUE(engine.ZustandNachReset());
    ASSERT_TRUE(device);
    EXPECT_NE(device, usb);
    EXPECT_EQ(device, engine.BaseDevice());
    // The device found again opens.
    ASSERT_EQ(engine.OpenDevice(device, true, false), fw::kNoError) << engine.OpenErrorMsg();
    engine.CloseDevice(device, false);
    engine.SetBaseDevice(nullptr);
  }
}

}  // namespace
