// A CAN source in real time: after a bus-off or a pulled adapter the data
// come back within about two seconds of the bus or the adapter, while the
// caller does nothing but read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/wire_constants.h"
#include "library/devices/can/can_channel.h"
#include "library/devices/can/pcan_basic.h"
#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"
#include "tests/support/fake_pcan/fake_pcan.h"
#include "tests/support/frame_builders.h"
#include "tests/support/log_capture.h"

namespace {

using CanWallClock = std::chrono::steady_clock;

const std::string kCanLine = "0600;             2.00000000000";

// The device: one measurement every 50 ms while running.
class CanValueSender {
 public:
  CanValueSender()
      : FThread([this] {
          const std::string wire = testsupport::LegacyFrames(
              {testsupport::LegacyReport(0x0600, std::string("\x10\x00\x08\x00\x00\x00\x00", 7))});
          while (!FStop.load()) {
            if (FOn.load()) fakepcan::PushStream(CanReceiveId(kCanDefaultType, 3, 1), wire);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the device's own pace
          }
        }) {}
  ~CanValueSender() {
    FStop = true;
    FThread.join();
  }
  void Send(bool on) { FOn = on; }

 private:
  std::atomic<bool> FOn{false}, FStop{false};
  std::thread FThread;
};

TEST(CanSourceRealTime, DataComeBackWithinAboutTwoSecondsOfTheBusOrTheAdapter) {
  const struct {
    const char* name;
    std::function<void()> down, back;
  } rows[] = {
      {"bus-off", [] { fakepcan::SetIdleStatus(kPcanErrBusOff); }, [] { fakepcan::SetIdleStatus(kPcanErrQueueEmpty); }},
      {"adapter pulled", [] { fakepcan::SetAdapterPresent(false); }, [] { fakepcan::SetAdapterPresent(true); }},
  };
  testsupport::LogCapture log;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, log.id()));
    TSourceItem source(0, nullptr, true, DefaultSourceDeviceFactory());
    ASSERT_EQ(source.OpenConnection(255, "CAN", "CORVA3 CHANNEL1", false, false), QX_No_Err) << source.ErrorMessage();
    // The caller's loop: reads every 10 ms until it has a line, or an error
    // when errors are asked for, or the bound.
    auto readUntil = [&](bool error, CanWallClock::duration bound) {
      const auto end = CanWallClock::now() + bound;
      TGetReportItem item;
      while (CanWallClock::now() < end) {
        source.GetReport(item);
        if (error ? item.qxRes != QX_No_Err : item.report == kCanLine) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    CanValueSender device;
    device.Send(true);
    ASSERT_TRUE(readUntil(false, std::chrono::seconds(20)));

    device.Send(false);
    r.down();
    ASSERT_TRUE(readUntil(true, std::chrono::seconds(20)));
    // Down for a while: the channel is tried again meanwhile.
    EXPECT_FALSE(readUntil(false, std::chrono::milliseconds(2500)));

    r.back();
    const auto back = CanWallClock::now();
    device.Send(true);
    ASSERT_TRUE(readUntil(false, std::chrono::seconds(20)));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(CanWallClock::now() - back).count();
    std::printf("%s: data again %lld ms after the bus or the adapter came back\n", r.name, static_cast<long long>(ms));
    // One try a second, then the reopen: a second and some, with room for a
    // loaded machine.
    EXPECT_LT(ms, 3000);
    device.Send(false);
    source.CloseConnection();
    TCorvaItem::FreeShared();
  }
  PCANBasicUnbind();
}

}  // namespace
