// TSourceItem: the report pipeline, the archive hand-over and the
// pass-throughs to the TCP data server, the TCP log receiver and the
// simulator.
#include <cstdio>
#include <utility>

#include "core/byte_string.h"
#include "core/date_time_format.h"
#include "core/ip_text.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"

namespace {

constexpr size_t kMaxArchiveReport = 255;

}  // namespace

// True when both the reader and the device exist and either the port is open or a HID/CDC device
// is one the factory says needs USB recovery. A dropped USB device therefore still reaches the
// read path, where a not-connected result is reported and retried instead of closing.
bool TSourceItem::UsableDevice() const {
  if (!FActualDevice || !FDevice) return false;
  const TQX_DeviceType t = FDevice->DevType();
  return FDevice->PortIsOpened() || ((t == QX_HID || t == QX_CDC) && FFactory->UsbRecoverNeeded(*FDevice));
}

// Hands out one report per call in a fixed order: held-back binary reports first (oldest first),
// then a held-back ASCII message as QX_No_Err_ASCII, and only then a fresh read from the reader. s
// is always cleared first.
TQX_Result TSourceItem::ProcessString(std::string& s) {
  s.clear();
  if (!FProcessStringReceived.empty()) {
    s = FProcessStringReceived.front();
    FProcessStringReceived.pop_front();
    Log(FLogId, FDbgTag + ".ProcessString: " + "deliver ProcessStringReceived=" + StringToHex(s));
    return QX_No_Err;
  }
  if (!FProcessStringReceived_ASCII.empty()) {
    s = FProcessStringReceived_ASCII;
    FProcessStringReceived_ASCII.clear();
    Log(FLogId, FDbgTag + ".ProcessString: " + "deliver ProcessStringReceived_ASCII=" + Latin1ToUtf8(s));
    return QX_No_Err_ASCII;
  }
  // Without a reader the result is an empty report and no error.
  if (!FActualDevice) return QX_No_Err;
  TQX_Result r = FActualDevice->DeviceGetReport(s);
  if (r != QX_No_Err) {
    // An error whose text equals the previous error text becomes an empty, error-free result, so a
    // lasting device error is reported once rather than at every call. A successful read clears
    // the remembered text, so the same error is reported again after data has flowed.
    if (s == FLastDeviceErrorMessage) {
      s.clear();
      return QX_No_Err;
    }
    FLastDeviceErrorMessage = s;
  } else {
    FLastDeviceErrorMessage.clear();
    // Both flags are queried before the test, so neither call is skipped by short-circuit
    // evaluation. When either flag is set, the data-per-second counters restart, with the old
    // count kept in dataPerSecondCounterReset, and the result becomes QX_Err_ReceiveBufferCleared.
    const bool cleared = FDevice->ReceiveBufferCleared();
    const bool serialCleared = FActualDevice->SerialBufferCleared();
    if (cleared || serialCleared) {
      dataPerSecondCounterReset = dataPerSecondCounter;
      dataPerSecondCounter = 0;
      ignoreDataPerSecondCounter = 0;
      Log(FLogId, FDbgTag + ".ProcessString Reset nach BufferCleared ###");
      r = QX_Err_ReceiveBufferCleared;
    }
  }
  // On overflow, whatever was read is replaced by the two-byte report 0x7F 0x23. When the buffer
  // was cleared, the report just read is queued and the two-byte report 0x70 0x22 goes out first.
  // For example, reading "AB" with the cleared flag set returns 7022 now and "AB" at the next
  // call.
  if (r == QX_Err_ReceiveBufferOverflow) {
    s = std::string("\x7F\x23", 2);
    Log(FLogId, "               7F23 BufferCleared erzeugt");
  } else if (r == QX_Err_ReceiveBufferCleared) {
    if (!s.empty()) {
      Log(FLogId, "ProcessString: BufferCleared - Empfangsstring aufbewahren: " + StringToHex(s));
      FProcessStringReceived.push_back(s);
    }
    s = std::string("\x70\x22", 2);
    Log(FLogId, "               7022 BufferCleared erzeugt");
  }
  // Only reads with QX_No_Err are archived, so error texts and the synthetic 7F23/7022 reports
  // never reach the archive.
  if (!s.empty() && r == QX_No_Err) ArchiveReport(s);
  return r;
}

