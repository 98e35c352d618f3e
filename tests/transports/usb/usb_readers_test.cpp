// The port thread's readers against what a device can send: split and
// damaged CDC block headers, the flags of a block, the device's refusal,
// stream commands, and ESP frames cut by reads, garbage and status frames.
#include <gtest/gtest.h>

#include "core/byte_string.h"
#include "core/frames/legacy_frame.h"
#include "tests/support/frame_builders.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::CdcBlock;
using testsupport::LegacyFrames;
using testsupport::LegacyReport;
using testsupport::UsbEmulator;
using usbtest::Bytes;
using testsupport::Eventually;

namespace {

UsbEmulator::Options Quiet(UsbEmulator::Personality p, int firmware = 70) {
  UsbEmulator::Options o;
  o.personality = p;
  o.dataIntervalMs = 0;
  o.firmwareVersion = firmware;
  return o;
}

std::string ReportFrame(uint8_t n) { return LegacyFrames({LegacyReport(0x7016, Bytes({0, 0, 0, n}))}); }

// A block of slot 1 as the single-user device sends it.
CdcBlock Block(const std::string& payload, uint32_t position = 0x100) {
  CdcBlock b(256, payload);
  b.forUser(1, position);
  b.pointerB = b.pointerA;
  return b;
}

class CdcReader : public ::testing::Test {
 protected:
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
  UsbEmulator dev{Quiet(UsbEmulator::Personality::ColdFire)};
  std::shared_ptr<TQX_UsbDevice> usb = usbtest::MakeUsbDevice(dev, logs.id());

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(usb->OpenPort(error)) << error;
    ASSERT_TRUE(dev.waitForCommands(1, 10000));
    // The first block binds the object to slot 1.
    dev.sendBlock(Block(ReportFrame(1)));
    ASSERT_EQ(usbtest::ReadRing(*usb, ReportFrame(1).size()), ReportFrame(1));
    ASSERT_EQ(usb->UserID(), 1);
  }
  void TearDown() override {
    usb.reset();
    EXPECT_EQ(TQX_UsbThreadList::Count(), 0);
  }
};

}  // namespace

TEST_F(CdcReader, AHeaderInTwoPiecesWithinTheReadTimeoutIsOneBlock) {
  const std::string wire = Block(ReportFrame(2)).bytes();
  // Two writes; the reader may see them apart or together, never as two blocks.
  dev.sendRaw(wire.substr(0, 16));
  dev.sendRaw(wire.substr(16));
  EXPECT_EQ(usbtest::ReadRing(*usb, ReportFrame(2).size()), ReportFrame(2));
  EXPECT_FALSE(logs.has("not enough bytes"));
}

// A header cut short (the rest never comes within the read time-out) is
// dropped; the next good block brings the frames-lost message first.
TEST_F(CdcReader, AShortHeaderIsReportedBeforeTheNextBlocksData) {
  dev.sendRaw(Block(ReportFrame(9)).bytes().substr(0, 20));
  // The short header was read and dropped before the next block comes.
  ASSERT_TRUE(Eventually([&] { return logs.has("### ReadCDCBlock: not enough bytes! requested=32, received=20"); }));
  dev.sendBlock(Block(ReportFrame(2)));
  const std::string lost = BuildFramesLostFrame();
  EXPECT_EQ(lost.substr(0, 5), Bytes({0x00, 0x26, 0x7F, 0x21, 0x52}));
  EXPECT_EQ(lost.substr(lost.size() - 3), Bytes({0x74, 0xB5, 0xBF}));
  EXPECT_EQ(usbtest::ReadRing(*usb, lost.size() + ReportFrame(2).size()), lost + ReportFrame(2));
  EXPECT_TRUE(logs.has("### ReadCDCBlock: not enough bytes! requested=32, received=20, BlockData="));
  // Told once: the blocks after it come as they are.
  dev.sendBlock(Block(ReportFrame(3), 0x200));
  dev.sendBlock(Block(ReportFrame(4), 0x300));
  EXPECT_EQ(usbtest::ReadRing(*usb, 2 * ReportFrame(3).size()), ReportFrame(3) + ReportFrame(4));
  EXPECT_EQ(usb->ReceiveBuffer().Amount(), 0u);
}

