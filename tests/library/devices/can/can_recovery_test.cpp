// The shared CAN channel after its reader ended: a bus-off or a pulled
// adapter is reported at every read, the channel tries again once a second
// by itself and the devices read again when frames come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/readers/report_device.h"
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

// A pulled adapter takes the pieces it still held with it. When they were
// the head of a report, the device's bytes after the outage begin with that
// report's tail: the tail goes (it begins no frame), and every report after
// it is read in the read cycle it came in, with no error but the outage's
// own. The device may report once and go quiet (the first cycle), or report
// on; the bus may go off again before the first report after the tail
// ended. When the head was read before the pull, the report comes whole.
TEST_F(CanRecoveryTest, TheTailOfAReportWhoseHeadWentWithAPulledAdapterCostsOnlyThatReport) {
  const struct {
    const char* name;
    std::string end;  // the report's last bytes before its end byte
    bool headRead;
    bool offInTheNext;
  } rows[] = {
      {"tail 05 BF", "\x05", false, false},
      {"tail DC BF, then a bus-off before the next report ended", "\xDC", false, true},
      {"tail 05 33 BF", "\x05\x33", false, false},
      {"tail 05 BF, its head read before the pull", "\x05", true, false},
  };
  const uint32_t rx = CanReceiveId(kType, 7, 1);
  const std::string offText = "ReadCANFrame: (16)=" + kOff;
  auto ended = [] { return TCorvaItem::Current()->IsThreadTerminated(); };
  testsupport::ScopedFakeClock clk;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
    auto d = Open(7);
    TQX_ReportDevice reader(d);
    std::vector<std::string> errors;
    // What the caller reads now; errors but a bus-off's own are kept.
    auto read = [&] {
      std::vector<std::string> got;
      for (int i = 0; i < 20; ++i) {
        std::string data;
        const TQX_Result res = reader.DeviceGetReport(data);
        if (res == QX_No_Err && !data.empty())
          got.push_back(data);
        else if (res != QX_No_Err && !(res == QX_System_Err && data == offText))
          errors.push_back(ResultToString(res) + ": " + data);
      }
      return got;
    };
    // The channel tried again a second later: the reader reads again (and
    // finds the adapter's queue empty).
    auto retried = [&] {
      clk->advance(TCorvaItem::kRestartIntervalMs);
      d->CheckDeviceClosed();
      d->QuitError();
      return Eventually([] { return !TCorvaItem::Current()->ReaderDown(); });
    };
    const std::string before = testsupport::LegacyReport(0x0600, "\x01");
    fakepcan::PushStream(rx, testsupport::LegacyFrame(before));
    Drain();
    ASSERT_EQ(read(), std::vector<std::string>{before});

    // The report's last piece is its tail; its head is in pieces before.
    const std::string cut = FrameEndingWith(r.end);
    ASSERT_FALSE(cut.empty());
    const std::string tail = cut.substr(cut.size() - r.end.size() - 1);
    if (r.headRead) {
      fakepcan::PushStream(rx, cut.substr(0, cut.size() - tail.size()));
      Drain();
    } else {
      // The reader is held off: the head waits in the adapter's queue.
      fakepcan::SetStatusAhead(kPcanErrQueueEmpty);
      fakepcan::PushStream(rx, cut.substr(0, cut.size() - tail.size()));
    }
    fakepcan::SetAdapterPresent(false);
    ASSERT_TRUE(Eventually(ended));
    fakepcan::SetStatusAhead(0);
    fakepcan::SetAdapterPresent(true);
    ASSERT_TRUE(retried());
    fakepcan::PushRx(rx, kPcanMessageExtended, tail);

    std::vector<std::string> want;
    if (r.headRead) want.push_back(*testsupport::DecodeLegacyFrame(cut));
    for (char i = 0; i < 3; ++i) {
      SCOPED_TRACE(static_cast<int>(i));
      const std::string report =
          testsupport::LegacyReport(0x7040, std::string("\xA5\x00\x0C\x4A", 4) + "0123456789ABCDEF" + i);
      const std::string frame = testsupport::LegacyFrame(report);
      if (r.offInTheNext && i == 0) {
        fakepcan::PushStream(rx, frame.substr(0, 8));
        Drain();
        fakepcan::SetStatusAhead(kPcanErrBusOff);
        ASSERT_TRUE(Eventually(ended));
        EXPECT_EQ(read(), std::vector<std::string>{});
        fakepcan::SetStatusAhead(0);
        ASSERT_TRUE(retried());
        fakepcan::PushStream(rx, frame.substr(8));  // the rest of the report, sent again
      } else {
        fakepcan::PushStream(rx, frame);
      }
      Drain();
      want.push_back(report);
      EXPECT_EQ(read(), want);
      want.clear();
    }
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_TRUE(d->ClosePort());
    d.reset();
    TCorvaItem::FreeShared();
  }
}

}  // namespace
}  // namespace cantest
