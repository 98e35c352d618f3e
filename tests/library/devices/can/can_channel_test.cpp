// The shared CAN channel: creation and its failures, routing by identifier,
// the reader's statuses, its end and restart, and the ESP frames rebuilt
// from CAN pieces.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/byte_string.h"
#include "core/wire_constants.h"
#include "tests/library/devices/can/can_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"

namespace cantest {
namespace {

using testsupport::Eventually;

class CanChannelTest : public CanFixture {};

TEST_F(CanChannelTest, CreationSequenceAndRelease) {
  {
    auto d = Make(3);
    const std::vector<std::string> expected = {
        "GetStatus(51)", "Initialize(51,031C,0,0,0)", "GetValue(7)", "SetValue(7,1)", "Reset(51)", "SetValue(3)",
        "FilterMessages(0B203FC1,0B203FC1,2)", "FilterMessages(09203010,09203010,2)", "GetStatus(51)"};
    EXPECT_EQ(fakepcan::Calls(), expected);
    EXPECT_TRUE(logs.has("TCorvaItem.Create PCAN_RECEIVE_EVENT set"));
    EXPECT_TRUE(logs.has("TCorvaItem.Filter configured: Receive-ID=0B203FC1, Mode is Extended (29-bit identifier)"));
    EXPECT_NE(TCorvaItem::Current(), nullptr);
    fakepcan::ClearCalls();
  }
  // The last device leaving frees the channel, which uninitialises it.
  EXPECT_EQ(TCorvaItem::Current(), nullptr);
  EXPECT_EQ(fakepcan::Calls(), std::vector<std::string>{"Uninitialize(51)"});
  EXPECT_TRUE(logs.has("TQX_CANDeviceItem.ClosePort: free PCanItem"));
}

TEST_F(CanChannelTest, AChannelAlreadyInitialisedAndAutoResetAlreadyOnAreUsedAsTheyAre) {
  fakepcan::SetChannelStatus(0);
  fakepcan::SetGetValue(kPcanBusOffAutoReset, 1);
  auto d = Make(3);
  const auto calls = fakepcan::Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Initialize(51,031C,0,0,0)"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetValue(7,1)"), 0);
  EXPECT_TRUE(logs.has("TCorvaItem.Create CANDevice already initialized"));
  EXPECT_TRUE(logs.has("TCorvaItem PCAN_BUSOFF_AUTORESET already set"));
}

