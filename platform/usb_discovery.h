#pragma once
// The USB devices plugged into this computer, as udev knows them: vendor and
// product ids, serial number, product and manufacturer strings, where they sit
// on the bus, and the tty (CDC ACM, USB serial) and hidraw nodes of their
// interfaces. Nothing is opened to enumerate, so a device that some program
// holds open is listed like any other.
//
// The records are plain data; callers pick their devices with their own
// vendor/product tests. Device strings are the device's bytes as the kernel
// gives them (UTF-8 converted from the descriptors): untrusted text, to be
// escaped before logging and shown as plain text.
//
// Paths: a tty is opened through its stable link /dev/serial/by-id/... (a
// replugged device whose old node is still held open comes back under a new
// ttyACMn; the by-id link follows the device). A hidraw node has no such link,
// so it carries a stable key that FindHidrawNode() resolves to the current
// /dev/hidrawN at each open.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb_name.h"

namespace platform {

struct UsbTtyNode {
  std::string devNode;       // /dev/ttyACM0
  std::string byIdLink;      // /dev/serial/by-id/usb-...-if00; empty when udev made none
  int interfaceNumber = -1;  // bInterfaceNumber of its USB interface; -1 unknown
  std::string sysPath;
  // The path to open and to compare: the by-id link, else the node.
  const std::string& openPath() const { return byIdLink.empty() ? devNode : byIdLink; }
};

struct UsbHidrawNode {
  std::string devNode;  // /dev/hidraw2 (renumbers on replug)
  std::string stableKey;
  int interfaceNumber = -1;
  std::string sysPath;
};

struct UsbDeviceRecord {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
  bool hasSerialNumber = false;  // the device offers a serial-number string
  std::string serialNumber;
  std::string product;
  std::string manufacturer;
  int busNumber = 0;
  int deviceAddress = 0;
  std::string portPath;  // the kernel's bus-port chain, e.g. "1-2.3"
  std::string sysPath;
  std::vector<UsbTtyNode> ttys;         // by interface number
  std::vector<UsbHidrawNode> hidraws;   // by interface number

  std::string usbName() const { return UsbName(vendorId, productId, serialNumber); }
};

// Every USB device with its nodes, ordered by sysfs path. A device whose ids
// cannot be read is skipped, never fatal. On a udev failure errorText says
// what failed ("udev enumerate failed (" + errno + "): " + text) and the result
// is false; devices found before the failure stay in the list.
bool EnumerateUsbDevices(std::vector<UsbDeviceRecord>& devices, std::string& errorText);

// The stable key of the hidraw node on interfaceNumber of device: ids and
// serial number (the bus port where the device has no serial number).
std::string HidrawStableKey(const UsbDeviceRecord& device, int interfaceNumber);

// The current /dev/hidrawN of a stable key; empty when no plugged device has
// it (errorText set only when udev itself failed).
std::string FindHidrawNode(const std::string& stableKey, std::string& errorText);

}  // namespace platform