bool TSourceItem::ClosedWithReason() const {
  // A device that closed itself (the end of a replay or an archive, a server
  // gone) may have recorded why after its reader last looked; the reader
  // hands that reason out once, so the caller learns why the data stopped.
  return FActualDevice && FDevice && FDevice->ErrorCode() != QX_No_Err;
}

// s is copied before it is overwritten so the failed line can be appended. For a message M and the
// line "7015; x", s becomes "GetReport: Format error, M in line: 7015; x". Any other exception is
// logged with the step label and rethrown unchanged.
TQX_Result TSourceItem::ReadReport(std::string& s, const char* step) {
  try {
    return ProcessString(s);
  } catch (const EConvertError& e) {
    // A line that does not convert (a replay file's "7015; x") is consumed by
    // the reader; the caller gets it as a format error and goes on with the
    // next line.
    LogException(FLogId, FDbgTag + step, e);
    const std::string line = s;
    s = "GetReport: Format error, " + std::string(e.what());
    if (!line.empty()) s += " in line: " + line;
    return QX_Err_BadFormat;
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + step, e);
    throw;
  }
}

// Sources are checked in order: pending TCP app data, then the decoder's packed blocks, then one
// read through ReadReport. deviceMs stays -1 unless a reader exists.
TQX_Result TSourceItem::DoGetReport(std::string& report, int64_t& deviceMs) {
  report.clear();
  deviceMs = -1;
  // Pending app data takes precedence over device data and is returned as a "7F40; " text line,
  // even when no device is open.
  if (FTcpServer) {
    std::string app;
    if (FTcpServer->GetAppData(app)) {
      report = "7F40; " + app;
      Log(FLogId, FDbgTag + ".GetReport AppData " + Latin1ToUtf8(report));
      return QX_No_Err;
    }
  }
  // A device that is neither usable nor closed with a recorded error code gives an empty report
  // and no error. A closed device with an error code still goes on, so its reason can be read out.
  if (!UsableDevice() && !ClosedWithReason()) return QX_No_Err;
  TQX_Result r = QX_No_Err;
  std::string s;
  if (PackCount > 0) {
    ProcessPackedReport(report);
    // Every block goes to the receivers, not only the first.
    TcpTakeDllData(report);
  } else {
    r = ReadReport(s, ".GetReport ProcessString failed");
    // ProcessString has already turned these two results into synthetic reports, so they are
    // decoded below as ordinary data.
    if (r == QX_Err_ReceiveBufferCleared || r == QX_Err_ReceiveBufferOverflow) r = QX_No_Err;
    // Without a device the type counts as serial, so data falls through to the binary decoder.
    const TQX_DeviceType type = FDevice ? FDevice->DevType() : QX_Serial;
    if (r == QX_No_Err_ASCII) {
      report = s;
      TcpTakeDllData(report);
      r = QX_No_Err;
    } else if (type == QX_TxtFile || type == QX_TCP_Device) {
      report = type == QX_TCP_Device ? NormalizeDecimalSeparator(s, FormatSettings().DecimalSeparator) : s;
      TcpTakeDllData(report);
      if (r == QX_No_Err) ProcessTxtReport(report);
    } else if (r != QX_No_Err) {
      const std::string text = s;
      const bool usb = type == QX_HID || type == QX_CDC;
      auto close = [&](const char* logText) {
        LogError(FLogId, FDbgTag + logText);
        CloseConnection();
      };
      switch (r) {
        case QX_Err_ServerDown:
          report = "No connection to server. Please check if server is running";
          close(".GetReport: PortClosed because of ServerDownError");
          break;
        case QX_WriteError:
          report = "No connection to device. Port closed";
          close(".GetReport: Port closed because of WriteError");
          break;
        case QX_HardwareFault:
          report = text + " Connection closed";
          close(".GetReport: Port closed because of HardwareFault");
          break;
        case QX_DeviceNotConnected:
          if (usb) {
            report = "No connection to USB device. Please check connector";
            // The caller tries again at every call while the device is away.
            if (!std::exchange(FUsbAwayLogged, true))
              LogError(FLogId, FDbgTag + ".GetReport: USB DeviceNotConnectedError -> try again");
          } else {
            report = "No connection to device. Port closed";
            close(".GetReport: Port closed because of DeviceNotConnectedError");
          }
          break;
        case QX_Err_Reconnected:
          report = text;
          SetULMReceived(false);
          ResetTimestampDataCounter();
          LogError(FLogId, FDbgTag + ".GetReport: Reconnected" + " -> clear ULMData received, reset data/timestamp checks");
          break;
        case QX_Err_Disconnected:
          report = "No connection to device. Port closed";
          close(".GetReport: Port closed because of DisconnectedError");
          break;
        default:
          report = text;
          break;
      }
    } else if (!s.empty()) {
      // A delivered report ends a USB absence, so the next absence is logged again.
      FUsbAwayLogged = false;
      // The decoder is chosen by device type: simulator, the FPGA types, and the binary decoder
      // for everything else.
      if (type == QX_Simul) {
        ProcessDemoReport(s, report);
      } else if (type == QX_FPGAUSB || type == QX_FPGANet) {
        ProcessFPGAReport(s, report);
      } else {
        ProcessBinReport(s, report);
      }
      TcpTakeDllData(report);
    }
    // Replay pacing.
    if (!s.empty() && r == QX_No_Err && dasSindMessdaten() && FileDataWait && DataHeader() != kNoHeader && FDevice &&
        IsFileDevice()) {
      // While a file device replays measurement data with FileDataWait set, the wait before the
      // next record is set to GetHeaderMs() milliseconds.
      FFactory->SetFileWaitMs(*FDevice, static_cast<uint32_t>(GetHeaderMs()));
    }
  }
  // deviceMs is filled whenever a reader exists, including after errors or an empty report.
  if (FActualDevice) deviceMs = FActualDevice->DeviceMs();
  // After each "7015;" line the data-per-second check runs. A resulting message is kept in the
  // ASCII slot, which ProcessString hands out on a later call, after any held binary reports and
  // before new device data.
  if (report.starts_with("7015;")) {
    std::string message = CheckDataPerSecondCounter();
    if (!message.empty()) {
      FProcessStringReceived_ASCII = message;
      Log(FLogId, FDbgTag + ".GetReport - Fehlermeldung aufbewahren: " + message);
    }
  }
  // Marks ULM data as received, the counterpart of the Reconnected case, which clears it.
  if (report.starts_with("7900;")) SetULMReceived(true);
  // For a CDC device whose header is below 0x7000, the USB reconnect timeout becomes GetHeaderMs()
  // plus the read timeout, for example 1000 + 500 = 1500 ms.
  if (FDevice && FDevice->DevType() == QX_CDC && Header() < 0x7000 && DataHeader() != kNoHeader) {
    FFactory->SetUsbReconnectTimeout(*FDevice, static_cast<uint32_t>(GetHeaderMs()) + FDevice->ReadTimeoutMs());
  }
  return r;
}

