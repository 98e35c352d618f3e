// Opening, writing, reading and closing TQX_UsbDevice objects over the CDC
// device emulator: start and stop commands byte for byte, tools and
// streaming mode, ColdFire and ESP peers, shared and refused ports.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <functional>
#include <utility>

#include "core/frames/legacy_frame.h"
#include "platform/serial_port.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::UsbEmulator;
using usbtest::Bytes;
using testsupport::Eventually;

namespace {

UsbEmulator::Options ColdFire(bool multiUser = false) {
  UsbEmulator::Options o;
  o.personality = UsbEmulator::Personality::ColdFire;
  o.multiUser = multiUser;
  return o;
}

UsbEmulator::Options Esp(int firmware = 114) {
  UsbEmulator::Options o;
  o.personality = UsbEmulator::Personality::Esp;
  o.firmwareVersion = firmware;
  return o;
}

std::vector<std::string> CommandBytes(const UsbEmulator& e) {
  std::vector<std::string> out;
  for (const auto& c : e.commands()) out.push_back(c.bytes);
  return out;
}

class UsbConnection : public ::testing::Test {
 protected:
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;

  void TearDown() override {
    // Every test leaves the global list empty: no thread outlives its objects.
    EXPECT_EQ(TQX_UsbThreadList::Count(), 0);
  }
};

}  // namespace

TEST_F(UsbConnection, ColdFireStreamingStartsWithItsSlotAndStopsOnClose) {
  UsbEmulator dev(ColdFire(/*multiUser=*/true));
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usb->SetUserID(3);
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  EXPECT_TRUE(usb->PortIsOpened());
  EXPECT_TRUE(usb->HasCommandList());
  ASSERT_TRUE(dev.waitForCommand(Bytes({0xBE, 0x02}), 10000));
  EXPECT_EQ(dev.received().substr(0, 3), Bytes({0x02, 0xBE, 0x02}));

  // The device streams counter reports; they arrive as legacy frames.
  const std::string frame = testsupport::LegacyFrames({testsupport::LegacyReport(0x7016, Bytes({0, 0, 0, 1}))});
  EXPECT_EQ(usbtest::ReadRing(*usb, frame.size()), frame);
  EXPECT_EQ(usb->UserID(), 3);  // the slot the device reported
  EXPECT_TRUE(usb->MultiUSB());  // flag bit 5

  dev.clearCommands();
  EXPECT_TRUE(usb->ClosePort());
  ASSERT_TRUE(dev.waitForCommands(2, 10000));
  // The stop command always goes to the sender's slot.
  EXPECT_EQ(CommandBytes(dev), (std::vector<std::string>{Bytes({0x85, 0x2A}), Bytes({0x85, 0x60})}));
  EXPECT_FALSE(usb->PortIsOpened() && usb->ReceiveBuffer().Amount() == 0);
  EXPECT_EQ(usb->UsbThread(), nullptr);
  EXPECT_TRUE(logs.has("### Device opened "));
  EXPECT_TRUE(logs.has("### Device Closed "));
}

TEST_F(UsbConnection, ColdFireWithoutRequestedSlotSendsTheStartCommandAlone) {
  UsbEmulator dev(ColdFire());
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(dev.waitForCommands(1, 10000));
  EXPECT_EQ(dev.received().substr(0, 2), Bytes({0x01, 0xBE}));
  usb->ClosePort();
}

TEST_F(UsbConnection, ColdFireToolsModeWritesAndReadsOnTheCallersThread) {
  UsbEmulator dev(ColdFire());
  dev.setMemory(0x2000F614, Bytes({0x00, 0x00, 0x12, 0x34}));
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usb->SetContextTool(true);
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(dev.waitForCommand(Bytes({0x85, 0x10}), 10000));
  EXPECT_EQ(dev.received(), Bytes({0x02, 0x85, 0x10}));

  // A memory read: the command goes out at once, the answer comes back
  // through the tools ring when the caller reads.
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x40, 0x20, 0x00, 0xF6, 0x14, 0x04})));
  EXPECT_TRUE(dev.waitForCommand(Bytes({0x85, 0x40, 0x20, 0x00, 0xF6, 0x14, 0x04}), 10000));
  std::string answer;
  Eventually([&] {
    answer += usb->ToolsRead(4);
    return answer.size() >= 4;
  });
  EXPECT_EQ(answer, Bytes({0x00, 0x00, 0x12, 0x34}));

  dev.clearCommands();
  EXPECT_TRUE(usb->ClosePort());
  ASSERT_TRUE(dev.waitForCommands(2, 10000));
  EXPECT_EQ(CommandBytes(dev), (std::vector<std::string>{Bytes({0x85, 0x11}), Bytes({0x85, 0x60})}));
}

