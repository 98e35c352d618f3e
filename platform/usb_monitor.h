#pragma once
// Hot-plug notifications: one udev monitor on the "udev" source (events after
// udev has made the nodes and links), filtered on usb/usb_device, tty and
// hidraw. The owner watches fd() (a QSocketNotifier on the UI thread) and calls
// receive() until it returns false.
//
//   platform::UsbMonitor monitor;
//   std::string err;
//   if (!monitor.start(err)) ...;                // err says why
//   // fd() readable:
//   platform::UsbEvent ev;
//   while (monitor.receive(ev)) handle(ev);
//
// Without a running udev daemon start() still succeeds and no event arrives.
// Not thread-safe: one thread starts, receives and stops.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum class UsbAction { Add, Remove, Other };

struct UsbEvent {
  UsbAction action = UsbAction::Other;
  std::string actionText;  // as udev says: "add", "remove", "bind", "change" ...
  std::string subsystem;   // "usb" (a whole device), "tty" or "hidraw"
  // The device's USB name (platform::UsbName), empty when the event does not
  // say which USB device it belongs to (a non-USB tty, or a node whose parents
  // are already gone).
  std::string usbName;
  bool hasIds = false;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  // The path the device is opened with: the /dev/serial/by-id/ link (remove
  // events carry it too), else the node. Compare it whole, never as a substring.
  std::string portPath;
  std::string devNode;
  std::string sysPath;
};

class UsbMonitor {
 public:
  UsbMonitor();
  ~UsbMonitor();
  UsbMonitor(const UsbMonitor&) = delete;
  UsbMonitor& operator=(const UsbMonitor&) = delete;

  // Starts listening (a running monitor is restarted). False with errorText
  // when udev refuses.
  bool start(std::string& errorText);
  void stop();
  bool running() const;
  // Readable when an event waits; -1 while stopped.
  int fd() const;
  // The next waiting event; false when none waits (never blocks).
  bool receive(UsbEvent& event);
  // Waits up to timeoutMs for fd() to become readable.
  bool waitForEvent(int timeoutMs);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
