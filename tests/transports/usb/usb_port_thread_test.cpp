// The port thread shared by several objects of one device: user slots and
// the user switch, tools answers, ownership when objects leave, the command
// rules (delay window, refused objects) and ending the thread on close.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::LegacyFrames;
using testsupport::LegacyReport;
using testsupport::UsbEmulator;
using usbtest::Bytes;
using testsupport::Eventually;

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
  // The first object's port thread runs cycleHook at the end of every cycle.
  std::shared_ptr<TQX_UsbDevice> OpenSlot(UsbEmulator& dev, const std::shared_ptr<TQX_UsbDevice>& first, int slot,
                                          std::function<void()> cycleHook = nullptr) {
    auto d = first ? std::make_shared<TQX_UsbDevice>(logs.id(), slot, nullptr, false, *first)
                   : usbtest::MakeUsbDevice(dev, logs.id());
    d->SetPortCycleHook(std::move(cycleHook));
    d->SetUserID(static_cast<uint8_t>(slot));
    d->SetReadTimeoutMs(50);  // short read cycles: commands go out sooner
    std::string error;
    EXPECT_TRUE(d->OpenPort(error)) << error;
    EXPECT_TRUE(Eventually([&] { return dev.slotInUse(slot); }));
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
  ASSERT_TRUE(dev.waitForCommands(2, 10000));
  ASSERT_TRUE(Eventually([&] { return b->ToolsBuffer().Amount() == 16; }));
  ASSERT_TRUE(b->DeviceWrite(status));
  ASSERT_TRUE(dev.waitForCommands(3, 10000));
  ASSERT_TRUE(a->DeviceWrite(status));
  ASSERT_TRUE(dev.waitForCommands(5, 10000));
  EXPECT_EQ(dev.received(), Bytes({0x02, 0x85, 0x29, 0x03, 0x85, 0x42, 0x01, 0x03, 0x85, 0x42, 0x01, 0x02, 0x85,
                                   0x28, 0x03, 0x85, 0x42, 0x01}));
  // Each tools answer reached the object that asked.
  EXPECT_TRUE(Eventually([&] { return a->ToolsBuffer().Amount() == 16 && b->ToolsBuffer().Amount() == 32; }));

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
  ASSERT_TRUE(Eventually([&] { return bound->UserID() == 1; }));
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
  ASSERT_TRUE(Eventually([&] { return a->ReceiveBuffer().Amount() > 100 && b->ReceiveBuffer().Amount() > 100; }));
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
  EXPECT_TRUE(Eventually([&] { return b->HardFeature32() == dev.options().hardFeature; }));
  b->ClosePort();
  a->ClosePort();
}

TEST_F(PortThread, ACommandAfterAnFramAccessWaitsForTheDelayWindow) {
  testsupport::ScopedFakeClock clock;  // the window's wait is measured on the host, exactly
  UsbEmulator dev(MultiColdFire());
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usbtest::CommandWrites writes(*usb);
  usb->SetContextTool(true);  // the next command waits on the caller's thread
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, '#', 0x00})));
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x42, 0x01})));
  const auto c = writes.items();
  ASSERT_EQ(c.size(), 3u);  // the tools start, then the two
  EXPECT_EQ(c[1].bytes, Bytes({0x85, '#', 0x00}));
  EXPECT_EQ(c[2].bytes, Bytes({0x85, 0x42, 0x01}));
  EXPECT_GE(c[2].ticks - c[1].ticks, 20u);
  EXPECT_TRUE(logs.has("QX_UsbThread.SendCommandIntern: FRAM access -> delay next command"));
  ASSERT_TRUE(dev.waitForCommand(Bytes({0x85, 0x42, 0x01}), 10000));
  usb->ClosePort();
}

