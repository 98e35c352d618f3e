// The legacy-frame reader of HID, CDC and network devices with a ColdFire
// peer: one escaped, check-summed frame per call.
//
//   escape count E | length L (0-3 mean 256-259) | escaped body | $BF or $BD
//   body = L - 2 payload bytes + check byte; $BC escapes the next byte (- 4)
//
// Between calls the reader remembers whether it is out of step (skip to the
// next end byte first) and whether the end byte of the last frame is still
// due, so it finds its way back to a frame boundary after lost data.
#include <cstring>
#include <exception>

#include "core/byte_string.h"
#include "core/frames/legacy_frame.h"
#include "core/log/log.h"
#include "core/readers/report_device.h"
#include "core/readers/report_device_text.h"

using namespace report_text;

namespace {

constexpr const char* kTextIllegalBE = "GetReport: received illegal $BE";
constexpr const char* kTextUnexpectedEnd = "GetReport: unexpected end character received";
constexpr const char* kTextCheckSum = "GetReport: CheckSum error";

// One frame decoded where the device peeks it (possibly under the ring's
// lock, so nothing here logs or touches the device): Data gets the decoded
// bytes, the rest says how the frame ended.
struct LegacyFrameScan {
  explicit LegacyFrameScan(std::string& data) : Data(data) {}
  std::string& Data;
  bool headChanged = false;  // the frame no longer starts with the peeked head
  bool stopped = false;      // an end byte or $BE inside the frame
  bool good = false;         // whole, check sum right, a report code
  uint8_t last = 0;          // the byte the decode ended on
  uint8_t sum = 0;
  int next = -1;             // the byte after the frame when peeked with it
  bool endTaken = false;     // a good frame's end byte consumed with it
};

constexpr uint64_t kEachByte = 0x0101010101010101ull;

// Whether one of the eight bytes is $BC..$BF (an escape, $BE or an end byte).
bool HasSpecialByte(uint64_t w) {
  const uint64_t x = (w & (0xFC * kEachByte)) ^ (0xBC * kEachByte);  // 0 where special
  return ((x - kEachByte) & ~x & (0x80 * kEachByte)) != 0;
}

// The sum of the eight bytes mod 256.
uint8_t WordByteSum(uint64_t w) {
  uint64_t t = (w & 0x00FF00FF00FF00FFull) + ((w >> 8) & 0x00FF00FF00FF00FFull);
  t += t >> 16;
  t += t >> 32;
  return static_cast<uint8_t>(t);
}

uint32_t ScanLegacyFrame(void* context, std::string_view head, const std::string& raw, uint32_t frameLen) {
  LegacyFrameScan& s = *static_cast<LegacyFrameScan*>(context);
  if (raw[0] != head[0] || raw[1] != head[1]) {
    s.headChanged = true;
    return 0;
  }
  const uint32_t L = frameLen - 1 - static_cast<uint8_t>(raw[0]);
  std::string& Data = s.Data;
  // Decoded in place: n bytes of Data are valid.
  Data.resize(frameLen);
  char* out = Data.data();
  const char* in = raw.data();
  size_t n = 0;
  uint32_t i = 2;
  uint8_t offset = 0;
  uint8_t sum = static_cast<uint8_t>(L);
  uint8_t b = 0;
  for (; i < frameLen; ++i) {
    // Eight plain bytes (the common case) are taken as they are, at once.
    if (offset == 0 && frameLen - i >= 8) {
      uint64_t w;
      std::memcpy(&w, in + i, 8);
      if (!HasSpecialByte(w)) {
        std::memcpy(out + n, &w, 8);
        n += 8;
        sum = static_cast<uint8_t>(sum + WordByteSum(w));
        i += 7;
        b = static_cast<uint8_t>(in[i]);
        continue;
      }
    }
    b = static_cast<uint8_t>(in[i]);
    if (b < 0xBC || b > 0xBF) [[likely]] {
      const uint8_t v = static_cast<uint8_t>(b - offset);
      out[n++] = static_cast<char>(v);
      sum = static_cast<uint8_t>(sum + v);
      offset = 0;
      continue;
    }
    if (b == 0xBC) {
      offset = 4;
      continue;
    }
    s.stopped = true;
    ++i;  // counted
    break;
  }
  Data.resize(n);
  s.last = b;
  s.sum = sum;
  if (!s.stopped) {
    // The last byte is the check byte. An escape with nothing after it
    // cannot complete the frame, and a frame that decodes to fewer than 2
    // payload bytes (more escapes than its count says) has no report code:
    // both are as bad as a wrong sum.
    const bool bit7 = n > 0 && (static_cast<uint8_t>(Data[0]) & 0x80) != 0;
    const uint8_t test = bit7 ? (sum & 0x7F) : sum;
    s.good = b != 0xBC && test == 0 && n >= 3;
  }
  if (raw.size() > frameLen) s.next = static_cast<uint8_t>(raw[frameLen]);
  // A good frame's end byte, when it came with the frame, is taken with it
  // as a read (a device's read is where a transport does its regular work).
  s.endTaken = s.good && s.next >= 0 && IsLegacyEndByte(static_cast<uint8_t>(s.next));
  return i + (s.endTaken ? 1 : 0);  // bytes looked at, escape count and length byte included
}

}  // namespace

