#pragma once
// The engine against the emulated devices: a CDC device on a pseudo-terminal
// (UsbEmulator, found by a scripted enumeration, its cable changes passed on
// as device-change notifications through the scripted pump) and a network
// device on loopback (FakeNetDevice).
#include <gtest/gtest.h>

#include "core/byte_string.h"
#include "core/ip_text.h"
#include "platform/usb_discovery.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_net_device.h"
#include "tests/support/fake_pinger.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_event_pump.h"
#include "tests/support/usb_emulator.h"
#include "tests/support/usb_test_ids.h"
#include "tool/engine/firmware_engine.h"
#include "transports/network/missing_disconnects.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_enum.h"

namespace enginetest {

using testsupport::FakeNetDevice;
using testsupport::HexBytes;
using testsupport::UsbEmulator;

inline const auto& kIds = testsupport::kTestUsbIds;

inline std::string ConfigBlock() {
  std::string b = "Bench";
  b += '\0';
  b.resize(40, '\xFF');
  b += std::string(8, '\0');
  b += HexBytes("1A 2B 3C 4D C0 A8 00 05 FF FF FF 00 C0 A8 00 01 04 00 00 05 00 00 01 00 00 00 02 00 01 02 03 04");
  return b;
}

// The commands (CMD requests) a network device received, in order.
inline std::vector<std::string> CommandsOf(const FakeNetDevice& dev) {
  std::vector<std::string> out;
  for (const auto& r : dev.requests())
    if (r.kind == FakeNetDevice::RequestKind::Cmd) out.push_back(r.command);
  return out;
}

class EngineEmulator : public ::testing::Test {
 protected:
  EngineEmulator() : engine(logs.id()) {
    engine.SetEventPump(&pump);
    engine.OnMessage = [this](TQXFirmwareClass*, const std::string& t, TMessageType) { onMessage(t); };
    engine.OnConfirm = [this](const std::string& q) {
      questions.push_back(q);
      return true;
    };
    previousSource = SetUsbRecordSource([this](std::vector<platform::UsbDeviceRecord>& out, std::string&) {
      out = records;
      return true;
    });
    MissingDisconnects().Clear();
  }
  ~EngineEmulator() override {
    SetUsbRecordSource(previousSource);
    MissingDisconnects().Clear();
  }

