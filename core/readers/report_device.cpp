// Construction, reader choice, command pacing and the command steps of the
// report reader.
#include "core/readers/report_device.h"

#include <exception>

#include "core/log/log.h"
#include "core/log/redact.h"
#include "core/readers/report_device_text.h"

using namespace report_text;

// The device must not be null. Every field that a version report or the readers fill later starts
// at its unset marker here: -1 for the FPGA, device time and version numbers, 255 for the
// measuring mode and user, and $FFFFFFFF for the serial number.
TQX_ReportDevice::TQX_ReportDevice(std::shared_ptr<TQX_BaseDevice> aDevice) : FDevice(std::move(aDevice)) {
  if (!FDevice) throw EQX_Exception("TQX_ReportDevice.Create: no device");
  FLogId = FDevice->LogId();
  FRxMode = rxData;
  FDbgTag = "TQX_ReportDevice[" + std::to_string(FDevice->MultiId()) + "]";
  FLastFPGA = -1;
  FLastMeasMode = 255;
  FDeviceMs = -1;
  FHardFeature = 0;
  FVersionSerialNumber = 0xFFFFFFFFu;
  FMajor = FMinor = FVersion = -1;
  FVersionUser = 255;

  // The device type picks both bound operations once. A reader may rebind them later, when the
  // stream turns out to be of another kind.
  switch (FDevice->DevType()) {
    case QX_Serial:
      FGetReport = &TQX_ReportDevice::SerialGetReport;
      FProcessCommand = &TQX_ReportDevice::ProcessCommandSerial;
      FLastChar = ' ';
      FLastEOL = 0xFF;
      FLastAckn = 0xFE;
      break;
    case QX_HID:
    case QX_CDC:
    case QX_Remote:
      // The USB-type links pick the frame reader by peer type, and the first format error any of
      // them meets is swallowed.
      FGetReport = FDevice->PeerType() == ptESP ? &TQX_ReportDevice::GetESPReport : &TQX_ReportDevice::USBGetReport;
      FProcessCommand = &TQX_ReportDevice::BaseProcessCommand;
      FIgnoreNextFormatError = true;
      break;
    case QX_BinFile:
      FGetReport = &TQX_ReportDevice::FileGetBinReport;
      FProcessCommand = &TQX_ReportDevice::FileProcessCommand;
      break;
    case QX_TxtFile:
      FGetReport = &TQX_ReportDevice::FileGetTextReport;
      FProcessCommand = &TQX_ReportDevice::FileProcessCommand;
      break;
    case QX_CAN_Corva:
      FGetReport = &TQX_ReportDevice::CANGetReport;
      FProcessCommand = &TQX_ReportDevice::CANProcessCommand;
      break;
    case QX_TCP_Device:
      FGetReport = &TQX_ReportDevice::TCPGetReport;
      FProcessCommand = &TQX_ReportDevice::BaseProcessCommand;
      break;
    case QX_TCP_Archive:
      FGetReport = &TQX_ReportDevice::TCPArchiveGetReport;
      FProcessCommand = &TQX_ReportDevice::BaseProcessCommand;
      break;
    case QX_Simul:
      FGetReport = &TQX_ReportDevice::DemoGetReport;
      FProcessCommand = &TQX_ReportDevice::DemoProcessCommand;
      break;
    // Both operations stay null, so DeviceGetReport and DeviceProcessCommand answer
    // QX_DLL_internalError.
    default:  // raw files and FPGA links carry no reports
      break;
  }
}

TQX_ReportDevice::~TQX_ReportDevice() = default;

// ---- Calls

TQX_Result TQX_ReportDevice::DeviceGetReport(std::string& Data) {
  if (FGetReport) {
    // The call goes through the member pointer read at this moment, so a rebinding made by the
    // previous call takes effect here.
    const TQX_Result r = (this->*FGetReport)(Data);
    // Reports flow again; a failure tried again meanwhile stays the same.
    if (r == QX_No_Err && !Data.empty() && !FDevice->FailureRepeats()) FDeviceErrorLogged = false;
    return r;
  }
  // The error text is handed back on every call but logged only once per reader.
  Data = "No report reader for device type " + DeviceTypeToString(FDevice->DevType());
  if (!FUnavailableLogged) {
    FUnavailableLogged = true;
    LogError(FLogId, FDbgTag + ".DeviceGetReport " + Data);
  }
  return QX_DLL_internalError;
}

