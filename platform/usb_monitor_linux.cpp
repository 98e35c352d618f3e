/*
 * Wraps a libudev netlink monitor for USB hot-plug events. start builds a fresh udev context and
 * monitor in a State and installs it only once every step has succeeded, so a failed start leaves
 * the object stopped. stop and the destructor release both through unique_ptr. receive turns each
 * waiting udev device into a UsbEvent, skipping subsystems other than usb_device, tty and hidraw.
 * ReadIdentity fills in the ids and USB name, from sysfs while it exists and otherwise from the
 * event's properties.
 */
#include "platform/usb_monitor.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "platform/system_error.h"
#include "platform/usb_name.h"
#include "platform/usb_udev_linux.h"

namespace platform {
namespace {

using namespace platform::udev;

// Accepts a null first argument; a missing value never matches.
bool Is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// Ids and serial number of the USB device an event belongs to. While sysfs
// still has the device its attributes are read (the same bytes discovery
// reads); after a removal only the event's properties are left: udev's
// ID_VENDOR_ID/ID_MODEL_ID/ID_SERIAL_SHORT, or the kernel's PRODUCT.
void ReadIdentity(udev_device* d, bool isUsbDevice, UsbEvent& ev) {
  // For a tty or hidraw event the owning usb_device is found among its parents; this is null for a
  // non-USB node or once the parents are gone.
  udev_device* usb = isUsbDevice ? d : udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
  if (usb) {
    const char* vid = udev_device_get_sysattr_value(usb, "idVendor");
    const char* pid = udev_device_get_sysattr_value(usb, "idProduct");
    if (vid && pid && ParseHex16(vid, ev.vendorId) && ParseHex16(pid, ev.productId)) {
      ev.hasIds = true;
      // UsbName passes the sysfs serial through UdevSerialText, so this name equals the one later
      // built from ID_SERIAL_SHORT on removal.
      ev.usbName = UsbName(ev.vendorId, ev.productId, Text(udev_device_get_sysattr_value(usb, "serial")));
      return;
    }
  }
  // Fallback for removals and for nodes without a USB parent in sysfs: udev's own id properties
  // come first.
  const char* vid = udev_device_get_property_value(d, "ID_VENDOR_ID");
  const char* pid = udev_device_get_property_value(d, "ID_MODEL_ID");
  if (vid && pid && ParseHex16(vid, ev.vendorId) && ParseHex16(pid, ev.productId)) {
    ev.hasIds = true;
  } else if (const char* product = udev_device_get_property_value(d, "PRODUCT")) {
    // "vid/pid/bcd" in hexadecimal without leading zeros
    const std::string p = product;
    // Example: "303a/1001/100" gives a=4 and b=9, so vendor "303a" and product "1001". With only
    // one slash, b is npos and no ids are set.
    const size_t a = p.find('/');
    const size_t b = a == std::string::npos ? a : p.find('/', a + 1);
    if (b != std::string::npos && ParseHex16(std::string_view(p).substr(0, a), ev.vendorId) &&
        ParseHex16(std::string_view(p).substr(a + 1, b - a - 1), ev.productId))
      ev.hasIds = true;
  }
  // No ID_SERIAL_SHORT gives a name ending in "#", which matches a device read from sysfs without
  // a serial.
  if (ev.hasIds)
    ev.usbName = UsbName(ev.vendorId, ev.productId, Text(udev_device_get_property_value(d, "ID_SERIAL_SHORT")));
}

}  // namespace

// monitor is declared after udev, so it is destroyed first and released before the context it came
// from.
struct UsbMonitor::State {
  Udev udev;
  Monitor monitor;
};

UsbMonitor::UsbMonitor() = default;
UsbMonitor::~UsbMonitor() = default;

bool UsbMonitor::start(std::string& errorText) {
  errorText.clear();
  // The old monitor is released before the new one is built, so after a failure running() is
  // false.
  stop();
  auto s = std::make_unique<State>();
  s->udev.reset(udev_new());
  if (!s->udev) {
    errorText = UdevFailure("udev context failed", errno ? errno : ENOMEM);
    return false;
  }
  s->monitor.reset(udev_monitor_new_from_netlink(s->udev.get(), "udev"));
  if (!s->monitor) {
    errorText = UdevFailure("udev monitor failed", errno ? errno : ENOMEM);
    return false;
  }
  int rc = udev_monitor_filter_add_match_subsystem_devtype(s->monitor.get(), "usb", "usb_device");
  if (rc >= 0) rc = udev_monitor_filter_add_match_subsystem_devtype(s->monitor.get(), "tty", nullptr);
  if (rc >= 0) rc = udev_monitor_filter_add_match_subsystem_devtype(s->monitor.get(), "hidraw", nullptr);
  // All filters are added before receiving is enabled.
  if (rc >= 0) rc = udev_monitor_enable_receiving(s->monitor.get());
  if (rc < 0) {
    errorText = UdevFailure("udev monitor failed", rc);
    return false;
  }
  // state_ is set only here, so fd() and receive() never see a half-built monitor.
  state_ = std::move(s);
  return true;
}

void UsbMonitor::stop() { state_.reset(); }

bool UsbMonitor::running() const { return state_ != nullptr; }

int UsbMonitor::fd() const { return state_ ? udev_monitor_get_fd(state_->monitor.get()) : -1; }

bool UsbMonitor::waitForEvent(int timeoutMs) {
  if (!state_) return false;
  pollfd p{fd(), POLLIN, 0};
  int rc;
  // Retries after a signal interrupts the wait; a timeout of 0 polls once, and a negative timeout
  // waits indefinitely.
  do rc = ::poll(&p, 1, timeoutMs);
  while (rc < 0 && errno == EINTR);
  // False on timeout, on a poll error, or when only other bits such as POLLERR are set.
  return rc > 0 && (p.revents & POLLIN);
}

bool UsbMonitor::receive(UsbEvent& ev) {
  if (!state_) return false;
  for (;;) {
    // Null when no event waits, which ends the loop with false.
    Device d(udev_monitor_receive_device(state_->monitor.get()));
    if (!d) return false;
    const char* subsystem = udev_device_get_subsystem(d.get());
    const bool isUsbDevice = Is(subsystem, "usb") && Is(udev_device_get_devtype(d.get()), "usb_device");
    // The kernel filter already chose these; a monitor without one sees all.
    if (!isUsbDevice && !Is(subsystem, "tty") && !Is(subsystem, "hidraw")) continue;
    // Reset so that no field of the caller's previous event survives into this one.
    ev = UsbEvent{};
    ev.actionText = Text(udev_device_get_action(d.get()));
    // "bind", "change" and any other action map to Other; the exact word stays in actionText.
    ev.action = ev.actionText == "add" ? UsbAction::Add : ev.actionText == "remove" ? UsbAction::Remove : UsbAction::Other;
    ev.subsystem = Text(subsystem);
    ev.devNode = Text(udev_device_get_devnode(d.get()));
    ev.sysPath = Text(udev_device_get_syspath(d.get()));
    const std::string byId = ByIdLink(d.get());
    // ByIdLink also reads DEVLINKS, so a remove event still carries the by-id path a transport
    // opened.
    ev.portPath = byId.empty() ? ev.devNode : byId;
    ReadIdentity(d.get(), isUsbDevice, ev);
    return true;
  }
}

}  // namespace platform