TEST_F(CanChannelTest, CreationFailuresLeaveNoChannelBehind) {
  const struct {
    const char* name;
    std::function<void()> script;
    std::string text;
  } rows[] = {
      {"library missing", [] { PCANBasicUnbind(); }, "Library PCANBASIC.DLL missing"},
      {"no adapter", [] { fakepcan::SetInitializeResult(0x1C00); }, "No PCAN-USB device connected"},
      {"no driver", [] { fakepcan::SetInitializeResult(0x200); }, "No PCAN-USB device connected"},
      {"init refused", [] { fakepcan::SetInitializeResult(0x10); },
       "Initializing CAN device failed(00000010): Bus error: the CAN controller is in bus-off state"},
      {"auto reset unreadable", [] { fakepcan::SetGetValue(kPcanBusOffAutoReset, 0, 0x1C00); },
       "Configuring CAN device failed: SetAutoBusOff failed: (7168)=Client handle is invalid"},
      {"auto reset not settable", [] { fakepcan::SetSetValueResult(kPcanBusOffAutoReset, 0x1C00); },
       "Configuring CAN device failed: SetAutoBusOff failed: (7168)=Client handle is invalid"},
      {"queues not reset", [] { fakepcan::SetResetResult(0x1C00); },
       "Clearing PCAN buffer failed: (7168)=Client handle is invalid"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
    r.script();
    try {
      Make(3);
      ADD_FAILURE() << "created";
    } catch (const EQX_Exception& e) {
      EXPECT_EQ(e.what(), r.text);
    }
    EXPECT_EQ(TCorvaItem::Current(), nullptr);
    // A channel this program initialised is uninitialised again.
    const auto calls = fakepcan::Calls();
    const bool initialised = std::count(calls.begin(), calls.end(), "Initialize(51,031C,0,0,0)") > 0 &&
                             r.text.rfind("Initializing", 0) != 0 && r.text.rfind("No PCAN", 0) != 0;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Uninitialize(51)"), initialised ? 1 : 0);
  }
}

TEST_F(CanChannelTest, TheChannelStatusAtRegistration) {
  auto first = Make(1);
  // A bus state is no reason to refuse a device.
  fakepcan::SetChannelStatus(0x04);
  auto second = Make(2);
  EXPECT_EQ(TCorvaItem::Current()->DeviceCount(), 2);
  // Anything else refuses it and ends the reader.
  fakepcan::SetChannelStatus(0x1C00);
  try {
    Make(3);
    ADD_FAILURE() << "created";
  } catch (const EQX_Exception& e) {
    EXPECT_STREQ(e.what(), "Open device via CAN failed. Q+X device is not responding");
  }
  EXPECT_TRUE(logs.has("TCorvaItem.Connect: Connect CAN device failed: (7168)=Client handle is invalid"));
  EXPECT_TRUE(logs.has("TCorvaItem.Connect: Thread terminated"));
  EXPECT_TRUE(TCorvaItem::Current()->IsThreadTerminated());
  EXPECT_EQ(TCorvaItem::Current()->DeviceCount(), 2);
  // The next registration starts the reader again.
  fakepcan::SetChannelStatus(0);
  auto fourth = Open(4);
  EXPECT_FALSE(TCorvaItem::Current()->IsThreadTerminated());
}

TEST_F(CanChannelTest, AReceiveEventTheLibraryRefusesIsLoggedAndTheChannelWorks) {
  fakepcan::SetSetValueResult(kPcanReceiveEvent, 0x1C00);
  auto d = Open(3);
  EXPECT_TRUE(logs.has("ERROR: TCorvaItem.Create Set PCAN_RECEIVE_EVENT failed: (7168)=Client handle is invalid"));
  fakepcan::PushStream(CanReceiveId(kType, 3, 1), "abc");
  EXPECT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == 3; }));
}

TEST_F(CanChannelTest, FramesRouteByIdentifierToTheirDevice) {
  auto d1 = Open(1);
  auto d2 = Open(2);
  fakepcan::PushStream(CanReceiveId(kType, 1, 1), "one-");
  fakepcan::PushStream(CanReceiveId(kType, 2, 1), "two--");
  fakepcan::PushStream(CanReceiveId(kType, 1, 1), "more");
  fakepcan::PushRx(0x0B20FFC1, kPcanMessageExtended, "xyz");
  Drain();
  EXPECT_EQ(d1->ReceiveBuffer().PeekAnsiString(8), "one-more");
  EXPECT_EQ(d2->ReceiveBuffer().PeekAnsiString(5), "two--");
  EXPECT_TRUE(logs.has("ERROR: TCorvaItem.ReadCANFrames: ReceiveID 0B20FFC1 not found, payload=78797A, MSGTYPE=02"));
  // After one device left, the other still gets its own frames and writes go
  // out on its own command identifier.
  d1->ClosePort();
  fakepcan::ClearWritten();
  fakepcan::PushStream(CanReceiveId(kType, 2, 1), "!");
  Drain();
  EXPECT_EQ(d2->ReceiveBuffer().Amount(), 6u);
  ASSERT_TRUE(d2->DeviceWrite("\x01"));
  EXPECT_EQ(Sent(CanCommandId(kType, 2, 1)), std::string("\x01\x01", 2));
  EXPECT_EQ(Sent(CanCommandId(kType, 1, 1)), "");
}

