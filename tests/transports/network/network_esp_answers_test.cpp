// The answers of an ESP device on the network to the store reads of a
// library caller: each read gets its own key's value or none, and the
// device's hardware-feature word is only ever the hard-feature request's
// answer, whatever the order the answers come in. On firmware 108 the
// request is answered with a "q" frame, the form of every store answer of
// that firmware; the request goes on its own connection.
#include <gtest/gtest.h>

#include <string>

#include "tests/transports/network/esp_answers_fixture.h"

namespace {

using nettest::FakeNetDevice;
using nettest::NetworkEspAnswers;
using testsupport::Eventually;

// A store read sent right after the open, before the device has even begun
// to send (so before the program knows its kind and asks for its word): the
// read's answer is the read's, in the tools ring and kept for it, and the
// word is the request's answer, never the read's.
TEST_F(NetworkEspAnswers, AReadRightAfterTheOpenAndTheHardFeatureAnswerKeepTheirOwn) {
  FakeNetDevice& dev = espAt(108);
  dev.setStreamStartDelayMs(300);
  auto d = device(dev, Timings(2000));
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  ASSERT_TRUE(d->DeviceWrite(ReadInt(3)));
  ASSERT_TRUE(Eventually([&] { return d->ToolsBuffer().Amount() >= 4; }, 5000));
  EXPECT_EQ(d->ToolsBuffer().ReadAnsiString(4), Le32(Value(3)));
  EXPECT_TRUE(Eventually([&] { return d->HardFeature32() == kWord; }, 5000)) << std::hex << d->HardFeature32();
  EXPECT_EQ(d->ToolsBuffer().Amount(), 0u);
  d->ClosePort();
}

// The request's answer comes late and after the answer to the command that
// followed it: reads made as soon as the request ran out each get their own
// key's value (or none), and the word is never a store answer's.
TEST_F(NetworkEspAnswers, AHardFeatureAnswerAfterLaterAnswersIsNeverAStoreAnswer) {
  FakeNetDevice& dev = espAt(108);
  dev.setNextHardFeatureAnswer(How::AfterNextCommand);
  auto d = device(dev, Timings());
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  ASSERT_TRUE(Eventually([&] { return d->PeerType() == ptESP && !d->ReadHardFeatureRequested(); }, 5000));
  for (const uint8_t key : {0, 2, 3}) ASSERT_TRUE(d->DeviceWrite(ReadInt(key)));
  for (const uint8_t key : {0, 2, 3}) EXPECT_EQ(taken(*d, 'i', key), Le32(Value(key))) << "key " << int(key);
  EXPECT_TRUE(Eventually([&] { return d->HardFeature32() == kWord; }, 5000)) << std::hex << d->HardFeature32();
  d->ClosePort();
}

// Firmware 108: the request's answer (a "q" frame) comes late, on the
// device's own time, within the request's wait or after it ended. The reads
// made once the request went wait only for that answer: each takes well
// under the gate's wait, gets its own value, and the word is the answer's.
TEST_F(NetworkEspAnswers, ALateHardFeatureAnswerHoldsTheReadsOnlyUntilItComes) {
  const struct {
    const char* name;
    uint32_t requestMs, lateMs;
  } rows[] = {
      {"late, within the request's wait", 2000, 200},
      {"late, after the request ended", 300, 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeNetDevice& dev = espAt(108);
    dev.setNextHardFeatureAnswer(How::Late, row.lateMs);
    auto d = device(dev, Timings(row.requestMs));
    std::string err;
    ASSERT_TRUE(d->OpenPort(err)) << err;
    ASSERT_TRUE(Eventually([&] { return ReadsReceived(dev, 'i', 5) == 1; }, 5000));
    for (const uint8_t key : {0, 2, 3}) {
      const TimedWrite w = TimeWrite(*d, ReadInt(key));
      ASSERT_TRUE(w.ok) << "key " << int(key) << ": " << d->ErrorMessage();
      EXPECT_LT(w.took.count(), row.lateMs + 1500) << "key " << int(key);
      EXPECT_EQ(taken(*d, 'i', key), Le32(Value(key))) << "key " << int(key);
    }
    EXPECT_TRUE(Eventually([&] { return d->HardFeature32() == kWord; }, 5000)) << std::hex << d->HardFeature32();
    d->ClosePort();
  }
}

// On firmware 114 the request's answer is an NVS frame. While the request
// waits for it, a store answer is no tools answer; a read made meanwhile
// still gets its answer, and after a write of its key the next read gets
// the written value.
TEST_F(NetworkEspAnswers, AReadWhileTheRequestWaitsAndAReadAfterAWriteGetTheirOwn) {
  FakeNetDevice& dev = espAt(114);
  dev.setNextHardFeatureAnswer(How::AfterNextCommand);
  auto d = device(dev, Timings(2000));
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  ASSERT_TRUE(Eventually([&] { return d->PeerType() == ptESP; }, 5000));
  ASSERT_TRUE(d->DeviceWrite(ReadInt(2)));
  EXPECT_EQ(taken(*d, 'i', 2, 5000), Le32(Value(2)));
  ASSERT_TRUE(d->DeviceWrite(WriteInt(2, 0x0A0B0C0D)));
  ASSERT_TRUE(d->DeviceWrite(ReadInt(2)));
  EXPECT_EQ(taken(*d, 'i', 2, 5000), Le32(0x0A0B0C0D));
  EXPECT_TRUE(Eventually([&] { return d->HardFeature32() == kWord; }, 5000));
  d->ClosePort();
}

// A store read whose request got no reply (the device acted on it all the
// same, or never got it): the reads after it get their own values,
// integers and texts (once its answer can no longer come, when it did not).
TEST_F(NetworkEspAnswers, ReadsAfterARequestWithoutReplyGetTheirOwn) {
  for (const int firmware : {108, 114})
    for (const bool acted : {true, false}) {
    SCOPED_TRACE(std::to_string(firmware) + (acted ? ", acted on" : ", not acted on"));
    FakeNetDevice& dev = espAt(firmware);
    auto t = Timings(2000);
    t.ReplyTimeoutMs = 500;
    t.AnswerBoundMs = 1000;
    auto d = device(dev, t);
    nettest::NetDeviceTest::openAndSettle(*d);
    dev.scriptCommand(ReadInt(2), acted ? FakeNetDevice::noReplyButActs() : FakeNetDevice::noReply());
    EXPECT_FALSE(d->DeviceWrite(ReadInt(2)));
    d->QuitError();
    for (const uint8_t key : {3, 0}) {
      ASSERT_TRUE(d->DeviceWrite(ReadInt(key)));
      EXPECT_EQ(taken(*d, 'i', key), Le32(Value(key))) << "key " << int(key);
    }
    ASSERT_TRUE(d->DeviceWrite(std::string("\x85" "Es\x00", 4)));
    EXPECT_EQ(taken(*d, 's', 0), "esp-host");
    d->ClosePort();
  }
}

// A version command sent while the device's kind is not known yet (its
// first data still on its way, as on a loaded machine) goes out, and the
// device answers it with a version report as any other: that report is owed,
// so it closes no later read's window before the read's answer.
TEST_F(NetworkEspAnswers, AVersionCommandSentBeforeTheDevicesKindIsKnownIsOwedItsReport) {
  for (const int firmware : {108, 114})
    for (const char* command : {"\x01", "\x81"}) {
      SCOPED_TRACE(std::to_string(firmware) + ", command " + AnsiToHex(command));
      FakeNetDevice& dev = espAt(firmware);
      dev.holdFirstData(true);
      auto d = device(dev, Timings(2000));
      std::string err;
      ASSERT_TRUE(d->OpenPort(err)) << err;
      ASSERT_EQ(d->PeerType(), ptUnknown);
      ASSERT_TRUE(d->DeviceWrite(command));
      EXPECT_EQ(d->StoreAnswers().VersionsOwed(), 2) << "the connect's report and the command's";
      dev.holdFirstData(false);
      for (const uint8_t key : {0, 2, 3}) {
        ASSERT_TRUE(d->DeviceWrite(ReadInt(key)));
        EXPECT_EQ(taken(*d, 'i', key), Le32(Value(key))) << "key " << int(key);
      }
      d->ClosePort();
    }
}

// A version command the device refused reached it not: no report is owed
// for it, and the reads after it go.
TEST_F(NetworkEspAnswers, AVersionCommandTheDeviceRefusedIsOwedNothing) {
  FakeNetDevice& dev = espAt(114);
  auto d = device(dev, Timings(2000));
  nettest::NetDeviceTest::openAndSettle(*d);
  ASSERT_TRUE(d->DeviceWrite("\x81"));  // the first, not sent: the device told its version at the connect
  dev.scriptCommand("\x01", FakeNetDevice::text("no"));
  EXPECT_FALSE(d->DeviceWrite("\x01"));
  d->QuitError();
  EXPECT_EQ(d->StoreAnswers().VersionsOwed(), 0);
  ASSERT_TRUE(d->DeviceWrite(ReadInt(2)));
  EXPECT_EQ(taken(*d, 'i', 2), Le32(Value(2)));
  d->ClosePort();
}

// A request never answered in one session is not owed in the next: the
// next open asks again, and no store answer is taken for the word.
TEST_F(NetworkEspAnswers, AHardFeatureAnswerOwedAtTheCloseIsNotOwedInTheNextSession) {
  FakeNetDevice& dev = espAt(108);
  dev.setNextHardFeatureAnswer(How::Never);
  auto d = device(dev, Timings());
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  ASSERT_TRUE(Eventually([&] { return d->PeerType() == ptESP && !d->ReadHardFeatureRequested(); }, 5000));
  d->ClosePort();
  ASSERT_TRUE(d->OpenPort(err)) << err;
  for (const uint8_t key : {0, 2, 3}) ASSERT_TRUE(d->DeviceWrite(ReadInt(key)));
  for (const uint8_t key : {0, 2, 3}) EXPECT_EQ(taken(*d, 'i', key), Le32(Value(key))) << "key " << int(key);
  EXPECT_TRUE(Eventually([&] { return d->HardFeature32() == kWord; }, 5000)) << std::hex << d->HardFeature32();
  d->ClosePort();
}

}  // namespace
