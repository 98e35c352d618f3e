#pragma once
// USB discovery: the maker's devices plugged into this computer, handed out
// as unopened TQX_UsbDevice objects in a TQX_LocalDeviceList.
//
// Two independent walks over the udev records of platform/usb_discovery.h
// (nothing is opened to enumerate):
// - HID: devices that pass IsHidVidPid, with a hidraw node and a serial
//   number; the path is the node's stable key, resolved to /dev/hidrawN when
//   the device is opened. A device without serial number is not listed.
// - CDC: devices that pass IsCdcVidPid or IsEspVidPid and have a tty node
//   (the lowest interface's); the path is its /dev/serial/by-id/ link, else
//   the node. ESP devices come out multi-user with ReadTimeoutMs 100.
// QX_EnumUsbDevices runs both and returns one list, HID devices first. A walk
// that fails keeps what it found and says why in ErrorText: "HID: " + h when
// only the HID walk failed, the CDC text alone when only that one failed,
// "HID: " + h + "; CDC: " + c when both did.
//
// Tests and higher layers replace the udev walk with SetUsbRecordSource.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base_device.h"
#include "platform/usb_discovery.h"

// A walk that failed; its message is the walk's error text (for udev:
// "udev enumerate failed (" + errno + "): " + text). The list builders turn it
// into their ErrorText.
class EUsbException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The devices found on this computer (USB devices here, serial devices in the
// measurement library). The list holds shared references: what it extracts
// or hands out lives on with the taker.
class TQX_LocalDeviceList {
 public:
  explicit TQX_LocalDeviceList(int aLogId) : FLogId(aLogId) {}

  int LogId() const { return FLogId; }
  int Count() const { return static_cast<int>(FItems.size()); }
  const std::shared_ptr<TQX_BaseDevice>& Items(int i) const { return FItems.at(static_cast<size_t>(i)); }
  void SetItem(int i, std::shared_ptr<TQX_BaseDevice> item) { FItems.at(static_cast<size_t>(i)) = std::move(item); }
  void Add(std::shared_ptr<TQX_BaseDevice> item) { FItems.push_back(std::move(item)); }
  // Removes item i from the list and returns it.
  std::shared_ptr<TQX_BaseDevice> Extract(int i);
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  // The first index whose item IsEqual(aItem) (for USB devices: the same
  // object, or one with the same device path); -1 when none.
  int IndexOfEqualItem(const TQX_BaseDevice* aItem) const;
  bool Contains(const TQX_BaseDevice* aItem) const { return IndexOfEqualItem(aItem) > -1; }
  // Moves every item whose PortIsOpened (open, or data still in its ring)
  // into a new list, walking from the last item to the first (so the new
  // list holds them in reverse order); null when there is none.
  std::unique_ptr<TQX_LocalDeviceList> ExtractOpenPortsList();

 private:
  int FLogId;
  std::vector<std::shared_ptr<TQX_BaseDevice>> FItems;
};

// Where the walks get their records: the udev walk (EnumerateUsbDevices)
// unless a test installed another source. Returns the previous source; an
// empty function restores the udev walk.
using TUsbRecordSource = std::function<bool(std::vector<platform::UsbDeviceRecord>&, std::string&)>;
TUsbRecordSource SetUsbRecordSource(TUsbRecordSource source);

// Appends the maker's HID devices of records. A device that a known QX_HID
// object of this program holds open (same path) is listed with that object's
// identity; a known object of another type never stands in.
void BuildHidDeviceList(int aLogId, const std::vector<platform::UsbDeviceRecord>& Interfaces,
                        TQX_LocalDeviceList& List, const TQX_LocalDeviceList* KnownDevices);
// Appends the maker's CDC and ESP devices of records that have a tty node.
void BuildCdcDeviceList(int aLogId, const std::vector<platform::UsbDeviceRecord>& HubDevices,
                        TQX_LocalDeviceList& List);

std::unique_ptr<TQX_LocalDeviceList> GetHidDeviceList(int aLogId, std::string& ErrorText,
                                                      const TQX_LocalDeviceList* KnownDevices);
std::unique_ptr<TQX_LocalDeviceList> GetCdcDeviceList(int aLogId, std::string& ErrorText);
std::unique_ptr<TQX_LocalDeviceList> QX_EnumHIDDevices(int aLogId, std::string& ErrorText,
                                                       const TQX_LocalDeviceList* KnownDevices);
std::unique_ptr<TQX_LocalDeviceList> QX_EnumCDCDevices(int aLogId, std::string& ErrorText);
// Both walks, HID devices first; KnownDevices may be null.
std::unique_ptr<TQX_LocalDeviceList> QX_EnumUsbDevices(int aLogId, std::string& ErrorText,
                                                       const TQX_LocalDeviceList* KnownDevices);
