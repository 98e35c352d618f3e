// The engine's shared steps and waits against scripted devices, on the fake
// clock.
#include <gtest/gtest.h>

#include <functional>

#include "core/byte_string.h"
#include "core/frames/legacy_frame.h"
#include "platform/usb_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/fake_pinger.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/frame_builders.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_event_pump.h"
#include "tests/support/usb_test_ids.h"
#include "tool/engine/firmware_engine.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_enum.h"

using testsupport::FakeDevice;
using testsupport::HexBytes;

namespace {

// One message the engine passed to OnMessage; said() searches the texts, and UsbSerialNumbers
// checks the kind of the last one.
struct Message {
  std::string text;
  TMessageType kind;
};

// Fixture for the scripted-device tests: a fake clock, a log capture, a scripted event pump and
// one engine whose messages are collected in order. Members are built in declaration order, so log
// exists before the constructor hands log.id() to the engine, and the clock is in place before
// either of them.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine(log.id()) {
    // Every message lands in messages in the order it was reported; checks on the last message
    // rely on this order.
    engine.OnMessage = [this](TQXFirmwareClass*, const std::string& t, TMessageType k) {
      messages.push_back({t, k});
    };
    // The engine's waits let events in through this pump, so any event a test posts or scripts
    // runs inside those waits.
    engine.SetEventPump(&pump);
  }

  // The device is created open but not selected; each test calls SetBaseDevice itself, so a test
  // can build a second device before it switches to it.
  std::shared_ptr<FakeDevice> fake(TQX_PeerType peer = ptColdfire, TQX_DeviceType type = QX_CDC) {
    auto d = testsupport::MakeFakeDevice({.logId = log.id(), .devType = type, .peerType = peer, .open = true});
    return d;
  }
  // Substring match over every message collected so far; a test that needs a fresh start clears
  // messages first.
  bool said(const std::string& part) const {
    for (const auto& m : messages)
      if (m.text.find(part) != std::string::npos) return true;
    return false;
  }

  // Fake time: ticks32() reads it, advance() moves it and sleptMs() totals the engine's sleeps, so
  // the timeouts below pass without real waiting.
  testsupport::ScopedFakeClock clock;
  testsupport::LogCapture log;
  testsupport::ScriptedEventPump pump;
  TQXFirmwareClass engine;
  std::vector<Message> messages;
};

// Codes without a text come back as "Unknown: " plus the number, for positive and negative codes
// alike.
TEST(EngineTexts, ResultTextsAndHelpers) {
  EXPECT_EQ(FWResultToText(3), "Unknown: 3");
  EXPECT_EQ(FWResultToText(-21), "Unknown: -21");
  EXPECT_EQ(FWResultToText(-16), "No reset, please reset Q+X device manually");
  EXPECT_EQ(FWResultToText(2), "Flash unchanged");
  // Four bytes, most significant first: 0x0007F000 becomes 00 07 F0 00.
  EXPECT_EQ(CardinalToByteString(0x0007F000), HexBytes("00 07 F0 00"));
  EXPECT_EQ(GetDeviceDescription(nullptr), "");
  // With an empty host name the description names the IP; once a host name is given, it wins over
  // the IP.
  auto byIp = std::make_shared<TQX_NetworkDevice>(-1, -1, nullptr, false, "10.1.2.3", "");
  EXPECT_EQ(GetDeviceDescription(byIp.get()), "IP: 10.1.2.3");
  auto byHost = std::make_shared<TQX_NetworkDevice>(-1, -1, nullptr, false, "10.1.2.3", "lab-7");
  EXPECT_EQ(GetDeviceDescription(byHost.get()), "Host: lab-7");
}

// The same two serial values swap meaning between the peers: 0 is unique for a ColdFire base
// device and not for an ESP one, and 0xFFFFFFFF is the other way round.
TEST_F(EngineTest, UniqueSerialNumbersDependOnThePeer) {
  auto cf = fake(ptColdfire);
  engine.SetBaseDevice(cf);
  EXPECT_TRUE(engine.IsUniqueSerialNumber(0));
  EXPECT_FALSE(engine.IsUniqueSerialNumber(0xFFFFFFFFu));
  engine.SetBaseDevice(fake(ptESP));
  EXPECT_FALSE(engine.IsUniqueSerialNumber(0));
  EXPECT_TRUE(engine.IsUniqueSerialNumber(0xFFFFFFFFu));
}

