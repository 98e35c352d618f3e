#pragma once
// TQX_TcpReceiver: the client side of the TCP data service. It listens on a
// data port of its own, asks a data server over short management
// connections (one request per connection) to connect to it ("CONNECT", or
// "ARCHIVE" and one "GETDATA" per hour), checks the identification line and
// hands every line, or every chunk of archive data, to its owner's
// callbacks. A watchdog asks "TRYBABY" after 10 s without data.
//
// Threads: the listener runs each data connection on its own thread, which
// calls the callbacks; TRYBABY and GETDATA run on owned request threads;
// the owner's thread opens, checks and closes. One mutex guards the shared
// state; it is never held across network I/O or a callback. ClosePort and
// the destructor abort the running requests, then join them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/date_time.h"
#include "core/number_text.h"
#include "core/qx_types.h"
#include "platform/tcp_client.h"
#include "platform/tcp_server.h"

class TQX_BaseDevice;
class TTCPThread;

// An empty Data tells the owner that an error has been recorded.
using TQX_TcpReceivedObject = std::function<void(const std::string& Data)>;
using TQX_TcpReceived = void (*)(const std::string& Data);

enum TRequestState { reqCleared, reqRunning, reqFinished };

struct TRequestResults {
  std::string ErrorMessage;
  TQX_Result ErrorCode = QX_No_Err;
  bool Result = false;
  TRequestState State = reqCleared;
};

// How long each management request waits for its answer. CONNECT and
// ARCHIVE are answered only after the server's connect back; GETDATA after
// a whole hour file has been queued.
struct TTcpReceiverTimeouts {
  uint32_t ConnectMs = 15000;  // CONNECT, ARCHIVE
  uint32_t GetDataMs = 60000;  // GETDATA
  uint32_t OtherMs = 10000;    // DISCONN, TRYBABY, APPDATA
};

class TQX_TcpReceiver {
 public:
  TQX_TcpReceiver(int aLogId, const std::string& aIP, uint16_t aPort, TQX_TcpReceivedObject receiverCallback);
  TQX_TcpReceiver(int aLogId, const std::string& aIP, uint16_t aPort, TQX_TcpReceived receiverCallback);
  ~TQX_TcpReceiver();
  TQX_TcpReceiver(const TQX_TcpReceiver&) = delete;
  TQX_TcpReceiver& operator=(const TQX_TcpReceiver&) = delete;

  bool OpenPort(const std::string& aReportMode, bool withTimeStamp, const std::string& FormatStr);
  // endTime 0: one hour only. owner's receive ring paces the archive data.
  bool OpenArchive(TDateTime startTime, TDateTime endTime, TQX_BaseDevice* owner);
  bool ClosePort();
  // True when the transfer is over or interrupted: the owner reports the
  // receiver's error and closes.
  bool CheckDataTransferInterrupted();
  bool IsReceiveTimeExceeded();
  TQX_Result SendAppData(std::string& TcpData);
  void QuitError();
  std::string ToString();

  bool Connected() const { return FConnected.load(); }
  uint16_t DataPort() const { return FDataPort.load(); }
  void SetDataPort(uint16_t Value);
  std::string DataServerIPAndPort();
  TQX_Result ErrorCode();
  std::string ErrorMessage();
  // Steady ticks (GetTicks) of the last received data; false: none yet.
  bool LastReceivedTime(uint32_t& ticks) const {
    const uint64_t v = FLastReceivedTime.load();
    ticks = static_cast<uint32_t>(v);
    return v != 0;
  }
  bool LowLevelLog() const { return FLowLevelLog.load(); }
  void SetLowLevelLog(bool v) { FLowLevelLog.store(v); }
  bool PortIsOpened() const { return FPortIsOpened.load(); }

  // A line of the live stream without report mode: an FPGA report sent in
  // hexadecimal ("xxx1...", not "7901...") becomes its block line; any other
  // line, message lines such as "7001VERSION..." included, comes back as is.
  static std::string GetFromFpgaString(const std::string& line, const TFormatSettings& fs, int logId);

  // Settings.
  void SetTimeouts(const TTcpReceiverTimeouts& t) { FTimeouts = t; }
  // Archive chunks that do not fit the owner's ring wait here up to this
  // many bytes; beyond it they are handed over all the same.
  void SetArchiveQueueLimit(size_t bytes) { FArchiveQueueLimit.store(bytes); }
  // The silence after which the watchdog steps in.
  static constexpr uint32_t kReceiveTimeoutMs = 10000;
  static constexpr size_t kArchiveChunk = 10240;
  // A record longer than this means the stream lost its framing.
  static constexpr int32_t kMaxRecordLength = 64 * 1024 * 1024;