TEST_F(CanChannelTest, TheSameNodeAndChannelIsRefusedWhileRegistered) {
  auto d = Make(1);
  try {
    Make(1);
    ADD_FAILURE() << "created twice";
  } catch (const EQX_Exception& e) {
    EXPECT_STREQ(e.what(), "Corva-CAN device node 1 and channel 1 already in use");
  }
  EXPECT_EQ(TCorvaItem::Current()->Connect(d.get()), -1);
  EXPECT_TRUE(logs.has("ERROR: TCorvaItem.Connect failed: already connected"));
  // Another channel of the node is another device.
  auto other = Make(1, 2);
  EXPECT_EQ(TCorvaItem::Current()->DeviceCount(), 2);
}

TEST_F(CanChannelTest, ZeroFrameFromAColdFireClearsItsRing) {
  auto d = Open(4);
  const uint32_t rx = CanReceiveId(kType, 4, 1);
  fakepcan::PushStream(rx, "report");
  Drain();
  ASSERT_EQ(d->PeerType(), ptColdfire);
  ASSERT_EQ(d->ReceiveBuffer().Amount(), 6u);
  fakepcan::PushRx(rx, kPcanMessageExtended, std::string(8, '\0'));
  Drain();
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 0u);
  EXPECT_TRUE(logs.has("TCorvaItem.ReadCANFrames(0B204FC1): Stream interrupted"));
}

TEST_F(CanChannelTest, StatusMessagesAndForeignTypesStoreNothing) {
  auto d = Open(5);
  const uint32_t rx = CanReceiveId(kType, 5, 1);
  fakepcan::PushRx(rx, 0x01, "abc");
  fakepcan::PushRx(rx, 0x80, "\x12\x34\x56\x78");
  Drain();
  EXPECT_EQ(TCorvaItem::Current()->PCANStatus(), 0x12345678u);
  EXPECT_TRUE(logs.has("TCorvaItem.ReadCANFrames: Status=12345678"));
  EXPECT_TRUE(logs.has("ERROR: TCorvaItem.ReadCANFrames: ignore MsgType=1 ID=0B205FC1"));
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 0u);
}

TEST_F(CanChannelTest, ALengthAboveEightTakesEightBytes) {
  auto d = Open(5);
  fakepcan::PushRx(CanReceiveId(kType, 5, 1), kPcanMessageExtended, "12345678", 200);
  Drain();
  EXPECT_EQ(d->ReceiveBuffer().PeekAnsiString(8), "12345678");
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 8u);
  EXPECT_EQ(logs.count("LEN=200 above 8"), 1);
}

TEST_F(CanChannelTest, AHeartbeatKeepsASilentDeviceAlive) {
  testsupport::ScopedFakeClock clk;
  auto d = Open(6);
  for (int i = 0; i < 4; ++i) {
    clk->advance(500);
    fakepcan::PushRx(CanHeartbeatId(kType, 6), kPcanMessageExtended, "");
    Drain();
    Drain();  // a full pass after the heartbeat: the silence check ran
    EXPECT_FALSE(d->CheckDeviceClosed()) << i;
  }
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 0u);
  clk->advance(1001);
  EXPECT_TRUE(Eventually([&] { return d->CheckDeviceClosed(); }));
}