TQX_Result TQX_ReportDevice::usbNoData(std::string& Data) {
  const TQX_Result r = CheckDeviceError(Data);
  if (r != QX_No_Err && DeviceErrorIsNews(r, Data))
    LogError(FLogId, FDbgTag + ".USBGetReport.DeviceError(" + ResultToString(r) + ")=" + Data);
  return finishCall(r);
}

// A format error found while decoding: a device error recorded meanwhile
// wins; otherwise the error may be swallowed once (after creation, an
// overflow or a reconnection), else it is reported with its text.
TQX_Result TQX_ReportDevice::usbFormatError(std::string& Data, const char* text, bool swallowable) {
  TQX_Result r = CheckDeviceError(Data);
  if (r != QX_No_Err) {
    if (DeviceErrorIsNews(r, Data))
      LogError(FLogId, FDbgTag + ".USBGetReport.DeviceError(" + ResultToString(r) + ")=" + Data);
    return r;
  }
  if (swallowable && FIgnoreNextFormatError) {
    Log(FLogId, FDbgTag + ".USBGetReport.IgnoreNextFormatError");
    FIgnoreNextFormatError = false;
    Data.clear();
    return QX_Err_BadFormatIgnore;
  }
  Data = text;
  return QX_Err_BadFormat;
}

TQX_Result TQX_ReportDevice::USBGetReport(std::string& Data) {
  if (FRxMode == rxCommand) return DeviceProcessCommand(Data);
  if (FDevice->DemoData()) {
    Log(FLogId, FDbgTag + ".USBGetReport umschalten auf Demodaten");
    FGetReport = &TQX_ReportDevice::DemoGetReport;
    return DemoGetReport(Data);
  }
  if (FDevice->PeerType() == ptESP) {
    Log(FLogId, FDbgTag + ".USBGetReport umschalten auf ESP");
    FGetReport = &TQX_ReportDevice::GetESPReport;
    return GetESPReport(Data);
  }
  Data.clear();
  TQX_BaseDevice& dev = *FDevice;
  const char* step = ".USBGetReport.ignoreNextBF";
  try {
    // The end byte of the previous frame had not arrived yet.
    if (FignoreNextBF) {
      char c;
      if (!dev.PeekChar(c)) return usbNoData(Data);
      FignoreNextBF = false;
      if (IsLegacyEndByte(static_cast<uint8_t>(c))) {
        dev.DeviceRead(1);
      } else if (LogReport && IsLogEnabled(FLogId)) {
        Log(FLogId, FDbgTag + ".USBGetReport.ignoreNextBF: NICHT überlesen=" + Hex2(static_cast<uint8_t>(c)));
      }
    }

    // Out of step: skip to and past the next end byte.
    step = ".USBGetReport.missingBF";
    if (FmissingBF) {
      std::string skipped;
      char c;
      while (dev.PeekChar(c)) {
        if (dev.DeviceRead(1).empty()) break;
        skipped += c;
        if (IsLegacyEndByte(static_cast<uint8_t>(c))) {
          FmissingBF = false;
          break;
        }
      }
      if (!skipped.empty())
        LogError(FLogId, FDbgTag + ".USBGetReport.missingBF überlesen (" + std::to_string(skipped.size()) +
                             "): " + StringToHex(skipped));
      if (FmissingBF) return usbNoData(Data);
    }

    step = ".USBGetReport.ESC and Len";
    // Escape count and length byte, then the frame and the byte after it,
    // decoded and consumed in one step where the device can.
    const std::string& escLen = FFrameHead;
    std::string& raw = FFrame;
    LegacyFrameScan scan(Data);
    uint32_t taken = 0;
    const bool confirmed = dev.TakeFrame(FFrameHead, FFrame, 2, LegacyFrameLength, 1, ScanLegacyFrame, &scan, taken);
    if (escLen.size() < 2) return usbNoData(Data);
    const uint32_t frameLen = LegacyFrameLength(escLen.data());  // without the end byte
    const uint32_t L = frameLen - 1 - static_cast<uint8_t>(escLen[0]);

    step = ".USBGetReport.ReadReport";
    if (raw.size() < frameLen) return usbNoData(Data);
    raw.resize(frameLen);
    if (scan.headChanged) {
      LogError(FLogId, FDbgTag + ".USBGetReport.escLenStr(" + StringToHex(escLen) +
                           ") stimmt nicht mehr. Wurde Puffer gelöscht? s=" + StringToHex(raw));
      return finishCall(QX_No_Err);
    }

    step = ".USBGetReport.checkReport";
    TQX_Result result = QX_No_Err;
    if (scan.stopped) {
      if (scan.last == 0xBE) {
        LogError(FLogId, FDbgTag + ".USBGetReport.unerlaubtes $BE empfangen ! ####");
        Log(FLogId, FDbgTag + ".USBGetReport.bisher verarbeitet($BE): " + StringToHex(escLen) + StringToHex(Data));
        result = usbFormatError(Data, kTextIllegalBE, false);
        FmissingBF = true;
      } else {
        LogError(FLogId, FDbgTag + ".USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############");
        Log(FLogId, FDbgTag + ".USBGetReport.bisher verarbeitet($BF/$BD): " + StringToHex(escLen) + StringToHex(Data));
        // The end byte is counted: the stream stands at the next frame.
        result = usbFormatError(Data, kTextUnexpectedEnd, true);
      }
    } else if (scan.good) {
      Data.pop_back();  // the check byte
      FIgnoreNextFormatError = false;
    } else {
      const uint8_t b = scan.last;
      LogError(FLogId, FDbgTag + ".USBGetReport.CHK error:" + " Len=" + std::to_string(L) +
                           " ChkFound=" + Hex2(scan.sum) + " ChkClaimed=" + Hex2(b));
      const std::string decoded = b == 0xBC || Data.empty() ? Data : Data.substr(0, Data.size() - 1);
      Log(FLogId, FDbgTag + ".USBGetReport.bisher verarbeitet(CheckSum): " + StringToHex(escLen) +
                      StringToHex(decoded) + Hex2(b));
      result = usbFormatError(Data, kTextCheckSum, true);
      FmissingBF = true;
    }

    step = "USBGetReport.finishReport";
    if (!confirmed) {
      // The ring was cleared after the peek: what was decoded is gone with it.
      LogError(FLogId, FDbgTag + ".USBGetReport confirmPeekedData failed");
      Data.clear();
      FmissingBF = false;
      FignoreNextBF = false;
      return finishCall(QX_No_Err);
    }
    if (result == QX_No_Err) {
      // Only a report that is delivered moves the device time on.
      CheckTimestamps(Data, 1);
      usbGoodFrame(Data, raw, scan.next, scan.endTaken);
    }
    if (result == QX_Err_BadFormatIgnore) result = QX_No_Err;
    return finishCall(result);
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + step, e);
    throw;
  }
}

