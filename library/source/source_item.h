#pragma once
// TSourceItem: one connection of the measurement library to one device. The
// caller hands it a connection string; the source picks the kind of device,
// builds and opens it, wraps it in a report reader, filters the caller's
// commands, fetches and decodes reports into report lines (TSourceDecoder),
// feeds its TCP data server and the archive and writes its own files.
//
// Threads: every method runs on the caller's thread and takes no lock, except
// TcpLogReceived (the TCP log receiver's thread), which only touches the log
// ring under its own mutex. A caller that uses one source from several
// threads serialises the calls itself.
//
// Devices are built by a TSourceDeviceFactory (source_device_factory.h), so
// the choice of device can be tested without transports.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base_device.h"
#include "core/qx_types.h"
#include "core/readers/report_device.h"
#include "library/decoding/source_decoder.h"
#include "library/source/source_services.h"

class TSourceDeviceFactory;

// One GetReport request; created and freed by the caller.
struct TGetReportItem {
  uint32_t ThreadId = 0;
  void* Source = nullptr;
  int MultiId = 0;
  int state = 0;  // 1 while the request runs, 2 when done
  std::string report;
  int64_t deviceMs = -1;
  TQX_Result qxRes = QX_No_Err;
};

class TSourceItem : public TSourceDecoder {
 public:
  static constexpr int kTcpLogCapacity = 10000;
  // A pass of the user check without data and without blocking reads waits
  // this long (on the source's receive event when it has one).
  static constexpr uint32_t kTooManyUsersPassWaitMs = 15;

  // factory: null gives the process's default (real transports).
  TSourceItem(int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
              std::shared_ptr<TSourceDeviceFactory> factory = nullptr);
  // Closes the TCP log, the connection and the report data file, then frees
  // the data server.
  ~TSourceItem() override;

  // ---- Connection (source_item.cpp)
  TQX_Result SplitConnectionString(const std::string& s, uint8_t& UserID, std::string& Port, std::string& Baud);
  TQX_Result OpenConnection(uint8_t UserID, const std::string& Port, const std::string& Baud, bool BlockingIO,
                            bool ContextMode);
  void CloseConnection();
  TQX_Result CheckTooManyUsers(std::string& err);
  void SetActualDevice(std::shared_ptr<TQX_BaseDevice> aDevice, bool freeOld);

  uint8_t GetUserID() const;
  int GetDevType() const;  // 255 without a device
  bool IsFileDevice() const;
  uint32_t GetSerialNumber() const;
  std::unique_ptr<TQX_DeviceInfo> GetDeviceInfo() const;
  uint32_t GetBufferAmount() const;
  uint32_t GetBufferHighAmount() const;
  void GetBufferAmounts(uint32_t& amount, uint32_t& highAmount) const;
  uint32_t GetTransmitBufferAmount() const;
  uint32_t GetPendingCmdsCount() const;
  void SetIsULMonly(bool Value) override;

  // ---- Command filter (source_commands.cpp)
  TQX_Result SendCommand(std::string& Cmd);
  TQX_Result RemoteLogin(uint32_t Password, std::string& err);

  // ---- Report pipeline (source_pipeline.cpp)
  void GetReport(TGetReportItem& rItem);
  TQX_Result GetBinaryReport(std::string& Data);
  std::string BinReportToASCII(const std::string& Data);
  TQX_Result GetToolsData(std::string& Data);
  void ReSync() override;
  void EnableArchive(bool Value);
  std::string SetArchivePath(const std::string& Path);
  bool StartTcpServer(uint16_t& aPort);
  bool StopTcpServer();
  std::string GetTcpServerError() const;
  int GetTcpServerClientCount() const;
  std::string GetTcpServerClientsRemainingDataCounts() const;
  std::string GetTcpServerClientsTimeString() const;
  void TcpReportLog(const std::string& Data, int logType);
  void TcpSaveLogData(const std::string& data, int logType, int code, int subCode);
  void TcpClearLogData(int logType, int code, int subCode);
  TQX_Result SetTcpAppDataCallback(TQX_OnAppData aOnAppData);
  TQX_Result OpenTcpLog(std::string& IpPort, const std::string& Mode, bool withTimeStamp, const std::string& FormatStr);
  void CloseTcpLog();
  TQX_Result GetTcpLog(std::string& TcpLog);
  TQX_Result TcpAppData(std::string& TcpData);
  TQX_Result ConfigSimulatorChannel(int k, double base, double stdDev);
  // The TCP log receiver's line handler (its own thread).
  void TcpLogReceived(const std::string& line);

