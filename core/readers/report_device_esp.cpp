// The reader of ESP peers: one ESP frame per call, converted into a report
// string of the ColdFire layout, plus what an ESP device leaves to the host:
//   - a check of the FPGA millisecond stamps of the measurements ($7FF4 on a
//     gap, before the measurement that revealed it);
//   - the device time, and for firmware below 114 the 100 ms time stamps
//     ($7016) that older firmware does not send;
//   - one $7FF7 message per silence of more than 5 s;
//   - the version message rewritten into the version report text.
// Bytes at the ring's head that are no frame header put the reader out of
// step; it drops them up to the next frame that the bytes vouch for
// (ESPFindNextFrame, whose table says how).
// Reports that must come out after the one at hand wait in FSaveData and are
// delivered first by the following calls.
#include <algorithm>
#include <exception>

#include "core/byte_string.h"
#include "core/frames/esp_frame.h"
#include "core/log/log.h"
#include "core/readers/report_device.h"
#include "core/readers/report_device_text.h"
#include "core/text_utils.h"

using namespace report_text;

namespace {

constexpr int kFpgaMsWrap = 20000;
constexpr uint32_t kSilenceMs = 5000;
// An unparsable version text is asked for again at most this often.
constexpr uint32_t kVersionRequestIntervalMs = 1000;
// From this firmware on the device sends its own time stamps.
constexpr int kFirmwareOwnTimestamps = 114;
// Above this firmware the device stamps the end of each measuring interval.
constexpr int kFirmwareIntervalEnd = 110;
// How much of the ring one step of the search for the next frame looks at:
// room for a whole frame and the magic after it, wherever the frame begins
// in the first half.
constexpr uint32_t kEspSearchWindow = 1024;
static_assert(kEspSearchWindow >= 2 * (kEspMaxFrameSize + kEspMagic.size()));

constexpr const char* kTextNoDataPowerUp =
    "Device does not send measurement data: Please check reference clock and re-power!";
constexpr const char* kTextNoDataReference = "Device does not send measurement data: Please check reference!";

std::string MessageReport(uint16_t code, const std::string& text) {
  std::string r;
  r += static_cast<char>(code >> 8);
  r += static_cast<char>(code & 0xFF);
  return r + text;
}

}  // namespace

TQX_Result TQX_ReportDevice::espNoData(std::string& Data, const std::string* header) {
  const TQX_Result r = CheckDeviceError(Data);
  if (r != QX_No_Err && DeviceErrorIsNews(r, Data))
    LogError(FLogId, FDbgTag + ".GetESPReport.Header DeviceError(" + ResultToString(r) + ")=" + Data);
  if (r == QX_Err_ReceiveBufferOverflow) FLastFPGA = -1;
  if (r == QX_DeviceNotConnected) {
    FLastFPGA = -1;
    FFirstReceiveTicks = FReceiveTicksTimestamp = FReceiveTicksMeasuremnt = 0;
  }
  if (header) LogError(FLogId, FDbgTag + ".GetESPReport Header=" + *header);
  return finishCall(r);
}

