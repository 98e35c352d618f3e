/*
 * Names a device for the window. A USB device gives its port display name; a network device gives
 * its host, or its IP when the host is empty. A null device or any other type gives an empty
 * string.
 */
#include "tool/ui/tool_engine.h"

#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"

namespace tool {

std::string GetDeviceDescription(const TQX_BaseDevice* device) {
  if (!device) return {};
  if (const auto* usb = dynamic_cast<const TQX_UsbDevice*>(device)) return "USB: " + usb->PortDisplayName();
  if (const auto* net = dynamic_cast<const TQX_NetworkDevice*>(device)) {
    if (!net->DeviceHost().empty()) return "Host: " + net->DeviceHost();
    return "IP: " + net->DeviceIP();
  }
  return {};
}

}  // namespace tool
