/*
 * Tests TQX_BaseDevice through FakeDevice, which scripts the port, the rings, writes and a fake
 * tick clock, and records what the base class asks of them. The read tests run one shared table of
 * five read operations against each rule. Data already in the ring is returned at once. An empty
 * non-blocking read returns after one closed-port check. A blocking read waits on the receive
 * event up to the read time-out and takes all the requested bytes or none. Further groups cover
 * the property setters and their log lines, the command delay window, the shared receive event,
 * the tools-mode port switch, the error record, start-state detection from counter reports,
 * concurrent setters and getters, and the FakeDevice scripting that other test folders depend on.
 */
#include "core/base_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"

using testsupport::Eventually;
using testsupport::FakeDevice;
using testsupport::LogCapture;
using testsupport::MakeFakeDevice;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Measures real elapsed time on the steady clock, so a change of wall time during a test cannot
// shift it. duration_cast truncates, so 4.9 ms counts as 4.
int64_t MsSinceStart(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Real waits are involved: a time-out long enough that "did not wait" and
// "woke on data" never come near it, even on a loaded machine.
constexpr uint32_t kLongTimeoutMs = 5000;
// Half of kLongTimeoutMs. A call that returns below it cannot have waited out the 5000 ms
// time-out, and it still leaves 2500 ms of slack for a slow scheduler.
constexpr int64_t kWellBelowLongTimeoutMs = 2500;

// One read operation of the base class, seen as "bytes out".
struct ReadOp {
  // Label streamed into each failure message, so a failing loop pass names its operation.
  const char* name;
  // Runs the operation and returns its bytes as a string. Every entry asks for 4 bytes, so feeding
  // "abcd" counts as a complete read.
  std::function<std::string(FakeDevice&)> run;
};

// Built once on first call as a function-local static. Each read-rule test loops over these five
// entries and makes a new device for each one.
const std::vector<ReadOp>& ReadOps() {
  static const std::vector<ReadOp> ops = {
      {"DeviceRead", [](FakeDevice& d) { return d.DeviceRead(4); }},
      {"DeviceReadAnsi", [](FakeDevice& d) { return d.DeviceReadAnsi(4); }},
      {"PeekAnsi", [](FakeDevice& d) { return d.PeekAnsi(4); }},
      {"PeekData", [](FakeDevice& d) { return d.PeekData(4); }},
      {"PeekChar",
       [](FakeDevice& d) {
         char c = 0;
         // PeekChar yields one byte, so on success it is padded with the literal "bcd". With
         // "abcd" fed, 'a' + "bcd" gives the same "abcd" the four-byte operations return. On
         // failure it returns "", like they do.
         return d.PeekChar(c) ? std::string(1, c) + "bcd" : std::string();
       }},
  };
  return ops;
}

}  // namespace

// ---- Read rule

TEST(BaseDeviceReadRule, DataPresentIsReturnedWithoutAskingThePort) {
  for (const ReadOp& op : ReadOps()) {
    // A fresh device per operation keeps ring contents and call counters from leaking between loop
    // passes.
    auto dev = MakeFakeDevice({.open = true});
    ASSERT_TRUE(dev->feed("abcd"));
    EXPECT_EQ(op.run(*dev), "abcd") << op.name;
    // Zero calls show that present data short-circuits the closed-port check.
    EXPECT_EQ(dev->checkDeviceClosedCalls(), 0) << op.name;
  }
}

TEST(BaseDeviceReadRule, EmptyRingWithoutBlockingReturnsAtOnce) {
  for (const ReadOp& op : ReadOps()) {
    auto dev = MakeFakeDevice({.open = true});
    dev->SetReadTimeoutMs(kLongTimeoutMs);
    auto start = SteadyClock::now();
    EXPECT_EQ(op.run(*dev), "") << op.name;
    EXPECT_LT(MsSinceStart(start), kWellBelowLongTimeoutMs) << op.name;
    // An empty non-blocking read asks about the port exactly once and records no error.
    EXPECT_EQ(dev->checkDeviceClosedCalls(), 1) << op.name;
    EXPECT_EQ(dev->ErrorCode(), QX_No_Err) << op.name;
  }
}

TEST(BaseDeviceReadRule, BlockingReadOfAClosedDeviceDoesNotWait) {
  for (const ReadOp& op : ReadOps()) {
    auto dev = MakeFakeDevice({.open = false});
    dev->SetBlockingIO(true);
    dev->SetReadTimeoutMs(kLongTimeoutMs);
    // The scripted closed error must come back from the read, with its message, instead of a 5000
    // ms wait.
    dev->setClosedError(QX_DeviceNotConnected, "gone");
    auto start = SteadyClock::now();
    EXPECT_EQ(op.run(*dev), "") << op.name;
    EXPECT_LT(MsSinceStart(start), kWellBelowLongTimeoutMs) << op.name;
    EXPECT_EQ(dev->ErrorCode(), QX_DeviceNotConnected) << op.name;
    EXPECT_EQ(dev->ErrorMessage(), "gone") << op.name;
  }
}