TQX_Result TQX_ReportDevice::GetESPReport(std::string& Data) {
  if (FRxMode == rxCommand) return DeviceProcessCommand(Data);
  if (FDevice->DemoData()) {
    Log(FLogId, FDbgTag + ".GetESPReport umschalten auf Demodaten");
    FGetReport = &TQX_ReportDevice::DemoGetReport;
    return DemoGetReport(Data);
  }
  Data.clear();
  TQX_BaseDevice& dev = *FDevice;

  if (!FSaveData.empty()) {
    Data = std::move(FSaveData.front());
    FSaveData.pop_front();
    if (isLowLevel()) Log(FLogId, FDbgTag + ".GetESPReport saved data=" + StringToHex(Data));
    return finishCall(QX_No_Err);
  }

  const bool opt7019 = dev.FlagVersion() != 0;
  TESPFrame& frame = FEspFrame;
  const char* step = ".GetESPReport.Read tReport-Header failed";
  try {
    // The whole frame in one step; when it is not there (yet), or the bytes
    // are no frame header, its header only (nothing is taken then).
    std::string& raw = FFrame;
    for (bool searched = false;; searched = true) {
      if (FEspOutOfStep && !espFindNextFrame()) return espNoData(Data, nullptr);
      dev.ReadFrame(raw, kEspHeaderSize, ESPFrameSizeFromValidHeader);
      if (raw.size() < kEspHeaderSize) return espNoData(Data, nullptr);
      if (ESPFrameSizeFromValidHeader(raw.data()) != 0) break;
      // Transports write whole frames: bytes at the head that are no header
      // were left, or someone took the frame's first bytes. The next frame
      // is looked for in what follows.
      ESPFrameFromAnsi(frame, raw, true);
      LogError(FLogId, FDbgTag + ".GetESPReport invalid header dropped: " + ESPFrameHeaderText(frame, opt7019));
      FEspOutOfStep = true;
      if (searched) return espNoData(Data, nullptr);
    }
    const uint8_t valueCount = static_cast<uint8_t>(raw[5]);

    step = ".GetESPReport.Read TransmitReport failed";
    const size_t size = kEspHeaderSize + kEspValueSize * valueCount;
    if (raw.size() < size) {
      ESPFrameFromAnsi(frame, raw, true);
      const std::string headerText = ESPFrameHeaderText(frame, opt7019);
      return espNoData(Data, &headerText);
    }
    ESPFrameFromAnsi(frame, raw, false);
    if (isLowLevel()) Log(FLogId, FDbgTag + ".GetESPReport " + ESPFrameText(frame, opt7019));
    if (FFirstReceiveTicks == 0) FFirstReceiveTicks = NonZeroTicks();
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + step, e);
    throw;
  }

  try {
    TQX_Result result = QX_No_Err;
    ESPFrameToLegacyReport(frame, opt7019, Data);
    if (IsCounterFrame(frame)) {
      espCounterFrame(Data, frame.Code, frame.Flags);
    } else if (IsDataFrame(frame)) {
      result = espDataFrame(Data, frame.Type, ESPFrameGateTimeMs(frame), frame.Code, frame.Flags);
    } else if (IsMessageFrame(frame)) {
      espMessageFrame(Data, frame.Code);
    } else if (IsFrameBrace(frame)) {
      espHeartbeat(Data);
    }

    // A transport that got its link back has its text delivered once, before
    // the report read in this call.
    if (result == QX_No_Err && dev.ErrorCode() == QX_No_Err_Recovered) {
      std::string text;
      const TQX_Result r = CheckDeviceError(text);
      if (r != QX_No_Err) {
        if (!Data.empty()) FSaveData.push_back(std::move(Data));
        Data = std::move(text);
        result = r;
      }
    }
    return finishCall(result);
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + "GetESPReport.finishReport", e);
    throw;
  }
}

bool TQX_ReportDevice::espFindNextFrame() {
  TQX_BaseDevice& dev = *FDevice;
  for (;;) {
    const uint32_t amount = dev.BufferAmount();
    if (amount == 0) return false;
    const uint32_t n = std::min(amount, kEspSearchWindow);
    const std::string bytes = dev.PeekAnsi(n);
    if (bytes.size() != n) return false;  // cleared meanwhile
    const bool complete = n == amount;
    const TESPFrameSearch next = ESPFindNextFrame(bytes, complete);
    if (next.at > 0) {
      if (!dev.ConfirmPeekedData(static_cast<uint16_t>(next.at))) return false;
      FEspDropped += static_cast<uint32_t>(next.at);
    }
    if (next.found) {
      Log(FLogId, FDbgTag + ".GetESPReport next frame found, " + std::to_string(FEspDropped) + " bytes dropped");
      FEspOutOfStep = false;
      FEspDropped = 0;
      return true;
    }
    if (complete || next.at == 0) return false;
  }
}

void TQX_ReportDevice::espCounterFrame(std::string& Data, uint16_t ms, uint32_t counter) {
  FDevice100ms = counter;
  FDeviceMs = static_cast<int64_t>(FDevice100ms) * 100 + ms % 100;
  FOffsetFPGA = ms / 100 * 100;
  if (ms % 100 != 0) {
    // Not taken at a 100 ms step: it would date the measurements wrongly.
    if (isLowLevel())
      Log(FLogId, FDbgTag + ".GetESPReport ersten timestamp ignorieren:" + " FPGAtime=" + std::to_string(ms) +
                      " 100msCount=" + std::to_string(counter) + " FDeviceMs=" + Int64ToStrGrouped(FDeviceMs, '.'));
    Data.clear();
    FLastFPGA = -1;
    return;
  }
  if (isLowLevel())
    Log(FLogId, FDbgTag + ".GetESPReport timestamp:" + " FPGAoffset=" + std::to_string(FOffsetFPGA) +
                    " 100msCount=" + std::to_string(counter) + " FDeviceMs=" + Int64ToStrGrouped(FDeviceMs, '.'));
  if (FReceiveTicksTimestamp == 0 && FDeviceMs == 0) {
    FPowerUpNoReference = true;  // counting from power-up: no reference yet
  } else {
    FReceiveTicksTimestamp = NonZeroTicks();
    FRefClockErrorSend = false;
  }
}

