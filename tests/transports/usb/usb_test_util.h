#pragma once
// Helpers of the USB transport tests: the three logs of one device, device
// objects for an emulator. Polling with a bound: testsupport::Eventually.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_hid_device.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/usb_emulator.h"
#include "tests/support/usb_test_ids.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_enum.h"
#include "transports/usb/usb_thread.h"

namespace usbtest {

using testsupport::DeviceLogs;

using testsupport::Bytes;

// A device object for the emulator's port, as discovery makes it: a ColdFire
// (CDC ids) or an ESP device (ESP ids) with the tests' USB ids.
inline std::shared_ptr<TQX_UsbDevice> MakeUsbDevice(const testsupport::UsbEmulator& emulator, int logId,
                                                    const std::string& serial = "1A2B_Lab3") {
  const bool esp = emulator.options().personality == testsupport::UsbEmulator::Personality::Esp;
  const TUsbIds& ids = testsupport::kTestUsbIds;
  return std::make_shared<TQX_UsbDevice>(logId, 0, nullptr, false, QX_CDC, emulator.path(), ids.SharedVid,
                                         esp ? ids.SharedEspPid : ids.SharedCdcPid, serial, "Counter", "Maker");
}

// The commands written for one object (without their length byte), each
// with the clock's ticks when it went out: set up before opening. Under a
// fake clock the times are exact, whatever the load.
class CommandWrites {
 public:
  struct Item {
    std::string bytes;
    uint32_t ticks;
  };
  explicit CommandWrites(TQX_UsbDevice& d) {
    d.SetCommandWriteHook([s = state_](const std::string& framed) {
      std::lock_guard<std::mutex> lock(s->m);
      s->items.push_back({framed.substr(1), GetTicks()});
    });
  }
  std::vector<Item> items() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->items;
  }

 private:
  struct State {
    std::mutex m;
    std::vector<Item> items;
  };
  // Shared with the hook, which may outlive this object in a failing test.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Reads the receive ring until it holds want bytes or timeoutMs passed.
inline std::string ReadRing(TQX_BaseDevice& d, size_t want, int timeoutMs = 2000) {
  std::string got;
  testsupport::Eventually([&] { return d.ReceiveBuffer().Amount() >= want; }, timeoutMs);
  got = d.ReceiveBuffer().ReadAnsiString(static_cast<uint32_t>(std::min<size_t>(want, d.ReceiveBuffer().Amount())));
  return got;
}

// What discovery (and so IsDevicePresent) finds while the test runs: the
// emulators and fake HID devices added, each only while it is plugged in.
// Declare it after the devices it lists.
class ScopedUsbPresence {
 public:
  ScopedUsbPresence() {
    previous_ = SetUsbRecordSource([this](std::vector<platform::UsbDeviceRecord>& out, std::string&) {
      std::lock_guard<std::mutex> lock(m_);
      ++walks_;
      out.clear();
      for (const auto& e : entries_)
        if (e.plugged()) out.push_back(e.record);
      return true;
    });
  }
  ~ScopedUsbPresence() { SetUsbRecordSource(previous_); }
  ScopedUsbPresence(const ScopedUsbPresence&) = delete;
  ScopedUsbPresence& operator=(const ScopedUsbPresence&) = delete;

  // A CDC device on the emulator's port (ids as MakeUsbDevice gives them).
  void addCdc(const testsupport::UsbEmulator& emulator, const std::string& serial = "1A2B_Lab3") {
    const bool esp = emulator.options().personality == testsupport::UsbEmulator::Personality::Esp;
    const TUsbIds& ids = testsupport::kTestUsbIds;
    platform::UsbDeviceRecord r = Record(ids.SharedVid, esp ? ids.SharedEspPid : ids.SharedCdcPid, serial);
    platform::UsbTtyNode tty;
    tty.devNode = "/dev/ttyACM0";
    tty.byIdLink = emulator.path();
    tty.interfaceNumber = 0;
    r.ttys.push_back(tty);
    std::lock_guard<std::mutex> lock(m_);
    entries_.push_back({r, [&emulator] { return emulator.plugged(); }});
  }
  // A HID device whose stable key is path.
  void addHid(const std::string& path, std::shared_ptr<testsupport::FakeHidDevice> device, uint16_t pid = 3,
              const std::string& serial = "00C0FFEE") {
    platform::UsbDeviceRecord r = Record(testsupport::kTestUsbIds.MakerVid, pid, serial);
    platform::UsbHidrawNode node;
    node.devNode = "/dev/hidraw0";
    node.stableKey = path;
    node.interfaceNumber = 0;
    r.hidraws.push_back(node);
    std::lock_guard<std::mutex> lock(m_);
    entries_.push_back({r, [device] { return device->isPlugged(); }});
  }
  // How many walks asked so far.
  int walks() const {
    std::lock_guard<std::mutex> lock(m_);
    return walks_;
  }

 private:
  struct Entry {
    platform::UsbDeviceRecord record;
    std::function<bool()> plugged;
  };
  static platform::UsbDeviceRecord Record(uint16_t vid, uint16_t pid, const std::string& serial) {
    platform::UsbDeviceRecord r;
    r.vendorId = vid;
    r.productId = pid;
    r.hasSerialNumber = true;
    r.serialNumber = serial;
    r.product = "Counter";
    r.manufacturer = "Maker";
    r.sysPath = "/sys/devices/usb/" + serial;
    return r;
  }

  mutable std::mutex m_;
  std::vector<Entry> entries_;
  int walks_ = 0;
  TUsbRecordSource previous_;
};

}  // namespace usbtest