TEST(BaseDeviceReadRule, BlockingReadWaitsForDataThatArrivesLater) {
  for (const ReadOp& op : ReadOps()) {
    auto dev = MakeFakeDevice({.open = false});
    dev->SetBlockingIO(true);
    // The device is built closed, so the port is opened here after SetBlockingIO; that setter only
    // takes effect while the port is closed.
    dev->setPortOpen(true);
    dev->SetReadTimeoutMs(kLongTimeoutMs);
    // The data comes once the read has found the ring empty (it asks
    // whether the port closed before it waits).
    std::atomic<bool> lookedEmpty{false};
    // The hook fires inside the read's closed-port check, which comes after the empty look and
    // before the wait. Feeding only after this flag ensures the data arrives during the wait, not
    // before the first look.
    dev->setCheckClosedHook([&](FakeDevice&) { lookedEmpty = true; });
    std::thread writer([&] {
      Eventually([&] { return lookedEmpty.load(); });
      dev->feed("abcd");
    });
    auto start = SteadyClock::now();
    EXPECT_EQ(op.run(*dev), "abcd") << op.name;
    // Staying below 2500 ms shows the read woke on the fed data, not on the 5000 ms time-out.
    EXPECT_LT(MsSinceStart(start), kWellBelowLongTimeoutMs) << op.name;
    // The writer may still be inside feed when the read returns, so it is joined before dev goes
    // out of scope.
    writer.join();
  }
}

TEST(BaseDeviceReadRule, BlockingReadGivesUpAfterTheDefaultTimeout) {
  auto dev = MakeFakeDevice();
  // The 200 ms default is the only time-out here, so this test really waits about that long.
  EXPECT_EQ(dev->ReadTimeoutMs(), 200u);
  dev->SetBlockingIO(true);
  dev->setPortOpen(true);
  auto start = SteadyClock::now();
  EXPECT_EQ(dev->DeviceRead(4), "");
  int64_t elapsed = MsSinceStart(start);
  // The lower bound allows 10 ms of timer granularity below 200 ms. The upper bound allows for a
  // loaded machine.
  EXPECT_GE(elapsed, 190);
  EXPECT_LT(elapsed, 3000);
  // A read that times out is not recorded as an error.
  EXPECT_EQ(dev->ErrorCode(), QX_No_Err);
}

TEST(BaseDeviceReadRule, AWakeUpWithTooFewBytesDoesNotWaitASecondTime) {
  auto dev = MakeFakeDevice();
  dev->SetBlockingIO(true);
  dev->setPortOpen(true);
  dev->SetReadTimeoutMs(kLongTimeoutMs);
  // Two bytes come once the read has found the ring empty.
  dev->setCheckClosedHook([](FakeDevice& d) { d.feed("ab"); });
  auto start = SteadyClock::now();
  EXPECT_EQ(dev->DeviceRead(4), "");
  // Well under 5000 ms: the read does not wait again for the remaining two bytes.
  EXPECT_LT(MsSinceStart(start), kWellBelowLongTimeoutMs);
  EXPECT_EQ(dev->BufferAmount(), 2u);  // all or nothing: the two bytes stay
}

TEST(BaseDeviceReadRule, ToolsReadNeverWaitsAndToolsReadAllTakesEverything) {
  auto dev = MakeFakeDevice({.open = true});
  dev->SetBlockingIO(false);
  dev->SetReadTimeoutMs(kLongTimeoutMs);
  auto start = SteadyClock::now();
  // ToolsRead on an empty tools ring returns at once, even with a long time-out.
  EXPECT_EQ(dev->ToolsRead(10), "");
  EXPECT_LT(MsSinceStart(start), kWellBelowLongTimeoutMs);
  // Unlike the receive-ring reads, it never calls the closed-port check.
  EXPECT_EQ(dev->checkDeviceClosedCalls(), 0);

  std::string answer;
  // 600 bytes where byte i is i & 0xFF: 0..255, 0..255, then 0..87.
  for (int i = 0; i < 600; ++i) answer += static_cast<char>(i & 0xFF);
  ASSERT_TRUE(dev->feedTools(answer));
  EXPECT_EQ(dev->ToolsReadAll(), answer);  // 255 + 255 + 90
  EXPECT_EQ(dev->ToolsBuffer().Amount(), 0u);
  // A second call returning "" shows the first one drained the tools ring.
  EXPECT_EQ(dev->ToolsReadAll(), "");
}

// ---- Properties