TEST_F(UsbConnection, EspStreamingReadsTheHardwareFeatureWord) {
  UsbEmulator dev(Esp());
  auto usb = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
  EXPECT_EQ(usb->PeerType(), ptESP);
  EXPECT_TRUE(usb->MultiUSB());
  EXPECT_EQ(usb->ReadTimeoutMs(), 100u);
  usb->SetUserID(2);
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(dev.waitForCommand(Bytes({0x85, 'E', 'i', 0x05}), 10000));
  // The request follows the start's version report, which names firmware
  // 114: its answer names its key, no version command follows it.
  EXPECT_EQ(dev.received(), Bytes({0x02, 0xBE, 0x01, 0x04, 0x85, 'E', 'i', 0x05}));
  EXPECT_TRUE(Eventually([&] { return usb->HardFeature32() == dev.options().hardFeature; }));
  EXPECT_EQ(usb->UserID(), 2);

  dev.clearCommands();
  EXPECT_TRUE(usb->ClosePort());
  ASSERT_TRUE(dev.waitForCommands(2, 10000));
  EXPECT_EQ(CommandBytes(dev), (std::vector<std::string>{Bytes({0x85, 0x29}), Bytes({0x85, 0x60})}));
}

TEST_F(UsbConnection, EspToolsModeSendsToolsStartAfterTheStreamStart) {
  testsupport::ScopedFakeClock clock;  // the pauses are measured on the host, exactly
  UsbEmulator dev(Esp());
  auto usb = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
  usbtest::CommandWrites writes(*usb);
  usb->SetContextTool(true);
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  // Tools mode writes on the caller's thread: the open itself sends the
  // hard-feature request, not the caller's first read. The version command
  // that marks the end of its answers follows it after the pause the device
  // needs after a command.
  const auto c = writes.items();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].bytes, Bytes({0xBE}));
  EXPECT_EQ(c[1].bytes, Bytes({0x85, 0x10}));
  EXPECT_GE(c[1].ticks - c[0].ticks, 100u);
  EXPECT_EQ(c[2].bytes, Bytes({0x85, 'E', 'i', 0x05}));
  EXPECT_EQ(c[3].bytes, Bytes({0x01}));
  EXPECT_GE(c[3].ticks - c[2].ticks, 5u);
  EXPECT_TRUE(Eventually([&] {
    usb->ToolsRead(1);  // tools mode: reading pulls from the port
    return usb->HardFeature32() == dev.options().hardFeature;
  }));
  usb->ClosePort();
}

