// The shared CAN channel after its reader ended: a bus-off or a pulled
// adapter is reported at every read, the channel tries again once a second
// by itself and the devices read again when frames come back; a registration
// while the old reader is still leaving; two writers on one device.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/wire_constants.h"
#include "tests/library/devices/can/can_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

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
    ASSERT_TRUE(Eventually([&] { return !TCorvaItem::Current()->IsThreadTerminated(); }));
    const auto calls = fakepcan::Calls();
    EXPECT_EQ(Count(calls, "Initialize(51,031C,0,0,0)"), r.initialisedAgain ? 1u : 0u);
    EXPECT_EQ(Count(calls, "FilterMessages(0B207FC1,0B207FC1,2)"), r.initialisedAgain ? 1u : 0u);
    EXPECT_EQ(Count(calls, "FilterMessages(0B208FC1,0B208FC1,2)"), r.initialisedAgain ? 1u : 0u);
    Drain();
    for (auto* d : {first.get(), second.get()}) {
      EXPECT_EQ(d->DeviceRead(8), "");
      EXPECT_EQ(d->ErrorCode(), QX_No_Err) << d->ErrorMessage();
    }
    fakepcan::PushStream(rx7, "back7!!!");
    fakepcan::PushStream(rx8, "back8!!!");
    Drain();
    EXPECT_EQ(first->DeviceRead(8), "back7!!!");
    EXPECT_EQ(second->DeviceRead(8), "back8!!!");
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

// A reader that has met a read error and left its loop, but is still on its
// way out of its thread: a registration at that moment starts a new reader
// and the devices get their frames.
TEST_F(CanRecoveryTest, ARegistrationRestartsAReaderThatIsStillLeavingItsThread) {
  auto d = Open(7);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, leave = false;
  TCorvaItem::Current()->SetReaderEndHook([&] {
    std::unique_lock<std::mutex> l(m);
    inside = true;
    cv.notify_all();
    cv.wait(l, [&] { return leave; });
  });
  fakepcan::PushReadStatus(kPcanErrIllegalClient);
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return inside; }));
  }
  auto d2 = Open(8);
  fakepcan::PushStream(CanReceiveId(kType, 8, 1), "new");
  EXPECT_TRUE(Eventually([&] { return d2->ReceiveBuffer().Amount() == 3; }));
  EXPECT_EQ(logs.count("TCorvaItem.Connect FThread neu gestarted: "), 1);
  TCorvaItem::Current()->SetReaderEndHook(nullptr);
  {
    std::lock_guard<std::mutex> l(m);
    leave = true;
  }
  cv.notify_all();
  fakepcan::PushStream(CanReceiveId(kType, 7, 1), "old");
  EXPECT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == 3; }));
}

// Two threads write multi-frame commands to one device at once: each
// command's frames go out together. The second writer starts while the
// first is between two frames of its command and is given time to slip in.
TEST_F(CanRecoveryTest, TwoWritersOnOneDeviceDoNotInterleaveTheirFrames) {
  auto d = Open(3);
  const uint32_t cmdId = CanCommandId(kType, 3, 1);
  const std::string a = "\x85\x40" + std::string(20, 'A');
  const std::string b = "\x85\x40" + std::string(20, 'B');
  std::mutex m;
  std::condition_variable cv;
  int aInside = 0, bFrames = 0;
  fakepcan::ClearWritten();
  fakepcan::SetResponder([&](const TPCANMsg& msg) {
    std::unique_lock<std::mutex> l(m);
    if (msg.DATA[msg.LEN - 1] == 'B') {
      ++bFrames;
      cv.notify_all();
    } else if (msg.DATA[0] == a.size()) {
      // The first frame of A: wait a little for B to write meanwhile.
      ++aInside;
      cv.notify_all();
      const int seen = bFrames;
      cv.wait_for(l, std::chrono::milliseconds(200), [&] { return bFrames > seen; });
    }
  });
  constexpr int kRounds = 3;
  std::thread writerB([&] {
    for (int round = 1; round <= kRounds; ++round) {
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return aInside >= round; });
      }
      EXPECT_TRUE(d->DeviceWrite(b));
    }
  });
  for (int round = 0; round < kRounds; ++round) EXPECT_TRUE(d->DeviceWrite(a));
  writerB.join();
  fakepcan::SetResponder(nullptr);
  // Read back command by command: length byte, then that many bytes.
  const std::string sent = Sent(cmdId);
  int as = 0, bs = 0;
  for (size_t pos = 0; pos < sent.size();) {
    const size_t len = static_cast<uint8_t>(sent[pos]);
    const std::string cmd = sent.substr(pos + 1, len);
    EXPECT_TRUE(cmd == a || cmd == b) << "at " << pos << ": " << cmd;
    as += cmd == a;
    bs += cmd == b;
    pos += 1 + len;
  }
  EXPECT_EQ(as, kRounds);
  EXPECT_EQ(bs, kRounds);
}

}  // namespace
}  // namespace cantest