TEST(BaseDeviceProperties, ConstructorDefaults) {
  auto dev = MakeFakeDevice();
  EXPECT_EQ(dev->RegisterID(), 255);
  EXPECT_EQ(dev->UserID(), 255);
  EXPECT_EQ(dev->SerialNumberValue(), 0xFFFFFFFFu);
  EXPECT_FALSE(dev->SerialNumberRead());
  EXPECT_EQ(dev->PeerType(), ptUnknown);
  EXPECT_EQ(dev->FirmwareVersionNumber(), 0);
  int major = 0, minor = 0;
  // Both outputs are passed in as 0, so reading -1 proves the method wrote them.
  dev->GetESPFirmwareVersion(major, minor);
  EXPECT_EQ(major, -1);
  EXPECT_EQ(minor, -1);
  EXPECT_EQ(dev->ReadTimeoutMs(), 200u);
  EXPECT_EQ(dev->ErrorCode(), QX_No_Err);
  EXPECT_EQ(dev->PendingCmdsCount(), 0u);
  EXPECT_EQ(dev->GetDelayNextCmdMs(), 0u);
  EXPECT_EQ(dev->DeviceStartState(), ds_unknown);
  EXPECT_EQ(dev->CalibFactorFloatToInt(), 0);
  // A device given no event uses the class-wide shared event.
  EXPECT_EQ(dev->ReceiveEvent(), TQX_BaseDevice::SharedReceiveEvent().get());
}

TEST(BaseDeviceProperties, BlockingIOChangesOnlyWhileThePortIsClosed) {
  auto dev = MakeFakeDevice({.open = true});
  dev->SetBlockingIO(true);
  // While the port is open, the setter leaves BlockingIO unchanged.
  EXPECT_FALSE(dev->BlockingIO());
  dev->setPortOpen(false);
  dev->SetBlockingIO(true);
  EXPECT_TRUE(dev->BlockingIO());
}

TEST(BaseDeviceProperties, UserIDStoresOnlySlotsOneToFourAndReadsTheReportedSlot) {
  auto dev = MakeFakeDevice();
  struct Case {
    uint8_t written;
    uint8_t stored;
  };
  // Only 1 to 4 are kept. 0, 5 and 255 all store 255; for example, writing 5 leaves RegisterID at
  // 255.
  for (Case c : {Case{5, 255}, Case{3, 3}, Case{0, 255}, Case{1, 1}, Case{4, 4}, Case{255, 255}}) {
    dev->SetUserID(c.written);
    EXPECT_EQ(dev->RegisterID(), c.stored) << int(c.written);
  }
  dev->SetUserID(3);
  // UserID reports the slot set by SetCFUserID, while RegisterID keeps the 3 that was requested.
  dev->SetCFUserID(2);
  EXPECT_EQ(dev->UserID(), 2);  // the device's, not the one asked for
  EXPECT_EQ(dev->RegisterID(), 3);
}

TEST(BaseDeviceProperties, PortCountsAsOpenWhileDataWaitsInTheRing) {
  auto dev = MakeFakeDevice({.open = false});
  EXPECT_FALSE(dev->PortIsOpened());
  dev->feed("x");
  // A closed port with bytes still in the ring counts as open. Reading the one byte out makes it
  // closed again.
  EXPECT_TRUE(dev->PortIsOpened());
  EXPECT_EQ(dev->DeviceRead(1), "x");
  EXPECT_FALSE(dev->PortIsOpened());
}

TEST(BaseDeviceProperties, DemoDataChangeClearsTheReceiveRingAndLogs) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id()});
  dev->feed("abc");
  dev->SetDemoData(false);  // unchanged: nothing happens
  EXPECT_EQ(dev->BufferAmount(), 3u);
  // Only a real change, false to true, clears the ring, raises the ring's cleared flag and writes
  // one log line.
  dev->SetDemoData(true);
  EXPECT_TRUE(dev->DemoData());
  EXPECT_EQ(dev->BufferAmount(), 0u);
  EXPECT_TRUE(dev->ReceiveBufferCleared());
  EXPECT_EQ(log.count("TQX_BaseDevice.SetDemoData: Wechsel reale Daten - Demodaten, lösche Empfangspuffer"), 1);
}

TEST(BaseDeviceProperties, LoggingSettersWriteTheirLines) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id()});
  dev->SetLowLevelLog(true);
  dev->SetLowLevelLog(true);
  dev->SetLowLevelLog(false);
  dev->SetReadTimeoutMs(350);
  dev->SetDeviceStartState(ds_WarmStart);
  dev->SetDeviceStartState(ds_WarmStart);
  // Both repeated setters log once: only a change writes a line. Each SetReadTimeoutMs call writes
  // its value.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "TQX_BaseDevice.SetLowLevelLog True",
                             "TQX_BaseDevice.SetLowLevelLog False",
                             "TQX_BaseDevice.SetReadTimeoutMs: 350",
                             "TQX_BaseDevice.SetDeviceStartState: WarmStart",
                         }));
  EXPECT_EQ(dev->ReadTimeoutMs(), 350u);
}