TEST_F(CanChannelTest, AReadErrorEndsTheReaderAndTheNextRegistrationRestartsIt) {
  testsupport::ScopedFakeClock clk;  // no retry of the channel's own meanwhile
  auto d = Open(7);
  fakepcan::PushReadStatus(0x1C00);
  ASSERT_TRUE(Eventually([&] { return TCorvaItem::Current()->IsThreadTerminated(); }));
  EXPECT_EQ(d->ErrorCode(), QX_System_Err);
  EXPECT_EQ(d->ErrorMessage(), "ReadCANFrame: (7168)=Client handle is invalid");
  // The reader counts as ended before it logs its end.
  EXPECT_TRUE(Eventually([&] { return logs.has("ERROR: TCanThread.Execute read failed -> Terminate"); }));
  EXPECT_TRUE(d->CheckDeviceClosed());
  EXPECT_TRUE(logs.has("TQX_CANDeviceItem.CheckDeviceClosed -> Yes"));
  auto d2 = Open(8);
  EXPECT_FALSE(TCorvaItem::Current()->IsThreadTerminated());
  EXPECT_EQ(logs.count("TCorvaItem.Connect FThread neu gestarted: "), 1);
  // A frame to the first: the bytes after an outage are judged as frames.
  const std::string also = testsupport::LegacyFrames({"also"});
  fakepcan::PushStream(CanReceiveId(kType, 8, 1), "back");
  fakepcan::PushStream(CanReceiveId(kType, 7, 1), also);
  EXPECT_TRUE(
      Eventually([&] { return d2->ReceiveBuffer().Amount() == 4 && d->ReceiveBuffer().Amount() == also.size(); }));
}

// A reader that has met a read error and left its loop, but is still on its
// way out of its thread: a registration at that moment starts a new reader
// and the devices get their frames.
TEST_F(CanChannelTest, ARegistrationRestartsAReaderThatIsStillLeavingItsThread) {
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
  // A frame: the bytes after an outage are judged as frames.
  const std::string old = testsupport::LegacyFrames({"old!"});
  fakepcan::PushStream(CanReceiveId(kType, 7, 1), old);
  EXPECT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == old.size(); }));
}

TEST_F(CanChannelTest, WritesFailWhileTheReaderHasEnded) {
  testsupport::ScopedFakeClock clk;  // no retry of the channel's own meanwhile
  auto d = Open(7);
  fakepcan::PushReadStatus(0x1C00);
  ASSERT_TRUE(Eventually([&] { return TCorvaItem::Current()->IsThreadTerminated(); }));
  fakepcan::ClearWritten();
  EXPECT_FALSE(d->DeviceWrite("\x01"));
  EXPECT_TRUE(fakepcan::Written().empty());
  EXPECT_EQ(d->ErrorCode(), QX_System_Err);
  EXPECT_EQ(d->ErrorMessage(), "Thread terminated -> no connection");
  EXPECT_TRUE(logs.has("ERROR: TQX_CANDeviceItem.DeviceWrite(Corva 7/1) failed : no connection"));
  // The device stays open on the channel, to be read again when the reader
  // is back.
  EXPECT_EQ(d->Index(), 0);
  EXPECT_TRUE(d->IsPortOpen());
  ASSERT_NE(TCorvaItem::Current(), nullptr);
  EXPECT_EQ(TCorvaItem::Current()->DeviceCount(), 1);
}

TEST_F(CanChannelTest, BusWarningsDoNotEndTheReader) {
  auto d = Open(7);
  for (TPCANStatus s : {0x24u, 0x04u, 0x08u, 0x2Cu}) {
    SCOPED_TRACE(s);
    fakepcan::PushReadStatus(s);
    fakepcan::PushStream(CanReceiveId(kType, 7, 1), "x");
  }
  Drain();
  EXPECT_FALSE(TCorvaItem::Current()->IsThreadTerminated());
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 4u);
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  EXPECT_GE(logs.count("TCorvaItem.ReadCANFrames: bus state 00000004"), 1);
}

