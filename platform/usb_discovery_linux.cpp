/*
 * Builds the USB device list from libudev in three scans. First, usb_device entries become
 * records, indexed by sysfs path. Then tty and hidraw nodes are attached to the record of their
 * usb_device parent. A node is dropped when its parent was never recorded or when it has no device
 * node. After the scans, records are sorted by sysfs path, and each node list by interface number,
 * then by node path. FindHidrawNode runs the whole enumeration again at every lookup and matches
 * the stable key that HidrawStableKey computed during it.
 */
#include "platform/usb_discovery.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/system_error.h"
#include "platform/usb_udev_linux.h"

namespace platform {
namespace {

using namespace platform::udev;

// Reads one usb_device; false when its ids are unreadable (such a device is
// skipped, so one odd device never hides the others).
bool ReadDevice(udev_device* d, UsbDeviceRecord& r) {
  const char* vid = udev_device_get_sysattr_value(d, "idVendor");
  const char* pid = udev_device_get_sysattr_value(d, "idProduct");
  // Only the ids are required; every other attribute falls back to empty or zero, so a device with
  // no strings is still listed.
  if (!vid || !pid || !ParseHex16(vid, r.vendorId) || !ParseHex16(pid, r.productId)) return false;
  const char* bcd = udev_device_get_sysattr_value(d, "bcdDevice");
  if (!bcd || !ParseHex16(bcd, r.bcdDevice)) r.bcdDevice = 0;
  // The kernel offers "serial" only when the device names a serial string.
  const char* serial = udev_device_get_sysattr_value(d, "serial");
  // Text() turns a missing serial into an empty string too, so presence is kept apart in
  // hasSerialNumber.
  r.hasSerialNumber = serial != nullptr;
  r.serialNumber = Text(serial);
  r.product = Text(udev_device_get_sysattr_value(d, "product"));
  r.manufacturer = Text(udev_device_get_sysattr_value(d, "manufacturer"));
  // ParseSmallDecimal gives -1 for missing or non-numeric text, and max clamps that to 0.
  r.busNumber = std::max(0, ParseSmallDecimal(udev_device_get_sysattr_value(d, "busnum")));
  r.deviceAddress = std::max(0, ParseSmallDecimal(udev_device_get_sysattr_value(d, "devnum")));
  // The usb_device's sysname is its bus-port chain, such as "1-2.3", which HidrawStableKey uses
  // when there is no serial.
  r.portPath = Text(udev_device_get_sysname(d));
  r.sysPath = Text(udev_device_get_syspath(d));
  return true;
}

// Walks the devices of one subsystem and hands each with its usb_device
// parent's sysfs path to take(). Returns false with errorText on a udev failure.
template <typename Take>
bool ForEachUsbChild(struct udev* u, const char* subsystem, std::string& errorText, Take take) {
  Enumerate e = ScanSubsystem(u, subsystem, errorText);
  if (!e) return false;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
    // Device d is released at the end of each iteration, so take() must not keep d or the parent
    // found from it.
    Device d(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
    if (!d) continue;  // gone since the scan
    // The parent is looked up from d and is not released separately; only its sysfs path leaves
    // this loop.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d.get(), "usb", "usb_device");
    if (!usb) continue;  // not on USB
    take(d.get(), Text(udev_device_get_syspath(usb)));
  }
  return true;
}

}  // namespace

std::string HidrawStableKey(const UsbDeviceRecord& device, int interfaceNumber) {
  std::string key = UsbName(device.vendorId, device.productId, "");
  // An empty serial string falls back to the port. Example: ids 303a/1001 with serial "A1" on
  // interface 2 give "hidraw:VID_303A&PID_1001#sn=A1#if2".
  if (device.hasSerialNumber && !device.serialNumber.empty()) key += "sn=" + device.serialNumber;
  else key += "port=" + device.portPath;
  return "hidraw:" + key + "#if" + std::to_string(interfaceNumber);
}

bool EnumerateUsbDevices(std::vector<UsbDeviceRecord>& devices, std::string& errorText) {
  devices.clear();
  errorText.clear();
  Udev u(udev_new());
  if (!u) {
    // A zero errno is reported as ENOMEM, so the text never shows error 0.
    errorText = UdevFailure("udev context failed", errno ? errno : ENOMEM);
    return false;
  }

  Enumerate e(udev_enumerate_new(u.get()));
  if (!e) {
    errorText = UdevFailure("udev enumerate failed", errno ? errno : ENOMEM);
    return false;
  }
  // Each step runs only while the previous one succeeded; the first negative rc reaches
  // UdevFailure, which flips its sign.
  int rc = udev_enumerate_add_match_subsystem(e.get(), "usb");
  if (rc >= 0) rc = udev_enumerate_add_match_property(e.get(), "DEVTYPE", "usb_device");
  if (rc >= 0) rc = udev_enumerate_scan_devices(e.get());
  if (rc < 0) {
    errorText = UdevFailure("udev enumerate failed", rc);
    return false;
  }
  // Indexes into devices stay valid because the vector is not reordered until both child scans are
  // done.
  std::map<std::string, size_t> bySysPath;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
    Device d(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
    if (!d) continue;
    UsbDeviceRecord r;
    if (!ReadDevice(d.get(), r)) continue;
    bySysPath.emplace(r.sysPath, devices.size());
    devices.push_back(std::move(r));
  }

  // The usbPath handed in is the parent's syspath, the same string ReadDevice stored as sysPath,
  // so the map lookup pairs node and record.
  bool ok = ForEachUsbChild(u.get(), "tty", errorText, [&](udev_device* d, const std::string& usbPath) {
    auto it = bySysPath.find(usbPath);
    const char* node = udev_device_get_devnode(d);
    if (it == bySysPath.end() || !node) return;
    UsbTtyNode t;
    t.devNode = node;
    t.byIdLink = ByIdLink(d);
    t.interfaceNumber = InterfaceNumber(d);
    t.sysPath = Text(udev_device_get_syspath(d));
    devices[it->second].ttys.push_back(std::move(t));
  });
  // The && skips the hidraw scan after a tty failure, so errorText keeps the first failure.
  ok = ok && ForEachUsbChild(u.get(), "hidraw", errorText, [&](udev_device* d, const std::string& usbPath) {
    auto it = bySysPath.find(usbPath);
    const char* node = udev_device_get_devnode(d);
    if (it == bySysPath.end() || !node) return;
    UsbHidrawNode h;
    h.devNode = node;
    h.interfaceNumber = InterfaceNumber(d);
    // The key is built from the parent record that ReadDevice already filled, so hidraw keys
    // depend on its serial and port.
    h.stableKey = HidrawStableKey(devices[it->second], h.interfaceNumber);
    h.sysPath = Text(udev_device_get_syspath(d));
    devices[it->second].hidraws.push_back(std::move(h));
  });

  // Sorting also runs after a failed scan, so a partial list comes back ordered as well.
  std::sort(devices.begin(), devices.end(),
            [](const UsbDeviceRecord& a, const UsbDeviceRecord& b) { return a.sysPath < b.sysPath; });
  for (auto& r : devices) {
    // An unknown interface (-1) sorts first; equal interface numbers fall back to the node path.
    std::sort(r.ttys.begin(), r.ttys.end(), [](const UsbTtyNode& a, const UsbTtyNode& b) {
      return a.interfaceNumber != b.interfaceNumber ? a.interfaceNumber < b.interfaceNumber : a.devNode < b.devNode;
    });
    std::sort(r.hidraws.begin(), r.hidraws.end(), [](const UsbHidrawNode& a, const UsbHidrawNode& b) {
      return a.interfaceNumber != b.interfaceNumber ? a.interfaceNumber < b.interfaceNumber : a.devNode < b.devNode;
    });
  }
  return ok;
}

std::string FindHidrawNode(const std::string& stableKey, std::string& errorText) {
  std::vector<UsbDeviceRecord> devices;
  // The result is ignored: errorText carries any failure, and a partial list is still searched.
  EnumerateUsbDevices(devices, errorText);
  for (const auto& d : devices)
    for (const auto& h : d.hidraws)
      if (h.stableKey == stableKey) return h.devNode;
  return {};
}

}  // namespace platform