TQX_Result TQX_ReportDevice::espDataFrame(std::string& Data, uint8_t type, int gateMs, uint16_t fpgaMs,
                                          uint32_t flags) {
  TQX_Result result = QX_No_Err;
  if (FVersionString.empty()) {
    Log(FLogId, FDbgTag + ".GetESPReport no version string -> ignore measurement");
    return result;
  }
  // Watched over seconds (silence), so the cheap coarse count will do.
  FReceiveTicksMeasuremnt = NonZeroCoarseTicks();
  FRefClockErrorSend = false;

  if (FLastMeasMode == 255) FLastMeasMode = type;
  if (FLastMeasMode != type) {
    Log(FLogId, FDbgTag + ".GetESPReport ModeRate changed" + " old=" + Hex2(FLastMeasMode) + " new=" + Hex2(type));
    FLastFPGA = -1;
    FLastMeasMode = type;
  }

  if (gateMs <= 0) {
    // A type that selects no gate time has no grid to check against.
    FLastFPGA = -1;
  } else {
    const int G = gateMs;
    const int firmware = FDevice->FirmwareVersionNumber();
    if (FZEBMeasIntervalEnd && firmware < kFirmwareOwnTimestamps) FDevice100ms = flags;
    int ms = fpgaMs;
    if (type == 0x60) ms = ms == 0 ? kFpgaMsWrap - 1 : ms - 1;

    const bool onGrid = ms % G == 0 || (FZEBMeasIntervalEnd && (ms + 1) % G == 0);
    if (!onGrid && FLastFPGA == -1) {
      FSaveData.push_back(Data);
      const std::string text =
          "FPGA time Error, expected=" + std::to_string(ms - ms % G) + " found=" + std::to_string(ms);
      LogError(FLogId, FDbgTag + ".GetESPReport falscher Startwert: " + text + " ms=" + std::to_string(G) +
                           " aInt=" + std::to_string(ms % G));
      Data = MessageReport(0x7FF4, text);
    }
    if (FLastFPGA != -1) {
      const int expected = (FLastFPGA + G) % kFpgaMsWrap;
      if (ms != expected) {
        FSaveData.push_back(Data);
        const std::string text =
            "FPGA time Error, expected=" + std::to_string(expected) + " found=" + std::to_string(ms);
        LogError(FLogId, FDbgTag + ".GetESPReport: " + text);
        Data = MessageReport(0x7FF4, text);
      }
    }
    FLastFPGA = ms;

    if (firmware < kFirmwareOwnTimestamps && G <= 100) {
      if (!FZEBMeasIntervalEnd) {
        int D = ms - FOffsetFPGA;
        if (D < 0) D += kFpgaMsWrap;
        FDevice100ms += static_cast<uint32_t>(D / 100);
        FOffsetFPGA = ms / 100 * 100;
        if (ms % 100 == 0) {
          std::string stamp = BuildCounterReportString(FDevice100ms);
          if (isLowLevel()) Log(FLogId, FDbgTag + ".GetESPReport create QXtimestampReport=" + StringToHex(stamp));
          FSaveData.push_back(Data);
          std::string text;
          if (FDevice->ErrorCode() == QX_No_Err_Recovered && (result = CheckDeviceError(text)) != QX_No_Err) {
            FSaveData.insert(FSaveData.end() - 1, std::move(stamp));
            Data = std::move(text);
          } else {
            result = QX_No_Err;
            Data = std::move(stamp);
          }
        }
      } else if ((ms + 1) % 100 == 0) {
        std::string stamp = BuildCounterReportString(FDevice100ms + 1);
        if (isLowLevel()) Log(FLogId, FDbgTag + ".GetESPReport create QXtimestampReport=" + StringToHex(stamp));
        std::string text;
        if (FDevice->ErrorCode() == QX_No_Err_Recovered && (result = CheckDeviceError(text)) != QX_No_Err) {
          FSaveData.push_back(Data);
          FSaveData.push_back(std::move(stamp));
          Data = std::move(text);
        } else {
          result = QX_No_Err;
          FSaveData.push_back(std::move(stamp));
        }
      }
    }
    if (FDeviceMs >= 0) FDeviceMs = static_cast<int64_t>(FDevice100ms) * 100 + ms % 100;
  }

  if (flags != 0) Log(FLogId, FDbgTag + ".GetESPReport Flags=" + Hex8(flags) + " Data=" + StringToHex(Data));
  return result;
}

