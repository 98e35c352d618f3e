/*
 * Holds the library's process-wide registry in one lazily built static, guarded by a recursive
 * mutex so that routines here can call one another while holding it. InitMultiSource creates the
 * device-information list and the source list, with a default source at index 0 whose log id
 * becomes the library's. Enumeration rebuilds LocalDevices from serial ports, USB and the CAN
 * check. Each of these goes through a replaceable function, with built-in enumeration when none is
 * set. Devices that are open across a new enumeration keep their object: they either replace their
 * fresh twin or wait in OpenPortsList. FinalizeMultiSource closes every source before the lists
 * are cleared.
 */
#include "library/source/multi_source.h"

#include <cstring>
#include <mutex>

#include "core/library_version.h"
#include "core/log/log.h"
#include "library/source/source_item.h"
#include "library/devices/can/can_device.h"
#include "library/devices/serial/serial_device.h"
#include "platform/serial_ports.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_enum.h"

namespace {

// Multi_GetLibraryVersion copies at most 1023 bytes, so the last byte stays zero from the
// initializer or the memset.
constexpr size_t kVersionBufferSize = 1024;

struct TRegistry {
  std::recursive_mutex lock;
  bool initialised = false;
  std::unique_ptr<TMultiList> ManagementList;
  // The last enumeration's devices, searched by RegistryDeviceName in Multi_FindDevice.
  std::vector<std::shared_ptr<TQX_BaseDevice>> LocalDevices;
  // False until the first enumeration and again after finalizing. Multi_FindDevice then enumerates
  // every kind first.
  bool enumerated = false;
  // Open devices from an earlier list that no new entry matched. The shared ownership held here
  // lasts until RemoveOpenPort or finalizing.
  std::vector<std::shared_ptr<TQX_BaseDevice>> OpenPortsList;
  int LibraryLogId = -1;
  char versionBuffer[kVersionBufferSize] = {};
  // Enumerated ports become serial device objects; a source clones one to open it.
  TSerialDeviceMaker serialMaker = [](const std::string& port, uint32_t baud) -> std::shared_ptr<TQX_BaseDevice> {
    return std::make_shared<TQX_SerialDevice>(0, 0, nullptr, true, port, baud);
  };
  // An empty function here, or in the two listers below, selects the built-in path.
  TCanAdapterCheck canCheck;
  TSerialPortLister serialLister;
  TUsbDeviceLister usbLister;
};

// A function-local static, built on first use, so the registry exists before any routine locks it.
TRegistry& R() {
  static TRegistry r;
  return r;
}

// Passes the devices still open to the USB enumeration as a list. A null result gives an empty
// vector.
std::vector<std::shared_ptr<TQX_BaseDevice>> EnumUsb(std::string& err,
                                                     const std::vector<std::shared_ptr<TQX_BaseDevice>>& known) {
  TQX_LocalDeviceList knownList(0);
  for (const auto& d : known) knownList.Add(d);
  auto list = QX_EnumUsbDevices(0, err, &knownList);
  std::vector<std::shared_ptr<TQX_BaseDevice>> out;
  if (list) out.assign(list->begin(), list->end());
  return out;
}

// A fresh object counts as the same device when IsEqual says so, or when its type and registry
// name match.
bool SameDevice(const TQX_BaseDevice& a, const TQX_BaseDevice& b) {
  return a.IsEqual(&b) || (a.DevType() == b.DevType() && RegistryDeviceName(a) == RegistryDeviceName(b));
}

}  // namespace

TMultiList::~TMultiList() {
  Log(LibraryLogId(), "TMultiList.Destroy, count=" + std::to_string(FItems.size()));
  // Later sources first: the default source (and the library log) goes last.
  while (!FItems.empty()) FItems.pop_back();
}

void TMultiList::Add(std::unique_ptr<TSourceItem> item) { FItems.push_back(std::move(item)); }

TSourceItem* TMultiList::GetItem(int Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return FItems[static_cast<size_t>(Index)].get();
}

std::string RegistryDeviceName(const TQX_BaseDevice& d) {
  if (const auto* usb = dynamic_cast<const TQX_UsbDevice*>(&d)) return usb->PortDisplayName();
  if (d.DevType() != QX_Serial) return d.ToString();
  std::string name = d.COMName();
  return name.empty() ? d.DevicePath() : name;
}

