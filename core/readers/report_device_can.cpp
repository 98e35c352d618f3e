// The CAN device's reader: the legacy frames a ColdFire peer sends over CAN
// (an ESP peer is switched to the ESP reader by USBGetReport); a version
// report also gives the device its serial number.
#include <exception>

#include "core/log/log.h"
#include "core/readers/report_device.h"

TQX_Result TQX_ReportDevice::CANGetReport(std::string& Data) {
  try {
    const TQX_Result result = USBGetReport(Data);
    uint32_t serial = 0;
    if (result == QX_No_Err && ExtractSerialNumber(Data, serial)) FDevice->SetSerialNumberValue(serial);
    return result;
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".CANGetReport", e);
    throw;
  }
}
