#pragma once
// TQX_TcpServer: serves the measurement data of one source over TCP.
//
// A receiver opens a management connection to the server's port and sends
// request lines ("CMD IP:port [data]", CMD exactly 7 characters); each gets
// one answer line (CR LF). CONNECT and ARCHIVE make the server connect back
// to IP:port and send the identification line, then report or log lines
// (CONNECT) or archive records on GETDATA (ARCHIVE). The server keeps the
// archive of its port and a first-in first-out list of APPDATA strings.
//
// Threads: requests run on the listener's connection threads (at most
// MaxManagementConnections at once); the feeding calls (TakeDllData,
// TakeLogData, SaveLogData, ClearLogData, ArchiveData) on the source's
// thread. TakeDllData, TakeLogData, SaveLogData and ClearLogData only queue
// an operation, at the same cost whatever the number of clients; the feed
// thread carries the operations out in their order, routing each line to
// its clients and writing it to those whose senders wait idle as far as
// their connections take it at once; the senders write the rest. A client
// takes part in the operations queued after it was listed. One server mutex
// guards the client list, the kept log lines and marks; it is never held
// across network or file I/O (clients are taken out of the list before they
// are stopped). The store has a lock of its own. Start, stop and destruction
// come from the owner's thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/qx_types.h"
#include "library/archive/store_data.h"
#include "library/tcpserver/tcp_data_client.h"
#include "platform/tcp_server.h"

class TQX_TcpServer {
 public:
  explicit TQX_TcpServer(int logID);
  ~TQX_TcpServer();
  TQX_TcpServer(const TQX_TcpServer&) = delete;
  TQX_TcpServer& operator=(const TQX_TcpServer&) = delete;

  // aPort 0: a port the system chooses (read it with Port()).
  bool StartServer(uint16_t aPort);
  bool StopServer();  // always true
  bool Active() const;

  // '' when taken; refused (with the reason) while a store exists.
  std::string SetStorageRoot(const std::string& Value);
  std::string StorageRootPath() const;
  void SetStorageEnabled(bool Value);
  bool HasStore() const;
  void ArchiveData(const std::string& Data);
  std::string GetAppData();

  void TakeDllData(const std::string& data);
  void TakeLogData(const std::string& data, int logType);
  void SaveLogData(const std::string& data, int logType, int code, int subCode);
  void ClearLogData(int logType, int code, int subCode);

  int GetClientCount();
  std::string GetClientsRemainingDataCount();
  std::string GetClientsSendCount();
  std::string GetClientString();
  std::string GetClientsTimeString();

  std::string ErrorMessage() const;
  TQX_Result ErrorCode() const;
  uint16_t Port() const { return FPort.load(); }
  bool LowLevelLog() const { return FLowLevelLog.load(); }
  void SetLowLevelLog(bool v) { FLowLevelLog.store(v); }
  // nullptr installs DefaultAppData.
  void SetOnAppData(TQX_OnAppData handler);

  // Settings (take effect for later requests / the next start):
  // A request's IP must be the address its management connection comes
  // from (default on): nobody can point the server at a third host or act
  // in another receiver's name.
  void SetCheckRequestAddress(bool v) { FCheckRequestAddress.store(v); }
  // Time a request line may take to arrive whole (default
  // kTcpRequestTimeoutMs): the first from the connection's opening, a later
  // one from its first byte; the connection is closed when it runs out.
  // Between whole lines a peer may pause up to the idle time.
  void SetRequestTimeoutMs(uint32_t ms) { FRequestTimeoutMs.store(ms); }
  // Management connections served at once (default
  // kTcpMaxManagementConnections; next start): one more is answered with an
  // "ERR" line naming the limit and closed.
  void SetMaxManagementConnections(size_t n) { FMaxConnections.store(n); }
  // Management connections one peer address may hold at once (default
  // kTcpMaxConnectionsPerPeer; 0: no such bound; next start): one more from
  // it is answered with an "ERR" line naming the bound and closed.
  void SetMaxConnectionsPerPeer(size_t n) { FMaxPerPeer.store(n); }
  // Time a management connection may stay silent after a whole request
  // line (default kTcpIdleTimeoutMs; platform::kWaitForever: no limit);
  // then it is closed.
  void SetIdleTimeoutMs(uint32_t ms) { FIdleTimeoutMs.store(ms); }
  // Bytes a data client may hold waiting for its receiver (default
  // kTcpDataClientMaxQueueBytes; for clients made later): a receiver that
  // takes less than is fed for long, though it takes some, is cut when its
  // client passes it, as one that takes nothing is by the send time-out.
  void SetMaxClientQueueBytes(size_t bytes) { FMaxClientQueueBytes.store(bytes); }
  // How long the connect back to a receiver may take.
  void SetConnectTimeoutMs(uint32_t ms) { FConnectTimeoutMs.store(ms); }
  // Local address to listen on (default '': every local address).
  void SetBindAddress(const std::string& ip);

