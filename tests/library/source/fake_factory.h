/*
 * Stands in for the source device factory in tests. Each creating override records its call and
 * arguments as a string in calls, then Take returns the device the test prepared in next, or a
 * fresh ColdFire fake, with its device type forced to the kind the override stands for. Lookups
 * answer from public fields the test sets beforehand. The setters store what the source passed, so
 * a test can read it back after opening.
 */
#pragma once
// A device factory for source tests: records what the source asked for and
// hands out FakeDevices the test prepared.
#include <memory>
#include <string>
#include <vector>

#include "library/source/source_device_factory.h"
#include "tests/support/fake_device.h"

namespace sourcetest {

class FakeFactory : public TSourceDeviceFactory {
 public:
  // One entry per create call, FindDevice or HostAddresses; IsReplayFile and the setters add
  // nothing.
  std::vector<std::string> calls;
  // The device the next Create call returns (a fresh ColdFire CDC fake when
  // none was prepared).
  std::shared_ptr<testsupport::FakeDevice> next;
  // Returned as is; when empty, HostAddresses also sets err to "Host not found".
  std::vector<std::string> hostAddresses;
  // IsReplayFile answers true only for an exact string match with one of these paths.
  std::vector<std::string> replayFiles;
  std::shared_ptr<TQX_BaseDevice> enumerated;  // what FindDevice finds (by name below)
  std::string enumeratedName;
  bool validUsb = true;
  // Keeps this initial value until SetServerPort runs, so a test can tell whether the source set a
  // port at all.
  uint16_t serverPort = 0xFFFF;
  // The last value the source passed to SetFileWaitMs.
  uint32_t waitMs = 0;
  uint32_t reconnectTimeout = 0;  // what the source gave a USB device

  // next is cleared on each call, so a prepared device serves one create only. The type is
  // overwritten even on a prepared fake, so a CDC fake handed to TcpLive comes back as
  // QX_TCP_Device.
  std::shared_ptr<testsupport::FakeDevice> Take(TQX_DeviceType type, const TSourceDeviceArgs& a) {
    // A fresh fake takes the source's LogId, so its lines land in the same log.
    auto d = next ? next : testsupport::MakeFakeDevice({.logId = a.LogId, .devType = type, .peerType = ptColdfire});
    next.reset();
    d->setDevType(type);
    return d;
  }
  std::shared_ptr<TQX_BaseDevice> Can(const TSourceDeviceArgs& a, int node, int channel, int type) override {
    calls.push_back("Can(" + std::to_string(node) + "," + std::to_string(channel) + "," + std::to_string(type) + ")");
    return Take(QX_CAN_Corva, a);
  }
  std::shared_ptr<TQX_BaseDevice> TcpLive(const TSourceDeviceArgs& a, const std::string& ip, uint16_t port) override {
    calls.push_back("TcpLive(" + ip + "," + std::to_string(port) + ")");
    return Take(QX_TCP_Device, a);
  }
  std::shared_ptr<TQX_BaseDevice> TcpArchive(const TSourceDeviceArgs& a, const std::string& ip, uint16_t port,
                                             TDateTime start, TDateTime end) override {
    // The times are logged by their Ms field, so tests compare numbers rather than formatted
    // dates.
    calls.push_back("TcpArchive(" + ip + "," + std::to_string(port) + "," + std::to_string(start.Ms) + "," +
                    std::to_string(end.Ms) + ")");
    return Take(QX_TCP_Archive, a);
  }
  std::shared_ptr<TQX_BaseDevice> Simul(const TSourceDeviceArgs& a) override {
    calls.push_back("Simul");
    return Take(QX_Simul, a);
  }
  std::shared_ptr<TQX_BaseDevice> Network(const TSourceDeviceArgs& a, const std::string& ip,
                                          const std::string& host) override {
    calls.push_back("Network(" + ip + "," + host + ")");
    return Take(QX_Remote, a);
  }
  std::shared_ptr<TQX_BaseDevice> Serial(const TSourceDeviceArgs& a, const TQX_BaseDevice& found,
                                         uint32_t baud) override {
    calls.push_back("Serial(" + found.ToString() + "," + std::to_string(baud) + ")");
    return Take(QX_Serial, a);
  }
  std::shared_ptr<TQX_BaseDevice> Usb(const TSourceDeviceArgs& a, const TQX_BaseDevice& found) override {
    calls.push_back("Usb(" + found.ToString() + ")");
    return Take(QX_CDC, a);
  }
  std::shared_ptr<TQX_BaseDevice> File(const TSourceDeviceArgs& a, const std::string& path, bool loop) override {
    calls.push_back("File(" + path + "," + (loop ? "loop" : "once") + ")");
    return Take(QX_TxtFile, a);
  }
  // Succeeds only when enumerated is set and the name equals enumeratedName exactly; otherwise it
  // sets the not-found message and returns null.
  std::shared_ptr<TQX_BaseDevice> FindDevice(const std::string& name, std::string& err) override {
    calls.push_back("FindDevice(" + name + ")");
    if (enumerated && name == enumeratedName) return enumerated;
    err = "Q+X Device " + name + " not found";
    return nullptr;
  }
  std::vector<std::string> HostAddresses(const std::string& host, std::string& err) override {
    calls.push_back("HostAddresses(" + host + ")");
    if (hostAddresses.empty()) err = "Host not found";
    return hostAddresses;
  }
  bool IsReplayFile(const std::string& path) override {
    for (const auto& f : replayFiles)
      if (f == path) return true;
    return false;
  }
  bool IsValidUsbState(const TQX_BaseDevice&) override { return validUsb; }
  void SetServerPort(TQX_BaseDevice&, uint16_t port) override { serverPort = port; }
  // A fixed answer, whatever the device.
  std::string DeviceIPAndPort(const TQX_BaseDevice&) override { return "ip:1024"; }
  void SetFileWaitMs(TQX_BaseDevice&, uint32_t ms) override { waitMs = ms; }
  void SetUsbReconnectTimeout(TQX_BaseDevice&, uint32_t ms) override { reconnectTimeout = ms; }
};

}  // namespace sourcetest