TEST_F(EngineTest, UsbSerialNumbers) {
  // Holds the vendor and product ids of kTestUsbIds for the length of the test.
  testsupport::ScopedUsbIds ids;
  const auto& t = testsupport::kTestUsbIds;
  auto usb = [&](const std::string& serial) {
    return std::make_shared<TQX_UsbDevice>(log.id(), 0, nullptr, false, QX_CDC, "/dev/null-port", t.SharedVid,
                                           t.SharedCdcPid, serial);
  };
  // Three serial strings give three kinds of result: "1A2B_Lab" gives 0x1A2B, "V1.0" gives 0 and
  // "xyz" gives 0xFFFFFFFF.
  EXPECT_EQ(TQXFirmwareClass::GetUsbSerialNumber(usb("1A2B_Lab").get()), 0x1A2Bu);
  EXPECT_EQ(TQXFirmwareClass::GetUsbSerialNumber(usb("V1.0").get()), 0u);
  EXPECT_EQ(TQXFirmwareClass::GetUsbSerialNumber(usb("xyz").get()), 0xFFFFFFFFu);
  // A failed open leaves nothing to wait for.
  auto dev = usb("12 34");
  engine.SetBaseDevice(dev);
  // A name and a path are set before the open; the failed open must clear both.
  engine.SetWaitedDevice("VID_B0B0&PID_0C01#99", "/dev/ttyACM9");
  // The port does not exist, so the open fails and the engine records kOpenError.
  engine.OpenDevice(dev, true, true);  // fails: no such port
  EXPECT_EQ(engine.DeviceResult(), fw::kOpenError);
  EXPECT_EQ(engine.UsbName(), "");
  EXPECT_EQ(engine.DevicePath(), "");
  EXPECT_TRUE(messages.back().kind == mtErr);
}

// One row of the write table: the failure for each write index (nullopt lets that write succeed),
// the expected result, how many writes went out and whether the repeat message appears.
struct WriteCase {
  const char* name;
  std::string command;
  std::vector<std::optional<testsupport::FakeWriteFailure>> outcomes;
  int result;
  size_t sends;
  bool repeatMessage;
};
// gtest prints this name for a failing row instead of the struct's bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class EngineWriteTable : public EngineTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(EngineWriteTable, ResultsAndRepeats) {
  const auto& c = GetParam();
  auto dev = fake();
  engine.SetBaseDevice(dev);
  // Failures are placed by write index, so a second entry only matters if the engine repeats the
  // command.
  for (size_t i = 0; i < c.outcomes.size(); ++i)
    if (c.outcomes[i]) dev->failWriteAt(i, *c.outcomes[i]);
  EXPECT_EQ(engine.WriteDevice(dev, c.command), c.result);
  // DeviceResult must mirror the value WriteDevice returned.
  EXPECT_EQ(engine.DeviceResult(), c.result);
  EXPECT_EQ(dev->writeCount(), c.sends);
  EXPECT_EQ(said("Sending command timed out, repeat it once"), c.repeatMessage);
}

const testsupport::FakeWriteFailure kTimeout{.setsError = true, .code = QX_Err_RequestTimeout, .message = "t"};
const testsupport::FakeWriteFailure kWriteErr{.setsError = true, .code = QX_WriteError, .message = "w"};
const testsupport::FakeWriteFailure kDenied{.setsError = true, .code = QX_Err_RequestDenied, .message = "d"};
const testsupport::FakeWriteFailure kRefused{.setsError = true, .code = QX_Err_ConnectFailed, .message = "c"};
// Fails the write without setting any error code on the device.
const testsupport::FakeWriteFailure kSilent{.setsError = false};
// Memory write: 85 20, the address 0x0007F000 in four bytes, then two data bytes.
const std::string kMemWrite = HexBytes("85 20 00 07 F0 00 01 02");
const std::string kReset = HexBytes("85 50");

