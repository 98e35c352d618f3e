#include "library/tcpserver/tcp_data_client.h"

#include <algorithm>
#include <chrono>

#include "core/archive_time.h"
#include "core/date_time_format.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/performance_counter.h"
#include "core/text_utils.h"
#include "core/wire_constants.h"
#include "platform/thread.h"
#include "transports/network/socket_error_text.h"

std::string DataServerSocketText(int logId, const platform::IoResult& r) {
  switch (r.status) {
    case platform::IoStatus::Ok: return std::string();
    case platform::IoStatus::Timeout:
      return SocketErrorText(TSocketErrorContext::DataServer, platform::kSocketTimedOut, "Connection timed out");
    case platform::IoStatus::Closed: return "Connection Closed Gracefully.";
    case platform::IoStatus::Aborted: return "Connection aborted.";
    case platform::IoStatus::Error: break;
  }
  const std::string text = SocketErrorText(TSocketErrorContext::DataServer, r.error.code, r.error.message);
  LogError(logId, "SocketError=" + std::to_string(r.error.code) + " -> " + text);
  return text;
}

std::string TcpDataModeName(uint8_t mode) {
  static const char* const kLogNames[] = {"PHASELOG", "FREQLOG",  "PHASEDIFFLOG", "ULMLOG", "ULMDIFFLOG",
                                          "PHASEPREDECESSORLOG", "USERLOG1", "USERLOG2"};
  if (mode == kTcpModeAllReports) return "all Reports";
  if (mode >= kTcpModeFirstLog && mode <= kTcpModeLastLog) return kLogNames[mode - kTcpModeFirstLog];
  return IntToHex(mode, 2);
}

// ---------------------------------------------------------------------------

TClientThread::TClientThread(int logID, platform::TcpClient& aClient, std::string peer)
    : FLogId(logID), FClient(aClient), FPeer(std::move(peer)) {
  FThread = std::thread([this] { Execute(); });
}

TClientThread::~TClientThread() {
  Stop();
  Join();
}

bool TClientThread::terminated() {
  std::lock_guard<std::mutex> lk(FLockObj);
  return FTerminated;
}

TQX_Result TClientThread::Send(const std::string& Data) {
  {
    std::unique_lock<std::mutex> lk(FLockObj);
    if (!FTerminated) {
      const bool wake = FIdle && FContentList.empty();
      FContentList.emplace_back(Data);
      lk.unlock();
      // Only a thread idle on an empty queue needs waking (one that lingers
      // after a write looks by itself); outside the lock, so it does not
      // block on it at once.
      if (wake) FWriteEvent.notify_one();
      return FErrorCode.load();
    }
  }
  Log(FLogId, "TcpClientThread(" + FPeer + ").Send already terminated, ignore data=" + Latin1ToUtf8(Data));
  return FErrorCode.load();
}

TQX_Result TClientThread::Send(const TStoreDataRecord& rec) {
  {
    std::unique_lock<std::mutex> lk(FLockObj);
    if (!FTerminated) {
      const bool wake = FIdle && FContentList.empty();
      FContentList.emplace_back(rec);
      lk.unlock();
      // Only a thread idle on an empty queue needs waking (one that lingers
      // after a write looks by itself); outside the lock, so it does not
      // block on it at once.
      if (wake) FWriteEvent.notify_one();
      return FErrorCode.load();
    }
  }
  Log(FLogId, "TcpClientThread(" + FPeer + ").Send already terminated, ignore rec=" +
                  DateTimeToArchiveStr(rec.StartTime));
  return FErrorCode.load();
}

void TClientThread::Stop() {
  std::lock_guard<std::mutex> lk(FLockObj);
  if (FTerminated) return;
  FTerminated = true;
  FWriteEvent.notify_one();
}

void TClientThread::Join() {
  if (FThread.joinable()) FThread.join();
}

int TClientThread::GetRemainingDataCount() {
  std::lock_guard<std::mutex> lk(FLockObj);
  return static_cast<int>(FContentList.size());
}

std::string TClientThread::ErrorMessage() {
  std::lock_guard<std::mutex> lk(FLockObj);
  return FErrorMessage;
}