// FrItem points at the request only for the length of the call. The catch sets state to 2 and
// clears FrItem before rethrowing, so a throwing decoder still leaves the item marked done, with
// qxRes unchanged.
void TSourceItem::GetReport(TGetReportItem& rItem) {
  FrItem = &rItem;
  rItem.state = 1;
  rItem.report.clear();
  try {
    rItem.qxRes = DoGetReport(rItem.report, rItem.deviceMs);
  } catch (...) {
    rItem.state = 2;
    FrItem = nullptr;
    throw;
  }
  rItem.state = 2;
  FrItem = nullptr;
}

// Frames a binary report as one length byte followed by the report and passes it to the TCP
// server's archive. The code is the first two bytes read big-endian.
void TSourceItem::ArchiveReport(const std::string& report) {
  if (!FArchiveEnabled || report.empty() || !FDevice) return;
  // Text lines are no archive records.
  const TQX_DeviceType type = FDevice->DevType();
  if (type == QX_TxtFile || type == QX_TCP_Device) return;
  if (report.size() < 2) return;
  std::string r = report;
  uint32_t code = static_cast<uint8_t>(r[0]) << 8 | static_cast<uint8_t>(r[1]);
  // A 0x7016 report carries a 32-bit big-endian count in bytes 2 to 5. Only counts that are
  // multiples of 10 are kept, rewritten as 0x7015 with the count divided by 10. For example, 30
  // becomes 0x7015 with 3, and 25 is dropped.
  if (code == 0x7016) {
    if (r.size() < 6) return;
    const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(r[2])) << 24 |
                       static_cast<uint32_t>(static_cast<uint8_t>(r[3])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(r[4])) << 8 | static_cast<uint8_t>(r[5]);
    if (n % 10 != 0) return;
    r = std::string("\x70\x15", 2) + CardinalToBytesBE(n / 10);
    code = 0x7015;
  }
  // The masked code serves only the filter below, and the bytes in r are not changed. Codes
  // outside 0xFxxx lose bit 15, so 0x9015 is tested as 0x1015, while 0xF123 stays as it is.
  if ((code & 0xF000) != 0xF000) code &= 0x7FFF;
  if (!FTcpServer) return;
  if (!(code < 0x7000 || code == 0x7900 || code == 0x7015 || code >= 0x7F00)) return;
  if (r.size() > kMaxArchiveReport) {
    LogError(FLogId, FDbgTag + ".ArchiveReport: report too long (" + std::to_string(r.size()) + " bytes), not archived");
    return;
  }
  // A 6-byte report is sent as the byte 0x06 followed by those six bytes.
  FTcpServer->ArchiveData(std::string(1, static_cast<char>(r.size())) + r);
}