// A hard-feature request the device does not answer ends after its
// time-out, counted from when it went out: the log says so once, and a
// store read goes again (while the request waits, a store answer would be
// no tools answer). At firmware 114 its answer names its key: one that
// comes late is the word, never a store answer.
TEST_F(UsbConnection, AnUnansweredHardFeatureRequestEndsAfterItsTimeOut) {
  using How = testsupport::EspStore::HardFeatureAnswer;
  const struct {
    const char* name;
    How how;
    uint32_t word;  // the device's word afterwards
  } rows[] = {{"never answered", How::Never, 0}, {"answered late", How::UntilReleased, 0x00001234}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    usbtest::DeviceLogs caseLogs;
    testsupport::ScopedFakeClock clock;
    UsbEmulator dev(Esp());
    dev.setStoreInt(3, 0x11223344);
    dev.setNextHardFeatureAnswer(row.how);
    auto usb = usbtest::MakeUsbDevice(dev, caseLogs.id(), "ZEB2_Esp");
    usbtest::CommandWrites writes(*usb);
    usb->SetHardFeatureTimeoutMs(500);
    usb->SetContextTool(true);  // written on this thread, read when it reads
    std::string error;
    ASSERT_TRUE(usb->OpenPort(error)) << error;
    // The open sends the request (tools mode writes on this thread); its
    // time-out runs from its write.
    const auto w = writes.items();
    ASSERT_GE(w.size(), 3u);
    ASSERT_EQ(w[2].bytes, Bytes({0x85, 'E', 'i', 0x05}));
    ASSERT_TRUE(usb->ReadHardFeatureRequested());
    clock->advance(499 - (GetTicks() - w[2].ticks));
    EXPECT_TRUE(usb->ReadHardFeatureRequested());
    clock->advance(1);
    EXPECT_FALSE(usb->ReadHardFeatureRequested());
    EXPECT_FALSE(usb->ReadHardFeatureRequested());
    EXPECT_EQ(caseLogs.count("WARN:  QX_UsbThread.RequestHardFeature: no answer within 500 ms -> request ended"), 1);

    ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 'E', 'i', 0x03})));
    std::string answer;
    EXPECT_TRUE(Eventually([&] {
      // Let go once the device holds it (it may not have taken it yet).
      if (row.how == How::UntilReleased) dev.releaseHardFeatureAnswer();
      answer += usb->ToolsRead(4);
      return answer.size() >= 4;
    }));
    EXPECT_EQ(answer, Bytes({0x44, 0x33, 0x22, 0x11}));
    EXPECT_TRUE(Eventually([&] {
      usb->ToolsRead(0);
      return usb->HardFeature32() == row.word;
    }));
    usb->ClosePort();
    EXPECT_EQ(usb->ToolsBuffer().Amount(), 0u);
  }
}

// A request that waits in the queue (the port thread held) has its whole
// time-out from when it is written, not from when it was made: also when
// the thread is held longer than the time-out, the request has not begun
// (and cannot end) before it went out.
TEST_F(UsbConnection, TheHardFeatureTimeOutCountsFromTheWrite) {
  for (const uint32_t heldMs : {400u, 2400u}) {
    SCOPED_TRACE(heldMs);
    usbtest::DeviceLogs caseLogs;
    testsupport::ScopedFakeClock clock;
    UsbEmulator dev(Esp());
    dev.setNextHardFeatureAnswer(testsupport::EspStore::HardFeatureAnswer::Never);
    const std::string request = Bytes({0x85, 'E', 'i', 0x05});
    auto usb = usbtest::MakeUsbDevice(dev, caseLogs.id(), "ZEB2_Esp");
    usbtest::CommandWrites writes(*usb);
    // The thread is held after the cycle that wrote the start command, before
    // it can write the request queued behind it; a cycle ends after all that
    // its write did.
    std::atomic<bool> hold{true}, held{false}, cycledAfterRequest{false};
    usb->SetPortCycleHook([&] {
      for (const auto& i : writes.items())
        if (i.bytes == request) cycledAfterRequest = true;
      if (!hold || writes.items().empty()) return;
      held = true;
      Eventually([&] { return !hold; }, 60000);
    });
    usb->SetHardFeatureTimeoutMs(500);
    std::string error;
    ASSERT_TRUE(usb->OpenPort(error)) << error;
    ASSERT_TRUE(Eventually([&] { return held.load(); }));
    ASSERT_EQ(writes.items().size(), 1u);  // the start command only
    clock->advance(heldMs);
    EXPECT_TRUE(usb->ReadHardFeatureRequested());
    hold = false;
    ASSERT_TRUE(Eventually([&] { return cycledAfterRequest.load(); }));
    const auto w = writes.items();
    EXPECT_TRUE(std::any_of(w.begin(), w.end(), [&](const auto& i) { return i.bytes == request; }));
    clock->advance(499);
    EXPECT_TRUE(usb->ReadHardFeatureRequested());
    clock->advance(1);
    EXPECT_FALSE(usb->ReadHardFeatureRequested());
    EXPECT_EQ(caseLogs.count("QX_UsbThread.RequestHardFeature: no answer within 500 ms -> request ended"), 1);
    usb->ClosePort();
  }
}

