#pragma once
// The measurement library's registry: the sources (ManagementList), the
// devices found on this computer (LocalDevices), the devices of an earlier
// enumeration that are still open (OpenPortsList) and the device-information
// list. One re-entrant lock serialises every routine here, so enumeration,
// lookup and source creation may come from several threads. The sources
// themselves are not guarded by it.
//
// Device names of connection strings: a serial port by its tty name
// ("ttyUSB0"), a USB device by its display name ("USB: 1234"), the CAN
// adapter as "CAN:CORVA" - a caller appends the node to open it
// ("CAN:CORVA1").
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base_device.h"

class TSourceItem;

// The sources, owned; a source's MultiId is its index.
class TMultiList {
 public:
  ~TMultiList();
  int Count() const { return static_cast<int>(FItems.size()); }
  TSourceItem* GetItem(int Index) const;
  void Add(std::unique_ptr<TSourceItem> item);

 private:
  std::vector<std::unique_ptr<TSourceItem>> FItems;
};

inline constexpr uint8_t kEnumSerial = 0x01;
inline constexpr uint8_t kEnumUsb = 0x02;
inline constexpr uint8_t kEnumCan = 0x04;

// Once; later calls do nothing until FinalizeMultiSource.
void InitMultiSource();
// Closes every source, frees the lists and the sources.
void FinalizeMultiSource();
int Multi_AddSource();
int Multi_EnsureSource();
// Null outside the list.
TSourceItem* Multi_GetSource(int index);
int Multi_SourceCount();
// Lists the devices; returns the bits of the kinds whose enumeration failed.
int Multi_EnumerateDevices(std::string& names, uint8_t kinds);
// The enumerated device of that name; null with err when none. The device
// stays shared with the registry: the caller may keep using it after a new
// enumeration replaced the list.
std::shared_ptr<TQX_BaseDevice> Multi_FindDevice(const std::string& name, std::string& err);
// The NUL-terminated library version text.
const char* Multi_GetLibraryVersion();
void RemoveOpenPort(const TQX_BaseDevice* device);
int LibraryLogId();

// The registry name of an enumerated device.
std::string RegistryDeviceName(const TQX_BaseDevice& d);

// Serial ports: tty base names.
std::vector<std::string> EnumerateSerialPorts();
std::vector<std::string> GetSerialPorts(std::string& err);

// Pluggable parts, for the serial and CAN libraries and for tests.
// A serial device object for a port (path "/dev/" + name) at a baud rate;
// null when serial devices are not part of the build.
using TSerialDeviceMaker = std::function<std::shared_ptr<TQX_BaseDevice>(const std::string& port, uint32_t baud)>;
// The CAN adapter check: empty when an adapter is usable, else the reason.
using TCanAdapterCheck = std::function<std::string()>;
using TSerialPortLister = std::function<std::vector<std::string>(std::string& err)>;
using TUsbDeviceLister =
    std::function<std::vector<std::shared_ptr<TQX_BaseDevice>>(std::string& err, const std::vector<std::shared_ptr<TQX_BaseDevice>>& known)>;
TSerialDeviceMaker SetSerialDeviceMaker(TSerialDeviceMaker maker);
TCanAdapterCheck SetCanAdapterCheck(TCanAdapterCheck check);
TSerialPortLister SetSerialPortLister(TSerialPortLister lister);
TUsbDeviceLister SetUsbDeviceLister(TUsbDeviceLister lister);