void TSourceItem::TcpTakeDllData(const std::string& line) {
  if (FTcpServer && !line.empty()) FTcpServer->TakeDllData(line);
}

// Binary counterpart of DoGetReport, without the app-data and closed-with-reason steps. Text
// sources and a held ASCII message are refused with QX_DLL_internalError, and a read error returns
// the reader's text in Data together with its code.
TQX_Result TSourceItem::GetBinaryReport(std::string& Data) {
  Data.clear();
  if (!UsableDevice()) return QX_No_Err;
  if (PackCount > 0) {
    ProcessPackedReportBinOutput(Data);
    return QX_No_Err;
  }
  std::string s;
  TQX_Result r = ReadReport(s, ".GetBinaryReport ProcessString failed");
  if (r == QX_Err_ReceiveBufferCleared || r == QX_Err_ReceiveBufferOverflow) r = QX_No_Err;
  const TQX_DeviceType type = FDevice ? FDevice->DevType() : QX_Serial;
  if (r == QX_No_Err_ASCII || type == QX_TxtFile || type == QX_TCP_Device) {
    Data = "ASCII reports not supported";
    return QX_DLL_internalError;
  }
  if (r == QX_No_Err) {
    if (!s.empty()) ProcessBinReportBinOutput(s, Data);
    return QX_No_Err;
  }
  Data = s;
  return r;
}

// Decodes a binary report supplied by the caller. The decoded line also goes to the TCP receivers.
std::string TSourceItem::BinReportToASCII(const std::string& Data) {
  std::string line;
  ProcessBinReport(Data, line);
  TcpTakeDllData(line);
  return line;
}

TQX_Result TSourceItem::GetToolsData(std::string& Data) {
  if (!FDevice || !FDevice->PortIsOpened()) {
    Data = "No connection";
    return QX_DeviceNotConnected;
  }
  Data = StringToHex(FDevice->ToolsReadAll());
  return QX_No_Err;
}

void TSourceItem::ReSync() {
  Log(FLogId, "TSourceItem.ReSync");
  if (FActualDevice) FActualDevice->ReSync();
}

// The flag is kept so that a server created later by StartTcpServer starts with it.
void TSourceItem::EnableArchive(bool Value) {
  FArchiveEnabled = Value;
  if (FTcpServer) FTcpServer->SetStorageEnabled(Value);
}

std::string TSourceItem::SetArchivePath(const std::string& Path) {
  FArchivePath = Path;
  return FTcpServer ? FTcpServer->SetStorageRoot(Path) : std::string();
}

// The server is created on the first start from the registered maker and takes over the current
// log, archive and path settings. Later starts reuse it. Without a maker the call returns false.
bool TSourceItem::StartTcpServer(uint16_t& aPort) {
  if (!FTcpServer) {
    auto maker = SourceDataServerMaker();
    if (!maker) {
      LogError(FLogId, FDbgTag + ".StartTcpServer: the TCP data server is not part of this build");
      return false;
    }
    FTcpServer = maker(FLogId);
    FTcpServer->SetLowLevelLog(FLowLevelLog);
    FTcpServer->SetStorageEnabled(FArchiveEnabled);
    // A path given before the server existed applies now.
    if (!FArchivePath.empty()) FTcpServer->SetStorageRoot(FArchivePath);
  }
  return FTcpServer->StartServer(aPort);
}

bool TSourceItem::StopTcpServer() {
  if (!FTcpServer) return false;
  return !FTcpServer->StopServer();
}