TEST_F(UsbConnection, TheFirstVersionCommandToAnEspDeviceIsNotSent) {
  UsbEmulator dev(Esp());
  auto usb = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(dev.waitForCommand(Bytes({0x85, 'E', 'i', 0x05}), 10000));
  EXPECT_TRUE(usb->DeviceWrite(Bytes({0x01})));
  EXPECT_TRUE(usb->DeviceWrite(Bytes({0x01})));
  ASSERT_TRUE(dev.waitForCommand(Bytes({0x01}), 10000));
  EXPECT_EQ(dev.countCommand(Bytes({0x01})), 1);
  EXPECT_TRUE(logs.has("TQX_UsbDevice.CDCWrite(01): ignore first version command"));
  usb->ClosePort();
  EXPECT_EQ(dev.countCommand(Bytes({0x01})), 1);
}

TEST_F(UsbConnection, ToolsModeIsRefusedWhileAnotherPortIsOpen) {
  UsbEmulator a(ColdFire()), b(ColdFire());
  a.setQuiet(true);
  auto streaming = usbtest::MakeUsbDevice(a, logs.id());
  std::string error;
  ASSERT_TRUE(streaming->OpenPort(error)) << error;

  auto tools = usbtest::MakeUsbDevice(b, logs.id(), "2222");
  tools->SetContextTool(true);
  EXPECT_FALSE(tools->OpenPort(error));
  EXPECT_EQ(tools->ErrorCode(), QX_DLL_internalError);
  EXPECT_EQ(error, "No other USB connection allowed");
  EXPECT_TRUE(b.commands().empty());
  streaming->ClosePort();
}

TEST_F(UsbConnection, ASecondSingleUserObjectIsRefused) {
  UsbEmulator dev(ColdFire());
  auto first = usbtest::MakeUsbDevice(dev, logs.id());
  auto second = std::make_shared<TQX_UsbDevice>(logs.id(), 1, nullptr, false, *first);
  std::string error;
  ASSERT_TRUE(first->OpenPort(error)) << error;
  EXPECT_FALSE(second->OpenPort(error));
  EXPECT_EQ(second->ErrorCode(), QX_TooManyUser);
  EXPECT_EQ(error, "Error open Q+X device \"Lab3\": USB device is already in use");
  EXPECT_TRUE(logs.has("TQX_UsbDevice.CDCOpen Thread=nil -> TooManyUser"));
  EXPECT_FALSE(second->PortIsOpened());
  // The refused object leaves the open one alone.
  second.reset();
  EXPECT_NE(first->UsbThread(), nullptr);
  first->ClosePort();
}

TEST_F(UsbConnection, APortHeldByAnotherOpenFileIsInUse) {
  UsbEmulator dev(ColdFire());
  platform::SerialPort other;
  platform::IoError err;
  ASSERT_TRUE(other.open(dev.path(), err)) << err.text;
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  std::string error;
  EXPECT_FALSE(usb->OpenPort(error));
  EXPECT_EQ(usb->ErrorCode(), QX_System_Err);
  EXPECT_EQ(error, "Error open Q+X device \"Lab3\": USB device is already in use");
  // The open's own error number stays behind the text (EBUSY from the
  // exclusive tty, or EWOULDBLOCK from the lock).
  const uint32_t sys = usb->SystemLastError();
  EXPECT_TRUE(sys == static_cast<uint32_t>(EBUSY) || sys == static_cast<uint32_t>(EWOULDBLOCK)) << sys;
  EXPECT_EQ(usb->UsbThread(), nullptr);
  other.close();
  usb->QuitError();
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  usb->ClosePort();
}