// A bus-off, alone or with other bus states, read again at every call once
// data flowed: the first device records it, the reader ends and every device
// reports it at every read. Once the bus is back, registering a device
// starts a new reader, and the first device gets its frames again.
TEST_F(CanChannelTest, ABusOffEndsTheReaderAndARegistrationRestartsIt) {
  testsupport::ScopedFakeClock clk;  // the registration starts it, not a retry of the channel's own
  const std::string off = "Bus error: the CAN controller is in bus-off state";
  const std::string heavy = "Bus error: an error counter reached the 'heavy' limit";
  const std::string light = "Bus error: an error counter reached the 'light' limit";
  const struct {
    TPCANStatus status;
    std::string text;
  } rows[] = {
      {0x10, "ReadCANFrame: (16)=" + off},
      {0x18, "ReadCANFrame: (24)=" + off + ", " + heavy},
      {0x14, "ReadCANFrame: (20)=" + off + ", " + light},
      {0x30, "ReadCANFrame: (48)=" + off},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
    auto first = Open(7);
    auto second = Open(8);
    const uint32_t rx = CanReceiveId(kType, 7, 1);
    fakepcan::PushStream(rx, "data");
    Drain();
    ASSERT_EQ(first->DeviceRead(4), "data");
    fakepcan::SetIdleStatus(r.status);
    ASSERT_TRUE(Eventually([&] { return TCorvaItem::Current()->IsThreadTerminated(); }));
    EXPECT_EQ(first->ErrorCode(), QX_System_Err);
    EXPECT_EQ(first->ErrorMessage(), r.text);
    EXPECT_TRUE(first->CheckDeviceClosed());
    EXPECT_TRUE(second->CheckDeviceClosed());
    EXPECT_EQ(second->ErrorCode(), QX_System_Err);
    EXPECT_EQ(second->ErrorMessage(), r.text);

    // The adapter's automatic reset brings the bus back.
    fakepcan::SetIdleStatus(kPcanErrQueueEmpty);
    auto third = Open(9);
    EXPECT_FALSE(TCorvaItem::Current()->IsThreadTerminated());
    // A frame: the bytes after an outage are judged as frames.
    const std::string back = testsupport::LegacyFrames({"back"});
    fakepcan::PushStream(rx, back);
    EXPECT_TRUE(Eventually([&] { return first->ReceiveBuffer().PeekAnsiString(back.size()) == back; }));
    first.reset();
    second.reset();
    third.reset();
  }
  EXPECT_EQ(logs.count("TCorvaItem.Connect FThread neu gestarted: "), 4);
}

// The read-error count starts again with every good frame: a second episode
// after data flowed again records the error again; one without data between
// only counts.
TEST_F(CanChannelTest, AGoodFrameStartsTheReadErrorCountAgain) {
  for (const bool dataBetween : {true, false}) {
    SCOPED_TRACE(dataBetween);
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
    auto d = Open(7);
    const uint32_t rx = CanReceiveId(kType, 7, 1);
    fakepcan::PushStream(rx, "one");
    fakepcan::PushReadStatus(0x1C00);
    ASSERT_TRUE(Eventually([&] { return TCorvaItem::Current()->IsThreadTerminated(); }));
    ASSERT_EQ(d->ErrorCode(), QX_System_Err);
    d->QuitError();
    auto restart = Open(8);  // registering starts the reader again
    if (dataBetween) fakepcan::PushStream(rx, "two");
    fakepcan::PushReadStatus(0x1C00);
    ASSERT_TRUE(Eventually([&] { return TCorvaItem::Current()->IsThreadTerminated(); }));
    if (dataBetween) {
      EXPECT_EQ(d->ErrorCode(), QX_System_Err);
      EXPECT_EQ(d->ErrorMessage(), "ReadCANFrame: (7168)=Client handle is invalid");
      EXPECT_EQ(logs.count("ErrorCount=2"), 0);
    } else {
      EXPECT_EQ(d->ErrorCode(), QX_No_Err);
      EXPECT_TRUE(Eventually(
          [&] { return logs.count("ERROR: ReadCANFrame(00001C00): Client handle is invalid, ErrorCount=2") == 1; }));
    }
  }
}