void TQX_ReportDevice::espMessageFrame(std::string& Data, uint16_t code) {
  switch (code) {
    case 0x7001:
      break;
    case 0x7020:
    case 0x7022:
    case 0x7F51:
    case 0x7FF2:
      FLastFPGA = -1;
      return;
    case 0x7FF8:
      FLastFPGA = -1;
      FRefClockError = false;
      return;
    case 0x7FF9:
      FLastFPGA = -1;
      FRefClockError = true;
      return;
    default:
      return;
  }

  // The version message.
  if (!FCmdList.empty() && FCmdList.front().size() == 1 &&
      (FCmdList.front()[0] == '\x01' || FCmdList.front()[0] == '\x81')) {
    Log(FLogId, FDbgTag + ".GetESPReport version received -> delete version cmd");
    FCmdList.pop_front();
  }
  if (FVersionReceived) {
    if (isLowLevel()) Log(FLogId, FDbgTag + ".GetESPReport Ignore multiple version string: " + StringToHex(Data));
    Data.clear();
    return;
  }
  TQX_BaseDevice& dev = *FDevice;
  if (!ESPExtractFirmware(Data)) {
    LogError(FLogId, FDbgTag + ".GetESPReport invalid version string -> send cmd");
    // Asked again, but not faster than once a second: a device whose text
    // never parses would otherwise be flooded with requests.
    if (FLastVersionRequestTicks == 0 || TicksSince(FLastVersionRequestTicks) >= kVersionRequestIntervalMs) {
      FLastVersionRequestTicks = NonZeroTicks();
      dev.DeviceWrite(std::string(1, '\x01'));
    } else {
      Log(FLogId, FDbgTag + ".GetESPReport version command sent less than 1 s ago");
    }
    return;
  }
  if (FVersionUser != 255) dev.SetCFUserID(FVersionUser);
  dev.SetESPFirmwareVersion(FMajor, FMinor);
  dev.SetFirmwareVersionNumber(FVersion);
  Log(FLogId, FDbgTag + ".GetESPReport version string -> FlagVersion=" + std::to_string(dev.FlagVersion()));
  FZEBMeasIntervalEnd = FVersion > kFirmwareIntervalEnd;
  if (FZEBMeasIntervalEnd) Log(FLogId, FDbgTag + ".GetESPReport version string -> FZEBMeasIntervalEnd");
  if (!FFPGAVersion.empty()) dev.SetFFPGAVersion(FFPGAVersion);
  if (FVersionSerialNumber != 0xFFFFFFFFu) {
    dev.SetSerialNumberValue(FVersionSerialNumber);
    if (std::shared_ptr<TQX_DeviceInfoList> list = DeviceInfoList.load()) {
      Log(FLogId, FDbgTag + ".GetESPReport add DeviceInfo");
      if (std::unique_ptr<TQX_DeviceInfo> info = dev.GetDeviceInfo()) list->AddInfo(info.release(), true);
    }
  }
  Log(FLogId, FDbgTag + ".GetESPReport" + " FirmwareVersion=" + std::to_string(FMajor) + "." + std::to_string(FMinor) +
                  " -> " + std::to_string(FVersion) + " Date=" + DeviceText(FFirmwareDate) +
                  " Feature=" + Hex4(FHardFeature) + " FPGAVersion=" + DeviceText(FFPGAVersion) + " SerialNumber=0x" +
                  Hex8(FVersionSerialNumber) + " IP=" + FVersionIP + " User-ID=" + std::to_string(FVersionUser));
  FVersionReceived = true;
  Data = MessageReport(0x7001, "VERSION " + FHardFeatureString + " / # " + Hex8(FVersionSerialNumber) + " User " +
                                   std::to_string(FVersionUser) + " / " + FFWVersionString + " /" +
                                   " HW: " + FFPGAVersion + " /" + " IP: " + FVersionIP);
}

void TQX_ReportDevice::espHeartbeat(std::string& Data) {
  if (FRefClockErrorSend || FRefClockError) return;
  bool silent;
  if (FReceiveTicksTimestamp == 0 && FReceiveTicksMeasuremnt == 0) {
    silent = FFirstReceiveTicks != 0 && TicksSince(FFirstReceiveTicks) > kSilenceMs;
  } else {
    silent = (FReceiveTicksTimestamp == 0 || TicksSince(FReceiveTicksTimestamp) > kSilenceMs) &&
             (FReceiveTicksMeasuremnt == 0 || TicksSince(FReceiveTicksMeasuremnt) > kSilenceMs);
  }
  if (!silent) return;
  LogError(FLogId, FDbgTag + ".GetESPReport.Heartbeat: no measurement/timestamp received -> 7FF7");
  FSaveData.push_back(Data);
  const std::string text = FPowerUpNoReference ? kTextNoDataPowerUp : kTextNoDataReference;
  LogError(FLogId, FDbgTag + ".GetESPReport: " + text);
  Data = MessageReport(0x7FF7, text);
  FRefClockErrorSend = true;
  FFirstReceiveTicks = FReceiveTicksTimestamp = FReceiveTicksMeasuremnt = 0;
}
