// Link loss and recovery of TQX_UsbDevice: over the CDC emulator (unplug and
// plug, power cuts, a quiet device, shared ports) and the fake HID device.
// The waits of the recovery (its pauses, the 7000 ms reconnected watch, the
// ESP resume window) run on the fake clock; the devices and the port threads
// run in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_string.h"
#include "core/number_text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_hid_device.h"
#include "tests/support/frame_builders.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::CdcBlock;
using testsupport::FakeHidDevice;
using testsupport::LegacyFrames;
using testsupport::LegacyReport;
using testsupport::UsbEmulator;
using usbtest::Bytes;
using testsupport::Eventually;

namespace {

constexpr const char* kInterrupted =
    "ERROR: CDCCheckThreadEnd UsbDevice: Data transfer interrupted. Please wait... (";
constexpr const char* kNoData = "UsbDevice does not send measurement data: Please check measurement hardware!";

UsbEmulator::Options StreamingColdFire(int dataIntervalMs = 50, bool multiUser = false) {
  UsbEmulator::Options o;
  o.dataIntervalMs = dataIntervalMs;
  o.multiUser = multiUser;
  return o;
}

class UsbRecovery : public ::testing::Test {
 protected:
  testsupport::ScopedUsbIds ids;
  testsupport::ScopedFakeClock clock;
  usbtest::DeviceLogs logs;

  void TearDown() override { EXPECT_EQ(TQX_UsbThreadList::Count(), 0); }

  static void Open(TQX_UsbDevice& usb) {
    std::string error;
    ASSERT_TRUE(usb.OpenPort(error)) << error;
  }
  // Waits until the object's port thread has ended.
  static bool ThreadEnded(const TQX_UsbDevice& usb) {
    return Eventually([&] {
      auto t = usb.UsbThread();
      return !t || t->Terminated();
    });
  }
  // Waits until data from the device is in the ring, then empties it.
  static bool DataArrives(TQX_UsbDevice& usb) {
    const bool arrived = Eventually([&] { return usb.ReceiveBuffer().Amount() > 0; });
    usb.ReceiveBufferCleared();
    usb.ReceiveBuffer().ReadAnsiString(usb.ReceiveBuffer().Amount());
    return arrived;
  }
  // Waits for cond while the fake clock moves on (ESP commands are paced by it).
  bool Pump(const std::function<bool()>& cond) {
    return Eventually([&] {
      clock->advance(10);
      return cond();
    });
  }
  // The port thread's empty reads end it in real time (six read time-outs
  // for a ColdFire peer). Once usb has written one of starts, its port
  // thread waits at the end of a cycle until dev has sent something since,
  // so a device slow to take up its stream is never taken for a silent one;
  // the silence after that data is the device's own. Set up before opening.
  static void ReadOnOnceSent(TQX_UsbDevice& usb, const UsbEmulator& dev, std::vector<std::string> starts) {
    struct Owed {
      std::atomic<bool> owed{false};
      std::atomic<uint64_t> sentBefore{0};
    };
    auto state = std::make_shared<Owed>();
    usb.SetCommandWriteHook([state, &dev, starts](const std::string& framed) {
      if (std::find(starts.begin(), starts.end(), framed.substr(1)) == starts.end()) return;
      state->sentBefore = dev.bytesSent();
      state->owed = true;
    });
    usb.SetPortCycleHook([state, &dev] {
      if (!state->owed) return;
      Eventually([&] { return dev.bytesSent() > state->sentBefore; }, 60000);
      state->owed = false;
    });
  }
};

}  // namespace

// The not-connected state keeps the system error behind its own code.
TEST_F(UsbRecovery, TheDisconnectedErrorKeepsTheSystemErrorBehindItsCode) {
  UsbEmulator dev(StreamingColdFire());
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usb->SetDisconnectedError();
  EXPECT_EQ(usb->ErrorCode(), QX_DeviceNotConnected);
  EXPECT_EQ(usb->SystemLastError(), static_cast<uint32_t>(ENODEV));
  EXPECT_NE(usb->ErrorMessage().find(": (" + std::to_string(ENODEV) + ")="), std::string::npos) << usb->ErrorMessage();
}

// ---- Noticing the loss --------------------------------------------------------------------

// Pulled during streaming: the loss is reported once with its texts, the
// device is reported gone (once) while it is away, and when it is back the
// next check reopens it through the same path and asks it to go on.
TEST_F(UsbRecovery, UnplugDuringStreamingIsReportedOnceAndTheDeviceResumesWhenBack) {
  UsbEmulator dev(StreamingColdFire());
  usbtest::ScopedUsbPresence presence;
  presence.addCdc(dev);
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  // The reopened thread reads a quiet device until the test lets it stream.
  ReadOnOnceSent(*usb, dev, {Bytes({0x85, 'r', 0x34})});
  Open(*usb);
  ASSERT_TRUE(DataArrives(*usb));
  usb->SetReceivedSec(0x1234);  // a measurement source counted seconds

  dev.unplug();
  ASSERT_TRUE(ThreadEnded(*usb));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_EQ(logs.count(kInterrupted), 1);
  EXPECT_TRUE(logs.has(std::string(kInterrupted) + "1) ErrorCode=QX_Err_DataTransferInterrupted"));
  EXPECT_EQ(usb->ErrorCode(), QX_DeviceNotConnected);
  EXPECT_EQ(usb->ErrorMessage(), "Lab3: (19)=" + platform::SystemErrorText(ENODEV));
  EXPECT_EQ(logs.count("ERROR: ### Lab3: (19)="), 1);
  EXPECT_TRUE(usb->RecoverNeeded());
  EXPECT_EQ(usb->NoAnswerCounter(), 1);
  EXPECT_FALSE(usb->PortIsOpened());

  // The device's first block would end the reconnected state: it streams
  // again only once that state was seen.
  dev.setQuiet(true);
  dev.plug();
  dev.clearCommands();
  EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_FALSE(usb->RecoverNeeded());
  EXPECT_TRUE(usb->PortIsOpened());
  EXPECT_TRUE(logs.has("TQX_UsbDevice.RecoverFromUSBError: reopened USB:" + dev.path() + " #####################"));
  // Asked to go on from the seconds counted, byte for byte.
  ASSERT_TRUE(dev.waitForCommands(1, 10000));
  EXPECT_EQ(dev.received(), Bytes({0x03, 0x85, 'r', 0x34}));
  EXPECT_TRUE(usb->IsReconnected());
  dev.setQuiet(false);
  EXPECT_TRUE(DataArrives(*usb));
  EXPECT_TRUE(Eventually([&] { return !usb->IsReconnected(); }));
  EXPECT_EQ(usb->ErrorCode(), QX_No_Err);
  usb->ClosePort();
}