TQX_Result TQX_ReportDevice::DeviceProcessCommand(std::string& ErrorMsg) {
  // Without a command step the mode drops back to rxData, so the next reader call does not try the
  // missing step again.
  if (FProcessCommand) return (this->*FProcessCommand)(ErrorMsg);
  FRxMode = rxData;
  ErrorMsg = "No command step for device type " + DeviceTypeToString(FDevice->DevType());
  return QX_DLL_internalError;
}

TQX_Result TQX_ReportDevice::SendCommand(std::string& Value) {
  try {
    TQX_Result result = QX_No_Err;
    // While the device asks for a pause between commands, the command always waits in the reader's
    // queue.
    const uint32_t delay = FDevice->GetDelayNextCmdMs();
    if (delay != 0) {
      Log(FLogId, FDbgTag + ".SendCommand: delay cmd for " + std::to_string(delay) +
                      " -> add to CmdList=" + RedactedCommandHex(Value));
      FCmdList.push_back(Value);
    } else if (FDevice->HasCommandList() && FCmdList.empty()) {
      Log(FLogId, FDbgTag + ".SendCommand: " + RedactedCommandHex(Value));
      if (!FDevice->DeviceWrite(Value)) {
        // CheckDeviceError overwrites Value with the device's error text when the device recorded
        // one.
        result = CheckDeviceError(Value);
        // A transport that failed without recording why must not look like
        // success; the TCP-fed devices keep their documented QX_No_Err.
        const TQX_DeviceType t = FDevice->DevType();
        if (result == QX_No_Err && t != QX_TCP_Device && t != QX_TCP_Archive) {
          result = QX_WriteError;
          Value = "DeviceWrite failed";
        }
      }
    } else {
      Log(FLogId, FDbgTag + ".SendCommand: add to CmdList=" + RedactedCommandHex(Value));
      FCmdList.push_back(Value);
    }
    // An accepted one-byte $01 or $81 command asks for a new version report, so the old one no
    // longer counts as received.
    if (result == QX_No_Err && Value.size() == 1 && (Value[0] == '\x01' || Value[0] == '\x81')) {
      Log(FLogId, FDbgTag + ".SendCommand: version command");
      FVersionReceived = false;
    }
    return result;
  } catch (const std::exception& e) {
    // The exception is logged here and then passed on unchanged to the caller.
    LogException(FLogId, FDbgTag + ".SendCommand failed", e);
    throw;
  }
}

void TQX_ReportDevice::ReSync() {
  Log(FLogId, FDbgTag + ".ReSync");
  // Device time restarts from 0; the constructor's -1 means it was never set.
  FDeviceMs = 0;
}

// ---- Command steps

TQX_Result TQX_ReportDevice::BaseProcessCommand(std::string& ErrorMsg) {
  ErrorMsg.clear();
  TQX_Result result = QX_No_Err;
  // Each step writes at most one queued command, and nothing at all while the device asks for a
  // pause.
  const uint32_t delay = FDevice->GetDelayNextCmdMs();
  if (delay != 0) {
    Log(FLogId, FDbgTag + ".BaseProcessCommand: delay cmd for " + std::to_string(delay));
  } else if (!FCmdList.empty()) {
    std::string cmd = std::move(FCmdList.front());
    FCmdList.pop_front();
    const std::string hex = RedactedCommandHex(cmd);
    Log(FLogId, FDbgTag + ".BaseProcessCommand: cmd=" + hex + " now=" + std::to_string(GetTicks()));
    if (FDevice->DeviceWrite(cmd)) {
      // The CAN device logs its own writes.
      if (FDevice->DevType() != QX_CAN_Corva) Log(FLogId, "{" + hex + "}");
    } else {
      result = CheckDeviceError(ErrorMsg);
      LogError(FLogId, FDbgTag + ".BaseProcessCommand: " + hex + " failed(" + ResultToString(result) + ")=" + ErrorMsg);
    }
  }
  // The mode always returns to rxData; finishCall sets rxCommand again while commands are still
  // queued.
  FRxMode = rxData;
  return result;
}

