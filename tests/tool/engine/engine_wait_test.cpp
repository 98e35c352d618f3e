// Reset waits on the fake clock: USB through notifications the scripted pump
// delivers, network through the fake pinger.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/usb_discovery.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/fake_pinger.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_event_pump.h"
#include "tests/support/usb_test_ids.h"
#include "tool/engine/firmware_engine.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_enum.h"

namespace {

using testsupport::kTestUsbIds;

// One enumeration record: a device with the shared VID and CDC PID, the given serial and a single
// tty node on interface 0.
platform::UsbDeviceRecord CdcRecord(const std::string& serial, const std::string& node) {
  platform::UsbDeviceRecord r;
  r.vendorId = kTestUsbIds.SharedVid;
  r.productId = kTestUsbIds.SharedCdcPid;
  r.hasSerialNumber = true;
  r.serialNumber = serial;
  r.product = "Counter";
  r.sysPath = "/sys/devices/usb1/1-1";
  platform::UsbTtyNode tty;
  tty.devNode = node;
  tty.interfaceNumber = 0;
  r.ttys.push_back(tty);
  return r;
}

// The records the next enumerations find.
class ScopedRecords {
 public:
  // Each enumeration gets a copy of records as they are at that moment, so a test may set them
  // after the fixture is built. The previous source is put back on destruction.
  ScopedRecords() {
    previous_ = SetUsbRecordSource([this](std::vector<platform::UsbDeviceRecord>& out, std::string&) {
      out = records;
      return true;
    });
  }
  ~ScopedRecords() { SetUsbRecordSource(previous_); }
  std::vector<platform::UsbDeviceRecord> records;

 private:
  TUsbRecordSource previous_;
};

class EngineWait : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the fake clock exists before start reads it, and
  // the log, pump and record source before the engine.
  EngineWait() : engine(log.id()) {
    engine.SetEventPump(&pump);
    engine.OnMessage = [this](TQXFirmwareClass*, const std::string& t, TMessageType) { messages.push_back(t); };
    engine.OnInform = [this](const std::string& t) { informed.push_back(t); };
  }
  // A ColdFire USB device being waited for (as an open leaves it).
  std::shared_ptr<testsupport::FakeDevice> waitedDevice() {
    // The device is already open, as an open leaves it. The waited name carries the serial "12",
    // which the engine compares as the value $12.
    auto d = testsupport::MakeFakeDevice({.logId = log.id(), .devType = QX_CDC, .peerType = ptColdfire, .open = true});
    engine.SetBaseDevice(d);
    engine.SetWaitedDevice(usbName, "/dev/ttyACM1");
    return d;
  }
  // Delivers f at the first pump at or after ms on the fake clock.
  void at(uint32_t ms, std::function<void()> f) { script.push_back({start + ms, std::move(f)}); }
  void runScript() {
    pump.setPoll([this] {
      for (auto& s : script)
        if (s.second && clock->ticks32() - s.first < 0x80000000u) {
          auto f = std::move(s.second);
          s.second = nullptr;
          f();
        }
    });
  }

  testsupport::ScopedFakeClock clock;
  testsupport::ScopedUsbIds ids;
  testsupport::LogCapture log;
  testsupport::ScriptedEventPump pump;
  ScopedRecords usb;
  TQXFirmwareClass engine;
  std::vector<std::string> messages, informed;
  const std::string usbName = platform::UsbName(kTestUsbIds.SharedVid, kTestUsbIds.SharedCdcPid, "12");
  const uint32_t start = clock->ticks32();
  std::vector<std::pair<uint32_t, std::function<void()>>> script;
};