double TClientThread::TimeSumMikro() {
  std::lock_guard<std::mutex> lk(FLockObj);
  return FTimeSumMikro;
}

double TClientThread::TimeMikro() {
  std::lock_guard<std::mutex> lk(FLockObj);
  return FTimeMikro;
}

std::string TClientThread::entryText(const TEntry& e) {
  if (const std::string* line = std::get_if<std::string>(&e)) return Latin1ToUtf8(*line);
  return "record " + DateTimeToArchiveStr(std::get<TStoreDataRecord>(e).StartTime);
}

void TClientThread::writeBytes(const std::string& bytes, const TEntry& first) {
  if (bytes.empty() || FBroken) return;
  const platform::IoResult r = FClient.write(bytes);
  if (r.ok()) return;
  const std::string message = DataServerSocketText(FLogId, r);
  LogError(FLogId, "TcpClientThread(" + FPeer + ").WriteLn failed: " + message + ", content=" + entryText(first));
  {
    std::lock_guard<std::mutex> lk(FLockObj);
    FErrorMessage = message;
  }
  FErrorCode.store(QX_WriteError);
  FBroken = true;
  // The receiver sees the server close instead of a broken stream.
  FClient.abort();
}

void TClientThread::writeBatch(const std::deque<TEntry>& batch) {
  // Consecutive entries go out in one write (up to kMaxWrite bytes): the
  // receiver sees the same bytes, with fewer system calls.
  constexpr size_t kMaxWrite = 65536;
  std::string bytes;
  const TEntry* first = nullptr;
  for (const auto& e : batch) {
    if (const std::string* line = std::get_if<std::string>(&e)) {
      if (line->empty()) {
        if (IsLogEnabled(FLogId)) Log(FLogId, "TcpClientThread(" + FPeer + "): no content");
        continue;
      }
      if (!first) first = &e;
      bytes += *line;
      bytes += "\r\n";
    } else {
      if (!first) first = &e;
      bytes += StoreDataRecordToBytes(std::get<TStoreDataRecord>(e));
    }
    if (bytes.size() >= kMaxWrite) {
      writeBytes(bytes, *first);
      bytes.clear();
      first = nullptr;
    }
  }
  if (first) writeBytes(bytes, *first);
}

void TClientThread::Execute() {
  platform::SetCurrentThreadName("TcpClientSend");
  Log(FLogId, "TcpClientThread(" + FPeer + "): Execute START");
  try {
    std::deque<TEntry> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(FLockObj);
        // Every wake looks at the queue, time-outs included, so nothing
        // queued waits for another client's traffic.
        FIdle = true;
        FWriteEvent.wait_for(lk, std::chrono::milliseconds(kTcpSenderWakeMs),
                             [this] { return FTerminated || !FContentList.empty(); });
        FIdle = false;
        if (FTerminated) break;
        batch.swap(FContentList);
      }
      if (batch.empty()) continue;
      const int64_t t0 = GetPerformanceCounter();
      writeBatch(batch);
      const double us = PerformanceTicksToMicroseconds(GetPerformanceCounter() - t0);
      {
        std::lock_guard<std::mutex> lk(FLockObj);
        FStringCount += static_cast<uint32_t>(batch.size());
        FTimeSumMikro += us;
        FTimeMikro = FTimeSumMikro / FStringCount;
      }
      batch.clear();
      // Lines that arrive in the next moment go out together: at high line
      // rates this saves a wake-up and a write per line and client.
      if (FLingerMs > 0) {
        std::unique_lock<std::mutex> lk(FLockObj);
        FWriteEvent.wait_for(lk, std::chrono::milliseconds(FLingerMs), [this] { return FTerminated; });
      }
    }
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lk(FLockObj);
      FErrorMessage = e.what();
    }
    LogError(FLogId, "TcpClientThread(" + FPeer + ").Execute Exception (" + typeid(e).name() + "): " + e.what());
  }
  Log(FLogId, "TcpClientThread(" + FPeer + "): Execute END");
}

// ---------------------------------------------------------------------------

