// A CAN source in real time: after a bus-off or a pulled adapter the data
// come back within about two seconds of the bus or the adapter, while the
// caller does nothing but read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

// A bus that flaps: off 1.3 s, then back until the device has been asked
// to start again (the start command the reopen sends) and 20 to 400 ms more,
// six times, then off 1.3 s once more; the caller reads every 10 ms
// throughout. The source stays open,
// every error it reports is the outage, the reopens come at most once a
// second, and once the bus stays the data are back within about two seconds.
TEST(CanSourceRealTime, AFlappingBusLeavesTheSourceOpenAndTheDataComeBack) {
  testsupport::LogCapture log;
  fakepcan::Reset();
  ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, log.id()));
  std::mutex m;
  std::condition_variable cv;
  std::vector<CanWallClock::time_point> starts;  // each start command written
  fakepcan::SetResponder([&](const TPCANMsg& msg) {
    if (msg.ID != CanCommandId(kCanDefaultType, 3, 1) || msg.DATA[1] != kCanStartCommand) return;
    std::lock_guard<std::mutex> l(m);
    starts.push_back(CanWallClock::now());
    cv.notify_all();
  });
  TSourceItem source(0, nullptr, true, DefaultSourceDeviceFactory());
  ASSERT_EQ(source.OpenConnection(255, "CAN", "CORVA3 CHANNEL1", false, false), QX_No_Err) << source.ErrorMessage();
  CanValueSender device;
  device.Send(true);

  std::atomic<bool> flapping{true};
  std::thread bus([&] {
    for (const int backMs : {20, 400, 60, 250, 100, 30}) {
      // Nothing reaches the adapter while the bus is off.
      device.Send(false);
      fakepcan::SetIdleStatus(kPcanErrBusOff);
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      std::unique_lock<std::mutex> l(m);
      const size_t seen = starts.size();
      fakepcan::SetIdleStatus(kPcanErrQueueEmpty);
      device.Send(true);
      cv.wait_for(l, std::chrono::seconds(5), [&] { return starts.size() > seen; });
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(backMs));
    }
    device.Send(false);
    fakepcan::SetIdleStatus(kPcanErrBusOff);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    flapping = false;
  });
  const std::string offText = "ReadCANFrame: (16)=Bus error: the CAN controller is in bus-off state";
  std::vector<std::string> unexpected;
  TGetReportItem item;
  while (flapping.load()) {
    source.GetReport(item);
    if (item.qxRes != QX_No_Err && item.report != offText)
      unexpected.push_back(ResultToString(item.qxRes) + ": " + item.report);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bus.join();
  EXPECT_EQ(unexpected, std::vector<std::string>{});
  ASSERT_NE(source.Device(), nullptr);
  EXPECT_TRUE(source.Device()->PortIsOpened());

  fakepcan::SetIdleStatus(kPcanErrQueueEmpty);
  device.Send(true);
  const auto back = CanWallClock::now();
  const auto end = back + std::chrono::seconds(20);
  bool data = false;
  while (!data && CanWallClock::now() < end) {
    source.GetReport(item);
    data = item.report == kCanLine;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(data);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(CanWallClock::now() - back).count();
  std::printf("flapping bus: data again %lld ms after the bus stayed\n", static_cast<long long>(ms));
  EXPECT_LT(ms, 3000);
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_GE(starts.size(), 7u);  // the open and a reopen at least after each outage
    for (size_t i = 1; i < starts.size(); ++i)
      EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - starts[i - 1]).count(), 900) << i;
  }
  device.Send(false);
  source.CloseConnection();
  fakepcan::SetResponder(nullptr);
  TCorvaItem::FreeShared();
  PCANBasicUnbind();
}

}  // namespace
