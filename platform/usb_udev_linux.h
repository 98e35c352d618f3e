#pragma once
// libudev helpers shared by USB discovery and the hot-plug monitor (Linux
// sources of the platform layer only).
#include <libudev.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/system_error.h"

namespace platform::udev {

struct UdevFree {
  void operator()(struct udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
using Udev = std::unique_ptr<struct udev, UdevFree>;
using Device = std::unique_ptr<udev_device, UdevFree>;
using Enumerate = std::unique_ptr<udev_enumerate, UdevFree>;
using Monitor = std::unique_ptr<udev_monitor, UdevFree>;

inline std::string Text(const char* s) { return s ? s : ""; }

// "<step> (<errno>): <system text>"; libudev returns errors negated.
inline std::string UdevFailure(const char* step, int e) {
  if (e < 0) e = -e;
  return std::string(step) + " (" + std::to_string(e) + "): " + SystemErrorText(e);
}

// A scanned enumeration of one subsystem; null with errorText on a failure.
inline Enumerate ScanSubsystem(struct udev* u, const char* subsystem, std::string& errorText) {
  Enumerate e(udev_enumerate_new(u));
  if (!e) {
    errorText = UdevFailure("udev enumerate failed", errno ? errno : ENOMEM);
    return nullptr;
  }
  int rc = udev_enumerate_add_match_subsystem(e.get(), subsystem);
  if (rc >= 0) rc = udev_enumerate_scan_devices(e.get());
  if (rc < 0) {
    errorText = UdevFailure("udev enumerate failed", rc);
    return nullptr;
  }
  return e;
}

// 1 to 4 hexadecimal digits and nothing else (sysfs and udev write ids as
// "303a"; the kernel's PRODUCT property drops leading zeros).
inline bool ParseHex16(std::string_view s, uint16_t& value) {
  if (s.empty() || s.size() > 4) return false;
  unsigned v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + unsigned(d);
  }
  value = static_cast<uint16_t>(v);
  return true;
}

// Decimal, at most 9 digits; -1 when not a number.
inline int ParseSmallDecimal(const char* s) {
  if (!s || !*s) return -1;
  int v = 0, n = 0;
  for (; *s; ++s, ++n) {
    if (*s < '0' || *s > '9' || n == 9) return -1;
    v = v * 10 + (*s - '0');
  }
  return v;
}

// The /dev/serial/by-id/ link of a device: from its link list, else from the
// DEVLINKS property (blank-separated), which remove events carry as well.
inline std::string ByIdLink(udev_device* d) {
  static constexpr std::string_view kPrefix = "/dev/serial/by-id/";
  udev_list_entry* e;
  udev_list_entry_foreach(e, udev_device_get_devlinks_list_entry(d)) {
    const std::string link = Text(udev_list_entry_get_name(e));
    if (link.compare(0, kPrefix.size(), kPrefix) == 0) return link;
  }
  const std::string links = Text(udev_device_get_property_value(d, "DEVLINKS"));
  size_t pos = 0;
  while (pos < links.size()) {
    size_t end = links.find(' ', pos);
    if (end == std::string::npos) end = links.size();
    std::string_view link(links.data() + pos, end - pos);
    if (link.substr(0, kPrefix.size()) == kPrefix) return std::string(link);
    pos = end + 1;
  }
  return {};
}

// bInterfaceNumber of the USB interface above d; -1 when there is none.
inline int InterfaceNumber(udev_device* d) {
  udev_device* intf = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_interface");
  if (!intf) return -1;
  uint16_t n = 0;
  const char* text = udev_device_get_sysattr_value(intf, "bInterfaceNumber");
  return text && ParseHex16(text, n) ? int(n) : -1;
}

}  // namespace platform::udev
