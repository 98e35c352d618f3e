#pragma once
// Device-change notifications: the udev hot-plug events, in the form the main
// window's WMDeviceChange takes them (event, device type, name), read on the
// UI thread through a socket notifier.
#include <QSocketNotifier>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/usb_monitor.h"

namespace tool {

inline constexpr uint32_t DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVTYP_PORT = 3;
inline constexpr uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

struct DeviceChange {
  uint32_t event = 0;
  uint32_t deviceType = 0;
  std::string name;
};

// A whole USB device added or removed: type 5 with its USB name (every USB
// device counts; the engine tells its own ones apart). A tty added or
// removed: type 3 with the path a CDC device is opened with. Anything else
// (hidraw nodes, bind, unbind, change) gives nothing.
std::optional<DeviceChange> DeviceChangeFromUsbEvent(const platform::UsbEvent& event);

// One udev monitor, watched on the UI thread; every event is handed straight
// to the handler (never re-posted), so it also arrives inside the engine's
// own event processing, where the window's busy state defers its relisting.
class DeviceChangeNotifier {
 public:
  using Handler = std::function<void(const DeviceChange&)>;
  explicit DeviceChangeNotifier(Handler handler);
  ~DeviceChangeNotifier();
  DeviceChangeNotifier(const DeviceChangeNotifier&) = delete;
  DeviceChangeNotifier& operator=(const DeviceChangeNotifier&) = delete;

  // False with udev's error text; the window then only lists on Refresh.
  bool start(std::string& errorText);
  void stop();
  bool running() const;
  // Reads every waiting event, then hands them on in order.
  void readEvents();

 private:
  Handler handler_;
  platform::UsbMonitor monitor_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tool
