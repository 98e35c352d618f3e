// The reader of a ColdFire device on a serial line. The device sends each
// report as an escaped frame, byte by byte, and waits for the host's answer:
//
//   L (0-3 mean 256-259) | payload | check byte | end byte $BF or $BD
//   $BC escapes the next byte (value - 4); no escape count; raw $BE is illegal
//
// The host acknowledges a good frame with its end byte, rejects a bad one
// with the end byte's bit 0 cleared, wakes a silent device with $BC, and
// sends a command one byte at a time, each after the device's echo of the
// previous one; the first command byte replaces the acknowledge, which
// follows the complete echo. There is no reader thread: these calls are the
// only traffic on the line.
#include <exception>

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/log/redact.h"
#include "core/readers/report_device.h"
#include "core/readers/report_device_text.h"

using namespace report_text;

namespace {

constexpr int kSerialFrameMax = 260;
constexpr uint32_t kSerialSilenceMs = 1000;
constexpr uint8_t kWakeUpByte = 0xBC;

}  // namespace

// One byte on the line. A failed write gives the write error code and the
// device's text, and clears the device's error.
bool TQX_ReportDevice::serialWrite(uint8_t b, TQX_Result& r, std::string& text) {
  if (FDevice->DeviceWrite(std::string(1, static_cast<char>(b)))) return true;
  TQX_DeviceError e = FDevice->takeError();
  r = e.Code == QX_Err_DataTransferInterrupted ? QX_Err_DataTransferInterrupted : QX_WriteError;
  text = std::move(e.Message);
  return false;
}

void TQX_ReportDevice::serialDropCollection() {
  FReceivedString.clear();
  FRecIndex = 0;
  FCheckSum = 0;
  FOffset = 0;
}

// Trace text of command byte `index`; the login bytes never reach a log.
std::string TQX_ReportDevice::serialTraceByte(const std::string& command, size_t index) const {
  const bool login = command.size() >= 2 && command[0] == '\x85' && command[1] == '\x12';
  if (login && index >= 2 && index < 10) return "**";
  return index < command.size() ? Hex2(static_cast<uint8_t>(command[index])) : std::string("--");
}

