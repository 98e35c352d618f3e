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
// Threads: requests run on the listener's connection threads; the feeding
// calls (TakeDllData, TakeLogData, SaveLogData, ClearLogData, ArchiveData)
// on the source's thread. One server mutex guards the client list, the kept
// log lines and marks; it is never held across network or file I/O (clients
// are taken out of the list before they are stopped). The store has a lock
// of its own. Start, stop and destruction come from the owner's thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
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
  // Read time-out of a management connection (default: none; a receiver may
  // keep one connection open between requests).
  void SetManagementReadTimeoutMs(uint32_t ms) { FReadTimeoutMs.store(ms); }
  // How long the connect back to a receiver may take.
  void SetConnectTimeoutMs(uint32_t ms) { FConnectTimeoutMs.store(ms); }
  // Local address to listen on (default '': every local address).
  void SetBindAddress(const std::string& ip);

  // The answer to one request line from peer (public for the protocol tests).
  std::string DoRequest(const std::string& line, const platform::SocketAddress& peer);

 private:
  using ClientPtr = std::shared_ptr<TTcpDataClient>;

  bool CreateServer();
  void ServerConnect(const platform::TcpServer::ConnectionPtr& c);
  void ServerDisconnect(const platform::TcpServer::ConnectionPtr& c);
  void ServerExecute(const platform::TcpServer::ConnectionPtr& c);
  void answerRequest(const platform::TcpServer::ConnectionPtr& c, const std::string& line);

  std::string DoConnect(const std::string& ip, uint16_t port, std::string data);
  std::string DoDisconnect(const std::string& ip, uint16_t port);
  std::string DoTry(const std::string& ip, uint16_t port);
  std::string DoArchive(const std::string& ip, uint16_t port, const std::string& data);
  std::string DoGet(const std::string& ip, uint16_t port, const std::string& data);
  std::string DoAppData(const std::string& ip, uint16_t port, const std::string& data);
  bool DefaultAppData(const std::string& command, std::string& response);
  // ARCHIVE and GETDATA: the stamp checks shared by both; '' when they pass.
  std::string checkArchiveRequest(const char* method, const std::string& data, TDateTime& t);

  TQX_Result StartData(const ClientPtr& client, std::string& response);
  TQX_Result StopData(const ClientPtr& client, std::string& response);
  bool StopAllData();
  // Under FMutex.
  TQX_Result SendData(const ClientPtr& client, const std::string& line);
  TQX_Result SendArchive(const ClientPtr& client, TDateTime t);
  void CheckSavedData();
  ClientPtr findClient(const std::string& ip, uint16_t port);
  void takeNotConnected(const std::string& logText, std::vector<ClientPtr>& removed);
  void stopRemoved(std::vector<ClientPtr>& removed);
  void setError(TQX_Result code, const std::string& message);

  const int FLogId;
  mutable std::mutex FMutex;  // guards the members down to FStopping
  std::vector<ClientPtr> FClientList;
  uint8_t FReceivedModeZEB = 0;
  uint8_t FReceivedLogs = 0;
  std::string F7901;
  std::string F7902;
  std::vector<std::unique_ptr<TSaveLogItem>> FSavedLogs;
  bool FStopping = false;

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
  std::atomic<uint32_t> FReadTimeoutMs{platform::kWaitForever};
  std::atomic<uint32_t> FConnectTimeoutMs{platform::TcpClient::kDefaultConnectTimeoutMs};
  std::string FBindAddress;
};
