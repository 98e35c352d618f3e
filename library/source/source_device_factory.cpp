/*
 * Implements the default device factory: each builder constructs one concrete device type from the
 * shared TSourceDeviceArgs (log id, multi id, receive event, reset flag) plus its own parameters,
 * and hands it back as a TQX_BaseDevice. Serial and Usb build a new device from an enumerated one,
 * after checking with dynamic_cast that it has the expected type. Each per-kind operation casts
 * the generic device the same way and does nothing, or returns a neutral value, when the device is
 * of another kind. DefaultSourceDeviceFactory hands every caller the same single instance.
 */
#include "library/source/source_device_factory.h"

#include "core/host_lookup.h"
#include "library/source/multi_source.h"
#include "library/devices/can/can_device.h"
#include "library/devices/replay/file_replay_device.h"
#include "library/devices/serial/serial_device.h"
#include "library/devices/simulated/simul_device.h"
#include "library/devices/tcp/tcp_device.h"
#include "platform/paths.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"

std::shared_ptr<TQX_BaseDevice> TSourceDeviceFactory::Can(const TSourceDeviceArgs& a, int node, int channel,
                                                          int type) {
  // Node, channel and type are narrowed to uint8_t, so values above 255 wrap; OpenCan only ever
  // passes a node of 0..15, a channel of 0..3 and a type of 0x20 or 0x21.
  return std::make_shared<TQX_CANDeviceItem>(a.LogId, a.MultiId, a.ReceiveEvent, a.DoResetEvent, "CORVA",
                                             static_cast<uint8_t>(node), static_cast<uint8_t>(channel),
                                             static_cast<uint8_t>(type));
}

std::shared_ptr<TQX_BaseDevice> TSourceDeviceFactory::TcpLive(const TSourceDeviceArgs& a, const std::string& ip,
                                                              uint16_t port) {
  return std::make_shared<TQX_TcpDevice>(a.LogId, a.MultiId, a.ReceiveEvent, a.DoResetEvent, ip, port);
}

std::shared_ptr<TQX_BaseDevice> TSourceDeviceFactory::TcpArchive(const TSourceDeviceArgs& a, const std::string& ip,
                                                                 uint16_t port, TDateTime start, TDateTime end) {
  // Archive devices come from the TCP device's own CreateArchive, not from a plain constructor.
  return TQX_TcpDevice::CreateArchive(a.LogId, a.MultiId, a.ReceiveEvent, a.DoResetEvent, ip, port, start, end);
}

std::shared_ptr<TQX_BaseDevice> TSourceDeviceFactory::Simul(const TSourceDeviceArgs& a) {
  return std::make_shared<TQX_SimulDevice>(a.LogId, a.MultiId, a.ReceiveEvent, a.DoResetEvent);
}

std::shared_ptr<TQX_BaseDevice> TSourceDeviceFactory::Network(const TSourceDeviceArgs& a, const std::string& ip,
                                                              const std::string& host) {
  return std::make_shared<TQX_NetworkDevice>(a.LogId, a.MultiId, a.ReceiveEvent, a.DoResetEvent, ip, host);
}

std::shared_ptr<TQX_BaseDevice> TSourceDeviceFactory::Serial(const TSourceDeviceArgs& a, const TQX_BaseDevice& found,
                                                             uint32_t baud) {
  const auto* serial = dynamic_cast<const TQX_SerialDevice*>(&found);
  // Throws EQX_Exception, not ESourceKindMissing, when the found device is of another kind.
  if (!serial) throw EQX_Exception("not a serial device: " + found.ToString());
  return std::make_shared<TQX_SerialDevice>(a.LogId, a.MultiId, a.ReceiveEvent, a.DoResetEvent, *serial, baud);
}

std::shared_ptr<TQX_BaseDevice> TSourceDeviceFactory::Usb(const TSourceDeviceArgs& a, const TQX_BaseDevice& found) {
  const auto* usb = dynamic_cast<const TQX_UsbDevice*>(&found);
  if (!usb) throw EQX_Exception("not a USB device: " + found.ToString());
  return std::make_shared<TQX_UsbDevice>(a.LogId, a.MultiId, a.ReceiveEvent, a.DoResetEvent, *usb);
}