// The recursive lock lets Multi_EnsureSource lock again here. Because of the flag, a second call
// does nothing.
void InitMultiSource() {
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  if (r.initialised) return;
  r.initialised = true;
  DeviceInfoList.store(std::make_shared<TQX_DeviceInfoList>());
  r.ManagementList = std::make_unique<TMultiList>();
  Multi_EnsureSource();
  // Multi_EnsureSource has just made the count at least one, so item 0 exists.
  r.LibraryLogId = r.ManagementList->GetItem(0)->LogId();
}

void FinalizeMultiSource() {
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  if (!r.initialised) return;
  // Sources close their connections first, while the device lists still stand.
  if (r.ManagementList) {
    // Every source closes while the device lists and the information list still exist.
    for (int i = 0; i < r.ManagementList->Count(); ++i) r.ManagementList->GetItem(i)->CloseConnection();
  }
  r.OpenPortsList.clear();
  r.LocalDevices.clear();
  r.enumerated = false;
  DeviceInfoList.store(nullptr);
  // Destroys the sources. A thrown exception is logged, and finalizing still completes.
  try {
    r.ManagementList.reset();
  } catch (const std::exception& e) {
    LogException(r.LibraryLogId, "Free ManagementList failed", e);
  }
  r.initialised = false;
  std::memset(r.versionBuffer, 0, sizeof r.versionBuffer);
}

// Creates the list if needed, so this works before InitMultiSource. The new index equals the old
// count: with sources 0 and 1, the new one is 2.
int Multi_AddSource() {
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  if (!r.ManagementList) r.ManagementList = std::make_unique<TMultiList>();
  const int index = r.ManagementList->Count();
  auto source = std::make_unique<TSourceItem>(index, nullptr, true);
  source->SetOptRawData(false);
  source->SetOpt7019(false);
  r.ManagementList->Add(std::move(source));
  return index;
}

int Multi_EnsureSource() {
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  if (!r.ManagementList || r.ManagementList->Count() == 0) Multi_AddSource();
  return 0;
}

TSourceItem* Multi_GetSource(int index) {
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  return r.ManagementList ? r.ManagementList->GetItem(index) : nullptr;
}

int Multi_SourceCount() {
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  return r.ManagementList ? r.ManagementList->Count() : 0;
}

int LibraryLogId() {
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  return r.LibraryLogId;
}

// The lister is copied under the lock and called after the guard ends. When called from
// Multi_EnumerateDevices, the caller still holds the lock.
std::vector<std::string> GetSerialPorts(std::string& err) {
  err.clear();
  TSerialPortLister lister;
  {
    auto& r = R();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    lister = r.serialLister;
  }
  if (lister) return lister(err);
  std::vector<std::string> names;
  platform::EnumerateSerialPorts(names, err);
  return names;
}

std::vector<std::string> EnumerateSerialPorts() {
  std::string err;
  return GetSerialPorts(err);
}