TEST_F(UsbConnection, AMissingPortGivesTheSystemsErrorOnce) {
  auto usb = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_CDC, "/nonexistent/trelvor-port",
                                             testsupport::kTestUsbIds.SharedVid, testsupport::kTestUsbIds.SharedCdcPid,
                                             "");
  std::string error;
  EXPECT_FALSE(usb->OpenPort(error));
  EXPECT_EQ(usb->ErrorCode(), QX_System_Err);
  EXPECT_EQ(usb->SystemLastError(), 2u);
  EXPECT_EQ(error.rfind("Error open Q+X device \"USB: /nonexistent/trelvor-port\": (2)=", 0), 0u) << error;
  EXPECT_EQ(logs.count("TQX_UsbThread.Open_Windows Error open Q+X device"), 1);
  EXPECT_EQ(logs.count("TQX_UsbThread.Create open failed -> terminate"), 1);
  EXPECT_FALSE(usb->PortIsOpened());
}

TEST_F(UsbConnection, CommandsLongerThanOneLengthByteAreRefused) {
  UsbEmulator dev(ColdFire());
  dev.setQuiet(true);
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usb->SetContextTool(true);
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  EXPECT_FALSE(usb->DeviceWrite(std::string(256, '\x85')));
  EXPECT_EQ(usb->ErrorCode(), QX_Err_BadFormat);
  EXPECT_EQ(usb->ErrorMessage(), "CMD too long (256)");
  usb->QuitError();
  EXPECT_TRUE(usb->DeviceWrite(std::string(1, '\x85') + std::string(254, 'x')));
  usb->ClosePort();
}

namespace {

// Runs a hook right after the port thread opened the port (the thread clears
// the owner's error state then), before the start command goes out.
class HookedUsbDevice : public TQX_UsbDevice {
 public:
  using TQX_UsbDevice::TQX_UsbDevice;
  std::function<void()> afterOpen;
  void QuitError() override {
    TQX_UsbDevice::QuitError();
    if (auto hook = std::exchange(afterOpen, nullptr)) hook();
  }
};

}  // namespace

// A start command that cannot be written leaves nothing open behind a port
// that counts as closed: no thread in the list, and a later open works.
TEST_F(UsbConnection, AFailedStartCommandClosesWhatWasOpened) {
  UsbEmulator dev(ColdFire());
  auto usb = std::make_shared<HookedUsbDevice>(logs.id(), 0, nullptr, false, QX_CDC, dev.path(),
                                               testsupport::kTestUsbIds.SharedVid,
                                               testsupport::kTestUsbIds.SharedCdcPid, "1A2B_Lab3");
  usb->SetContextTool(true);  // the start command goes out at once
  usb->afterOpen = [&] { dev.unplug(); };
  std::string error;
  EXPECT_FALSE(usb->OpenPort(error));
  EXPECT_EQ(error, "Can not write to device");
  EXPECT_NE(usb->ErrorCode(), QX_No_Err);
  EXPECT_FALSE(usb->PortIsOpened());
  EXPECT_EQ(usb->UsbThread(), nullptr);
  EXPECT_EQ(TQX_UsbThreadList::Count(), 0);

  dev.plug();
  usb->QuitError();
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  EXPECT_TRUE(dev.waitForCommand(Bytes({0x85, 0x10}), 10000));
  usb->ClosePort();
}

// Two devices may carry the same nickname; a port is shared only by objects
// of the same device (path), never by name.
TEST_F(UsbConnection, DevicesWithTheSameNicknameKeepTheirOwnPorts) {
  UsbEmulator::Options o = ColdFire();
  o.linkName = "first";
  UsbEmulator first(o);
  o.linkName = "second";
  o.serialNumber = 0x22222222;
  UsbEmulator second(o);
  auto a = usbtest::MakeUsbDevice(first, logs.id(), "1111_Lab");
  auto b = usbtest::MakeUsbDevice(second, logs.id(), "2222_Lab");
  ASSERT_EQ(a->PortDisplayName(), b->PortDisplayName());
  std::string error;
  ASSERT_TRUE(a->OpenPort(error)) << error;
  ASSERT_TRUE(b->OpenPort(error)) << error;
  EXPECT_NE(a->UsbThread(), b->UsbThread());
  EXPECT_EQ(TQX_UsbThreadList::Count(), 2);
  EXPECT_TRUE(first.waitForCommand(Bytes({0xBE}), 10000));
  EXPECT_TRUE(second.waitForCommand(Bytes({0xBE}), 10000));
  b->ClosePort();
  a->ClosePort();
}