TQX_Result TQX_ReportDevice::SerialGetReport(std::string& Data) {
  if (FRxMode == rxCommand) return DeviceProcessCommand(Data);
  Data.clear();
  TQX_BaseDevice& dev = *FDevice;
  if (dev.PeerType() == ptESP) {
    Log(FLogId, FDbgTag + ".SerialGetReport umschalten auf ESP");
    FGetReport = &TQX_ReportDevice::GetESPReport;
    FProcessCommand = &TQX_ReportDevice::BaseProcessCommand;
    return GetESPReport(Data);
  }
  TQX_Result result = QX_No_Err;
  try {
    for (;;) {
      const std::string in = dev.DeviceRead(1);
      if (in.empty()) {
        result = CheckDeviceError(Data);
        if (result == QX_No_Err) {
          if (FRxDTime == 0) {
            FRxDTime = NonZeroTicks();
          } else if (TicksSince(FRxDTime) > kSerialSilenceMs) {
            // A silent device missed our last answer, or we missed its frame:
            // start over and wake it.
            serialDropCollection();
            LogAppend(FLogId, "<BC>");
            if (!serialWrite(kWakeUpByte, result, Data)) LogError(FLogId, FDbgTag + ".SerialGetReport BC");
            FRxDTime = NonZeroTicks();
          }
        }
        return result;
      }
      const uint8_t c = static_cast<uint8_t>(in[0]);
      FRxDTime = NonZeroTicks();
      LogAppend(FLogId, Hex2(c));

      if (c == 0xBC) {
        FOffset = -4;
        continue;
      }
      if (c == 0xBE) {
        Data = "SerialGetReport: received illegal $BE";
        LogError(FLogId, "### " + Data);
        return QX_Err_BadFormat;
      }
      if (IsLegacyEndByte(c)) {
        if (FRecIndex == 0) {
          if (c == FLastEOL) {
            // The device repeats its end byte: it missed our answer.
            LogAppend(FLogId, "{lA" + Hex2(FLastAckn) + "}");
            LogNewLine(FLogId);
            if (!serialWrite(FLastAckn, result, Data)) {
              LogError(FLogId, FDbgTag + ".SerialGetReport LastEOL=" + Hex2(FLastEOL));
              return result;
            }
          } else {
            const uint8_t reject = c & 0xFE;
            LogAppend(FLogId, "{of" + Hex2(reject) + "}");
            if (!serialWrite(reject, result, Data)) {
              LogError(FLogId, FDbgTag + ".SerialGetReport OLD=" + Hex2(c));
              return result;
            }
          }
          continue;
        }

        FLastEOL = c;
        int L = static_cast<uint8_t>(FReceivedString[0]);
        if (L <= 3) L += 256;
        if (L == FRecIndex && FCheckSum == 0) {
          FLastAckn = c;
          Data = FReceivedString.substr(1, static_cast<size_t>(L - 2));
          uint8_t slot;
          if (ExtractUserID(Data, slot)) dev.SetCFUserID(slot);
          if (ExtractFirmware(Data)) {
            dev.SetFirmwareVersionNumber(FVersion);
            dev.SetFFPGAVersion(FFPGAVersion);
            if (FVersionSerialNumber != 0xFFFFFFFFu) dev.SetSerialNumberValue(FVersionSerialNumber);
            Log(FLogId, FDbgTag + ".SerialGetReport FirmwareVersion=" + std::to_string(FVersion) +
                            ", Feature=" + Hex4(FHardFeature) + ", Date=" + DeviceText(FFirmwareDate));
          }
          if (Data.size() >= 2 && Data[0] == 'y' && Data[1] == '\x01') {
            Log(FLogId, FDbgTag + ".SerialGetReport 7901 -> reset cmd delay");
            dev.SetDelayNextCmdMs(0);
          }
          dev.IncReportCounter();
          CheckTimestamps(Data, 1);

          // An empty command has no first byte to send.
          while (!FCmdList.empty() && FCmdList.front().empty()) {
            LogError(FLogId, FDbgTag + ".SerialGetReport empty command dropped");
            FCmdList.pop_front();
          }
          if (FCmdList.empty() || dev.GetDelayNextCmdMs() != 0) {
            LogAppend(FLogId, "{La" + Hex2(FLastAckn) + "}");
            LogNewLine(FLogId);
            std::string text;
            if (!serialWrite(FLastAckn, result, text)) {
              LogError(FLogId, FDbgTag + ".SerialGetReport LastEOL=" + Hex2(FLastAckn));
              Data = std::move(text);
            }
          } else {
            // The command's first byte goes out in place of the acknowledge.
            FRxMode = rxCommand;
            FCmdStringSerial = std::move(FCmdList.front());
            FCmdList.pop_front();
            FCmdCharCount = 1;
            LogNewLine(FLogId);
            LogAppend(FLogId, "{Cs" + serialTraceByte(FCmdStringSerial, 0) + "}");
            std::string text;
            if (!serialWrite(static_cast<uint8_t>(FCmdStringSerial[0]), result, text)) {
              LogError(FLogId, FDbgTag + ".SerialGetReport Cmd[1] " + RedactedCommandHex(FCmdStringSerial));
              // Nothing went out: the command waits at the head of the queue and
              // the frame is acknowledged when the device repeats its end byte.
              FCmdList.push_front(std::move(FCmdStringSerial));
              FCmdStringSerial.clear();
              FCmdCharCount = 0;
              FRxMode = rxData;
              Data = std::move(text);
            }
          }
        } else {
          FLastAckn = c & 0xFE;
          LogAppend(FLogId, "{LA" + Hex2(FLastAckn) + "}");
          if (!serialWrite(FLastAckn, result, Data))
            LogError(FLogId, FDbgTag + ".SerialGetReport LastAckn " + Hex2(FLastAckn));
          LogError(FLogId, FDbgTag + ".SerialGetReport LEN or CHK error:" + " LenFound=" + std::to_string(FRecIndex) +
                               " LenClaimed=" + std::to_string(L) + " ChkFound=" + std::to_string(FCheckSum) +
                               " ChkClaimed=" + std::to_string(FLastChar));
        }
        serialDropCollection();
        return result;
      }

      if (FRecIndex == 0) {
        FReceivedString.assign(kSerialFrameMax, '\0');
        FCheckSum = 0;
      }
      ++FRecIndex;
      if (FRecIndex <= kSerialFrameMax) {
        const uint8_t v = static_cast<uint8_t>(c + FOffset);
        FReceivedString[static_cast<size_t>(FRecIndex - 1)] = static_cast<char>(v);
        FCheckSum = (FCheckSum + v) & 0xFF;
      } else {
        LogError(FLogId, FDbgTag + ".SerialGetReport too many bytes received: " + std::to_string(FRecIndex) +
                             ", maximal length: 260");
      }
      FOffset = 0;
      FLastChar = c;
    }
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".SerialGetReport", e);
    throw;
  }
}