// A consumer reads on while the device is away, and every read retries the
// reopen. The log holds what one retry says once per outage, not once per
// read; the outage after the device came back is written again.
TEST_F(UsbRecovery, RetriesWhileTheDeviceIsAwayAreLoggedOncePerOutage) {
  UsbEmulator dev(StreamingColdFire());
  usbtest::ScopedUsbPresence presence;
  presence.addCdc(dev);
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  Open(*usb);
  usb->SetReceivedSec(0x1234);
  const std::string kFailed = "ERROR: TQX_UsbDevice.RecoverFromUSBError: failed to reopen USB:" + dev.path();
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(outage);
    ASSERT_TRUE(DataArrives(*usb));
    dev.unplug();
    ASSERT_TRUE(ThreadEnded(*usb));
    const size_t before = logs.text(0).size();
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(usb->CheckDeviceClosed());
      EXPECT_EQ(usb->ErrorCode(), QX_DeviceNotConnected);  // every read still hears it
      usb->QuitError();
    }
    EXPECT_TRUE(usb->RecoverNeeded());
    const std::string said = logs.text(0).substr(before);
    // The loss itself and its first retry; the 199 retries after it are silent.
    EXPECT_LT(std::count(said.begin(), said.end(), '\n'), 80) << said;
    EXPECT_EQ(logs.count(kFailed), 2 * outage);

    dev.plug();
    EXPECT_TRUE(usb->CheckDeviceClosed());
    EXPECT_TRUE(usb->PortIsOpened());
    EXPECT_EQ(logs.count("TQX_UsbDevice.RecoverFromUSBError: reopened USB:" + dev.path()), outage);
  }
  usb->ClosePort();
}

// Inside the tool nothing counts measurement seconds: a device that never
// sent data, and one that fell silent, are reported as a hardware fault and
// not reopened.
TEST_F(UsbRecovery, ADeviceThatSendsNoMeasurementDataIsAHardwareFault) {
  for (const bool sentData : {false, true}) {
    SCOPED_TRACE(sentData ? "fell silent" : "never sent data");
    usbtest::DeviceLogs log;
    UsbEmulator dev(StreamingColdFire(sentData ? 50 : 0));
    usbtest::ScopedUsbPresence presence;
    presence.addCdc(dev);
    auto usb = usbtest::MakeUsbDevice(dev, log.id());
    usb->SetReadTimeoutMs(50);  // six empty reads end the thread quickly
    if (sentData) ReadOnOnceSent(*usb, dev, {Bytes({0xBE})});
    Open(*usb);
    if (sentData) {
      ASSERT_TRUE(DataArrives(*usb));
      dev.setQuiet(true);
    }
    ASSERT_TRUE(ThreadEnded(*usb));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(usb->CheckDeviceClosed());
    EXPECT_EQ(usb->ErrorCode(), QX_HardwareFault);
    EXPECT_EQ(usb->ErrorMessage(), kNoData);
    EXPECT_EQ(log.count(std::string(kNoData) + " -> no recover"), 1);
    EXPECT_FALSE(log.has("RecoverFromUSBError"));
    EXPECT_FALSE(usb->RecoverNeeded());
    EXPECT_EQ(usb->UsbThread(), nullptr);
    EXPECT_EQ(presence.walks(), 0);
    // The device was told to stop, and nothing was started again.
    ASSERT_TRUE(dev.waitForCommand(Bytes({0x85, 0x60}), 10000));
    EXPECT_EQ(dev.countCommand(Bytes({0x85, 0x60})), 1);
    EXPECT_EQ(dev.countCommand(Bytes({0xBE})), 1);
    EXPECT_EQ(dev.commands().size(), 2u);
    usb->ClosePort();
  }
}

// An outage counts its attempts; data between two losses starts a new one.
TEST_F(UsbRecovery, OutagesCountTheirAttempts) {
  UsbEmulator dev(StreamingColdFire());
  usbtest::ScopedUsbPresence presence;
  presence.addCdc(dev);
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usb->SetReadTimeoutMs(50);  // a quiet device ends the thread quickly
  // The fresh start of attempt 2 makes the device talk again, however late
  // this test gets to run; after a start, the port thread reads on until
  // the device has sent.
  dev.setCommandHandler([](UsbEmulator& e, const UsbEmulator::Command& cmd) {
    if (cmd.bytes == Bytes({0xBE, 0x00})) e.setQuiet(false);
    return false;
  });
  ReadOnOnceSent(*usb, dev, {Bytes({0xBE}), Bytes({0xBE, 0x00})});
  Open(*usb);
  ASSERT_TRUE(DataArrives(*usb));
  usb->SetReceivedSec(5);

  // The device goes quiet: the thread ends, the port is reopened at once.
  dev.setQuiet(true);
  ASSERT_TRUE(ThreadEnded(*usb));
  EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_EQ(usb->NoAnswerCounter(), 1);
  EXPECT_EQ(usb->ErrorCode(), QX_Err_DataTransferInterrupted);
  EXPECT_TRUE(logs.has("TQX_UsbDevice.RecoverFromUSBError: QX_Err_DataTransferInterrupted reassigned"));
  EXPECT_TRUE(dev.waitForCommand(Bytes({0x85, 'r', 0x05}), 10000));

  // No data since: the same outage, attempt 2. The reopen before did not
  // take, so this one starts the stream afresh and reports the lost data.
  ASSERT_TRUE(ThreadEnded(*usb));
  EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_EQ(usb->NoAnswerCounter(), 2);
  EXPECT_TRUE(logs.has(std::string(kInterrupted) + "2) ErrorCode=QX_Err_DataTransferInterrupted"));
  EXPECT_EQ(usb->ErrorCode(), QX_Err_Reconnected);
  EXPECT_EQ(usb->ErrorMessage(), "Data lost! Data transfer restarted");
  EXPECT_TRUE(dev.waitForCommand(Bytes({0xBE, 0x00}), 10000));

  // Data, then the next loss: a new outage.
  usb->QuitError();
  ASSERT_TRUE(DataArrives(*usb));
  dev.setQuiet(true);
  ASSERT_TRUE(ThreadEnded(*usb));
  EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_EQ(usb->NoAnswerCounter(), 1);
  EXPECT_EQ(logs.count(std::string(kInterrupted) + "1) ErrorCode=QX_Err_DataTransferInterrupted"), 2);
  usb->ClosePort();
}

