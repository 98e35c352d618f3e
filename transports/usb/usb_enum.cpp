/*
 * Builds lists of USB devices from one walk of the platform's USB records. Each walk takes its
 * records from a replaceable source, held under a mutex, or from the platform enumeration when
 * none is set. The HID and CDC builders keep the records whose vendor/product pair matches and
 * make one device object per kept record; the HID builder reuses the identity of a known device
 * already open on the same path. A failed walk becomes error text, while the devices found before
 * the failure are still listed.
 */
#include "transports/usb/usb_enum.h"

#include <exception>
#include <mutex>

#include "core/log/log.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_vidpid.h"
#include "transports/usb/usb_wire.h"

namespace {

// Function-local statics are built on first use, so the lock and the source exist before any
// caller regardless of static initialisation order.
std::mutex& sourceLock() {
  static std::mutex m;
  return m;
}

TUsbRecordSource& currentSource() {
  static TUsbRecordSource source;
  return source;
}

// One walk's records; false with errorText when the walk failed (what it
// found before stays in records and is listed).
bool Records(std::vector<platform::UsbDeviceRecord>& records, std::string& errorText) {
  // The source is copied under the lock and called outside it, so a slow walk does not hold the
  // lock and SetUsbRecordSource can swap the source meanwhile.
  TUsbRecordSource source;
  {
    std::lock_guard<std::mutex> lock(sourceLock());
    source = currentSource();
  }
  // An empty source, the default, falls back to the platform walk.
  if (source) return source(records, errorText);
  return platform::EnumerateUsbDevices(records, errorText);
}

std::shared_ptr<TQX_UsbDevice> MakeDevice(int aLogId, TQX_DeviceType type, const std::string& path, uint16_t vid,
                                          uint16_t pid, const std::string& serial, const std::string& product,
                                          const std::string& manufacturer) {
  return std::make_shared<TQX_UsbDevice>(aLogId, -1, nullptr, false, type, path, vid, pid, serial, product,
                                         manufacturer);
}

}  // namespace

// ---- The list ---------------------------------------------------------------------------

std::shared_ptr<TQX_BaseDevice> TQX_LocalDeviceList::Extract(int i) {
  // at() throws std::out_of_range on a bad index before erase runs, so the list is left unchanged.
  auto item = FItems.at(static_cast<size_t>(i));
  FItems.erase(FItems.begin() + i);
  return item;
}

// Matches by IsEqual rather than by pointer and skips null entries; -1 when nothing matches.
int TQX_LocalDeviceList::IndexOfEqualItem(const TQX_BaseDevice* aItem) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] && FItems[i]->IsEqual(aItem)) return static_cast<int>(i);
  return -1;
}

std::unique_ptr<TQX_LocalDeviceList> TQX_LocalDeviceList::ExtractOpenPortsList() {
  std::unique_ptr<TQX_LocalDeviceList> open;
  // Walks backwards so Extract's erase never shifts an index still to be visited; the new list
  // therefore holds the open ports in reverse order. The result is null, not an empty list, when
  // no port is open.
  for (int i = Count() - 1; i >= 0; --i) {
    if (!FItems[static_cast<size_t>(i)] || !FItems[static_cast<size_t>(i)]->PortIsOpened()) continue;
    if (!open) open = std::make_unique<TQX_LocalDeviceList>(FLogId);
    open->Add(Extract(i));
  }
  return open;
}

// Returns the previous source so a caller can put it back; passing an empty one restores the
// platform walk.
TUsbRecordSource SetUsbRecordSource(TUsbRecordSource source) {
  std::lock_guard<std::mutex> lock(sourceLock());
  TUsbRecordSource previous = std::move(currentSource());
  currentSource() = std::move(source);
  return previous;
}

// ---- Building ------------------------------------------------------------------------------

void BuildHidDeviceList(int aLogId, const std::vector<platform::UsbDeviceRecord>& Interfaces,
                        TQX_LocalDeviceList& List, const TQX_LocalDeviceList* KnownDevices) {
  for (const auto& r : Interfaces) {
    if (!IsHidVidPid(r.vendorId, r.productId) || r.hidraws.empty()) continue;
    // Only the first hidraw node of a record is used as its path.
    const std::string& path = r.hidraws.front().stableKey;
    // Held open by one of our own objects: that object's identity stands.
    const TQX_UsbDevice* known = nullptr;
    // The first HID entry with this path decides; if that entry is not open, known stays null and
    // the record's own data is used.
    if (KnownDevices)
      for (const auto& item : *KnownDevices) {
        auto* usb = dynamic_cast<TQX_UsbDevice*>(item.get());
        if (usb && usb->DevType() == QX_HID && usb->DevicePath() == path) {
          if (usb->PortIsOpened()) known = usb;
          break;
        }
      }
    std::shared_ptr<TQX_UsbDevice> d;
    if (known) {
      d = MakeDevice(aLogId, QX_HID, path, known->Vid(), known->Pid(), known->SerialNumber(), known->ProductString(),
                     known->ManufacturerString());
    } else {
      // Only unknown devices need a serial number; a known open device is listed even when its
      // record has none.
      if (!r.hasSerialNumber) {
        Log(aLogId, "BuildHidDeviceList: no serial number, skipped: " + UsbLogText(r.usbName()));
        continue;
      }
      d = MakeDevice(aLogId, QX_HID, path, r.vendorId, r.productId, r.serialNumber, r.product, r.manufacturer);
    }
    Log(aLogId, "BuildHidDeviceList: " + d->ToString());
    List.Add(std::move(d));
  }
}