void TQX_ReportDevice::usbGoodFrame(std::string& Data, const std::string& raw, int next, bool nextRead) {
  TQX_BaseDevice& dev = *FDevice;
  // The frame's raw bytes with its end byte, for the log lines that show it.
  char endByte = 0;
  auto rawFrame = [&] { return endByte ? raw + endByte : raw; };
  char c;
  if (next >= 0) {
    FignoreNextBF = false;
    if (nextRead)
      endByte = static_cast<char>(next);
    else
      LogError(FLogId, FDbgTag + ".USBGetReport nächstes Zeichen kein BF: " + Hex2(static_cast<uint8_t>(next)));
  } else if (dev.PeekChar(c)) {
    FignoreNextBF = false;
    if (IsLegacyEndByte(static_cast<uint8_t>(c))) {
      // Read as a read, not confirmed as a peek: a device's read is where a
      // transport does its regular work (the network device's daily reopen).
      // A ring cleared since the peek holds its cleared flag, so this read
      // cannot take a byte of newer data.
      if (!dev.DeviceRead(1).empty()) endByte = c;
    } else {
      LogError(FLogId, FDbgTag + ".USBGetReport nächstes Zeichen kein BF: " + Hex2(static_cast<uint8_t>(c)));
    }
  } else {
    FignoreNextBF = true;
    Log(FLogId, FDbgTag + ".USBGetReport.ignoreNextBF");
  }

  uint8_t slot;
  if (ExtractUserID(Data, slot)) dev.SetCFUserID(slot);

  if (ExtractFirmware(Data)) {
    if (FVersionReceived) {
      Log(FLogId, FDbgTag + ".USBGetReport Ignore multiple version string: " + StringToHexGrouped(rawFrame()));
      Data.clear();
      return;
    }
    dev.SetFirmwareVersionNumber(FVersion);
    dev.SetFFPGAVersion(FFPGAVersion);
    if (FVersionSerialNumber != 0xFFFFFFFFu) dev.SetSerialNumberValue(FVersionSerialNumber);
    Log(FLogId, FDbgTag + ".USBGetReport FirmwareVersion=" + std::to_string(FVersion) +
                    ", Feature=" + Hex4(FHardFeature) + ", Date=" + DeviceText(FFirmwareDate) +
                    ", FPGAVersion=" + DeviceText(FFPGAVersion));
    FVersionReceived = true;
  } else if (Data.size() >= 2 && Data[0] == 'y' && Data[1] == '\x01') {
    Log(FLogId, FDbgTag + ".USBGetReport 7901 -> reset cmd delay");
    dev.SetDelayNextCmdMs(0);
  }

  if (LogReport && IsLogEnabled(FLogId)) Log(FLogId, FDbgTag + std::string(15, ' ') + StringToHexGrouped(rawFrame()));
}