  // ---- Properties
  int MultiId() const { return FMultiId; }
  TQX_ReportDevice* ActualDevice() const { return FActualDevice.get(); }
  std::shared_ptr<TQX_BaseDevice> Device() const { return FDevice; }
  const std::string& ErrorMessage() const { return FErrorMessage; }
  bool Opt7019() const { return FOpt7019; }
  void SetOpt7019(bool v);
  void SetCalibFactorFloatToInt(int v);
  uint32_t CmdLimit() const { return FCmdLimit; }
  void SetCmdLimit(uint32_t v) { FCmdLimit = v; }
  bool DebugDeleteNoError() const { return FDebugDeleteNoError; }
  void SetDebugDeleteNoError(bool v);
  void SetLowLevelLog(bool v);
  void SetReportLog(bool v);
  bool IsULMonly() const { return FIsULMonly; }
  bool isZEB2() const { return FisZEB2; }
  bool isHost() const { return FisHost; }
  bool FileDataLoopForEver = false;
  bool FileDataWait = false;
  TQX_DeviceStartState DeviceStartState() const;
  uint16_t HardFeature() const;
  uint32_t HardFeature32() const;
  int FirmwareVersion() const;
  bool ReferenceClockError() const;
  void SetReferenceClockError(bool Value) override;
  char DecimalSeparator() const { return FormatSettings().DecimalSeparator; }
  void SetDecimalSeparator(char c);
  void SetULM(int v);
  bool ArchiveEnabled() const { return FArchiveEnabled; }
  TSourceDataServer* TcpServer() const { return FTcpServer.get(); }

 protected:
  // ---- Decoder hooks
  bool DecodeDeviceOpen() const override;
  TQX_PeerType DecodePeerType() const override;
  uint32_t DecodeReceivedSec() const override;
  void DecodeSetReceivedSec(uint32_t v) override;
  uint8_t DecodeRegisterID() const override;
  std::string DecodeCheck7902Report(const std::string& data) override;
  bool ReaderIsULMonly() const override;
  bool FileLoopsForEver() const override;
  TQX_BaseDevice* OutputDevice() const override { return FDevice.get(); }

 private:
  // Connection helpers.
  void Configure(TQX_BaseDevice& d, uint8_t UserID, bool BlockingIO, bool ContextMode, bool withUser = true);
  TQX_Result OpenDevice(std::shared_ptr<TQX_BaseDevice> d);
  TQX_Result OpenCan(uint8_t UserID, const std::string& Baud, bool BlockingIO, bool ContextMode);
  TQX_Result OpenTcp(uint8_t UserID, const std::string& Port, const std::string& Baud, bool BlockingIO,
                     bool ContextMode, bool archive);
  // stopped: a format error or an unknown host ends OpenConnection at once.
  TQX_Result OpenNetwork(uint8_t UserID, std::string Port, const std::string& Baud, bool BlockingIO,
                         bool ContextMode, bool& stopped);
  TQX_Result OpenEnumerated(uint8_t UserID, const std::string& Port, const std::string& Baud, bool BlockingIO,
                            bool ContextMode);
  void ClearHeldBack();
  void WaitForData();
  // Pipeline helpers.
  bool UsableDevice() const;
  bool ClosedWithReason() const;
  // ProcessString; a report that does not convert becomes QX_Err_BadFormat.
  TQX_Result ReadReport(std::string& s, const char* step);
  TQX_Result ProcessString(std::string& s);
  TQX_Result DoGetReport(std::string& report, int64_t& deviceMs);
  void ArchiveReport(const std::string& report);
  void TcpTakeDllData(const std::string& line);

  const int FMultiId;
  TQX_Event* const FReceiveEvent;
  const bool FDoResetEvent;
  std::shared_ptr<TSourceDeviceFactory> FFactory;
  bool FOpt7019 = false;
  std::shared_ptr<TQX_BaseDevice> FDevice;
  std::unique_ptr<TQX_ReportDevice> FActualDevice;
  bool FIsULMonly = false;
  bool FisZEB2 = false;
  bool FisHost = false;
  bool FDebugDeleteNoError = false;
  std::string FErrorMessage;
  uint32_t FCmdLimit = 0;
  TGetReportItem* FrItem = nullptr;
  // Reports held back for the next requests, oldest first.
  std::deque<std::string> FProcessStringReceived;
  std::string FProcessStringReceived_ASCII;
  std::string FLastDeviceErrorMessage;
  bool FUsbAwayLogged = false;  // a USB device away: said once until a report comes

  std::unique_ptr<TSourceDataServer> FTcpServer;
  std::unique_ptr<TSourceLogReceiver> FTcpReceiver;
  std::mutex FTcpLogLock;
  std::vector<std::string> FTcpLogList;
  int FRxTcpLogList = 0;
  int FTxTcpLogList = 0;
  int FCntTcpLogList = 0;
  bool FTcpLogListOverflow = false;
  bool FArchiveEnabled = false;
  std::string FArchivePath;
};