TEST(BaseDeviceProperties, DoResetEventReachesBothRings) {
  // The option given at construction reaches both rings, and the later setter updates both rings
  // as well.
  auto dev = MakeFakeDevice({.doResetEvent = true});
  EXPECT_TRUE(dev->ReceiveBuffer().DoResetEvent());
  EXPECT_TRUE(dev->ToolsBuffer().DoResetEvent());
  dev->SetDoResetEvent(false);
  EXPECT_FALSE(dev->DoResetEvent());
  EXPECT_FALSE(dev->ReceiveBuffer().DoResetEvent());
  EXPECT_FALSE(dev->ToolsBuffer().DoResetEvent());
}

TEST(BaseDeviceProperties, COMNameIsTheBaseNameOfATtyNode) {
  auto dev = MakeFakeDevice();
  // Only tty nodes yield a name. It is the part after the last slash, or the whole text when there
  // is no slash. A hidraw node, an IP address and "" give "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/ttyACM0", "ttyACM0"}, {"/dev/ttyACM10", "ttyACM10"}, {"ttyUSB0", "ttyUSB0"},
      {"/dev/hidraw3", ""},        {"192.168.0.5", ""},           {"", ""},
  };
  for (const auto& [path, name] : cases) {
    dev->setDevicePath(path);
    EXPECT_EQ(dev->DevicePath(), path);
    EXPECT_EQ(dev->COMName(), name) << path;
  }
}

TEST(BaseDeviceProperties, DeviceInfoOnlyOnceTheSerialNumberIsKnown) {
  auto dev = MakeFakeDevice({.peerType = ptESP});
  // No info object exists while the serial number is unset.
  EXPECT_EQ(dev->GetDeviceInfo(), nullptr);
  dev->SetSerialNumberValue(0x12345678);
  dev->SetHardFeature32(0x00ABCDEF);
  auto info = dev->GetDeviceInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->SerialNumber(), 0x12345678u);
  EXPECT_EQ(info->PeerType(), ptESP);
  EXPECT_EQ(info->HardFeature(), 0x00ABCDEFu);
}

TEST(BaseDeviceProperties, IsUSBDeviceAndIsEqual) {
  auto a = MakeFakeDevice({.devType = QX_CDC});
  auto b = MakeFakeDevice({.devType = QX_Remote});
  EXPECT_TRUE(a->IsUSBDevice());
  // USB-ness follows the current device type: CDC and HID are USB, Remote is not.
  EXPECT_FALSE(b->IsUSBDevice());
  b->setDevType(QX_HID);
  EXPECT_TRUE(b->IsUSBDevice());
  EXPECT_TRUE(a->IsEqual(a.get()));
  EXPECT_FALSE(a->IsEqual(b.get()));
}

// ---- Command delay window

TEST(BaseDeviceDelayWindow, ColdFireHoldsCommandsAfterTheWindowUntilItIsEnded) {
  // Replaces the tick source for this scope, so advance() moves the device's ticks without
  // sleeping.
  testsupport::ScopedFakeClock clk;
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id(), .peerType = ptColdfire});
  dev->SetDelayNextCmdMs(500);
  clk->advance(100);
  // 500 ms window, 100 ms passed, 400 ms left.
  EXPECT_EQ(dev->GetDelayNextCmdMs(), 400u);
  clk->advance(500);  // 600 ms after the start
  // Once the window has run out, a ColdFire peer still gets 1, and a "report missing" line is
  // logged on every call. This lasts however long the wait, until SetDelayNextCmdMs(0) ends the
  // window.
  EXPECT_EQ(dev->GetDelayNextCmdMs(), 1u);
  clk->advance(60000);
  EXPECT_EQ(dev->GetDelayNextCmdMs(), 1u);
  dev->SetDelayNextCmdMs(0);
  EXPECT_EQ(dev->GetDelayNextCmdMs(), 0u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "TQX_BaseDevice.SetDelayNextCmdMs 500 Device=FakeDevice",
                             "TQX_BaseDevice.GetDelayNextCmdMs=400 Device=FakeDevice",
                             "TQX_BaseDevice.GetDelayNextCmdMs report missing 1 Device=FakeDevice",
                             "TQX_BaseDevice.GetDelayNextCmdMs report missing 1 Device=FakeDevice",
                             "TQX_BaseDevice.SetDelayNextCmdMs 0 Device=FakeDevice",
                             "TQX_BaseDevice.SetDelayNextCmdms delay finished Device=FakeDevice",
                         }));
}

