#pragma once
// The data side of the TCP data server: one TTcpDataClient per accepted
// CONNECT or ARCHIVE, holding the connection back to the receiver and a
// sender thread (TClientThread) that writes what the server queues for it,
// so the feeding thread never waits on a receiver.
//
// Ownership: the client owns its connection and its thread. Stopping marks
// the thread, aborts the connection (a write blocked on a stalled receiver
// returns at once), joins the thread, then releases the connection.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/qx_types.h"
#include "core/wire_constants.h"
#include "library/archive/store_data_record.h"
#include "platform/tcp_client.h"

// A log line kept for clients of its log mode that connect later.
class TSaveLogItem {
 public:
  TSaveLogItem(int alogType, int acode, int asubCode, std::string aData)
      : logType(alogType), code(acode), subCode(asubCode), data(std::move(aData)) {}
  int logType;  // the client mode it is for: log type + 16
  int code;
  int subCode;
  std::string data;
};

// The text of a failed socket operation as the data server reports it.
std::string DataServerSocketText(int logId, const platform::IoResult& r);

class TClientThread {
 public:
  // Starts the thread; aClient must outlive it.
  TClientThread(int logID, platform::TcpClient& aClient, std::string peer);
  ~TClientThread();
  TClientThread(const TClientThread&) = delete;
  TClientThread& operator=(const TClientThread&) = delete;

  // Queue a line (written with CR LF) or an archive record. The result is
  // the thread's error so far (QX_WriteError once a write failed).
  TQX_Result Send(const std::string& Data);
  TQX_Result Send(const TStoreDataRecord& rec);
  // Marks the thread to end and wakes it.
  void Stop();
  // Waits for the thread (after Stop).
  void Join();
  int GetRemainingDataCount();

  TQX_Result ErrorCode() const { return FErrorCode.load(); }
  std::string ErrorMessage();
  double TimeSumMikro();
  double TimeMikro();

 private:
  using TEntry = std::variant<std::string, TStoreDataRecord>;
  void Execute();
  void writeBatch(const std::deque<TEntry>& batch);
  void writeBytes(const std::string& bytes, const TEntry& first);
  static std::string entryText(const TEntry& e);
  bool terminated();

  int FLogId;
  std::atomic<TQX_Result> FErrorCode{QX_No_Err};
  platform::TcpClient& FClient;
  std::mutex FLockObj;                   // guards the members below
  std::condition_variable FWriteEvent;  // this thread's own wake-up
  std::deque<TEntry> FContentList;
  bool FTerminated = false;
  bool FIdle = false;  // the thread waits for an empty queue to fill
  std::string FErrorMessage;
  uint32_t FStringCount = 0;
  double FTimeSumMikro = 0;
  double FTimeMikro = 0;
  // After the first failed write nothing more goes onto the connection: a
  // line or record cut in the middle would break the receiver's framing.
  bool FBroken = false;  // sender thread only
  std::string FPeer;
  uint32_t FLingerMs = kTcpSenderLingerMs;
  std::thread FThread;
};

class TTcpDataClient {
 public:
  TTcpDataClient(int logID, std::string aIP, uint16_t aPort, uint8_t aMode, bool wTimeStamp, std::string sFormat,
                 uint32_t connectTimeoutMs = platform::TcpClient::kDefaultConnectTimeoutMs);
  ~TTcpDataClient();
  TTcpDataClient(const TTcpDataClient&) = delete;
  TTcpDataClient& operator=(const TTcpDataClient&) = delete;

  // Connects and queues the identification line (never time-stamped).
  TQX_Result StartData(std::string& response);
  TQX_Result StopData(std::string& response);
  TQX_Result SendData(const std::string& content);
  TQX_Result SendArchiv(const TStoreDataRecord& rec);

  // The kept log items this client already has (identity only).
  void AddSavedLog(const TSaveLogItem* item);
  void ClearSavedLog(const TSaveLogItem* item);
  bool HasSavedLog(const TSaveLogItem* item) const;

  int GetRemainingDataCount();
  std::string ToString() const;

  const std::string& Host() const { return FIP; }
  uint16_t Port() const { return FPort; }
  uint8_t Mode() const { return FMode; }
  bool notConnected() const { return FnotConnected.load(); }
  bool Is7901Send() const { return F7901Send; }
  bool Is7902Send() const { return F7902Send; }
  void Set7901Send(bool v) { F7901Send = v; }
  void Set7902Send(bool v) { F7902Send = v; }
  uint32_t SendCount() const { return FSendCount.load(); }
  bool WithTimeStamp() const { return FwithTimeStamp; }
  double TimeSumMikro() { return FThread ? FThread->TimeSumMikro() : 0; }
  double TimeMikro() { return FThread ? FThread->TimeMikro() : 0; }
  std::string ErrorMessage();

 private:
  void stopThread();

  int FLogId;
  std::string FIP;
  uint16_t FPort;
  uint32_t FConnectTimeoutMs;
  platform::TcpClient FClient;
  std::unique_ptr<TClientThread> FThread;
  uint8_t FMode;
  bool FwithTimeStamp;
  std::string FFormatStr;
  // Marks and the kept-log list are used under the server's lock.
  bool F7901Send = false;
  bool F7902Send = false;
  std::atomic<uint32_t> FSendCount{0};
  std::mutex FErrorMutex;
  std::string FErrorMessage;
  std::atomic<bool> FnotConnected{false};
  std::vector<const TSaveLogItem*> FSavedLogs;
  bool FStopped = false;
};

// "all Reports", "PHASELOG", ..., or the mode as two hex digits.
std::string TcpDataModeName(uint8_t mode);