// The one-second watch runs whatever a read without a frame returns, so a
// bus warning read at every call cannot hide a silent device.
TEST_F(CanChannelTest, TheSilenceWatchRunsUnderEveryBusWarning) {
  testsupport::ScopedFakeClock clk;
  for (TPCANStatus s : {0x20u, 0x04u, 0x08u, 0x0Cu}) {
    SCOPED_TRACE(s);
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
    auto d = Open(7);
    fakepcan::PushStream(CanReceiveId(kType, 7, 1), "data");
    Drain();
    fakepcan::SetIdleStatus(s);
    Drain();
    clk->advance(1001);
    ASSERT_TRUE(Eventually([&] { return d->CheckDeviceClosed(); }));
    EXPECT_EQ(d->ErrorCode(), QX_Err_DataTransferInterrupted);
    EXPECT_EQ(d->ErrorMessage(), "Nothing received, please check PCAN-USB device!");
    EXPECT_FALSE(TCorvaItem::Current()->IsThreadTerminated());
  }
}

TEST_F(CanChannelTest, DataOnTheChannelBeforeOpeningRefusesTheDevice) {
  auto d1 = Open(1);
  fakepcan::SetHoldUnfiltered(true);
  fakepcan::PushStream(CanReceiveId(kType, 2, 1), "foreign!");
  try {
    Make(2);
    ADD_FAILURE() << "created";
  } catch (const EQX_Exception& e) {
    EXPECT_STREQ(e.what(), "CAN-Channel 1 already in use");
  }
  EXPECT_EQ(TCorvaItem::Current()->DeviceCount(), 1);
}

// Frames the adapter queued before the channel was set up are cleared with
// its queues: they reach no device and do not count as someone else's data.
TEST_F(CanChannelTest, FramesQueuedBeforeTheChannelIsCreatedAreCleared) {
  fakepcan::PushStream(CanReceiveId(kType, 2, 1), "stale!!!");
  fakepcan::PushRx(CanHeartbeatId(kType, 2), kPcanMessageExtended, "");
  std::shared_ptr<TQX_CANDeviceItem> d;
  ASSERT_NO_THROW(d = Make(2));
  Drain();
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 0u);
  EXPECT_TRUE(logs.has("TQX_CANDeviceItem.Create CAN-Channel 1 ok"));
  fakepcan::PushStream(CanReceiveId(kType, 2, 1), "fresh");
  Drain();
  EXPECT_EQ(d->ReceiveBuffer().PeekAnsiString(d->ReceiveBuffer().Amount()), "fresh");
}

// ---- ESP frames over CAN

class CanEspTest : public CanFixture {
 protected:
  void SetUp() override {
    CanFixture::SetUp();
    d = Open(9);
    rx = CanReceiveId(kType, 9, 1);
    // The first frame makes the device an ESP peer.
    first = testsupport::EspDataFrame(0x06, {1.5}).bytes();
    fakepcan::PushStream(rx, first);
    Drain();
    ASSERT_EQ(d->PeerType(), ptESP);
    d->ReceiveBuffer().Clear();
    d->ReceiveBufferCleared();
  }
  std::string Ring() { return d->ReceiveBuffer().PeekAnsiString(d->ReceiveBuffer().Amount()); }
  std::shared_ptr<TQX_CANDeviceItem> d;
  uint32_t rx = 0;
  std::string first;
};

TEST_F(CanEspTest, FramesAreRebuiltFromPieces) {
  const std::string f1 = testsupport::EspDataFrame(0x06, {2.5, 3.5}).bytes();
  const std::string f2 = testsupport::EspCounterFrame(7).bytes();
  fakepcan::PushStream(rx, f1 + f2);
  Drain();
  EXPECT_EQ(Ring(), f1 + f2);
}

// The largest frame, 24 values in 26 CAN frames, and the frame after it.
TEST_F(CanEspTest, AFrameOf24ValuesComesOutWhole) {
  const std::string big = testsupport::EspDataFrame(0x06, std::vector<double>(24, 1.25)).bytes();
  ASSERT_EQ(big.size(), 208u);
  const std::string next = testsupport::EspCounterFrame(8).bytes();
  fakepcan::PushStream(rx, big + next);
  Drain();
  EXPECT_EQ(Ring(), big + next);
}