 private:
  using ConnPtr = platform::TcpServer::ConnectionPtr;
  struct TAnswer {
    TQX_Result Code = QX_No_Err;
    std::string Message;
    std::string Answer;
    std::string LocalIP;
    bool EmptyLine = false;  // answered with an empty line (when the request takes one)
  };
  // Builds the request line once the local address is known.
  using TMakeRequest = std::function<std::string(const std::string& localIp)>;
  // One management request on a client of its own. timedOut '' gives
  // "Request " + line + " timed out". With emptyLineAnswers an empty line is
  // an answer of its own (EmptyLine, no error); else it counts as none.
  TAnswer request(const TMakeRequest& makeText, uint32_t timeoutMs, const std::string& op,
                  const std::string& timedOut, const std::string& closedText, bool emptyLineAnswers = false);
  // command + " " + data address [+ " " + data].
  TMakeRequest fixedRequest(const std::string& command, const std::string& data);
  bool open(bool archive);
  bool StartServer();
  bool StopServer();
  bool StartData();
  bool StopData();
  bool GetArchiveData();  // on the GETDATA thread
  bool TestDataConnected();  // on the TRYBABY thread
  bool RecoverFromTCPError();
  void joinRequests(bool abort);
  void deliver(const std::string& data);
  void markReceived();
  void setError(TQX_Result code, const std::string& message);

  void ServerConnect(const ConnPtr& c);
  void ServerDisconnect(const ConnPtr& c);
  void ServerExecute(const ConnPtr& c);
  void ServerExecuteLine(const ConnPtr& c);
  void ServerExecuteArchive(const ConnPtr& c);
  // The connection comes from the server's address (or loopback to loopback).
  bool IsServerPeer(const ConnPtr& c) const;
  bool CheckPeer(const ConnPtr& c);  // IsServerPeer, logging a refusal
  // Hands queued archive chunks to the owner while its ring has room.
  void drainArchiveQueue();
  size_t ownerFreeSpace();  // under FMutex

  const int FLogId;
  const std::string FHost;
  const uint16_t FPort;
  TQX_TcpReceivedObject FOnReceivedObject;
  TQX_TcpReceived FOnReceived = nullptr;
  TTcpReceiverTimeouts FTimeouts;
  const TFormatSettings FFormatSettings = DefaultFormatSettings();  // FPGA values

  // Held while archive chunks are handed over (before FMutex), so queued
  // and fresh chunks reach the owner in order from any thread.
  std::mutex FDeliverMutex;
  std::mutex FMutex;  // guards the members down to FArchiveQueued
  TQX_Result FErrorCode = QX_No_Err;
  std::string FErrorMessage;
  uint32_t FNoAnswerCounter = 0;
  std::string FReportMode;
  bool FwithTimeStamp = false;
  std::string FFormatStr;
  bool FIsArchive = false;
  std::string FStampString;
  TDateTime FArchiveStart;
  TDateTime FArchiveEnd;
  bool FGetRequestNeeded = false;
  bool FGetChainDone = false;  // the last GETDATA was served and asked for nothing further
  TQX_BaseDevice* FOwner = nullptr;
  TRequestResults FTryResults;
  TRequestResults FGetResults;
  std::string FDataServerIP;
  ConnPtr FDataConnection;
  bool FAuthentificationNeeded = false;
  // The last connection from the server's address accepted while the
  // identification line is awaited: the data connection to be. Its close
  // before that line is the data connection's close.
  ConnPtr FAwaitedDataConnection;
  // The data connection closed since CONNECT or ARCHIVE was sent, and not
  // because ClosePort asked: also when that was before the server's "OK".
  bool FDataConnectionLost = false;
  std::deque<std::string> FArchiveQueue;
  size_t FArchiveQueued = 0;

  std::mutex FClientsMutex;  // the request clients now running (to abort them)
  std::set<platform::TcpClient*> FActiveClients;
  bool FAbortRequests = false;

  std::atomic<bool> FPortIsOpened{false};
  std::atomic<bool> FClosePortRequested{false};
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FLowLevelLog{false};
  std::atomic<uint16_t> FDataPort{0};
  // kReceivedMark | ticks once something arrived; 0 before.
  static constexpr uint64_t kReceivedMark = uint64_t{1} << 32;
  std::atomic<uint64_t> FLastReceivedTime{0};
  std::atomic<size_t> FArchiveQueueLimit{64u * 1024 * 1024};
  std::unique_ptr<platform::TcpServer> FDataServer;  // owner's thread only
  std::unique_ptr<TTCPThread> FTryReqThread;
  std::unique_ptr<TTCPThread> FGetReqThread;
};