TEST_F(PortThread, ARefusedObjectSendsOnlyStartCommands) {
  UsbEmulator dev(MultiColdFire());
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(dev.waitForCommands(1, 10000));
  // The device refuses this user: "Too Many Users!" in a block of no user.
  testsupport::CdcBlock refusal(256, LegacyFrames({Bytes({0x7F, 0xFA}) + "Too Many Users!"}));
  dev.sendBlock(refusal);
  ASSERT_TRUE(Eventually([&] { return usb->TooManyUsers(); }));
  dev.clearCommands();
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x10})));
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0xBE})));
  ASSERT_TRUE(dev.waitForCommand(Bytes({0xBE}), 10000));
  EXPECT_EQ(dev.countCommand(Bytes({0x85, 0x10})), 0);
  EXPECT_TRUE(logs.has("ERROR: TQX_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: 028510"));
  usb->ClosePort();
}

// Every slot of an ESP device taken: a fifth object is refused with the
// "too many users" status frame, which the device sends in its one
// buffer-pointer sequence. The users it serves see their stream go on
// without a gap; nobody is warned of a pointer that does not follow.
TEST_F(PortThread, AFifthEspUserIsRefusedWithoutABreakInTheStream) {
  testsupport::ScopedFakeClock clock;  // the opens' and closes' waits pass at once
  // Commands to an ESP device are paced by the clock: it moves while we wait.
  auto pump = [&](const std::function<bool()>& cond) {
    return Eventually([&] {
      clock->advance(10);
      return cond();
    });
  };
  UsbEmulator::Options o;
  o.personality = UsbEmulator::Personality::Esp;
  o.firmwareVersion = 114;
  o.dataIntervalMs = 5000;
  UsbEmulator dev(o);
  // The port thread ends after a run of empty reads in real time; a device
  // thread starved that long on a loaded machine would end the stream this
  // test watches. From the first start on, each cycle ends only once the
  // device has sent something since the last one.
  struct Pace {
    std::atomic<bool> on{false};
    std::atomic<uint64_t> seen{0};
  };
  auto pace = std::make_shared<Pace>();
  std::vector<std::shared_ptr<TQX_UsbDevice>> users;
  for (int slot = 1; slot <= 5; ++slot) {
    SCOPED_TRACE(slot);
    auto d = users.empty() ? usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp")
                           : std::make_shared<TQX_UsbDevice>(logs.id(), slot, nullptr, false, *users.front());
    if (users.empty()) {
      d->SetCommandWriteHook([pace, &dev](const std::string& framed) {
        if (framed.size() < 2 || static_cast<uint8_t>(framed[1]) != 0xBE || pace->on) return;
        pace->seen = dev.bytesSent();
        pace->on = true;
      });
      d->SetPortCycleHook([pace, &dev] {
        if (!pace->on) return;
        Eventually([&] { return !pace->on || dev.bytesSent() > pace->seen; }, 60000);
        pace->seen = dev.bytesSent();
      });
    }
    if (slot <= 4) d->SetUserID(static_cast<uint8_t>(slot));
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    users.push_back(d);
    if (slot <= 4) {
      ASSERT_TRUE(pump([&] { return d->UserID() == slot && d->ReceiveBuffer().Amount() > 0; }));
    }
  }
  auto& fifth = users.back();
  ASSERT_TRUE(pump([&] { return fifth->TooManyUsers(); }));
  EXPECT_TRUE(Eventually([&] { return logs.has("TQX_UsbThread.ReadESP userid = $FF, target="); }));
  // The stream goes on for the four after the refusal.
  for (int slot = 1; slot <= 4; ++slot) users[static_cast<size_t>(slot - 1)]->ReceiveBuffer().Clear();
  for (int slot = 1; slot <= 4; ++slot)
    EXPECT_TRUE(Eventually([&] { return users[static_cast<size_t>(slot - 1)]->ReceiveBuffer().Amount() > 0; }));
  EXPECT_FALSE(logs.has("BufferPtr[")) << logs.text(0);
  pace->on = false;  // the closes stop the stream
  for (auto it = users.rbegin(); it != users.rend(); ++it) (*it)->ClosePort();
}