std::shared_ptr<TQX_BaseDevice> TSourceDeviceFactory::File(const TSourceDeviceArgs& a, const std::string& path,
                                                           bool loopForEver) {
  // LoopForEver is set after construction, so the file device is built without knowing it and
  // reads the flag later.
  auto d = std::make_shared<TQX_FileDeviceItem>(a.LogId, a.MultiId, a.ReceiveEvent, a.DoResetEvent, path);
  d->LoopForEver = loopForEver;
  return d;
}

std::shared_ptr<TQX_BaseDevice> TSourceDeviceFactory::FindDevice(const std::string& name, std::string& err) {
  // Lookup in the enumerated-device registry; err is filled by Multi_FindDevice.
  return Multi_FindDevice(name, err);
}

std::vector<std::string> TSourceDeviceFactory::HostAddresses(const std::string& host, std::string& err) {
  auto ips = GetHostIPs(host, err);
  // A failed lookup gives an empty list, with err holding whatever GetHostIPs wrote.
  return ips ? *ips : std::vector<std::string>{};
}

// Only an existence test, so any existing path counts as a replay file.
bool TSourceDeviceFactory::IsReplayFile(const std::string& path) { return platform::FileExists(path); }

bool TSourceDeviceFactory::IsValidUsbState(const TQX_BaseDevice& d) {
  const auto* usb = dynamic_cast<const TQX_UsbDevice*>(&d);
  // A device that is not USB always counts as valid here.
  return !usb || usb->IsValidUsbState();
}

bool TSourceDeviceFactory::UsbRecoverNeeded(const TQX_BaseDevice& d) {
  const auto* usb = dynamic_cast<const TQX_UsbDevice*>(&d);
  // A device that is not USB never needs recovery.
  return usb && usb->RecoverNeeded();
}

void TSourceDeviceFactory::SetUsbReconnectTimeout(TQX_BaseDevice& d, uint32_t ms) {
  // Silently ignored for any device that is not USB; the two setters and SetFileWaitMs below
  // behave the same way for their own kinds.
  if (auto* usb = dynamic_cast<TQX_UsbDevice*>(&d)) usb->SetReconnectTimeout(ms);
}

void TSourceDeviceFactory::SetServerPort(TQX_BaseDevice& d, uint16_t port) {
  if (auto* net = dynamic_cast<TQX_NetworkDevice*>(&d)) net->SetServerPort(port);
}

std::string TSourceDeviceFactory::DeviceIPAndPort(const TQX_BaseDevice& d) {
  const auto* net = dynamic_cast<const TQX_NetworkDevice*>(&d);
  // A device that is not a network device falls back to its ToString text.
  return net ? net->DeviceIPAndPort() : d.ToString();
}

std::string TSourceDeviceFactory::DeviceIPAddress(const TQX_BaseDevice& d) {
  const auto* net = dynamic_cast<const TQX_NetworkDevice*>(&d);
  // Empty for a device that is not a network device.
  return net ? net->DeviceIP() : std::string();
}

void TSourceDeviceFactory::SetFileWaitMs(TQX_BaseDevice& d, uint32_t ms) {
  if (auto* file = dynamic_cast<TQX_FileDeviceItem*>(&d)) file->SetWaitMs(ms);
}

bool TSourceDeviceFactory::ConfigSimulatorChannel(TQX_BaseDevice& d, int k, double base, double stdDev) {
  auto* sim = dynamic_cast<TQX_SimulDevice*>(&d);
  // False tells the caller that d is not a simulator and nothing was set.
  if (!sim) return false;
  sim->ConfigChannel(k, base, stdDev);
  return true;
}

TQX_Result TSourceDeviceFactory::TcpSendAppData(TQX_BaseDevice& d, std::string& data) {
  auto* tcp = dynamic_cast<TQX_TcpDevice*>(&d);
  if (!tcp) {
    // data is overwritten with the reason, matching how SendCommand reports refusals through its
    // argument.
    data = "No TCP-Server connection";
    return QX_Err_ServerDown;
  }
  return tcp->SendAppData(data);
}

std::shared_ptr<TSourceDeviceFactory> DefaultSourceDeviceFactory() {
  // A function-local static is initialised once, and thread-safely, so every source built without
  // its own factory shares this object.
  static const auto factory = std::make_shared<TSourceDeviceFactory>();
  return factory;
}
