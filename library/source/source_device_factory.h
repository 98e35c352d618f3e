#pragma once
// TSourceDeviceFactory: builds the device a connection string names, and
// reaches the few operations that belong to one kind of device. The default
// factory builds the real transports; a kind whose transport is not part of
// this build raises ESourceKindMissing with a text that says so.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base_device.h"
#include "core/date_time.h"

class ESourceKindMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TSourceDeviceArgs {
  int LogId = -1;
  int MultiId = 0;
  TQX_Event* ReceiveEvent = nullptr;
  bool DoResetEvent = true;
};

class TSourceDeviceFactory {
 public:
  virtual ~TSourceDeviceFactory() = default;

  virtual std::shared_ptr<TQX_BaseDevice> Can(const TSourceDeviceArgs& a, int node, int channel, int type);
  virtual std::shared_ptr<TQX_BaseDevice> TcpLive(const TSourceDeviceArgs& a, const std::string& ip, uint16_t port);
  virtual std::shared_ptr<TQX_BaseDevice> TcpArchive(const TSourceDeviceArgs& a, const std::string& ip,
                                                     uint16_t port, TDateTime start, TDateTime end);
  virtual std::shared_ptr<TQX_BaseDevice> Simul(const TSourceDeviceArgs& a);
  virtual std::shared_ptr<TQX_BaseDevice> Network(const TSourceDeviceArgs& a, const std::string& ip,
                                                  const std::string& host);
  virtual std::shared_ptr<TQX_BaseDevice> Serial(const TSourceDeviceArgs& a, const TQX_BaseDevice& found,
                                                 uint32_t baud);
  virtual std::shared_ptr<TQX_BaseDevice> Usb(const TSourceDeviceArgs& a, const TQX_BaseDevice& found);
  virtual std::shared_ptr<TQX_BaseDevice> File(const TSourceDeviceArgs& a, const std::string& path,
                                               bool loopForEver);
  // An enumerated device by name (the registry); err says why when null.
  virtual std::shared_ptr<TQX_BaseDevice> FindDevice(const std::string& name, std::string& err);
  // The host's addresses (empty with err when it does not resolve).
  virtual std::vector<std::string> HostAddresses(const std::string& host, std::string& err);
  // True when path names an existing regular file (links followed).
  virtual bool IsReplayFile(const std::string& path);

  // Operations of one kind; harmless for another.
  virtual bool IsValidUsbState(const TQX_BaseDevice& d);
  virtual bool UsbRecoverNeeded(const TQX_BaseDevice& d);
  virtual void SetUsbReconnectTimeout(TQX_BaseDevice& d, uint32_t ms);
  virtual void SetServerPort(TQX_BaseDevice& d, uint16_t port);
  virtual std::string DeviceIPAndPort(const TQX_BaseDevice& d);
  virtual void SetFileWaitMs(TQX_BaseDevice& d, uint32_t ms);
  virtual bool ConfigSimulatorChannel(TQX_BaseDevice& d, int k, double base, double stdDev);
  virtual std::string DeviceIPAddress(const TQX_BaseDevice& d);
  virtual TQX_Result TcpSendAppData(TQX_BaseDevice& d, std::string& data);
};

// The factory new sources take when none is given.
std::shared_ptr<TSourceDeviceFactory> DefaultSourceDeviceFactory();