// ---- Resuming from the last buffer address -------------------------------------------------

// The device's blocks carry the address its stream stands at (flag bit 3);
// after a reopen it is asked to go on from there, and its first block shows
// that it did.
TEST_F(UsbRecovery, TheDeviceIsAskedToRepeatFromTheLastBufferAddress) {
  struct Case {
    const char* name;
    int firmware;
    bool multiUser;
    uint8_t slot;  // asked for at open
    std::string wire;
  };
  const Case cases[] = {
      {"fw 70, slot 2", 70, true, 2, Bytes({0x02, 0x85, 0x29, 0x06, 0x85, 'u', 0x00, 0x01, 0x23, 0x45})},
      {"fw 70, single user", 70, false, 255, Bytes({0x06, 0x85, 't', 0x00, 0x01, 0x23, 0x45})},
      {"fw 50", 50, false, 255, Bytes({0x06, 0x85, 's', 0x00, 0x01, 0x23, 0x45})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usbtest::DeviceLogs log;
    UsbEmulator dev(StreamingColdFire(50, c.multiUser));
    usbtest::ScopedUsbPresence presence;
    presence.addCdc(dev);
    auto usb = usbtest::MakeUsbDevice(dev, log.id());
    usb->SetUserID(c.slot);
    usb->SetFirmwareVersionNumber(c.firmware);
    Open(*usb);
    ASSERT_TRUE(DataArrives(*usb));
    const int slot = usb->UserID();
    CdcBlock block(256, LegacyFrames({LegacyReport(0x7016, Bytes({0, 0, 0, 9}))}));
    block.forUser(slot, 0x2345).setRepeatAddress(0x00012345);
    if (c.multiUser) block.setMultiUser();
    dev.sendBlock(block);
    ASSERT_TRUE(Eventually([&] { return usb->PeerRepeatAddr() == 0x00012345u; }));
    usb->SetReceivedSec(5);

    dev.unplug();
    ASSERT_TRUE(ThreadEnded(*usb));
    dev.plug();
    dev.clearCommands();
    EXPECT_TRUE(usb->CheckDeviceClosed());
    ASSERT_TRUE(Eventually([&] { return dev.received().size() >= c.wire.size(); }));
    EXPECT_EQ(AnsiToHex(dev.received().substr(0, c.wire.size())), AnsiToHex(c.wire));
    // The device continued where it stood: the reconnected state ends
    // without lost data.
    EXPECT_TRUE(Eventually([&] { return !usb->IsReconnected(); }));
    EXPECT_NE(usb->ErrorCode(), QX_Err_Reconnected);
    EXPECT_FALSE(log.has("RepeatAddress failed"));
    usb->ClosePort();
  }
}

// A block whose header came but whose body did not before the cable was
// pulled does not move the resume point: the device is asked to send it
// again, and every report arrives exactly once.
TEST_F(UsbRecovery, ABlockCutAfterItsHeaderIsSentAgainAfterTheReplug) {
  auto frames = [](int n) { return LegacyFrames({LegacyReport(0x7016, Bytes({0, 0, 0, n}))}); };
  const uint32_t length = static_cast<uint32_t>(frames(1).size());
  const uint32_t start = 0x00012345;
  // Block n of the stream ends at start + (n - 1) * length.
  auto block = [&](int n) {
    CdcBlock b(256, frames(n));
    b.forUser(1, 0x2345).setRepeatAddress(start + static_cast<uint32_t>(n - 1) * length);
    return b;
  };
  UsbEmulator dev(StreamingColdFire(0));
  usbtest::ScopedUsbPresence presence;
  presence.addCdc(dev);
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usb->SetFirmwareVersionNumber(70);
  Open(*usb);
  const std::string routed = "TQX_UsbThread.ReadCDCBlock target ";
  dev.sendBlock(block(1));
  ASSERT_TRUE(Eventually([&] { return usb->ReceiveBuffer().Amount() == length; }));
  usb->ReceiveBufferCleared();
  EXPECT_EQ(usb->ReceiveBuffer().ReadAnsiString(length), frames(1));
  EXPECT_EQ(usb->PeerRepeatAddr(), start);
  usb->SetReceivedSec(5);

  // Block 2: its header only, then the cable goes.
  dev.sendRaw(block(2).bytes().substr(0, kCdcHeaderSize));
  ASSERT_TRUE(Eventually([&] { return logs.count(routed) == 2; }));
  // As a device does: it goes on from the address asked for.
  dev.setCommandHandler([&](UsbEmulator& e, const UsbEmulator::Command& cmd) {
    if (cmd.bytes.size() < 6 || static_cast<uint8_t>(cmd.bytes[0]) != 0x85 || cmd.bytes[1] != 't') return false;
    const uint32_t from = static_cast<uint32_t>(static_cast<uint8_t>(cmd.bytes[2])) << 24 |
                          static_cast<uint32_t>(static_cast<uint8_t>(cmd.bytes[3])) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(cmd.bytes[4])) << 8 |
                          static_cast<uint32_t>(static_cast<uint8_t>(cmd.bytes[5]));
    for (int n = 2; n <= 3; ++n)
      if (start + static_cast<uint32_t>(n - 1) * length > from) e.sendBlock(block(n));
    return true;
  });
  dev.unplug();
  ASSERT_TRUE(ThreadEnded(*usb));
  EXPECT_EQ(usb->PeerRepeatAddr(), start);
  dev.plug();
  EXPECT_TRUE(usb->CheckDeviceClosed());
  ASSERT_TRUE(Eventually([&] { return !usb->IsReconnected() && usb->ReceiveBuffer().Amount() >= length; }));
  usb->ReceiveBufferCleared();
  ASSERT_TRUE(Eventually([&] { return usb->ReceiveBuffer().Amount() >= 2 * length; }));
  EXPECT_EQ(usb->ReceiveBuffer().ReadAnsiString(2 * length), frames(2) + frames(3));
  EXPECT_FALSE(logs.has("RepeatAddress failed"));
  EXPECT_NE(usb->ErrorCode(), QX_Err_Reconnected);
  dev.setCommandHandler(nullptr);
  usb->ClosePort();
}