  std::shared_ptr<TQX_UsbDevice> usbDevice(const UsbEmulator& dev, const std::string& serial) {
    const bool esp = dev.options().personality == UsbEmulator::Personality::Esp;
    const uint16_t pid = esp ? kIds.SharedEspPid : kIds.SharedCdcPid;
    platform::UsbDeviceRecord r;
    r.vendorId = kIds.SharedVid;
    r.productId = pid;
    r.hasSerialNumber = true;
    r.serialNumber = serial;
    r.sysPath = "/sys/devices/usb1/1-3";
    platform::UsbTtyNode tty;
    tty.devNode = dev.path();
    tty.interfaceNumber = 0;
    r.ttys.push_back(tty);
    records = {r};
    return std::make_shared<TQX_UsbDevice>(logs.id(), -1, nullptr, false, QX_CDC, dev.path(), kIds.SharedVid, pid,
                                           serial, "Counter", "Maker");
  }
  // dev as the engine's device, its cable changes passed on as
  // notifications; the engine's reset waits start once it is back.
  std::shared_ptr<TQX_UsbDevice> restartingUsb(UsbEmulator& dev, const std::string& serial) {
    auto usb = usbDevice(dev, serial);
    engine.SetBaseDevice(usb);
    notifyCable(dev, serial);
    restarting = &dev;
    return usb;
  }
  // The enumeration lists dev's records only while its cable is in, as a
  // real one does (a device that lost power is not found again).
  void listOnlyWhilePlugged(const UsbEmulator& dev) {
    SetUsbRecordSource([this, &dev](std::vector<platform::UsbDeviceRecord>& out, std::string&) {
      out = dev.plugged() ? records : std::vector<platform::UsbDeviceRecord>{};
      return true;
    });
  }
  // Device-change notifications as the cable of dev changes, delivered when
  // the engine pumps, as the window passes them on.
  void notifyCable(UsbEmulator& dev, const std::string& serial) {
    const bool esp = dev.options().personality == UsbEmulator::Personality::Esp;
    const std::string name = platform::UsbName(kIds.SharedVid, esp ? kIds.SharedEspPid : kIds.SharedCdcPid, serial);
    const std::string path = dev.path();
    dev.setCableHook([this, name, path](bool plugged) {
      pump.post([this, name, path, plugged] {
        if (plugged) {
          engine.UsbAttached(name);
          engine.PortAttached(path);
        } else {
          engine.UsbDetached(name);
          engine.PortDetached(path);
        }
      });
    });
  }
  // Pulls dev's cable from the engine's own thread once it has stepped its
  // progress `steps` times after saying `stage`. The host's writes do not
  // wait for the device, so a cut the device made on reading some command
  // could come only after the whole transfer went out.
  void cutPowerInside(UsbEmulator& dev, const std::string& stage, int steps) {
    engine.OnMessage = [this, stage](TQXFirmwareClass*, const std::string& t, TMessageType) {
      messages.push_back(t);
      inStage = t == stage;
    };
    engine.OnProgress = [&dev, this, steps](TQXFirmwareClass*, TProgressType kind, int, const std::string&) {
      if (inStage && kind == tpt_StepBy && ++stageSteps == steps) dev.unplug();
    };
  }
  // Every message of the engine passes here. The reset wait gives a
  // ColdFire device 5 s of real time to go away, and the host's writes do
  // not wait for the device: on a loaded machine the emulator may still be
  // working through the commands before the restart when those 5 s are
  // over. So with a device given in `restarting` each wait starts once that
  // device has restarted and is back; its notifications are then queued for
  // the wait's first pump, whatever the load.
  void onMessage(const std::string& text) {
    messages.push_back(text);
    if (text != "Waiting for device reset..." || !restarting) return;
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return restarting->restarts() > restartsWaited && restarting->plugged(); }, 60000))
        << "the device did not restart";
    restartsWaited = restarting->restarts();
  }
  // The user presses Cancel (when cancel) as the engine starts waiting for
  // the device to restart.
  void cancelInTheResetWait(bool cancel = true) {
    engine.OnMessage = [this, cancel](TQXFirmwareClass*, const std::string& t, TMessageType) {
      onMessage(t);
      if (cancel && t == "Waiting for device reset...") engine.SetCancelUpdate(true);
    };
  }
  bool said(const std::string& part) const {
    for (const auto& m : messages)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }

  testsupport::ScopedUsbIds ids;
  testsupport::ScopedFakePinger ping;
  testsupport::DeviceLogs logs{"engine"};
  testsupport::ScriptedEventPump pump;
  TQXFirmwareClass engine;
  std::vector<platform::UsbDeviceRecord> records;
  TUsbRecordSource previousSource;
  std::vector<std::string> messages, questions;
  bool inStage = false;
  int stageSteps = 0;
  UsbEmulator* restarting = nullptr;
  int restartsWaited = 0;
};

// A network device on loopback (one address per test file).
class EngineNetEmulator : public EngineEmulator {
 protected:
  FakeNetDevice& emulator(FakeNetDevice::Kind kind, const std::string& version, const std::string& ip = "127.0.0.71") {
    auto o = FakeNetDevice::Options::at(ip, kind);
    o.version = version;
    o.hardFeature = 0x47;
    net = std::make_unique<FakeNetDevice>(o);
    EXPECT_TRUE(net->start());
    return *net;
  }
  std::shared_ptr<TQX_NetworkDevice> device(uint32_t hardFeatureAnswerMs = TQX_NetworkTimings{}.HardFeatureAnswerMs) {
    TQX_NetworkTimings t;
    t.HardFeatureAnswerMs = hardFeatureAnswerMs;
    t.ConnectReplyMs = 5000;
    t.DataConnectPollMs = 250;
    t.CloseWaitPollMs = 100;
    auto d = std::make_shared<TQX_NetworkDevice>(logs.id(), -1, nullptr, false, net->ip(), "", net->port(), t);
    engine.SetBaseDevice(d);
    return d;
  }
  void TearDown() override {
    engine.SetBaseDevice(nullptr);
    if (net) {
      EXPECT_TRUE(net->violations().empty()) << net->violations().front();
    }
  }
  std::unique_ptr<FakeNetDevice> net;
};

}  // namespace enginetest
