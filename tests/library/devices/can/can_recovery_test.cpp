// The shared CAN channel after its reader ended: a bus-off or a pulled
// adapter is reported at every read, the channel tries again once a second
// by itself and the devices read again when frames come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/wire_constants.h"
#include "tests/library/devices/can/can_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"

namespace cantest {
namespace {

using testsupport::Eventually;

class CanRecoveryTest : public CanFixture {
 protected:
  static size_t Count(const std::vector<std::string>& calls, const std::string& prefix) {
    size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Every line of the channel's and the devices' logs.
  size_t LogLines() const {
    const std::string all = logs.all();
    return static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
  }
};

const std::string kOff = "Bus error: the CAN controller is in bus-off state";
const std::string kHeavy = "Bus error: an error counter reached the 'heavy' limit";

// Down and back again, with no call of the caller but its reads: every read
// of every device on the channel says why nothing comes; the channel tries
// again once a second (quietly while nothing changes: the log does not grow
// with the reads and the tries); the first frame after the channel works
// again reopens the device (the start command goes out again) and the data
// are read.
TEST_F(CanRecoveryTest, ABusOffOrAPulledAdapterIsReportedAtEveryReadAndTheChannelRecoversByItself) {
  const struct {
    const char* name;
    std::function<void()> down, back;
    std::string text;
    bool initialisedAgain;
  } rows[] = {
      {"bus-off", [] { fakepcan::SetIdleStatus(kPcanErrBusOff); },
       [] { fakepcan::SetIdleStatus(kPcanErrQueueEmpty); }, "ReadCANFrame: (16)=" + kOff, false},
      {"bus-off with heavy", [] { fakepcan::SetIdleStatus(kPcanErrBusOff | kPcanErrBusHeavy); },
       [] { fakepcan::SetIdleStatus(kPcanErrQueueEmpty); }, "ReadCANFrame: (24)=" + kOff + ", " + kHeavy, false},
      {"adapter pulled", [] { fakepcan::SetAdapterPresent(false); }, [] { fakepcan::SetAdapterPresent(true); },
       "ReadCANFrame: (5120)=Hardware handle is invalid", true},
  };
  testsupport::ScopedFakeClock clk;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
    const int said = logs.count("TQX_CANDeviceItem.CheckDeviceClosed -> Yes");
    auto first = Open(7);
    auto second = Open(8);
    const uint32_t rx7 = CanReceiveId(kType, 7, 1), rx8 = CanReceiveId(kType, 8, 1);
    fakepcan::PushStream(rx7, "data");
    Drain();
    ASSERT_EQ(first->DeviceRead(4), "data");
    auto readAll = [&](int times) {
      for (int i = 0; i < times; ++i)
        for (auto* d : {first.get(), second.get()}) {
          EXPECT_EQ(d->DeviceRead(8), "");
          EXPECT_EQ(d->ErrorCode(), QX_System_Err);
          EXPECT_EQ(d->ErrorMessage(), r.text);
          EXPECT_TRUE(d->CheckDeviceClosed());
          EXPECT_TRUE(d->PortIsOpened());
          d->QuitError();  // as the report reader takes it
        }
    };

    r.down();
    ASSERT_TRUE(Eventually([&] { return TCorvaItem::Current()->IsThreadTerminated(); }));
    readAll(20);

    // The tries: none within the second, then one a second however often
    // the devices are read; the first one is logged, its repeats are not.
    auto reads = [] { return Count(fakepcan::Calls(), "Initialize(") + fakepcan::IdleReads(); };
    size_t tries = reads();
    clk->advance(TCorvaItem::kRestartIntervalMs - 1);
    readAll(20);
    EXPECT_EQ(reads(), tries);
    size_t lines = 0;
    for (int second = 1; second <= 4; ++second) {
      clk->advance(second == 1 ? 1 : TCorvaItem::kRestartIntervalMs);
      readAll(20);
      ASSERT_TRUE(Eventually([&] { return reads() == tries + 1; })) << second;
      ASSERT_TRUE(Eventually([&] { return TCorvaItem::Current()->IsThreadTerminated(); })) << second;
      tries = reads();
      readAll(20);
      if (second == 2) lines = LogLines();
    }
    EXPECT_EQ(LogLines(), lines);
    EXPECT_EQ(logs.count("TQX_CANDeviceItem.CheckDeviceClosed -> Yes"), said + 2);
    EXPECT_EQ(logs.count("ErrorCount="), 0);

    // Back: within a second the channel works again; until a device's frames
    // come it is quiet, then it is opened again and reads.
    r.back();
    fakepcan::ClearCalls();
    fakepcan::ClearWritten();
    clk->advance(TCorvaItem::kRestartIntervalMs);
    first->DeviceRead(8);
    first->QuitError();
    ASSERT_TRUE(Eventually([&] { return !TCorvaItem::Current()->ReaderDown(); }));
    const auto calls = fakepcan::Calls();
    EXPECT_EQ(Count(calls, "Initialize(51,031C,0,0,0)"), r.initialisedAgain ? 1u : 0u);
    EXPECT_EQ(Count(calls, "FilterMessages(0B207FC1,0B207FC1,2)"), r.initialisedAgain ? 1u : 0u);
    EXPECT_EQ(Count(calls, "FilterMessages(0B208FC1,0B208FC1,2)"), r.initialisedAgain ? 1u : 0u);
    for (auto* d : {first.get(), second.get()}) {
      EXPECT_EQ(d->DeviceRead(8), "");
      EXPECT_EQ(d->ErrorCode(), QX_No_Err) << d->ErrorMessage();
    }
    // Frames of 8 bytes: the bytes after an outage are judged as frames.
    const std::string back7 = testsupport::LegacyFrames({"bck7"}), back8 = testsupport::LegacyFrames({"bck8"});
    fakepcan::PushStream(rx7, back7);
    fakepcan::PushStream(rx8, back8);
    Drain();
    EXPECT_EQ(first->DeviceRead(8), back7);
    EXPECT_EQ(second->DeviceRead(8), back8);
    EXPECT_EQ(Sent(CanCommandId(kType, 7, 1)), std::string("\x01\xBE", 2));
    EXPECT_EQ(Sent(CanCommandId(kType, 8, 1)), std::string("\x01\xBE", 2));
    EXPECT_EQ(first->ErrorCode(), QX_No_Err);
    EXPECT_FALSE(first->CheckDeviceClosed());
    EXPECT_TRUE(logs.has("TCorvaItem.ReadCANFrames: PCAN reconnected, Index=0"));
    // The next outage is logged whole again.
    r.down();
    ASSERT_TRUE(Eventually([&] { return TCorvaItem::Current()->IsThreadTerminated(); }));
    readAll(2);
    EXPECT_EQ(logs.count("TQX_CANDeviceItem.CheckDeviceClosed -> Yes"), said + 4);
    first.reset();
    second.reset();
    TCorvaItem::FreeShared();
  }
}

// The bus comes back for a moment (the channel is tried again and the
// device's frames come, so the device asks to be opened again) and goes off
// again before the caller's next read, or while that read's reopen waits for
// the device's answer; three times over. The reopen fails, but the device
// stays on the channel and open for its caller: every read reports the
// outage, and the next return of the bus opens it again. Only the caller's
// close ends it.
TEST_F(CanRecoveryTest, AnOutageBeforeOrDuringTheReopenKeepsTheDeviceRecoveringUntilItsClose) {
  const struct {
    const char* name;
    bool duringReopen;
  } rows[] = {{"off again before the caller's read", false}, {"off again while the reopen waits", true}};
  const uint32_t rx = CanReceiveId(kType, 7, 1), cmd = CanCommandId(kType, 7, 1);
  auto off = [] { fakepcan::SetIdleStatus(kPcanErrBusOff); };
  auto on = [] { fakepcan::SetIdleStatus(kPcanErrQueueEmpty); };
  // Null-safe: a device that left the channel may have freed it.
  auto ended = [] {
    auto item = TCorvaItem::Current();
    return !item || item->IsThreadTerminated();
  };
  auto up = [] {
    auto item = TCorvaItem::Current();
    return item && !item->ReaderDown();
  };
  testsupport::ScopedFakeClock clk;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
    auto d = Open(7);
    fakepcan::PushStream(rx, "before!!");
    Drain();
    ASSERT_EQ(d->DeviceRead(8), "before!!");
    off();
    ASSERT_TRUE(Eventually(ended));
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      on();
      clk->advance(TCorvaItem::kRestartIntervalMs);
      d->CheckDeviceClosed();  // the channel is tried again
      d->QuitError();
      ASSERT_TRUE(Eventually(up));
      if (r.duringReopen)
        fakepcan::SetResponder([&](const TPCANMsg& m) {
          if (m.ID != cmd || m.DATA[1] != kCanStartCommand) return;
          fakepcan::PushReadStatus(kPcanErrBusOff);
          off();
        });
      const std::string data = testsupport::LegacyFrames({"rnd" + std::to_string(round)});
      fakepcan::PushStream(rx, data);
      Drain();
      EXPECT_TRUE(d->ReconnectWanted());
      if (!r.duringReopen) {
        off();
        ASSERT_TRUE(Eventually(ended));
      }
      // The caller reads only now.
      EXPECT_EQ(d->DeviceRead(8), data);
      ASSERT_GE(d->Index(), 0) << d->ErrorMessage();
      EXPECT_TRUE(ended());
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(d->DeviceRead(8), "");
        EXPECT_EQ(d->ErrorCode(), QX_System_Err);
        EXPECT_EQ(d->ErrorMessage(), "ReadCANFrame: (16)=" + kOff);
        EXPECT_TRUE(d->CheckDeviceClosed());
        d->QuitError();
      }
      EXPECT_GE(d->Index(), 0);
      EXPECT_TRUE(d->PortIsOpened());
      fakepcan::SetResponder(nullptr);
    }
    // The bus stays: the device is opened again and reads.
    on();
    clk->advance(TCorvaItem::kRestartIntervalMs);
    d->CheckDeviceClosed();
    d->QuitError();
    ASSERT_TRUE(Eventually(up));
    fakepcan::ClearWritten();
    const std::string again = testsupport::LegacyFrames({"agn!"});
    fakepcan::PushStream(rx, again);
    Drain();
    EXPECT_EQ(d->DeviceRead(8), again);
    EXPECT_EQ(Sent(cmd), std::string("\x01\xBE", 2));
    EXPECT_EQ(d->ErrorCode(), QX_No_Err) << d->ErrorMessage();
    EXPECT_FALSE(d->CheckDeviceClosed());
    EXPECT_FALSE(d->ReconnectWanted());
    EXPECT_TRUE(d->ClosePort());
    EXPECT_EQ(d->Index(), -1);
    EXPECT_EQ(TCorvaItem::Current(), nullptr);
  }
}

}  // namespace
}  // namespace cantest