// Serial and USB are always enumerated; kinds selects only which names are listed and which
// failures are counted. For example, with kinds = kEnumUsb a serial error is logged but adds no
// bit.
int Multi_EnumerateDevices(std::string& names, uint8_t kinds) {
  names.clear();
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  int failed = 0;
  // Devices still open (or with data in their rings) survive the new list.
  std::vector<std::shared_ptr<TQX_BaseDevice>> kept;
  for (auto& d : r.LocalDevices) {
    if (d->PortIsOpened()) kept.push_back(d);
  }
  // The kept vector holds the open devices while the list is rebuilt.
  r.LocalDevices.clear();
  r.enumerated = true;

  std::string err;
  std::vector<std::string> ports = GetSerialPorts(err);
  if (!err.empty()) {
    LogError(0, "Enumerate Serial Ports failed: " + err);
    if (kinds & kEnumSerial) failed |= kEnumSerial;
  }
  if (!ports.empty()) {
    if (r.serialMaker) {
      for (const auto& port : ports) {
        // Every port gets a device at 115200 baud; a null result is skipped.
        if (auto d = r.serialMaker(port, 115200)) {
          Log(0, "Multi_EnumerateDevices.Add " + d->ToString());
          r.LocalDevices.push_back(std::move(d));
        }
      }
    } else if (kinds & kEnumSerial) {
      LogError(0, "Enumerate Serial Ports failed: serial devices are not part of this build");
      failed |= kEnumSerial;
    }
  }

  err.clear();
  auto usb = r.usbLister ? r.usbLister(err, kept) : EnumUsb(err, kept);
  if (!err.empty() && (kinds & kEnumUsb)) {
    LogError(0, "Enumerate USB Ports failed: " + err);
    failed |= kEnumUsb;
  }
  for (auto& d : usb) {
    // A CDC device brings its own serial port: drop that twin.
    if (d->DevType() == QX_CDC && !d->COMName().empty()) {
      for (auto it = r.LocalDevices.rbegin(); it != r.LocalDevices.rend(); ++it) {
        if ((*it)->DevType() == QX_Serial && (*it)->COMName() == d->COMName()) {
          r.LocalDevices.erase(std::next(it).base());
          break;
        }
      }
    }
    r.LocalDevices.push_back(std::move(d));
  }

  for (auto& k : kept) {
    bool listed = false;
    for (auto& d : r.LocalDevices) {
      if (SameDevice(*d, *k)) {
        // Callers that hold the open object share it with the registry, and the fresh twin is
        // dropped.
        d = k;  // the open object stays
        listed = true;
        break;
      }
    }
    if (!listed) r.OpenPortsList.push_back(k);
  }

  for (const auto& d : r.LocalDevices) {
    const bool serial = d->DevType() == QX_Serial;
    if ((serial && (kinds & kEnumSerial)) || (!serial && (kinds & kEnumUsb))) {
      if (!names.empty()) names += ",";
      names += RegistryDeviceName(*d);
    }
  }

  if (kinds & kEnumCan) {
    // An empty answer lists the adapter. The two no-adapter texts count as nothing found, not as a
    // failure.
    std::string answer = r.canCheck ? r.canCheck() : TQX_CANDeviceItem::CheckCAN();
    if (answer.empty()) {
      if (!names.empty()) names += ",";
      names += "CAN:CORVA";
    } else if (answer != "No PCAN-USB device connected" && answer != "No PCAN devices installed") {
      LogError(0, "Enumerate CAN failed: " + answer);
      failed |= kEnumCan;
    }
  }
  return failed;
}

std::shared_ptr<TQX_BaseDevice> Multi_FindDevice(const std::string& name, std::string& err) {
  err.clear();
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  // A lookup before any enumeration enumerates all three kinds once and discards the names.
  if (!r.enumerated) {
    std::string names;
    Multi_EnumerateDevices(names, kEnumSerial | kEnumUsb | kEnumCan);
  }
  if (r.LocalDevices.empty()) {
    err = "No Q+X Devices found";
    return nullptr;
  }
  for (const auto& d : r.LocalDevices) {
    if (RegistryDeviceName(*d) == name) return d;
  }
  err = "Q+X Device " + name + " not found";
  return nullptr;
}

const char* Multi_GetLibraryVersion() {
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  std::strncpy(r.versionBuffer, kQXLibraryVersion, kVersionBufferSize - 1);
  return r.versionBuffer;
}

void RemoveOpenPort(const TQX_BaseDevice* device) {
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  // Compares raw pointers and removes every entry that matches.
  std::erase_if(r.OpenPortsList, [device](const auto& d) { return d.get() == device; });
}

TSerialDeviceMaker SetSerialDeviceMaker(TSerialDeviceMaker maker) {
  std::lock_guard<std::recursive_mutex> g(R().lock);
  // Each setter swaps in the new function and returns the old one, so a caller can restore it. An
  // empty serial maker means ports become no devices.
  std::swap(R().serialMaker, maker);
  return maker;
}

TCanAdapterCheck SetCanAdapterCheck(TCanAdapterCheck check) {
  std::lock_guard<std::recursive_mutex> g(R().lock);
  std::swap(R().canCheck, check);
  return check;
}

TSerialPortLister SetSerialPortLister(TSerialPortLister lister) {
  std::lock_guard<std::recursive_mutex> g(R().lock);
  std::swap(R().serialLister, lister);
  return lister;
}

TUsbDeviceLister SetUsbDeviceLister(TUsbDeviceLister lister) {
  std::lock_guard<std::recursive_mutex> g(R().lock);
  std::swap(R().usbLister, lister);
  return lister;
}
