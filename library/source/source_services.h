#pragma once
// What a measurement source needs of the TCP data server and of the TCP log
// receiver. By default the makers build this build's data server and
// receiver (tcp_service_adapters.h); tests plug in others with
// SetSourceDataServerMaker / SetSourceLogReceiverMaker. With a null maker,
// starting a server or opening a TCP log fails with a clear text.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/qx_types.h"

class TSourceDataServer {
 public:
  virtual ~TSourceDataServer() = default;
  virtual bool StartServer(uint16_t& aPort) = 0;
  virtual bool StopServer() = 0;
  virtual std::string ErrorMessage() const = 0;
  // The oldest application string; false when there is none.
  virtual bool GetAppData(std::string& data) = 0;
  virtual void TakeDllData(const std::string& line) = 0;
  // One archive record: length byte + report.
  virtual void ArchiveData(const std::string& record) = 0;
  virtual void SetStorageEnabled(bool v) = 0;
  virtual std::string SetStorageRoot(const std::string& path) = 0;
  virtual void SetLowLevelLog(bool v) = 0;
  virtual int ClientCount() const = 0;
  virtual std::string ClientsRemainingDataCounts() const = 0;
  virtual std::string ClientsTimeString() const = 0;
  virtual void TakeLogData(const std::string& data, int logType) = 0;
  virtual void SaveLogData(const std::string& data, int logType, int code, int subCode) = 0;
  virtual void ClearLogData(int logType, int code, int subCode) = 0;
  // Null restores the server's default list.
  virtual void SetOnAppData(TQX_OnAppData cb) = 0;
};

class TSourceLogReceiver {
 public:
  virtual ~TSourceLogReceiver() = default;
  // Connects and asks for the log; a failure leaves the error state set.
  virtual bool OpenPort(const std::string& request, bool withTimeStamp, const std::string& FormatStr) = 0;
  virtual TQX_Result SendAppData(std::string& data) = 0;
  virtual TQX_Result ErrorCode() const = 0;
  virtual std::string ErrorText() const = 0;
  virtual void ClearError() = 0;
};

using TSourceDataServerMaker = std::function<std::unique_ptr<TSourceDataServer>(int logId)>;
// onLine runs on the receiver's own thread.
using TSourceLogReceiverMaker = std::function<std::unique_ptr<TSourceLogReceiver>(
    int logId, const std::string& ip, uint16_t port, std::function<void(const std::string&)> onLine)>;

// Returns the previous maker.
TSourceDataServerMaker SetSourceDataServerMaker(TSourceDataServerMaker maker);
TSourceLogReceiverMaker SetSourceLogReceiverMaker(TSourceLogReceiverMaker maker);
TSourceDataServerMaker SourceDataServerMaker();
TSourceLogReceiverMaker SourceLogReceiverMaker();