std::string TSourceItem::GetTcpServerError() const {
  if (FTcpServer) return FTcpServer->ErrorMessage();
  // Without a server the error text is empty unless no maker is registered.
  return SourceDataServerMaker() ? std::string() : "The TCP data server is not part of this build";
}
int TSourceItem::GetTcpServerClientCount() const { return FTcpServer ? FTcpServer->ClientCount() : 0; }
std::string TSourceItem::GetTcpServerClientsRemainingDataCounts() const {
  return FTcpServer ? FTcpServer->ClientsRemainingDataCounts() : std::string();
}
std::string TSourceItem::GetTcpServerClientsTimeString() const {
  return FTcpServer ? FTcpServer->ClientsTimeString() : std::string();
}
void TSourceItem::TcpReportLog(const std::string& Data, int logType) {
  if (FTcpServer && !Data.empty()) FTcpServer->TakeLogData(Data, logType);
}
void TSourceItem::TcpSaveLogData(const std::string& data, int logType, int code, int subCode) {
  if (FTcpServer) FTcpServer->SaveLogData(data, logType, code, subCode);
}
void TSourceItem::TcpClearLogData(int logType, int code, int subCode) {
  if (FTcpServer) FTcpServer->ClearLogData(logType, code, subCode);
}
// The callback can only be set on a server that already exists, so StartTcpServer must come first.
TQX_Result TSourceItem::SetTcpAppDataCallback(TQX_OnAppData aOnAppData) {
  if (!FTcpServer) return QX_Err_ServerDown;
  FTcpServer->SetOnAppData(std::move(aOnAppData));
  return QX_No_Err;
}

TQX_Result TSourceItem::OpenTcpLog(std::string& IpPort, const std::string& Mode, bool withTimeStamp,
                                   const std::string& FormatStr) {
  // Every validation failure overwrites IpPort with the error text and leaves the current receiver
  // and ring untouched.
  auto bad = [&](const std::string& text) {
    IpPort = text;
    LogError(FLogId, "TSourceItem.OpenTcpLog: " + text);
    return QX_Err_BadFormat;
  };
  const size_t colon = IpPort.find(':');
  // Any IP part shorter than 7 characters is rejected before the address check.
  if (colon == std::string::npos || colon < 7) return bad("Invalid <IP>:<Port>=" + IpPort);
  const std::string ip = IpPort.substr(0, colon);
  const std::string portText = IpPort.substr(colon + 1);
  if (!IsValidIPAddress(ip)) return bad("Invalid IP address=" + IpPort);
  int64_t port = -1;
  // The port must be 1 to 5 decimal digits with a value of 0 to 65535. The digit check also
  // rejects signs such as "+80".
  if (portText.empty() || portText.size() > 5 || !TryStrToInt64(portText, &port) || port < 0 || port > 65535 ||
      portText.find_first_not_of("0123456789") != std::string::npos)
    return bad("Invalid port number=" + IpPort);
  if (!FormatStr.empty() && !ValidateDateTimeFormat(FormatStr)) return bad("Invalid time format string=" + FormatStr);
  // An open receiver is closed first. The ring is then refilled with kTcpLogCapacity empty slots
  // before the new receiver starts, because TcpLogReceived drops lines while the ring is empty.
  CloseTcpLog();
  auto maker = SourceLogReceiverMaker();
  if (!maker) {
    IpPort = "The TCP log receiver is not part of this build";
    LogError(FLogId, "TSourceItem.OpenTcpLog: " + IpPort);
    return QX_Err_ConnectFailed;
  }
  {
    std::lock_guard<std::mutex> g(FTcpLogLock);
    FTcpLogList.assign(kTcpLogCapacity, std::string());
    FRxTcpLogList = FTxTcpLogList = FCntTcpLogList = 0;
    FTcpLogListOverflow = false;
  }
  FTcpReceiver = maker(FLogId, ip, static_cast<uint16_t>(port), [this](const std::string& line) { TcpLogReceived(line); });
  if (!FTcpReceiver->OpenPort("MODE=" + Mode, withTimeStamp, FormatStr)) {
    IpPort = FTcpReceiver->ErrorText();
    // A receiver that fails without an error code is reported as QX_Err_ConnectFailed. CloseTcpLog
    // then frees the receiver and the ring.
    const TQX_Result r = FTcpReceiver->ErrorCode() == QX_No_Err ? QX_Err_ConnectFailed : FTcpReceiver->ErrorCode();
    LogError(FLogId, "TSourceItem.OpenTcpLog: " + IpPort);
    CloseTcpLog();
    return r;
  }
  return QX_No_Err;
}