// A device that does not go on from the address asked for lost data: which
// way it restarted decides the text.
TEST_F(UsbRecovery, ADeviceThatDoesNotContinueLostData) {
  const std::string payload = LegacyFrames({LegacyReport(0x7016, Bytes({0, 0, 0, 2}))});
  struct Case {
    uint32_t pointerB;  // the read pointer of its first block
    const char* text;
  };
  // A read pointer on a buffer start (less the block's bytes) means the
  // device itself restarted.
  const uint32_t restartedAt = 0x00030000 + static_cast<uint32_t>(payload.size());
  for (const Case c : {Case{restartedAt, "Data lost! Device restarted"},
                       Case{0x00012399, "Data lost! Data transfer restarted"}}) {
    SCOPED_TRACE(c.text);
    usbtest::DeviceLogs log;
    UsbEmulator dev(StreamingColdFire(0));
    usbtest::ScopedUsbPresence presence;
    presence.addCdc(dev);
    auto usb = usbtest::MakeUsbDevice(dev, log.id());
    usb->SetFirmwareVersionNumber(70);
    Open(*usb);
    CdcBlock first(256, LegacyFrames({LegacyReport(0x7016, Bytes({0, 0, 0, 1}))}));
    first.forUser(1, 0x2345).setRepeatAddress(0x00012345);
    dev.sendBlock(first);
    ASSERT_TRUE(Eventually([&] { return usb->PeerRepeatAddr() == 0x00012345u; }));
    usb->SetReceivedSec(5);
    dev.setCommandHandler([&](UsbEmulator& e, const UsbEmulator::Command& cmd) {
      if (cmd.bytes.size() < 2 || static_cast<uint8_t>(cmd.bytes[0]) != 0x85 || cmd.bytes[1] != 't') return false;
      CdcBlock restarted(256, payload);
      restarted.forUser(1, 0x10).setRepeatAddress(c.pointerB);
      e.sendBlock(restarted);
      return true;
    });

    dev.unplug();
    ASSERT_TRUE(ThreadEnded(*usb));
    dev.plug();
    EXPECT_TRUE(usb->CheckDeviceClosed());
    ASSERT_TRUE(Eventually([&] { return usb->ErrorCode() == QX_Err_Reconnected; }));
    EXPECT_EQ(usb->ErrorMessage(), c.text);
    EXPECT_TRUE(log.has("ERROR: RepeatAddress failed: expected=00012345, found=" + [&] {
      char b[9];
      std::snprintf(b, sizeof b, "%08X", c.pointerB);
      return std::string(b);
    }()));
    // The reader clears the flag with the block's buffer amount, a moment
    // after it recorded the error.
    EXPECT_TRUE(Eventually([&] { return !usb->IsReconnected(); }));
    dev.setCommandHandler(nullptr);
    usb->ClosePort();
  }
}

// A device whose every block carries its read address (flag bit 3, PointerB
// behind PointerA by what it has not sent yet): the consumer sees how much
// the device still holds, and after an outage the device is asked to repeat
// from the last address. A device that kept its power goes on from there; one
// whose power was cut restarted its buffer, which its first block shows.
TEST_F(UsbRecovery, ADeviceThatGivesItsReadAddressIsAskedToRepeatFromIt) {
  struct Case {
    const char* name;
    bool powerCut;
  };
  for (const Case c : {Case{"cable", false}, Case{"power cut", true}}) {
    SCOPED_TRACE(c.name);
    usbtest::DeviceLogs log;
    UsbEmulator::Options o = StreamingColdFire();
    o.readPointer = UsbEmulator::Options::ReadPointer::RepeatAddress;
    UsbEmulator dev(o);
    usbtest::ScopedUsbPresence presence;
    presence.addCdc(dev);
    auto usb = usbtest::MakeUsbDevice(dev, log.id());
    usb->SetFirmwareVersionNumber(70);
    Open(*usb);
    ASSERT_TRUE(DataArrives(*usb));
    ASSERT_TRUE(Eventually([&] { return usb->PeerRepeatAddr() != 0; }));
    EXPECT_EQ(usb->CFBufferAmount(), o.unsentBytes);
    usb->SetReceivedSec(5);

    if (c.powerCut)
      dev.cutPower();
    else
      dev.unplug();
    ASSERT_TRUE(ThreadEnded(*usb));
    const uint32_t resumeAt = usb->PeerRepeatAddr();
    dev.plug();
    dev.clearCommands();
    EXPECT_TRUE(usb->CheckDeviceClosed());
    ASSERT_TRUE(dev.waitForCommands(1, 10000));
    EXPECT_EQ(AnsiToHex(dev.received()), AnsiToHex(Bytes({0x06, 0x85, 't'}) + CardinalToBytesBE(resumeAt)));
    if (c.powerCut) {
      ASSERT_TRUE(Eventually([&] { return usb->ErrorCode() == QX_Err_Reconnected; }));
      EXPECT_EQ(usb->ErrorMessage(), "Data lost! Device restarted");
      EXPECT_TRUE(log.has("ERROR: RepeatAddress failed: expected=" + IntToHex(resumeAt, 8) + ", found="));
    }
    EXPECT_TRUE(Eventually([&] { return !usb->IsReconnected(); }));
    ASSERT_TRUE(DataArrives(*usb));
    EXPECT_EQ(usb->CFBufferAmount(), o.unsentBytes);
    if (!c.powerCut) {
      EXPECT_NE(usb->ErrorCode(), QX_Err_Reconnected);
      EXPECT_FALSE(log.has("RepeatAddress failed"));
    }
    usb->ClosePort();
  }
}

// ---- The reconnected watch ------------------------------------------------------------------