// Detach at 300 and 400 ms, attach at 1200 and 1300 ms; the wait ends by 1400 ms with a new device
// object of serial $12, and the old one is closed in normal mode.
TEST_F(EngineWait, CdcDeviceBackAtThePortArrival) {
  auto old = waitedDevice();
  usb.records = {CdcRecord("12", "/dev/ttyACM1")};
  at(300, [&] { engine.UsbDetached(usbName); });
  at(400, [&] { engine.PortDetached("/dev/ttyACM1"); });
  at(1200, [&] { engine.UsbAttached(usbName); });
  at(1300, [&] { engine.PortAttached("/dev/ttyACM1"); });
  runScript();
  EXPECT_EQ(engine.WaitDeviceReady(0x12, false), fw::kNoError);
  EXPECT_LE(clock->ticks32() - start, 1400u);  // within one slice of the arrival
  EXPECT_TRUE(engine.ZustandNachReset());
  ASSERT_TRUE(engine.BaseDevice());
  EXPECT_NE(engine.BaseDevice(), old);
  EXPECT_EQ(engine.BaseDevice()->GetSerialNumberValue(), 0x12u);
  EXPECT_EQ(old->portCalls().back(), "ClosePort(tools=0)");
}

// A device quick to go away after the reset command (or a program slow to
// begin its wait): the detach is handled while the command is still being
// sent, before the wait for the device's return. It counts as going away.
TEST_F(EngineWait, ADeviceGoneWhileTheResetIsSentIsSeenGoing) {
  auto d = waitedDevice();
  usb.records = {CdcRecord("12", "/dev/ttyACM1")};
  bool gone = false;
  // Each write leaves one command pending and posts the detach to the pump, so the detach is
  // handled while the reset command still counts as being sent; the pending count is cleared
  // afterwards.
  d->setOnWrite([&](testsupport::FakeDevice& dev, const std::string&) {
    dev.setPendingCmdsCount(1);
    pump.post([&] {
      engine.UsbDetached(usbName);
      engine.PortDetached("/dev/ttyACM1");
      gone = true;
      d->setPendingCmdsCount(0);
    });
  });
  at(1200, [&] { engine.UsbAttached(usbName); });
  at(1300, [&] { engine.PortAttached("/dev/ttyACM1"); });
  runScript();
  std::shared_ptr<TQX_BaseDevice> device = d;
  EXPECT_EQ(engine.DoReset(device, 0x12, false), fw::kNoError);
  EXPECT_TRUE(gone);
  EXPECT_LE(clock->ticks32() - start, 1400u);  // within one slice of the arrival
  EXPECT_EQ(log.count("unexpected"), 0);
  EXPECT_TRUE(engine.ZustandNachReset());
  ASSERT_TRUE(engine.BaseDevice());
  EXPECT_EQ(engine.BaseDevice()->GetSerialNumberValue(), 0x12u);
  // A reset whose command cannot be sent leaves no wait running: a later
  // detach is no news.
  auto again = waitedDevice();
  // The first write of the second reset fails, so it returns an error, and only the first reset
  // ever reports "...resetted".
  again->failNextWrites(1);
  std::shared_ptr<TQX_BaseDevice> failing = again;
  EXPECT_NE(engine.DoReset(failing, 0x12, false), fw::kNoError);
  const int unexpected = log.count("unexpected");
  engine.UsbDetached(usbName);
  EXPECT_EQ(log.count("unexpected"), unexpected);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "...resetted"), 1);
}

TEST_F(EngineWait, ColdFireNotRemovedGivesNoResetButAFreshObject) {
  waitedDevice();
  // The device with serial 12 is not listed first; after at least 5 seconds without a detach the
  // engine reports no reset, yet takes the listed device at ttyACM1 as its new base device.
  usb.records = {CdcRecord("99", "/dev/ttyACM3"), CdcRecord("12", "/dev/ttyACM1")};
  runScript();
  EXPECT_EQ(engine.WaitDeviceReady(0x12, false), fw::kNoReset);
  EXPECT_GE(clock->ticks32() - start, 5000u);
  ASSERT_TRUE(engine.BaseDevice());
  EXPECT_EQ(engine.BaseDevice()->DevicePath(), "/dev/ttyACM1");
  EXPECT_FALSE(engine.ZustandNachReset());
}