void BuildCdcDeviceList(int aLogId, const std::vector<platform::UsbDeviceRecord>& HubDevices,
                        TQX_LocalDeviceList& List) {
  for (const auto& r : HubDevices) {
    // ESP pairs are listed as CDC devices too, each opened through its first serial port only.
    if (!IsCdcVidPid(r.vendorId, r.productId) && !IsEspVidPid(r.vendorId, r.productId)) continue;
    if (r.ttys.empty()) {
      Log(aLogId, "BuildCdcDeviceList: no serial port, skipped: " + UsbLogText(r.usbName()));
      continue;
    }
    auto d = MakeDevice(aLogId, QX_CDC, r.ttys.front().openPath(), r.vendorId, r.productId, r.serialNumber,
                        r.product, r.manufacturer);
    Log(aLogId, "BuildCdcDeviceList: " + d->ToString());
    List.Add(std::move(d));
  }
}

std::unique_ptr<TQX_LocalDeviceList> GetHidDeviceList(int aLogId, std::string& ErrorText,
                                                      const TQX_LocalDeviceList* KnownDevices) {
  auto list = std::make_unique<TQX_LocalDeviceList>(aLogId);
  ErrorText.clear();
  try {
    std::vector<platform::UsbDeviceRecord> records;
    std::string error;
    const bool ok = Records(records, error);
    // Records found before a failed walk are built first and the failure is thrown afterwards, so
    // the caught error leaves them in the returned list beside ErrorText.
    if (!records.empty()) BuildHidDeviceList(aLogId, records, *list, KnownDevices);
    if (!ok) throw EUsbException(error);
  } catch (const std::exception& e) {
    ErrorText = e.what();
  }
  return list;
}

std::unique_ptr<TQX_LocalDeviceList> GetCdcDeviceList(int aLogId, std::string& ErrorText) {
  auto list = std::make_unique<TQX_LocalDeviceList>(aLogId);
  ErrorText.clear();
  try {
    std::vector<platform::UsbDeviceRecord> records;
    std::string error;
    const bool ok = Records(records, error);
    if (!records.empty()) BuildCdcDeviceList(aLogId, records, *list);
    if (!ok) throw EUsbException(error);
  } catch (const std::exception& e) {
    ErrorText = e.what();
  }
  return list;
}

std::unique_ptr<TQX_LocalDeviceList> QX_EnumHIDDevices(int aLogId, std::string& ErrorText,
                                                       const TQX_LocalDeviceList* KnownDevices) {
  ErrorText.clear();
  return GetHidDeviceList(aLogId, ErrorText, KnownDevices);
}

std::unique_ptr<TQX_LocalDeviceList> QX_EnumCDCDevices(int aLogId, std::string& ErrorText) {
  ErrorText.clear();
  return GetCdcDeviceList(aLogId, ErrorText);
}

std::unique_ptr<TQX_LocalDeviceList> QX_EnumUsbDevices(int aLogId, std::string& ErrorText,
                                                       const TQX_LocalDeviceList* KnownDevices) {
  ErrorText.clear();
  std::unique_ptr<TQX_LocalDeviceList> hid;
  try {
    hid = QX_EnumHIDDevices(aLogId, ErrorText, KnownDevices);
  } catch (const std::exception& e) {
    LogException(aLogId, "QX_EnumHIDDevices failed", e);
    hid = std::make_unique<TQX_LocalDeviceList>(aLogId);
    ErrorText = e.what();
  }
  // Only the HID part is labelled here: HID failing with "x" and CDC with "y" gives "HID: x; CDC:
  // y", while a CDC failure alone gives just "y".
  if (!ErrorText.empty()) ErrorText = "HID: " + ErrorText;
  std::string cdcError;
  std::unique_ptr<TQX_LocalDeviceList> cdc;
  try {
    cdc = QX_EnumCDCDevices(aLogId, cdcError);
  } catch (const std::exception& e) {
    LogException(aLogId, "QX_EnumCDCDevices failed", e);
    cdc = std::make_unique<TQX_LocalDeviceList>(aLogId);
    cdcError = e.what();
  }
  if (ErrorText.empty())
    ErrorText = cdcError;
  else if (!cdcError.empty())
    ErrorText += "; CDC: " + cdcError;
  // CDC devices are appended after the HID devices, so one list holds both kinds.
  for (const auto& item : *cdc) hid->Add(item);
  return hid;
}