// Writer of the log ring. When the ring is full, new lines are dropped rather than overwriting old
// ones, and the overflow flag is set.
void TSourceItem::TcpLogReceived(const std::string& line) {
  if (FLowLevelLog) Log(FLogId, "TcpReceiver.received " + Latin1ToUtf8(line));
  std::lock_guard<std::mutex> g(FTcpLogLock);
  if (FTcpLogList.empty()) return;
  if (FCntTcpLogList >= kTcpLogCapacity) {
    FTcpLogListOverflow = true;
    LogError(FLogId, "TcpReceiver.Overflow ignore data");
    return;
  }
  FTcpLogList[static_cast<size_t>(FRxTcpLogList)] = line;
  // The write index wraps around, so with a capacity of 10000 index 9999 is followed by 0.
  FRxTcpLogList = (FRxTcpLogList + 1) % kTcpLogCapacity;
  ++FCntTcpLogList;
}

// Returns one line per call, oldest first, moved out of its slot. A pending overflow is reported
// once, as QX_Err_ReceiveBufferOverflow together with the next line delivered. With an empty ring
// the receiver's error is returned and cleared.
TQX_Result TSourceItem::GetTcpLog(std::string& TcpLog) {
  TcpLog.clear();
  {
    std::lock_guard<std::mutex> g(FTcpLogLock);
    if (FCntTcpLogList > 0) {
      TcpLog = std::move(FTcpLogList[static_cast<size_t>(FTxTcpLogList)]);
      FTxTcpLogList = (FTxTcpLogList + 1) % kTcpLogCapacity;
      --FCntTcpLogList;
      if (FTcpLogListOverflow) {
        FTcpLogListOverflow = false;
        return QX_Err_ReceiveBufferOverflow;
      }
      return QX_No_Err;
    }
  }
  if (FTcpReceiver) {
    const TQX_Result code = FTcpReceiver->ErrorCode();
    if (code != QX_No_Err) {
      TcpLog = FTcpReceiver->ErrorText();
      Log(FLogId, "TSourceItem.GetTcpLog: TcpReceiver meldet Fehler(" + ResultToString(code) + "): " + TcpLog);
      FTcpReceiver->ClearError();
      return code;
    }
  } else {
    CloseTcpLog();
  }
  return QX_No_Err;
}

void TSourceItem::CloseTcpLog() {
  if (FTcpReceiver) Log(FLogId, "TSourceItem.CloseTcpLog");
  // The receiver's thread ends inside its destructor, before the ring goes.
  FTcpReceiver.reset();
  // An empty ring is what TcpLogReceived treats as closed.
  std::lock_guard<std::mutex> g(FTcpLogLock);
  FTcpLogList.clear();
  FRxTcpLogList = FTxTcpLogList = FCntTcpLogList = 0;
  FTcpLogListOverflow = false;
}

// The log receiver takes precedence. Otherwise app data goes to a TCP device through the factory,
// and failing both, TcpData is replaced by an error text.
TQX_Result TSourceItem::TcpAppData(std::string& TcpData) {
  if (FTcpReceiver) {
    Log(FLogId, "TSourceItem.TcpAppData LOG Level: " + Latin1ToUtf8(TcpData));
    return FTcpReceiver->SendAppData(TcpData);
  }
  if (FDevice && FDevice->DevType() == QX_TCP_Device) {
    Log(FLogId, "TSourceItem.TcpAppData Library Level: " + Latin1ToUtf8(TcpData));
    return FFactory->TcpSendAppData(*FDevice, TcpData);
  }
  TcpData = "No TCP-Server connection";
  return QX_Err_ServerDown;
}

// Succeeds only for a simulator device whose factory accepts the channel settings.
TQX_Result TSourceItem::ConfigSimulatorChannel(int k, double base, double stdDev) {
  if (FDevice && FDevice->DevType() == QX_Simul && FFactory->ConfigSimulatorChannel(*FDevice, k, base, stdDev))
    return QX_No_Err;
  LogError(FLogId, "TSourceItem.ConfigSimulatorChannel: no simul device");
  return QX_DeviceNotFound;
}
