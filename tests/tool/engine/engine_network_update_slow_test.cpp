// The engine against a network device on loopback, waiting in real time: a
// ColdFire device that keeps answering pings after its programming command
// (the engine pings it 350 times, 50 ms apart, before it sends the reset).
#include <gtest/gtest.h>

#include "tests/tool/engine/engine_network_update_fixture.h"

using namespace enginetest;

namespace {

// A network device that seems not to restart is sent the reset command
// itself: it stays the engine's device, and nothing looks for it among the
// USB devices.
TEST_F(EngineNetUpdate, ColdFireThatSeemsNotToRestartIsResetOverTheNetwork) {
  const auto selected = selectedColdFire();
  restartsOnReset();
  const std::string data(16, '\x11');
  EXPECT_EQ(engine.DoUpdate(file("fw.s19", testsupport::SRecordLine(3, 0x4000, data) + "\r\n"), false, 0xFFFFFFFFu),
            fw::kNoError);
  EXPECT_TRUE(said("No reset, send command"));
  EXPECT_TRUE(said("Programming finished"));
  EXPECT_TRUE(engine.BaseDevice() == selected);
  EXPECT_EQ(net->model().flash(0x4000, data.size()), data);
  EXPECT_EQ(logs.count("GetNewUsbItem"), 0);
}

}  // namespace