TEST(BaseDeviceDelayWindow, OtherPeersAreFreeAfterTheWindow) {
  testsupport::ScopedFakeClock clk;
  for (TQX_PeerType peer : {ptESP, ptUnknown}) {
    auto dev = MakeFakeDevice({.peerType = peer});
    dev->SetDelayNextCmdMs(500);
    clk->advance(499);
    // At 499 of 500 ms, 1 ms is left. At 600 ms, peers other than ColdFire get 0 and can send
    // freely.
    EXPECT_EQ(dev->GetDelayNextCmdMs(), 1u) << int(peer);  // still inside: 1 ms left
    clk->advance(101);
    EXPECT_EQ(dev->GetDelayNextCmdMs(), 0u) << int(peer);
  }
}

TEST(BaseDeviceDelayWindow, IsMeasuredOnTheTickCounterAcrossItsWrap) {
  testsupport::ScopedFakeClock clk;
  // Starts 256 ticks before the 32-bit counter wraps. After 400 ticks the counter reads 144, but
  // the unsigned difference is still 400, so 100 ms are left.
  clk->setTicks(0xFFFFFF00u);
  auto dev = MakeFakeDevice({.peerType = ptESP});
  dev->SetDelayNextCmdMs(500);
  clk->advance(400);  // the counter wrapped
  EXPECT_EQ(dev->GetDelayNextCmdMs(), 100u);
  // Wall time does not count: moving it back changes nothing.
  clk->setNow(std::chrono::system_clock::time_point{});
  EXPECT_EQ(dev->GetDelayNextCmdMs(), 100u);
}

TEST(BaseDevice, WaitSleepLetsTheProcessClockPass) {
  testsupport::ScopedFakeClock clk;
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id()});
  uint32_t start = GetTicks();
  dev->WaitSleep(1500);
  // WaitSleep advances the ticks by at least the requested 1500, with less than 20 over.
  EXPECT_GE(TicksSince(start), 1500u);
  EXPECT_LT(TicksSince(start), 1500u + 20u);
  // A negative duration still returns and logs its argument as given.
  dev->WaitSleep(-5);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"TQX_BaseDevice.WaitSleep(1500) finished",
                                                   "TQX_BaseDevice.WaitSleep(-5) finished"}));
}

// ---- Receive event

TEST(BaseDeviceEvent, DevicesWithoutAnEventShareOne) {
  auto a = MakeFakeDevice({.open = true});
  auto b = MakeFakeDevice({.open = true});
  TQX_Event own(true, false);
  auto c = MakeFakeDevice({.receiveEvent = &own, .open = true});
  EXPECT_EQ(a->ReceiveEvent(), b->ReceiveEvent());
  // A device given its own event uses that event, not the shared one.
  EXPECT_EQ(c->ReceiveEvent(), &own);

  // With 5000 ms, the wait below would take seconds unless a's feed had set the shared event.
  b->SetReadTimeoutMs(kLongTimeoutMs);
  b->DeviceRead(1);  // a failed read resets the shared event
  a->feed("x");
  EXPECT_TRUE(b->WaitReceiveEvent());  // A's data set the event B waits on
  EXPECT_EQ(b->DeviceRead(1), "");  // B's own ring is empty
  EXPECT_FALSE(own.isSet());        // C's event was not touched
  EXPECT_EQ(a->DeviceRead(1), "x");
}

TEST(BaseDeviceEvent, AGivenEventIsNotFreedWithTheDevice) {
  auto own = std::make_unique<TQX_Event>(true, false);
  {
    // The device is destroyed at the end of this block, after its feed set the caller's event.
    auto dev = MakeFakeDevice({.receiveEvent = own.get()});
    dev->feed("x");
  }
  EXPECT_TRUE(own->isSet());  // still alive and usable
  own->reset();
}

TEST(BaseDeviceEvent, WaitTimesOutWithoutRecordingAnError) {
  TQX_Event own(true, false);
  auto dev = MakeFakeDevice({.receiveEvent = &own});
  dev->SetReadTimeoutMs(30);
  // Nothing set the event, so the 30 ms wait times out, returns false and records no error.
  EXPECT_FALSE(dev->WaitReceiveEvent());
  EXPECT_EQ(dev->ErrorCode(), QX_No_Err);
  own.set();
  EXPECT_TRUE(dev->WaitReceiveEvent());
}

// ---- Tools-mode switch

TEST(BaseDeviceContextTool, SameValueDoesNothing) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id(), .open = true});
  // false is the current value, so there is no port call and no log line.
  dev->SetContextTool(false);
  EXPECT_TRUE(dev->portCalls().empty());
  EXPECT_TRUE(log.texts().empty());
}

