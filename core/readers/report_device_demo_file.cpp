// The readers of the devices without hardware: the simulated device's blocks
// (core/frames/simul_block.h) and the replay files, binary (a recording of USB
// frames or of a serial link) and text (one report line per call).
#include <algorithm>
#include <exception>

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/log/message_dump.h"
#include "core/readers/report_device.h"
#include "core/readers/report_device_text.h"
#include "core/frames/simul_block.h"

using namespace report_text;

namespace {

// The simulator's resynchronisation looks at most this far ahead per call.
constexpr uint32_t kDemoResyncPeek = 260;
// A version report of the simulator makes the feature word ZEB, PLK and bit 14.
constexpr uint16_t kDemoHardFeature = 0x4005;

// Where a block marker starts in s: a marker ends an $FB run (three $FB and
// $FC, or four $FB and any other byte; no code byte is ever $FB or $FC, so the
// end of the run is the only place it can be). npos when s holds none;
// keep is then the length of a trailing $FB run (at most 4) that may be the
// start of a marker cut off by the end of s.
size_t FindDemoMarker(const std::string& s, size_t& keep) {
  keep = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) != kSimulMarkerByte) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && static_cast<uint8_t>(s[j]) == kSimulMarkerByte) ++j;
    const size_t run = j - i;
    if (j == s.size()) {
      keep = std::min<size_t>(run, 4);
      return std::string::npos;
    }
    if (run >= 3 && static_cast<uint8_t>(s[j]) == kSimulTextKindByte) return j - 3;
    if (run >= 4) return j - 4;
    i = j;
  }
  return std::string::npos;
}

}  // namespace

// The common end of a call that found nothing complete: the device's error,
// or QX_No_Err with nothing.
TQX_Result TQX_ReportDevice::commonNoData(std::string& Data, const char* reader) {
  const TQX_Result r = CheckDeviceError(Data);
  if (r != QX_No_Err && DeviceErrorIsNews(r, Data))
    LogError(FLogId, FDbgTag + "." + reader + ".DeviceError(" + ResultToString(r) + ")=" + DeviceText(Data));
  return finishCall(r);
}

// ---- Simulator

// Out of step: drops what lies before the next block marker. True when the
// stream stands at a marker again.
bool TQX_ReportDevice::demoResync() {
  TQX_BaseDevice& dev = *FDevice;
  const uint32_t amount = std::min(dev.GetBufferAmount(), kDemoResyncPeek);
  const std::string peek = amount ? dev.PeekData(amount) : std::string();
  if (peek.empty()) return false;
  size_t keep = 0;
  const size_t at = FindDemoMarker(peek, keep);
  const size_t drop = at != std::string::npos ? at : peek.size() - keep;
  if (drop > 0 && !dev.ConfirmPeekedData(static_cast<uint16_t>(drop))) {
    LogError(FLogId, FDbgTag + ".DemoGetReport confirmPeekedData failed!");
    return false;
  }
  if (at == std::string::npos && drop == 0) return false;  // a marker's start, the rest still to come
  LogError(FLogId, FDbgTag + ".DemoGetReport missingKennung überlesen (" + std::to_string(drop) +
                       "): " + StringToHex(peek.substr(0, drop)));
  if (at == std::string::npos) return false;
  FMissingKennung = false;
  return true;
}

void TQX_ReportDevice::demoTextBlock(std::string& Data, const std::string& block) {
  const std::string text = block.substr(kSimulHeadSize);
  const uint16_t code = static_cast<uint16_t>(static_cast<uint8_t>(block[4]) << 8 | static_cast<uint8_t>(block[5]));
  Data = block.substr(4, 2) + text;
  switch (code & 0x7FFF) {
    case 0x7015:
    case 0x7016:
      CheckTimestamps(Data, 1);
      break;
    case 0x7001:
      Log(FLogId, FDbgTag + ".DemoGetReport " + DeviceText(text));
      FHardFeature = kDemoHardFeature;
      FDevice->SetHardFeature(kDemoHardFeature);
      break;
    case 0x7902:
      Data = FDevice->Check7902Report(text);
      Log(FLogId, FDbgTag + ".DemoGetReport -> 7902=" + DeviceText(Data));
      break;
    default:
      break;
  }
}