// The port thread may not get to the close's stop command in time (a loaded
// machine, a delay window): it is held here at the end of its cycle until
// the stop reaches the device or the thread is ended. The close puts the
// stop on the wire itself before it ends the thread, and the device frees
// the session; with the cable pulled it says that the stop did not go out.
TEST_F(PortThread, TheCloseSendsItsStopBeforeEndingAHeldPortThread) {
  struct Case {
    const char* name;
    bool multiUser;
    bool pulled;
  };
  for (const Case& c : {Case{"single user", false, false}, Case{"multi-user", true, false},
                        Case{"cable pulled", false, true}}) {
    SCOPED_TRACE(c.name);
    usbtest::DeviceLogs caseLogs;
    testsupport::ScopedFakeClock clock;  // the close's waits pass at once
    UsbEmulator::Options o = MultiColdFire();
    o.multiUser = c.multiUser;
    o.linkName = c.multiUser ? "multi" : "single";
    UsbEmulator dev(o);
    const std::string stop = Bytes({0x85, 0x60});
    std::atomic<TQX_UsbThread*> thread{nullptr};
    std::atomic<bool> hold{false}, held{false}, stopBeforeEnd{false};
    auto usb = usbtest::MakeUsbDevice(dev, caseLogs.id());
    usb->SetPortCycleHook([&] {
      if (!hold) return;
      held = true;
      Eventually([&] { return dev.countCommand(stop) > 0 || thread.load()->Terminated(); }, 60000);
    });
    usb->SetCommandWriteHook([&](const std::string& framed) {
      if (framed.substr(1) == stop) stopBeforeEnd = !thread.load()->Terminated();
    });
    usb->SetUserID(1);
    std::string error;
    ASSERT_TRUE(usb->OpenPort(error)) << error;
    thread = usb->UsbThread().get();
    ASSERT_TRUE(Eventually([&] { return dev.slotInUse(1); }));
    dev.sendReport(1, Report(1));
    EXPECT_EQ(usbtest::ReadRing(*usb, Frame(1).size()), Frame(1));
    EXPECT_EQ(usb->MultiUSB(), c.multiUser);

    hold = true;
    ASSERT_TRUE(Eventually([&] { return held.load(); }));
    if (c.pulled) dev.unplug();
    usb->ClosePort();
    EXPECT_EQ(usb->UsbThread(), nullptr);
    const char* notSent = "TQX_UsbDevice.CDCClose: stop command not sent";
    if (c.pulled) {
      EXPECT_TRUE(caseLogs.has(notSent));
      continue;
    }
    EXPECT_TRUE(stopBeforeEnd.load());
    EXPECT_TRUE(dev.waitForCommand(stop, 10000));
    EXPECT_TRUE(Eventually([&] { return !dev.slotInUse(1); }));
    EXPECT_TRUE(caseLogs.has("TQX_UsbDevice.CDCClose: stop command still queued -> sent by the close"));
    EXPECT_FALSE(caseLogs.has(notSent));
  }
}