TEST(BaseDeviceContextTool, SwitchClosesSetsTheFlagAndReopensAnOpenPort) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id(), .devType = QX_CDC, .open = true});
  dev->SetContextTool(true);
  // The port is closed under the old tools flag, then reopened under the new one, in that order.
  EXPECT_EQ(dev->portCalls(), (std::vector<std::string>{"ClosePort(tools=0)", "OpenPort(tools=1)"}));
  EXPECT_TRUE(dev->ContextTool());
  EXPECT_TRUE(dev->PortIsOpened());
  // A CDC device is switched without a forced close.
  EXPECT_FALSE(dev->ForcedClose());
  EXPECT_TRUE(log.has("TQX_BaseDevice.ContextTool: old=False, new=True"));

  dev->clearPortCalls();
  dev->SetContextTool(false);
  EXPECT_EQ(dev->portCalls(), (std::vector<std::string>{"ClosePort(tools=1)", "OpenPort(tools=0)"}));
  EXPECT_TRUE(log.has("TQX_BaseDevice.ContextTool: old=True, new=False"));
}

TEST(BaseDeviceContextTool, AClosedPortIsOnlyClosed) {
  auto dev = MakeFakeDevice({.open = false});
  dev->SetContextTool(true);
  // A port that was closed is only closed again, never reopened, but the flag still changes.
  EXPECT_EQ(dev->portCalls(), (std::vector<std::string>{"ClosePort(tools=0)"}));
  EXPECT_TRUE(dev->ContextTool());
  EXPECT_FALSE(dev->PortIsOpened());
}

TEST(BaseDeviceContextTool, ANetworkDeviceIsForceClosed) {
  auto dev = MakeFakeDevice({.devType = QX_Remote, .open = true});
  dev->SetContextTool(true);
  // A Remote device is force-closed on the switch.
  EXPECT_TRUE(dev->ForcedClose());
}

TEST(BaseDeviceContextTool, AFailedReopenShowsInPortStateAndError) {
  auto dev = MakeFakeDevice({.open = true});
  dev->setOpenResult(false, "busy");
  dev->SetContextTool(true);
  EXPECT_TRUE(dev->ContextTool());
  EXPECT_FALSE(dev->PortIsOpened());
  // The failed reopen keeps the new flag, leaves the port closed and records QX_DeviceNotFound
  // with the open call's text.
  EXPECT_EQ(dev->ErrorCode(), QX_DeviceNotFound);
  EXPECT_EQ(dev->ErrorMessage(), "busy");
}

// ---- Error state

namespace {
// Counts the subclass hook that QuitError and takeError run.
class HookedDevice : public FakeDevice {
 public:
  using FakeDevice::FakeDevice;
  // Number of OnErrorCleared calls made by the base class.
  int cleared = 0;

 protected:
  void OnErrorCleared() override { ++cleared; }
};
}  // namespace

TEST(BaseDeviceError, SystemErrorTextAndQuitError) {
  auto dev = std::make_shared<HookedDevice>(testsupport::FakeDeviceOptions{});
  dev->SetSystemError(5, "CreateFile", "Zugriff verweigert");
  EXPECT_EQ(dev->ErrorCode(), QX_System_Err);
  // Format is "<step>: (<code>)=<text>".
  EXPECT_EQ(dev->ErrorMessage(), "CreateFile: (5)=Zugriff verweigert");
  EXPECT_EQ(dev->SystemLastError(), 5u);
  dev->QuitError();
  EXPECT_EQ(dev->ErrorCode(), QX_No_Err);
  EXPECT_EQ(dev->ErrorMessage(), "");
  EXPECT_EQ(dev->SystemLastError(), 0u);
  // QuitError clears code, message and system error, and runs the subclass hook exactly once.
  EXPECT_EQ(dev->cleared, 1);
}

TEST(BaseDeviceError, SystemErrorCodeUsesTheSystemTextAndErrno) {
  auto dev = MakeFakeDevice();
  dev->SetSystemErrorCode(ENOENT, "open");
  // The text comes from platform::SystemErrorText for the given code.
  EXPECT_EQ(dev->ErrorMessage(), "open: (" + std::to_string(ENOENT) + ")=" + platform::SystemErrorText(ENOENT));
  // The one-argument overload reads errno, so errno is set immediately before the call.
  errno = EACCES;
  dev->SetSystemError("flock");
  EXPECT_EQ(dev->SystemLastError(), static_cast<uint32_t>(EACCES));
  EXPECT_EQ(dev->ErrorMessage(), "flock: (" + std::to_string(EACCES) + ")=" + platform::SystemErrorText(EACCES));
}

