#pragma once
// The USB enumeration of the window tests that run the firmware engine:
// it finds exactly the emulated CDC devices given (the maker's test ids;
// install testsupport::ScopedUsbIds).
#include <string>
#include <utility>
#include <vector>

#include "tests/support/usb_emulator.h"
#include "tests/support/usb_test_ids.h"
#include "transports/usb/usb_enum.h"

namespace testsupport {

class ScopedEmulatedUsb {
 public:
  ScopedEmulatedUsb(const UsbEmulator& dev, const std::string& serial) : ScopedEmulatedUsb({{&dev, serial}}) {}
  // Several devices, each with the serial its USB descriptor carries.
  explicit ScopedEmulatedUsb(std::vector<std::pair<const UsbEmulator*, std::string>> devices) {
    previous_ = SetUsbRecordSource([devices](std::vector<platform::UsbDeviceRecord>& out, std::string&) {
      for (const auto& [dev, serial] : devices) {
        platform::UsbDeviceRecord r;
        r.vendorId = kTestUsbIds.SharedVid;
        r.productId = dev->options().personality == UsbEmulator::Personality::Esp ? kTestUsbIds.SharedEspPid
                                                                                  : kTestUsbIds.SharedCdcPid;
        r.hasSerialNumber = true;
        r.serialNumber = serial;
        platform::UsbTtyNode tty;
        tty.devNode = dev->path();
        tty.interfaceNumber = 0;
        r.ttys.push_back(tty);
        out.push_back(r);
      }
      return true;
    });
  }
  ~ScopedEmulatedUsb() { SetUsbRecordSource(previous_); }
  ScopedEmulatedUsb(const ScopedEmulatedUsb&) = delete;
  ScopedEmulatedUsb& operator=(const ScopedEmulatedUsb&) = delete;

 private:
  TUsbRecordSource previous_;
};

}  // namespace testsupport