// Two objects of one multi-user port, its thread held: each has its stop
// command queued. The one that closes puts its own stop on the wire, for its
// own slot; the other's stays queued for that object's close.
TEST_F(PortThread, AClosingObjectSendsOnlyItsOwnHeldStop) {
  testsupport::ScopedFakeClock clock;  // the close's waits pass at once
  UsbEmulator dev(MultiColdFire());
  std::atomic<bool> hold{false}, held{false};
  auto a = OpenSlot(dev, nullptr, 1, [&] {
    if (!hold) return;
    held = true;
    Eventually([&] { return !hold; }, 60000);
  });
  auto b = OpenSlot(dev, a, 2);
  auto thread = a->UsbThread();
  hold = true;
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  dev.clearCommands();
  const std::string stop = Bytes({0x85, 0x60});
  ASSERT_TRUE(b->DeviceWrite(stop));
  EXPECT_EQ(thread->GetPendingCmdsCount(), 1);

  a->ClosePort();
  ASSERT_TRUE(dev.waitForCommand(stop, 10000));
  const auto commands = dev.commands();
  EXPECT_EQ(dev.countCommand(stop), 1);
  EXPECT_EQ(commands.back().bytes, stop);
  EXPECT_EQ(commands.back().slot, 1);
  EXPECT_TRUE(Eventually([&] { return !dev.slotInUse(1); }));
  EXPECT_TRUE(dev.slotInUse(2));
  EXPECT_EQ(thread->GetPendingCmdsCount(), 1);  // the other object's stop

  hold = false;
  thread.reset();
  b->ClosePort();
  EXPECT_TRUE(Eventually([&] { return !dev.slotInUse(2); }));
}

// ---- Both sides at once --------------------------------------------------------------------
// Two threads on the paths the port thread shares with its device objects,
// for a bounded number of rounds, so that the thread build sees every
// interleaving of the command queue, the thread's flags and the routing of
// tools answers under the thread lock; the plain build checks nothing is lost.

constexpr int kRaceCommands = 40;

// Two objects of one multi-user port queue tools commands from two threads
// while the port thread sends them, reads the answers and routes each to the
// object whose command it was; both threads also read the queue's count.
TEST_F(PortThread, TwoObjectsQueueToolsCommandsAtOnce) {
  UsbEmulator dev(MultiColdFire());
  auto a = OpenSlot(dev, nullptr, 1);
  auto b = OpenSlot(dev, a, 2);
  const std::string status = Bytes({0x85, 0x42, 0x01});
  std::atomic<int> written{0};
  auto hammer = [&](TQX_UsbDevice& d) {
    for (int i = 0; i < kRaceCommands; ++i) {
      if (d.DeviceWrite(status)) ++written;
      d.GetPendingCmdsCount();
      d.ToolsBuffer().Amount();
    }
  };
  std::thread ta([&] { hammer(*a); });
  std::thread tb([&] { hammer(*b); });
  ta.join();
  tb.join();
  EXPECT_EQ(written.load(), 2 * kRaceCommands);
  // Every command went out once and every answer reached a tools ring.
  EXPECT_TRUE(Eventually([&] { return dev.countCommand(status) == 2 * kRaceCommands; }, 10000))
      << dev.countCommand(status);
  EXPECT_TRUE(Eventually([&] {
    return a->ToolsBuffer().Amount() + b->ToolsBuffer().Amount() == 16u * 2 * kRaceCommands;
  }, 10000)) << a->ToolsBuffer().Amount() << " + " << b->ToolsBuffer().Amount();
  b->ClosePort();
  a->ClosePort();
}

// The consumer asks for the hard-feature word and queues commands while the
// port thread reads ESP frames and clears the request flag.
TEST_F(PortThread, RequestsAndCommandsWhileTheThreadReads) {
  UsbEmulator::Options o;
  o.personality = UsbEmulator::Personality::Esp;
  o.dataIntervalMs = 5;
  UsbEmulator dev(o);
  auto usb = usbtest::MakeUsbDevice(dev, logs.id(), "ZEB2_Esp");
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(Eventually([&] { return usb->HardFeature32() == dev.options().hardFeature; }));
  // Few: the port thread paces an ESP device's commands in real time.
  constexpr int kEspCommands = 6;
  std::atomic<bool> done{false};
  std::thread requester([&] {
    for (int i = 0; i < kEspCommands; ++i) {
      if (auto t = usb->UsbThread()) t->RequestHardFeature();
    }
    done = true;
  });
  for (int i = 0; i < kEspCommands; ++i) {
    usb->DeviceWrite(Bytes({0x85, 0x42, 0x01}));
    usb->GetPendingCmdsCount();
  }
  requester.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(Eventually([&] { return usb->GetPendingCmdsCount() == 0; }, 10000));
  EXPECT_EQ(usb->HardFeature32(), dev.options().hardFeature);
  usb->ClosePort();
}