// A block with the discard flag: the device dropped its buffer, and what the
// ring still holds unread goes with it.
TEST_F(CdcReader, TheDiscardFlagClearsWhatIsStillUnread) {
  dev.sendBlock(Block(ReportFrame(0x31), 0x200));
  ASSERT_TRUE(Eventually([&] { return usb->ReceiveBuffer().Amount() == ReportFrame(0x31).size(); }));
  CdcBlock cleared = Block(ReportFrame(0x32), 0x300);
  cleared.setDiscarded();
  dev.sendBlock(cleared);
  ASSERT_TRUE(Eventually([&] { return logs.has("ReadCDCBlock: BufferCleared"); }));
  EXPECT_TRUE(usb->ReceiveBufferCleared());
  EXPECT_EQ(usbtest::ReadRing(*usb, ReportFrame(0x32).size()), ReportFrame(0x32));
  EXPECT_EQ(usb->ReceiveBuffer().Amount(), 0u);
}

// A header announcing more than the 1024-byte block buffer, or a payload
// outside its buffer, is a bad header: nothing after it is read as its body.
TEST_F(CdcReader, BadHeadersAreRefusedWithoutReadingABody) {
  struct {
    const char* what;
    CdcBlock block;
  } cases[] = {
      {"buffer over 1024", [] {
         CdcBlock b = Block(ReportFrame(3));
         b.bufferSize = 2048;
         return b;
       }()},
      {"count past the buffer", [] {
         CdcBlock b = Block(ReportFrame(3));
         b.byteCount = 0xFFFFFFFFu;
         b.offset = 1;
         return b;
       }()},
      {"magic", [] {
         CdcBlock b = Block(ReportFrame(3));
         b.magic = 0xBFBFBFBE;
         return b;
       }()},
  };
  uint8_t n = 10;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev.sendRaw(c.block.header());
    const int refused = n - 9;
    ASSERT_TRUE(Eventually([&] { return logs.count("ReadCDCBlock: CDC-Header-Block has bad format") == refused; }));
    dev.sendBlock(Block(ReportFrame(n)));
    const std::string lost = BuildFramesLostFrame();
    EXPECT_EQ(usbtest::ReadRing(*usb, lost.size() + ReportFrame(n).size()), lost + ReportFrame(n));
    ++n;
  }
  EXPECT_EQ(logs.count("ReadCDCBlock: CDC-Header-Block has bad format"), 3);
  EXPECT_TRUE(usb->UsbThread() && !usb->UsbThread()->Terminated());
}

TEST_F(CdcReader, DataIsIgnoredAfterAStreamCommandUntilTheDeviceClearedItsBuffer) {
  dev.setCommandHandler([](UsbEmulator& e, const UsbEmulator::Command& c) {
    if (c.bytes != Bytes({0xC1})) return false;
    e.sendBlock(Block(ReportFrame(0x21), 0x200));      // still the old stream
    CdcBlock cleared = Block(ReportFrame(0x22), 0x300);  // the device dropped its buffer
    cleared.setDiscarded();
    e.sendBlock(cleared);
    e.sendBlock(Block(ReportFrame(0x23), 0x400));
    return true;
  });
  usb->ReceiveBufferCleared();
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0xC1})));
  ASSERT_TRUE(Eventually([&] { return usb->ReceiveBuffer().Amount() >= 2 * ReportFrame(0x22).size(); }));
  // The consumer learns of the dropped data first; the ring hands out
  // nothing until it has.
  EXPECT_TRUE(usb->ReceiveBufferCleared());
  EXPECT_EQ(usbtest::ReadRing(*usb, 2 * ReportFrame(0x22).size()), ReportFrame(0x22) + ReportFrame(0x23));
  EXPECT_TRUE(logs.has("QX_UsbThread.SendCommandIntern: IgnoreDataUntilStreamInterrupted[1]"));
  EXPECT_TRUE(logs.has("### ReadCDCBlock.IgnoreDataUntilStreamInterrupted[1] (" +
                       std::to_string(ReportFrame(0x21).size()) + "): " + AnsiToHex(ReportFrame(0x21))));
  EXPECT_TRUE(logs.has("ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted[1]"));
}

TEST_F(CdcReader, ToolsAndStartCommandsDoNotStartIgnoringData) {
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x42, 0x01})));
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0xBE})));
  ASSERT_TRUE(dev.waitForCommand(Bytes({0xBE}), 10000));
  dev.sendBlock(Block(ReportFrame(5), 0x500));
  EXPECT_EQ(usbtest::ReadRing(*usb, ReportFrame(5).size()), ReportFrame(5));
}

