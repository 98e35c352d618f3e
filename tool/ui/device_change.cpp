/*
 * Turns udev hot-plug events into the event, device type and name triples the window expects, and
 * delivers them on the UI thread. start opens the monitor and watches its descriptor with a socket
 * notifier. Each time the descriptor becomes readable, readEvents drains every waiting event and
 * converts it, and only then calls the handler once per change, in order.
 */
#include "tool/ui/device_change.h"

#include <utility>
#include <vector>

namespace tool {

std::optional<DeviceChange> DeviceChangeFromUsbEvent(const platform::UsbEvent& event) {
  if (event.action != platform::UsbAction::Add && event.action != platform::UsbAction::Remove) return std::nullopt;
  DeviceChange c;
  // Only add and remove pass the check above, so the action alone picks arrival or
  // remove-complete.
  c.event = event.action == platform::UsbAction::Add ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
  if (event.subsystem == "usb") {
    c.deviceType = DBT_DEVTYP_DEVICEINTERFACE;
    c.name = event.usbName;
  } else if (event.subsystem == "tty") {
    // A tty without a port path gives nothing, because there is no name to open it by.
    if (event.portPath.empty()) return std::nullopt;
    c.deviceType = DBT_DEVTYP_PORT;
    c.name = event.portPath;
  } else {
    return std::nullopt;
  }
  return c;
}

DeviceChangeNotifier::DeviceChangeNotifier(Handler handler) : handler_(std::move(handler)) {}

DeviceChangeNotifier::~DeviceChangeNotifier() { stop(); }

bool DeviceChangeNotifier::start(std::string& errorText) {
  // A second start first replaces the earlier monitor and notifier.
  stop();
  if (!monitor_.start(errorText)) return false;
  notifier_ = std::make_unique<QSocketNotifier>(monitor_.fd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readEvents(); });
  return true;
}

void DeviceChangeNotifier::stop() {
  notifier_.reset();  // before the fd it watches goes
  monitor_.stop();
}

bool DeviceChangeNotifier::running() const { return monitor_.running(); }

void DeviceChangeNotifier::readEvents() {
  // Drained first: a handler that processes events (the engine's waits) must
  // not find the rest of this batch still waiting and run it nested.
  std::vector<DeviceChange> batch;
  platform::UsbEvent ev;
  while (monitor_.receive(ev))
    if (auto c = DeviceChangeFromUsbEvent(ev)) batch.push_back(std::move(*c));
  for (const DeviceChange& c : batch)
    if (handler_) handler_(c);
}

}  // namespace tool