// The request is made on the caller's thread and asked for at every ESP
// frame the port thread delivers (and ended when the answer comes); the
// caller also asks whether it still waits, as the engine does, without the
// thread lock. The caller here asks once for each stretch of the flood the
// port thread has begun to deliver: it sees the receive ring grow while the
// port thread still holds the thread lock for the rest of that read's
// frames, so request state that is not guarded is written while it is being
// read, and the thread build says so. The device's loggers have no file, so
// logging is no further meeting point. A request is made only once the one
// before has gone out: the port thread sends one command per cycle, so
// requests made faster than that (as a loaded machine lets the caller do)
// would queue up for longer than any wait below.
// The device sends nothing but the flood, and a port thread ends after three
// seconds of empty reads: it is held from the cycle that brought the word
// until the whole flood is queued at the device, however long a loaded
// machine takes over that.
TEST_F(PortThread, HardFeatureRequestsWhileTheThreadDeliversAFlood) {
  UsbEmulator::Options o;
  o.personality = UsbEmulator::Personality::Esp;
  o.dataIntervalMs = 0;  // only the flood below
  UsbEmulator dev(o);
  std::atomic<bool> hold{true};
  auto usb = usbtest::MakeUsbDevice(dev, CreateLoggers(3), "ZEB2_Esp");
  // Held once the word and the report of the version command that follows
  // the request have come (nothing is left to come).
  usb->SetPortCycleHook([&hold, device = usb.get(), word = o.hardFeature] {
    if (hold && device->HardFeature32() == word && device->StoreAnswers().VersionsOwed() == 0)
      Eventually([&] { return !hold; }, 60000);
  });
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(Eventually([&] { return usb->HardFeature32() == dev.options().hardFeature; }));
  // Its firmware known (114), the requests' answers name their key: no
  // version command follows them. The first one's (asked before the
  // firmware was known) has gone and its report come.
  usb->SetFirmwareVersionNumber(114);
  auto thread = usb->UsbThread();
  ASSERT_TRUE(thread);
  ASSERT_TRUE(Eventually([&] {
    return thread->GetPendingCmdsCount() == 0 && !usb->StoreAnswers().WindowOpen() &&
           usb->StoreAnswers().VersionsOwed() == 0;
  }));
  usb->ReceiveBuffer().Clear();

  constexpr uint32_t kFrames = 500;
  const size_t want = kFrames * testsupport::EspCounterFrame(0).bytes().size();
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::thread requester([&] {
    auto& ring = usb->ReceiveBuffer();
    uint32_t seen = 0;
    while (!stop) {
      const uint32_t now = ring.Amount();
      if (now == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = now;
      usb->ReadHardFeatureRequested();
      if (thread->GetPendingCmdsCount() != 0) continue;
      thread->RequestHardFeature();
      ++requests;
    }
  });
  for (uint32_t n = 1; n <= kFrames; ++n) dev.sendFrame(1, testsupport::EspCounterFrame(n));
  hold = false;
  // However late the requester comes to run, it asks at least once.
  const bool all = Eventually([&] { return usb->ReceiveBuffer().Amount() >= want && requests.load() > 0; });
  stop = true;
  requester.join();
  EXPECT_TRUE(all) << usb->ReceiveBuffer().Amount() << " of " << want;
  EXPECT_GT(requests.load(), 0);
  // No answer went into the ring, and no frame of the flood was taken for one.
  EXPECT_EQ(usb->ReceiveBuffer().Amount(), want);
  EXPECT_TRUE(Eventually([&] { return thread->GetPendingCmdsCount() == 0; }));
  EXPECT_EQ(usb->HardFeature32(), dev.options().hardFeature);
  thread.reset();
  usb->ClosePort();
}