TEST_F(CdcReader, FlagBitsOfABlock) {
  CdcBlock b = Block(ReportFrame(6), 0x600);
  b.setChannelValue(0x000123);  // Flags $00012304
  ASSERT_EQ(b.flags, 0x00012304u);
  b.setMultiUser();
  b.setRepeatAddress(0x30012345);
  dev.sendBlock(b);
  const std::string value = Bytes({0x00, 0x07, 0x70, 0x21, 0x00, 0x01, 0x23, 0x44, 0xBF});
  EXPECT_EQ(BuildValueFrame(0x000123), value);
  EXPECT_EQ(usbtest::ReadRing(*usb, value.size() + ReportFrame(6).size()), value + ReportFrame(6));
  EXPECT_TRUE(usb->MultiUSB());
  EXPECT_EQ(usb->PeerRepeatAddr(), 0x30012345u & 0x300FFFFFu);
  EXPECT_TRUE(logs.has("### ReadCDCBlock ChannelSelectionData added: " + AnsiToHex(value)));
}

TEST_F(CdcReader, TheDevicesRefusalMarksTheObject) {
  const std::string refusal = LegacyFrames({Bytes({0x7F, 0xFA}) + "Too Many Users!"});
  ASSERT_EQ(refusal.size(), 21u);
  dev.sendBlock(Block(refusal, 0x700));
  EXPECT_EQ(usbtest::ReadRing(*usb, refusal.size()), refusal);
  EXPECT_TRUE(usb->TooManyUsers());

  // The long form carries the connected users, which stay out of the ring.
  std::string users(16, '\0');
  users[0] = 1;
  users[4] = 2;
  dev.sendBlock(Block(refusal + users, 0x800));
  EXPECT_EQ(usbtest::ReadRing(*usb, refusal.size()), refusal);
  EXPECT_TRUE(Eventually([&] { return !usb->UserConnected().empty(); }));
  EXPECT_TRUE(logs.has("ReadCDCBlock: Too Many Users connected=" + AnsiToHex(users)));
  EXPECT_EQ(usb->ReceiveBuffer().Amount(), 0u);
}

// A block with both pointers 0 belongs to no user: it goes to the first
// object still waiting for its slot, and without one it is dropped.
TEST_F(CdcReader, ABlockOfNoUserWithoutAWaitingObjectIsDropped) {
  CdcBlock none(256, ReportFrame(7));
  dev.sendBlock(none);
  dev.sendBlock(Block(ReportFrame(8), 0x900));
  EXPECT_EQ(usbtest::ReadRing(*usb, ReportFrame(8).size()), ReportFrame(8));
  EXPECT_TRUE(logs.has("TQX_UsbThread.ReadCDCBlock userid = $FF, aber in FNewDevices NICHT gefunden"));
  EXPECT_TRUE(logs.has("ReadCDCBlock: ignore invalid data "));
}

// ---- The end of the thread ----------------------------------------------------------

TEST(CdcReaderEnd, AQuietPortEndsTheThreadWithTheBanner) {
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
  UsbEmulator dev(Quiet(UsbEmulator::Personality::ColdFire));
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usb->SetReadTimeoutMs(20);  // six empty reads in ~120 ms
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  auto thread = usb->UsbThread();
  ASSERT_TRUE(thread);
  ASSERT_TRUE(Eventually([&] { return thread->Terminated(); }));
  EXPECT_EQ(thread->LastError(), TQX_UsbThread::kErrTimeout);
  EXPECT_EQ(logs.count("ReadCDCBlock: timeout count ="), 5);
  EXPECT_TRUE(logs.has("ReadCDCBlock: timeout count =5 -> ignore"));
  EXPECT_TRUE(logs.has("ERROR: QX_UsbThread: ReadCDCBlock: nothing received, terminate Thread"));
  // The thread marks its end, then writes the banner.
  EXPECT_TRUE(Eventually([&] { return logs.has("ERROR: " + std::string(kLogTerminatedText), 1); }));
  thread.reset();

  // The device never sent measurement data: the object says so and lets go.
  EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_EQ(usb->ErrorCode(), QX_HardwareFault);
  EXPECT_EQ(usb->ErrorMessage(), "UsbDevice does not send measurement data: Please check measurement hardware!");
  EXPECT_EQ(usb->UsbThread(), nullptr);
  EXPECT_EQ(TQX_UsbThreadList::Count(), 0);
  usb->ClosePort();
}