TEST_F(CanEspTest, StrayBytesBeforeTheMagicAreDropped) {
  const struct {
    const char* name;
    std::string prefix;
  } rows[] = {
      {"8 stray bytes", std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8)},
      // After the resync only 4 or 5 bytes are left: they wait for more.
      {"magic at the end of a piece", std::string("\x11\x22\x33\x44", 4)},
      {"5 left", std::string("\x11\x22\x33", 3)},
      // No whole magic in the first 16 bytes, its first 3 bytes at their end.
      {"magic cut between pieces", std::string(13, '\x55')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string f = testsupport::EspCounterFrame(42).bytes();
    const std::string stream = r.prefix + f;
    // Pieces of 8 so the magic starts in the middle of one.
    fakepcan::PushStream(rx, stream);
    // Whole 8-byte pieces: pad the tail like the device does.
    if (stream.size() % 8) fakepcan::PushRx(rx, kPcanMessageExtended, std::string(8 - stream.size() % 8, '\0'));
    Drain();
    EXPECT_EQ(Ring(), f);
    d->ReceiveBuffer().Clear();
    d->ReceiveBufferCleared();
  }
  EXPECT_GE(logs.count("TransmitReport Magic on pos="), 3);
  EXPECT_GE(logs.count("TransmitReport no Magic found"), 1);
}

TEST_F(CanEspTest, AValueCountAbove24ResyncsFromTheNextByte) {
  testsupport::EspFrame bad = testsupport::EspCounterFrame(1);
  bad.valueCount = 200;
  std::string badBytes = bad.bytes().substr(0, 16);
  const std::string good = testsupport::EspCounterFrame(2).bytes();
  fakepcan::PushStream(rx, badBytes + good);
  Drain();
  EXPECT_EQ(Ring(), good);
  EXPECT_TRUE(logs.has("ERROR: TCorvaItem.DoESPFrame: TransmitReport ValueCount=200 above 24"));
}

// The bus goes off with a frame half received: the frames whole before the
// outage stay, and the half frame costs only itself (no frame made of its
// start and the next frame's bytes); when the device sends its rest after
// all, it is whole.
TEST_F(CanEspTest, AFrameCutByABusOffCostsOnlyItself) {
  const std::string f1 = testsupport::EspDataFrame(0x06, {2.5, 3.5}).bytes();
  const std::string f2 = testsupport::EspDataFrame(0x06, {4.5, 5.5}).bytes();
  const std::string f3 = testsupport::EspCounterFrame(9).bytes();
  const struct {
    const char* name;
    size_t cut;
    bool restAfter;
    std::string expected;
  } rows[] = {
      {"cut inside the header", 8, false, f1 + f3},
      {"cut inside the values", 24, false, f1 + f3},
      {"its rest sent after the outage", 24, true, f1 + f2 + f3},
  };
  testsupport::ScopedFakeClock clk;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakepcan::PushStream(rx, f1 + f2.substr(0, r.cut));
    Drain();
    fakepcan::SetIdleStatus(kPcanErrBusOff);
    ASSERT_TRUE(Eventually([] { return TCorvaItem::Current()->IsThreadTerminated(); }));
    fakepcan::SetIdleStatus(kPcanErrQueueEmpty);
    clk->advance(TCorvaItem::kRestartIntervalMs);
    d->CheckDeviceClosed();  // the channel is tried again
    ASSERT_TRUE(Eventually([] { return !TCorvaItem::Current()->ReaderDown(); }));
    fakepcan::PushStream(rx, (r.restAfter ? f2.substr(r.cut) : std::string()) + f3);
    Drain();
    EXPECT_EQ(AnsiToHex(Ring()), AnsiToHex(r.expected));
    d->QuitError();
    d->ReceiveBuffer().Clear();
    d->ReceiveBufferCleared();
  }
}