TQX_Result TQX_ReportDevice::CANProcessCommand(std::string& ErrorMsg) {
  ErrorMsg.clear();
  return BaseProcessCommand(ErrorMsg);
}

TQX_Result TQX_ReportDevice::DemoProcessCommand(std::string& ErrorMsg) {
  // Only a QX_Simul device accepts commands; for any other device type the step fails.
  if (FDevice->DevType() == QX_Simul) return BaseProcessCommand(ErrorMsg);
  FRxMode = rxData;
  ErrorMsg = "Commands not supported";
  return QX_DLL_internalError;
}

TQX_Result TQX_ReportDevice::FileProcessCommand(std::string& ErrorMsg) {
  ErrorMsg.clear();
  // Replays have no device to write to, so each step drops one queued command, logs it, and
  // reports success.
  if (!FCmdList.empty()) {
    Log(FLogId, FDbgTag + ".FileProcessCommand: ignore " + RedactedCommandHex(FCmdList.front()));
    FCmdList.pop_front();
  }
  FRxMode = rxData;
  return QX_No_Err;
}

// ---- Device error state

TQX_Result TQX_ReportDevice::CheckDeviceError(std::string& ErrorMsg) {
  // Looked at first so that a call without error does not run the device's
  // error-cleared hook; the take itself is one atomic step.
  if (FDevice->ErrorCode() == QX_No_Err) return QX_No_Err;
  // The error may already be gone by the time it is taken after the look, so a No_Err take also
  // means no error.
  TQX_DeviceError e = FDevice->takeError();
  if (e.Code == QX_No_Err) return QX_No_Err;
  ErrorMsg = std::move(e.Message);
  // After a receive-buffer overflow or a reconnect the stream restarts mid-frame, so the next
  // format error is swallowed.
  if (e.Code == QX_Err_ReceiveBufferOverflow || e.Code == QX_Err_Reconnected) FIgnoreNextFormatError = true;
  return e.Code;
}

bool TQX_ReportDevice::DeviceErrorIsNews(TQX_Result code, const std::string& text) {
  // For example, QX_WriteError with the same text met twice in a row gives true, then false.
  // DeviceGetReport clears FDeviceErrorLogged when reports flow again, so the next error logs
  // afresh.
  if (FDeviceErrorLogged && code == FLoggedErrorCode && text == FLoggedErrorText) return false;
  FDeviceErrorLogged = true;
  FLoggedErrorCode = code;
  FLoggedErrorText = text;
  return true;
}

TQX_Result TQX_ReportDevice::GetWriteErrorCode() {
  return FDevice->ErrorCode() == QX_Err_DataTransferInterrupted ? QX_Err_DataTransferInterrupted : QX_WriteError;
}

// ---- Properties

bool TQX_ReportDevice::IsULMonly() const { return (FHardFeature & 0x0002) != 0 && (FHardFeature & 0x0001) == 0; }

uint32_t TQX_ReportDevice::PendingCmdsCount() const {
  // The count adds this reader's queue and the device's own queue.
  return static_cast<uint32_t>(FCmdList.size()) + FDevice->GetPendingCmdsCount();
}

bool TQX_ReportDevice::SerialBufferCleared() {
  // Reading returns the flag and clears it, so each echo is reported once.
  const bool v = FSerialBufferCleared;
  FSerialBufferCleared = false;
  return v;
}

// ---- Shared pieces

TQX_Result TQX_ReportDevice::finishCall(TQX_Result r) {
  // Commands still queued make the next reader call run the command step first.
  if (!FCmdList.empty()) FRxMode = rxCommand;
  return r;
}

// Low-level logging needs both the device's flag and an enabled log for this id.
bool TQX_ReportDevice::isLowLevel() const { return FDevice->LowLevelLog() && IsLogEnabled(FLogId); }

