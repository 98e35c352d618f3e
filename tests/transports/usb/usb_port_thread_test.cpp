// The port thread shared by several objects of one device: user slots and
// the user switch, tools answers, ownership when objects leave, the command
// rules (delay window, refused objects) and ending the thread on close.
#include <gtest/gtest.h>

#include "tests/support/frame_builders.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::LegacyFrames;
using testsupport::LegacyReport;
using testsupport::UsbEmulator;
using usbtest::Bytes;
using usbtest::WaitFor;

namespace {

UsbEmulator::Options MultiColdFire(int dataIntervalMs = 0) {
  UsbEmulator::Options o;
  o.multiUser = true;
  o.dataIntervalMs = dataIntervalMs;
  return o;
}

// A counter report, and its legacy frame as it lands in a receive ring.
std::string Report(uint8_t n) { return LegacyReport(0x7016, Bytes({0, 0, 0, n})); }
std::string Frame(uint8_t n) { return LegacyFrames({Report(n)}); }

class PortThread : public ::testing::Test {
 protected:
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;

  void TearDown() override { EXPECT_EQ(TQX_UsbThreadList::Count(), 0); }

  // Opens an object asking for slot (streaming) and waits until the device
  // serves it and its first block has bound it.
  std::shared_ptr<TQX_UsbDevice> OpenSlot(UsbEmulator& dev, const std::shared_ptr<TQX_UsbDevice>& first, int slot) {
    auto d = first ? std::make_shared<TQX_UsbDevice>(logs.id(), slot, nullptr, false, *first)
                   : usbtest::MakeUsbDevice(dev, logs.id());
    d->SetUserID(static_cast<uint8_t>(slot));
    d->SetReadTimeoutMs(50);  // short read cycles: commands go out sooner
    std::string error;
    EXPECT_TRUE(d->OpenPort(error)) << error;
    EXPECT_TRUE(WaitFor([&] { return dev.slotInUse(slot); }));
    dev.sendReport(slot, Report(static_cast<uint8_t>(slot)));
    EXPECT_EQ(usbtest::ReadRing(*d, Frame(1).size()), Frame(static_cast<uint8_t>(slot)));
    EXPECT_EQ(d->UserID(), slot);
    return d;
  }
};

}  // namespace

TEST_F(PortThread, TwoObjectsOnAMultiUserPortGetTheirOwnSlotsData) {
  UsbEmulator dev(MultiColdFire());
  auto a = OpenSlot(dev, nullptr, 1);
  auto b = OpenSlot(dev, a, 2);
  EXPECT_EQ(a->UsbThread(), b->UsbThread());
  EXPECT_TRUE(b->MultiUSB());
  EXPECT_EQ(b->UsbThread()->DeviceCount(), 2);

  dev.sendReports(2, {Report(0x22), Report(0x23)});
  dev.sendReport(1, Report(0x11));
  EXPECT_EQ(usbtest::ReadRing(*b, 2 * Frame(1).size()), Frame(0x22) + Frame(0x23));
  EXPECT_EQ(usbtest::ReadRing(*a, Frame(1).size()), Frame(0x11));

  // Commands: the slot-2 object's first command is preceded by the switch to
  // slot 2, its next one is not; the slot-1 object's then switches back.
  dev.clearCommands();
  const std::string status = Bytes({0x85, 0x42, 0x01});
  ASSERT_TRUE(b->DeviceWrite(status));
  ASSERT_TRUE(dev.waitForCommands(2, 2000));
  ASSERT_TRUE(WaitFor([&] { return b->ToolsBuffer().Amount() == 16; }));
  ASSERT_TRUE(b->DeviceWrite(status));
  ASSERT_TRUE(dev.waitForCommands(3, 2000));
  ASSERT_TRUE(a->DeviceWrite(status));
  ASSERT_TRUE(dev.waitForCommands(5, 2000));
  EXPECT_EQ(dev.received(), Bytes({0x02, 0x85, 0x29, 0x03, 0x85, 0x42, 0x01, 0x03, 0x85, 0x42, 0x01, 0x02, 0x85,
                                   0x28, 0x03, 0x85, 0x42, 0x01}));
  // Each tools answer reached the object that asked.
  EXPECT_TRUE(WaitFor([&] { return a->ToolsBuffer().Amount() == 16 && b->ToolsBuffer().Amount() == 32; }));

  b->ClosePort();
  EXPECT_EQ(a->UsbThread()->DeviceCount(), 1);
  a->ClosePort();
}

TEST_F(PortThread, TheHighestBoundSlotTakesOverWhenTheOwnerLeaves) {
  UsbEmulator dev(MultiColdFire());
  auto a = OpenSlot(dev, nullptr, 1);
  auto b = OpenSlot(dev, a, 2);
  auto c = OpenSlot(dev, a, 4);
  auto thread = a->UsbThread();
  ASSERT_TRUE(thread->IsOwner(a.get()));
  a->ClosePort();
  EXPECT_TRUE(thread->IsOwner(c.get()));
  EXPECT_TRUE(logs.has("TQX_UsbThread.RemoveDevice: neuer FOwner=Lab3"));
  // The port goes on serving the others.
  dev.sendReport(2, Report(0x42));
  EXPECT_EQ(usbtest::ReadRing(*b, Frame(1).size()), Frame(0x42));
  c->ClosePort();
  EXPECT_TRUE(thread->IsOwner(b.get()));
  thread.reset();
  b->ClosePort();
}