// The ring overflowed while nobody read: the end of that port thread tells
// the consumer once, and the end of the next thread, after the recovery,
// does not tell it again.
TEST_F(UsbRecovery, ARingOverflowIsToldAtTheEndOfItsOwnThreadOnly) {
  UsbEmulator dev(StreamingColdFire(0));
  usbtest::ScopedUsbPresence presence;
  presence.addCdc(dev);
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  Open(*usb);
  std::vector<std::string> reports(100, LegacyReport(0x7016, Bytes({0, 0, 0, 1})));
  CdcBlock block(1024, LegacyFrames(reports));
  block.forUser(1, 0x100);
  const size_t blocks = TCircularBuffer::kSize / block.payload.size() + 2;
  for (size_t i = 0; i < blocks; ++i) dev.sendBlock(block);
  // Over a thousand blocks, each read by the port thread: a bound for a slow,
  // loaded machine (the thread build takes seconds).
  ASSERT_TRUE(Eventually([&] { return logs.has("ERROR: ReadCDCBlock Buffer overflow -> Buffer cleared"); }, 60000));
  usb->SetReceivedSec(5);

  const std::string told = "ERROR: CDCCheckThreadEnd UsbDevice: Receive buffer overflow, buffer cleared";
  dev.unplug();
  ASSERT_TRUE(ThreadEnded(*usb));
  EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_EQ(logs.count(told), 1);
  EXPECT_EQ(usb->takeError().Code, QX_Err_ReceiveBufferOverflow);

  dev.plug();
  EXPECT_TRUE(usb->CheckDeviceClosed());
  ASSERT_TRUE(usb->PortIsOpened());
  dev.unplug();
  ASSERT_TRUE(ThreadEnded(*usb));
  EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_EQ(logs.count("TQX_UsbDevice.CDCCheckThreadEnd: Thread terminated"), 2);
  EXPECT_EQ(logs.count(told), 1);
  EXPECT_NE(usb->ErrorCode(), QX_Err_ReceiveBufferOverflow);
  usb->ClosePort();
}

// A reopened device that shows nothing within 7000 ms is started afresh on
// a new port thread, and the consumer learns that data was lost. A
// measurement source lengthens the watch to its measurement interval (plus
// read time-out), never shortens it.
TEST_F(UsbRecovery, AReopenedDeviceThatStaysSilentIsStartedAfresh) {
  for (const auto& [set, effective] : {std::pair<uint32_t, uint32_t>{0, 7000}, {3000, 7000}, {12000, 12000}}) {
  SCOPED_TRACE(set);
  const int timedOut = logs.count("timed out");
  UsbEmulator dev(StreamingColdFire());
  usbtest::ScopedUsbPresence presence;
  presence.addCdc(dev);
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usb->SetReadTimeoutMs(1000);  // the thread outlives the watch on a silent port
  if (set != 0) usb->SetReconnectTimeout(set);
  Open(*usb);
  ASSERT_TRUE(DataArrives(*usb));
  ASSERT_EQ(usb->UserID(), 1);
  usb->SetReceivedSec(5);

  dev.unplug();
  ASSERT_TRUE(ThreadEnded(*usb));
  dev.setQuiet(true);
  dev.plug();
  EXPECT_TRUE(usb->CheckDeviceClosed());
  ASSERT_TRUE(usb->IsReconnected());
  // The port thread sends a queued command after its current read (1 s).
  EXPECT_TRUE(dev.waitForCommand(Bytes({0x85, 'r', 0x05}), 10000));
  const auto first = usb->UsbThread();
  usb->QuitError();

  clock->advance(effective - 1);
  // Every read asks while the watch runs; the waiting is written once.
  const int waiting = logs.count("CDCCheckThreadEnd isReconnected ");
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(usb->CheckDeviceClosed());
  EXPECT_LE(logs.count("CDCCheckThreadEnd isReconnected "), waiting + 1);
  EXPECT_EQ(logs.count("timed out"), timedOut);
  EXPECT_EQ(usb->UsbThread(), first);

  dev.clearCommands();
  clock->advance(2);
  EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_TRUE(logs.has("ERROR: CDCCheckThreadEnd isReconnected timed out (" + std::to_string(effective) + ") -> recover"));
  EXPECT_TRUE(logs.has("TQX_UsbDevice.RecoverFromUSBError reconnect failed -> StopCmd"));
  EXPECT_EQ(usb->ErrorCode(), QX_Err_Reconnected);
  EXPECT_EQ(usb->ErrorMessage(), "Data lost! Data transfer restarted");
  // A fresh start for the slot the device had given, on a port opened anew.
  EXPECT_TRUE(dev.waitForCommand(Bytes({0xBE, 0x00}), 10000));
  EXPECT_NE(usb->UsbThread(), first);
  EXPECT_TRUE(first->Terminated());
  EXPECT_FALSE(first->GetUSBOpened());
  dev.setQuiet(false);
  EXPECT_TRUE(DataArrives(*usb));
  EXPECT_TRUE(Eventually([&] { return !usb->IsReconnected(); }));
  usb->ClosePort();
  }
}

// ---- A port shared by several device objects -------------------------------------------------