TEST_F(EngineWait, RemovedButNeverBackAsksTheUserAndGoesOn) {
  waitedDevice();
  usb.records = {CdcRecord("12", "/dev/ttyACM1")};
  // Detached but never attached again: the user is asked once to confirm the installation, and the
  // wait then succeeds.
  at(200, [&] { engine.UsbDetached(usbName); });
  runScript();
  EXPECT_EQ(engine.WaitDeviceReady(0x12, false), fw::kNoError);
  ASSERT_EQ(informed.size(), 1u);
  EXPECT_EQ(informed[0], "Device will be installed. Please confirm when installation has finished");
}

TEST_F(EngineWait, NoDeviceWithTheSerialAfterTheWait) {
  waitedDevice();
  // The only device back after the wait has serial 13, so there is no base device and the wait
  // reports it missing.
  usb.records = {CdcRecord("13", "/dev/ttyACM1")};
  at(200, [&] { engine.UsbDetached(usbName); });
  at(300, [&] { engine.UsbAttached(usbName); });
  runScript();
  EXPECT_EQ(engine.WaitDeviceReady(0x12, false), fw::kDeviceMissing);
  EXPECT_EQ(engine.BaseDevice(), nullptr);
  EXPECT_TRUE(log.count("No Q+X device found") > 0);
}

TEST_F(EngineWait, CancelEndsTheWait) {
  waitedDevice();
  // A cancel at 500 ms ends the wait well before a second has passed.
  at(500, [&] { engine.SetCancelUpdate(true); });
  runScript();
  EXPECT_EQ(engine.WaitDeviceReady(0x12, false), fw::kCanceled);
  EXPECT_LT(clock->ticks32() - start, 1000u);
}

// ---- Network

class EngineNetWait : public EngineWait {
 protected:
  std::shared_ptr<TQX_NetworkDevice> netDevice() {
    auto d = std::make_shared<TQX_NetworkDevice>(log.id(), -1, nullptr, false, ip, "");
    engine.SetBaseDevice(d);
    return d;
  }
  testsupport::ScopedFakePinger ping;
  const std::string ip = "127.0.0.61";
};

// Three answers, one miss, then 14 unreachable errors before answers resume; the wait still lasts
// at least 20 seconds and ends in the reset state.
TEST_F(EngineNetWait, EarlyPingFailuresStillWaitTheirTime) {
  netDevice();
  ping->queue(ip, testsupport::FakePinger::answer(), 3);
  ping->queue(ip, testsupport::FakePinger::noAnswer(), 1);  // going down
  // Unreachable at once for about 20 s of tries, then back.
  ping->queue(ip, testsupport::FakePinger::icmpError(platform::kIpDestHostUnreachable), 14);
  ping->setAnswering(ip, true);
  EXPECT_EQ(engine.WaitDeviceReady(0, false), fw::kNoError);
  EXPECT_GE(clock->ticks32() - start, 20000u);
  EXPECT_TRUE(engine.ZustandNachReset());
}

// After one miss the device never answers: 31 pings over at least 45 seconds, then no reset.
TEST_F(EngineNetWait, DeviceThatNeverComesBack) {
  netDevice();
  ping->queue(ip, testsupport::FakePinger::noAnswer(), 1);
  ping->setAnswering(ip, false);
  EXPECT_EQ(engine.WaitDeviceReady(0, false), fw::kNoReset);
  EXPECT_EQ(ping->calls(ip), 31);
  EXPECT_GE(clock->ticks32() - start, 45000u);
}

// Nothing is queued here, and the pings never fail. With the connection already gone the wait
// accepts the device after 350 pings; without it the wait reports no reset and logs that no ping
// failed.
TEST_F(EngineNetWait, PingsThatNeverFail) {
  netDevice();
  // The reset's connection was already gone: the device is taken as restarted.
  EXPECT_EQ(engine.WaitDeviceReady(0, true), fw::kNoError);
  EXPECT_EQ(ping->calls(ip), 350);
  netDevice();
  EXPECT_EQ(engine.WaitDeviceReady(0, false), fw::kNoReset);
  EXPECT_TRUE(log.count("reset failed: no ping failure") > 0);
}

}  // namespace