TEST(BaseDeviceError, SetErrorOverwritesAndTakeErrorReadsAndClears) {
  auto dev = std::make_shared<HookedDevice>(testsupport::FakeDeviceOptions{});
  dev->SetSystemError(5, "a", "b");
  dev->SetError(QX_Err_DataTransferInterrupted, "link lost");
  TQX_DeviceError e = dev->GetError();
  EXPECT_EQ(e.Code, QX_Err_DataTransferInterrupted);
  EXPECT_EQ(e.Message, "link lost");
  // SetError replaces the whole earlier system error, including SystemLastError, which returns to
  // 0.
  EXPECT_EQ(e.SystemLastError, 0u);
  EXPECT_EQ(dev->ErrorCode(), QX_Err_DataTransferInterrupted);  // GetError does not clear

  // takeError returns the record and clears it in the same call, running the hook once.
  e = dev->takeError();
  EXPECT_EQ(e.Code, QX_Err_DataTransferInterrupted);
  EXPECT_EQ(e.Message, "link lost");
  EXPECT_EQ(dev->GetError().Code, QX_No_Err);
  EXPECT_EQ(dev->GetError().Message, "");
  EXPECT_EQ(dev->cleared, 1);
  // With nothing recorded, takeError returns QX_No_Err.
  EXPECT_EQ(dev->takeError().Code, QX_No_Err);
}

// ---- Start state from counter reports

TEST(BaseDeviceStartState, CounterReportDecidesOnceAndOnlyWhenComplete) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    TQX_DeviceStartState expected;
  };
  const std::string pattern("\x01\x08\x70\x16", 4);  // length byte, counter report code
  // Cold or warm start is chosen from the stamp bytes after the pattern. A report cut short leaves
  // ds_unknown. A later complete report still decides, and the first decision is kept when a
  // second report arrives.
  const std::vector<Case> cases = {
      {"cold start", {pattern + std::string("\0\0\0\x01\xBF", 5)}, ds_ColdStart},
      {"warm start", {pattern + std::string("\0\0\x12\x34\xBF", 5)}, ds_WarmStart},
      {"no counter report", {std::string("\x70\x21\x01\x02\x03\x04\xBF", 7)}, ds_unknown},
      {"cut by the block end", {pattern + std::string("\0\0", 2)}, ds_unknown},
      {"cut after 3 of its 4 stamp bytes", {pattern + std::string("\0\0\0", 3)}, ds_unknown},
      {"cut, then a complete one",
       {pattern + std::string("\0\0", 2), pattern + std::string("\0\0\0\x01", 4)},
       ds_ColdStart},
      {"decided once", {pattern + std::string("\0\0\0\x01", 4), pattern + std::string("\0\0\0\x07", 4)}, ds_ColdStart},
  };
  for (const Case& c : cases) {
    auto dev = MakeFakeDevice();
    // Each block is passed in its own call.
    for (const std::string& b : c.blocks) dev->CheckTimeStampBytes(b);
    EXPECT_EQ(dev->DeviceStartState(), c.expected) << c.name;
  }
}

TEST(BaseDeviceStartState, LogsTheTimestampBytes) {
  LogCapture log;
  auto dev = MakeFakeDevice({.logId = log.id()});
  // The block starts at the counter report code without the leading length byte, and is still
  // found. The four stamp bytes are logged as eight hex digits, followed by the start-state
  // setter's own line.
  dev->CheckTimeStampBytes(std::string("\x08\x70\x16\x00\x00\x00\x01", 7));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"TQX_BaseDevice.CheckTimeStampBytes Timestamp found 00000001",
                                                   "TQX_BaseDevice.SetDeviceStartState: ColdStart"}));
}

// ---- Threads

// A transport thread records errors and identity texts while the consumer
// reads them: every triple read must be one that was written.
TEST(BaseDeviceThreads, ErrorStateAndIdentityStringsAreNeverTorn) {
  auto dev = MakeFakeDevice({.peerType = ptColdfire});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Odd rounds record an interrupted transfer. Even rounds record a system error whose code is
      // the round number.
      if (i % 2)
        dev->SetError(QX_Err_DataTransferInterrupted, "link lost " + std::to_string(i));
      else
        dev->SetSystemError(static_cast<uint32_t>(i), "step", "text");
      dev->setDevicePath(i % 2 ? "/dev/ttyACM0" : "/dev/ttyACM1");
      dev->SetUserConnected(std::string(16, static_cast<char>(i % 2 ? 2 : 0)));
      dev->SetDelayNextCmdMs(i % 3 == 0 ? 0 : 50);
    }
    done = true;
  });
  while (!done.load()) {
    TQX_DeviceError e = dev->GetError();
    if (e.Code == QX_Err_DataTransferInterrupted) {
      // rfind with position 0 returns 0 only when the message starts with the prefix.
      EXPECT_EQ(e.Message.rfind("link lost ", 0), 0u);
      EXPECT_EQ(e.SystemLastError, 0u);
    } else if (e.Code == QX_System_Err) {
      // The message must carry the same code as SystemLastError, so all three fields were read
      // from one write.
      EXPECT_EQ(e.Message, "step: (" + std::to_string(e.SystemLastError) + ")=text");
    }
    std::string name = dev->COMName();
    // Empty is accepted for reads made before the writer's first setDevicePath.
    EXPECT_TRUE(name == "ttyACM0" || name == "ttyACM1" || name.empty()) << name;
    (void)dev->UserConnected();
    (void)dev->GetDelayNextCmdMs();
  }
  writer.join();
}