// Two objects of one ESP device share a port thread. Whichever notices the
// loss first, the thread lives until the last object lets go of it; the
// owner reopens the port and resumes the stream, the other object joins it
// again without a command of its own.
TEST_F(UsbRecovery, ASharedPortThreadLivesUntilItsLastUserLetsGo) {
  for (const bool ownerFirst : {true, false}) {
    SCOPED_TRACE(ownerFirst ? "owner first" : "slave first");
    usbtest::DeviceLogs logA, logB;
    UsbEmulator::Options o;
    o.personality = UsbEmulator::Personality::Esp;
    o.firmwareVersion = 114;
    o.dataIntervalMs = 50;
    UsbEmulator dev(o);
    usbtest::ScopedUsbPresence presence;
    presence.addCdc(dev, "ZEB2_Esp");
    auto a = usbtest::MakeUsbDevice(dev, logA.id(), "ZEB2_Esp");
    auto b = std::make_shared<TQX_UsbDevice>(logB.id(), 1, nullptr, false, *a);
    usbtest::CommandWrites writesA(*a), writesB(*b);
    a->SetUserID(1);
    b->SetUserID(2);
    Open(*a);
    Open(*b);
    ASSERT_TRUE(Pump([&] { return a->ReceiveBuffer().Amount() > 0 && b->ReceiveBuffer().Amount() > 0; }));
    ASSERT_EQ(a->UsbThread(), b->UsbThread());
    ASSERT_TRUE(a->UsbThread()->IsOwner(a.get()));
    a->SetReceivedSec(5);
    b->SetReceivedSec(5);

    std::weak_ptr<TQX_UsbThread> shared = a->UsbThread();
    dev.unplug();
    ASSERT_TRUE(ThreadEnded(*a));
    const uint32_t resumeAt = a->PeerRepeatAddr();
    ASSERT_NE(resumeAt, 0u);
    auto& first = ownerFirst ? a : b;
    auto& second = ownerFirst ? b : a;
    EXPECT_TRUE(first->CheckDeviceClosed());
    EXPECT_EQ(first->UsbThread(), nullptr);
    // The other object still holds the ended thread; it is not freed under it.
    ASSERT_FALSE(shared.expired());
    EXPECT_EQ(second->UsbThread(), shared.lock());
    EXPECT_TRUE(second->CheckDeviceClosed());
    EXPECT_TRUE(shared.expired());
    EXPECT_TRUE(logA.has("TQX_UsbDevice.CDCCheckThreadEnd Free CDC Thread"));
    EXPECT_TRUE(logB.has("TQX_UsbDevice.CDCCheckThreadEnd: SLAVE no close"));
    EXPECT_FALSE(logB.has("TQX_UsbDevice.CDCCheckThreadEnd Free CDC Thread"));
    EXPECT_EQ(a->ErrorCode(), QX_DeviceNotConnected);
    EXPECT_EQ(b->ErrorCode(), QX_DeviceNotConnected);

    // Back: the owner reopens and resumes from the buffer address, byte for byte.
    dev.plug();
    dev.clearCommands();
    a->QuitError();
    b->QuitError();
    EXPECT_TRUE(a->CheckDeviceClosed());
    ASSERT_TRUE(dev.waitForCommands(1, 10000));
    const std::string resume = Bytes({0x06, 0x04, 's'}) + CardinalToBytesBE(resumeAt);
    EXPECT_EQ(AnsiToHex(dev.received()), AnsiToHex(resume));
    // The next command waits a second after the resume, by the clock.
    const std::string status = Bytes({0x85, 0x42, 0x01});
    ASSERT_TRUE(a->DeviceWrite(status));
    const auto statusAt = [&] {
      const auto w = writesA.items();
      for (size_t i = 0; i < w.size(); ++i)
        if (w[i].bytes == status) return i;
      return w.size();
    };
    ASSERT_TRUE(Pump([&] { return statusAt() < writesA.items().size(); }));
    const auto written = writesA.items();
    const size_t at = statusAt();
    ASSERT_GE(at, 1u);
    EXPECT_EQ(written[at - 1].bytes, resume.substr(1));
    EXPECT_GE(written[at].ticks - written[at - 1].ticks, 1000u);
    // The status read, then the version command that marks the end of its
    // answer (it names no key).
    EXPECT_TRUE(dev.waitForCommand(status, 10000));
    EXPECT_TRUE(dev.waitForCommand(Bytes({0x01}), 10000));
    EXPECT_EQ(dev.commands().size(), 3u);

    // The other object joins the reopened port and sends nothing.
    const size_t writtenB = writesB.items().size();
    EXPECT_TRUE(b->CheckDeviceClosed());
    EXPECT_EQ(b->UsbThread(), a->UsbThread());
    EXPECT_TRUE(logB.has("TQX_UsbDevice.RecoverFromUSBError ESP-RecoverSlave: no cmd"));
    EXPECT_TRUE(logB.has("TQX_UsbDevice.RecoverFromUSBError: ignore reconnect, no Owner"));
    EXPECT_EQ(TQX_UsbThreadList::Count(), 1);
    // Whatever it had queued would be written before the queue is empty.
    EXPECT_TRUE(Eventually([&] { return b->GetPendingCmdsCount() == 0; }));
    EXPECT_EQ(writesB.items().size(), writtenB);
    b->ClosePort();
    a->ClosePort();
  }
}

// ---- An ESP device after a power cut ----------------------------------------------------------

namespace {

UsbEmulator::Options StreamingEsp(UsbEmulator::Options::EspResumeAfterRestart resume =
                                      UsbEmulator::Options::EspResumeAfterRestart::OwnPointer) {
  UsbEmulator::Options o;
  o.personality = UsbEmulator::Personality::Esp;
  o.firmwareVersion = 114;
  o.dataIntervalMs = 20;
  o.espResumeAfterRestart = resume;
  return o;
}

class EspRecovery : public UsbRecovery {
 protected:
  // Opens an object on dev, lets data arrive, and takes the cable out
  // (cut: the power too): the object has noticed the loss when this returns.
  // After each of starts its port thread reads on until the device has sent
  // (ReadOnOnceSent).
  std::shared_ptr<TQX_UsbDevice> StreamAndLose(UsbEmulator& dev, usbtest::ScopedUsbPresence& presence,
                                               const usbtest::DeviceLogs& log, bool cut, int readTimeoutMs = 100,
                                               const std::vector<std::string>& starts = {}) {
    presence.addCdc(dev, "ZEB2_Esp");
    auto usb = usbtest::MakeUsbDevice(dev, log.id(), "ZEB2_Esp");
    usb->SetReadTimeoutMs(readTimeoutMs);
    if (!starts.empty()) ReadOnOnceSent(*usb, dev, starts);
    Open(*usb);
    EXPECT_TRUE(Pump([&] { return usb->ReceiveBuffer().Amount() > 0 && usb->PeerRepeatAddr() != 0; }));
    usb->SetReceivedSec(5);
    if (cut)
      dev.cutPower();
    else
      dev.unplug();
    EXPECT_TRUE(ThreadEnded(*usb));
    // What came before the loss is read.
    usb->ReceiveBuffer().Clear();
    return usb;
  }
  // The next check reopens the plugged device and asks it to go on from
  // where the stream broke off. The device streams again once the object was
  // seen reconnected (a frame that goes on would end that state), or, with
  // stream false, only what the test sends.
  void Resume(UsbEmulator& dev, TQX_UsbDevice& usb, const usbtest::DeviceLogs& log, bool stream = true) {
    const uint32_t resumeAt = usb.PeerRepeatAddr();
    ASSERT_NE(resumeAt, 0u);
    dev.setQuiet(true);
    dev.plug();
    dev.clearCommands();
    EXPECT_TRUE(usb.CheckDeviceClosed());
    ASSERT_TRUE(dev.waitForCommands(1, 10000));
    EXPECT_EQ(dev.commands()[0].bytes, Bytes({0x04, 's'}) + CardinalToBytesBE(resumeAt));
    // The port thread has begun the resume's pause and its one-second watch
    // before the test moves the clock: it may still be on its way there
    // after its write.
    const std::string begun = "QX_UsbThread.SendCommandIntern: ESP repeat addr -> start timeout";
    EXPECT_TRUE(Eventually([&] { return log.has(begun); }));
    EXPECT_TRUE(usb.IsReconnected());
    usb.ReceiveBufferCleared();
    dev.setQuiet(!stream);
  }
};

}  // namespace