TTcpDataClient::TTcpDataClient(int logID, std::string aIP, uint16_t aPort, uint8_t aMode, bool wTimeStamp,
                               std::string sFormat, uint32_t connectTimeoutMs)
    : FLogId(logID),
      FIP(std::move(aIP)),
      FPort(aPort),
      FConnectTimeoutMs(connectTimeoutMs),
      FMode(aMode),
      FwithTimeStamp(wTimeStamp),
      FFormatStr(std::move(sFormat)) {
  FThread = std::make_unique<TClientThread>(FLogId, FClient, FIP + ":" + std::to_string(FPort));
}

TTcpDataClient::~TTcpDataClient() { stopThread(); }

void TTcpDataClient::stopThread() {
  if (FStopped) return;
  FStopped = true;
  FThread->Stop();
  FClient.abort();
  FThread->Join();
  FClient.disconnect();
}

TQX_Result TTcpDataClient::StartData(std::string& response) {
  const platform::IoResult r = FClient.connect(FIP, FPort, FConnectTimeoutMs);
  if (!r.ok()) {
    const std::string message = DataServerSocketText(FLogId, r);
    {
      std::lock_guard<std::mutex> lk(FErrorMutex);
      FErrorMessage = message;
    }
    LogError(FLogId, "TcpDataClient.StartData.Connect failed: " + message);
    response = "ERR Connect to data server failed: " + message;
    return QX_Err_ConnectFailed;
  }
  response = "OK";
  FClient.setWriteTimeoutMs(kTcpDataSendTimeoutMs);
  Log(FLogId, "TcpDataClient.StartData AUTH-String senden");
  const bool stamp = FwithTimeStamp;
  FwithTimeStamp = false;
  const TQX_Result result = SendData(std::string(kTcpDataAuthLine));
  FwithTimeStamp = stamp;
  Log(FLogId, "TcpDataClient.StartData response=" + response);
  return result;
}

TQX_Result TTcpDataClient::StopData(std::string& response) {
  Log(FLogId, "TcpDataClient.StopData: stop thread");
  stopThread();
  response = "OK";
  return QX_No_Err;
}

TQX_Result TTcpDataClient::SendData(const std::string& content) {
  TQX_Result r;
  if (FwithTimeStamp)
    r = FThread->Send(FormatDateTimeText(FFormatStr, NowUTC()) + " " + content);
  else
    r = FThread->Send(content);
  if (r == QX_WriteError) {
    FnotConnected.store(true);
    std::lock_guard<std::mutex> lk(FErrorMutex);
    FErrorMessage = FThread->ErrorMessage();
  } else if (r == QX_No_Err) {
    FSendCount.fetch_add(1);
  }
  return r;
}

TQX_Result TTcpDataClient::SendArchiv(const TStoreDataRecord& rec) {
  const TQX_Result r = FThread->Send(rec);
  if (r == QX_WriteError) {
    FnotConnected.store(true);
    std::lock_guard<std::mutex> lk(FErrorMutex);
    FErrorMessage = FThread->ErrorMessage();
  }
  return r;
}

std::string TTcpDataClient::ErrorMessage() {
  std::lock_guard<std::mutex> lk(FErrorMutex);
  return FErrorMessage;
}

void TTcpDataClient::AddSavedLog(const TSaveLogItem* item) { FSavedLogs.push_back(item); }

void TTcpDataClient::ClearSavedLog(const TSaveLogItem* item) {
  FSavedLogs.erase(std::remove(FSavedLogs.begin(), FSavedLogs.end(), item), FSavedLogs.end());
}

bool TTcpDataClient::HasSavedLog(const TSaveLogItem* item) const {
  return std::find(FSavedLogs.begin(), FSavedLogs.end(), item) != FSavedLogs.end();
}

int TTcpDataClient::GetRemainingDataCount() { return FThread ? FThread->GetRemainingDataCount() : 0; }

std::string TTcpDataClient::ToString() const {
  return "TcpDataClient: Peer=" + FIP + ":" + std::to_string(FPort) + ", Mode=" + TcpDataModeName(FMode);
}