// ---- The shared fake device itself (other test folders rely on these)

TEST(FakeDeviceSupport, PeekHookRunsBetweenTwoPeeksOfOneCall) {
  auto dev = MakeFakeDevice({.open = true});
  dev->feed("header+body");
  // The hook runs once, right after peek number 1, and clears the ring before the second peek.
  dev->setPeekHook(1, [](FakeDevice& d) { d.ReceiveBuffer().Clear(); });
  EXPECT_EQ(dev->PeekAnsi(6), "header");  // peek 1
  EXPECT_EQ(dev->PeekData(5), "");        // the hook cleared the ring first
  EXPECT_TRUE(dev->ReceiveBufferCleared());
  dev->feed("x");
  char c;
  EXPECT_TRUE(dev->PeekChar(c));  // the hook ran once only
  // Failed peeks are counted too: three calls give 3.
  EXPECT_EQ(dev->peekCount(), 3u);
}

TEST(FakeDeviceSupport, ResetDeviceReplaysIntoTheRingWithoutClearingIt) {
  auto dev = MakeFakeDevice({.open = true});
  dev->ResetDevice();  // nothing to replay: nothing happens
  EXPECT_TRUE(dev->portCalls().empty());
  dev->setReplayData("file");
  dev->feed("left-");
  dev->ResetDevice();
  // Replay data reopens the port and is appended after the bytes already waiting.
  EXPECT_EQ(dev->portCalls(), std::vector<std::string>{"OpenPort(tools=0)"});
  EXPECT_EQ(dev->DeviceRead(9), "left-file");
  // Both calls count, including the first one that had nothing to replay.
  EXPECT_EQ(dev->resetCount(), 2);
}

TEST(FakeDeviceSupport, WritesAreRecordedScriptedAndAwaitable) {
  auto dev = MakeFakeDevice();
  // Index 1 is the second write, "b". It fails and records the scripted error.
  dev->failWriteAt(1, {.setsError = true, .code = QX_DeviceNotConnected, .message = "unplugged"});
  // The hook answers only successful writes, so "b" gets no "ack" in the tools ring.
  dev->setOnWrite([](FakeDevice& d, const std::string& cmd) { d.feedTools("ack:" + cmd); });
  std::thread t([&] {
    dev->DeviceWrite("a");
    dev->DeviceWrite("b");
    dev->DeviceWrite("c");
  });
  // Blocks until three writes are recorded or 5 s pass, so the assertions below see the thread's
  // whole run.
  EXPECT_TRUE(dev->waitForWrites(3, 5s));
  t.join();
  EXPECT_EQ(dev->writes(), (std::vector<std::string>{"a", "b", "c"}));
  auto records = dev->writeRecords();
  EXPECT_TRUE(records[0].ok);
  EXPECT_FALSE(records[1].ok);
  EXPECT_TRUE(records[2].ok);
  EXPECT_EQ(dev->ErrorCode(), QX_DeviceNotConnected);
  EXPECT_EQ(dev->ToolsReadAll(), "ack:aack:c");
  // Only three writes exist, so the 10 ms wait for a fourth fails.
  EXPECT_FALSE(dev->waitForWrites(4, 10ms));

  dev->failNextWrites(2);  // without an error
  dev->QuitError();
  EXPECT_FALSE(dev->DeviceWrite("d"));
  EXPECT_FALSE(dev->DeviceWrite("e"));
  EXPECT_TRUE(dev->DeviceWrite("f"));
  // The two unscripted failures record no error, and the third write succeeds.
  EXPECT_EQ(dev->ErrorCode(), QX_No_Err);
}

TEST(FakeDeviceSupport, CheckDeviceClosedFollowsThePortUnlessScripted) {
  auto dev = MakeFakeDevice({.open = true});
  EXPECT_FALSE(dev->CheckDeviceClosed());
  dev->setPortOpen(false);
  EXPECT_TRUE(dev->CheckDeviceClosed());
  // When the port is closed, the check records this message.
  EXPECT_EQ(dev->GetError().Message, "FakeDevice: port closed");
  dev->QuitError();
  dev->setCheckDeviceClosedResult(false);
  // A scripted result overrides the port state and records no error.
  EXPECT_FALSE(dev->CheckDeviceClosed());
  EXPECT_EQ(dev->ErrorCode(), QX_No_Err);
  dev->setPendingCmdsCount(3);
  EXPECT_EQ(dev->PendingCmdsCount(), 3u);
}