TQX_Result TQX_ReportDevice::DemoGetReport(std::string& Data) {
  if (FRxMode == rxCommand) return DemoProcessCommand(Data);
  if (!FDevice->DemoData()) {
    Log(FLogId, FDbgTag + ".DemoGetReport umschalten auf CDC-Daten");
    FGetReport = &TQX_ReportDevice::USBGetReport;
    return USBGetReport(Data);
  }
  Data.clear();
  TQX_BaseDevice& dev = *FDevice;
  const char* step = ".DemoGetReport.missingKennung";
  try {
    if (FMissingKennung && !demoResync()) {
      if (dev.GetBufferAmount() == 0) return commonNoData(Data, "DemoGetReport");
      return finishCall(QX_No_Err);
    }

    step = ".DemoGetReport.Kennung";
    const std::string head = dev.PeekData(kSimulHeadSize);
    if (head.size() < kSimulHeadSize) return commonNoData(Data, "DemoGetReport");
    const uint32_t marker = Be32At(head, 0);
    const size_t n = static_cast<uint8_t>(head[6]);
    // A fifth $FB or an $FC after four $FB: the run goes on, and the real
    // marker ends it further on.
    const uint8_t codeHigh = static_cast<uint8_t>(head[4]);
    const bool codeIsMarker =
        marker == kSimulValueMarker && (codeHigh == kSimulMarkerByte || codeHigh == kSimulTextKindByte);
    if ((marker != kSimulValueMarker && marker != kSimulTextMarker) || codeIsMarker) {
      LogError(FLogId, FDbgTag + ".DemoGetReport falsche Kennung: " + Hex8(marker));
      FMissingKennung = true;
      return finishCall(QX_Err_BadFormat);
    }

    step = ".DemoGetReport.Block";
    const bool values = marker == kSimulValueMarker;
    const size_t total = kSimulHeadSize + (values ? kSimulValueSize * n : n);
    const std::string block = dev.PeekData(static_cast<uint32_t>(total));
    if (block.size() < total) return commonNoData(Data, "DemoGetReport");
    // Consumed before anything is taken from it: a ring cleared since the
    // peek delivers nothing and leaves the device time alone.
    if (!dev.ConfirmPeekedData(static_cast<uint16_t>(total))) {
      LogError(FLogId, FDbgTag + ".DemoGetReport confirmPeekedData failed!");
      return finishCall(QX_No_Err);
    }
    const bool reportLog = LogReport && IsLogEnabled(FLogId);
    if (values) {
      Data = block.substr(4, 2) + block.substr(kSimulHeadSize);
      CheckTimestamps(Data, 1);
      if (reportLog) Log(FLogId, FDbgTag + std::string(15, ' ') + DecodeValueMessage(block));
    } else {
      if (reportLog) Log(FLogId, FDbgTag + std::string(15, ' ') + DeviceText(DecodeCodeMessage(block)));
      demoTextBlock(Data, block);
    }
    return finishCall(QX_No_Err);
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + step, e);
    throw;
  }
}

// ---- Replay files

TQX_Result TQX_ReportDevice::FileGetBinReport(std::string& Data) {
  if (FRxMode == rxCommand) return DeviceProcessCommand(Data);
  Log(FLogId, FDbgTag + ".FileGetBinReport: Binärdaten von USB oder seriell?");
  // Only a format error counts against the USB framing; a device error (the
  // end of a file too short for one frame) is passed on and decides nothing.
  TQX_Result r = USBGetReport(Data);
  if (r == QX_Err_BadFormat) r = USBGetReport(Data);
  if (r != QX_No_Err && r != QX_Err_BadFormat) return r;
  if (r == QX_No_Err) {
    Log(FLogId, FDbgTag + ".FileGetBinReport: Umschalten auf USB-Binärdaten");
    FGetReport = &TQX_ReportDevice::USBGetReport;
    return r;
  }
  Log(FLogId, FDbgTag + ".FileGetBinReport: Umschalten auf serielle Binärdaten");
  FGetReport = &TQX_ReportDevice::SerialGetReport;
  FmissingBF = false;
  FignoreNextBF = false;
  // The two tries consumed part of the first fill: the serial reader must
  // start at the file's first byte, once. The cleared flag is taken here, so
  // nobody reports this clear as lost data.
  FDevice->ReceiveBuffer().Clear();
  FDevice->ReceiveBufferCleared();
  FDevice->ResetDevice();
  Data.clear();
  return SerialGetReport(Data);
}

TQX_Result TQX_ReportDevice::FileGetTextReport(std::string& Data) {
  if (FRxMode == rxCommand) return DeviceProcessCommand(Data);
  Data.clear();
  const char* step = ".FileGetTextReport.DeviceRead";
  try {
    const std::string line = FDevice->DeviceRead(0);
    if (line.empty()) {
      const TQX_Result r = CheckDeviceError(Data);
      if (r != QX_No_Err && DeviceErrorIsNews(r, Data))
        LogError(FLogId, FDbgTag + ".FileGetTextReport.DeviceError(" + ResultToString(r) + ")=" + DeviceText(Data));
      return r;
    }
    Data = line;
    step = ".FileGetTextReport.Check";
    if (ExtractFirmwareVersionDateTextReport(line)) {
      FDevice->SetFirmwareVersionNumber(FVersion);
      if (FVersionSerialNumber != 0xFFFFFFFFu) FDevice->SetSerialNumberValue(FVersionSerialNumber);
      Log(FLogId, FDbgTag + ".FileGetTextReport FirmwareVersion=" + std::to_string(FVersion) +
                      ", Feature=" + Hex4(FHardFeature) + ", Date=" + DeviceText(FFirmwareDate));
    } else {
      CheckTimestampsTextReport(line);
    }
    if (LogReport && IsLogEnabled(FLogId)) Log(FLogId, FDbgTag + std::string(15, ' ') + DeviceText(line));
    return QX_No_Err;
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + step, e);
    throw;
  }
}
