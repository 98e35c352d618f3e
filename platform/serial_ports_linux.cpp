#include "platform/serial_ports.h"

#include <algorithm>
#include <cerrno>

#include "platform/usb_udev_linux.h"

namespace platform {
namespace {

using namespace platform::udev;

// A tty with a device behind it. The 8250 driver registers ttyS0..ttyS31 on
// the platform bus whether or not a UART answers; only those with a port
// type other than 0 (PORT_UNKNOWN) are real.
bool IsHardwarePort(udev_device* tty) {
  udev_device* parent = udev_device_get_parent(tty);
  if (!parent) return false;
  const std::string subsystem = Text(udev_device_get_subsystem(parent));
  if (subsystem != "platform") return true;
  const char* type = udev_device_get_sysattr_value(tty, "type");
  return type && ParseSmallDecimal(type) > 0;
}

}  // namespace

bool EnumerateSerialPorts(std::vector<std::string>& names, std::string& errorText) {
  names.clear();
  errorText.clear();
  Udev u(udev_new());
  if (!u) {
    errorText = UdevFailure("udev context failed", errno ? errno : ENOMEM);
    return false;
  }
  Enumerate e = ScanSubsystem(u.get(), "tty", errorText);
  if (!e) return false;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
    Device d(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
    if (!d || !udev_device_get_devnode(d.get()) || !IsHardwarePort(d.get())) continue;
    names.push_back(Text(udev_device_get_sysname(d.get())));
  }
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace platform