// An owner that leaves before any slot of the others is bound hands the
// thread to the first waiting object, which then owns, closes and frees it.
TEST_F(PortThread, AWaitingObjectTakesOverFromAnOwnerThatLeaves) {
  UsbEmulator dev(MultiColdFire());
  auto a = OpenSlot(dev, nullptr, 1);
  auto waiting = std::make_shared<TQX_UsbDevice>(logs.id(), 3, nullptr, false, *a);
  waiting->SetUserID(3);
  dev.setCommandHandler([](UsbEmulator&, const UsbEmulator::Command& c) { return c.bytes == Bytes({0xBE, 0x02}); });
  std::string error;
  ASSERT_TRUE(waiting->OpenPort(error)) << error;  // the device never serves slot 3
  auto thread = a->UsbThread();
  a->ClosePort();
  EXPECT_TRUE(thread->IsOwner(waiting.get()));
  EXPECT_EQ(thread->LogId(), waiting->LogId());
  thread.reset();
  waiting->ClosePort();
  EXPECT_EQ(waiting->UsbThread(), nullptr);
}

TEST_F(PortThread, TheUnboundOwnerLeavesToTheBoundSlot) {
  UsbEmulator::Options o;
  o.personality = UsbEmulator::Personality::Esp;
  o.dataIntervalMs = 50;
  UsbEmulator dev(o);
  // The first object asks for slot 3, which the device never serves.
  dev.setCommandHandler([](UsbEmulator&, const UsbEmulator::Command& c) { return c.bytes == Bytes({0xBE, 0x02}); });
  auto owner = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
  owner->SetUserID(3);
  std::string error;
  ASSERT_TRUE(owner->OpenPort(error)) << error;
  auto bound = std::make_shared<TQX_UsbDevice>(logs.id(), 1, nullptr, false, *owner);
  bound->SetUserID(1);
  ASSERT_TRUE(bound->OpenPort(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return bound->UserID() == 1; }));
  EXPECT_EQ(owner->UserID(), 255);
  auto thread = owner->UsbThread();
  ASSERT_TRUE(thread->IsOwner(owner.get()));
  owner->ClosePort();
  EXPECT_TRUE(thread->IsOwner(bound.get()));
  thread.reset();
  bound->ClosePort();
}

TEST_F(PortThread, ASecondEspObjectJoinsAndBindsByTheFramesSlot) {
  UsbEmulator::Options o;
  o.personality = UsbEmulator::Personality::Esp;
  o.dataIntervalMs = 50;
  UsbEmulator dev(o);
  auto a = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
  a->SetUserID(1);
  std::string error;
  ASSERT_TRUE(a->OpenPort(error)) << error;
  auto b = std::make_shared<TQX_UsbDevice>(logs.id(), 2, nullptr, false, *a);
  b->SetUserID(2);
  ASSERT_TRUE(b->OpenPort(error)) << error;
  EXPECT_EQ(a->UsbThread(), b->UsbThread());
  ASSERT_TRUE(WaitFor([&] { return a->ReceiveBuffer().Amount() > 100 && b->ReceiveBuffer().Amount() > 100; }));
  EXPECT_EQ(a->UserID(), 1);
  EXPECT_EQ(b->UserID(), 2);
  // Every frame in each ring carries that object's slot.
  for (auto* d : {a.get(), b.get()}) {
    std::string ring = d->ReceiveBuffer().ReadAnsiString(d->ReceiveBuffer().Amount());
    TESPFrame f;
    int frames = 0;
    while (ESPFrameFromAnsi(f, ring, false)) {
      EXPECT_EQ(ESPFrameUserID(f), d->UserID());
      ring.erase(0, static_cast<size_t>(ESPFrameSize(f)));
      ++frames;
    }
    EXPECT_GE(frames, 2);
  }
  // The second object shares the owner's hardware-feature word.
  EXPECT_TRUE(WaitFor([&] { return b->HardFeature32() == dev.options().hardFeature; }));
  b->ClosePort();
  a->ClosePort();
}

TEST_F(PortThread, ACommandAfterAnFramAccessWaitsForTheDelayWindow) {
  UsbEmulator dev(MultiColdFire());
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usb->SetContextTool(true);  // the next command waits on the caller's thread
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(dev.waitForCommands(1, 2000));
  dev.clearCommands();
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, '#', 0x00})));
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x42, 0x01})));
  ASSERT_TRUE(dev.waitForCommands(2, 2000));
  const auto c = dev.commands();
  // 20 ms apart (the emulator stamps arrivals within a few ms).
  EXPECT_GE(c[1].at - c[0].at, std::chrono::milliseconds(15));
  EXPECT_TRUE(logs.has("QX_UsbThread.SendCommandIntern: FRAM access -> delay next command"));
  usb->ClosePort();
}

TEST_F(PortThread, ARefusedObjectSendsOnlyStartCommands) {
  UsbEmulator dev(MultiColdFire());
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(dev.waitForCommands(1, 2000));
  // The device refuses this user: "Too Many Users!" in a block of no user.
  testsupport::CdcBlock refusal(256, LegacyFrames({Bytes({0x7F, 0xFA}) + "Too Many Users!"}));
  dev.sendBlock(refusal);
  ASSERT_TRUE(WaitFor([&] { return usb->TooManyUsers(); }));
  dev.clearCommands();
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x10})));
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0xBE})));
  ASSERT_TRUE(dev.waitForCommand(Bytes({0xBE}), 2000));
  EXPECT_EQ(dev.countCommand(Bytes({0x85, 0x10})), 0);
  EXPECT_TRUE(logs.has("ERROR: TQX_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: 028510"));
  usb->ClosePort();
}

