// Report readers of the TCP-fed devices: live report lines framed as
// $01 + decimal length + $02 + line, and archive items as a length byte and
// the report.
#include <algorithm>
#include <exception>
#include <string>

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/readers/report_device.h"
#include "core/text_utils.h"

namespace {

// 1-based position of c in s, 0 when missing.
size_t pos1(const std::string& s, char c) {
  const size_t p = s.find(c);
  return p == std::string::npos ? 0 : p + 1;
}

// Up to 8 bytes from the front of the ring. An empty ring is peeked for the
// full 8, so that the device's read rule (device check, blocking wait) runs;
// what arrived during a blocking wait may be shorter, so it is peeked again.
std::string peekLiveHead(TQX_BaseDevice& dev) {
  const auto peek = [&dev] {
    const uint32_t held = dev.GetBufferAmount();
    return dev.PeekData(held == 0 ? 8 : std::min<uint32_t>(held, 8));
  };
  std::string head = peek();
  if (head.empty() && dev.GetBufferAmount() > 0) head = peek();
  return head;
}

}  // namespace

TQX_Result TQX_ReportDevice::TCPGetReport(std::string& Data) {
  if (FRxMode == rxCommand) return DeviceProcessCommand(Data);
  Data.clear();
  TQX_BaseDevice& dev = *FDevice;
  auto common = [&]() { return finishCall(CheckDeviceError(Data)); };
  try {
    if (FmissingBF) {
      std::string skipped;
      char c;
      while (dev.PeekChar(c) && c != '\x01') skipped += dev.DeviceRead(1);
      if (dev.PeekChar(c) && c == '\x01') FmissingBF = false;
      LogError(FLogId, FDbgTag + ".TCPGetReport.missingBF überlesen (" + std::to_string(skipped.size()) +
                           "): " + Latin1ToUtf8(skipped));
      if (FmissingBF) return common();
    }
    // The head lies within 8 bytes; an item of a line of up to 4 characters
    // is shorter than that and whole once it is in the ring (the device
    // writes each item whole), so fewer bytes are peeked when fewer are held.
    const std::string head = peekLiveHead(dev);
    if (head.empty()) return common();
    const size_t i01 = pos1(head, '\x01'), i02 = pos1(head, '\x02');
    // A head still on its way: $01 and digits so far, its $02 not yet there.
    if (head.size() < 8 && i01 == 1 && i02 == 0 && AllDigits(head.substr(1))) return common();
    auto formatError = [&](const std::string& logText, bool asException) {
      Data = "GetReport: Format error, no TCP string: " + head;
      FmissingBF = true;
      // The $01 of the broken head is dropped, so the search for the next
      // item starts behind it instead of finding the same head again.
      if (head[0] == '\x01') dev.DeviceRead(1);
      if (asException)
        LogException(FLogId, FDbgTag + logText,
                     EConvertError(std::string("'").append(Latin1ToUtf8(head)).append("' is no TCP head")));
      else
        LogError(FLogId, FDbgTag + logText);
      return finishCall(QX_Err_BadFormat);
    };
    if (i01 != 1 || i02 == 0)
      return formatError(".TCPGetReport.FormatError i01=" + std::to_string(i01) + ", i02=" + std::to_string(i02) +
                             ", s=" + Latin1ToUtf8(head),
                         false);
    const std::string digits = head.substr(1, i02 - 2);
    int64_t len = 0;
    if (digits.empty() || !AllDigits(digits) || !TryStrToInt64(digits, &len))
      return formatError(".TCPGetReport.FormatError sub(len)=" + Latin1ToUtf8(digits), true);
    const uint32_t total = static_cast<uint32_t>(len) + static_cast<uint32_t>(i02);
    // The device writes each item whole; until all of it is there, wait.
    if (dev.GetBufferAmount() < total) return common();
    std::string raw;
    while (raw.size() < total) {
      const size_t want = std::min<size_t>(255, total - raw.size());
      const std::string piece = dev.DeviceRead(static_cast<uint8_t>(want));
      if (piece.empty()) {
        Data = "GetReport: Format error, not enough bytes: " + raw;
        FmissingBF = true;
        LogError(FLogId, FDbgTag + ".TCPGetReport.FormatError sub empty, subAnz=" + std::to_string(want));
        return finishCall(QX_Err_BadFormat);
      }
      raw += piece;
    }
    Data = raw.substr(i02);
    if (LogReport && IsLogEnabled(FLogId)) Log(FLogId, FDbgTag + std::string(15, ' ') + Latin1ToUtf8(Data));
    return finishCall(QX_No_Err);
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".TCPGetReport", e);
    throw;
  }
}

TQX_Result TQX_ReportDevice::TCPArchiveGetReport(std::string& Data) {
  if (FRxMode == rxCommand) return DeviceProcessCommand(Data);
  Data.clear();
  TQX_BaseDevice& dev = *FDevice;
  try {
    char c;
    if (!dev.PeekChar(c)) return finishCall(CheckDeviceError(Data));
    const uint32_t n = static_cast<uint8_t>(c);
    const std::string rec = dev.PeekData(n + 1);
    if (rec.size() < n + 1) {
      // Archive data arrives in chunks that ignore report bounds: a report
      // whose tail is still on its way is "not yet", never a format error.
      // Once the device knows the archive is over no tail comes: the cut
      // record goes, and with the ring empty the device ends.
      if (dev.ErrorCode() == QX_Err_EndOfFile) {
        const uint32_t held = std::min<uint32_t>(dev.GetBufferAmount(), n);
        const std::string cut = dev.DeviceRead(static_cast<uint8_t>(held));
        LogError(FLogId, FDbgTag + ".TCPArchiveGetReport: end of archive, cut record dropped (" +
                             std::to_string(cut.size()) + " of " + std::to_string(n + 1) +
                             " bytes): " + StringToHex(cut));
        dev.CheckDeviceClosed();
      }
      return finishCall(CheckDeviceError(Data));
    }
    // Consumed before anything is taken from it: a ring cleared since the
    // peek delivers nothing and leaves the device time alone.
    if (!dev.ConfirmPeekedData(static_cast<uint16_t>(n + 1))) {
      LogError(FLogId, FDbgTag + ".TCPArchiveGetReport confirmPeekedData failed!");
      return finishCall(QX_No_Err);
    }
    if (LogReport && IsLogEnabled(FLogId)) Log(FLogId, FDbgTag + std::string(15, ' ') + StringToHexGrouped(rec));
    Data = rec.substr(1);
    CheckTimestamps(Data, 1);
    return finishCall(QX_No_Err);
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".TCPArchiveGetReport", e);
    throw;
  }
}