// The same with the cut frame's pieces still in the adapter's queue when its
// read says bus-off: they come only after the restart, ahead of the device's
// later frames, and still cost only their frame (no header completed with
// the next frame's bytes: its values would be made up). The later frames
// come after the reader met the bus-off or were queued with the cut pieces;
// a second bus-off comes before the cut frame was settled.
TEST_F(CanEspTest, AFrameCutWithItsPiecesStillQueuedCostsOnlyItself) {
  const std::string f1 = testsupport::EspDataFrame(0x06, {2.5, 3.5}).bytes();
  const std::string f2 = testsupport::EspDataFrame(0x06, {4.5, 5.5}).bytes();
  const std::string f3 = testsupport::EspDataFrame(0x06, {6.5, 7.5}).bytes();
  const std::string f4 = testsupport::EspCounterFrame(9).bytes();
  testsupport::ScopedFakeClock clk;
  // The device's bytes; the bus going off with what is queued (an empty
  // text); the bus back and the channel tried again (none).
  auto play = [&](const std::optional<std::string>& step) {
    if (step && !step->empty()) {
      fakepcan::PushStream(rx, *step);
    } else if (step) {
      fakepcan::SetStatusAhead(kPcanErrBusOff);
      ASSERT_TRUE(Eventually([] { return TCorvaItem::Current()->IsThreadTerminated(); }));
    } else {
      fakepcan::SetStatusAhead(0);
      clk->advance(TCorvaItem::kRestartIntervalMs);
      d->CheckDeviceClosed();
      ASSERT_TRUE(Eventually([] { return !TCorvaItem::Current()->ReaderDown(); }));
    }
  };
  const std::optional<std::string> off = std::string(), back = std::nullopt;
  const struct {
    const char* name;
    std::vector<std::optional<std::string>> steps;
    std::string expected;
  } rows[] = {
      {"cut inside the header", {f1 + f2.substr(0, 8), off, f3 + f4, back}, f1 + f3 + f4},
      {"cut inside the values", {f1 + f2.substr(0, 24), off, f3 + f4, back}, f1 + f3 + f4},
      {"the later frames queued with the cut pieces", {off, f1 + f2.substr(0, 8), f3 + f4, back}, f1 + f3 + f4},
      {"its rest sent after the outage", {f1 + f2.substr(0, 24), off, f2.substr(24) + f3, back}, f1 + f2 + f3},
      {"a second bus-off before the cut frame was settled",
       {f1 + f2.substr(0, 8), off, f3.substr(0, 8), back, off, f4, back},
       f1 + f4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& step : r.steps) play(step);
    Drain();
    EXPECT_EQ(AnsiToHex(Ring()), AnsiToHex(r.expected));
    d->QuitError();
    d->ReceiveBuffer().Clear();
    d->ReceiveBufferCleared();
  }
}

TEST_F(CanEspTest, ToolsAnswersGoToTheToolsRingAndStatus255ClearsTheReceiveRing) {
  fakepcan::PushStream(rx, testsupport::EspDataFrame(0x06, {4.5}).bytes());
  Drain();
  ASSERT_GT(d->ReceiveBuffer().Amount(), 0u);
  fakepcan::PushStream(rx, testsupport::EspToolsRawFrame("ANSWER").bytes() + testsupport::EspDiscardedFrame().bytes());
  Drain();
  EXPECT_EQ(d->ToolsBuffer().PeekAnsiString(6), "ANSWER");
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 0u);
  EXPECT_TRUE(d->ReceiveBufferCleared());
  EXPECT_TRUE(logs.has("TCorvaItem.DoESPFrame TransmitReport BufferCleared ###"));
}

}  // namespace
}  // namespace cantest
