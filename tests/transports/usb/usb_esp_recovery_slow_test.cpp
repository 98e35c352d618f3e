// An ESP device on USB whose answers went wrong (late, lost, dropped by an
// open, a hard-feature answer late or never): the store reads of the same
// object work again once what went wrong can no longer come (the answer
// bound, short here), each with its own key's value; an object's held read
// holds back only its own commands, and is dropped after its limit. These
// wait for the bound in real time.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_clock.h"
#include "tests/support/hex_bytes.h"
#include "tests/transports/usb/usb_esp_test_device.h"

namespace {

using namespace usbesptest;

// A device object whose answers the rule holds for at most a short bound
// (the tests' D), and the wait for one of its answers.
class UsbEspRecovery : public UsbEspAnswers {
 protected:
  static constexpr uint32_t kBoundMs = 1500;
  std::shared_ptr<TQX_UsbDevice> open(UsbEmulator& dev, bool tools = false) {
    auto d = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
    d->StoreAnswers().SetAnswerBoundMs(kBoundMs);
    d->SetContextTool(tools);
    std::string error;
    EXPECT_TRUE(d->OpenPort(error)) << error;
    return d;
  }
  // The read of key, written and waited for as the engine does (tools mode:
  // reading pulls from the port): its answer or "".
  std::string read(TQX_UsbDevice& d, uint8_t key, int timeoutMs) {
    if (!d.DeviceWrite(ReadInt(key))) return "";
    std::string payload;
    Eventually(
        [&] {
          d.ToolsRead(0);
          return d.StoreAnswers().Take('i', key, payload, logs.id(), "Test");
        },
        timeoutMs);
    return payload;
  }
  // Frames as the device sends them: a "q" answer of 4 bytes, a version
  // report.
  static constexpr uint64_t kAnswerBytes = 16 + 8, kReportBytes = 16 + 8 * 10;
};

// What the last session's read still owed (its late answer and the version
// report of the marker after it) comes while the port is closed, and the
// next open drops it: the reads of the next session wait only until it can
// no longer come, then each gets its own value; nothing of the last reaches
// them.
TEST_F(UsbEspRecovery, AReportTheOpenDroppedHoldsReadsOnlyUntilItsBound) {
  auto dev = esp108();
  auto d = open(*dev);
  ASSERT_TRUE(Eventually([&] { return d->HardFeature32() == kWord; }, 3000));
  dev->setNextAnswerFate('i', 3, testsupport::EspStore::Fate::Late, 600);
  ASSERT_TRUE(d->DeviceWrite(ReadInt(3)));
  ASSERT_TRUE(dev->waitForCommand(testsupport::HexBytes("01"), 3000));
  const uint64_t sent = dev->bytesSent();
  d->ClosePort();
  // The late answer and the report come while the port is closed.
  ASSERT_TRUE(Eventually([&] { return dev->bytesSent() >= sent + kAnswerBytes + kReportBytes; }, 3000));
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  for (const uint8_t key : {2, 3, 0}) EXPECT_EQ(read(*d, key, 5000), Le32(Value(key))) << "key " << int(key);
  d->ClosePort();
}

// A tools session closed before anything the device sent was read (its
// start report, the hard-feature answer and the report of the marker after
// it: tools mode reads only when the caller reads): the next session's reads
// wait only until that can no longer come.
TEST_F(UsbEspRecovery, AToolsSessionClosedBeforeItsStartReportHoldsReadsOnlyUntilItsBound) {
  auto dev = esp108();
  auto d = open(*dev, true);
  d->ClosePort();
  // The start report (and the hard-feature answer and the marker's report).
  ASSERT_TRUE(Eventually([&] { return dev->bytesSent() >= kReportBytes; }, 3000));
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  for (const uint8_t key : {2, 3}) EXPECT_EQ(read(*d, key, 5000), Le32(Value(key))) << "key " << int(key);
  d->ClosePort();
}

// Below firmware 109 the hard-feature answer comes late, after the version
// report of the marker that follows the request: the reads made meanwhile
// wait for it (it looks like any store answer) and then each gets its own
// value; the word is the answer's. One that never comes holds them only
// until its bound.
TEST_F(UsbEspRecovery, ReadsMadeWhileTheWordIsOwedWaitForItOrItsBound) {
  for (const How how : {How::AfterNextCommand, How::Never}) {
    SCOPED_TRACE(how == How::Never ? "never" : "after the marker's report");
    auto dev = esp108();
    dev->setNextHardFeatureAnswer(how);
    auto d = open(*dev);
    ASSERT_TRUE(dev->waitForCommand(ReadInt(5), 3000));
    for (const uint8_t key : {0, 2, 3}) ASSERT_TRUE(d->DeviceWrite(ReadInt(key)));
    for (const uint8_t key : {0, 2, 3}) {
      std::string payload;
      Eventually([&] { return d->StoreAnswers().Take('i', key, payload, logs.id(), "Test"); }, 5000);
      EXPECT_EQ(payload, Le32(Value(key))) << "key " << int(key);
    }
    EXPECT_EQ(d->HardFeature32(), how == How::Never ? 0u : kWord);
    d->ClosePort();
  }
}

// Two objects of one device on one port, each its own answers: one whose
// read is held back for its own answers (one was lost) holds back only its
// own, not the other's. A command held longer than its limit is dropped,
// and says so.
TEST_F(UsbEspRecovery, AHeldReadHoldsOnlyItsOwnObjectAndIsDroppedAfterItsLimit) {
  auto dev = esp108();
  auto a = open(*dev);
  ASSERT_TRUE(Eventually([&] { return a->HardFeature32() == kWord; }, 3000));
  auto b = usbtest::MakeUsbDevice(*dev, logs.id(), "ZEB2_Esp");
  std::string error;
  ASSERT_TRUE(b->OpenPort(error)) << error;
  a->StoreAnswers().SetAnswerBoundMs(TStoreAnswers::kDefaultAnswerBoundMs);
  dev->setNextAnswerFate('i', 2, testsupport::EspStore::Fate::Lost);
  EXPECT_EQ(read(*a, 2, 3000), "");  // lost: its window closes without it
  ASSERT_TRUE(a->DeviceWrite(ReadInt(3)));  // held: the lost answer may still come
  EXPECT_EQ(read(*b, 0, 5000), Le32(Value(0)));
  EXPECT_EQ(logs.count("-> dropped"), 0);
  a->SetHeldCommandLimitMs(500);
  EXPECT_TRUE(Eventually([&] { return logs.count("-> dropped") == 1; }, 5000));
  EXPECT_EQ(dev->countCommand(ReadInt(3)), 0);
  b->ClosePort();
  a->ClosePort();
}

// The version command that marks the end of a store read's answers goes
// after the pause the device needs after any command, as every command does.
TEST_F(UsbEspRecovery, TheMarkerWaitsForTheDevicesPause) {
  testsupport::ScopedFakeClock clock;  // the pause is measured on the host, exactly
  auto dev = esp108();
  auto d = usbtest::MakeUsbDevice(*dev, logs.id(), "ZEB2_Esp");
  usbtest::CommandWrites writes(*d);
  d->SetContextTool(true);  // written on this thread, read when it reads
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  ASSERT_TRUE(Eventually([&] {
    d->ToolsRead(0);
    return d->HardFeature32() == kWord && d->StoreAnswers().VersionsOwed() == 0;
  }));
  ASSERT_TRUE(d->DeviceWrite(ReadInt(3)));
  const auto w = writes.items();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[w.size() - 2].bytes, ReadInt(3));
  EXPECT_GE(w.back().ticks - w[w.size() - 2].ticks, 5u);
  d->ClosePort();
}

}  // namespace