// After a power cut the device streams again, but from its own buffer
// pointer, not from the one asked for: its frames are dropped while the
// object waits for the stream to go on, lost data is reported once the
// resume is a second old, and the 7000 ms watch stops the device and starts
// it afresh.
// The restarted device's frames are sent one at a time as the steps need
// them: a device streaming on its own schedule would, after as many frames
// as came before the cut, reach the resume address and be taken as going
// on, however little time the fake clock shows.
TEST_F(EspRecovery, FramesFromARestartedPointerAreDroppedUntilTheWatchStartsAfresh) {
  usbtest::DeviceLogs log;
  UsbEmulator dev(StreamingEsp());
  usbtest::ScopedUsbPresence presence;
  auto usb = StreamAndLose(dev, presence, log, /*cut=*/true);
  Resume(dev, *usb, log, /*stream=*/false);
  // The restarted device's three frames below carry the pointers 0, 4 and 8:
  // none of them can pass for the stream going on.
  const uint32_t resumeAt = usb->PeerRepeatAddr();
  ASSERT_GT(resumeAt, 8u);
  const std::string found = "TQX_UsbThread.ReadESP BufferPtr[1]: expected=0x" + IntToHex(resumeAt, 5) + " found=0x";

  const std::string dropped = "ERROR: TQX_UsbThread.ReadESP BufferPtr[1]: ignore report during reconnect";
  int sent = 0;
  auto nextFrame = [&] { dev.sendFrame(1, testsupport::EspCounterFrame(static_cast<uint32_t>(++sent))); };
  nextFrame();
  ASSERT_TRUE(Eventually([&] { return log.count(dropped) == 1; }));
  nextFrame();
  ASSERT_TRUE(Eventually([&] { return log.count(dropped) == 2; }));
  EXPECT_TRUE(log.has(found + "00000"));
  EXPECT_TRUE(log.has(found + "00004"));
  EXPECT_EQ(usb->ReceiveBuffer().Amount(), 0u);
  EXPECT_NE(usb->ErrorCode(), QX_Err_Reconnected);
  // A second after the resume went out, the next dropped frame tells of the
  // lost data; the object still waits.
  clock->advance(1001);
  nextFrame();
  ASSERT_TRUE(Eventually([&] { return usb->ErrorCode() == QX_Err_Reconnected; }));
  EXPECT_TRUE(log.has(found + "00008"));
  EXPECT_EQ(usb->ErrorMessage(), "Data lost! Data transfer restarted");
  EXPECT_TRUE(log.has("ERROR: TQX_UsbDevice.SetReconnectFailed deviceRestarted=False, bufferCleared=False"));
  EXPECT_TRUE(usb->IsReconnected());
  EXPECT_EQ(usb->ReceiveBuffer().Amount(), 0u);
  EXPECT_FALSE(usb->CheckDeviceClosed());

  usb->QuitError();
  dev.clearCommands();
  clock->advance(6000);
  EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_TRUE(log.has("ERROR: CDCCheckThreadEnd isReconnected timed out (7000) -> recover"));
  EXPECT_EQ(usb->ErrorCode(), QX_Err_Reconnected);
  EXPECT_EQ(usb->ErrorMessage(), "Data lost! Data transfer restarted");
  EXPECT_TRUE(log.has("TQX_UsbDevice.RecoverFromUSBError reconnect failed -> StopCmd"));
  // A fresh start for the slot the device had given, on a port opened anew.
  // (The stop before it may not reach the device: the recovery's waits pass
  // at once on this clock.)
  EXPECT_TRUE(Pump([&] { return dev.countCommand(Bytes({0xBE, 0x00})) == 1; }));
  usb->ClosePort();
}

// After a power cut the device does not take up a stream it no longer has:
// it stays silent. The port thread ends on its empty reads while the object
// is reconnected, so the device is reset ($85 'P'); the fresh start after
// the reset reports the lost data, and the stream goes on from the device's
// own start.
TEST_F(EspRecovery, ADeviceSilentAfterThePowerCutIsResetAndStartedAfresh) {
  usbtest::DeviceLogs log;
  UsbEmulator::Options o = StreamingEsp(UsbEmulator::Options::EspResumeAfterRestart::Ignored);
  o.replugAfterResetMs = -1;  // the reset keeps the link: the reopen finds the device at once
  UsbEmulator dev(o);
  usbtest::ScopedUsbPresence presence;
  // Its stream after the reset must come within the new port thread's short
  // empty reads.
  auto usb = StreamAndLose(dev, presence, log, /*cut=*/true, /*readTimeoutMs=*/20,
                           {Bytes({0xBE}), Bytes({0xBE, 0x00})});
  Resume(dev, *usb, log);

  // The resume's pause is over by the clock, so the reset can go out when the
  // port thread has ended on its thirty empty reads of 20 ms.
  clock->advance(1001);
  ASSERT_TRUE(Eventually([&] { return usb->UsbThread() && usb->UsbThread()->Terminated(); }));
  EXPECT_EQ(dev.restarts(), 0);
  usb->QuitError();
  EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_TRUE(log.has("ERROR: TQX_UsbDevice.CDCCheckThreadEnd: after timeout ESP reconnect failed -> reset device"));
  EXPECT_TRUE(log.has("TQX_UsbDevice.SetDeviceResetted: "));
  ASSERT_TRUE(Pump([&] { return dev.countCommand(Bytes({0xBE, 0x00})) == 1; }));
  EXPECT_EQ(dev.countCommand(Bytes({0x85, 'P'})), 1);
  EXPECT_EQ(dev.restarts(), 1);
  EXPECT_TRUE(log.has("ERROR: TQX_UsbDevice.RecoverFromUSBError after device resetted: Data lost! Data transfer restarted"));
  EXPECT_EQ(usb->ErrorCode(), QX_Err_Reconnected);
  EXPECT_EQ(usb->ErrorMessage(), "Data lost! Data transfer restarted");
  // The restarted device's stream begins at its pointer 0, where the object
  // now expects it.
  EXPECT_TRUE(Pump([&] { return !usb->IsReconnected() && usb->ReceiveBuffer().Amount() > 0; }));
  EXPECT_FALSE(log.has("ignore report during reconnect"));
  usb->ClosePort();
}