TEST(CdcReaderEnd, AnUnpluggedDeviceEndsTheThreadWithTheLinkError) {
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
  UsbEmulator dev(Quiet(UsbEmulator::Personality::ColdFire));
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  dev.sendBlock(Block(ReportFrame(1)));
  ASSERT_EQ(usbtest::ReadRing(*usb, ReportFrame(1).size()), ReportFrame(1));
  usb->SetReceivedSec(5);  // a measurement source counted data
  // The open's start command gone out: the cable is pulled under a read.
  ASSERT_TRUE(dev.waitForCommand(Bytes({0xBE}), 10000));
  dev.unplug();
  ASSERT_TRUE(Eventually([&] { return usb->UsbThread()->Terminated(); }));
  EXPECT_TRUE(logs.has("### Reading from USB failed: (5)=")) << logs.text(0) << logs.text(1);
  EXPECT_TRUE(Eventually([&] { return logs.has(kLogTerminatedText, 1); }));
  // The loss is reported; the device being gone, the reopen waits for it
  // (recovery has tests of its own).
  EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_TRUE(logs.has("ERROR: CDCCheckThreadEnd UsbDevice: Data transfer interrupted. Please wait... (1) "
                       "ErrorCode=QX_Err_DataTransferInterrupted"));
  EXPECT_EQ(usb->ErrorCode(), QX_DeviceNotConnected);
  EXPECT_TRUE(usb->RecoverNeeded());
  EXPECT_FALSE(usb->PortIsOpened());
  EXPECT_EQ(TQX_UsbThreadList::Count(), 0);
  usb->ClosePort();
}

// ---- ESP ----------------------------------------------------------------------------------

namespace {

class EspReader : public ::testing::Test {
 protected:
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
  UsbEmulator dev{Quiet(UsbEmulator::Personality::Esp, 114)};
  std::shared_ptr<TQX_UsbDevice> usb = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
  std::string version;  // the version frame the device sent at the start

  void SetUp() override {
    usb->SetUserID(1);
    std::string error;
    ASSERT_TRUE(usb->OpenPort(error)) << error;
    ASSERT_TRUE(Eventually([&] { return usb->HardFeature32() == dev.options().hardFeature; }));
    // The version command after the request (its answer names no key while
    // the firmware is not known) answered too.
    ASSERT_TRUE(Eventually(
        [&] { return !usb->StoreAnswers().WindowOpen() && usb->StoreAnswers().VersionsOwed() == 0; }));
    ASSERT_TRUE(Eventually([&] { return usb->ReceiveBuffer().Amount() > 0; }));
    version = usb->ReceiveBuffer().ReadAnsiString(usb->ReceiveBuffer().Amount());
    ASSERT_EQ(version.substr(0, 4), "ZEB2");
  }
  void TearDown() override {
    usb.reset();
    EXPECT_EQ(TQX_UsbThreadList::Count(), 0);
  }
  // A frame for slot 1 carrying the buffer pointer the device is at.
  std::string Frame(testsupport::EspFrame f) {
    f.userSlot = 1;
    f.bufferPtr = usb->PeerRepeatAddr();
    return f.bytes();
  }
};

}  // namespace

TEST_F(EspReader, AFrameCutByTheReadTimeoutIsDeliveredOnceWhole) {
  const std::string f = Frame(testsupport::EspDataFrame(0x16, {1.0, 2.0}));
  dev.sendRaw(f.substr(0, 20));
  // The read timed out with the frame's first 20 bytes before the rest comes.
  ASSERT_TRUE(Eventually([&] { return logs.has("TQX_UsbThread.ReadESP: Too less bytes expected=32 read=20"); }));
  dev.sendRaw(f.substr(20));
  EXPECT_EQ(usbtest::ReadRing(*usb, f.size()), f);
  // Once: the next thing in the ring is the next frame.
  const std::string next = Frame(testsupport::EspDataFrame(0x16, {3.0}));
  dev.sendRaw(next);
  EXPECT_EQ(usbtest::ReadRing(*usb, next.size()), next);
  EXPECT_EQ(usb->ReceiveBuffer().Amount(), 0u);
}

TEST_F(EspReader, GarbageBeforeTheMagicIsSkippedAndReported) {
  const std::string f = Frame(testsupport::EspDataFrame(0x16, {1.0}));
  dev.sendRaw("xyz" + f);
  TESPFrame message;
  BuildESPMessageFrame(message, "Input data format error: Magic error in 78797A");
  const std::string m = ESPFrameToAnsi(message);
  EXPECT_EQ(usbtest::ReadRing(*usb, m.size() + f.size()), m + f);
  EXPECT_TRUE(logs.has("TQX_UsbThread.ReadESP: skip 3 bytes before magic -> "));
}