  // The answer to one request line from peer (public for the protocol tests).
  std::string DoRequest(const std::string& line, const platform::SocketAddress& peer);

  // Test hooks, set before StartServer, run on the request's thread: after a
  // data client started, before it is listed; after GETDATA read its hour
  // file, before the records are queued.
  void SetDataClientStartedHook(std::function<void()> hook) { FDataClientStartedHook = std::move(hook); }
  void SetArchiveLoadedHook(std::function<void()> hook) { FArchiveLoadedHook = std::move(hook); }
  // Test hook, set before StartServer: a management connection that waits
  // for its next request looks at its idle time every periodMs (default
  // kIdleCheckMs) and runs hook each time, on its own thread.
  void SetIdleCheckHook(std::function<void()> hook, uint32_t periodMs) {
    FIdleCheckHook = std::move(hook);
    FIdleCheckMs = periodMs;
  }
  // How often the sender of a data client made later looks at its queue by
  // itself (default kTcpSenderWakeMs; platform::kWaitForever: only when
  // woken). For tests.
  void SetSenderWakeMs(uint32_t ms) { FSenderWakeMs.store(ms); }
  // Test hook for the data clients made later (set it before their CONNECT
  // or ARCHIVE): runs before each write with the bytes about to be written,
  // on the thread that writes (the client's sender, or the feed thread).
  void SetSenderWriteHook(std::function<void(std::string_view bytes)> hook) {
    std::lock_guard<std::mutex> lk(FFeedLock);
    FSenderWriteHook = std::move(hook);
  }
  // Test hook: runs on the feed thread each time it has taken the queued
  // operations, before it routes them.
  void SetFeedHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(FFeedLock);
    FFeedHook = std::move(hook);
  }

 private:
  using ClientPtr = std::shared_ptr<TTcpDataClient>;

  bool CreateServer();
  void ServerConnect(const platform::TcpServer::ConnectionPtr& c);
  void ServerDisconnect(const platform::TcpServer::ConnectionPtr& c);
  void ServerExecute(const platform::TcpServer::ConnectionPtr& c);
  using SteadyTime = std::chrono::steady_clock::time_point;
  // bound: the limit as the refusal names it ("128", "64 from one address").
  void ServerRefuse(const platform::TcpServer::ConnectionPtr& c, const std::string& bound);
  // idleSince: when the connection last had its answer (process clock).
  bool serveRequest(const platform::TcpServer::ConnectionPtr& c, bool first, SteadyTime& idleSince);
  // The first byte of the next request, or Timeout once the idle time ran out.
  platform::IoResult waitForRequest(const platform::TcpServer::ConnectionPtr& c, SteadyTime idleSince);
  void answerRequest(const platform::TcpServer::ConnectionPtr& c, const std::string& line, SteadyTime& idleSince);

  std::string DoConnect(const std::string& ip, uint16_t port, std::string data);
  std::string DoDisconnect(const std::string& ip, uint16_t port);
  std::string DoTry(const std::string& ip, uint16_t port);
  std::string DoArchive(const std::string& ip, uint16_t port, const std::string& data);
  std::string DoGet(const std::string& ip, uint16_t port, const std::string& data);
  std::string DoAppData(const std::string& ip, uint16_t port, const std::string& data);
  bool DefaultAppData(const std::string& command, std::string& response);
  // ARCHIVE and GETDATA: the stamp checks shared by both; '' when they pass.
  std::string checkArchiveRequest(const char* method, const std::string& data, TDateTime& t);
  // Hands FStorageEnabled to the store (under FStoreMutex); a store that
  // cannot take its folder when storage is enabled is dropped.
  void applyStorageEnabled();

  TQX_Result StartData(const ClientPtr& client, std::string& response);
  TQX_Result StopData(const ClientPtr& client, std::string& response);
  bool StopAllData();
  // A feeding operation, carried out on the feed thread.
  struct TFeedOp {
    enum Kind : uint8_t { ReportLine, LogLine, SaveLog, ClearLog } kind;
    TFedLine line;  // a line's text '' : only the kept lines are looked at
    int logType = 0;
    int code = 0;
    int subCode = 0;
    uint64_t seq = 0;  // its place in the order of operations
  };
  // Queues op; noteAtOnce runs under the same lock (what the feeding call
  // changes for later requests).
  void queueFeed(TFeedOp op, const std::function<void()>& noteAtOnce = nullptr);
  void FeedExecute();
  void endFeedThread();
  // Under FMutex, on the feed thread.
  void applyFeed(const TFeedOp& op, std::vector<ClientPtr>& removed);
  bool takesPart(const ClientPtr& client, const TFeedOp& op) const { return client->FirstFeed() <= op.seq; }

  // Under FMutex, on the feed thread. A sender that waits idle is added to
  // FWakeList, for a WriteNow once the lock is let go.
  TQX_Result SendData(const ClientPtr& client, const TFedLine& line);
  // The kept "7901" or "7902" line for a client that has not had it; false
  // when the send failed.
  bool sendKeptLine(const ClientPtr& client, const std::string& kept, const char* code, TDateTime stamp);
  // fault: why the hour file cannot be sent (QX_DLL_internalError), naming
  // the file without its folder.
  TQX_Result SendArchive(const ClientPtr& client, TDateTime t, std::string& fault);
  void CheckSavedData(const TFeedOp& op);
  void feedReportLine(const TFeedOp& op, std::vector<ClientPtr>& removed);
  void feedLogLine(const TFeedOp& op, std::vector<ClientPtr>& removed);
  void saveLog(const TFeedOp& op);
  void clearLog(const TFeedOp& op);
  ClientPtr newClient(const std::string& ip, uint16_t port, uint8_t mode, bool withStamp, const std::string& format);
  ClientPtr findClient(const std::string& ip, uint16_t port);
  void takeNotConnected(const std::string& logText, std::vector<ClientPtr>& removed);
  void stopRemoved(std::vector<ClientPtr>& removed);
  void setError(TQX_Result code, const std::string& message);

  const int FLogId;
  mutable std::mutex FMutex;  // guards the members down to FStopping
  std::vector<ClientPtr> FClientList;
  std::string F7901;
  std::string F7902;
  std::vector<std::unique_ptr<TSaveLogItem>> FSavedLogs;
  std::vector<TClientThreadPtr> FWakeList;  // senders to wake after the operations at hand
  bool FStopping = false;

  // The feeding calls' side: what CONNECT needs at once is kept here.
  std::mutex FFeedLock;  // guards the members down to FFeedThread
  std::condition_variable FFeedEvent;
  std::vector<TFeedOp> FFeedOps;
  bool FFeedIdle = false;
  bool FFeedTerminated = false;
  std::function<void()> FFeedHook;
  std::function<void(std::string_view)> FSenderWriteHook;
  std::atomic<uint64_t> FFeedSeq{0};  // operations queued so far
  std::atomic<uint8_t> FReceivedModeZEB{0};
  std::atomic<uint8_t> FReceivedLogs{0};
  std::thread FFeedThread;

  mutable std::mutex FErrorMutex;
  std::string FErrorMessage;
  TQX_Result FErrorCode = QX_No_Err;

  std::unique_ptr<platform::TcpServer> FServer;  // owner's thread only
  std::atomic<uint16_t> FPort{0};
  std::atomic<bool> FLowLevelLog{false};

  std::mutex FLockObj;  // guards FAppDataList and FOnAppData
  std::deque<std::string> FAppDataList;
  TQX_OnAppData FOnAppData;

  mutable std::mutex FStoreMutex;  // guards FStore and the storage fields
  std::unique_ptr<TStoreDataClass> FStore;
  bool FStorageEnabled = false;
  std::string FStorageRoot;
  std::string FStoragePath;

  std::atomic<bool> FCheckRequestAddress{true};
  std::atomic<uint32_t> FRequestTimeoutMs{kTcpRequestTimeoutMs};
  std::atomic<size_t> FMaxConnections{kTcpMaxManagementConnections};
  std::atomic<uint32_t> FConnectTimeoutMs{platform::TcpClient::kDefaultConnectTimeoutMs};
  std::atomic<size_t> FMaxPerPeer{kTcpMaxConnectionsPerPeer};
  std::atomic<uint32_t> FIdleTimeoutMs{kTcpIdleTimeoutMs};
  std::atomic<uint32_t> FSenderWakeMs{kTcpSenderWakeMs};
  std::atomic<size_t> FMaxClientQueueBytes{kTcpDataClientMaxQueueBytes};
  static constexpr uint32_t kIdleCheckMs = 1000;
  std::function<void()> FIdleCheckHook;
  uint32_t FIdleCheckMs = kIdleCheckMs;
  std::string FBindAddress;
  std::function<void()> FDataClientStartedHook;
  std::function<void()> FArchiveLoadedHook;
};