// After a cable outage the device goes on from the pointer asked for, but
// the first bytes it sends are what was left of a frame cut by the outage:
// the first half of a header, or a header whose values the next frame
// swallows. While reconnected these are skipped, and the stream goes on
// without lost data.
TEST_F(EspRecovery, WhatIsLeftOfACutFrameIsSkippedAfterTheReconnect) {
  struct Case {
    const char* name;
    std::string leftover;
    const char* said;
  };
  testsupport::EspFrame cut = testsupport::EspCounterFrame(7);
  cut.valueCount = 3;
  const std::string header = cut.bytes();
  const Case cases[] = {
      {"half a header", header.substr(0, 8), "TQX_UsbThread.ReadESP reconnected second magic: skip 8 bytes -> "},
      {"values swallowed", header + std::string(8, '\x11'), "ERROR: TQX_UsbThread.ReadESP: found header in values[2] -> skip 24 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usbtest::DeviceLogs log;
    UsbEmulator dev(StreamingEsp());
    usbtest::ScopedUsbPresence presence;
    auto usb = StreamAndLose(dev, presence, log, /*cut=*/false);
    dev.setCommandHandler([&](UsbEmulator& e, const UsbEmulator::Command& cmd) {
      if (cmd.bytes.size() == 6 && cmd.bytes[0] == 0x04 && cmd.bytes[1] == 's') e.sendRaw(c.leftover);
      return false;  // the device takes up the stream as asked
    });
    Resume(dev, *usb, log);
    EXPECT_TRUE(Pump([&] { return !usb->IsReconnected() && usb->ReceiveBuffer().Amount() > 0; }));
    EXPECT_TRUE(log.has(c.said)) << log.text(0);
    EXPECT_FALSE(log.has("ignore report during reconnect"));
    EXPECT_NE(usb->ErrorCode(), QX_Err_Reconnected);
    dev.setCommandHandler(nullptr);
    usb->ClosePort();
  }
}

// ---- HID ---------------------------------------------------------------------------------------

namespace {

constexpr const char* kHidPath = "/dev/hidraw-recovery";

std::string HidReport(const std::string& payload) {
  std::string r(65, '\0');
  r[1] = static_cast<char>(payload.size() + 8);
  r.replace(2, payload.size(), payload);
  return r;
}

std::string HidOut(const std::string& command) {
  std::string r = Bytes({0x00}) + static_cast<char>(command.size()) + command;
  r.resize(65, '\0');
  return r;
}

class HidRecovery : public UsbRecovery {
 protected:
  std::shared_ptr<FakeHidDevice> dev = std::make_shared<FakeHidDevice>();
  testsupport::ScopedFakeHidOpener opener{kHidPath, dev};
  usbtest::ScopedUsbPresence presence;
  std::shared_ptr<TQX_UsbDevice> usb = std::make_shared<TQX_UsbDevice>(
      logs.id(), 0, nullptr, false, QX_HID, kHidPath, testsupport::kTestUsbIds.MakerVid, 3, "00C0FFEE_Hid");

  void SetUp() override {
    presence.addHid(kHidPath, dev, 3, "00C0FFEE_Hid");
    Open(*usb);
    ASSERT_TRUE(dev->waitForWrites(1, 2000));
    dev->queueInput(HidReport("data"));
    ASSERT_TRUE(DataArrives(*usb));
  }
  void TearDown() override {
    usb->ClosePort();
    UsbRecovery::TearDown();
  }
};

}  // namespace

// A HID thread parked after a failed read, before any measurement second
// was counted: a hardware fault, reported once, and the device is not reopened.
TEST_F(HidRecovery, AParkedThreadWithoutMeasurementDataIsAHardwareFault) {
  dev->failNextRead(EIO);
  ASSERT_TRUE(Eventually([&] { return usb->HIDThreadSuspended(); }));
  EXPECT_TRUE(logs.has("################### HIDThread.Suspend ####################"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(usb->CheckDeviceClosed());
  EXPECT_EQ(usb->ErrorCode(), QX_HardwareFault);
  EXPECT_EQ(usb->ErrorMessage(), kNoData);
  EXPECT_EQ(logs.count(std::string(kNoData) + " -> no recover"), 1);
  EXPECT_EQ(dev->openCount(), 1);
  EXPECT_FALSE(logs.has("RecoverFromUSBError"));
}

// A HID device pulled while it streams: gone while it is away (reported
// once), reopened through the same path when it is back and asked to go on
// from the seconds counted; a second outage recovers the same way.
TEST_F(HidRecovery, APulledHidDeviceIsReopenedWhenItIsBack) {
  usb->SetReceivedSec(0x105);
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(outage);
    dev->unplug();
    ASSERT_TRUE(Eventually([&] { return usb->HIDThreadSuspended(); }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(usb->CheckDeviceClosed());
    EXPECT_EQ(usb->ErrorCode(), QX_DeviceNotConnected);
    EXPECT_EQ(usb->ErrorMessage(), "Hid: (19)=" + platform::SystemErrorText(ENODEV));
    EXPECT_TRUE(usb->RecoverNeeded());
    EXPECT_EQ(dev->openCount(), outage);

    dev->replug();
    dev->clearWrittenReports();
    EXPECT_FALSE(usb->CheckDeviceClosed());
    EXPECT_EQ(dev->openCount(), outage + 1);
    ASSERT_TRUE(dev->waitForWrites(1, 2000));
    EXPECT_EQ(dev->writtenReports()[0], HidOut(Bytes({0x85, 'r', 0x05})));
    EXPECT_FALSE(usb->HIDThreadSuspended());
    EXPECT_EQ(usb->ErrorCode(), QX_No_Err);
    EXPECT_FALSE(usb->IsReconnected());  // only a CDC reader could end that state
    dev->queueInput(HidReport("more"));
    EXPECT_EQ(usbtest::ReadRing(*usb, 4), "more");
    usb->QuitError();
  }
  EXPECT_EQ(logs.count("ERROR: ### Hid: (19)="), 2);
  // Three reads in each outage: the first closes and retries, the second
  // retries; the third says what the second said and writes nothing.
  EXPECT_EQ(logs.count("ERROR: TQX_UsbDevice.RecoverFromUSBError: failed to reopen USB:"), 4) << logs.text(0);
}