TQX_Result TQX_ReportDevice::ProcessCommandSerial(std::string& ErrorMsg) {
  ErrorMsg.clear();
  TQX_Result result = QX_No_Err;
  TQX_BaseDevice& dev = *FDevice;
  if (FCmdStringSerial.empty()) {  // nothing in flight
    FRxMode = rxData;
    return result;
  }
  try {
    for (;;) {
      const std::string in = dev.DeviceRead(1);
      if (in.empty()) return CheckDeviceError(ErrorMsg);
      const uint8_t c = static_cast<uint8_t>(in[0]);
      const size_t echoed = FCMDEcho.size();
      // A byte that is the expected echo is the echo, even when it equals the
      // frame's end byte (commands carry such bytes as arguments).
      const bool expected = echoed < FCmdStringSerial.size() && c == static_cast<uint8_t>(FCmdStringSerial[echoed]);
      if (c == FLastEOL && !expected) {
        Log(FLogId, "ProcessCommandSerial Ignore LastEOL [" + Hex2(c) + "]");
        continue;
      }
      // Traced like the command byte at this place, so no login byte shows.
      const std::string trace = serialTraceByte(FCmdStringSerial, echoed) == "**" ? "**" : Hex2(c);
      LogAppend(FLogId, "[" + trace + "]");
      FCMDEcho += static_cast<char>(c);

      if (FCMDEcho.size() < FCmdStringSerial.size()) {
        ++FCmdCharCount;
        const size_t next = static_cast<size_t>(FCmdCharCount - 1);
        LogNewLine(FLogId);
        LogAppend(FLogId, "{cs" + serialTraceByte(FCmdStringSerial, next) + "}");
        if (next >= FCmdStringSerial.size() ||
            !serialWrite(static_cast<uint8_t>(FCmdStringSerial[next]), result, ErrorMsg))
          LogError(FLogId, "ProcessCommandSerial CharCount=" + std::to_string(FCmdCharCount) + " " +
                               RedactedCommandHex(FCmdStringSerial));
        continue;
      }
      if (FCMDEcho != FCmdStringSerial) {
        FCMDEcho.clear();
        FCmdCharCount = 1;
        if (serialWrite(static_cast<uint8_t>(FCmdStringSerial[0]), result, ErrorMsg))
          LogError(FLogId, " EchoErr->{" + serialTraceByte(FCmdStringSerial, 0) + "}");
        else
          LogError(FLogId, "ProcessCommandSerial CharCount=" + std::to_string(FCmdCharCount) + " " +
                               RedactedCommandHex(FCmdStringSerial));
        continue;
      }

      FRxMode = rxData;
      const uint8_t first = static_cast<uint8_t>(FCmdStringSerial[0]);
      if ((first & 0x80) != 0 && first != 0x85) FSerialBufferCleared = true;
      FCmdStringSerial.clear();
      FCMDEcho.clear();
      FCmdCharCount = 0;
      result = QX_No_Err;
      LogAppend(FLogId, "{la" + Hex2(FLastAckn) + "}");
      LogNewLine(FLogId);
      if (!serialWrite(FLastAckn, result, ErrorMsg))
        LogError(FLogId, "ProcessCommandSerial LastAckn=" + Hex2(FLastAckn));
      return result;
    }
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".ProcessCommandSerial", e);
    throw;
  }
}