TEST_F(EspReader, ABufferPointerOffByOneIsOnlyAWarning) {
  testsupport::EspFrame f = testsupport::EspDataFrame(0x16, {3.0});
  f.userSlot = 1;
  f.bufferPtr = usb->PeerRepeatAddr() + 1;
  dev.sendRaw(f.bytes());
  EXPECT_EQ(usbtest::ReadRing(*usb, f.bytes().size()), f.bytes());
  EXPECT_TRUE(logs.has("WARN:  TQX_UsbThread.ReadESP BufferPtr[1]: expected=0x"));
}

TEST_F(EspReader, StatusFrame255ClearsTheRing) {
  const std::string a = Frame(testsupport::EspDataFrame(0x16, {1.0}));
  dev.sendRaw(a);
  ASSERT_TRUE(Eventually([&] { return usb->ReceiveBuffer().Amount() == a.size(); }));
  usb->ReceiveBufferCleared();
  testsupport::EspFrame cleared = testsupport::EspDiscardedFrame();
  cleared.userSlot = 1;
  cleared.bufferPtr = usb->PeerRepeatAddr();
  dev.sendRaw(cleared.bytes());
  EXPECT_TRUE(Eventually([&] { return usb->ReceiveBuffer().Amount() == 0; }));
  EXPECT_TRUE(usb->ReceiveBufferCleared());
  EXPECT_TRUE(logs.has("TQX_UsbThread.ReadESP TransmitReport BufferCleared ###"));
}

// The answer to a tools command goes to the tools ring.
TEST_F(EspReader, ToolsAnswersGoToTheToolsRing) {
  const std::string users = Bytes({0x85, 0x42, 0x01});
  // The answer made here: the handler runs on the device's thread.
  const std::string answer = Frame(testsupport::EspToolsRawFrame("abc"));
  dev.setCommandHandler([users, answer](UsbEmulator& d, const UsbEmulator::Command& c) {
    if (c.bytes != users) return false;
    d.sendRaw(answer);
    return true;
  });
  ASSERT_TRUE(usb->DeviceWrite(users));
  EXPECT_TRUE(Eventually([&] { return usb->ToolsBuffer().Amount() > 0; }));
  EXPECT_EQ(usb->ToolsBuffer().ReadAnsiString(usb->ToolsBuffer().Amount()).substr(0, 3), "abc");
  // Only the version report that marks its end went to the receive ring.
  ASSERT_TRUE(Eventually([&] { return usb->StoreAnswers().VersionsOwed() == 0; }));
  const std::string ring = usb->ReceiveBuffer().ReadAnsiString(usb->ReceiveBuffer().Amount());
  EXPECT_EQ(ring.find("abc"), std::string::npos);
}

// Older firmware answers the hardware-feature request with a 'q' frame.
TEST(EspReaderOld, TheHardwareFeatureAnswerOfOlderFirmwareGoesToEveryBoundObject) {
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
  UsbEmulator dev(Quiet(UsbEmulator::Personality::Esp, 108));
  auto usb = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(Eventually([&] { return usb->HardFeature32() == dev.options().hardFeature; }));
  EXPECT_TRUE(logs.has("TQX_UsbThread.ReadESP HardFeature Received 0x00001234"));
  EXPECT_EQ(usb->ToolsBuffer().Amount(), 0u);
  usb->ClosePort();
}

TEST(EspReaderOld, AHardwareFeatureAnswerTooShortLeavesTheWordUnknown) {
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
  UsbEmulator dev(Quiet(UsbEmulator::Personality::Esp, 108));
  dev.setCommandHandler([](UsbEmulator& e, const UsbEmulator::Command& c) {
    if (c.bytes != Bytes({0x85, 'E', 'i', 0x05})) return false;
    e.sendFrame(1, testsupport::EspToolsTextFrame(Bytes({0x34, 0x12})));
    return true;
  });
  auto usb = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(Eventually([&] { return logs.has("HardFeature answer too short: 3412"); }));
  EXPECT_EQ(usb->HardFeature32(), 0u);
  EXPECT_EQ(usb->ToolsBuffer().Amount(), 0u);
  // The request is over: a later "q" answer is a store read's.
  dev.setStoreInt(3, 0x12345678);
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 'E', 'i', 0x03})));
  ASSERT_TRUE(Eventually([&] { return usb->ToolsBuffer().Amount() >= 4; }));
  EXPECT_EQ(usb->ToolsBuffer().ReadAnsiString(4), Bytes({0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(usb->HardFeature32(), 0u);
  usb->ClosePort();
}