// TimeoutThenOk: the first write times out, the engine says it repeats once, and the second write
// succeeds, giving 2 writes and result 0. A second timeout gives -10 with no third try. Other
// failures are not repeated. A write error maps to -3 for a memory write but to -10 for the reset
// command, and the silent failures map the same way.
INSTANTIATE_TEST_SUITE_P(
    Mapping, EngineWriteTable,
    ::testing::Values(WriteCase{"Ok", kMemWrite, {}, 0, 1, false},
                      WriteCase{"TimeoutThenOk", kMemWrite, {kTimeout}, 0, 2, true},
                      WriteCase{"TimeoutTwice", kMemWrite, {kTimeout, kTimeout}, -10, 2, true},
                      WriteCase{"WriteError", kMemWrite, {kWriteErr}, -3, 1, false},
                      WriteCase{"ResetWriteError", kReset, {kWriteErr}, -10, 1, false},
                      WriteCase{"Denied", kMemWrite, {kDenied}, -12, 1, false},
                      WriteCase{"NoConnection", kMemWrite, {kRefused}, -11, 1, false},
                      // A failed write without an error code still failed.
                      WriteCase{"SilentFailure", kMemWrite, {kSilent}, -3, 1, false},
                      WriteCase{"SilentResetFailure", kReset, {kSilent}, -10, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The command went out; an error the device's data side records at that
// moment (a device that restarts on this command drops its data connection)
// is not the write's.
TEST_F(EngineTest, AWriteThatSucceededIsNotFailedByAnErrorFromTheDataSide) {
  auto dev = fake();
  engine.SetBaseDevice(dev);
  // The error is set during the write itself, after the command went out.
  dev->setOnWrite([](testsupport::FakeDevice& d, const std::string&) {
    d.SetError(QX_Err_DataTransferInterrupted, "data connection closed");
  });
  EXPECT_EQ(engine.WriteDevice(dev, HexBytes("85 32")), fw::kNoError);
  EXPECT_EQ(engine.DeviceResult(), fw::kNoError);
}

// No answer ever arrives, so the read must end on its own after the timeout.
TEST_F(EngineTest, ReadDeviceTimesOutWithReadError) {
  auto dev = fake();
  engine.SetBaseDevice(dev);
  // Preset so the test can see that a failed read clears the data.
  std::string data = "x";
  const uint32_t start = clock->ticks32();
  engine.ReadDevice(dev, 0x7F000, data, 4);
  EXPECT_EQ(data, "");
  EXPECT_EQ(engine.DeviceResult(), fw::kReadError);
  EXPECT_GE(clock->ticks32() - start, 1000u);
  // The read command: 85 40, the address 0x7F000 as 00 07 F0 00, then the length 04 in one byte.
  EXPECT_EQ(dev->writes().back(), HexBytes("85 40 00 07 F0 00 04"));
}

TEST_F(EngineTest, LateAnswerDoesNotShiftTheNextRead) {
  auto dev = fake();
  engine.SetBaseDevice(dev);
  std::string data;
  engine.ReadDevice(dev, 0x2000F614, data, 4);  // no answer in time
  ASSERT_EQ(engine.DeviceResult(), fw::kReadError);
  // Four stale bytes now wait in the tools stream ahead of the next read's answer.
  dev->feedTools("LATE");  // ... it comes after all
  const std::string block(80, '\x5A');
  // Answers read commands only: 7 bytes with 0x40 as the second byte.
  dev->setOnWrite([&](FakeDevice& d, const std::string& cmd) {
    if (cmd.size() == 7 && cmd[1] == '\x40') d.feedTools(block);
  });
  engine.ReadDevice(dev, 0x7F000, data, 80);
  EXPECT_EQ(engine.DeviceResult(), fw::kNoError);
  // The whole 80-byte block, with nothing of "LATE" in front of it.
  EXPECT_EQ(data, block);
}

TEST_F(EngineTest, ShortAnswerIsAReadError) {
  auto dev = fake();
  engine.SetBaseDevice(dev);
  // Three bytes for a four-byte request.
  dev->setOnWrite([](FakeDevice& d, const std::string&) { d.feedTools("abc"); });
  std::string data;
  engine.ReadDevice(dev, 0x100, data, 4);
  EXPECT_EQ(engine.DeviceResult(), fw::kReadError);
}

TEST_F(EngineTest, StatusReadGivesUpWhenTheCommandNeverLeaves) {
  auto dev = fake(ptColdfire);
  engine.SetBaseDevice(dev);
  // After each write one command stays pending, so the status request never counts as sent.
  dev->setOnWrite([](FakeDevice& d, const std::string&) { d.setPendingCmdsCount(1); });
  std::string data = "x";
  const uint32_t start = clock->ticks32();
  engine.ReadStatus(dev, 1, data, 16);
  EXPECT_EQ(data, "");
  EXPECT_EQ(engine.DeviceResult(), fw::kTimeout);
  EXPECT_GE(clock->ticks32() - start, 1000u);
  // The upper bound shows that the wait stops right after its second, not after some longer
  // timeout.
  EXPECT_LT(clock->ticks32() - start, 1200u);
}

// A memory write stays below 128 bytes: 121 data bytes go out, 122 (a
// 128-byte command) are refused without a write.
TEST_F(EngineTest, MemoryWritesStayBelow128Bytes) {
  auto dev = fake();
  engine.SetBaseDevice(dev);
  // 2 command bytes + 4 address bytes + 121 data bytes = 127 bytes in one write.
  EXPECT_EQ(engine.TransmitData(dev, 0x4000, std::string(121, 'd'), 0x30000000), fw::kNoError);
  ASSERT_EQ(dev->writeCount(), 1u);
  EXPECT_EQ(dev->writes()[0].size(), 127u);
  // With 122 data bytes the command would be 128 bytes, so it is refused and the write count stays
  // at 1.
  EXPECT_EQ(engine.TransmitData(dev, 0x4000, std::string(122, 'd'), 0x30000000), fw::kInvalidParameter);
  EXPECT_EQ(engine.DeviceResult(), fw::kInvalidParameter);
  EXPECT_EQ(dev->writeCount(), 1u);
  // Only the 121 bytes that went out are counted.
  EXPECT_EQ(engine.CodeCount(), 121u);
}

// With its commands sent, the wait still lets the device's delay window for
// the next command run out; a ColdFire device whose awaited report is late
// asks for 1 ms, which is not waited for.
TEST_F(EngineTest, WaitCmdsSendWaitsOutTheNextCommandDelay) {
  auto dev = fake(ptESP);
  engine.SetBaseDevice(dev);
  dev->SetDelayNextCmdMs(300);
  // The ESP device asked for 300 ms before its next command, so the wait sleeps exactly that long
  // and logs it once.
  EXPECT_EQ(engine.WaitCmdsSend(dev), fw::kNoError);
  EXPECT_EQ(clock->sleptMs(), 300u);
  EXPECT_EQ(log.count("WaitCmdsSend: command delay=300"), 1);
  auto cf = fake(ptColdfire);
  cf->SetDelayNextCmdMs(100);
  // 200 ms pass after the 100 ms delay was set, so nothing is left to sleep and the total stays at
  // 300 ms.
  clock->advance(200);
  EXPECT_EQ(engine.WaitCmdsSend(cf), fw::kNoError);
  EXPECT_EQ(clock->sleptMs(), 300u);
}

// A peer that never stops sending does not hold the UI thread: pending
// input is discarded for 2 s at most.
TEST_F(EngineTest, DiscardingPendingInputEndsWhileThePeerStillSends) {
  auto dev = fake(ptESP);
  engine.SetBaseDevice(dev);
  const uint32_t start = clock->ticks32();
  // Each read advances the clock 5 ms and, for the first 60 s, feeds another status frame; the
  // hook sets itself again so that it runs at every read.
  std::function<void(FakeDevice&)> everyRead = [&](FakeDevice& d) {
    clock->advance(5);  // each read takes the device 5 ms; it sends for a minute
    if (clock->ticks32() - start < 60000) d.feed(testsupport::EspStatusFrame(1).bytes());
    d.setPeekHook(0, everyRead);
  };
  dev->setPeekHook(0, everyRead);
  engine.ReadUntilEmpty();
  // Between 2000 and 2100 ms: the discard stops at its 2 s limit, not when the peer goes quiet.
  EXPECT_GE(clock->ticks32() - start, 2000u);
  EXPECT_LT(clock->ticks32() - start, 2100u);
  EXPECT_EQ(log.count("ReadUntilEmpty: data still arriving"), 1);
  // The hook refers to everyRead by reference, which ends with this test body while the engine
  // still holds the device; clearing it leaves nothing pointing at it.
  dev->setPeekHook(0, nullptr);
}

// The report reader serves the current device only: once another device is
// selected, the next report is that device's, never one the previous device
// still had waiting.
TEST_F(EngineTest, ReportReaderFollowsTheCurrentDevice) {
  auto first = fake(ptESP);
  engine.SetBaseDevice(first);
  first->feed(testsupport::EspMessageFrame(0x7010, "first").bytes());
  std::string report;
  ASSERT_EQ(engine.GetReport(report), QX_No_Err);
  ASSERT_NE(report.find("first"), std::string::npos);
  // A second report is left waiting on the first device when the switch happens.
  first->feed(testsupport::EspMessageFrame(0x7010, "first again").bytes());
  auto second = fake(ptESP);
  second->feed(testsupport::EspMessageFrame(0x7010, "second").bytes());
  // The switch: the next GetReport must come from the second device.
  engine.SetBaseDevice(second);
  ASSERT_EQ(engine.GetReport(report), QX_No_Err);
  EXPECT_NE(report.find("second"), std::string::npos) << report;
}

// ---- Notifications

struct NotifyCase {
  const char* name;
  std::vector<std::pair<char, std::string>> calls;  // 'U'/'u' usb attach/detach, 'P'/'p' port
  TQX_WaitState usb, port;
  bool event;
  const char* serial = "12";  // the device's serial as sysfs gives it at the open
};
void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

// Same fixture, one row of the notification table per test.
class EngineNotifyTable : public EngineTest, public ::testing::WithParamInterface<NotifyCase> {};

// Our own device: the shared vendor and product ids with serial 12.
const std::string kOwn = "VID_B0B0&PID_0C01#12";
// Same ids with serial 123, which only starts with ours, so it names another device.
const std::string kOther = "VID_B0B0&PID_0C01#123";
// Serial 12 but with other ids.
const std::string kForeign = "VID_1111&PID_2222#12";
const std::string kPort = "/dev/ttyACM1";

// Replays the row's notifications after the wait has started, then compares both wait states and
// whether the wait event was set.
TEST_P(EngineNotifyTable, WaitStates) {
  testsupport::ScopedUsbIds ids;
  const auto& c = GetParam();
  const auto& t = testsupport::kTestUsbIds;
  // The device opens on kPort with serial 12; the row's serial feeds only the waited name.
  auto dev = std::make_shared<TQX_UsbDevice>(log.id(), 0, nullptr, false, QX_CDC, kPort, t.SharedVid,
                                             t.SharedCdcPid, "12");
  // For the last row the waited name is built from the serial "12  34 ", and the removal name
  // ending in #12_34 must still match it.
  engine.SetBaseDevice(dev);
  // Name and path as an open sets them, then the wait's start.
  engine.SetWaitedDevice(platform::UsbName(t.SharedVid, t.SharedCdcPid, c.serial), kPort);
  engine.StartUsbWait();
  for (const auto& [k, name] : c.calls) {
    if (k == 'u') engine.UsbDetached(name);
    if (k == 'U') engine.UsbAttached(name);
    if (k == 'p') engine.PortDetached(name);
    if (k == 'P') engine.PortAttached(name);
  }
  EXPECT_EQ(engine.WaitState(), c.usb);
  EXPECT_EQ(engine.WaitStatePort(), c.port);
  EXPECT_EQ(engine.WaitEventSet(), c.event);
}

// The event is set only once both the USB side and the port side are back, so OnlyUsbBack leaves
// it clear. The order of the attaches does not matter, and another device with our ids on another
// port also completes the wait after our own device has left. A foreign removal is ignored while
// the port removal still counts, which leaves the port side at waitDetachedAttach. Matches are
// exact: a longer serial, a longer port or a prefix of our port changes nothing.
INSTANTIATE_TEST_SUITE_P(
    States, EngineNotifyTable,
    ::testing::Values(
        NotifyCase{"CdcOrder", {{'u', kOwn}, {'p', kPort}, {'U', kOwn}, {'P', kPort}}, waitAttached, waitAttached, true},
        NotifyCase{"PortFirst", {{'u', kOwn}, {'p', kPort}, {'P', kPort}, {'U', kOwn}}, waitAttached, waitAttached, true},
        NotifyCase{"AnotherOwnDeviceArrives", {{'u', kOwn}, {'p', kPort}, {'U', kOther}, {'P', "/dev/ttyACM7"}},
                   waitAttached, waitAttached, true},
        NotifyCase{"ForeignIgnored", {{'u', kForeign}, {'p', kPort}}, waitDetachAttach, waitDetachedAttach, false},
        NotifyCase{"LongerSerialIsAnother", {{'u', kOther}}, waitDetachAttach, waitDetachAttach, false},
        NotifyCase{"LongerPortIsAnother", {{'p', "/dev/ttyACM12"}}, waitDetachAttach, waitDetachAttach, false},
        NotifyCase{"PartOfOurPortIsAnother", {{'p', "/dev/ttyACM"}}, waitDetachAttach, waitDetachAttach, false},
        NotifyCase{"OnlyUsbBack", {{'u', kOwn}, {'U', kOwn}}, waitAttached, waitDetachAttach, false},
        // A removal is named from udev's ID_SERIAL_SHORT, the open from sysfs.
        NotifyCase{"SerialWithBlanksAsUdevNamesItAtRemoval", {{'u', "VID_B0B0&PID_0C01#12_34"}}, waitDetachedAttach,
                   waitDetachAttach, false, "12  34 "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
